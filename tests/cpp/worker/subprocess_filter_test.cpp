#include "worker/subprocess_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>

#include "python_child_support.h"
#include "runtime/local_runner.h"
#include "runtime/stream_executor.h"

namespace vela::worker {
namespace {

using core::Doc;
using core::Value;
using testing::pickles;
using testing::rows;
using testing::start;

std::shared_ptr<SharedProcess> shared(const std::vector<std::string>& names) {
  auto p = start(names);
  return p ? std::make_shared<SharedProcess>(std::move(p)) : nullptr;
}

std::shared_ptr<SubprocessFilter> filter(const std::string& node_id, std::shared_ptr<SharedProcess> process,
                                         bool trainable = true) {
  return std::make_shared<SubprocessFilter>(node_id, std::move(process), trainable, pickles()[node_id]);
}

TEST(SubprocessFilter, MetaFollowsTheTrainableFlag) {
  VELA_REQUIRE_PYTHON_FILTERS();
  for (bool trainable : {true, false}) {
    SubprocessFilter f("n1", nullptr, trainable, pickles()["identity"]);
    core::FilterMeta m = f.meta();
    EXPECT_EQ(m.name, "n1");
    EXPECT_EQ(m.stream_mode, core::StreamMode::per_chunk());
    EXPECT_FALSE(m.remote_target);
    EXPECT_FALSE(m.input_schema);
    EXPECT_FALSE(m.output_schema);
    EXPECT_TRUE(m.cacheable);
    EXPECT_EQ(m.differentiable, trainable);
    EXPECT_EQ(m.kind, trainable ? core::FilterKind::Trainable : core::FilterKind::Stateless);
  }
}

// Two graphs may use one node id on one worker: the key covers the pickled
// object, so their fitted states and outputs are never shared.
TEST(SubprocessFilter, ConfigHashCoversNodeIdAndPickledObject) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto key = [](const std::string& id, const std::string& pickle) {
    return SubprocessFilter(id, nullptr, true, pickles()[pickle]).config_hash();
  };
  EXPECT_EQ(key("n", "add1"), key("n", "add1"));
  EXPECT_NE(key("n", "add1"), key("n", "add10"));
  EXPECT_NE(key("n", "add1"), key("m", "add1"));
  EXPECT_NE(key("n", "add1"), core::CacheKey::from_parts({"n"}));
  // The runtime keys fitted states by it: a fit of the other object never
  // finds this one's state in the worker's cache.
  const SubprocessFilter one("n", nullptr, true, pickles()["add1"]);
  const SubprocessFilter other("n", nullptr, true, pickles()["add10"]);
  const Value x = rows({1}, 1, 1);
  EXPECT_NE(runtime::fitted_state_key(one, x, std::nullopt), runtime::fitted_state_key(other, x, std::nullopt));
}

TEST(SubprocessFilter, FitForwardAndCompositeFitGoThroughTheSharedChild) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto process = shared({"add1", "describe", "with_state_dict"});
  ASSERT_TRUE(process);
  auto add = filter("add1", process);
  auto describe = filter("describe", process, false);
  const Value x = rows({1, 2, 3, 4}, 2, 2);

  auto state = add->fit(x, std::nullopt);
  ASSERT_TRUE(state.ok()) << state.error().display();
  EXPECT_EQ(state.value(), Value::json(Doc::from_json(R"({"k":1.0})").value()));
  auto out = add->forward(x, state.value());
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out.value(), rows({2, 3, 4, 5}, 2, 2));

  // No state reaches the filter as None, as in process.
  auto seen = describe->forward(x, std::nullopt);
  ASSERT_TRUE(seen.ok()) << seen.error().display();
  EXPECT_EQ(seen.value(), Value::json(Doc::from_json(R"({"state":"NoneType","x":"rows 2x2"})").value()));

  // Composite fit works on the ids it is given, not its own.
  auto composite = describe->composite_fit({"add1", "with_state_dict"}, x, std::nullopt);
  ASSERT_TRUE(composite.has_value());
  ASSERT_TRUE(composite->ok()) << composite->error().display();
  EXPECT_EQ(composite->value().output, rows({2, 3, 4, 5}, 2, 2));
  EXPECT_EQ(composite->value().states.count("with_state_dict"), 1u);
}

