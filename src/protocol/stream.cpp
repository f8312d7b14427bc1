/*
 * Encodes and decodes the messages of a chunked stream, and holds the logic for both ends of one.
 * StreamMessage is a tagged union of five records, written and read only as MessagePack through
 * per-variant field tables. StreamBegin owns its plan through a unique_ptr, so it defines its own
 * copy and comparison. On the driver side, cut_into_chunks splits a tensor input into row chunks,
 * and StreamReplies keeps chunk results in index order and rejects any reply that comes out of
 * turn. On the worker side, chunk_reply, unknown_stream_reply and end_reply build the replies.
 */
#include "protocol/stream.h"

#include <algorithm>
#include <tuple>

#include "core/encoding.h"
#include "core/field_table.h"
#include "core/text.h"
#include "protocol/wire.h"

namespace vela::protocol {

using core::De;
using core::field;
using core::MpWriter;
using core::Presence;
using core::Value;
using Msg = StreamMessage;

// ---------------------------------------------------------------- StreamBegin

Msg::StreamBegin::StreamBegin(std::string stream_id, std::string plan_id, std::optional<uint64_t> total_chunks,
                              SerializedPlan plan)
    : stream_id(std::move(stream_id)),
      plan_id(std::move(plan_id)),
      total_chunks(total_chunks),
      plan(std::make_unique<SerializedPlan>(std::move(plan))) {}

// A copy makes a new allocation for the plan rather than sharing it; a null plan stays null.
Msg::StreamBegin::StreamBegin(const StreamBegin& o)
    : stream_id(o.stream_id),
      plan_id(o.plan_id),
      total_chunks(o.total_chunks),
      plan(o.plan ? std::make_unique<SerializedPlan>(*o.plan) : nullptr) {}

Msg::StreamBegin& Msg::StreamBegin::operator=(const StreamBegin& o) {
  // Assigns from a temporary built by the copy constructor above, so the plan is cloned.
  if (this != &o) *this = StreamBegin(o);
  return *this;
}

bool Msg::StreamBegin::operator==(const StreamBegin& o) const {
  if (stream_id != o.stream_id || plan_id != o.plan_id || total_chunks != o.total_chunks) return false;
  // Plans are compared by value. When either side is null, the two are equal only if both are
  // null.
  if (!plan || !o.plan) return plan == o.plan;
  return *plan == *o.plan;
}

// ---------------------------------------------------------------- wire forms

namespace {

constexpr std::string_view kUnion = "StreamMessage";
// Sizes and counts of this union are read as the size type.
constexpr std::string_view kSize = "usize";

// Each variant's fields in declaration order, for the writer and the reader.
template <class V>
struct Members;
template <>
struct Members<Msg::StreamBegin> {
  static constexpr auto fields() {
    // total_chunks is Optional; every other member must appear.
    return std::make_tuple(field("stream_id", &Msg::StreamBegin::stream_id),
                           field("plan_id", &Msg::StreamBegin::plan_id),
                           field("total_chunks", &Msg::StreamBegin::total_chunks, Presence::Optional),
                           field("plan", &Msg::StreamBegin::plan));
  }
};
template <>
struct Members<Msg::ChunkData> {
  static constexpr auto fields() {
    return std::make_tuple(field("stream_id", &Msg::ChunkData::stream_id),
                           field("chunk_index", &Msg::ChunkData::chunk_index), field("value", &Msg::ChunkData::value));
  }
};
template <>
struct Members<Msg::StreamEnd> {
  static constexpr auto fields() { return std::make_tuple(field("stream_id", &Msg::StreamEnd::stream_id)); }
};
template <>
struct Members<Msg::ChunkResult> {
  static constexpr auto fields() {
    return std::make_tuple(field("stream_id", &Msg::ChunkResult::stream_id),
                           field("chunk_index", &Msg::ChunkResult::chunk_index),
                           field("value", &Msg::ChunkResult::value));
  }
};
template <>
struct Members<Msg::StreamComplete> {
  static constexpr auto fields() {
    return std::make_tuple(field("stream_id", &Msg::StreamComplete::stream_id),
                           field("result", &Msg::StreamComplete::result));
  }
};

// The shared forms, sizes and counts as the size type, and the plan held in
// its own allocation.
struct Forms : wire::Forms {
  using wire::Forms::mp;
  using wire::Forms::read;

