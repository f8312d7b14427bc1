#include "worker/ws_loop.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/encoding.h"
#include "core/log.h"

namespace vela::worker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using protocol::CoordinatorToWorker;

namespace {

// Frames up to this size are read on the I/O thread; a larger one could
// hold it for long, so it is read on the pool.
constexpr size_t kInlineParseLimit = 64 * 1024;
// Queued chunks not yet answered, or frames read and not yet handled, after
// which a connection stops reading ahead: enough to keep a child busy, and a
// bound on what waits in memory.
constexpr size_t kChunksAhead = 3;
constexpr size_t kFramesAhead = 16;
constexpr size_t kBytesAhead = 64 << 20;
// Read room a connection keeps between messages.
constexpr size_t kKeptBufferBytes = 4 << 20;
// While a connection does not read, its driver's pings go unanswered; a ping
// of the worker's own this often tells the driver that the worker lives,
// well within the driver's silence limit.
constexpr auto kPausedPingPeriod = std::chrono::seconds(5);

TextOutcome single(std::string_view text) { return TextOutcome{{std::string(text)}, std::nullopt}; }

// A stream's failure while the worker stops says so: the stop is what ended
// the stream's child, or the stream.
protocol::StreamMessage told(protocol::StreamMessage reply, const ConnectionChildren* children) {
  const auto* done = reply.as<protocol::StreamMessage::StreamComplete>();
  const auto* failed = done != nullptr ? done->result.as_failed() : nullptr;
  if (failed == nullptr || children == nullptr || !children->stopping()) return reply;
  return protocol::StreamMessage::StreamComplete{
      done->stream_id, protocol::PlanResult::failed(children->told(failed->error), failed->duration_ms)};
}

}  // namespace

std::string invalid_message_reply(std::string_view reader_error) {
  std::string out = R"({"error": ")";
  std::string quoted;
  core::json::write_str(quoted, "invalid message: " + std::string(reader_error));
  // write_str gives the text between quotes; the opening quote is ours.
  out.append(quoted, 1, std::string::npos);
  out += '}';
  return out;
}

bool message_blocks(const CoordinatorToWorker& msg) {
  return msg.get_if<CoordinatorToWorker::AssignPlan>() || msg.get_if<CoordinatorToWorker::AssignPythonJob>() ||
         msg.get_if<CoordinatorToWorker::StatusRequest>();
}

TextOutcome handle_message(ServerState& state, CoordinatorToWorker msg, ConnectionChildren* children) {
  return std::visit(
      [&](auto& m) -> TextOutcome {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, CoordinatorToWorker::Registered>) {
          return {};
        } else if constexpr (std::is_same_v<M, CoordinatorToWorker::AssignPlan>) {
          // Checking or building the plan's environment can take minutes:
          // other plans, streams and "/info" go on meanwhile.
          std::string python =
              state.plan_environments->interpreter_for(m.plan.plan_id, m.plan.filters, &state.children.until_stop());
          std::string text;
          {
            std::lock_guard lock(state.worker_mutex);
            protocol::PlanResult result = state.worker.execute_plan(m.plan, std::move(python), children);
            protocol::WorkerToCoordinator reply =
                protocol::WorkerToCoordinator::PlanResult{state.worker.id(), m.plan.plan_id, std::move(result)};
            text = reply.to_json();
          }
          return TextOutcome{{std::move(text)}, std::nullopt};
        } else if constexpr (std::is_same_v<M, CoordinatorToWorker::AssignPythonJob>) {
          auto worker_id = [&state] {
            std::lock_guard lock(state.worker_mutex);
            return state.worker.id();
          };
          TextOutcome out;
          out.frames = execute_python_job_with_progress(worker_id, state.env_manager, state.work_dir, m.job,
                                                        &state.children.until_stop());
          if (out.frames.empty()) out.frames.emplace_back();
          return out;
        } else if constexpr (std::is_same_v<M, CoordinatorToWorker::CancelPlan>) {
          return single(kCancelNotImplementedReply);
        } else if constexpr (std::is_same_v<M, CoordinatorToWorker::StatusRequest>) {
          std::string text;
          {
            std::lock_guard lock(state.worker_mutex);
            text = state.worker.registration_message().to_json();
          }
          return TextOutcome{{std::move(text)}, std::nullopt};
        } else if constexpr (std::is_same_v<M, CoordinatorToWorker::Ping>) {
          return single(kPongReply);
        } else if constexpr (std::is_same_v<M, CoordinatorToWorker::Shutdown>) {
          TextOutcome out = single(kShutdownAckReply);
          out.shutdown_reason = std::move(m.reason);
          return out;
        } else {
          // GetState, SetState, GetGradients, ApplyGradients: nothing is read
          // or changed.
          return single(kStateNotImplementedReply);
        }
      },
      msg.variant());
}

