// Graph.on_event: one detached listener thread per registration hands every
// event published on the graph's bus afterwards to a Python callback. The
// graph shows the callbacks to the garbage collector, so a callback that
// refers to its graph does not keep the two alive for ever.
#include "python/graph.h"

#include <system_error>
#include <thread>

#include "python/convert.h"

namespace vela::python {

namespace {

bool deliver(const std::string& text, PyObject* callback);

// Waits for events without the interpreter lock and without holding any lock
// of the bus while it takes the interpreter lock. Ends silently when the bus
// closes or the graph's garbage collection took the callback; after falling
// too far behind it skips what it missed (logged as a warning) and goes on
// with the oldest event still kept.
void listen(runtime::EventReceiver receiver, std::shared_ptr<EventListener> listener) {
  for (;;) {
    runtime::Received received = receiver.recv_past_lag();
    if (!received.is_event()) break;
    const std::string text = received.event->to_json();
    if (Py_IsFinalizing()) break;
    const bool go_on = with_gil([&] {
      if (listener->callback == nullptr) return false;
      // Held for the call: a collection during it may take the listener's.
      Ref callback = Ref::borrow(listener->callback);
      return deliver(text, callback.get());
    });
    if (!go_on) break;
  }
  // The callback (and all it refers to) goes as soon as the lock is free,
  // not only when the module is next called. A finalizing interpreter keeps
  // it: no thread of ours may take the lock then.
  if (!Py_IsFinalizing()) with_gil([&] { Py_CLEAR(listener->callback); });
}

// Hands one event to the callback; false when no event can be delivered.
bool deliver(const std::string& text, PyObject* callback) {
  drain_deferred();
  PyObject* loads = nullptr;
  try {
    loads = import_attr("json", "loads").release();
  } catch (const PyErrorSet&) {
    PyErr_Clear();
    return false;  // without json no event can be delivered
  }
  PyObject* arg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  PyObject* event = arg ? call_one(loads, arg) : nullptr;
  Py_XDECREF(arg);
  Py_DECREF(loads);
  if (event == nullptr) {
    PyErr_Clear();
    return true;
  }
  PyObject* result = call_one(callback, event);
  Py_DECREF(event);
  if (result == nullptr) {
    PyErr_Clear();  // a failing callback still gets the next event
  } else {
    Py_DECREF(result);
  }
  return true;
}

}  // namespace

Ref graph_on_event(PyGraph& g, const Args& a) {
  auto listener = std::make_shared<EventListener>();
  listener->callback = Py_NewRef(a[0]);
  runtime::EventReceiver receiver = g.event_bus->subscribe();
  try {
    std::thread(listen, std::move(receiver), listener).detach();
  } catch (const std::system_error& e) {
    Py_CLEAR(listener->callback);
    raise(PyExc_RuntimeError, std::string("failed to spawn thread: ") + e.what());
  }
  g.listeners.push_back(std::move(listener));
  return {};
}

int graph_traverse_listeners(const PyGraph& g, visitproc visit, void* arg) {
  for (const auto& listener : g.listeners) Py_VISIT(listener->callback);
  return 0;
}

void graph_clear_listeners(PyGraph& g) {
  for (const auto& listener : g.listeners) Py_CLEAR(listener->callback);
}

}  // namespace vela::python
