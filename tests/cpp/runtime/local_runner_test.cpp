/*
 * Tests LocalRunner's fit and forward over execution plans. Each test builds a Runner, registers
 * test filters under ids, runs a plan, and checks several results: the output, the fit map, the
 * cache, the filters' call counters and the event lines. In the fit map, an id holds that node's
 * output, `__input_<id>` holds the input a chain started from, and `__state_<id>` holds a fitted
 * state. Fit and forward receive the same library, cache and bus on every call, so states cached
 * by one call are seen by the next one in the same test.
 */
#include "runtime/local_runner.h"

#include <gtest/gtest.h>

#include <cmath>

#include "runtime/cache_memory.h"
#include "runtime_support.h"

namespace vela::runtime {
namespace {

using namespace testing;
using compiler::ExecutionPlan;
using Strings = std::vector<std::string>;
namespace plan = compiler::plan;

// Keeps the bus, library and cache alive across calls, so a later fit in the same test can hit the
// cache filled by an earlier one.
struct Runner {
  CapturingBus events;
  FilterLibrary library;
  MemoryCache cache;
  LocalRunner runner;

  // Without `y` the fit has no labels, and the state key covers only configuration and input.
  core::Result<FitResult> fit(const ExecutionPlan& p, const Value& x, std::optional<Value> y = std::nullopt) {
    return runner.fit(p, library, cache, events.bus(), x, y);
  }
  core::Result<Value> forward(const ExecutionPlan& p, const Value& x) {
    return runner.forward(p, library, cache, events.bus(), x);
  }
};

// Collects the keys in the map's own iteration order; the expected lists below are alphabetical,
// so the tests depend on that order.
Strings keys(const FitMap& m) {
  Strings out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// a (adder 1) turns [1, 2] into [2, 3]; b is then fitted on that output and adds its state's first
// number.
TEST(LocalRunnerFit, WalksAChainFittingTrainableNodes) {
  Runner r;
  auto a = adder(1);
  auto b = trainable_adder();
  r.library.register_filter("a", a);
  r.library.register_filter("b", b);
  const Value x = tensor({1, 2}, {2});

  // A group without a joint fit is walked as one chain.
  auto fit = r.fit(plan::Composite{{"a", "b"}}, x);
  ASSERT_TRUE(fit.ok()) << fit.error().display();
  // b is fitted on a's output [2, 3]: state [5], output [7, 8].
  EXPECT_EQ(fit->output, tensor({7, 8}, {2}));
  // Walked as one chain, only the chain's first node gets an `__input_` entry; b's input is a's
  // output and is not stored twice.
  EXPECT_EQ(keys(fit->fit_map), (Strings{"__input_a", "__state_b", "a", "b"}));
  EXPECT_EQ(fit->fit_map.at("__input_a"), x);
  EXPECT_EQ(fit->fit_map.at("a"), tensor({2, 3}, {2}));
  EXPECT_EQ(fit->fit_map.at("__state_b"), tensor({5}, {1}));
  // A stateless adder is only run forward, never fitted.
  EXPECT_EQ(a->fits.load(), 0);
  EXPECT_EQ(r.library.get_state("b"), nullptr) << "the runner never writes the library";

  auto lines = r.events.lines();
  // One start and one completion per node; only the first three lines are compared, since the last
  // one holds b's output summary.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Started a Stateless");
  EXPECT_EQ(lines[1], "Completed a Tensor(shape=[2], len=2)");
  EXPECT_EQ(lines[2], "Started b Trainable");
}

// A stateless filter is handed an empty value as its state; an opaque one gets whatever the
// library holds for its id and is not fitted.
TEST(LocalRunnerFit, StatelessNodesGetTheLibraryStateOrEmpty) {
  Runner r;
  auto a = make_filter();
  auto b = make_filter(core::FilterKind::Opaque);
  r.library.register_filter("a", a);
  r.library.register_filter("b", b);
  r.library.set_state("b", jstr("held"));
  ASSERT_TRUE(r.fit(seq({exec("a"), exec("b")}), jstr("x")).ok());
  ASSERT_EQ(a->states_seen().size(), 1u);
  ASSERT_TRUE(a->states_seen()[0].has_value());
  EXPECT_TRUE(a->states_seen()[0]->is_empty());
  EXPECT_EQ(b->states_seen()[0], jstr("held"));
  EXPECT_EQ(b->fits.load(), 0);
}

// The state key is built from the filter's configuration hash, the input and the labels, so
// repeating a fit with the same arguments reuses the stored state.
TEST(LocalRunnerFit, ReusesCachedStatesForTheSameInputAndLabels) {
  Runner r;
  auto t = trainable_adder();
  r.library.register_filter("t", t);
  const Value x = tensor({1, 2}, {2});
  const Value y1 = tensor({10}, {1});
  const Value y2 = tensor({20}, {1});

  ASSERT_TRUE(r.fit(exec("t"), x).ok());
  ASSERT_TRUE(r.fit(exec("t"), x).ok());
  // forward still runs on each fit (two forwards) because only the state is cached, not the node's
  // output.
  EXPECT_EQ(t->fits.load(), 1) << "the second fit takes the state from the cache";
  EXPECT_EQ(t->forwards.load(), 2);
  // Without labels the key is exactly configuration and input.
  auto key = core::CacheKey::for_state(t->config_hash(), core::CacheKey::hash_data(x.to_json()));
  // The stored state is the sum 1 + 2 = 3.
  EXPECT_EQ(r.cache.get(key).value(), tensor({3}, {1}));

  // With labels [10] the state is 1 + 2 + 10 = 13 and with [20] it is 23; the repeat with y1 hits
  // the cache, so two new fits bring the count from 1 to 3.
  auto with_y1 = r.fit(exec("t"), x, y1);
  auto again_y1 = r.fit(exec("t"), x, y1);
  auto with_y2 = r.fit(exec("t"), x, y2);
  ASSERT_TRUE(with_y1.ok() && again_y1.ok() && with_y2.ok());
  EXPECT_EQ(t->fits.load(), 3) << "labels are part of the fitted data";
  EXPECT_EQ(with_y1->fit_map.at("__state_t"), tensor({13}, {1}));
  EXPECT_EQ(again_y1->fit_map.at("__state_t"), tensor({13}, {1}));
  EXPECT_EQ(with_y2->fit_map.at("__state_t"), tensor({23}, {1}));
}

// The state key is taken over the input's and the labels' JSON text, as
// states already in caches were keyed, however large the input. JSON writes
// NaN and both infinities as null: data holding them is keyed by its
// MessagePack form, so fits on such data never share a state.
TEST(LocalRunnerFit, StateKeysAreTakenOverTheJsonText) {
  auto t = trainable_adder();
  // The vector is more than three times `kParallelJsonMin` long, so the input is well past that
  // size. Every eleventh entry is -0.0 and the rest alternate in sign: k=1 gives -1/2, k=2 gives
  // 1/3.
  std::vector<double> big(core::Value::kParallelJsonMin * 3 + 5);
  for (size_t k = 0; k < big.size(); ++k) big[k] = k % 11 == 0 ? -0.0 : (k % 2 ? -1.0 : 1.0) / (k + 1);
  const Value large = tensor(big, {big.size()});
  // Keys out of alphabetical order, a float, a null member and an escaped quote: the key must come
  // from the same JSON text `to_json` writes.
  const Value nested = Value::json(core::Doc::object(
      {{"b", core::Doc::array({core::Doc::f64(0.5), core::Doc::object({{"c", core::Doc::str("\"")}})})},
       {"a", core::Doc()}}));
  auto text_key = [](const Value& v) { return core::CacheKey::hash_data(v.to_json()); };
  struct Case {
    const char* name;
    Value x;
    std::optional<Value> y;
  };
  const Case cases[] = {
      {"large tensor", large, std::nullopt},
      {"nested document with large labels", nested, large},
      {"large tensor with small labels", large, tensor({1}, {1})},
  };
  for (const Case& c : cases) {
    core::CacheKey data = text_key(c.x);
    // With labels, the data key joins the input's text key and the labels' text key through
    // `from_parts`, in that order.
    if (c.y) data = core::CacheKey::from_parts({data.view(), text_key(*c.y).view()});
    EXPECT_EQ(fitted_state_key(*t, c.x, c.y), core::CacheKey::for_state(t->config_hash(), data)) << c.name;
  }
  const Value with_nan = tensor({1, NAN}, {2});
  const Value with_inf = tensor({1, INFINITY}, {2});
  // Both would be written as null in JSON, so only the MessagePack keying keeps them apart; the
  // labels case is checked the same way.
  EXPECT_NE(fitted_state_key(*t, with_nan, std::nullopt), fitted_state_key(*t, with_inf, std::nullopt));
  EXPECT_NE(fitted_state_key(*t, large, with_nan), fitted_state_key(*t, large, tensor({1, -INFINITY}, {2})));
  EXPECT_EQ(fitted_state_key(*t, with_nan, std::nullopt),
            core::CacheKey::for_state(t->config_hash(), core::CacheKey::hash_data(with_nan.to_msgpack())));

  // A joined input holds them in its members: keyed by its MessagePack form
  // too, so inf, NaN and null give three keys.
  auto joined = [](core::Doc member) { return Value::json(core::Doc::object({{"m", std::move(member)}})); };
  // `to_exact_doc` keeps NaN and infinity inside the member, while `to_doc` writes NaN as null,
  // giving a document of only finite numbers and null.
  const Value join_inf = joined(with_inf.to_exact_doc());
  const Value join_nan = joined(with_nan.to_exact_doc());
  const Value join_null = joined(with_nan.to_doc());
  EXPECT_NE(fitted_state_key(*t, join_inf, std::nullopt), fitted_state_key(*t, join_nan, std::nullopt));
  EXPECT_NE(fitted_state_key(*t, join_nan, std::nullopt), fitted_state_key(*t, join_null, std::nullopt));
  EXPECT_EQ(fitted_state_key(*t, join_inf, std::nullopt),
            core::CacheKey::for_state(t->config_hash(), core::CacheKey::hash_data(join_inf.to_msgpack())));
  EXPECT_EQ(fitted_state_key(*t, join_null, std::nullopt),
            core::CacheKey::for_state(t->config_hash(), text_key(join_null)))
      << "a join of finite numbers keeps its key";
}

// A worker's fit: a state in its cache that does not fill its tensor shape
// is a miss, so the node is fitted again and the entry replaced.
TEST(LocalRunnerFit, AStateThatDoesNotFillItsShapeIsFittedAgain) {
  // The cached value claims shape {2, 2}, which needs 4 numbers, but holds 3. The runner must not
  // hand it to forward; it refits and overwrites the entry with [3].
  Runner r;
  auto t = trainable_adder();
  r.library.register_filter("t", t);
  const Value x = tensor({1, 2}, {2});
  const core::CacheKey key = fitted_state_key(*t, x, std::nullopt);
  ASSERT_TRUE(r.cache.put(key, tensor({1, 2, 3}, {2, 2})).ok());
  auto fit = r.fit(exec("t"), x);
  ASSERT_TRUE(fit.ok()) << fit.error().display();
  EXPECT_EQ(t->fits.load(), 1);
  EXPECT_EQ(fit->fit_map.at("__state_t"), tensor({3}, {1}));
  EXPECT_EQ(r.cache.get(key).value(), tensor({3}, {1}));
}

// The runner is used directly so that a cache other than the Runner's memory cache can be passed.
TEST(LocalRunnerFit, CacheFailures) {
  Runner r;
  auto t = trainable_adder();
  r.library.register_filter("t", t);
  LocalRunner runner;

  FailingCache broken;
  // When the cache lookup fails, the fit stops with the cache error before the filter is fitted.
  auto failed = runner.fit(exec("t"), r.library, broken, r.events.bus(), tensor({1}, {1}), std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), VelaError::cache("disk gone"));
  EXPECT_EQ(t->fits.load(), 0);

  // With only puts failing, the lookup is a miss and the node is fitted. The failed store is
  // attempted exactly once and its error dropped.
  FailingCache full(/*only_puts=*/true);
  auto fitted = runner.fit(exec("t"), r.library, full, r.events.bus(), tensor({1}, {1}), std::nullopt);
  ASSERT_TRUE(fitted.ok()) << "a failing put is ignored";
  EXPECT_EQ(full.puts.load(), 1);
}

// A throw inside fit or forward becomes an execution error naming the node. Its text comes from
// `what()` for a std::exception, from the string itself for a thrown std::string, and is "unknown
// panic" for anything else. A returned error passes through unchanged.
TEST(LocalRunnerFit, FailuresEndTheFit) {
  struct Case {
    const char* name;
    core::FilterPtr filter;
    VelaError expected;
  };
  auto fit_throws = trainable_adder();
  fit_throws->on_fit = [](const Value&, const std::optional<Value>&) -> core::Result<Value> {
    throw std::runtime_error("singular matrix");
  };
  auto fit_throws_int = trainable_adder();
  fit_throws_int->on_fit = [](const Value&, const std::optional<Value>&) -> core::Result<Value> { throw 7; };
  auto fit_throws_text = trainable_adder();
  fit_throws_text->on_fit = [](const Value&, const std::optional<Value>&) -> core::Result<Value> {
    throw std::string("rank deficient");
  };
  auto fit_errs = trainable_adder();
  fit_errs->on_fit = [](const Value&, const std::optional<Value>&) -> core::Result<Value> {
    return VelaError::requires_labels();
  };
  const Case cases[] = {
      {"fit panics", fit_throws, VelaError::execution("b", "fit panicked: singular matrix")},
      {"fit panics with a thrown text", fit_throws_text, VelaError::execution("b", "fit panicked: rank deficient")},
      {"fit panics without text", fit_throws_int, VelaError::execution("b", "fit panicked: unknown panic")},
      {"forward panics", throwing("bad shape"), VelaError::execution("b", "forward panicked: bad shape")},
      {"fit returns an error", fit_errs, VelaError::requires_labels()},
      {"forward returns an error", erroring(VelaError::other("nope")), VelaError::other("nope")},
  };
  // The failing filter sits between two stateless ones, so the test shows that nothing after it
  // runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    auto after = make_filter();
    r.library.register_filter("a", make_filter());
    r.library.register_filter("b", c.filter);
    r.library.register_filter("c", after);
    auto fit = r.fit(seq({exec("a"), exec("b"), exec("c")}), jstr("x"));
    ASSERT_FALSE(fit.ok());
    EXPECT_EQ(fit.error(), c.expected);
    EXPECT_EQ(after->forwards.load(), 0);
    auto lines = r.events.lines();
    // The last event is b's start for every case, so the runner emits neither a completion nor a
    // failure event for a node that fails.
    EXPECT_EQ(lines.back(), "Started b " + std::string(core::name(c.filter->meta().kind)))
        << "no completion and no failure event for the failing node";
  }

