/*
 * Tests the streaming protocol from both ends. StreamMessage's variants are written as positional
 * MessagePack and read back from positional, named, index-tagged and position-keyed layouts, with
 * exact refusal texts and a nesting limit. cut_into_chunks splits a tensor along its first
 * dimension. StreamReplies checks worker replies on the driver side in two phases,
 * take_while_sending while chunks go out and take_after_end after StreamEnd, and finish then
 * assembles the kept values. chunk_reply, end_reply and unknown_stream_reply build the worker's
 * answers, and the last test runs a whole conversation through encoded frames.
 */
#include "protocol/stream.h"

#include <gtest/gtest.h>

#include "wire_support.h"

namespace vela::protocol {
namespace {

using core::Doc;
using core::Value;
using core::VelaError;
using testing::bytes;
using testing::hexs;
using Msg = StreamMessage;

// The smallest plan: id p, the Empty plan, no input, no filters, Forward,
// empty metadata.
SerializedPlan tiny_plan() {
  // Only plan_id and plan are set; the other members keep their defaults, which kTinyPlanMp spells
  // out.
  SerializedPlan p;
  p.plan_id = "p";
  p.plan = compiler::ExecutionPlan::empty();
  return p;
}
// The six-element notation of tiny_plan(), pasted in through $PLAN.
const char* kTinyPlanMp = "96 a1 'p' a5 'Empty' c0 90 a7 'Forward' 80";

std::string with_plan(std::string t) {
  // Only the first $PLAN is replaced, which is enough because no case holds two plans.
  const size_t at = t.find("$PLAN");
  if (at != std::string::npos) t.replace(at, 5, kTinyPlanMp);
  return bytes(t);
}

TEST(StreamMessage, WritesEachVariantAndReadsItBack) {
  struct Case {
    const char* name;
    Msg msg;
    std::string mp;
  };
  // Each variant is written positionally, tag name first and then the fields in order; a missing
  // total_chunks is written as nil.
  const std::vector<Case> cases = {
      {"end", Msg::StreamEnd{"s1"}, "92 a9 'StreamEnd' a2 's1'"},
      {"begin", Msg::StreamBegin{"s1", "p1", 3, tiny_plan()}, "95 ab 'StreamBegin' a2 's1' a2 'p1' 03 $PLAN"},
      {"begin without a count", Msg::StreamBegin{"s1", "p1", std::nullopt, tiny_plan()},
       "95 ab 'StreamBegin' a2 's1' a2 'p1' c0 $PLAN"},
      {"chunk", Msg::ChunkData{"s1", 300, Value::tensor({1, -2}, {2})},
       "94 a9 'ChunkData' a2 's1' cd 01 2c 92 a6 'Tensor' 92 92 cb 3f f0 00 00 00 00 00 00 "
       "cb c0 00 00 00 00 00 00 00 91 02"},
      {"chunk of a document", Msg::ChunkData{"s1", 0, Value::json(Doc::object({{"a", Doc::u64(1)}}))},
       "94 a9 'ChunkData' a2 's1' 00 92 a4 'Json' 81 a1 'a' 01"},
      {"result", Msg::ChunkResult{"s1", 7, Value()}, "94 ab 'ChunkResult' a2 's1' 07 91 a5 'Empty'"},
      {"complete, failed", Msg::StreamComplete{"s1", PlanResult::failed("unknown stream_id", 0)},
       "93 ae 'StreamComplete' a2 's1' 93 a6 'Failed' b1 'unknown stream_id' 00"},
      {"complete", Msg::StreamComplete{"s1", PlanResult::success(OutputDelivery::inline_value(Value()), 5)},
       "93 ae 'StreamComplete' a2 's1' 94 a7 'Success' 92 a6 'Inline' 91 a5 'Empty' 05 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = with_plan(c.mp);
    // The writer must produce exactly this notation, and the reader must bring it back equal.
    EXPECT_EQ(hexs(c.msg.to_msgpack()), hexs(want));
    auto back = Msg::from_msgpack(want);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), c.msg);
  }
  // The end case's frame counts 14 bytes: the array header, a length byte and nine bytes for
  // StreamEnd, and a length byte and two bytes for s1.
  EXPECT_EQ(Msg(Msg::StreamEnd{"s1"}).to_msgpack().size(), 14u);

