/*
 * Tests chunked streaming of a filter chain. execute_stream cuts the context's __input__ tensor
 * into row chunks, runs each chunk through the named filters and stores only the last node's
 * joined output. StreamExecutor does the same one chunk at a time for fitted filters: it holds
 * chunks at barrier filters until flush and carries an evolving filter's output into its next
 * chunk. The join rules, materialize_buffer and join_stream_outputs, are checked directly at the
 * end. Each failing execute_stream here leaves the output slot empty and names the node or barrier
 * whose outputs could not be joined.
 */
#include "runtime/stream_executor.h"

#include <cmath>

#include <gtest/gtest.h>

#include "runtime/cache_memory.h"
#include "runtime/executor.h"
#include "runtime_support.h"

namespace vela::runtime {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// Sets the filter's stream mode in place and returns the same pointer, so a filter can be wrapped
// inline where the executor's entries are built.
std::shared_ptr<TestFilter> with_mode(std::shared_ptr<TestFilter> f, core::StreamMode mode) {
  f->meta_value.stream_mode = mode;
  return f;
}

// Records the shape of every input it sees and passes it on.
std::shared_ptr<TestFilter> shape_recorder(std::shared_ptr<std::vector<std::vector<uint64_t>>> shapes) {
  auto f = make_filter();
  f->on_forward = [shapes](const Value& x, const std::optional<Value>&) -> core::Result<Value> {
    // A non-tensor input is recorded as the one-element shape {999}, so it cannot be mistaken for
    // a real chunk shape in these tests.
    shapes->push_back(x.is_tensor() ? x.shape() : std::vector<uint64_t>{999});
    return x;
  };
  return f;
}

// Wraps the fitted state in a shared const Value. By default the state is an empty Value; the
// evolving test passes a starting tensor instead.
FittedFilter entry(std::string id, core::FilterPtr f, Value state = Value()) {
  return FittedFilter{std::move(id), std::move(f), std::make_shared<const Value>(std::move(state))};
}

// iota(n) gives 0, 1, ..., n-1, so position i of an input holds i and outputs are easy to trace.
std::vector<double> iota(size_t n) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
  return v;
}

// Bundles a capturing event bus, a filter library and a context built on that bus. at returns an
// empty Value for a slot never set, so a missing output compares equal to Value().
struct Rig {
  CapturingBus events;
  FilterLibrary library;
  Context ctx{events.bus(), "run_s"};
  Value at(std::string_view key) const {
    const core::VirtualValue* s = ctx.slot(key);
    return s ? s->value() : Value();
  }
};

// ---------------------------------------------------------------- execute_stream

TEST(ExecuteStream, CutsRowsIntoChunksAndJoinsTheOutputs) {
  Rig r;
  auto shapes = std::make_shared<std::vector<std::vector<uint64_t>>>();
  r.library.register_filter("a", shape_recorder(shapes));
  r.library.register_filter("b", adder(100));
  // Ten rows of three numbers, cut into chunks of 4, give chunks of 4, 4 and the remaining 2 rows,
  // which shape_recorder records in that order.
  r.ctx.set("__input__", tensor(iota(30), {10, 3}));

  ASSERT_TRUE(execute_stream({"a", "b"}, 4, r.ctx, r.library).ok());
  EXPECT_EQ(*shapes, (std::vector<std::vector<uint64_t>>{{4, 3}, {4, 3}, {2, 3}}));
  Value out = r.at("b");
  ASSERT_TRUE(out.is_tensor());
  EXPECT_EQ(out.shape(), (std::vector<uint64_t>{10, 3}));
  // The last input value is 29, and the test expects adder(100) to turn it into 129 in the joined
  // tensor.
  EXPECT_EQ(out.values()[29], 129.0);
  EXPECT_EQ(r.ctx.slot("a"), nullptr) << "only the last node's output is kept";
  // Events are emitted once per chunk under the last node's name with a #chunk_i suffix, followed
  // by one Completed line counting chunks and filters. Node a emits no events of its own.
  EXPECT_EQ(r.events.lines(), (Strings{"Started b#chunk_0 Stateless", "Started b#chunk_1 Stateless",
                                       "Started b#chunk_2 Stateless",
                                       "Completed b stream: 3 chunks through 2 filters"}));
}