  // An id absent from the library ends the fit with `node_not_found` for that id.
  Runner missing;
  auto fit = missing.fit(exec("ghost"), jstr("x"));
  ASSERT_FALSE(fit.ok());
  EXPECT_EQ(fit.error(), VelaError::node_not_found("ghost"));
}

// From [0]: a gives [1]; b is fitted on [1] (state [1]) and gives [2]; c adds 100, giving [102].
TEST(LocalRunnerFit, SequencesPassOutputsOnAndCollectEveryStep) {
  Runner r;
  r.library.register_filter("a", adder(1));
  r.library.register_filter("b", trainable_adder());
  r.library.register_filter("c", adder(100));
  auto fit = r.fit(seq({exec("a"), seq({exec("b"), exec("c")})}), tensor({0}, {1}));
  ASSERT_TRUE(fit.ok());
  // b fitted on [1]: state [1]; b gives [2]; c gives [102].
  EXPECT_EQ(fit->output, tensor({102}, {1}));
  // Each step is fitted on its own and records its own input.
  EXPECT_EQ(keys(fit->fit_map), (Strings{"__input_a", "__input_b", "__input_c", "__state_b", "a", "b", "c"}));
  EXPECT_EQ(fit->fit_map.at("__input_b"), tensor({1}, {1}));

  // An empty sequence returns its input as the output and records nothing.
  auto empty = r.fit(seq({}), jstr("x"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->output, jstr("x"));
  EXPECT_TRUE(empty->fit_map.empty());
}

TEST(LocalRunnerFit, CompositeGroupsFitJointlyWhenTheirFilterCan) {
  Runner r;
  auto joint = make_filter(core::FilterKind::Trainable);
  // The joint fit fails only when labels are given and are empty, which the last call in this test
  // uses.
  joint->on_composite = [](const std::vector<std::string>& ids, const Value& x, const std::optional<Value>& y)
      -> std::optional<core::Result<core::CompositeFitOutput>> {
    if (y && y->is_empty()) return core::Result<core::CompositeFitOutput>(VelaError::other("joint fit failed"));
    core::CompositeFitOutput out{jstr("joint of " + std::to_string(ids.size())), {}};
    for (const auto& id : ids) out.states[id] = jstr("s_" + id);
    (void)x;
    return core::Result<core::CompositeFitOutput>(std::move(out));
  };
  r.library.register_filter("p", joint);
  r.library.register_filter("q", trainable_adder());
  r.library.register_filter("after", make_filter());

  auto alone = r.fit(plan::Composite{{"p", "q"}}, jstr("x"));
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(alone->output, jstr("joint of 2"));
  // The joint fit's states fill `__state_p` and `__state_q`; of the two ids, only q gets an output
  // entry.
  EXPECT_EQ(keys(alone->fit_map), (Strings{"__state_p", "__state_q", "q"}));

  auto in_sequence = r.fit(seq({plan::Composite{{"p", "q"}}, exec("after")}), jstr("x"));
  ASSERT_TRUE(in_sequence.ok());
  EXPECT_EQ(in_sequence->output, jstr("joint of 2"));
  EXPECT_EQ(keys(in_sequence->fit_map), (Strings{"__input_after", "__state_p", "__state_q", "after", "q"}));
  // No earlier call took events, so these lines cover both fits: the joint fits emit no node
  // events, and only after's start and completion appear.
  EXPECT_TRUE(r.events.lines() == (Strings{"Started after Stateless", "Completed after Json(\"joint of 2\")"}));

  // `Value()` passes empty labels, which makes the joint fit return its error, and the sequence
  // stops there.
  auto failed = r.fit(seq({plan::Composite{{"p", "q"}}, exec("after")}), jstr("x"), Value());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), VelaError::other("joint fit failed"));
}

