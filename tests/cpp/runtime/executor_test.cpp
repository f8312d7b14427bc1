/*
 * Tests the runtime executor: execute_node running one filter, run_interruptibly, the input chosen
 * for a node by resolve_input, and the plan interpreter reached through PlanRig::go or execute.
 * Each test builds a Rig whose context, filter library, memory cache and recorded event lines come
 * from runtime_support. Event lines read "Started <id> <kind>", "Completed <id> <output>" or
 * "Failed <id>: <error>". completion_order is the sequence in which the context stored values.
 * Most cases are tables run under SCOPED_TRACE, each on a fresh Rig so that events and stored
 * values do not carry over.
 */
#include "runtime/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "compiler/compiler.h"
#include "core/log.h"
#include "runtime/cache_memory.h"
#include "runtime_support.h"

namespace vela::runtime {
namespace {

using namespace testing;
using compiler::ExecutionPlan;
using Strings = std::vector<std::string>;
namespace plan = compiler::plan;
using Rig = PlanRig;

// ---------------------------------------------------------------- nodes

TEST(ExecuteNode, RunsTheFilterAndReportsStartThenCompletion) {
  Rig r;
  auto f = make_filter(core::FilterKind::Trainable);
  f->on_forward = [](const Value&, const std::optional<Value>&) -> core::Result<Value> { return jdoc("[1,2]"); };
  r.library.register_filter("a", f);
  // Storing __input__ first is why completion_order later lists it ahead of `a`.
  r.ctx.set("__input__", tensor({1}, {1}));

  ASSERT_TRUE(execute_node("a", r.ctx, r.library).ok());
  // The Started line carries the filter's kind, and the Completed line carries the output it
  // stored.
  EXPECT_EQ(r.events.lines(), (Strings{"Started a Trainable", "Completed a Json([1,2])"}));
  EXPECT_EQ(r.ctx.completion_order(), (Strings{"__input__", "a"}));
  EXPECT_EQ(r.at("a"), jdoc("[1,2]"));
}

TEST(ExecuteNode, PassesTheFittedStateOrEmpty) {
  Rig r;
  auto f = make_filter();
  r.library.register_filter("a", f);
  // No state has been set yet, so the filter should receive a present but Empty state, not
  // std::nullopt.
  ASSERT_TRUE(execute_node("a", r.ctx, r.library).ok());
  r.library.set_state("a", jstr("fitted"));
  ASSERT_TRUE(execute_node("a", r.ctx, r.library).ok());

  auto seen = f->states_seen();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0].has_value());
  EXPECT_TRUE(seen[0]->is_empty());
  EXPECT_EQ(seen[1], jstr("fitted"));
  // Each execution stores its output again, so running `a` twice records it twice.
  EXPECT_EQ(r.ctx.completion_order(), (Strings{"a", "a"})) << "a re-run stores again";
}

TEST(ExecuteNode, UnknownNodeFailsWithoutEvents) {
  Rig r;
  // The id is looked up before anything is reported, so an unknown node emits no Started line.
  auto st = execute_node("ghost", r.ctx, r.library);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "node `ghost` not found in graph");
  EXPECT_TRUE(r.events.lines().empty());
  EXPECT_TRUE(r.ctx.completion_order().empty());
}

TEST(ExecuteNode, FailuresAreReportedOnceAndStoreNothing) {
  struct Case {
    const char* name;
    core::FilterPtr filter;
    VelaError expected;
  };
  // A thrown text is a panic whose payload is that text.
  auto throws_string = make_filter();
  throws_string->on_forward = [](const Value&, const std::optional<Value>&) -> core::Result<Value> {
    throw std::string("bad row 3");
  };
  auto throws_literal = make_filter();
  throws_literal->on_forward = [](const Value&, const std::optional<Value>&) -> core::Result<Value> {
    throw "no model";
  };
  // Every thrown value becomes an execution error at node `a` whose text follows "filter panicked:
  // ": an exception's message, a thrown std::string or C string as its text, or "unknown panic"
  // for the case labelled non-standard. A returned error is passed on unchanged, without that
  // wrapping.
  const Case cases[] = {
      {"std exception", throwing("index out of range"),
       VelaError::execution("a", "filter panicked: index out of range")},
      {"thrown string", throws_string, VelaError::execution("a", "filter panicked: bad row 3")},
      {"thrown literal", throws_literal, VelaError::execution("a", "filter panicked: no model")},
      {"non-standard throw", throwing(""), VelaError::execution("a", "filter panicked: unknown panic")},
      {"returned error", erroring(VelaError::schema_mismatch("f64", "str")),
       VelaError::schema_mismatch("f64", "str")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.library.register_filter("a", c.filter);
    auto st = execute_node("a", r.ctx, r.library);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.expected);
    // Exactly one Failed line follows Started, and it carries the same display text the caller
    // receives.
    EXPECT_EQ(r.events.lines(), (Strings{"Started a Stateless", "Failed a: " + c.expected.display()}));
    EXPECT_TRUE(r.ctx.completion_order().empty());
    // A failed node leaves no slot behind, so later nodes cannot read a partial output.
    EXPECT_EQ(r.ctx.slot("a"), nullptr);
  }
}