  // A chunk of a million numbers travels whole.
  std::vector<double> xs(1000000);
  // Multiples of 0.25 offset by -3 make every element distinct, so a value out of place would show
  // in the comparison.
  for (size_t k = 0; k < xs.size(); ++k) xs[k] = static_cast<double>(k) * 0.25 - 3;
  const Msg big = Msg::ChunkData{"s", 12, Value::tensor(xs, {1000, 1000})};
  auto back = Msg::from_msgpack(big.to_msgpack());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), big);
}

TEST(StreamMessage, ReaderAcceptsEveryAllowedShape) {
  const Msg end = Msg::StreamEnd{"s1"};
  const Msg chunk = Msg::ChunkData{"s1", 2, Value()};
  const Msg begin = Msg::StreamBegin{"s1", "p1", std::nullopt, tiny_plan()};
  struct Case {
    const char* name;
    std::string mp;
    Msg want;
  };
  // The refusal texts list the tags in order, StreamBegin 0, ChunkData 1, StreamEnd 2, ChunkResult
  // 3 and StreamComplete 4, so index 02 is StreamEnd. In the position-keyed case the fields are
  // counted after the tag: key 2 holds the value, 0 the stream_id and 1 the chunk_index. A missing
  // count and a nil count both read as no count.
  const std::vector<Case> cases = {
      {"named", "82 a4 'type' a9 'StreamEnd' a9 'stream_id' a2 's1'", end},
      {"tag last, unknown member skipped", "83 a9 'stream_id' a2 's1' a1 'x' 92 c0 80 a4 'type' a9 'StreamEnd'", end},
      {"tag as index", "92 02 a2 's1'", end},
      {"tag as uint 8 index, bin name", "92 cc 02 c4 02 's1'", end},
      {"tag as bin", "92 c4 09 'StreamEnd' a2 's1'", end},
      {"index as int 16", "94 a9 'ChunkData' a2 's1' d1 00 02 91 a5 'Empty'", chunk},
      {"index as uint 64", "94 a9 'ChunkData' a2 's1' cf 00 00 00 00 00 00 00 02 91 a5 'Empty'", chunk},
      {"positions as keys", "84 a4 'type' 01 02 91 a5 'Empty' 00 a2 's1' 01 02", chunk},
      {"count missing from the named form",
       "84 a4 'type' a3 'StreamBegin' a9 'stream_id' a2 's1' a7 'plan_id' a2 'p1' a4 'plan' $PLAN", begin},
      {"count nil in the named form",
       "85 a4 'type' a3 'StreamBegin' a9 'stream_id' a2 's1' a7 'plan_id' a2 'p1' ac 'total_chunks' c0 "
       "a4 'plan' $PLAN",
       begin},
      {"bytes after the message are not read", "92 a9 'StreamEnd' a2 's1' c1 ff 00", end},
  };
  for (const auto& c : cases) {
    std::string mp = c.mp;
    // The named begin's tag is spelled out here.
    for (size_t at = mp.find("a3 'StreamBegin'"); at != std::string::npos; at = mp.find("a3 'StreamBegin'"))
      mp.replace(at, 2, "ab");
    auto r = Msg::from_msgpack(with_plan(mp));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value(), c.want) << c.name;
  }
}

