// Graph.add_worker, set_coordinator, workers, shutdown_worker and
// shutdown_workers: the workers a graph may send work to, the coordinator's
// list shown beside them, and the requests that end workers.
#include <cstdio>

#include "python/convert.h"
#include "python/graph.h"
#include "python/graph_remote.h"
#include "worker/ws_transport.h"

namespace vela::python {

namespace {

// The coordinator's whole answer, body included, is awaited this long.
constexpr std::chrono::seconds kCoordinatorTimeout{30};
// The most of the coordinator's answer that is read: a list of thousands of
// workers is well under a MiB, and an answer that never ends must not fill
// the driver's memory. A longer one counts as no answer.
constexpr size_t kCoordinatorAnswerLimit = size_t{8} << 20;

void append(PyObject* list, const Ref& item) {
  if (PyList_Append(list, item.get()) < 0) throw_py();
}

Ref worker_dict(const WorkerEntry& w) {
  Ref dict = Ref::steal(PyDict_New());
  Ref tags = Ref::steal(PyList_New(0));
  for (const std::string& t : w.tags) append(tags.get(), to_str(t));
  if (PyDict_SetItemString(dict.get(), "address", to_str(w.address).get()) < 0) throw_py();
  if (PyDict_SetItemString(dict.get(), "tags", tags.get()) < 0) throw_py();
  if (PyDict_SetItemString(dict.get(), "source", to_str("direct").get()) < 0) throw_py();
  return dict;
}

// The coordinator's answer body, or nothing when it cannot be had. Waited
// for without the interpreter lock; Ctrl-C ends the wait (the call's scope
// then raises it).
std::optional<std::string> coordinator_body(const CoordinatorSetting& c) {
  const std::string base = c.url + "/workers";
  const bool has = c.token.has_value();
  HttpRequest req;
  req.url = with_token(base, has ? worker::encode_query_value(*c.token) : "", has);
  req.shown_url = with_token(base, "***", has);
  req.connect_timeout = kCoordinatorTimeout;
  req.total_timeout = kCoordinatorTimeout;
  req.max_body = kCoordinatorAnswerLimit;
  core::Result<HttpReply> reply = core::VelaError::other("coordinator request did not run");
  {
    Unlocked unlocked;
    reply = on_own_thread<HttpReply>("coordinator request thread panicked", "coordinator request",
                                     [&](const std::atomic<bool>& stop) -> core::Result<HttpReply> {
                                       req.stop = &stop;
                                       auto got = http_request(req);
                                       if (!got) return core::VelaError::other(got.error());
                                       return std::move(*got);
                                     });
  }
  if (!reply) return std::nullopt;
  return std::move(reply->body);
}

}  // namespace

Ref graph_add_worker(PyGraph& g, const Signature& sig, const Args& a) {
  WorkerEntry w;
  w.address = text_arg(sig, a, 0);
  w.token = opt_text_arg(sig, a, 1);
  w.tags = opt_text_list_arg(sig, a, 2).value_or(std::vector<std::string>{});
  g.workers.push_back(std::move(w));
  return {};
}

Ref graph_set_coordinator(PyGraph& g, const Signature& sig, const Args& a) {
  CoordinatorSetting c;
  c.url = text_arg(sig, a, 0);
  c.token = opt_text_arg(sig, a, 1);
  g.coordinator = std::move(c);
  return {};
}

Ref graph_workers(PyGraph& g) {
  Ref list = Ref::steal(PyList_New(0));
  for (const WorkerEntry& w : g.workers) append(list.get(), worker_dict(w));
  if (!g.coordinator) return list;
  CallScope scope;
  return scope.run([&]() -> Ref {
    const std::optional<std::string> body = coordinator_body(*g.coordinator);
    if (!body) return list;
    Ref loads = import_attr("json", "loads");
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(body->data(), static_cast<Py_ssize_t>(body->size()), "replace"));
    Ref parsed = Ref::steal_or_null(call_one(loads.get(), text.get()));
    if (!parsed) {
      clear_unless_fatal();  // an answer that is no JSON lists nobody
      return list;
    }
    if (PyList_Check(parsed.get())) {
      const Py_ssize_t n = PyList_Size(parsed.get());
      for (Py_ssize_t i = 0; i < n; ++i) append(list.get(), Ref::borrow(PyList_GetItem(parsed.get(), i)));
    }
    return list;
  });
}

Ref graph_shutdown_worker(PyGraph& g, const Signature& sig, const Args& a) {
  const std::string address = text_arg(sig, a, 0);
  const std::string reason = opt_text_arg(sig, a, 1).value_or("");
  std::optional<std::string> token;
  for (const WorkerEntry& w : g.workers) {
    if (w.address == address) {
      token = w.token;
      break;
    }
  }
  // A call scope lets Ctrl-C end the connecting and sending.
  CallScope scope;
  return scope.run([&]() -> Ref {
    core::Status sent;
    {
      Unlocked unlocked;
      sent = send_shutdown(address, token, reason);
    }
    unwrap(std::move(sent));
    return {};
  });
}

Ref graph_shutdown_workers(PyGraph& g, const Signature& sig, const Args& a) {
  const std::string reason = opt_text_arg(sig, a, 0).value_or("");
  CallScope scope;
  for (const WorkerEntry& w : g.workers) {
    core::Status sent;
    {
      Unlocked unlocked;
      sent = send_shutdown(w.address, w.token, reason);
    }
    scope.raise_kept();  // Ctrl-C ends the whole call
    if (!sent.ok()) {
      const std::string line = "Warning: failed to shutdown " + w.address + ": RuntimeError: " + sent.error().display() + "\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
  }
  return {};
}

}  // namespace vela::python