// Records log events and spans.
class LogCapture final : public core::log::Sink {
 public:
  std::vector<std::string> lines;
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void event(const core::log::Event& e) override {
    // The level is written as its integer value; in the expectations below, 1 marks the ordinary
    // failure logs and 4 the ones lowered to debug.
    std::string s = std::string(e.target) + " " + std::to_string(static_cast<int>(e.level)) + " " + e.message;
    for (const auto& f : e.fields) s += " " + f.name + "=" + f.value;
    lines.push_back(s);
  }
  void enter_span(core::log::Level, std::string_view name, const std::vector<core::log::LogField>& fields) override {
    std::string s = "enter " + std::string(name);
    for (const auto& f : fields) s += " " + f.name + "=" + f.value;
    lines.push_back(s);
  }
  void exit_span(core::log::Level, std::string_view name) override { lines.push_back("exit " + std::string(name)); }
};

TEST(ExecuteNode, LogsInsideItsSpan) {
  auto sink = std::make_shared<LogCapture>();
  core::log::set_sink(sink);
  Rig r;
  r.library.register_filter("ok", constant(Value()));
  r.library.register_filter("bad", throwing("boom"));
  (void)execute_node("ok", r.ctx, r.library);
  (void)execute_node("bad", r.ctx, r.library);
  core::log::set_sink(nullptr);

  // Every execution is wrapped in an execute_node span carrying node_id. A panic logs twice inside
  // that span: once for the panic and once for the failure with the full error display.
  EXPECT_EQ(sink->lines, (Strings{
                             "enter execute_node node_id=ok",
                             "exit execute_node",
                             "enter execute_node node_id=bad",
                             "vela::runtime::executor 1 filter panicked: boom node_id=bad",
                             "vela::runtime::executor 1 node execution failed node_id=bad "
                             "error=execution error at node `bad`: filter panicked: boom",
                             "exit execute_node",
                         }));

  // A caller that reports its run's outcome itself gets the node's failure
  // at DEBUG only (a panic stays an error).
  sink->lines.clear();
  // The sink was removed at the end of the first half, so it is installed again before logging
  // resumes.
  core::log::set_sink(sink);
  r.library.register_filter("refused", erroring(VelaError::other("no")));
  {
    // CallerReportsFailures acts only while it is in scope: the first run logs the failure at 4,
    // and the run after the block logs it at 1 again.
    const CallerReportsFailures reported;
    (void)execute_node("refused", r.ctx, r.library);
  }
  (void)execute_node("refused", r.ctx, r.library);
  core::log::set_sink(nullptr);
  EXPECT_EQ(sink->lines, (Strings{
                             "enter execute_node node_id=refused",
                             "vela::runtime::executor 4 node execution failed node_id=refused error=no",
                             "exit execute_node",
                             "enter execute_node node_id=refused",
                             "vela::runtime::executor 1 node execution failed node_id=refused error=no",
                             "exit execute_node",
                         }));
}

// A host poll that fails while the work runs: the work is told to stop and
// its thread joined, and the failure reaches the caller (the process goes on).
std::optional<VelaError> failing_poll() { throw std::runtime_error("poll failed"); }