TEST(StreamMessage, ReaderRefusesWithItsTexts) {
  // A run of 40 floats where a value is expected: the reader must still see
  // the run's first element.
  std::string floats = "dc 00 28";
  // The run follows the ChunkData fields, where the value's tag is read, and the expected error
  // names its first element, 0.5.
  for (int k = 0; k < 40; ++k) floats += " cb 3f e0 00 00 00 00 00 00";
  struct Case {
    std::string mp;
    const char* msg;
  };
  // Tag refusals match PlanResult's: an index written as uint 16 is refused though uint 8 is
  // accepted above, 5 is past the five variants, and -1, true, nil or a float has the wrong type.
  // chunk_index and total_chunks must be unsigned integers, so -1, 1.0 and the string 3 are
  // refused.
  const std::vector<Case> cases = {
      {"c0", "invalid type: unit value, expected internally tagged enum StreamMessage"},
      {"a9 'StreamEnd'", "invalid type: string \"StreamEnd\", expected internally tagged enum StreamMessage"},
      {"90", "missing field `type`"},
      {"81 a9 'stream_id' a2 's1'", "missing field `type`"},
      {"83 a4 'type' a9 'StreamEnd' a4 'type' a9 'StreamEnd' a9 'stream_id' a2 's1'", "duplicate field `type`"},
      {"92 a5 'Chunk' a2 's1'",
       "unknown variant `Chunk`, expected one of `StreamBegin`, `ChunkData`, `StreamEnd`, `ChunkResult`, "
       "`StreamComplete`"},
      {"92 05 a2 's1'", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"92 cd 00 02 a2 's1'", "invalid type: integer `2`, expected variant identifier"},
      {"92 ff a2 's1'", "invalid type: integer `-1`, expected variant identifier"},
      {"92 c3 a2 's1'", "invalid type: boolean `true`, expected variant identifier"},
      {"92 c0 a2 's1'", "invalid type: unit value, expected variant identifier"},
      {"92 cb 3f f0 00 00 00 00 00 00 a2 's1'", "invalid type: floating point `1.0`, expected variant identifier"},
      {"91 a9 'StreamEnd'", "invalid length 0, expected struct variant StreamMessage::StreamEnd with 1 element"},
      {"93 a9 'StreamEnd' a2 's1' a2 's2'", "invalid length 2, expected 1 element in sequence"},
      {"94 ab 'StreamBegin' a2 's1' a2 'p1' c0",
       "invalid length 3, expected struct variant StreamMessage::StreamBegin with 4 elements"},
      {"93 ab 'StreamBegin' a2 's1' a2 'p1'",
       "invalid length 2, expected struct variant StreamMessage::StreamBegin with 4 elements"},
      {"96 ab 'StreamBegin' a2 's1' a2 'p1' c0 $PLAN c0", "invalid length 5, expected 4 elements in sequence"},
      {"93 a9 'ChunkData' a2 's1' 00",
       "invalid length 2, expected struct variant StreamMessage::ChunkData with 3 elements"},
      {"93 ab 'ChunkResult' a2 's1' 00",
       "invalid length 2, expected struct variant StreamMessage::ChunkResult with 3 elements"},
      {"92 ae 'StreamComplete' a2 's1'",
       "invalid length 1, expected struct variant StreamMessage::StreamComplete with 2 elements"},
      {"83 a4 'type' ab 'StreamBegin' a9 'stream_id' a2 's1' a7 'plan_id' a2 'p1'", "missing field `plan`"},
      {"82 a4 'type' a9 'ChunkData' a9 'stream_id' a2 's1'", "missing field `chunk_index`"},
      {"94 a9 'ChunkData' a2 's1' ff 91 a5 'Empty'", "invalid value: integer `-1`, expected usize"},
      {"94 a9 'ChunkData' a2 's1' cb 3f f0 00 00 00 00 00 00 91 a5 'Empty'",
       "invalid type: floating point `1.0`, expected usize"},
      {"95 ab 'StreamBegin' a2 's1' a2 'p1' a1 '3' $PLAN", "invalid type: string \"3\", expected usize"},
      {"92 a9 'StreamEnd' c4 01 ff", "invalid value: byte array, expected a string"},
      {"92 a9 'StreamEnd' 01", "invalid type: integer `1`, expected a string"},
      {"82 a4 'type' a9 'StreamEnd' c2 a2 's1'", "invalid type: boolean `false`, expected field identifier"},
      {"95 ab 'StreamBegin' a2 's1' a2 'p1' c0 a1 'x'", "invalid type: string \"x\", expected struct SerializedPlan"},
      {"94 a9 'ChunkData' a2 's1' 00 " + floats, "invalid type: floating point `0.5`, expected variant identifier"},
      {"93 ae 'StreamComplete' a2 's1' 93 a6 'failed' a1 'x' 00",
       "unknown variant `failed`, expected `Success` or `Failed`"},
      {"92 a9 'StreamEnd'", "unexpected end of MessagePack data"},
      {"c1", "reserved MessagePack marker 0xc1"},
  };
  // Each case must fail with exactly its text.
  for (const auto& c : cases) {
    auto r = Msg::from_msgpack(with_plan(c.mp));
    ASSERT_FALSE(r.ok()) << c.mp;
    EXPECT_EQ(r.error(), c.msg) << c.mp;
  }
  // Nesting: 1023 levels read as far as the message goes; the 1024th fails.
  auto nested = [](int levels) {
    // The prefix opens two containers, the run of \x91 bytes adds levels - 3 more and the closing
    // \x90 one more, so nested(n) holds n containers in all.
    return bytes("94 a9 'ChunkData' a2 's1' 00 92 a4 'Json'") + std::string(static_cast<size_t>(levels - 3), '\x91') +
           std::string("\x90");
  };
  // 1023 levels read through; one more is refused by the depth limit rather than read on.
  EXPECT_TRUE(Msg::from_msgpack(nested(1023)).ok());
  auto deep = Msg::from_msgpack(nested(1024));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "depth limit exceeded");
}