// adder sets no `on_composite`, so its `composite_fit` falls back to `Filter`'s. The group is then
// walked: [1] becomes [2] through p, q is fitted on [2] (state [2]) and gives [4].
TEST(LocalRunnerFit, CompositeGroupsWithoutJointFitAreWalked) {
  Runner r;
  auto p = adder(1);
  r.library.register_filter("p", p);
  r.library.register_filter("q", trainable_adder());
  for (const ExecutionPlan& pl : {ExecutionPlan(plan::Composite{{"p", "q"}}), seq({plan::Composite{{"p", "q"}}})}) {
    auto fit = r.fit(pl, tensor({1}, {1}));
    ASSERT_TRUE(fit.ok());
    EXPECT_EQ(fit->output, tensor({4}, {1}));
    EXPECT_EQ(keys(fit->fit_map), (Strings{"__input_p", "__state_q", "p", "q"}));
  }
  // One ask for the bare composite and one for the composite inside a sequence.
  EXPECT_EQ(p->composites.load(), 2) << "asked once per fit";
}

// The four adders run as one chain, a, b, c, d, from [0], so the output is [4] and c sees b's [2]
// rather than the plan input.
TEST(LocalRunnerFit, OtherRootsAreFittedAsOneChainOverTheirNodes) {
  Runner r;
  for (const char* id : {"a", "b", "c", "d"}) r.library.register_filter(id, adder(1));
  auto fit = r.fit(ExecutionPlan::parallel({seq({exec("a"), exec("b")}), seq({exec("c"), exec("d")})}),
                   tensor({0}, {1}));
  ASSERT_TRUE(fit.ok());
  EXPECT_EQ(fit->output, tensor({4}, {1})) << "c takes b's output";
  EXPECT_EQ(fit->fit_map.at("c"), tensor({3}, {1}));
}