TEST(RunInterruptibly, AFailingPollStopsAndJoinsTheWorkBeforeItGoesOn) {
  // The poll is process-wide, so the test must clear it afterwards or later tests would inherit
  // the throwing poll.
  set_interrupt_poll(failing_poll);
  std::atomic<bool> saw_stop{false};
  // The work spins until `stop` is set, so the exception can only reach EXPECT_THROW after the
  // work has seen the stop and finished.
  EXPECT_THROW(run_interruptibly([&](const std::atomic<bool>& stop) {
                 while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 saw_stop = true;
               }),
               std::runtime_error);
  set_interrupt_poll(nullptr);
  EXPECT_TRUE(saw_stop) << "the work ended before the call returned";
}

// ---------------------------------------------------------------- inputs

TEST(ResolveInput, ChoosesByPredecessors) {
  core::Graph g;
  // In the graph, `one` has a single predecessor p, `two` has p and q, `dup` has p through two
  // edges, and `root` has none.
  for (const char* id : {"p", "q", "one", "two", "dup", "root"}) g.add_node(core::Node::filter_with_id(id, "F"));
  g.add_edge(edge("e_0", "p", "one"));
  g.add_edge(edge("e_1", "q", "two"));
  g.add_edge(edge("e_2", "p", "two"));
  g.add_edge(edge("e_3", "p", "dup"));
  g.add_edge(edge("e_4", "p", "dup"));

  // A context built with a null bus and no transport; only its graph info matters for resolving
  // inputs.
  Context ctx = Context(nullptr, "r").with_graph_info(GraphInfo::from_graph(g));
  EXPECT_TRUE(resolve_input("root", ctx).is_empty()) << "nothing stored yet";
  EXPECT_TRUE(resolve_input("one", ctx).is_empty()) << "predecessor has not run";
  // With several predecessors the input is an object, so it is `{}` rather than Empty even when
  // none has run.
  EXPECT_EQ(resolve_input("two", ctx), jdoc("{}")) << "several predecessors, none run";

  ctx.set("__input__", jstr("in"));
  EXPECT_EQ(resolve_input("root", ctx), jstr("in"));
  ctx.set("p", tensor({1, 2}, {2}));
  // A node without predecessors takes the most recently stored value, here p rather than
  // __input__.
  EXPECT_EQ(resolve_input("root", ctx), tensor({1, 2}, {2})) << "the last completed value";
  EXPECT_EQ(resolve_input("one", ctx), tensor({1, 2}, {2}));
  // Several predecessors give an object keyed by predecessor id, each value in its typed JSON form
  // with `type` and `data`.
  EXPECT_EQ(resolve_input("two", ctx), jdoc(R"({"p":{"type":"Tensor","data":{"values":[1.0,2.0],"shape":[2]}}})"));
  EXPECT_EQ(resolve_input("dup", ctx), jdoc(R"({"p":{"type":"Tensor","data":{"values":[1.0,2.0],"shape":[2]}}})"))
      << "two edges from one source: one member";

  ctx.set("q", Value());
  // An Empty predecessor value still gets a member, written as {"type":"Empty"}; comparing through
  // to_json keeps member order out of the check.
  EXPECT_EQ(resolve_input("two", ctx).to_json(),
            jdoc(R"({"p":{"type":"Tensor","data":{"values":[1.0,2.0],"shape":[2]}},"q":{"type":"Empty"}})")
                .to_json());

  // A member keeps NaN and the infinities as floats, as the value holds them.
  ctx.set("p", tensor({INFINITY, -INFINITY, NAN}, {3}));
  // The expected text lists the keys alphabetically and spells the non-finite numbers as Infinity,
  // -Infinity and NaN.
  EXPECT_EQ(resolve_input("two", ctx).doc().to_json_with_non_finite(),
            R"({"p":{"data":{"shape":[3],"values":[Infinity,-Infinity,NaN]},"type":"Tensor"},"q":{"type":"Empty"}})");
}

TEST(ResolveValue, OnlyMaterialisedSlotsHoldValues) {
  EXPECT_EQ(resolve_value(core::VirtualValue::materialized(jstr("x"))), jstr("x"));
  // A spilled slot yields no value from resolve_value, even though a key and schema describe it.
  EXPECT_FALSE(resolve_value(core::VirtualValue::spilled(core::Schema{}, core::CacheKey())).has_value());
}

// ---------------------------------------------------------------- plans

