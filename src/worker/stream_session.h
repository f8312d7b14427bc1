// Chunked inference sessions on a worker: a driver begins a stream with its
// plan and filters, sends the input chunk by chunk and ends it; every chunk is
// run through the filters as it arrives and answered at once.
//
// A session belongs to the connection that began it: only that connection can
// send it chunks or end it (another one naming the same id is answered as for
// an unknown id), and a connection that goes away takes its sessions with it,
// so that stream ids, which are easy to guess, give no access to another
// driver's stream and abandoned streams do not keep child processes alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "protocol/stream.h"
#include "runtime/stream_executor.h"
#include "worker/connection_children.h"
#include "worker/subprocess_filter.h"
#include "worker/worker.h"

namespace vela::worker {

// Names one WebSocket connection of a served worker for the life of the
// process.
using ConnectionId = uint64_t;

// The chunks of a session whose filters all run in one child, forwarded in
// the order they were queued by the thread that found no run in progress;
// the child gets the next chunk while it still runs one. Thread-safe.
class ChunkPump {
 public:
  // Takes the chunk's reply; called on the thread that runs the pump.
  using Reply = std::function<void(protocol::StreamMessage)>;

  explicit ChunkPump(SubprocessChain chain) : chain_(std::move(chain)) {}

  // Queues a chunk; true when no run is in progress: the caller must then
  // run(), on a thread that may block.
  bool push(protocol::StreamMessage::ChunkData chunk, Reply reply);
  // Forwards the queued chunks, those queued meanwhile included, and
  // answers each, in order, as a chunk of the session would be answered
  // on its own. Never throws.
  void run();
  // Whether a chunk was answered with a failure, which ends the stream.
  bool failed() const { return failed_.load(); }

 private:
  struct Item {
    std::string stream_id;
    uint64_t chunk_index = 0;
    core::Value value;
    Reply reply;
  };
  void answer(Item& item, core::Result<std::optional<core::Value>> processed);

  SubprocessChain chain_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::deque<Item> queue_;  // not yet handed to the chain
  bool running_ = false;
};

struct StreamSession {
  using Clock = std::chrono::steady_clock;

  // Absent when the stream could not be started; `start_error` then says
  // why, and the stream's end is answered with it.
  std::optional<runtime::StreamExecutor> executor;
  // Set when the executor's filters are all subprocess filters of one child
  // that run each chunk on their own: the chunks go through it instead, in
  // fewer exchanges with the child.
  std::optional<SubprocessChain> chain;
  // Over `chain`, for chunks handed over with submit().
  std::shared_ptr<ChunkPump> pump;
  std::string start_error;
  // A failed completion went to the driver (a chunk's failure), which
  // ended the stream there.
  bool failed = false;
  Clock::time_point started;
  // The child the stream started, held while the session is open: ended
  // when its connection goes first.
  ConnectionChildren::Hold child;
};

// The open streams of every connection. Thread-safe.
class StreamSessions {
 public:
  // `python`: the interpreter the streams' child processes run, looked up on
  // the search path when it is a bare name.
  explicit StreamSessions(std::string python = "python3");
  ~StreamSessions();
  StreamSessions(const StreamSessions&) = delete;
  StreamSessions& operator=(const StreamSessions&) = delete;

  // Acts on one message of connection `conn` and gives the reply to send, if
  // any. StreamBegin holds `worker_mutex` for the whole start and takes this
  // table's lock inside it; nothing takes them in the other order. Chunks and
  // ends hold only this table's lock, for the whole computation, so the
  // chunks handled here run one at a time (those of submit() run beside
  // them, each session's under its child's own lock). Never throws: a
  // filter that throws is a failed chunk.
  //
  // A stream that cannot start (its child process fails to start or to load
  // the filters, or its plan is not one chain of nodes) is kept as a failed
  // session: its chunks are answered "unknown stream_id" and its end with a
  // failed completion carrying the start error, so the driver's final read
  // ends with the reason.
  //
  // `children`, when given, holds the child a StreamBegin starts for as
  // long as its session is open.
  std::optional<protocol::StreamMessage> handle(ConnectionId conn, protocol::StreamMessage msg,
                                                std::mutex& worker_mutex, Worker& worker,
                                                ConnectionChildren* children = nullptr);

  // Queues a chunk of a session of `conn` whose filters all run in one
  // child on that session's pump, which gives its reply to `reply`; the
  // replies of one connection's chunks come in the order they were
  // submitted. Gives the pump when the caller must run it (ChunkPump::push),
  // else null. Gives nothing, leaving `msg` as it was, for any other chunk:
  // handle() answers those.
  std::optional<std::shared_ptr<ChunkPump>> submit(ConnectionId conn, protocol::StreamMessage::ChunkData& msg,
                                                   ChunkPump::Reply reply);

  // Drops every session of `conn`, failed ones included. Their executors are
  // released after the table's lock, and with them, unless the worker's
  // filter library still holds its filters, the child process.
  void drop_connection(ConnectionId conn);

  // The worker stops: the failed completions that tell the driver of each
  // stream of `conn` still open so, but those already answered with a
  // failure, whose end the driver has. Each is given once.
  std::vector<protocol::StreamMessage> stopped(ConnectionId conn);

  // Sessions in the table, failed ones included.
  size_t size() const;

 private:
  using Key = std::pair<ConnectionId, std::string>;

  void begin(ConnectionId conn, protocol::StreamMessage::StreamBegin& msg, std::mutex& worker_mutex,
             Worker& worker, ConnectionChildren* children);
  std::optional<protocol::StreamMessage> chunk(ConnectionId conn, protocol::StreamMessage::ChunkData& msg);
  std::optional<protocol::StreamMessage> end(ConnectionId conn, protocol::StreamMessage::StreamEnd& msg);

  std::string python_;
  mutable std::mutex mutex_;
  std::map<Key, std::unique_ptr<StreamSession>> sessions_;
};

}  // namespace vela::worker