// Non-tensors map to an empty shape, so any chunk list can be compared as a list of shapes.
std::vector<std::vector<uint64_t>> shapes_of(const std::vector<Value>& vs) {
  std::vector<std::vector<uint64_t>> out;
  for (const auto& v : vs) out.push_back(v.is_tensor() ? v.shape() : std::vector<uint64_t>{});
  return out;
}

TEST(StreamChunks, CutsRowsAndKeepsTheOtherDimensions) {
  std::vector<double> thirty(30);
  for (size_t k = 0; k < thirty.size(); ++k) thirty[k] = static_cast<double>(k);
  const Value rows = Value::tensor(thirty, {10, 3});
  // Ten rows in chunks of 4 give 4, 4 and 2 rows, each keeping its 3 columns.
  auto chunks = cut_into_chunks(rows, 4);
  ASSERT_TRUE(chunks.ok()) << chunks.error().display();
  EXPECT_EQ(shapes_of(chunks.value()), (std::vector<std::vector<uint64_t>>{{4, 3}, {4, 3}, {2, 3}}));
  // The last chunk is rows 8 and 9, so its elements run from 8 × 3 = 24 through 29.
  EXPECT_EQ(chunks.value()[2].values(), (std::vector<double>{24, 25, 26, 27, 28, 29}));

  const Value doc = Value::json(Doc::array({Doc::u64(1)}));
  struct Case {
    const char* name;
    Value input;
    uint64_t size;
    std::vector<std::vector<uint64_t>> shapes;
  };
  // Cuts go along the first dimension only. In the last case the shape [3, 2] covers 6 of the 7
  // numbers, so the 7 is never sent.
  const std::vector<Case> cases = {
      {"one dimension", Value::tensor({1, 2, 3, 4, 5}, {5}), 2, {{2}, {2}, {1}}},
      {"three dimensions", Value::tensor(std::vector<double>(12, 1), {3, 2, 2}), 2, {{2, 2, 2}, {1, 2, 2}}},
      {"chunk larger than the input", rows, 1024, {{10, 3}}},
      {"exact multiple", rows, 5, {{5, 3}, {5, 3}}},
      {"numbers beyond the shape are not sent", Value::tensor({1, 2, 3, 4, 5, 6, 7}, {3, 2}), 2, {{2, 2}, {1, 2}}},
  };
  for (const auto& c : cases) {
    auto r = cut_into_chunks(c.input, c.size);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(shapes_of(r.value()), c.shapes) << c.name;
  }
  // Whatever has no rows to cut goes as one chunk, sharing the input's payload.
  for (const auto& whole : {doc, Value(), Value::tensor({}, {0, 3}), Value::tensor({1, 2}, {}), rows}) {
    // rows is the only input with 10 rows and is cut with size 0, which leaves it whole. The
    // others ask for size 4 and still come back as one chunk, because they have no rows to cut.
    auto r = cut_into_chunks(whole, whole.is_tensor() && !whole.shape().empty() && whole.shape()[0] == 10 ? 0 : 4);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().size(), 1u);
    EXPECT_EQ(r.value()[0], whole);
    // Only tensors are checked, since they alone have a payload to share.
    if (whole.is_tensor()) EXPECT_EQ(r.value()[0].shared_values(), whole.shared_values());
  }
  // A shape that names more numbers than the tensor holds is refused, not read past.
  for (const auto& bad : {Value::tensor({1, 2, 3}, {10, 3}), Value::tensor({1}, {2, UINT64_MAX})}) {
    auto r = cut_into_chunks(bad, 4);
    ASSERT_FALSE(r.ok());
    // rfind at position 0 tests that the message starts with this text; the rest of the message is
    // not pinned.
    EXPECT_EQ(r.error().display().rfind("stream input tensor of shape [", 0), 0u) << r.error().display();
  }
}