TEST(Interpreter, SequenceStopsAtTheFirstFailureKeepingEarlierOutputs) {
  Rig r;
  r.library.register_filter("a", constant(jstr("A")));
  r.library.register_filter("b", erroring(VelaError::other("no")));
  r.library.register_filter("c", constant(jstr("C")));
  // The sequence returns b's error as it is, and never starts c.
  auto st = r.go(seq({exec("a"), exec("b"), exec("c")}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), VelaError::other("no"));
  EXPECT_EQ(r.ctx.completion_order(), (Strings{"a"}));
  EXPECT_EQ(r.events.lines(), (Strings{"Started a Stateless", "Completed a Json(\"A\")", "Started b Stateless",
                                       "Failed b: no"}));
}

TEST(Interpreter, CompositeRunsItsNodesInOrderAndEmptyDoesNothing) {
  Rig r;
  r.library.register_filter("a", adder(1));
  r.library.register_filter("b", adder(10));
  r.ctx.set("__input__", tensor({0}, {1}));
  // adder(1) turns input 0 into 1, and then b receives that latest value and adds 10, giving 11.
  ASSERT_TRUE(r.go(plan::Composite{{"a", "b"}}).ok());
  ASSERT_TRUE(r.go(plan::Composite{}).ok());
  // An empty Composite and an empty plan both succeed and store nothing, so completion_order stays
  // three entries long.
  ASSERT_TRUE(r.go(ExecutionPlan::empty()).ok());
  EXPECT_EQ(r.at("b"), tensor({11}, {1}));
  EXPECT_EQ(r.ctx.completion_order(), (Strings{"__input__", "a", "b"}));
}

TEST(Interpreter, CachedStepsReadTheCacheWithoutTheFilter) {
  Rig r;
  auto f = constant(jstr("computed"));
  r.library.register_filter("a", f);
  const core::CacheKey key = core::CacheKey::hash_data("a-output");
  ASSERT_TRUE(r.cache.put(key, jstr("cached")).ok());

  // A Cached step stores the cached value under the node id and never calls the filter's forward.
  ASSERT_TRUE(r.go(plan::Cached{"a", key}).ok());
  EXPECT_EQ(r.at("a"), jstr("cached"));
  EXPECT_EQ(f->forwards.load(), 0);
  // take() empties the recorded events, so exactly one NodeCacheHit and no Started or Completed
  // lines were emitted.
  auto events = r.events.take();
  ASSERT_EQ(events.size(), 1u);
  const auto* hit = events[0].get_if<core::NodeCacheHit>();
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->run_id, "run_1");
  EXPECT_EQ(hit->key, key);
  EXPECT_EQ(hit->tier, core::CacheTier::Memory);

  // A key that is not in the cache is an error, and nothing is stored for `b`.
  auto miss = r.go(plan::Cached{"b", core::CacheKey::hash_data("other")});
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().display(), "cache error: expected cached value for node `b` not found");
  EXPECT_EQ(r.ctx.slot("b"), nullptr);

  Rig broken;
  FailingCache failing;
  // An error raised by the cache itself reaches the caller unchanged.
  auto err = execute(plan::Cached{"a", key}, broken.ctx, broken.library, failing);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), VelaError::cache("disk gone"));
}

// A body node that outputs the given values one per run, then repeats the last.
std::shared_ptr<TestFilter> script(std::vector<Value> outputs) {
  auto f = make_filter();
  // The counter is shared, so every copy of the lambda advances the same position. Each call
  // returns the next output, and once past the end it keeps returning the last one.
  auto n = std::make_shared<size_t>(0);
  f->on_forward = [outputs, n](const Value&, const std::optional<Value>&) -> core::Result<Value> {
    size_t i = std::min((*n)++, outputs.size() - 1);
    return outputs[i];
  };
  return f;
}

