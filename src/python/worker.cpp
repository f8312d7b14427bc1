#include "python/worker.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/curl_support.h"
#include "core/doc.h"
#include "core/log.h"
#include "core/s3_sign.h"
#include "core/text.h"
#include "core/util.h"
#include "worker/connection_children.h"
#include "worker/detect.h"
#include "worker/server.h"
#include "worker/worker.h"

namespace vela::python {
namespace {

// The configuration of one Python `Worker`; fixed at construction.
struct PyWorker {
  uint16_t port = 8080;
  std::vector<std::string> tags;
  std::optional<std::string> token;
  std::optional<uint64_t> cpus;
  std::optional<uint64_t> memory;
  std::optional<uint64_t> gpus;
  // Kept and copied to the server thread; nothing depends on it.
  uint64_t max_concurrent = 4;
  std::optional<std::string> worker_id;
  std::optional<std::string> coordinator;
};

// The coordinator may accept the connection and never answer; the worker
// does not wait for it longer than this before it binds.
constexpr long kRegisterConnectTimeoutMs = 5'000;
constexpr long kRegisterTimeoutMs = 15'000;

// ---------------------------------------------------------------- start-up

// The start-up lines (what is served, how the registration went) are
// written whatever the log's level, since they tell that the worker runs
// and where; like every line of the worker, each carries its time and level.
class StartLog {
 public:
  void info(std::string message, std::string_view target = worker::kWorkerLogTarget) {
    write(core::log::Level::Info, std::move(message), target);
  }
  void warn(std::string message) { write(core::log::Level::Warn, std::move(message), worker::kWorkerLogTarget); }

 private:
  void write(core::log::Level level, std::string message, std::string_view target) {
    sink_.event(core::log::Event{level, target, std::move(message), {}});
  }
  core::log::LineSink sink_{core::log::Level::Trace};
};

// What the server thread and the caller waiting in serve() share.
struct ServerOutcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Why the worker stopped, when it failed.
  std::optional<std::string> failure;
  // The running server, once it has started.
  std::shared_ptr<worker::Server> server;
  // A child of the server's ended unasked: the caller is to look at the
  // stop signals taken by now (see worker::StopLook).
  bool look_asked = false;
  // The caller was interrupted: a start still under way ends, and a server
  // started from here on is stopped at once.
  std::atomic<bool> interrupted{false};
  // The programs the start runs (capability probes), ended when the caller
  // is interrupted, so that the start ends without waiting for them.
  std::shared_ptr<worker::ConnectionChildren> start_children = std::make_shared<worker::ConnectionChildren>();
};

std::string host_name_or_pid() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) == 0) {
    buf[HOST_NAME_MAX] = '\0';
    return core::text::lossy_utf8(buf);
  }
  return "worker_" + std::to_string(::getpid());
}

protocol::Capabilities capped_capabilities(const PyWorker& cfg, worker::ConnectionChildren& held) {
  protocol::Capabilities caps =
      worker::with_limits(worker::detect_capabilities(&held), {cfg.cpus, cfg.memory, cfg.gpus});
  // Detected tags first; a configured tag already present is not repeated.
  for (const std::string& tag : cfg.tags) {
    if (std::find(caps.tags.begin(), caps.tags.end(), tag) == caps.tags.end()) caps.tags.push_back(tag);
  }
  return caps;
}

std::string status_text(long status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::to_string(status) + " " + std::string(reason);
}

size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// One POST of the registration body; the outcome is one line on standard
// error and never stops the start.
void register_with_coordinator(const PyWorker& cfg, const std::string& address, uint16_t port,
                               const std::string& worker_id, const protocol::Capabilities& caps, StartLog& say,
                               const std::atomic<bool>& interrupted) {
  core::Doc body = core::Doc::object();
  body.set("address", core::Doc::str("ws://" + address + ":" + std::to_string(port)));
  body.set("capabilities", caps.to_doc());
  body.set("worker_id", core::Doc::str(worker_id));
  const std::string text = body.to_json();

  std::string url = *cfg.coordinator + "/register";
  if (cfg.token) url += (url.find('?') == std::string::npos ? "?token=" : "&token=") + core::s3::uri_encode(*cfg.token, false);

  CURL* curl = core::curl_handle();
  CURLM* multi = curl_multi_init();
  if (curl == nullptr || multi == nullptr) {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (curl != nullptr) curl_easy_cleanup(curl);
    return say.warn("Could not reach coordinator: the HTTP client could not be created");
  }
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kRegisterConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRegisterTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = CURLE_OK;
  {
    // serve() interrupted meanwhile ends the transfer.
    core::CurlStopScope stopped_by(interrupted);
    rc = core::curl_perform(multi, curl);
  }
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK) {
    return say.warn("Could not reach coordinator: " + std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)));
  }
  if (status >= 200 && status <= 299) return say.info("Registered with coordinator at " + *cfg.coordinator);
  say.warn("Coordinator registration failed: " + status_text(status));
}