TextOutcome handle_text_frame(ServerState& state, std::string_view text, ConnectionChildren* children) {
  auto msg = CoordinatorToWorker::from_json(text);
  if (!msg) return TextOutcome{{invalid_message_reply(msg.error())}, std::nullopt};
  return handle_message(state, std::move(*msg), children);
}

std::optional<std::string> handle_binary_frame(ServerState& state, std::string_view bytes, ConnectionId conn) {
  auto msg = protocol::StreamMessage::from_msgpack(bytes);
  if (!msg) return std::nullopt;
  return handle_stream_message(state, std::move(*msg), conn);
}

std::optional<std::string> handle_stream_message(ServerState& state, protocol::StreamMessage msg, ConnectionId conn,
                                                 ConnectionChildren* children) {
  std::optional<protocol::StreamMessage> reply =
      state.stream_handler ? state.stream_handler(std::move(msg), state)
                           : state.streams.handle(conn, std::move(msg), state.worker_mutex, state.worker, children);
  if (!reply) return std::nullopt;
  return told(std::move(*reply), children).to_msgpack();
}

namespace {

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(WsStream ws, std::shared_ptr<ServerState> state, asio::io_context& pool)
      : ws_(std::move(ws)),
        state_(std::move(state)),
        slot_(state_->connections),
        pool_(pool),
        id_(state_->next_connection++),
        children_(state_->children.connection()),
        ping_timer_(ws_.get_executor()) {}

  // The streams this connection began end with it; stopping their child
  // processes may take a moment, so it happens on the pool.
  ~WsSession() {
    asio::post(pool_, [state = state_, id = id_] {
      try {
        state->streams.drop_connection(id);
      } catch (...) {
        // A failure here may not end the pool's thread, and with it the worker.
      }
    });
  }