TEST(Interpreter, LoopStopsOnFinishedValuesOrAtItsLimit) {
  struct Case {
    const char* name;
    std::vector<Value> outputs;
    std::optional<uint64_t> max;
    int runs;
    bool event;
  };
  const Value go = jstr("go");
  // After each run the loop ends on the text "stop" or "done", on Empty, on JSON true, or on an
  // object whose `done` member is boolean true. Other text, false, a non-boolean `done` and a
  // tensor keep it going until the limit, which is 100 when none is given.
  const Case cases[] = {
      {"stop text at run 3", {go, go, jstr("stop")}, std::nullopt, 3, true},
      {"done text", {jstr("done")}, 5, 1, true},
      {"Empty", {go, Value()}, 5, 2, true},
      {"true", {jdoc("true")}, 5, 1, true},
      {"done member", {jdoc(R"({"done":true})")}, 5, 1, true},
      {"done member not a boolean", {jdoc(R"({"done":1})")}, 4, 4, false},
      {"false", {jdoc("false")}, 4, 4, false},
      {"other text", {jstr("Done")}, 4, 4, false},
      {"tensor", {tensor({0}, {1})}, 4, 4, false},
      {"stop test after the last run too", {go, go, jstr("stop")}, 3, 3, true},
      {"default limit", {go}, std::nullopt, 100, false},
      {"limit zero", {jstr("stop")}, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto body = script(c.outputs);
    r.library.register_filter("body", body);
    ASSERT_TRUE(r.go(plan::Loop{"loop", exec("body"), c.max}).ok());
    EXPECT_EQ(body->forwards.load(), c.runs);
    std::vector<std::string> lines = r.events.lines();
    // Each run adds a Started and a Completed line, and only a loop ended by its body adds one
    // more. For example, "stop text at run 3" expects 2 * 3 + 1 = 7 lines, and "limit zero"
    // expects none.
    EXPECT_EQ(lines.size(), static_cast<size_t>(2 * c.runs + (c.event ? 1 : 0)));
    // The case with limit 3 shows that the stop test still applies after the final allowed run and
    // still produces the termination event.
    if (c.event) EXPECT_EQ(lines.back(), "Completed loop Loop terminated at iteration " + std::to_string(c.runs));
  }
}

TEST(Interpreter, LoopBodyFailureEndsTheLoop) {
  Rig r;
  r.library.register_filter("body", erroring(VelaError::other("bad")));
  // A failure in the body ends the loop at once, and the body's error is returned unchanged.
  auto st = r.go(plan::Loop{"loop", exec("body"), 10});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), VelaError::other("bad"));
}

TEST(Interpreter, PlansNestedBeyondTheLimitAreRefusedBeforeAnythingRuns) {
  const std::string refused = "plan nests 100000 levels deep; at most " + std::to_string(kMaxPlanDepth) + " can run";
  for (Nest kind : {Nest::Loop, Nest::Branch, Nest::Sequence}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Rig r;
    auto leaf = constant(jstr("done"));
    r.library.register_filter("leaf", leaf);
    r.library.register_filter("branch", constant(jstr("go")));
    r.library.register_filter("other", constant(jstr("other")));

    // The deepest plans allowed run, on this thread and on a branch's.
    auto st = r.go(nested(kind, kMaxPlanDepth));
    ASSERT_TRUE(st.ok()) << st.error().display();
    EXPECT_EQ(leaf->forwards.load(), 1);
    // Wrapping in par adds a level, so the branch's plan gets one level less to stay at the limit.
    ASSERT_TRUE(r.go(par({nested(kind, kMaxPlanDepth - 1), exec("other")})).ok());
    EXPECT_EQ(leaf->forwards.load(), 2);

    EXPECT_FALSE(r.events.lines().empty());  // taken: what follows must add none
    EXPECT_EQ(r.go(nested(kind, kMaxPlanDepth + 1)).error(),
              VelaError::other("plan nests " + std::to_string(kMaxPlanDepth + 1) + " levels deep; at most " +
                               std::to_string(kMaxPlanDepth) + " can run"));
    EXPECT_EQ(r.go(nested(kind, 100000)).error(), VelaError::other(refused));
    // The sequence, the par and the 99998 nested levels make 100000, so the check counts every
    // kind of nesting and not only the kind being tested.
    EXPECT_EQ(r.go(seq({exec("other"), par({exec("other"), nested(kind, 99998)})})).error(),
              VelaError::other(refused));
    std::vector<ExecutionPlan> branches;
    branches.push_back(nested(kind, 100000));
    // Calling execute_parallel directly applies the same depth check to each branch.
    EXPECT_EQ(execute_parallel(branches, r.ctx, r.library, r.cache).error(), VelaError::other(refused));
    // No events and no further leaf runs show that the refusals happened before any node executed.
    EXPECT_EQ(r.events.lines(), Strings{});
    EXPECT_EQ(leaf->forwards.load(), 2);
  }
}