// The environment variable that sets how much of the worker's log goes to
// standard error: error, warn, info (the default), debug, trace or off.
constexpr const char* kLogVariable = "VELA_LOG";

// The worker's log lines go to standard error from here on.
// Returns false when the log is off.
bool install_log_sink(StartLog& say) {
  core::log::Level level = core::log::Level::Info;
  const char* chosen = std::getenv(kLogVariable);
  if (chosen != nullptr && *chosen != '\0') {
    if (auto parsed = core::log::parse_level(chosen)) {
      if (!*parsed) {
        core::log::set_sink(nullptr);
        return false;
      }
      level = **parsed;
    } else {
      say.warn(std::string("Ignoring ") + kLogVariable + "=" + core::text::debug_str(chosen) +
          ": expected error, warn, info, debug, trace or off");
    }
  }
  core::log::set_sink(std::make_shared<core::log::LineSink>(level), level);
  return true;
}

// Stops a running server: the children of its plans, streams and jobs are
// ended first, so that what they run ends too and the stop need not wait
// for it, and the answers saying so reach their drivers before the
// connections close.
void stop_server(worker::Server& server) {
  server.state()->children.stop_and_wait(worker::ServedChildren::kAnswersWait);
  server.stop();
}

// The server thread's whole life: start-up, then serving until the server
// is stopped (the process normally ends through a Shutdown message
// instead). The error says why start-up failed (a port that cannot be
// bound: its address and the system's reason; a thread that could not be
// started) or serving did; either way nothing the start began is left
// running.
core::Result<void, std::string> run_worker(const PyWorker& cfg, ServerOutcome& outcome) try {
  StartLog say;
  const bool log_on = install_log_sink(say);
  protocol::Capabilities caps = capped_capabilities(cfg, *outcome.start_children);
  if (outcome.interrupted) return {};
  const std::string id = cfg.worker_id ? *cfg.worker_id : host_name_or_pid();
  say.info("Vela worker '" + id + "' starting on port " + std::to_string(cfg.port));
  say.info("Capabilities: " + worker::summary(caps));
  worker::Worker state(id, caps);
  // Without a token nothing guards the routes, so the worker is then
  // reachable from this machine only.
  const std::string address = worker::default_bind_address(cfg.token);
  // With port 0 the system chooses the port when the server binds: the
  // coordinator is told that one, once it is known.
  const bool register_after_bind = cfg.port == 0;
  if (cfg.coordinator && !register_after_bind)
    register_with_coordinator(cfg, address, cfg.port, id, caps, say, outcome.interrupted);
  if (cfg.token) {
    say.info("Authentication enabled");
  } else {
    say.info("Authentication disabled: listening on " + address + " only (give a token to serve other machines)");
  }
  if (outcome.interrupted) return {};
  worker::ServeConfig config;
  config.port = cfg.port;
  config.token = cfg.token;
  auto started = worker::Server::start(std::move(state), std::move(config));
  if (!started) return std::move(started).error();
  std::shared_ptr<worker::Server> server = std::move(started).value();
  // The only place the port bound for port 0 appears, so it is written at
  // every level the log has, not at info only.
  if (log_on) say.info(server->listening_line(), worker::kServerLogTarget);
  // Either the caller finds the server and stops it, or it was interrupted
  // before and the server is stopped here: never both.
  bool stop_here = false;
  {
    std::lock_guard lock(outcome.mu);
    stop_here = outcome.interrupted;
    if (!stop_here) outcome.server = server;
  }
  // The caller looks at the stop signals for the server from now on.
  outcome.cv.notify_all();
  if (stop_here) stop_server(*server);
  try {
    if (!stop_here && cfg.coordinator && register_after_bind)
      register_with_coordinator(cfg, address, server->port(), id, caps, say, outcome.interrupted);
  } catch (...) {
    // serve() raises once the server is stopped, not while it runs on: it
    // is stopped here unless the caller has taken it to stop it.
    std::shared_ptr<worker::Server> running;
    {
      std::lock_guard lock(outcome.mu);
      running = std::move(outcome.server);
    }
    if (running) stop_server(*running);
    throw;
  }
  server->wait();
  return {};
} catch (const std::exception& e) {
  return "failed to start the worker: " + core::exception_text(e);
}