// Filters of parallel branches call the child from several threads; the
// shared lock keeps each reply with its own command.
TEST(SubprocessFilter, ConcurrentCallsNeverInterleave) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto process = shared({"add1", "add10", "slow"});
  ASSERT_TRUE(process);
  const std::shared_ptr<SubprocessFilter> filters[] = {filter("add1", process), filter("add10", process),
                                                       filter("slow", process)};
  const double added[] = {1, 10, 0};
  std::vector<std::thread> threads;
  std::vector<std::string> failures(3);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const double v = t * 1000 + i;
        auto out = filters[t]->forward(rows({v}, 1, 1), Value::empty());
        if (!out.ok() || out.value() != rows({v + added[t]}, 1, 1)) {
          failures[t] = out.ok() ? out.value().debug() : out.error().display();
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(SubprocessFilter, ErrorsPassThroughAndAPoisonedLockRefusesEveryCall) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto process = shared({"fail", "identity"});
  ASSERT_TRUE(process);
  auto failing = filter("fail", process);
  auto identity = filter("identity", process);
  const Value x = rows({1}, 1, 1);

  auto out = failing->forward(x, std::nullopt);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().display().starts_with("Python error: bad input\n"));
  // An error result does not poison the lock.
  ASSERT_TRUE(identity->forward(x, std::nullopt).ok());

  // An exception escaping while the lock is held does.
  EXPECT_THROW(
      {
        auto guard = process->lock();
        ASSERT_TRUE(guard.ok());
        throw std::runtime_error("interrupted");
      },
      std::runtime_error);
  for (auto r : {identity->forward(x, std::nullopt), identity->fit(x, std::nullopt)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "process mutex poisoned: poisoned lock: another task failed inside");
  }
  auto composite = identity->composite_fit({"identity"}, x, std::nullopt);
  ASSERT_TRUE(composite.has_value());
  EXPECT_FALSE(composite->ok());
}

// The child lives while any filter of its plan lives, and is shut down,
// killed and reaped when the last one goes.
TEST(SubprocessFilter, LastFilterReleasesTheChild) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto process = shared({"add1", "add10"});
  ASSERT_TRUE(process);
  pid_t pid = 0;
  {
    auto guard = process->lock();
    ASSERT_TRUE(guard.ok());
    pid = guard.value()->pid();
  }
  auto a = filter("add1", process);
  auto b = filter("add10", process);
  process.reset();
  a.reset();
  EXPECT_FALSE(testing::reaped(pid));
  auto out = b->forward(rows({1}, 1, 1), std::nullopt);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out.value(), rows({11}, 1, 1));
  b.reset();
  EXPECT_TRUE(testing::reaped(pid));
}


// The chain's filters over one new child, each with its state (Empty when
// the case gives none).
std::vector<runtime::FittedFilter> fitted(const std::vector<std::string>& names,
                                          const std::map<std::string, Value>& states) {
  auto process = shared(names);
  std::vector<runtime::FittedFilter> out;
  for (const auto& n : names) {
    auto it = states.find(n);
    out.push_back({n, filter(n, process), std::make_shared<const Value>(it == states.end() ? Value() : it->second)});
  }
  return out;
}

std::string outcome_text(const core::Result<Value>& r) {
  return r.ok() ? "value " + r.value().to_json() : "error " + r.error().display();
}

// A chain forwards in as few exchanges as it can, but every chunk comes out
// exactly as from each filter in turn: outputs the worker converts between
// two filters (integers, NumPy arrays, NaN, tuples, documents) and failures,
// tracebacks included, are the same.
TEST(SubprocessChain, ForwardsAsEachFilterInTurnWould) {
  VELA_REQUIRE_PYTHON_FILTERS();
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::vector<std::string> chain;
    Value x;
    std::map<std::string, Value> states;
  };
  const Case cases[] = {
      {"rows of floats throughout", {"add1", "add10"}, rows({1, 2, 3, 4}, 2, 2), {}},
      {"integers come to the next filter as floats", {"floor", "types"}, rows({1.5, 2.5}, 1, 2), {}},
      {"a NumPy array comes as lists of floats", {"halve", "types"}, rows({1, 2, 3, 4}, 2, 2), {}},
      {"NaN and infinity come as None", {"non_finite", "types"}, rows({1, 2}, 1, 2), {}},
      {"NaN made by a filter", {"add1", "identity"}, rows({1, nan}, 1, 2), {}},
      {"NaN in the input", {"identity", "add1"}, rows({nan, 1}, 1, 2), {}},
      {"numbers at the ends of the range",
       {"identity", "slow"},
       rows({5e-324, -0.0, std::numeric_limits<double>::max(), 0.1 + 0.2}, 2, 2),
       {}},
      {"a vector", {"identity", "types"}, Value::tensor({1, 2, 3}, {3}), {}},
      {"a dict of what a filter got", {"pair", "describe"}, rows({1, 2}, 1, 2), {}},
      {"a document", {"describe", "identity"}, rows({1, 2}, 1, 2), {}},
      {"each filter's own state", {"add1", "describe"}, rows({1, 2}, 1, 2),
       {{"describe", Value::json(Doc::object({{"k", Doc::u64(1)}}))}}},
      {"a failing filter in the middle", {"add1", "fail", "add10"}, rows({1, 2}, 1, 2), {}},
      {"a filter fails on what the one before passed", {"identity", "add1"}, Value::tensor({1, 2}, {2}), {}},
      {"a result that cannot be sent", {"ragged", "identity"}, rows({1, 2}, 1, 2), {}},
      {"the child ends", {"add1", "crash"}, rows({1, 2}, 1, 2), {}},
  };
  for (const Case& c : cases) {
    runtime::StreamExecutor one_by_one(fitted(c.chain, c.states));
    auto expected = one_by_one.process_chunk(c.x);
    ASSERT_TRUE(!expected.ok() || expected.value().has_value()) << c.what;
    const core::Result<Value> each = expected.ok() ? core::Result<Value>(**expected) : expected.error();

    auto filters = fitted(c.chain, c.states);
    auto chain = SubprocessChain::of(filters);
    ASSERT_TRUE(chain) << c.what;
    EXPECT_EQ(outcome_text(chain->forward(c.x)), outcome_text(each)) << c.what;
  }
}