TEST(Interpreter, TheDeepestPlanMessagePackCarriesCanRun) {
  // Two of the reader's 1023 levels per plan level: no plan that arrives in
  // a serialised form is refused for its depth.
  const ExecutionPlan deepest = nested(Nest::Loop, 511);
  // 511 loop levels round-trip through MessagePack, while 512 fail in the reader itself, so
  // anything that deserialises can be within the interpreter's limit.
  auto read = ExecutionPlan::from_msgpack(deepest.to_msgpack());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(ExecutionPlan::from_msgpack(nested(Nest::Loop, 512).to_msgpack()).ok());
  Rig r;
  auto leaf = constant(jstr("done"));
  r.library.register_filter("leaf", leaf);
  auto st = r.go(read.value());
  EXPECT_TRUE(st.ok()) << st.error().display();
  EXPECT_EQ(leaf->forwards.load(), 1);
}

TEST(Interpreter, GraphsThatCompileTooDeepAreRefused) {
  // Each loop node's body is the plan of the next: a chain of N loop nodes
  // compiles into a plan N + 2 levels deep (a sequence, the loops, an Empty
  // body at the end).
  for (size_t n : {kMaxPlanDepth - 2, kMaxPlanDepth + 100}) {
    SCOPED_TRACE(n);
    core::Graph g;
    for (size_t k = 0; k < n; ++k) {
      core::Node node = core::Node::filter_with_id("n" + std::to_string(k), "loop");
      node.kind = core::NodeKind::loop(1);
      g.add_node(std::move(node));
      // Each node after the first gets an edge from the one before it, making a single chain.
      if (k) g.add_edge(edge("e" + std::to_string(k), "n" + std::to_string(k - 1), "n" + std::to_string(k)));
    }
    Rig r;
    auto compiled = compiler::compile(g, r.library);
    ASSERT_TRUE(compiled.ok()) << compiled.error().display();
    EXPECT_EQ(compiled.value().plan.depth(), n + 2);
    auto st = r.go(compiled.value().plan);
    if (n + 2 <= kMaxPlanDepth) {
      EXPECT_TRUE(st.ok()) << st.error().display();
    } else {
      EXPECT_EQ(st.error(), VelaError::other("plan nests " + std::to_string(n + 2) + " levels deep; at most " +
                                             std::to_string(kMaxPlanDepth) + " can run"));
    }
  }
}