TEST(ExecuteStream, InputsThatCannotBeCutGoWhole) {
  struct Case {
    const char* name;
    Value input;
    uint64_t chunk_size;
  };
  // Each of these inputs runs the chain once on the whole input: a chunk size of 0, a JSON value,
  // a tensor with zero rows and a tensor with no dimensions.
  const Case cases[] = {
      {"chunk size 0", tensor(iota(6), {3, 2}), 0},
      {"JSON", jdoc("[1,2,3]"), 2},
      {"no numbers", tensor({}, {0, 3}), 2},
      {"no dimensions", tensor({1, 2, 3}, {}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto f = make_filter();
    r.library.register_filter("a", f);
    r.ctx.set("__input__", c.input);
    ASSERT_TRUE(execute_stream({"a"}, c.chunk_size, r.ctx, r.library).ok());
    EXPECT_EQ(f->forwards.load(), 1);
    EXPECT_EQ(r.events.lines().back(), "Completed a stream: 1 chunks through 1 filters");
    Value out = r.at("a");
    // A no-dimension tensor holding three numbers comes back from the join as a 1-D tensor of
    // length 3. The other inputs come back unchanged.
    if (c.input.is_tensor() && c.input.shape().empty()) {
      EXPECT_EQ(out, tensor({1, 2, 3}, {3})) << "a joined tensor's shape never claims more numbers than it holds";
    } else {
      EXPECT_EQ(out, c.input);
    }
  }
}

TEST(ExecuteStream, RefusesARaggedInputInsteadOfReadingPastIt) {
  Rig r;
  r.library.register_filter("a", make_filter());
  // Shape [2, 2] claims four numbers but holds only three, so the stream fails before storing
  // anything rather than cutting rows past the data.
  r.ctx.set("__input__", tensor({1, 2, 3}, {2, 2}));
  auto st = execute_stream({"a"}, 1, r.ctx, r.library);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "stream input tensor of shape [2, 2] holds 3 values");
  EXPECT_EQ(r.ctx.slot("a"), nullptr);
}

TEST(ExecuteStream, OutputsWithoutAJoinFailTheStreamNamingTheLastNode) {
  // Tensors from the even chunks, a dict from the odd ones.
  auto alternating = make_filter();
  // The counter lives in a shared_ptr so every copy of the lambda shares one count across chunks.
  // Four one-row chunks give tensors at calls 0 and 2 and dicts at calls 1 and 3.
  auto n = std::make_shared<int>(0);
  alternating->on_forward = [n](const Value& x, const std::optional<Value>&) -> core::Result<Value> {
    return (*n)++ % 2 == 0 ? x : jdoc(R"({"rows": [1]})");
  };
  Rig r;
  r.library.register_filter("a", adder(1));
  r.library.register_filter("b", alternating);
  r.ctx.set("__input__", tensor(iota(8), {4, 2}));
  auto st = execute_stream({"a", "b"}, 1, r.ctx, r.library);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(),
            "the stream's outputs at node `b` cannot be joined across chunks: a chunk gave a dict or another "
            "object, which has no join; use a whole forward (stream=False) or end the chain with a barrier filter");
  EXPECT_EQ(r.ctx.slot("b"), nullptr);
  EXPECT_EQ(r.events.lines().size(), 4u) << "every chunk ran; the join failed at the end";

  // Lists of text, one per chunk, are the list the whole input gives.
  Rig j;
  auto labels = make_filter();
  labels->on_forward = [](const Value& x, const std::optional<Value>&) -> core::Result<Value> {
    core::Doc::Array out;
    for (double v : x.values()) out.push_back(core::Doc::str("row" + std::to_string(static_cast<int>(v))));
    return Value::json(core::Doc::array(std::move(out)));
  };
  j.library.register_filter("labels", labels);
  // Five rows in chunks of 2 give label lists of sizes 2, 2 and 1, which join in chunk order into
  // one list of five.
  j.ctx.set("__input__", tensor(iota(5), {5, 1}));
  ASSERT_TRUE(execute_stream({"labels"}, 2, j.ctx, j.library).ok());
  EXPECT_EQ(j.at("labels"), jdoc(R"(["row0", "row1", "row2", "row3", "row4"])"));
}