// The outcomes of forwarding `chunks` with forward_each, all of them queued
// at once so that each next one is in the child while it runs one.
std::vector<std::string> forwarded_each(const SubprocessChain& chain, const std::vector<Value>& chunks) {
  size_t next = 0;
  std::vector<std::string> out;
  chain.forward_each([&]() -> std::optional<Value> { return next < chunks.size() ? std::optional(chunks[next++]) : std::nullopt; },
                     [&](core::Result<Value> r) { out.push_back(outcome_text(r)); });
  return out;
}

Value column(std::vector<double> firsts) {
  std::vector<double> values;
  for (double v : firsts) values.insert(values.end(), {v, v + 0.25});
  return rows(values, firsts.size(), 2);
}

// Chunks forwarded one after the other while the next is already in the
// child come out exactly as forwarded one at a time: every filter sees them
// in order, also when one stops for the worker to convert its output, and
// a failing chunk leaves the ones after it as they would be.
TEST(SubprocessChain, ForwardEachAnswersAsForwardInTurnWould) {
  VELA_REQUIRE_PYTHON_FILTERS();
  std::vector<double> big(300 * 1000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = 0.1 * static_cast<double>(i);
  struct Case {
    const char* what;
    std::vector<std::string> chain;
    std::vector<Value> chunks;
  };
  const Case cases[] = {
      {"rows of floats", {"add1", "add10"}, {column({1}), column({2}), column({3, 4}), column({5})}},
      {"outputs the worker converts before the next filter", {"floor", "seen"},
       {column({1.5}), column({2.5}), column({3.5}), column({4.5})}},
      {"a failing chunk between others", {"identity", "add1"},
       {column({1}), Value::tensor({1, 2}, {2}), column({3}), Value::tensor({4}, {1}), column({5})}},
      {"JSON text the reader refuses, between others", {"lone_surrogate", "seen"},
       {column({1}), column({2}), column({3})}},
      {"chunks larger than the pipes", {"identity", "add1"},
       {rows(big, 300, 1000), rows(big, 300, 1000), rows(big, 300, 1000)}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> each;
    {
      auto filters = fitted(c.chain, {});
      auto chain = SubprocessChain::of(filters);
      ASSERT_TRUE(chain) << c.what;
      for (const Value& x : c.chunks) each.push_back(outcome_text(chain->forward(x)));
    }
    auto filters = fitted(c.chain, {});
    auto chain = SubprocessChain::of(filters);
    ASSERT_TRUE(chain) << c.what;
    EXPECT_EQ(forwarded_each(*chain, c.chunks), each) << c.what;
  }
}

// A child that ends mid-stream fails its chunk and every one after it,
// whether or not it was already sent; nothing waits for it.
TEST(SubprocessChain, ForwardEachAfterTheChildEnds) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto filters = fitted({"add1", "exit_on_3"}, {});
  auto chain = SubprocessChain::of(filters);
  ASSERT_TRUE(chain);
  const auto out = forwarded_each(*chain, {column({0}), column({1}), column({2}), column({5}), column({7})});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "value " + column({1}).to_json());
  EXPECT_EQ(out[1], "value " + column({2}).to_json());
  EXPECT_EQ(out[2], "error python process closed stdout (crashed?)");
  for (size_t i = 3; i < out.size(); ++i) {
    EXPECT_TRUE(out[i] == "error python process closed stdout (crashed?)" ||
                out[i].starts_with("error write to python stdin: "))
        << out[i];
  }
}

TEST(SubprocessChain, OnlyForSubprocessFiltersOfOneChild) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto one = fitted({"add1", "add10"}, {});
  auto other = fitted({"identity"}, {});
  EXPECT_TRUE(SubprocessChain::of(one));
  EXPECT_FALSE(SubprocessChain::of({})) << "no filters";
  std::vector<runtime::FittedFilter> mixed = {one[0], other[0]};
  EXPECT_FALSE(SubprocessChain::of(mixed)) << "two children";
}

}  // namespace
}  // namespace vela::worker