  static void mp(MpWriter& w, const std::unique_ptr<SerializedPlan>& p) { p->write_msgpack(w); }
  // uint64_t members such as chunk_index are read as unsigned 64-bit numbers, with "usize" as the
  // type named on failure.
  static void read(const De& de, uint32_t i, uint64_t& n, std::string_view) { n = de.read_u64(i, kSize); }
  static void read(const De& de, uint32_t i, std::unique_ptr<SerializedPlan>& p, std::string_view) {
    // Each read allocates a new plan from the SerializedPlan form at node i.
    p = std::make_unique<SerializedPlan>(SerializedPlan::read(de, i));
  }
};

template <class V>
Msg read_variant(const De& de, uint32_t i, Msg::Kind k) {
  // The variant name is looked up from the kind, so kNames must follow Kind's order.
  return wire::read_variant<Forms, V>(de, i, kUnion, Msg::kNames[static_cast<size_t>(k)], Msg::kTag,
                                      Members<V>::fields());
}

}  // namespace

const std::string& StreamMessage::stream_id() const {
  // Every variant has a stream_id, so the visit returns a reference into the record it holds.
  return std::visit([](const auto& r) -> const std::string& { return r.stream_id; }, v_);
}

void StreamMessage::write_msgpack(MpWriter& w) const {
  std::visit(
      [&](const auto& r) {
        using V = std::decay_t<decltype(r)>;
        wire::write_variant_msgpack<Forms>(w, kNames[v_.index()], r, Members<V>::fields());
      },
      v_);
}

StreamMessage StreamMessage::read(const De& de, uint32_t i) {
  const auto k = static_cast<Kind>(wire::read_tag(de, i, kTag, kUnion, kNames));
  const De b = de.buffered();
  switch (k) {
    case Kind::StreamBegin: return read_variant<StreamBegin>(b, i, k);
    case Kind::ChunkData: return read_variant<ChunkData>(b, i, k);
    case Kind::StreamEnd: return read_variant<StreamEnd>(b, i, k);
    case Kind::ChunkResult: return read_variant<ChunkResult>(b, i, k);
    case Kind::StreamComplete: return read_variant<StreamComplete>(b, i, k);
  }
  // Reached only for a value outside Kind's enumerators, and yields an empty StreamEnd.
  return StreamEnd{};
}

core::Result<StreamMessage, std::string> StreamMessage::from_msgpack(std::string_view bytes) {
  return wire::from_msgpack<StreamMessage>(bytes, &StreamMessage::read);
}

// ---------------------------------------------------------------- driver side

core::Result<std::vector<Value>> cut_into_chunks(const Value& input, uint64_t chunk_size) {
  std::vector<Value> chunks;
  // The input goes out whole, as the only chunk, when it is not a tensor, when chunk_size is zero,
  // when the tensor has no values, or when its shape has no dimensions.
  if (!input.is_tensor() || chunk_size == 0 || input.values().empty() || input.shape().empty()) {
    chunks.push_back(input);
    return chunks;
  }
  const auto& shape = input.shape();
  const uint64_t rows = shape[0];
  uint64_t width = 1;
  bool fits = true;
  // width is the number of values in one row: the product of every dimension after the first. An
  // overflow at any step sets fits to false.
  for (size_t k = 1; k < shape.size(); ++k) fits = fits && !__builtin_mul_overflow(width, shape[k], &width);
  uint64_t needed = 0;
  fits = fits && !__builtin_mul_overflow(rows, width, &needed);
  // The flat values must cover rows times width. Any values beyond that are not copied into a
  // chunk.
  if (!fits || needed > input.values().size()) {
    std::string shape_text = "[";
    for (size_t k = 0; k < shape.size(); ++k) {
      if (k) shape_text += ", ";
      core::text::append_u64(shape_text, shape[k]);
    }
    return core::VelaError::other("stream input tensor of shape " + shape_text + "] holds " +
                                  std::to_string(input.values().size()) + " values");
  }
  // Ceiling division. For example, rows 10 and chunk_size 4 give count 3, with row ranges [0,4),
  // [4,8) and [8,10). A tensor with zero rows gives no chunks at all.
  const uint64_t count = rows / chunk_size + (rows % chunk_size != 0 ? 1 : 0);
  chunks.reserve(count);
  const double* all = input.values().data();
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t begin = c * chunk_size;
    const uint64_t end = std::min(begin + chunk_size, rows);
    std::vector<uint64_t> part_shape = shape;
    part_shape[0] = end - begin;
    // Each chunk keeps the full shape except its row count, and copies the values from begin*width
    // to end*width. With width 3, the third chunk above copies values 24 to 30 and has shape[0] =
    // 2.
    chunks.push_back(Value::tensor(std::vector<double>(all + begin * width, all + end * width), std::move(part_shape)));
  }
  return chunks;
}

namespace {
StreamReplies::Failure stream_failure(const PlanResult::Failed& f) { return {"stream error: " + f.error}; }

// A reply that does not read as a stream message ends the stream at once:
// passed over, it would leave the driver waiting on a worker that may never
// send a completion it can read, or drop a chunk result's rows. So does a
// reply out of turn, whose rows would be missing, doubled or misplaced.
StreamReplies::Failure invalid(const std::string& what) { return {"invalid response: " + what}; }
}  // namespace