TEST(ExecuteStream, JoinsChunkOutputsByTheOneRule) {
  // Each chunk's output is a fixed tensor from the list, in chunk order.
  struct Case {
    const char* name;
    std::vector<Value> outputs;
    std::optional<Value> joined;  // nothing: the join fails
    std::string error;
  };
  // The execute_stream join keeps a single column as [3, 1]. Zero-row chunks such as [0, 0] and
  // [0] are skipped, so [4] and [5] join to [2, 1]. Differing trailing dimensions, or a
  // no-dimension tensor among rows, fail with the node named in the message.
  const Case cases[] = {
      {"one column stays a column", {tensor({1, 2}, {2, 1}), tensor({3}, {1, 1})}, tensor({1, 2, 3}, {3, 1}), ""},
      {"rows of three dimensions", {tensor(iota(4), {1, 2, 2}), tensor(iota(4), {1, 2, 2})},
       tensor({0, 1, 2, 3, 0, 1, 2, 3}, {2, 2, 2}), ""},
      {"no dimensions only", {tensor({1, 2}, {}), tensor({3}, {})}, tensor({1, 2, 3}, {3}), ""},
      {"a chunk whose rows were all dropped adds none",
       {tensor({}, {0, 0}), tensor({4}, {1, 1}), tensor({}, {0}), tensor({5}, {1, 1})}, tensor({4, 5}, {2, 1}), ""},
      {"widths differ", {tensor(iota(4), {2, 2}), tensor(iota(3), {1, 3})}, std::nullopt,
       "chunks differ in their trailing dimensions: [2, 2] and [1, 3]"},
      {"no dimensions among rows", {tensor(iota(4), {2, 2}), tensor({9}, {})}, std::nullopt,
       "chunks differ in their trailing dimensions: [2, 2] and []"},
      {"shape claims more numbers", {tensor(iota(2), {1, 2}), tensor({1, 2, 3}, {2, 2})}, std::nullopt,
       "a chunk gave a tensor of shape [2, 2] holding 3 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = make_filter();
    auto k = std::make_shared<size_t>(0);
    // The input has one element per listed output and the chunk size is 1, so call k returns
    // outputs[k]. The index is a shared counter because the lambda is called once per chunk.
    f->on_forward = [k, outputs = c.outputs](const Value&, const std::optional<Value>&) -> core::Result<Value> {
      return outputs[(*k)++];
    };
    Rig r;
    r.library.register_filter("a", f);
    r.ctx.set("__input__", tensor(iota(c.outputs.size()), {c.outputs.size()}));
    auto st = execute_stream({"a"}, 1, r.ctx, r.library);
    if (c.joined) {
      ASSERT_TRUE(st.ok()) << st.error().display();
      EXPECT_EQ(r.at("a"), *c.joined);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().display(),
                "the stream's outputs at node `a` cannot be joined across chunks: " + c.error +
                    "; use a whole forward (stream=False) or end the chain with a barrier filter");
      // A failed join stores nothing under a.
      EXPECT_EQ(r.ctx.slot("a"), nullptr);
    }
  }
}

TEST(ExecuteStream, FailuresStoreNothing) {
  Rig r;
  r.library.register_filter("bad", erroring(VelaError::other("chunk refused")));
  r.ctx.set("__input__", tensor(iota(4), {4}));

  // Every node is looked up before any chunk runs. ghost is unknown, so the call fails with
  // node_not_found and no event is emitted, even though bad is listed first.
  auto missing = execute_stream({"bad", "ghost"}, 2, r.ctx, r.library);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), VelaError::node_not_found("ghost"));
  auto none = execute_stream({}, 2, r.ctx, r.library);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), VelaError::other("stream plan has no nodes"));
  EXPECT_TRUE(r.events.lines().empty());

  // A filter error on the first chunk stops the stream there: one Started event, no Completed
  // line, and the slot stays empty.
  auto failed = execute_stream({"bad"}, 2, r.ctx, r.library);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), VelaError::other("chunk refused"));
  EXPECT_EQ(r.events.lines(), (Strings{"Started bad#chunk_0 Stateless"})) << "no further event, no NodeFailed";
  EXPECT_EQ(r.ctx.slot("bad"), nullptr);
}