// Encodes a message as the frame the other side would receive.
std::string frame(const Msg& m) { return m.to_msgpack(); }

TEST(StreamReplies, KeepsChunkResultsAndEndsAtTheCompletion) {
  const Msg done = Msg::StreamComplete{"s", PlanResult::success(OutputDelivery::inline_value(Value()), 4)};
  // Expects 3 chunk results for stream s with no barrier; take_while_sending returns a failure
  // only when one occurs.
  StreamReplies r("s", 3, false);
  EXPECT_FALSE(r.take_while_sending(frame(Msg::ChunkResult{"s", 0, Value::tensor({1}, {1, 1})})));
  // Passed over: messages of the driver's own kinds.
  EXPECT_FALSE(r.take_while_sending(frame(Msg::StreamEnd{"s"})));
  EXPECT_FALSE(r.take_while_sending(frame(Msg::ChunkResult{"s", 1, Value::tensor({2}, {1, 1})})));
  // Only the two ChunkResults were kept; the StreamEnd frame added nothing.
  EXPECT_EQ(r.kept().size(), 2u);

  // After the end, ReadOn tells the driver to keep reading; the third result is still accepted in
  // this phase.
  EXPECT_TRUE(std::holds_alternative<StreamReplies::ReadOn>(
      r.take_after_end(frame(Msg::ChunkResult{"s", 2, Value::tensor({3}, {1, 1})}))));
  // A ChunkData reply is another of the driver's own kinds and is passed over, as StreamEnd was.
  EXPECT_TRUE(std::holds_alternative<StreamReplies::ReadOn>(r.take_after_end(frame(Msg::ChunkData{"s", 0, Value()}))));
  auto end = r.take_after_end(frame(done));
  ASSERT_TRUE(std::holds_alternative<StreamReplies::Completed>(end));
  // Completed carries the worker's output delivery.
  EXPECT_EQ(std::get<StreamReplies::Completed>(end).output, OutputDelivery::inline_value(Value()));
  // An Empty final value adds nothing; any other is appended.
  auto values = std::move(r).finish(Value());
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[2], Value::tensor({3}, {1, 1}));

  // A barrier holds every chunk back: the completion alone answers.
  StreamReplies barrier("s", 3, true);
  auto only = barrier.take_after_end(
      frame(Msg::StreamComplete{"s", PlanResult::success(OutputDelivery::inline_value(Value::tensor({5}, {1})), 9)}));
  ASSERT_TRUE(std::holds_alternative<StreamReplies::Completed>(only));
  auto barrier_values = std::move(barrier).finish(Value::tensor({5}, {1}));
  EXPECT_EQ(barrier_values, (std::vector<Value>{Value::tensor({5}, {1})}));
}