// ---------------------------------------------------------------- Python surface

constexpr Param kNewParams[] = {{"port"}, {"tags"},           {"token"},     {"cpus"},       {"memory"},
                                {"gpus"}, {"max_concurrent"}, {"worker_id"}, {"coordinator"}};
constexpr Signature kNewSig{"Worker.__new__()", kNewParams};
constexpr Signature kServeSig{"Worker.serve()", {}};
constexpr Signature kInfoSig{"Worker.info()", {}};

uint16_t to_port(PyObject* obj) {
  const uint64_t v = to_u64(obj);
  if (v > 0xFFFF) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<uint16_t>(v);
}

// `port` and `max_concurrent` take their defaults only when left out: an
// explicit None is refused like any other value that is not an integer.
std::unique_ptr<PyWorker> make_worker(const Args& a) {
  auto w = std::make_unique<PyWorker>();
  if (a[0] != nullptr) w->port = convert_arg(kNewParams[0].name, a[0], to_port);
  w->tags = opt_text_list_arg(kNewSig, a, 1).value_or(std::vector<std::string>{});
  w->token = opt_text_arg(kNewSig, a, 2);
  // A token would open the worker to the network: an empty one (say from an
  // unset environment variable) must not.
  if (w->token && core::text::trim_white_space(*w->token).empty())
    raise(PyExc_ValueError, "an empty token is no token: give a secret, or token=None to serve 127.0.0.1 only");
  w->cpus = opt_u64_arg(kNewSig, a, 3);
  w->memory = opt_u64_arg(kNewSig, a, 4);
  w->gpus = opt_u64_arg(kNewSig, a, 5);
  if (a[6] != nullptr) w->max_concurrent = convert_arg(kNewParams[6].name, a[6], to_u64);
  // It names the worker's directories (vela-uploads-{id}, vela-envs-{id}).
  w->worker_id = opt_path_arg(kNewSig, a, 7);
  w->coordinator = opt_text_arg(kNewSig, a, 8);
  return w;
}

PyObject* worker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return construct<PyWorker>(type, args, kwargs, kNewSig, make_worker);
}

// How often the waiting caller looks at Python's pending signals, so that a
// keyboard interrupt can end a blocked serve().
constexpr auto kSignalCheckPeriod = std::chrono::milliseconds(200);