// `nested` builds the plan iteratively, so even 100000 levels can be built here. The runner
// refuses it before any filter runs, in both fit and forward.
TEST(LocalRunner, PlansNestedBeyondTheLimitAreRefused) {
  Runner r;
  auto leaf = constant(jstr("done"));
  r.library.register_filter("leaf", leaf);
  const ExecutionPlan deep = nested(Nest::Sequence, 100000);
  const VelaError refused =
      VelaError::other("plan nests 100000 levels deep; at most " + std::to_string(kMaxPlanDepth) + " can run");
  EXPECT_EQ(r.fit(deep, jstr("x")).error(), refused);
  EXPECT_EQ(r.forward(deep, jstr("x")).error(), refused);
  EXPECT_EQ(leaf->forwards.load(), 0);
  // The deepest allowed one is fitted and run.
  EXPECT_EQ(r.fit(nested(Nest::Sequence, kMaxPlanDepth), jstr("x")).value().output, jstr("done"));
  EXPECT_EQ(r.forward(nested(Nest::Sequence, kMaxPlanDepth), jstr("x")).value(), jstr("done"));
}

// With library state [10], a turns [1, 2] into [2, 3] and b adds 10, giving [12, 13].
TEST(LocalRunnerForward, RunsThePlanAndReturnsTheLastCompletedValue) {
  Runner r;
  r.library.register_filter("a", adder(1));
  r.library.register_filter("b", trainable_adder());
  r.library.set_state("b", tensor({10}, {1}));
  auto out = r.forward(seq({exec("a"), exec("b")}), tensor({1, 2}, {2}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, tensor({12, 13}, {2}));
  EXPECT_EQ(r.events.lines().size(), 4u);

  auto nothing = r.forward(ExecutionPlan::empty(), jstr("in"));
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, jstr("in"));

  const core::CacheKey key = core::CacheKey::hash_data("out");
  ASSERT_TRUE(r.cache.put(key, jstr("cached")).ok());
  // A Cached step answers with the value stored under its key.
  EXPECT_EQ(r.forward(plan::Cached{"a", key}, jstr("in")).value(), jstr("cached"));

  r.library.register_filter("bad", throwing("boom"));
  auto failed = r.forward(seq({exec("a"), exec("bad")}), tensor({1}, {1}));
  ASSERT_FALSE(failed.ok());
  // In forward, a throw is reported as "filter panicked", while fit reports it as "forward
  // panicked" or "fit panicked".
  EXPECT_EQ(failed.error(), VelaError::execution("bad", "filter panicked: boom"));
}