// Each chunk is owed one result, in the order sent, before the completion
// (none when a barrier holds them back); any other reply fails the forward
// in the phase it comes in.
TEST(StreamReplies, RepliesOutOfTurnFailTheForward) {
  // Builds a result frame whose tensor holds its own chunk index, for stream s unless another id
  // is given.
  const auto result = [](uint64_t k, std::string id = "s") {
    return frame(Msg::ChunkResult{std::move(id), k, Value::tensor({double(k)}, {1})});
  };
  const auto completion = [](std::string id = "s") {
    return frame(Msg::StreamComplete{std::move(id), PlanResult::success(OutputDelivery::inline_value(Value()), 1)});
  };
  struct Case {
    const char* name;
    bool held_back;
    std::vector<std::string> sending, after_end;  // the last frame fails
    std::string error;
  };
  // Results must come in index order, so 2 right after 0 means 1 was lost. They may come in either
  // phase, but all three must have arrived by the completion, and the index 3 is past a stream of
  // 3 chunks.
  const std::vector<Case> cases = {
      {"a result dropped", false, {result(0), result(2)}, {}, "chunk 2 was answered before chunk 1"},
      {"a result twice", false, {result(0)}, {result(1), result(1)}, "chunk 1 was answered twice"},
      {"a result short at the completion", false, {result(0), result(1)}, {completion()},
       "the stream completed with 2 of 3 chunk results"},
      {"the completion only", false, {}, {completion()}, "the stream completed with 0 of 3 chunk results"},
      {"a chunk never sent", false, {result(0), result(1), result(2)}, {result(3)},
       "a result for chunk 3 of a stream of 3 chunks"},
      {"another stream's result", false, {result(0, "t")}, {}, "a chunk result names another stream"},
      {"another stream's completion", true, {}, {completion("t")}, "the completion names another stream"},
      {"a result though a barrier holds the chunks", true, {}, {result(0)},
       "a result for chunk 0, though a barrier holds every chunk until the end"},
      {"a completion before the end", true, {completion()}, {}, "the stream completed before its end was sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamReplies r("s", 3, c.held_back);
    std::optional<std::string> failure;
    for (size_t k = 0; k < c.sending.size(); ++k) {
      auto f = r.take_while_sending(c.sending[k]);
      // Only the last sending frame may fail, and only when no after-end frames follow; every
      // earlier frame must pass.
      EXPECT_EQ(f.has_value(), c.after_end.empty() && k + 1 == c.sending.size()) << k;
      if (f) failure = f->message;
    }
    for (size_t k = 0; k < c.after_end.size(); ++k) {
      auto next = r.take_after_end(c.after_end[k]);
      const auto* f = std::get_if<StreamReplies::Failure>(&next);
      // After the end, only the last frame may yield a Failure; earlier ones must be ReadOn or
      // Completed.
      EXPECT_EQ(f != nullptr, k + 1 == c.after_end.size()) << k;
      if (f) failure = f->message;
    }
    // Every out-of-turn reply shares the invalid response prefix.
    EXPECT_EQ(failure, "invalid response: " + c.error);
  }
}

// A failed completion fails the forward whenever it comes: after the end, and
// while chunks are still being sent, when the worker could not process one
// of them (its rows would be missing from a result taken as whole).
TEST(StreamReplies, AFailedCompletionFailsTheForwardInEitherPhase) {
  struct Case {
    const char* name;
    PlanResult failed;
    std::string message;
  };
  // The failure text is the completion's error prefixed with stream error, whether it reports a
  // failing node or the unknown stream text.
  const std::vector<Case> cases = {
      {"a failing chunk", PlanResult::failed("execution error at node `f`: boom", 0),
       "stream error: execution error at node `f`: boom"},
      {"a stream the worker does not know", PlanResult::failed(std::string(kUnknownStream), 0),
       "stream error: unknown stream_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failed = frame(Msg::StreamComplete{"s", c.failed});

    // Two chunks are expected and one is answered, then the failed completion arrives before the
    // end is sent.
    StreamReplies sending("s", 2, false);
    EXPECT_FALSE(sending.take_while_sending(frame(Msg::ChunkResult{"s", 0, Value::tensor({1}, {1})})));
    auto early = sending.take_while_sending(failed);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->message, c.message);

    // A default-built StreamReplies, never given a count, still fails on the failed completion
    // after the end.
    StreamReplies ended;
    auto late = ended.take_after_end(failed);
    ASSERT_TRUE(std::holds_alternative<StreamReplies::Failure>(late));
    EXPECT_EQ(std::get<StreamReplies::Failure>(late).message, c.message);
  }
}

// A reply that does not read as a stream message ends the stream in either
// phase with the reader's error, whatever it holds: passed over, it would
// leave the driver waiting for a completion that may never come.
TEST(StreamReplies, AReplyThatDoesNotReadFailsTheForwardInEitherPhase) {
  // A ChunkResult cut short after its stream id: readable MessagePack, but without the chunk index
  // and the value.
  std::string half_result;
  core::MpWriter w(half_result);
  w.array(2);
  w.str("ChunkResult");
  w.str("s");
  // The frames range from no bytes and a reserved marker to plain text, JSON and short arrays, and
  // the reader refuses each of them.
  const std::string frames[] = {"", "\xc1 garbage", "not a message at all", R"({"type":"ChunkResult"})",
                                "\x93\xa5Other", half_result};
  for (const std::string& f : frames) {
    SCOPED_TRACE(f);
    const auto reader_error = Msg::from_msgpack(f);
    ASSERT_FALSE(reader_error.ok());
    // The expectation is built from the reader's own text, so the test holds whatever that text
    // says.
    const std::string want = "invalid response: " + reader_error.error();

    StreamReplies sending;
    auto early = sending.take_while_sending(f);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->message, want);

    StreamReplies ended;
    auto late = ended.take_after_end(f);
    ASSERT_TRUE(std::holds_alternative<StreamReplies::Failure>(late));
    EXPECT_EQ(std::get<StreamReplies::Failure>(late).message, want);
  }
}

