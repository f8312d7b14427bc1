#include "worker/stream_client.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "protocol/stream.h"
#include "runtime/executor.h"
#include "worker/ws_client.h"

namespace vela::worker {

using core::Result;
using core::Value;
using core::VelaError;
using protocol::StreamMessage;
using protocol::StreamReplies;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using ws_client::Clock;

using ws_client::kCloseWait;
constexpr std::string_view kClosedEarly = "worker closed before the stream completed";
// The worker's answer to the chunks of a stream it did not open. It gives
// no reason: the worker gives that, when it has one, in its answer to the
// stream's end.
const std::string kNotOpen = "stream error: " + std::string(protocol::kUnknownStream);

// The frames of one stream, made one at a time as the connection takes
// them, so that only the chunk being written is held encoded.
class Outgoing {
 public:
  enum class Part { Begin, Chunk, End, Done };

  Outgoing(std::string stream_id, protocol::SerializedPlan plan, std::vector<Value> chunks)
      : stream_id_(std::move(stream_id)), plan_(std::move(plan)), chunks_(std::move(chunks)) {}

  // The next frame and what it is; Done when the end has been handed out.
  // Encoding writes into memory and fails only when memory runs out.
  Part next(std::string& frame) {
    const Part part = part_;
    switch (part) {
      case Part::Begin:
        frame = StreamMessage(StreamMessage::StreamBegin{stream_id_, stream_id_, chunks_.size(), std::move(plan_)})
                    .to_msgpack();
        part_ = chunks_.empty() ? Part::End : Part::Chunk;
        break;
      case Part::Chunk:
        // The chunk is released once encoded.
        frame = StreamMessage(StreamMessage::ChunkData{stream_id_, sent_, std::move(chunks_[sent_])}).to_msgpack();
        if (++sent_ == chunks_.size()) part_ = Part::End;
        break;
      case Part::End:
        frame = StreamMessage(StreamMessage::StreamEnd{stream_id_}).to_msgpack();
        part_ = Part::Done;
        break;
      case Part::Done:
        break;
    }
    return part;
  }

  // The chunks not yet handed out are not sent; the end comes next.
  void skip_to_end() {
    if (part_ != Part::Chunk) return;
    part_ = Part::End;
    chunks_.clear();
  }

 private:
  std::string stream_id_;
  protocol::SerializedPlan plan_;
  std::vector<Value> chunks_;
  uint64_t sent_ = 0;
  Part part_ = Part::Begin;
};

std::string_view send_failure_prefix(Outgoing::Part part) {
  switch (part) {
    case Outgoing::Part::Begin: return "WS send: ";
    case Outgoing::Part::Chunk: return "WS send chunk: ";
    default: return "WS send end: ";
  }
}

// One session over a connected stream. Everything runs on the calling
// thread's I/O context: a read stays pending for the whole session while
// the frames are written one after the other, so replies are taken as soon
// as they come.
template <class Ws>
class Session {
 public:
  Session(asio::io_context& ioc, Ws& ws, const WsTransportOptions& options, Outgoing& out, StreamReplies replies)
      : ioc_(ioc), ws_(ws), options_(options), out_(out), replies_(std::move(replies)) {}

  // The completion's output; the chunk results stay in replies().
  Result<protocol::OutputDelivery> run(const ws_client::WsUrl& url, const std::string& address) {
    if (auto failure = ws_client::connect(ioc_, ws_, url, options_.connect_timeout))
      return VelaError::other("WS connect: " + *failure);
    ws_client::Watchdog watch(ioc_, ws_, options_.silence_limit, address);
    ws_.binary(true);
    read_next();
    write_next();
    ioc_.restart();
    Clock::time_point next_look = Clock::now() + runtime::kInterruptPollPeriod;
    while (reading_ || writing_) {
      // After a failure the connection is dropped and the pending
      // operations complete at once; their handlers must still run.
      if (failure_) {
        if (ioc_.run_one() == 0) break;
        continue;
      }
      // A write is bounded by its own deadline; the read by the worker's
      // signs of life, which the watch looks at by the clock, busy or not.
      const Clock::time_point deadline = next_deadline();
      const size_t ran = ioc_.run_one_until(std::min(deadline, next_look));
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        if (writing_) {
          fail(VelaError::other(std::string(send_failure_prefix(writing_part_)) + "timed out"));
        } else {
          fail(VelaError::other(kNotOpen));
        }
        continue;
      }
      if (now >= next_look) {
        next_look = now + runtime::kInterruptPollPeriod;
        auto stop = watch(writing_);
        // A watch that gives up may first have taken the completion that
        // had arrived: the stream has its answer, an end still being
        // written goes on under its own deadline.
        if (stop && !completed_) {
          fail(std::move(*stop));
          continue;
        }
      }
      if (ran == 0 && ioc_.stopped()) {
        // Nothing left to run although an operation is pending: cannot
        // happen with a live socket; ends the session rather than spin.
        fail(VelaError::other(std::string(kClosedEarly)));
        break;
      }
    }
    if (failure_) return std::move(*failure_);
    ws_client::close_watched(ioc_, ws_, watch, options_.connect_timeout);
    return std::move(*completed_);
  }

  StreamReplies& replies() { return replies_; }

 private:
  // How long the reason for a stream the worker did not open is waited for.
  std::chrono::milliseconds reason_wait() const {
    return std::min<std::chrono::milliseconds>(options_.silence_limit, kCloseWait);
  }

  Clock::time_point next_deadline() const {
    Clock::time_point d = Clock::time_point::max();
    if (writing_) d = std::min(d, write_deadline_);
    if (reading_ && end_written_) d = std::min(d, read_deadline_);
    return d;
  }