TEST(Interpreter, BranchChoosesTheArmByLabel) {
  struct Case {
    const char* name;
    Value selector;
    std::vector<std::string> labels;
    std::string chosen;  // the arm label (each arm runs a node of that name)
  };
  // The selector matches an arm by its text or by a text `branch` member. Without a match it takes
  // an `else` arm when one is present (the table puts else ahead of default), otherwise a
  // `default` arm, otherwise the first. Numbers, null and a non-text `branch` choose "true", and
  // JSON false chooses "false". Tensors and Empty take the first arm even when a "default" or
  // "true" arm exists.
  const Case cases[] = {
      {"text", jstr("x"), {"a", "x"}, "x"},
      {"branch member", jdoc(R"({"branch":"x"})"), {"a", "x"}, "x"},
      {"default when unmatched", jdoc(R"({"branch":"x"})"), {"a", "default"}, "default"},
      {"else before default", jstr("zzz"), {"a", "else", "default"}, "else"},
      {"first arm otherwise", jstr("zzz"), {"a", "b"}, "a"},
      {"number means true", jdoc("1"), {"false", "true"}, "true"},
      {"false", jdoc("false"), {"true", "false"}, "false"},
      {"null means true", jdoc("null"), {"false", "true"}, "true"},
      {"member not text", jdoc(R"({"branch":3})"), {"a", "true"}, "true"},
      {"tensor takes the first arm", tensor({1}, {1}), {"a", "default"}, "a"},
      {"Empty takes the first arm", Value(), {"a", "true"}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.library.register_filter("sel", constant(c.selector));
    std::vector<plan::Arm> arms;
    for (const std::string& label : c.labels) {
      arms.push_back({label, exec("arm_" + label)});
      r.library.register_filter("arm_" + label, constant(jstr(label)));
    }
    ASSERT_TRUE(r.go(plan::Branch{"sel", std::move(arms)}).ok());
    auto lines = r.events.lines();
    // Five lines: the selector's Started and Completed, a Completed naming the chosen arm, and the
    // arm's Started and Completed. Only indexes 0, 2 and 3 are checked.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Started sel Stateless");
    EXPECT_EQ(lines[2], "Completed sel Branch selected: " + c.chosen);
    EXPECT_EQ(lines[3], "Started arm_" + c.chosen + " Stateless");
  }
}

TEST(Interpreter, BranchWithoutArmsRunsOnlyTheSelector) {
  Rig r;
  r.library.register_filter("sel", constant(jstr("x")));
  ASSERT_TRUE(r.go(plan::Branch{"sel", {}}).ok());
  // Without arms no "Branch selected" line appears; the selector's own Completed line is all that
  // follows Started.
  EXPECT_EQ(r.events.lines(), (Strings{"Started sel Stateless", "Completed sel Json(\"x\")"}));

  Rig failing;
  failing.library.register_filter("sel", erroring(VelaError::other("no")));
  // A failing selector fails the whole branch before any arm can run.
  EXPECT_FALSE(failing.go(plan::Branch{"sel", {{"a", exec("a")}}}).ok());
}

TEST(Interpreter, RemoteWithoutTransportRunsItsInnerPlanHere) {
  Rig r;
  r.library.register_filter("n", constant(jstr("local")));
  plan::Remote inner{"n", core::RemoteTarget::tag("gpu"), exec("n")};
  // With no transport, both the outer and the inner Remote fall through to running node n here.
  ASSERT_TRUE(r.go(plan::Remote{"n", core::RemoteTarget::worker_id("w"), ExecutionPlan(inner)}).ok());
  EXPECT_EQ(r.events.lines(), (Strings{"Started n Stateless", "Completed n Json(\"local\")"}));
  EXPECT_EQ(r.at("n"), jstr("local"));
}

TEST(Interpreter, RemoteWithTransportSendsTheFirstPredecessorsValue) {
  core::Graph g;
  for (const char* id : {"p", "q", "n", "root"}) g.add_node(core::Node::filter_with_id(id, "F"));
  g.add_edge(edge("e_0", "p", "n"));
  g.add_edge(edge("e_1", "q", "n"));
  auto transport = std::make_shared<RecordingTransport>();

  Rig r;
  // The context is replaced so that it carries the graph and a transport; the run id stays
  // "run_1".
  r.ctx = Context(r.events.bus(), "run_1").with_graph_info(GraphInfo::from_graph(g)).with_transport(transport);
  auto local = constant(jstr("local"));
  r.library.register_filter("n", local);
  r.ctx.set("q", jstr("q"));
  // q is stored before p, yet p is sent because its edge e_0 comes first, so the choice follows
  // edge order and not completion order.
  r.ctx.set("p", jstr("p"));

  ASSERT_TRUE(r.go(plan::Remote{"n", core::RemoteTarget::tag("gpu"), exec("n")}).ok());
  ASSERT_TRUE(r.go(plan::Remote{"root", core::RemoteTarget::tag("gpu"), exec("root")}).ok());
  EXPECT_EQ(local->forwards.load(), 0) << "the inner plan is not run";
  EXPECT_TRUE(r.events.lines().empty());
  EXPECT_EQ(r.at("n"), jstr("remote"));
  // The transport's answer is stored as the node's output, so n and root follow q and p in
  // completion order.
  EXPECT_EQ(r.ctx.completion_order(), (Strings{"q", "p", "n", "root"}));
  auto calls = transport->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].input, jstr("p"));
  // root has no predecessors, so its call carries Empty.
  EXPECT_TRUE(calls[1].input.is_empty()) << "no predecessor entry: no input";

  transport->answer = VelaError::other("remote: down");
  // A failure answered by the transport is returned to the caller unchanged.
  auto st = r.go(plan::Remote{"n", core::RemoteTarget::tag("gpu"), exec("n")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), VelaError::other("remote: down"));
}

}  // namespace
}  // namespace vela::runtime