std::optional<StreamReplies::Failure> StreamReplies::take_result(StreamMessage::ChunkResult& r) {
  const uint64_t i = r.chunk_index;
  // Results must arrive in chunk order, so the next expected index is the number of results
  // already kept.
  const uint64_t next = kept_.size();
  if (r.stream_id != stream_id_) return invalid("a chunk result names another stream");
  // While the barrier holds chunks back, any chunk result is out of turn.
  if (held_back_) {
    return invalid("a result for chunk " + std::to_string(i) + ", though a barrier holds every chunk until the end");
  }
  if (i >= chunks_) {
    return invalid("a result for chunk " + std::to_string(i) + " of a stream of " + std::to_string(chunks_) +
                   " chunks");
  }
  if (i < next) return invalid("chunk " + std::to_string(i) + " was answered twice");
  // For example, with chunks 0 and 1 kept, next is 2: a result for chunk 1 is a duplicate, and one
  // for chunk 3 leaves a gap.
  if (i > next) return invalid("chunk " + std::to_string(i) + " was answered before chunk " + std::to_string(next));
  // The value is moved out of the message into the kept list.
  kept_.push_back(std::move(r.value));
  return std::nullopt;
}

std::optional<StreamReplies::Failure> StreamReplies::check_completion(const StreamMessage::StreamComplete& c) const {
  if (c.stream_id != stream_id_) return invalid("the completion names another stream");
  // Under the barrier no chunk results are owed; otherwise one is owed per chunk. take_result
  // rejects any index at or past chunks_, so no more than chunks_ results can be kept.
  const uint64_t owed = held_back_ ? 0 : chunks_;
  if (kept_.size() < owed) {
    return invalid("the stream completed with " + std::to_string(kept_.size()) + " of " + std::to_string(owed) +
                   " chunk results");
  }
  return std::nullopt;
}

std::optional<StreamReplies::Failure> StreamReplies::take_while_sending(std::string_view frame) {
  auto msg = StreamMessage::from_msgpack(frame);
  // A frame that does not parse ends the stream, with the parse error as the reason.
  if (!msg.ok()) return invalid(msg.error());
  if (auto* r = msg.value().as<StreamMessage::ChunkResult>()) return take_result(*r);
  if (const auto* c = msg.value().as<StreamMessage::StreamComplete>()) {
    // A failed completion ends the stream with the worker's error. A successful completion that
    // comes before the end was sent is out of turn.
    if (const auto* f = c->result.as_failed()) return stream_failure(*f);
    return invalid("the stream completed before its end was sent");
  }
  // Any other message kind is passed over.
  return std::nullopt;
}

StreamReplies::AfterEnd StreamReplies::take_after_end(std::string_view frame) {
  auto msg = StreamMessage::from_msgpack(frame);
  if (!msg.ok()) return invalid(msg.error());
  if (auto* r = msg.value().as<StreamMessage::ChunkResult>()) {
    // An accepted chunk result means more replies are due.
    if (auto failed = take_result(*r)) return std::move(*failed);
    return ReadOn{};
  }
  if (const auto* c = msg.value().as<StreamMessage::StreamComplete>()) {
    if (const auto* f = c->result.as_failed()) return stream_failure(*f);
    // A successful completion must follow all owed results. as_success below cannot be null,
    // because the failed case has already returned.
    if (auto failed = check_completion(*c)) return std::move(*failed);
    return Completed{c->result.as_success()->output};
  }
  // Other message kinds are passed over, and reading goes on.
  return ReadOn{};
}

std::vector<Value> StreamReplies::finish(Value final_value) && {
  // The final value, if not empty, is appended after the chunk results. The && qualifier allows
  // this call only on an rvalue, and it leaves the kept list moved from.
  if (!final_value.is_empty()) kept_.push_back(std::move(final_value));
  return std::move(kept_);
}

// ---------------------------------------------------------------- worker side

std::optional<StreamMessage> chunk_reply(std::string stream_id, uint64_t chunk_index,
                                         core::Result<std::optional<Value>> processed) {
  // A processing error ends the stream at once with a failed completion that reports a zero
  // duration.
  if (!processed.ok())
    return StreamMessage::StreamComplete{std::move(stream_id), PlanResult::failed(processed.error().display(), 0)};
  // A chunk that yields no value sends nothing back.
  if (!processed.value()) return std::nullopt;
  return StreamMessage::ChunkResult{std::move(stream_id), chunk_index, std::move(*processed.value())};
}

StreamMessage unknown_stream_reply(std::string stream_id) {
  // A failed completion with the fixed unknown-stream text and a zero duration.
  return StreamMessage::StreamComplete{std::move(stream_id), PlanResult::failed(std::string(kUnknownStream), 0)};
}

StreamMessage end_reply(std::string stream_id, core::Result<std::optional<Value>> flushed, uint64_t duration_ms) {
  if (!flushed.ok())
    return StreamMessage::StreamComplete{std::move(stream_id),
                                         PlanResult::failed(flushed.error().display(), duration_ms)};
  // When nothing was flushed, the success carries an empty Value.
  Value final_value;
  if (flushed.value()) final_value = std::move(*flushed.value());
  return StreamMessage::StreamComplete{
      std::move(stream_id), PlanResult::success(OutputDelivery::inline_value(std::move(final_value)), duration_ms)};
}

}  // namespace vela::protocol