  // The first failure decides the outcome; the connection is dropped, so the
  // pending operations complete at once with errors that are not reported.
  void fail(VelaError e) {
    if (!failure_) failure_ = std::move(e);
    ws_client::drop(ws_);
  }

  void write_next() {
    if (failure_) return;
    try {
      writing_part_ = out_.next(frame_);
    } catch (const std::exception& e) {
      fail(VelaError::other(std::string("msgpack: ") + e.what()));
      return;
    }
    if (writing_part_ == Outgoing::Part::Done) return;
    // The worker can only complete the stream once the end is on its way,
    // so from here on a successful completion is the answer to it.
    if (writing_part_ == Outgoing::Part::End) end_started_ = true;
    writing_ = true;
    write_deadline_ = Clock::now() + options_.send_timeout;
    ws_.async_write(asio::buffer(frame_), [this](beast::error_code ec, size_t) { on_written(ec); });
  }

  void on_written(beast::error_code ec) {
    writing_ = false;
    if (ec) return fail(VelaError::other(std::string(send_failure_prefix(writing_part_)) + ec.message()));
    if (writing_part_ == Outgoing::Part::End) {
      end_written_ = true;
      if (not_open_) read_deadline_ = Clock::now() + reason_wait();
    }
    frame_.clear();
    frame_.shrink_to_fit();
    write_next();
  }

  void read_next() {
    if (failure_) return;
    reading_ = true;
    ws_.async_read(in_, [this](beast::error_code ec, size_t) { on_read(ec); });
  }

  // A failed completion ends the session with its reason. A stream the
  // worker did not open has none yet: the remaining chunks are not sent,
  // and the end goes out for the worker's reason, waited for briefly.
  // False when reading stops.
  bool on_failed_completion(std::string message) {
    if (message != kNotOpen) {
      fail(VelaError::other(std::move(message)));
      return false;
    }
    if (!not_open_) {
      not_open_ = true;
      out_.skip_to_end();
      if (end_written_) read_deadline_ = std::min(read_deadline_, Clock::now() + reason_wait());
    }
    return true;
  }

  void on_read(beast::error_code ec) {
    reading_ = false;
    if (ec) {
      ws_client::note_read_failure(ec);
      if (not_open_) return fail(VelaError::other(kNotOpen));
      if (ws_client::ended_mid_message(ws_, ec))
        return fail(VelaError::other(std::string(kClosedEarly) + ": " + ws_client::closed_while_receiving("a result")));
      if (ec == beast::websocket::error::closed || ec == asio::error::eof)
        return fail(VelaError::other(std::string(kClosedEarly)));
      return fail(VelaError::other(std::string(kClosedEarly) + ": " + ec.message()));
    }
    // Every reply is read as a stream message, whatever its frame: the
    // worker sends only binary ones, and a text (a peer that speaks another
    // protocol) does not read as one, which ends the stream with the
    // reader's error instead of leaving it waiting for a completion.
    const auto data = in_.cdata();
    const std::string_view frame(static_cast<const char*>(data.data()), data.size());
    if (!end_started_) {
      if (auto failed = replies_.take_while_sending(frame)) {
        if (!on_failed_completion(std::move(failed->message))) return;
      }
    } else {
      StreamReplies::AfterEnd next = replies_.take_after_end(frame);
      if (auto* failed = std::get_if<StreamReplies::Failure>(&next)) {
        if (!on_failed_completion(std::move(failed->message))) return;
      } else if (auto* done = std::get_if<StreamReplies::Completed>(&next)) {
        if (not_open_) return fail(VelaError::other(kNotOpen));
        completed_ = std::move(done->output);
        return;  // reading ends; the end's write, if still going, finishes
      }
    }
    in_.consume(in_.size());
    read_next();
  }

  asio::io_context& ioc_;
  Ws& ws_;
  const WsTransportOptions& options_;
  Outgoing& out_;
  StreamReplies replies_;

  std::string frame_;
  Outgoing::Part writing_part_ = Outgoing::Part::Begin;
  bool writing_ = false;
  bool end_started_ = false;
  bool end_written_ = false;
  // The worker answered a chunk as for a stream it did not open.
  bool not_open_ = false;
  Clock::time_point write_deadline_;

  beast::flat_buffer in_;
  bool reading_ = false;
  Clock::time_point read_deadline_ = Clock::time_point::max();

  std::optional<VelaError> failure_;
  std::optional<protocol::OutputDelivery> completed_;
};

}  // namespace

Result<std::vector<Value>> run_stream(const WsTransport& worker, const std::string& stream_id,
                                      protocol::SerializedPlan plan, std::vector<Value> chunks, bool held_back) {
  auto url = ws_client::parse_ws_url(worker.ws_url());
  if (!url) return VelaError::other("WS connect: " + redact_token(url.error(), worker.token()));
  const uint64_t count = chunks.size();
  Outgoing out(stream_id, std::move(plan), std::move(chunks));
  StreamReplies replies;
  Result<protocol::OutputDelivery> completed = VelaError::other(std::string(kClosedEarly));
  {
    runtime::BlockingRegion waiting;
    completed = ws_client::with_stream(*url, worker.options().ca_file,
                                       [&](asio::io_context& ioc, auto& ws) -> Result<protocol::OutputDelivery> {
                                         Session session(ioc, ws, worker.options(), out,
                                                         StreamReplies(stream_id, count, held_back));
                                         auto r = session.run(*url, worker.address());
                                         replies = std::move(session.replies());
                                         return r;
                                       });
  }
  if (!completed) return VelaError::other(redact_token(completed.error().text(), worker.token()));
  VELA_ASSIGN_OR_RETURN(Value final_value, worker.resolve_output(*completed));
  return std::move(replies).finish(std::move(final_value));
}

}  // namespace vela::worker