// The signals that ask a process to end, but for Ctrl-C (Python's own):
// SIGTERM, a terminal's hangup (SIGHUP) and SIGQUIT. While serve() runs,
// each whose action nobody has chosen (it is the default) is noted instead,
// and the caller stops the worker (its jobs and children with it) before
// the process ends by that signal after all. A handler of the program's
// own, or an ignored signal, is left alone. A process forked meanwhile (a
// multiprocessing pool's, say) gets the defaults back, so that these
// signals end it as before.
class TermWatch {
 public:
  TermWatch() {
    static std::once_flag at_fork;
    std::call_once(at_fork, [] { ::pthread_atfork(nullptr, nullptr, default_in_child); });
    std::lock_guard lock(mu_);
    if (users_++ > 0) return;
    fired_ = 0;
    for (size_t k = 0; k < kWatched.size(); ++k) {
      const int sig = kWatched[k];
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
          current.sa_handler != SIG_DFL)
        continue;
      struct sigaction noted {};
      noted.sa_handler = note;
      sigemptyset(&noted.sa_mask);
      noted.sa_flags = SA_RESTART;
      installed_[k] = ::sigaction(sig, &noted, nullptr) == 0;
      noting_[k] = installed_[k];
    }
  }
  ~TermWatch() {
    std::lock_guard lock(mu_);
    if (--users_ > 0) return;
    for (size_t k = 0; k < kWatched.size(); ++k) {
      if (!installed_[k]) continue;
      // A handler the program set meanwhile stays.
      struct sigaction current {};
      if (::sigaction(kWatched[k], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
          current.sa_handler == note)
        restore_default(k);
      installed_[k] = false;
      noting_[k] = false;
    }
  }
  TermWatch(const TermWatch&) = delete;
  TermWatch& operator=(const TermWatch&) = delete;

  // The signal noted first, or 0.
  static int fired() { return fired_.load(); }

  // Ends the process by the signal noted, as it would have ended at first.
  [[noreturn]] static void end_process() {
    const int sig = fired();
    {
      std::lock_guard lock(mu_);
      for (size_t k = 0; k < kWatched.size(); ++k) {
        if (kWatched[k] == sig) restore_default(k);
      }
    }
    std::fflush(nullptr);
    // What a core file would hold is a worker that stopped: nothing to look at.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::kill(::getpid(), sig);
    // Should every thread block it, the exit status still names it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::_exit(128 + sig);
  }

 private:
  static constexpr std::array<int, 3> kWatched{SIGTERM, SIGHUP, SIGQUIT};

  static void note(int sig) {
    int none = 0;
    fired_.compare_exchange_strong(none, sig);
  }
  static void set_default(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
  }
  static void restore_default(size_t k) {
    set_default(kWatched[k]);
    installed_[k] = false;
    noting_[k] = false;
  }
  // Async-signal-safe: runs in a child right after fork().
  static void default_in_child() {
    for (size_t k = 0; k < kWatched.size(); ++k) {
      if (noting_[k].load()) set_default(kWatched[k]);
    }
  }

  static inline std::mutex mu_;
  static inline size_t users_ = 0;
  static inline std::array<bool, kWatched.size()> installed_{};
  static inline std::atomic<int> fired_{0};
  // Whether `note` is each one's action (read without the lock after a fork).
  static inline std::array<std::atomic<bool>, kWatched.size()> noting_{};
};

PyObject* worker_serve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<PyWorker>(self, args, nargs, kwnames, kServeSig, Borrow::Shared, [](PyWorker& w, const Args&) {
    const TermWatch term;
    auto outcome = std::make_shared<ServerOutcome>();
    std::thread server;
    try {
      // The thread gets its own copies: it never touches the Python object.
      server = std::thread([cfg = w, outcome] {
        std::optional<std::string> failure;
        try {
          auto served = run_worker(cfg, *outcome);
          if (!served.ok()) failure = std::move(served).error();
        } catch (abi::__forced_unwind&) {
          throw;  // a thread being ended must keep unwinding
        } catch (...) {
          failure = "failed to start the worker: unknown failure";
        }
        std::lock_guard lock(outcome->mu);
        outcome->done = true;
        outcome->failure = std::move(failure);
        outcome->cv.notify_all();
      });
    } catch (const std::system_error& e) {
      raise(PyExc_RuntimeError, std::string("failed to start the worker thread: ") + e.what());
    }
    // Ends the service: a start still under way stops, a running server is
    // stopped and the server thread joined. Called without the interpreter
    // lock; the worker's state (its idle children among it) goes here too.
    auto stop_service = [&] {
      std::shared_ptr<worker::Server> running;
      {
        std::lock_guard guard(outcome->mu);
        outcome->interrupted = true;
        running = std::move(outcome->server);
      }
      outcome->start_children->worker_stopping();
      if (running) stop_server(*running);
      server.join();
    };
    // The worker's end by a signal TermWatch noted: what it started is
    // stopped first. The interpreter lock stays released: the process ends
    // here.
    auto stop_for_good = [&] {
      (void)suspend_lock();
      stop_service();
      TermWatch::end_process();
    };
    // A thread that the finalizing interpreter ends while it waits here
    // leaves the server running to the process's end: waiting for its stop
    // would hold up an exit that ends it anyway.
    struct LeftAtExit {
      std::thread& server;
      ~LeftAtExit() {
        // Every other way out has joined it.
        if (server.joinable()) server.detach();
      }
    } left_at_exit{server};
    // The kernel gives a signal sent to the process to its main thread
    // first, the one serve() normally runs on: each pass of the loop below
    // looks at the stop signals taken before it began. The server's children
    // ask for a pass when one of them ends unasked (see worker::StopLook).
    struct Looker {
      std::shared_ptr<worker::StopLook> look;
      ~Looker() {
        if (look) look->set_looker(nullptr);
      }
    } looker;
    for (;;) {
      void* lock = suspend_lock();
      bool done = false;
      {
        std::unique_lock guard(outcome->mu);
        outcome->cv.wait_for(guard, kSignalCheckPeriod,
                             [&] { return outcome->done || TermWatch::fired() != 0 || outcome->look_asked; });
        done = outcome->done;
        outcome->look_asked = false;
        if (!looker.look && outcome->server) {
          looker.look = outcome->server->state()->children.stop_look();
          looker.look->set_looker([weak = std::weak_ptr(outcome)] {
            if (auto o = weak.lock()) {
              std::lock_guard asked(o->mu);
              o->look_asked = true;
              o->cv.notify_all();
            }
          });
        }
      }
      // Asks made before the pass begins are answered by it.
      const uint64_t asks = looker.look ? looker.look->asks() : 0;
      resume_lock(lock);
      if (TermWatch::fired() != 0) stop_for_good();
      if (done) break;
      // What the served plans' threads let go without the lock: the
      // interpreter's pending calls wait while this thread serves.
      drain_deferred();
      if (PyErr_CheckSignals() < 0) {
        // The exception (KeyboardInterrupt, say) goes to the caller once the
        // service has stopped: the port is free again when it arrives.
        PyObject* raised = PyErr_GetRaisedException();
        void* released = suspend_lock();
        stop_service();
        resume_lock(released);
        PyErr_SetRaisedException(raised);
        throw PyErrorSet{};
      }
      if (looker.look) looker.look->looked(asks);
    }
    server.join();
    if (outcome->failure) raise(PyExc_RuntimeError, *outcome->failure);
    return Ref();
  });
}