TEST(StreamReplies, WorkerAnswers) {
  const Value out = Value::tensor({1, 2}, {2});
  // A processed chunk is answered with its result under the same stream id and index.
  auto answered = chunk_reply("s1", 7, std::optional<Value>(out));
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, Msg(Msg::ChunkResult{"s1", 7, out}));
  // No value, as when a barrier holds the chunk, means no reply at all.
  EXPECT_FALSE(chunk_reply("s1", 8, std::optional<Value>()));
  // A failed chunk is answered with a failed completion whose text is the error's display and
  // whose duration is 0.
  auto failed = chunk_reply("s1", 9, VelaError::execution("scale", "boom"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, Msg(Msg::StreamComplete{"s1", PlanResult::failed("execution error at node `scale`: boom", 0)}));

  // The unknown-stream reply is the same failed completion as PlanResult's unknown stream case.
  EXPECT_EQ(hexs(unknown_stream_reply("s1").to_msgpack()),
            hexs(bytes("93 ae 'StreamComplete' a2 's1' 93 a6 'Failed' b1 'unknown stream_id' 00")));

  struct Case {
    const char* name;
    core::Result<std::optional<Value>> flushed;
    Value want;
  };
  std::vector<Case> ends;
  ends.push_back({"a value", std::optional<Value>(out), out});
  ends.push_back({"nothing held", std::optional<Value>(), Value()});
  // end_reply turns a flushed value into an inline success and an empty flush into an Empty
  // output, both carrying the given 42 ms.
  for (auto& c : ends) {
    EXPECT_EQ(end_reply("s1", std::move(c.flushed), 42),
              Msg(Msg::StreamComplete{"s1", PlanResult::success(OutputDelivery::inline_value(c.want), 42)}))
        << c.name;
  }
  // The chunks a barrier held are the stream's result: a flush that fails
  // fails the stream rather than answer it with nothing.
  const std::string no_join = "the chunks held for the barrier at node `b` cannot be joined";
  EXPECT_EQ(end_reply("s1", VelaError::other(no_join), 42),
            Msg(Msg::StreamComplete{"s1", PlanResult::failed(no_join, 42)}));
}