// A remote step names its node, then its inner plan names it again. Run in
// process, the node is one step of the chain: fitted once, on its
// predecessor's output.
TEST(LocalRunner, ARemoteStepIsOneStepOfTheChain) {
  Runner r;
  auto b = trainable_adder();
  r.library.register_filter("a", adder(1));
  r.library.register_filter("b", b);
  const ExecutionPlan p = seq({exec("a"), plan::Remote{"b", core::RemoteTarget::tag("gpu"), exec("b")}});
  // The remote's node and its inner step name b twice, but the chain lists b once.
  EXPECT_EQ(chain_node_ids(p), (std::vector<std::string_view>{"a", "b"}));

  auto fit = r.fit(p, tensor({1, 2}, {2}));
  ASSERT_TRUE(fit.ok()) << fit.error().display();
  EXPECT_EQ(b->fits.load(), 1);
  EXPECT_EQ(fit->fit_map.at("__state_b"), tensor({5}, {1})) << "fitted on a's output [2, 3]";
  EXPECT_EQ(fit->output, tensor({7, 8}, {2}));
  EXPECT_EQ(r.events.lines().size(), 4u) << "each node started and completed once";

  r.library.set_state("b", tensor({10}, {1}));
  auto out = r.forward(p, tensor({1, 2}, {2}));
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(*out, tensor({12, 13}, {2})) << "b takes a's output, not nothing";
}

}  // namespace
}  // namespace vela::runtime
