// The worker's network face: one TCP port serving "/health", "/info",
// "/upload", "/download" and the "/ws" upgrade, on a multi-threaded I/O
// context. Work that blocks (plans, jobs, stream steps, anything that waits
// for the worker lock, decoding and storing uploads) runs on a separate pool
// so that the I/O threads keep answering, "/health" included, while a plan
// holds the worker lock.
//
// The request handling is split from the transport: the functions below take
// plain texts and give a Reply, so they can be checked without a socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/store.h"
#include "protocol/message.h"
#include "protocol/stream.h"
#include "worker/connection_children.h"
#include "worker/env_manager.h"
#include "worker/stream_session.h"
#include "worker/worker.h"

namespace vela::worker {

struct ServerState;

// Answers one stream message from a binary frame: no reply or one reply.
// Runs on the blocking pool; it takes the locks it needs itself.
using StreamHandler =
    std::function<std::optional<protocol::StreamMessage>(protocol::StreamMessage, ServerState&)>;

// Settings of a served worker beyond the port, token and address.
struct ServerOptions {
  // The largest "/upload" body accepted; a larger one is refused with 413
  // before it is read.
  uint64_t max_upload_bytes = uint64_t{1} << 30;
  // The largest WebSocket message read on "/ws", fragments counted
  // together; a frame declaring more closes its connection with status
  // 1009 before anything is allocated for it.
  uint64_t max_message_bytes = protocol::kMaxMessageBytes;
  // Threads running the I/O context (0: one per processor, at least 2).
  unsigned io_threads = 0;
  // Threads of the pool for blocking work.
  unsigned blocking_threads = 32;
  // Environments of Python pipeline jobs, and the jobs' work directory.
  std::filesystem::path envs_dir = "/tmp/vela-envs";
  std::filesystem::path work_dir = "/tmp/vela-work";
  // Uploads, and outputs stored for "/download", stored longer ago than
  // this are deleted by the expiry pass, which runs at start, then once per
  // period or when the earliest stored file falls due if that is sooner.
  // Files an earlier run left count from when they were last written
  // (adopt_stored_files()).
  std::chrono::seconds upload_ttl{3600};
  std::chrono::seconds expiry_period{300};
  // A write to a connection (an answer, a WebSocket message) that makes no
  // progress for this long, its peer reading nothing, ends the connection.
  std::chrono::milliseconds write_stall_limit = protocol::kWriteStallLimit;
  // How stream messages are answered; without one, by the state's stream
  // sessions.
  StreamHandler stream_handler;
};

// Holds one place among a server's open connections while it lives.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::atomic<size_t>& count) : count_(&count) { ++count; }
  ~ConnectionSlot() { --*count_; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::atomic<size_t>* count_;
};

// What every handler and every connection shares.
struct ServerState {
  using Clock = std::chrono::steady_clock;

  ServerState(Worker worker, std::optional<std::string> token, const ServerOptions& options);
  ~ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // The worker, locked for a whole plan, for building the registration
  // message, for the start of a stream and at the start of a job.
  std::mutex worker_mutex;
  Worker worker;

  // Python pipeline jobs: their environments and their work directory.
  EnvManager env_manager;
  std::filesystem::path work_dir;

  // Absent: every route is open.
  std::optional<std::string> token;

  // The worker's own upload store (the same object the worker holds).
  std::shared_ptr<core::LocalDataStore> data_store;

  // The plans' interpreters and environments (the worker's own), chosen
  // without the worker lock.
  std::shared_ptr<PlanEnvironments> plan_environments;

  // The latest output sent by reference, served once by "/download" (the
  // worker's own).
  std::shared_ptr<KeptOutput> kept_output;
  // The latest upload's value, for the plan that names it (the worker's own).
  std::shared_ptr<KeptUpload> kept_upload;

  // The "/info" answer: what the worker says of itself (its id and
  // capabilities) is fixed when it is made, so it is written once.
  const std::string info_json;