// Driver and worker sides through encoded frames: a [10, 3] tensor in
// chunks of 4, answered chunk by chunk by a filter that passes them on.
TEST(StreamReplies, AConversationThroughFrames) {
  std::vector<double> xs(30);
  for (size_t k = 0; k < xs.size(); ++k) xs[k] = static_cast<double>(k);
  auto chunks = cut_into_chunks(Value::tensor(xs, {10, 3}), 4);
  ASSERT_TRUE(chunks.ok());

  std::vector<std::string> to_worker;
  // The stream id doubles as the plan id, and total_chunks is the number of chunks cut, 3.
  to_worker.push_back(frame(Msg::StreamBegin{"stream_1", "stream_1", chunks.value().size(), tiny_plan()}));
  for (size_t k = 0; k < chunks.value().size(); ++k)
    to_worker.push_back(frame(Msg::ChunkData{"stream_1", k, chunks.value()[k]}));
  to_worker.push_back(frame(Msg::StreamEnd{"stream_1"}));

  StreamReplies driver("stream_1", chunks.value().size(), false);
  std::optional<StreamReplies::AfterEnd> last;
  // Plays the worker: each frame is decoded and answered as a worker would, and each reply is
  // re-encoded before the driver takes it.
  for (size_t f = 0; f < to_worker.size(); ++f) {
    auto msg = Msg::from_msgpack(to_worker[f]);
    ASSERT_TRUE(msg.ok()) << msg.error();
    std::optional<Msg> reply;
    if (const auto* b = msg.value().as<Msg::StreamBegin>()) {
      EXPECT_EQ(b->total_chunks, 3u);
    } else if (const auto* c = msg.value().as<Msg::ChunkData>()) {
      reply = chunk_reply(c->stream_id, c->chunk_index, std::optional<Value>(c->value));
    } else if (const auto* e = msg.value().as<Msg::StreamEnd>()) {
      // StreamEnd is answered with an end reply holding no flushed value, so the completion's
      // output is Empty.
      reply = end_reply(e->stream_id, std::optional<Value>(), 3);
    }
    if (!reply) continue;
    // Replies to every frame but the last come while the driver is still sending. The last frame
    // is StreamEnd, whose reply is taken after the end.
    if (f + 1 < to_worker.size())
      EXPECT_FALSE(driver.take_while_sending(frame(*reply)));
    else
      last = driver.take_after_end(frame(*reply));
  }
  ASSERT_TRUE(last && std::holds_alternative<StreamReplies::Completed>(*last));
  // The Empty output adds nothing, so the values are exactly the chunk results, which the
  // pass-through worker returned unchanged.
  auto values = std::move(driver).finish(std::get<StreamReplies::Completed>(*last).output.as<InlineValue>()->value);
  EXPECT_EQ(values, chunks.value());
}

}  // namespace
}  // namespace vela::protocol
