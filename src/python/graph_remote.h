// Remote work of a Python `Graph`: the choice of the worker, the filters and
// input shipped to it, one whole plan dispatched over one WebSocket
// exchange, the HTTP transfers of large inputs and outputs, and the
// transport that in-process runs carry for the first worker.
//
// Everything here runs with the interpreter lock released unless it says
// otherwise; failures are Other errors whose text is what Python is shown.
// Every wait on a worker, transfers included, ends at an interrupt of the
// calling thread's call scope (Ctrl-C), which then raises what it kept.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "protocol/io_records.h"
#include "protocol/payload.h"
#include "python/graph.h"
#include "runtime/executor.h"
#include "runtime/transport.h"

namespace vela::python {

// Gives up the interpreter lock for a scope that waits on the network.
class Unlocked {
 public:
  Unlocked() : token_(suspend_lock()) {}
  // May unwind: an interpreter that finalizes ends threads that take it back.
  ~Unlocked() noexcept(false) { resume_lock(token_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  void* token_;
};

// Runs `fn(stop)` on a thread of its own and waits for it; `panicked` is the
// result when the thread ends in a failure, the interrupt's error when the
// host interrupted the wait (`fn` heeds `stop`). Call it without the
// interpreter lock, inside a call scope for Ctrl-C to end the wait.
template <class T, class Fn>
core::Result<T> on_own_thread(std::string_view panicked, std::string_view what, Fn&& fn) {
  core::Result<T> out = core::VelaError::other(std::string(panicked));
  try {
    auto interrupted = runtime::run_interruptibly([&](const std::atomic<bool>& stop) {
      try {
        out = fn(stop);
      } catch (abi::__forced_unwind&) {
        throw;  // a thread being ended must keep unwinding
      } catch (...) {
        out = core::VelaError::other(std::string(panicked));
      }
    });
    if (interrupted) return std::move(*interrupted);
  } catch (const std::system_error& e) {
    return core::VelaError::other(std::string(what) + ": cannot start a thread: " + e.what());
  }
  return out;
}

// The worker a dispatch goes to: the first added worker carrying the first
// node target (in node order) as a tag, else the first added worker.
// "no workers available" when none was added.
core::Result<WorkerEntry> choose_worker(const PyGraph& g);

// One SerializedFilter per node with a captured payload, in node order: the
// filter pickled as it is now, with the node's current fitted state. Fails
// when a filter can no longer be pickled.
core::Result<std::vector<protocol::SerializedFilter>> serialized_filters(const PyGraph& g);

// Whether a node is targeted "local" exactly.
bool has_local_node(const PyGraph& g);

// Inputs whose JSON text reaches this size travel by reference.
inline constexpr uint64_t kInlineLimit = 10 * 1024 * 1024;

// How `x` reaches the chosen worker: a reference into the graph's data store
// when the worker can read it, else inline below the limit, else uploaded to
// the worker's "/upload" route.
core::Result<protocol::InputSource> input_for(const PyGraph& g, const WorkerEntry& worker, const core::Value& x);

// The whole plan on one worker: returns the output and the fitted states.
core::Result<std::pair<core::Value, core::StateMap>> dispatch_to_worker(const PyGraph& g, const core::Value& x,
                                                                        protocol::ExecutionMode mode);

// The output of a plan a worker ran, converted as the process converts the
// return of the chain's last node (worker_result).
core::Result<core::Value> worker_output(const PyGraph& g, core::Value output);

// A WsTransport for the first added worker; null when there is none.
runtime::TransportPtr make_transport(const PyGraph& g);

// One Shutdown message to `address`, sent without waiting for a reply.
core::Status send_shutdown(const std::string& address, const std::optional<std::string>& token,
                           const std::string& reason);

// ---------------------------------------------------------------- HTTP

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string url;
  // The URL as error texts may quote it (its token replaced).
  std::string shown_url;
  // POST with this body when set, else GET.
  std::optional<std::string_view> post_body;
  std::optional<std::string> content_type;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Bounds the whole transfer when set.
  std::optional<std::chrono::milliseconds> total_timeout;
  // A transfer that moves less than core::kCurlStallFloor bytes a second
  // for this long is abandoned.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // When set, the transfer is abandoned soon after it turns true.
  const std::atomic<bool>* stop = nullptr;
  // A reply whose body runs past this many bytes is abandoned as a failure.
  std::optional<size_t> max_body;
  // Added to the error of a transfer that ends after the reply's head
  // arrived (its body cut short), unless it was stopped.
  std::optional<std::string> cut_short_note;
};

// One blocking request on a handle made for it. The error is the HTTP
// client's own text.
core::Result<HttpReply, std::string> http_request(const HttpRequest& req);

// "{status} {reason}", "<unknown status code>" standing for a missing reason.
std::string status_line(long status);

// "{url}?token={encoded}" (or "&token=" when the URL has a query already);
// the URL unchanged without a token.
std::string with_token(std::string url, std::string_view token_text, bool has_token);

}  // namespace vela::python