PyObject* worker_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<PyWorker>(self, args, nargs, kwnames, kInfoSig, Borrow::Shared, [](PyWorker&, const Args&) {
    return to_str(worker::summary(worker::detect_capabilities()));
  });
}

PyObject* worker_repr(PyObject* self) {
  return call_slot<PyWorker>(self, Borrow::Shared, [](PyWorker& w) {
    std::string s = "Worker(port=" + std::to_string(w.port) + ", tags=[";
    for (size_t i = 0; i < w.tags.size(); ++i) {
      if (i > 0) s += ", ";
      core::text::append_debug_str(s, w.tags[i]);
    }
    s += "], auth=";
    s += w.token ? "true" : "false";
    s += ")";
    return to_str(s);
  });
}

#define VELA_METHOD(name, fn, doc) \
  { name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, doc }

PyMethodDef kMethods[] = {
    VELA_METHOD("serve", worker_serve,
                "serve($self)\n--\n\nStart the worker server (blocking). Releases the GIL so other threads can run."),
    VELA_METHOD("info", worker_info, "info($self)\n--\n\n"
                "Return a one-line str summarising this machine's capabilities, detected anew on each call:\n"
                "CPUs, memory, GPUs, Python interpreters and the tags they imply, e.g.\n"
                "'8 CPUs, 23.4 GB RAM, GPUs: none, Python: [\"python3\"], tags: [\"cpu\"]'.\n"
                "The limits, tags and id given to this Worker play no part."),
    {nullptr, nullptr, 0, nullptr},
};

#undef VELA_METHOD

constexpr const char kDoc[] =
    "Worker(port=8080, tags=None, token=None, cpus=None, memory=None, gpus=None, max_concurrent=4, "
    "worker_id=None, coordinator=None)\n--\n\n"
    "A Vela worker that can be started from Python.\n\n"
    "Example:\n"
    "    from vela import Worker\n"
    "    w = Worker(port=8080, tags=[\"gpu\", \"training\"], token=\"secret\")\n"
    "    w.serve()  # blocks while serving requests";

}  // namespace

void register_worker(PyObject* module) {
  add_type(module, "Worker",
           make_type<PyWorker>("vela._vela.Worker",
                               {
                                   {Py_tp_doc, const_cast<char*>(kDoc)},
                                   {Py_tp_new, reinterpret_cast<void*>(worker_new)},
                                   {Py_tp_methods, kMethods},
                                   {Py_tp_repr, reinterpret_cast<void*>(worker_repr)},
                               }));
}

}  // namespace vela::python
