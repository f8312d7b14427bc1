// Chunked inference on a worker as a conversation of stream messages, one
// MessagePack message per binary frame: the driver opens a stream with its
// plan, sends the input chunk by chunk and ends it; the worker answers each
// chunk and the end. This file holds the message union and the parts of the
// conversation that need no connection: cutting the input into chunks,
// collecting the driver's replies, and the worker's replies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "core/value.h"
#include "protocol/payload.h"
#include "protocol/plan_result.h"

namespace vela::protocol {

// ---------------------------------------------------------------- messages

class StreamMessage {
 public:
  // Driver: opens the stream with the plan whose filters run its chunks.
  struct StreamBegin {
    std::string stream_id;
    std::string plan_id;
    std::optional<uint64_t> total_chunks;
    // Held in an allocation of its own; never null.
    std::unique_ptr<SerializedPlan> plan;

    StreamBegin() = default;
    StreamBegin(std::string stream_id, std::string plan_id, std::optional<uint64_t> total_chunks, SerializedPlan plan);
    StreamBegin(const StreamBegin& o);
    StreamBegin(StreamBegin&&) noexcept = default;
    StreamBegin& operator=(const StreamBegin& o);
    StreamBegin& operator=(StreamBegin&&) noexcept = default;
    bool operator==(const StreamBegin& o) const;
  };
  // Driver: one chunk of the input.
  struct ChunkData {
    std::string stream_id;
    uint64_t chunk_index = 0;
    core::Value value;
    bool operator==(const ChunkData&) const = default;
  };
  // Driver: no more chunks.
  struct StreamEnd {
    std::string stream_id;
    bool operator==(const StreamEnd&) const = default;
  };
  // Worker: a chunk's output after the stream's filters.
  struct ChunkResult {
    std::string stream_id;
    uint64_t chunk_index = 0;
    core::Value value;
    bool operator==(const ChunkResult&) const = default;
  };
  // Worker: the stream's end, or a chunk that could not be processed.
  struct StreamComplete {
    std::string stream_id;
    PlanResult result = PlanResult::failed({}, 0);
    bool operator==(const StreamComplete&) const = default;
  };

  enum class Kind : uint8_t { StreamBegin, ChunkData, StreamEnd, ChunkResult, StreamComplete };
  static constexpr std::string_view kNames[] = {"StreamBegin", "ChunkData", "StreamEnd", "ChunkResult",
                                                "StreamComplete"};
  static constexpr std::string_view kTag = "type";

  StreamMessage(StreamBegin v) : v_(std::move(v)) {}     // NOLINT: implicit by design
  StreamMessage(ChunkData v) : v_(std::move(v)) {}       // NOLINT
  StreamMessage(StreamEnd v) : v_(std::move(v)) {}       // NOLINT
  StreamMessage(ChunkResult v) : v_(std::move(v)) {}     // NOLINT
  StreamMessage(StreamComplete v) : v_(std::move(v)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&v_);
  }
  const std::string& stream_id() const;

  // The positional array: the variant name, then its fields.
  void write_msgpack(core::MpWriter& w) const;
  std::string to_msgpack() const { return core::to_msgpack_bytes(*this); }

  // Reads the message at node `i` (throws DeError).
  static StreamMessage read(const core::De& de, uint32_t i);
  // One message from the start of a frame; bytes after it are not looked at.
  static core::Result<StreamMessage, std::string> from_msgpack(std::string_view bytes);

  bool operator==(const StreamMessage&) const = default;

 private:
  std::variant<StreamBegin, ChunkData, StreamEnd, ChunkResult, StreamComplete> v_;
};

// ---------------------------------------------------------------- driver side

// Cuts a stream's input into chunks of `chunk_size` rows. A tensor holding
// numbers is cut along its first dimension (each chunk keeps the other
// dimensions; numbers beyond the rows the shape names are not sent); any
// other input, a tensor without dimensions, and a chunk size of 0 give one
// chunk, the input itself. A tensor whose shape names more numbers than it
// holds is refused.
core::Result<std::vector<core::Value>> cut_into_chunks(const core::Value& input, uint64_t chunk_size);