TEST(ExecuteStream, RunsAsAPlanStep) {
  Rig r;
  r.library.register_filter("a", adder(1));
  r.ctx.set("__input__", tensor(iota(5), {5}));
  MemoryCache cache;
  // The compiler Stream step, run through execute, cuts five rows into chunks of 2 and stores each
  // value plus one.
  ASSERT_TRUE(execute(compiler::plan::Stream{{"a"}, 2}, r.ctx, r.library, cache).ok());
  EXPECT_EQ(r.at("a"), tensor({1, 2, 3, 4, 5}, {5}));
}

// ---------------------------------------------------------------- StreamExecutor

TEST(StreamExecutor, BarrierHoldsEveryChunkUntilFlush) {
  auto first = adder(1);
  auto barrier = with_mode(adder(10), core::StreamMode::barrier());
  auto third = adder(100);
  // Chunks pass through a and then stop at barrier b, which holds them; c sees nothing until
  // flush.
  StreamExecutor ex({entry("a", first), entry("b", barrier), entry("c", third)});

  for (double v : {0.0, 1.0}) {
    // process_chunk answers with no value while the barrier holds the chunk.
    auto out = ex.process_chunk(tensor({v, v}, {1, 2}));
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(out->has_value());
  }
  EXPECT_EQ(third->forwards.load(), 0);
  EXPECT_EQ(ex.states()[1].buffer.size(), 2u);

  // Flush joins the held rows [1, 1] and [2, 2] into one 2 x 2 tensor and runs the barrier once
  // (+10), then c once (+100). That gives 1 + 10 + 100 = 111 and 2 + 10 + 100 = 112, and the
  // buffer is emptied.
  auto flushed = ex.flush();
  ASSERT_TRUE(flushed.ok());
  ASSERT_TRUE(flushed->has_value());
  EXPECT_EQ(**flushed, tensor({111, 111, 112, 112}, {2, 2}));
  EXPECT_EQ(barrier->forwards.load(), 1);
  EXPECT_EQ(third->forwards.load(), 1);
  EXPECT_TRUE(ex.states()[1].buffer.empty());
  EXPECT_EQ(ex.chunk_count(), 2u);
}

TEST(StreamExecutor, EvolvingCarriesEachOutputToTheNextChunk) {
  auto evolving = with_mode(make_filter(), core::StreamMode::evolving(5));
  evolving->on_forward = [](const Value& x, const std::optional<Value>& state) -> core::Result<Value> {
    // Without a tensor state the filter would start from -1. Here the fitted state 1000 is the
    // first state, so chunks 1, 2 and 3 give 1001, 1001 + 2 = 1003 and 1003 + 3 = 1006.
    double s = state && state->is_tensor() ? state->values()[0] : -1;
    return tensor({s + x.values()[0]}, {1});
  };
  auto per_chunk = make_filter();
  StreamExecutor ex({entry("e", evolving, tensor({1000}, {1})), entry("p", per_chunk, jstr("fitted"))});
  std::vector<double> outs;
  for (double v : {1.0, 2.0, 3.0}) outs.push_back((*ex.process_chunk(tensor({v}, {1})).value()).values()[0]);
  EXPECT_EQ(outs, (std::vector<double>{1001, 1003, 1006}));
  EXPECT_EQ(ex.states()[0].carried, tensor({1006}, {1}));
  // The per-chunk filter sees its own fitted state on every chunk; only the evolving filter's
  // state is replaced by its last output.
  for (const auto& s : per_chunk->states_seen()) EXPECT_EQ(s, jstr("fitted"));

  auto flushed = ex.flush();
  ASSERT_TRUE(flushed.ok());
  EXPECT_FALSE(flushed->has_value()) << "nothing was held back";
}

TEST(StreamExecutor, EmptyChainsPassChunksAndCountFailedChunks) {
  StreamExecutor empty({});
  // An empty chain returns each chunk unchanged and has nothing to flush.
  EXPECT_EQ(*empty.process_chunk(jstr("x")).value(), jstr("x"));
  EXPECT_FALSE(empty.flush().value().has_value());

  StreamExecutor failing({entry("bad", erroring(VelaError::other("no")))});
  EXPECT_FALSE(failing.process_chunk(jstr("x")).ok());
  // A chunk that fails still counts toward chunk_count.
  EXPECT_EQ(failing.chunk_count(), 1u);

  StreamExecutor panicking({entry("boom", throwing("boom"))});
  // An exception thrown by a filter propagates out of process_chunk instead of becoming an error
  // result.
  EXPECT_THROW((void)panicking.process_chunk(jstr("x")), std::runtime_error) << "streams catch no panic";
}

