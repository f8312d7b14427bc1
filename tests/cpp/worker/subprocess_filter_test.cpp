#include "worker/subprocess_filter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "python_child_support.h"
#include "runtime/local_runner.h"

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

}  // namespace
}  // namespace vela::worker
