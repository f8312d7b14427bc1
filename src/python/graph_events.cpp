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

// Hands the set exception to threading.excepthook, as Python does with one
// that ends a thread (its default hook prints it, and ignores SystemExit);
// a hook that fails goes to sys.unraisablehook.
void report_as_thread_end() {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  try {
    Ref hook = import_attr("threading", "excepthook");
    Ref args_type = import_attr("threading", "ExceptHookArgs");
    Ref tb = Ref::steal_or_null(PyException_GetTraceback(exc.get()));
    Ref fields = Ref::steal(PyTuple_Pack(4, reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get(),
                                         tb ? tb.get() : Py_None, Py_None));
    Ref args = Ref::steal(call_one(args_type.get(), fields.get()));
    Ref::steal(call_one(hook.get(), args.get()));
  } catch (const PyErrorSet&) {
    PyErr_WriteUnraisable(nullptr);
  }
}

// Hands one event to the callback. A failing callback still gets the next
// event; throws PyErrorSet when no event can be delivered, or when the
// callback raised an exception that ends what runs it (see
// clear_unless_fatal).
void deliver_one(const std::string& text, PyObject* callback) {
  Ref loads = import_attr("json", "loads");
  Ref arg = Ref::steal_or_null(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  Ref event = Ref::steal_or_null(arg ? call_one(loads.get(), arg.get()) : nullptr);
  if (!event) return clear_unless_fatal();  // this event is lost, not the next
  Ref result = Ref::steal_or_null(call_one(callback, event.get()));
  if (!result) clear_unless_fatal();
}

// Hands one event to the callback; false when the listener stops: no event
// can be delivered (without json), or the callback raised an exception that
// ends what runs it (KeyboardInterrupt, SystemExit). That one ends the
// listener as it would end a Python thread: it is reported as such, and
// the callback gets no further event.
bool deliver(const std::string& text, PyObject* callback) {
  drain_deferred();
  try {
    deliver_one(text, callback);
    return true;
  } catch (const PyErrorSet&) {
    try {
      clear_unless_fatal();
    } catch (const PyErrorSet&) {
      report_as_thread_end();
    }
    return false;
  }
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