// What the driver keeps of the worker's replies, in arrival order. A stream
// has a result only once the worker completed it: a failed completion, at
// any time, fails the forward, and a connection that ends before the
// completion is the caller's failure too, never a short result.
//
// The worker answers each chunk once, in the order sent, unless a barrier
// holds every chunk back until the end, when it answers none and the
// completion carries the rows. A reply that departs from that (a chunk
// result missing, repeated, out of order, of another stream or for a chunk
// never sent or held back, or a completion that comes early or names
// another stream) fails the forward with "invalid response: {what}", so a
// stream never returns rows that are missing, doubled or misplaced.
class StreamReplies {
 public:
  StreamReplies() = default;
  // For the stream `stream_id` of `chunks` chunks, which a barrier holds
  // back when `held_back`.
  StreamReplies(std::string stream_id, uint64_t chunks, bool held_back)
      : stream_id_(std::move(stream_id)), chunks_(chunks), held_back_(held_back) {}

  // What reading goes on with after a frame that arrived after StreamEnd.
  struct ReadOn {};
  // A completion that failed ("stream error: {}"), or a reply that does not
  // read ("invalid response: {}"): the forward fails with this text.
  struct Failure {
    std::string message;
  };
  // A completion that succeeded: its output, which the caller resolves (a
  // reference is downloaded) and hands to finish(); reading ends.
  struct Completed {
    OutputDelivery output;
  };
  using AfterEnd = std::variant<ReadOn, Failure, Completed>;

  // A frame received while chunks are still being sent: a chunk result's
  // value is kept; a failed completion (a chunk the worker could not
  // process, or a stream it does not know) is the forward's failure, since
  // the rows it stands for would otherwise be missing from the result, and
  // so is a frame that does not read as a stream message ("invalid
  // response: {reader's error}"), a successful completion (the end is not
  // sent yet) and a chunk result out of turn; other messages are passed
  // over.
  [[nodiscard]] std::optional<Failure> take_while_sending(std::string_view frame);
  // A frame received after StreamEnd: chunk results are kept, a completion
  // ends the reading when every chunk owed a result has had its own, a
  // frame that does not read or a reply out of turn is the forward's
  // failure as above, other messages are passed over.
  AfterEnd take_after_end(std::string_view frame);
  // The values that make the forward's result, in arrival order, with the
  // completion's resolved output at the end unless it is Empty. The caller
  // joins them by the runtime's join_stream_outputs.
  std::vector<core::Value> finish(core::Value final_value) &&;

  const std::vector<core::Value>& kept() const { return kept_; }

 private:
  std::optional<Failure> take_result(StreamMessage::ChunkResult& r);
  std::optional<Failure> check_completion(const StreamMessage::StreamComplete& c) const;

  std::string stream_id_;
  uint64_t chunks_ = 0;
  bool held_back_ = false;
  std::vector<core::Value> kept_;
};

// ---------------------------------------------------------------- worker side

inline constexpr std::string_view kUnknownStream = "unknown stream_id";

// The answer to a chunk of an open stream, given what processing it gave:
// its output as a ChunkResult echoing the index, nothing when the stream's
// filters held the chunk back, or a failed completion (run time 0) with the
// error's display text. The stream stays open in every case.
std::optional<StreamMessage> chunk_reply(std::string stream_id, uint64_t chunk_index,
                                         core::Result<std::optional<core::Value>> processed);
// The answer to a chunk of a stream that is not open.
StreamMessage unknown_stream_reply(std::string stream_id);
// The answer to the end of an open stream: success with the flushed value
// inline (Empty when the flush gave nothing), the time since the stream
// opened, and no states; a failing flush (a barrier's chunks that do not
// join, a filter that fails on them) fails the stream with the error's
// display text, since the chunks the barrier held would otherwise be lost
// without a word.
StreamMessage end_reply(std::string stream_id, core::Result<std::optional<core::Value>> flushed,
                        uint64_t duration_ms);

}  // namespace vela::protocol