  // When each file of the store was last stored, by an upload or as an
  // output sent by reference (the worker's own). Its lock is taken alone, or
  // after the worker lock, never before it; no other lock of this state is
  // taken while it is held.
  std::shared_ptr<StoreTimes> store_times;

  // Open streams of every connection, each owned by the connection that
  // began it; their lock is taken after the worker lock, never before it.
  StreamSessions streams;
  // The child processes of every connection's running plans and streams,
  // ended when the connection goes or the worker stops.
  ServedChildren children;
  // Names each WebSocket connection, for the streams it owns.
  std::atomic<ConnectionId> next_connection{1};

  StreamHandler stream_handler;
  uint64_t max_upload_bytes;
  uint64_t max_message_bytes;
  // Open connections, HTTP and WebSocket: beyond the server's cap a new one
  // is closed at once.
  std::atomic<size_t> connections{0};
  std::chrono::seconds upload_ttl;
};

// ------------------------------------------------------------ request handling

// An HTTP answer before it is put on the wire; an empty content type sends
// no such header.
struct Reply {
  unsigned status = 200;
  std::string content_type;
  std::string body;

  static Reply empty(unsigned status) { return Reply{status, {}, {}}; }
  static Reply text(unsigned status, std::string body) {
    return Reply{status, "text/plain; charset=utf-8", std::move(body)};
  }
  static Reply json(std::string body) { return Reply{200, "application/json", std::move(body)}; }
  bool operator==(const Reply&) const = default;
};

// The pairs of a form-URL-encoded query ("+" is a space, "%xx" a byte; a
// malformed escape stays as written), in order, repeats kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

struct WsParams {
  std::optional<std::string> token;
};
struct DownloadParams {
  std::string ref;
  std::optional<std::string> token;
};
// Unknown keys are ignored; a repeated key or a missing `ref` fails with
// the reader's text ("duplicate field `token`", "missing field `ref`").
core::Result<WsParams, std::string> read_ws_params(std::string_view query);
core::Result<DownloadParams, std::string> read_download_params(std::string_view query);
// 400 "Failed to deserialize query string: {}".
Reply query_rejection(std::string_view reader_error);

// Whether two tokens are equal, in a time that depends only on their
// lengths, not on where they first differ.
bool tokens_equal(std::string_view expected, std::string_view given);
// The token rule of the guarded routes.
bool token_accepted(const std::optional<std::string>& expected, const std::optional<std::string>& given);

// The headers of a WebSocket opening request, as far as they are checked.
struct UpgradeRequest {
  std::string_view method;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::optional<std::string_view> connection;
  std::optional<std::string_view> upgrade;
  std::optional<std::string_view> key;
  std::optional<std::string_view> ws_version;
};
// The refusal of a request that is no valid opening handshake, checked in
// this order: method, Connection, Upgrade, key, version, HTTP/1.1.
std::optional<Reply> upgrade_rejection(const UpgradeRequest& req);

// The refusal of a request whose Transfer-Encoding values (every such
// header, in order) frame a body this server cannot read: only "chunked",
// once and last, is read; another final coding is answered 400, and
// "chunked" after any other coding 501. Each value is a list of codings
// (tokens, without regard to ASCII case) between commas, with only spaces
// and tabs around them; anything else in it is answered 400. Nothing when
// the request has none.
std::optional<Reply> transfer_coding_rejection(const std::vector<std::string_view>& values);

// Whether a Host names this machine's loopback ("127.0.0.1", "localhost",
// "[::1]", with or without a port).
bool is_loopback_host(std::string_view host);
// For a request's Host values: 400 for more than one; else 403 for a request
// to a worker without a token whose Host is missing or not a loopback name:
// a page in a browser on this machine could reach it under a name of its own
// (DNS rebinding).
std::optional<Reply> host_rejection(const std::optional<std::string>& token, const std::vector<std::string_view>& hosts);
// 403 for a request, on any route, whose Origin values are not the worker's
// own origin (scheme "http", host and port of the request's Host) once: a
// web page's. The driver sends no Origin.
std::optional<Reply> origin_rejection(const std::vector<std::string_view>& origins, std::optional<std::string_view> host);

// GET "/health".
Reply health_reply();
// GET "/info": the answer written when the state was made, so a request
// without the token never queues behind a plan for the worker lock.
Reply info_reply(const ServerState& state);
// POST "/upload" with the token already accepted.
Reply upload_reply(ServerState& state, std::string_view body);
// GET "/download" with the token already accepted. Only values of this
// worker's own store are served: a Local reference must name a file inside
// the store's directory (links resolved); anything else is refused with 404
// and no file outside the store is opened.
Reply download_reply(ServerState& state, std::string_view ref_json);

// One expiry pass at `now`: deletes the files of the store (uploads and
// outputs sent by reference) last stored longer ago than the state's time to
// live, and drops what is kept in memory for them, so that a download of one
// answers 404; partial files an earlier run left go likewise when due.
// Returns how many it deleted.
size_t expire_uploads(ServerState& state, ServerState::Clock::time_point now);

// What a server does as it starts, at `now` (the same instant on the system
// clock as `wall_now`): takes each file that an earlier run left in the
// store's directory as stored when it was last written. Those past the time
// to live are deleted at once, so that a download of one answers 404; the
// others are timed for the expiry passes. Only files named as the store
// names them are looked at, and a file still being written when its run
// ended is deleted once past the time to live, at once or by the first
// expiry pass after, as a stored file would be; nothing else in the
// directory is touched, and nothing in one found open to others. Gives how
// many it deleted.
size_t adopt_stored_files(ServerState& state, ServerState::Clock::time_point now,
                          std::chrono::system_clock::time_point wall_now);

// ------------------------------------------------------------ serving

struct ServeConfig {
  uint16_t port = 0;  // 0: any free port
  std::optional<std::string> token;
  // Empty: 0.0.0.0 with a token, 127.0.0.1 without one, so that an open
  // worker is reachable only from this machine; either with the same port
  // held in IPv6 too (:: or ::1) wherever the machine has IPv6, so that no
  // other program listens there. An address given is bound alone.
  std::string bind_address;
  ServerOptions options;
};

// The IPv4 address an empty `bind_address` stands for, the one the server
// names.
std::string default_bind_address(const std::optional<std::string>& token);

// A peer is let go when it is slow: a request head must be whole within 30 s
// (of the connection, or of its first byte on a kept-alive one), a
// kept-alive connection idle for 60 s is closed, and so is a WebSocket whose
// handshake takes over 30 s; an established WebSocket may be silent. Any
// connection whose writing stalls for the options' limit (its peer reads
// nothing) is closed, whatever the route. Every
// socket is close-on-exec, and connections beyond a cap below the open-file
// limit are closed at once.
class Server {
 public:
  // Binds, takes over the stored files an earlier run left
  // (adopt_stored_files()), starts the expiry pass and the threads, and
  // returns the running server; its caller says where it listens
  // (listening_line()). A step that fails (the bind; a context, thread or
  // memory the system refuses) is an error text naming the step and the
  // system's reason, and whatever had started is stopped and joined first.
  static core::Result<std::unique_ptr<Server>, std::string> start(Worker worker, ServeConfig config);

  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // "{address}:{port}" as bound.
  const std::string& address() const;
  // "Worker server listening on {address}:{port}" as bound (the port the
  // system chose for port 0), with " (authenticated)" when there is a token.
  std::string listening_line() const;
  const std::shared_ptr<ServerState>& state() const;

  // Blocks until the server is stopped.
  void wait();
  // Stops accepting, ends every connection, waits for blocking work in
  // flight, and joins every thread. Safe to call more than once.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts and serves until the server is stopped: what a worker started from
// Python calls (with the interpreter lock released). The process normally
// ends through a Shutdown message instead of returning.
core::Result<void, std::string> serve_worker(Worker worker, ServeConfig config);

}  // namespace vela::worker