  // Reading goes on while a frame is handled, a plan that runs for hours
  // included: the WebSocket layer answers a driver's pings only while a read
  // waits. Frames read meanwhile wait in the inbox and are handled in order,
  // each one's replies sent before the next is handled.
  void read() {
    if (reading_ || ended_ || broken_) return;
    if (queued_ >= kChunksAhead || queued_bytes_ + inbox_bytes_ >= kBytesAhead || inbox_.size() >= kFramesAhead) {
      return pause();
    }
    paused_ = false;
    reading_ = true;
    buffer_.clear();
    // A large message's room is not kept for the small ones after it.
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  // How this connection hears that the worker stops.
  void watch_stop() {
    children_->on_stopping([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      // Taken before the stop waits for the answers of what it ended.
      asio::post(self->ws_.get_executor(), [self, busy = self->state_->children.busy()]() mutable {
        // An answer its driver does not read holds the stop only so long.
        self->ws_.next_layer().hurry(protocol::kStopWriteStallLimit);
        // The driver that asked for the stop knows of it.
        if (self->broken_ || self->ended_ || self->shutting_down_) return;
        self->stop_notice_ = std::move(busy);
        self->tell_stop();
      });
    });
  }

 private:
  struct Frame {
    bool text = false;
    std::string data;
  };

  // A receive error leaves the stream unusable, so it ends reading like a
  // close frame or the end of the connection; nothing is sent or logged.
  // Frames read before it are still handled.
  void on_read(beast::error_code ec) {
    reading_ = false;
    // The stream has already sent its close frame with status 1009.
    if (ec == websocket::error::message_too_big)
      VELA_LOG(Warn, kServerLogTarget,
               "WebSocket message over " + std::to_string(state_->max_message_bytes) +
                   " bytes: connection closed (1009)",
               {});
    if (ec) {
      ended_ = true;
      stop_notice_ = nullptr;  // nobody to tell
      ping_timer_.cancel();
      // No result can reach the peer any more.
      children_->connection_gone();
      return;
    }
    if (broken_) return;
    Frame f{ws_.got_text(), beast::buffers_to_string(buffer_.data())};
    inbox_bytes_ += f.data.size();
    inbox_.push_back(std::move(f));
    next();
    read();
  }

  // Handles the first frame of the inbox unless one is being handled.
  void next() {
    if (busy_ || broken_ || inbox_.empty()) return;
    // Whatever a text frame asks comes after the chunks still queued.
    if (inbox_.front().text && queued_ > 0) return;
    Frame f = std::move(inbox_.front());
    inbox_.pop_front();
    inbox_bytes_ -= f.data.size();
    busy_ = true;
    if (f.text) return on_text(std::move(f.data));
    on_binary(std::move(f.data));
  }

  // The frame being handled has had its replies.
  void done() {
    busy_ = false;
    tell_stop();
    next();
    read();
  }

  // The connection ends: nothing more is sent or handled, and the pending
  // read completes at once.
  void end() {
    broken_ = true;
    answering_ = nullptr;
    stop_notice_ = nullptr;
    children_->connection_gone();
    inbox_.clear();
    held_ = nullptr;
    ping_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Reading stopped for the waiting frames to be handled, so the driver's
  // pings go unanswered: pings of the worker's own tell it the worker lives.
  void pause() {
    if (paused_) return;
    paused_ = true;
    arm_ping_timer();
  }

  void arm_ping_timer() {
    ping_timer_.expires_after(kPausedPingPeriod);
    ping_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->paused_ || self->broken_ || self->ended_) return;
      if (!self->pinging_) {
        self->pinging_ = true;
        self->ws_.async_ping({}, [self](beast::error_code) { self->pinging_ = false; });
      }
      self->arm_ping_timer();
    });
  }

  void on_binary(std::string bytes) {
    asio::post(pool_, [self = shared_from_this(), b = std::move(bytes)] {
      std::optional<protocol::StreamMessage> msg;
      try {
        if (auto decoded = protocol::StreamMessage::from_msgpack(b)) msg = std::move(*decoded);
        if (msg && !self->state_->stream_handler && self->submit(*msg, b.size())) return;
      } catch (...) {
        return asio::post(self->ws_.get_executor(), [self] { self->end(); });
      }
      asio::post(self->ws_.get_executor(), [self, m = std::move(msg)]() mutable {
        if (!m) return self->done();  // undecodable: no reply
        if (self->queued_ > 0) {
          self->held_ = [self, m = std::move(*m)]() mutable { self->handle_binary(std::move(m)); };
          return;
        }
        self->handle_binary(std::move(*m));
      });
    });
  }

  void on_text(std::string text) {
    if (text.size() <= kInlineParseLimit) {
      auto msg = CoordinatorToWorker::from_json(text);
      if (!msg) return send_text(TextOutcome{{invalid_message_reply(msg.error())}, std::nullopt});
      if (!message_blocks(*msg)) return send_text(handle_message(*state_, std::move(*msg)));
      return offload([state = state_, children = children_, m = std::move(*msg)]() mutable {
        return handle_message(*state, std::move(m), children.get());
      });
    }
    return offload([state = state_, children = children_, t = std::move(text)] {
      return handle_text_frame(*state, t, children.get());
    });
  }

  // Runs on the pool. Hands a chunk to its session's pump when it has one,
  // and then runs the pump if no thread does; true when the chunk was taken.
  bool submit(protocol::StreamMessage& msg, size_t frame_size) {
    auto* chunk = msg.as<protocol::StreamMessage::ChunkData>();
    if (chunk == nullptr) return false;
    auto self = shared_from_this();
    // Counted as a request being answered until its reply is sent, so that
    // a worker that stops sends it before it closes.
    auto pump = state_->streams.submit(
        id_, *chunk, [self, frame_size, busy = state_->children.busy()](protocol::StreamMessage reply) {
          asio::post(self->ws_.get_executor(),
                     [self, frame_size, busy, r = told(std::move(reply), self->children_.get()).to_msgpack()]() mutable {
                       self->send_queued(Queued{std::move(r), frame_size, std::move(busy)});
                     });
        });
    if (!pump) return false;
    asio::post(ws_.get_executor(), [self, frame_size] {
      ++self->queued_;
      self->queued_bytes_ += frame_size;
      self->done();
    });
    if (*pump) (*pump)->run();
    return true;
  }

  // The reply of a queued chunk; they come in order.
  struct Queued {
    std::string frame;
    size_t chunk_size = 0;  // the chunk's frame's
    ServedChildren::Busy busy;
  };
  void send_queued(Queued reply) {
    if (broken_) return;
    outbox_.push_back(std::move(reply));
    if (outbox_.size() == 1) write_queued();
  }

  void write_queued() {
    ws_.binary(true);
    ws_.async_write(asio::buffer(outbox_.front().frame), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->outbox_.clear();  // nothing is being written any more
        return self->end();
      }
      --self->queued_;
      self->queued_bytes_ -= self->outbox_.front().chunk_size;
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->write_queued();
      if (self->queued_ == 0 && self->held_) {
        std::exchange(self->held_, nullptr)();
      } else {
        self->tell_stop();
        self->next();
      }
      self->read();
    });
  }

  // Any other stream message, answered on its own.
  void handle_binary(protocol::StreamMessage msg) {
    asio::post(pool_, [self = shared_from_this(), m = std::move(msg), busy = state_->children.busy()]() mutable {
      std::optional<std::string> reply;
      try {
        reply = handle_stream_message(*self->state_, std::move(m), self->id_, self->children_.get());
      } catch (...) {
        return asio::post(self->ws_.get_executor(), [self] { self->end(); });
      }
      asio::post(self->ws_.get_executor(), [self, r = std::move(reply), busy = std::move(busy)]() mutable {
        if (!r) return self->done();
        self->reply_ = std::move(*r);
        self->ws_.binary(true);
        self->ws_.async_write(asio::buffer(self->reply_), [self, busy = std::move(busy)](beast::error_code ec, size_t) {
          if (ec) return self->end();
          self->done();
        });
      });
    });
  }

  // The work is counted as a request being answered until its replies are
  // sent, so that a worker that stops sends them before it closes.
  template <class Work>
  void offload(Work work) {
    asio::post(pool_, [self = shared_from_this(), w = std::move(work), busy = state_->children.busy()]() mutable {
      std::optional<TextOutcome> out;
      try {
        out = w();
      } catch (...) {
        // Only this connection ends.
        return asio::post(self->ws_.get_executor(), [self] { self->end(); });
      }
      asio::post(self->ws_.get_executor(), [self, o = std::move(*out), busy = std::move(busy)]() mutable {
        self->send_text(std::move(o), std::move(busy));
      });
    });
  }

  void send_text(TextOutcome out, ServedChildren::Busy busy = nullptr) {
    if (out.shutdown_reason) return shut_down(*out.shutdown_reason);
    send_frames(std::move(out.frames), std::move(busy), true);
  }

  // Sends `frames` as the replies of the frame being handled (or of the
  // worker's stop), text or binary.
  void send_frames(std::vector<std::string> frames, ServedChildren::Busy busy, bool text) {
    if (frames.empty()) return done();
    pending_ = std::move(frames);
    pending_text_ = text;
    answering_ = std::move(busy);
    next_ = 0;
    write_next();
  }

  void write_next() {
    ws_.text(pending_text_);
    ws_.async_write(asio::buffer(pending_[next_]), [self = shared_from_this()](beast::error_code ec, size_t) {
      const bool last = self->next_ + 1 == self->pending_.size();
      if (last) {
        self->pending_.clear();
        self->answering_ = nullptr;
        if (ec) return self->end();
        return self->done();
      }
      // A progress text that cannot be sent skips the others but the last.
      self->next_ = ec ? self->pending_.size() - 1 : self->next_ + 1;
      self->write_next();
    });
  }

  // The worker stops: once nothing else is being handled or sent, each
  // stream of this connection still open is told so, with a failed
  // completion, before the connection closes. A stream whose chunk failed
  // with the stop has heard it already.
  void tell_stop() {
    if (!stop_notice_ || busy_ || queued_ > 0 || !outbox_.empty()) return;
    busy_ = true;
    // The stream table's lock may be held for a chunk's whole run.
    asio::post(pool_, [self = shared_from_this()] {
      std::vector<std::string> frames;
      try {
        for (const protocol::StreamMessage& m : self->state_->streams.stopped(self->id_))
          frames.push_back(m.to_msgpack());
      } catch (...) {
        // Out of memory: nothing to tell, the connection closes with the stop.
      }
      asio::post(self->ws_.get_executor(), [self, f = std::move(frames)]() mutable {
        if (self->broken_) return;
        self->send_frames(std::move(f), std::exchange(self->stop_notice_, nullptr), false);
      });
    });
  }

  // The acknowledgement is sent (its outcome is not looked at), then the
  // worker stops what it started (the child processes of plans, streams and
  // jobs), sends the answers of the requests that ended so, within a bound,
  // and the whole process ends with status 0.
  void shut_down(const std::string& reason) {
    VELA_LOG(Info, kServerLogTarget, "Shutdown requested: " + reason, {});
    shutting_down_ = true;
    reply_ = std::string(kShutdownAckReply);
    ws_.text(true);
    ws_.async_write(asio::buffer(reply_), [self = shared_from_this()](beast::error_code, size_t) {
      // The I/O threads send those answers: the wait is on a thread of its own.
      auto end_process = [state = self->state_] {
        state->children.stop_and_wait(ServedChildren::kAnswersWait);
        std::fflush(nullptr);
        ::_exit(0);
      };
      try {
        std::thread(end_process).detach();
      } catch (...) {
        std::fflush(nullptr);
        ::_exit(0);
      }
    });
  }

  WsStream ws_;
  std::shared_ptr<ServerState> state_;
  ConnectionSlot slot_;
  asio::io_context& pool_;
  const ConnectionId id_;
  // The children of this connection's running plan and open streams.
  std::shared_ptr<ConnectionChildren> children_;
  beast::flat_buffer buffer_;
  std::vector<std::string> pending_;
  bool pending_text_ = true;
  size_t next_ = 0;
  // The request whose replies `pending_` holds, counted until they are sent.
  ServedChildren::Busy answering_;
  std::string reply_;

  // Frames read and not yet handled, and their sizes together.
  std::deque<Frame> inbox_;
  size_t inbox_bytes_ = 0;
  // A read is pending.
  bool reading_ = false;
  // A frame is being handled: its replies are not all sent yet.
  bool busy_ = false;
  // The peer's side has ended (close frame, end of connection, receive
  // error): nothing more is read.
  bool ended_ = false;
  // Reading stopped for what waits; the worker pings the driver meanwhile.
  bool paused_ = false;
  bool pinging_ = false;
  asio::steady_timer ping_timer_;

  // Chunks handed to a pump and not yet answered, and their frames' sizes.
  size_t queued_ = 0;
  size_t queued_bytes_ = 0;
  // A stream message decoded while chunks were queued, handled once they
  // are answered.
  std::function<void()> held_;
  // The replies of queued chunks being sent.
  std::deque<Queued> outbox_;
  // Set while the worker's stop is to be told to this connection's open
  // streams (see tell_stop); counted as a request being answered.
  ServedChildren::Busy stop_notice_;
  // This connection asked for the worker's end (Shutdown): it handles
  // nothing more.
  bool shutting_down_ = false;
  // A reply could not be sent or a frame's handling failed: the connection
  // ends.
  bool broken_ = false;
};

}  // namespace

void start_ws_loop(WsStream ws, std::shared_ptr<ServerState> state, asio::io_context& pool) {
  auto session = std::make_shared<WsSession>(std::move(ws), std::move(state), pool);
  session->watch_stop();
  session->read();
}

}  // namespace vela::worker
