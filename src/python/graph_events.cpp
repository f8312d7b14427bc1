// Graph.on_event: one detached listener thread per registration hands every
// event published on the graph's bus afterwards to a Python callback.
#include "python/graph.h"

#include <system_error>
#include <thread>

#include "python/convert.h"

namespace vela::python {

namespace {

bool deliver(const std::string& text, PyObject* callback);

// Waits for events without the interpreter lock and without holding any lock
// of the bus while it takes the interpreter lock. Ends silently when the bus
// closes or the listener falls too far behind.
void listen(runtime::EventReceiver receiver, PyObject* callback) {
  for (;;) {
    runtime::Received received = receiver.recv();
    if (!received.is_event()) break;
    const std::string text = received.event->to_json();
    if (Py_IsFinalizing()) break;
    if (!with_gil([&] { return deliver(text, callback); })) break;
  }
  // The callback (and all it refers to) goes as soon as the lock is free,
  // not only when the module is next called. A finalizing interpreter keeps
  // it: no thread of ours may take the lock then.
  if (Py_IsFinalizing()) {
    decref_later(callback);
  } else {
    with_gil([&] { Py_DECREF(callback); });
  }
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
  PyObject* callback = Py_NewRef(a[0]);
  runtime::EventReceiver receiver = g.event_bus->subscribe();
  try {
    std::thread(listen, std::move(receiver), callback).detach();
  } catch (const std::system_error& e) {
    Py_DECREF(callback);
    raise(PyExc_RuntimeError, std::string("failed to spawn thread: ") + e.what());
  }
  return {};
}

}  // namespace vela::python