// A barrier gets its chunks joined by the stream's one rule: what the whole
// forward would hand its node.
TEST(StreamExecutor, ABarrierGetsItsChunksJoinedAsTheWholeForwardGivesThem) {
  struct Case {
    const char* name;
    std::vector<Value> chunks;
    Value joined;
  };
  // For the barrier, rows of one column stay [3, 1], whereas materialize_buffer below gives [3].
  // Lists join in chunk order, a zero-row chunk adds nothing, and a single chunk reaches the
  // barrier as it is, even a dict.
  const Case cases[] = {
      {"rows of one column stay rows", {tensor({1, 2}, {2, 1}), tensor({3}, {1, 1})}, tensor({1, 2, 3}, {3, 1})},
      {"plain numbers", {tensor({1, 2}, {2}), tensor({3}, {1})}, tensor({1, 2, 3}, {3})},
      {"labels in chunk order", {jdoc(R"(["a", "b"])"), jdoc(R"(["c"])")}, jdoc(R"(["a", "b", "c"])")},
      {"a chunk whose rows were dropped", {tensor({}, {0, 0}), tensor({4, 5}, {2, 1})}, tensor({4, 5}, {2, 1})},
      {"one chunk as it is", {jdoc(R"({"k": 1})")}, jdoc(R"({"k": 1})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<std::vector<Value>>();
    auto barrier = with_mode(make_filter(), core::StreamMode::barrier());
    barrier->on_forward = [seen](const Value& x, const std::optional<Value>&) -> core::Result<Value> {
      seen->push_back(x);
      return x;
    };
    StreamExecutor ex({entry("a", make_filter()), entry("b", barrier)});
    // Every chunk is held, so each process_chunk answers with no value, and the barrier runs only
    // once, at flush.
    for (const Value& chunk : c.chunks) ASSERT_FALSE(ex.process_chunk(chunk).value().has_value());
    auto flushed = ex.flush();
    ASSERT_TRUE(flushed.ok()) << flushed.error().display();
    EXPECT_EQ(*seen, std::vector<Value>{c.joined});
  }
}

TEST(StreamExecutor, FlushRefusesABufferItCannotJoinNamingTheBarrierAndKeepsIt) {
  StreamExecutor ex({entry("b", with_mode(make_filter(), core::StreamMode::barrier()))});
  ASSERT_TRUE(ex.process_chunk(tensor({1}, {1})).ok());
  // A tensor chunk is followed by a string chunk; the string is a single value, which has no join.
  ASSERT_TRUE(ex.process_chunk(jstr("x")).ok());
  auto flushed = ex.flush();
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error(), VelaError::other("the chunks held for the barrier at node `b` cannot be joined: a chunk "
                                              "gave a single value, which has no join; use a whole forward "
                                              "(stream=False)"));
  // The failed flush leaves both chunks in the barrier's buffer.
  EXPECT_EQ(ex.states()[0].buffer.size(), 2u);
}

// ---------------------------------------------------------------- materialize_buffer

TEST(MaterializeBuffer, JoinsAlongTheFirstDimension) {
  struct Case {
    const char* name;
    std::vector<Value> chunks;
    std::vector<uint64_t> shape;
    size_t count;
  };
  // Chunks join along the first dimension when their trailing dimensions match: [2, 4] and [1, 4]
  // give [3, 4]. A single column collapses, so [2, 1] and [1, 1] give [3]. A no-dimension tensor
  // counts as one one-number row. Rows with no numbers keep their zero width: [3, 0] holds 0
  // values.
  const Case cases[] = {
      {"1-D", {tensor({1, 2}, {2}), tensor({3, 4, 5}, {3})}, {5}, 5},
      {"2-D", {tensor(iota(8), {2, 4}), tensor(iota(4), {1, 4})}, {3, 4}, 12},
      {"one column stays 1-D", {tensor({1, 2}, {2, 1}), tensor({3}, {1, 1})}, {3}, 3},
      {"1-D with one column", {tensor({1, 2}, {2}), tensor({3}, {1, 1})}, {3}, 3},
      {"3-D keeps trailing dimensions", {tensor(iota(12), {2, 2, 3}), tensor(iota(6), {1, 2, 3})}, {3, 2, 3}, 18},
      {"no dimensions join as one-number rows", {tensor({1, 2}, {2}), tensor({9}, {})}, {3}, 3},
      {"no dimensions only", {tensor({1, 2}, {}), tensor({3}, {})}, {3}, 3},
      {"rows without numbers", {tensor({}, {2, 0}), tensor({}, {1, 0})}, {3, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = materialize_buffer(c.chunks);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(r->is_tensor());
    EXPECT_EQ(r->shape(), c.shape);
    EXPECT_EQ(r->values().size(), c.count);
  }
  // An empty list of chunks gives an empty Value, while two one-row tensors of width 2 keep that
  // width as [2, 2].
  EXPECT_TRUE(materialize_buffer({}).value().is_empty());
  EXPECT_EQ(materialize_buffer(std::vector<Value>{tensor({1, 2}, {1, 2}), tensor({3, 4}, {1, 2})}).value(),
            tensor({1, 2, 3, 4}, {2, 2}));
}

TEST(MaterializeBuffer, RefusesWhatCannotBeJoined) {
  struct Case {
    const char* name;
    std::vector<Value> chunks;
    std::string error;
  };
  // These errors carry no node name, unlike join_stream_outputs. A no-dimension tensor joins only
  // with one-number rows, so against [2, 2] it fails in either order.
  const Case cases[] = {
      {"JSON anywhere", {tensor({1}, {1}), jstr("x")}, "a chunk gave a value that is not a tensor"},
      {"widths differ", {tensor(iota(8), {2, 4}), tensor(iota(3), {1, 3})},
       "chunks differ in their trailing dimensions: [2, 4] and [1, 3]"},
      {"trailing dimensions differ", {tensor(iota(12), {2, 2, 3}), tensor(iota(6), {1, 3, 2})},
       "chunks differ in their trailing dimensions: [2, 2, 3] and [1, 3, 2]"},
      {"ranks differ", {tensor(iota(6), {1, 6}), tensor(iota(6), {1, 2, 3})},
       "chunks differ in their trailing dimensions: [1, 6] and [1, 2, 3]"},
      {"ragged", {tensor({1, 2, 3}, {2, 2})}, "a chunk gave a tensor of shape [2, 2] holding 3 values"},
      {"no dimensions among wide rows", {tensor(iota(4), {2, 2}), tensor({9}, {})},
       "chunks differ in their trailing dimensions: [2, 2] and []"},
      {"wide rows after no dimensions", {tensor({9}, {}), tensor(iota(4), {2, 2})},
       "chunks differ in their trailing dimensions: [] and [2, 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = materialize_buffer(c.chunks);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), VelaError::other(c.error));
  }
}

// ---------------------------------------------------------------- join_stream_outputs

TEST(JoinStreamOutputs, ListsJoinInOrderAndSingleOutputsComeBackAsTheyAre) {
  const Value dict = jdoc(R"({"rows": [1.0]})");
  const Value object = Value::object({1, 2, 3});
  struct Case {
    const char* name;
    std::vector<Value> outputs;
    Value joined;
  };
  // When any output is a JSON list, every chunk becomes list entries, and tensor rows become
  // numbers or nested lists: [2, 2] becomes [[1.0, 2.0], [3.0, 4.0]]. Outputs with zero rows,
  // tensor or empty list, are skipped; when none has rows, the result is the first output, [0, 0].
  // A single non-list output, such as a dict, an object or a scalar, comes back as it is, and
  // all-tensor outputs join along rows.
  const Case cases[] = {
      {"nothing", {}, Value()},
      {"text per row", {jdoc(R"(["a"])"), jdoc(R"(["b", "c"])")}, jdoc(R"(["a", "b", "c"])")},
      {"None among numbers", {tensor({1}, {1}), jdoc("[null]"), tensor({3, 4}, {2})}, jdoc("[1.0, null, 3.0, 4.0]")},
      {"rows of a matrix among rows with None",
       {tensor({1, 2, 3, 4}, {2, 2}), jdoc("[[5.0, null]]"), tensor({}, {0, 0})},
       jdoc("[[1.0, 2.0], [3.0, 4.0], [5.0, null]]")},
      {"a column keeps its rows", {jdoc(R"([["x"]])"), tensor({2}, {1, 1})}, jdoc(R"([["x"], [2.0]])")},
      {"lists of lists and objects stay whole", {jdoc(R"([{"k": [1]}])"), jdoc(R"([[true, "t"]])")},
       jdoc(R"([{"k": [1]}, [true, "t"]])")},
      {"a single dict", {dict}, dict},
      {"a single object (a barrier's result)", {object}, object},
      {"a single scalar", {jstr("x")}, jstr("x")},
      {"a single list", {jdoc("[1, null]")}, jdoc("[1, null]")},
      {"tensors join as before", {tensor({1, 2}, {1, 2}), tensor({3, 4}, {1, 2})}, tensor({1, 2, 3, 4}, {2, 2})},
      {"one tensor", {tensor({1, 2, 3}, {3, 1})}, tensor({1, 2, 3}, {3, 1})},
      {"chunks without rows add none", {tensor({}, {0, 0}), jdoc(R"(["a"])"), jdoc("[]"), tensor({}, {0})},
       jdoc(R"(["a"])")},
      {"no chunk with rows", {tensor({}, {0, 0}), tensor({}, {0}), jdoc("[]")}, tensor({}, {0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node name only enters error messages, so any name works for joins that succeed.
    auto r = join_stream_outputs(c.outputs, "last");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, c.joined) << r->debug();
  }
}

TEST(JoinStreamOutputs, OutputsWithoutAJoinAreRefused) {
  const std::string head = "the stream's outputs at node `scorer` cannot be joined across chunks: ";
  const std::string tail = "; use a whole forward (stream=False) or end the chain with a barrier filter";
  struct Case {
    const char* name;
    std::vector<Value> outputs;
    std::string why;
  };
  // Dicts, objects, scalars, text, bytes and missing values have no join, and one such output
  // among tensors fails the whole join. A NaN tensor fails when joined with a list, and so does a
  // ragged tensor.
  const Case cases[] = {
      {"a dict per chunk", {jdoc(R"({"a": 1})"), jdoc(R"({"a": 2})")},
       "a chunk gave a dict or another object, which has no join"},
      {"an object per chunk", {Value::object({1}), Value::object({2})},
       "a chunk gave a dict or another object, which has no join"},
      {"a scalar per chunk", {jdoc("1"), jdoc("2")}, "a chunk gave a single value, which has no join"},
      {"text per chunk", {jstr("a"), jstr("b")}, "a chunk gave a single value, which has no join"},
      {"bytes per chunk", {Value::bytes({1}), Value::bytes({2})}, "a chunk gave bytes, which has no join"},
      {"tensors with a dict", {tensor({1}, {1}), jdoc(R"({"a": 1})"), tensor({2}, {1})},
       "a chunk gave a dict or another object, which has no join"},
      {"lists with no value", {jdoc("[1]"), Value()}, "a chunk gave no value, which has no join"},
      {"NaN among lists", {tensor({std::nan("")}, {1}), jdoc("[null]")},
       "a chunk gave numbers that are not finite among lists"},
      {"a ragged matrix among lists", {tensor({1, 2, 3}, {2, 2}), jdoc("[null]")},
       "a chunk gave a tensor of shape [2, 2] holding 3 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same outputs fail under both framings with the same reason; only the head and tail of
    // the message change.
    auto r = join_stream_outputs(c.outputs, "scorer");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), VelaError::other(head + c.why + tail));
    // The chunks a barrier held are named by the barrier.
    auto held = join_stream_outputs(c.outputs, "fit_all", JoinOf::BarrierChunks);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error(), VelaError::other("the chunks held for the barrier at node `fit_all` cannot be joined: " +
                                             c.why + "; use a whole forward (stream=False)"));
  }
}

}  // namespace
}  // namespace vela::runtime
