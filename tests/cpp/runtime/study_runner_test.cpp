/*
 * Tests StudyRunner by running studies against a scripted executor and samplers, then comparing
 * the events a bus subscriber received and the trials the Study recorded. Scripted hands back
 * canned outcomes in the order the executor is called. observe subscribes to a fresh EventBus
 * before the run and drains it afterwards, so each test reads the run's whole event sequence at
 * once. The cases cover event order, best-value tracking, grid sizes, an empty plan, sampler
 * failure, repeated runs on one study, and runs that fail because every trial failed or none
 * reported the objective.
 */
#include "runtime/study_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vela::runtime {
namespace {

using core::Doc;
using core::Event;
using core::MetricRecord;
using core::Objective;
using core::SearchDimension;
using core::SearchSpace;
using core::SearchStrategy;
using core::Study;
using core::TrialState;

// Expected best_value while no best exists yet; compare it with same_double, since NaN never
// equals itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A fixed time and step 0 make a record built here equal to the one the executor returns, so whole
// events compare with ==.
const core::UtcTime kWhen{1700000000, 5};

MetricRecord metric(std::string name, double v) { return MetricRecord{std::move(name), v, 0, kWhen}; }

SearchSpace one_float() {
  SearchSpace s;
  s.add(SearchDimension::Float{"x", 0, 1, core::DimensionScale::Linear});
  return s;
}

// Answers trial i with outcomes[i]: metric records, or a failure when empty.
struct Scripted {
  // Indexed by call count, not by trial index: a second run on the same Scripted continues where
  // the first stopped. at() throws once calls outnumber outcomes.
  std::vector<std::optional<std::vector<MetricRecord>>> outcomes;
  // Mutable so the const executor() lambda can advance it; every executor made from one Scripted
  // shares this counter.
  mutable size_t calls = 0;
  FnTrialExecutor executor() const {
    // Captures this, so the Scripted must outlive every run that uses the executor.
    return FnTrialExecutor([this](const ParamMap&) -> core::Result<std::vector<MetricRecord>> {
      const auto& o = outcomes.at(calls++);
      if (!o) return core::VelaError::other("boom");
      return *o;
    });
  }
};

// Runs the study on a fresh bus and returns what a subscriber saw.
struct Observed {
  core::Status status;
  std::vector<Event> events;
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.name());
    return out;
  }
};

Observed observe(Study& study, Sampler& sampler, const TrialExecutor& executor) {
  auto bus = std::make_shared<EventBus>();
  auto rx = bus->subscribe();
  Observed o{StudyRunner(bus).run(study, sampler, executor), {}};
  // The run has returned, so every event is already queued; reading stops at the first result that
  // is not an event.
  for (auto r = rx.try_recv(); r.is_event(); r = rx.try_recv()) o.events.push_back(*r.event);
  return o;
}

// NaN is counted equal to NaN so that an absent best compares as expected.
bool same_double(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST(StudyRunner, EventOrderForACompletedAndAFailedTrial) {
  Study study("tune", one_float(), SearchStrategy::Random{2, 42}, {{"loss", false}});
  Scripted script{{std::vector{metric("loss", 0.5), metric("acc", 0.9)}, std::nullopt}};
  RandomSampler sampler(2, 42);
  Observed o = observe(study, sampler, script.executor());
  ASSERT_TRUE(o.status.ok());

  // A sampler built with the same count and seed proposes the same params for the same index,
  // which rebuilds what trials 0 and 1 were given.
  RandomSampler again(2, 42);
  Doc p0 = core::params_to_doc(**again.sample(study.space(), 0));
  Doc p1 = core::params_to_doc(**again.sample(study.space(), 1));
  const std::string& id = study.id();
  // A failed trial emits no BestUpdated and leaves StudyProgress at the old best 0.5, but it still
  // counts toward completed, so the second progress event is 2 of 2.
  const std::vector<Event> expected = {
      core::StudyStarted{id, "tune", 2},
      core::TrialStarted{id, "trial_0000", p0},
      core::TrialMetric{id, "trial_0000", metric("loss", 0.5)},
      core::TrialMetric{id, "trial_0000", metric("acc", 0.9)},
      core::TrialCompleted{id, "trial_0000", {metric("loss", 0.5), metric("acc", 0.9)}},
      core::BestUpdated{id, "trial_0000", 0.5, p0},
      core::StudyProgress{id, 1, 2, 0.5},
      core::TrialStarted{id, "trial_0001", p1},
      core::TrialFailed{id, "trial_0001", "boom"},
      core::StudyProgress{id, 2, 2, 0.5},
      core::StudyCompleted{id, "trial_0000", 0.5},
  };
  EXPECT_EQ(o.events, expected);

  ASSERT_EQ(study.trials().size(), 2u);
  const auto& t0 = study.trials()[0];
  const auto& t1 = study.trials()[1];
  EXPECT_EQ(t0.state, TrialState::completed());
  EXPECT_EQ(t0.metrics.size(), 2u);
  EXPECT_EQ(core::params_to_doc(t0.params), p0);
  EXPECT_EQ(t1.state, TrialState::failed("boom"));
  EXPECT_TRUE(t1.metrics.empty());
  EXPECT_TRUE(t0.duration_ms.has_value() && t1.duration_ms.has_value());
  // Failed trials count toward progress, so it reaches 1.0.
  EXPECT_EQ(study.progress(), 1.0);
}

TEST(StudyRunner, BestUpdatedOnlyForAStrictlyBetterTrial) {
  const std::optional<double> kMissing;
  struct Case {
    const char* what;
    std::vector<Objective> objectives;
    std::vector<std::optional<double>> losses;  // absent: the trial reports only "other"
    std::vector<std::string> best_ids;          // trials announced by BestUpdated
    std::vector<double> progress_best;          // best_value of each StudyProgress
  };
  // Trace for minimize: trial 0 sets best 3, trial 1 lacks loss, trial 2 ties at 3 and is not
  // announced, trial 3 improves to 1, trial 4 (2) is worse. For "NaN first", a NaN loss never
  // becomes the best, so the best stays NaN until trial 1 and stays 2 through trial 2.
  const std::vector<Case> cases = {
      {"minimize", {{"loss", false}}, {3.0, kMissing, 3.0, 1.0, 2.0}, {"trial_0000", "trial_0003"},
       {3, 3, 3, 1, 1}},
      {"maximize", {{"loss", true}}, {kMissing, 3.0, 1.0, 3.0, 5.0}, {"trial_0001", "trial_0004"},
       {kNaN, 3, 3, 3, 5}},
      {"NaN first", {{"loss", false}}, {kNaN, 2.0, kNaN, 1.0}, {"trial_0001", "trial_0003"}, {kNaN, 2, 2, 1}},
      {"no objectives", {}, {1.0, 0.0}, {}, {kNaN, kNaN}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted script;
    // A missing loss is modelled as a single "other" metric, so the trial completes without the
    // objective.
    for (auto v : c.losses) script.outcomes.push_back(std::vector{v ? metric("loss", *v) : metric("other", 0)});
    const uint64_t n = c.losses.size();
    Study study("s", one_float(), SearchStrategy::Random{n, 1}, c.objectives);
    RandomSampler sampler(n, 1);
    Observed o = observe(study, sampler, script.executor());
    ASSERT_TRUE(o.status.ok());

    std::vector<std::string> best_ids;
    std::vector<double> progress_best;
    for (const auto& e : o.events) {
      if (const auto* b = e.get_if<core::BestUpdated>()) best_ids.push_back(b->trial_id);
      if (const auto* p = e.get_if<core::StudyProgress>()) progress_best.push_back(p->best_value);
    }
    EXPECT_EQ(best_ids, c.best_ids);
    ASSERT_EQ(progress_best.size(), c.progress_best.size());
    for (size_t i = 0; i < progress_best.size(); ++i) EXPECT_TRUE(same_double(progress_best[i], c.progress_best[i]));
    const auto* done = o.events.back().get_if<core::StudyCompleted>();
    ASSERT_NE(done, nullptr);
    // With no BestUpdated, StudyCompleted carries an empty id and the last progress best, NaN.
    EXPECT_EQ(done->best_trial_id, c.best_ids.empty() ? "" : c.best_ids.back());
    EXPECT_TRUE(same_double(done->best_value, c.progress_best.back()));
  }
}

TEST(StudyRunner, GridRunsReportTheGridSize) {
  SearchSpace space;
  space.add(SearchDimension::Categorical{"c", {Doc::str("a"), Doc::str("b")}});
  // Grid{3} over two categorical choices plans only 2 trials; the four outcomes cover this run and
  // the rerun below.
  Study study("g", space, SearchStrategy::Grid{3}, {{"m", true}});
  Scripted script{{std::vector{metric("m", 1)}, std::vector{metric("m", 2)}, std::vector{metric("m", 3)},
                   std::vector{metric("m", 4)}}};
  FnTrialExecutor exec = script.executor();
  GridSampler sampler(3);
  Observed o = observe(study, sampler, exec);
  ASSERT_TRUE(o.status.ok());
  EXPECT_EQ(o.events.front().get_if<core::StudyStarted>()->total_trials, 2u);
  std::vector<std::pair<uint64_t, uint64_t>> progress;  // (completed, total)
  for (const auto& e : o.events) {
    if (const auto* p = e.get_if<core::StudyProgress>()) progress.emplace_back(p->completed, p->total);
  }
  EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {2, 2}}));
  EXPECT_EQ(study.progress(), 1.0);
  GridSampler again(3);
  // The rerun uses outcomes 2 and 3 through the shared exec and appends two more trials, yet
  // progress stays at the full plan.
  ASSERT_TRUE(observe(study, again, exec).status.ok());
  EXPECT_EQ(study.progress(), 1.0);  // run twice, still all of the plan
}

TEST(StudyRunner, ExhaustedAtOnceGivesStartAndCompletion) {
  SearchSpace space;
  // A categorical dimension with no choices gives the grid no points: StudyStarted, then
  // StudyCompleted at once, with no trial.
  space.add(SearchDimension::Categorical{"c", {}});
  Study study("empty", space, SearchStrategy::Grid{3}, {{"m", true}});
  GridSampler sampler(3);
  Scripted script;
  Observed o = observe(study, sampler, script.executor());
  ASSERT_TRUE(o.status.ok());
  ASSERT_EQ(o.names(), (std::vector<std::string>{"StudyStarted", "StudyCompleted"}));
  const auto* done = o.events[1].get_if<core::StudyCompleted>();
  EXPECT_EQ(done->best_trial_id, "");
  EXPECT_TRUE(std::isnan(done->best_value));
  EXPECT_TRUE(study.trials().empty());
}

// Draws like its inner sampler until index `fail_at`, where it fails.
class FailingSampler final : public Sampler {
 public:
  explicit FailingSampler(uint64_t fail_at) : inner_(10, 42), fail_at_(fail_at) {}
  core::Result<std::optional<ParamMap>> sample(const SearchSpace& space, uint64_t t) override {
    // Only index fail_at fails; every other index is drawn from inner_.
    if (t == fail_at_) return core::VelaError::other("sampler broke");
    return inner_.sample(space, t);
  }
  std::optional<uint64_t> n_trials() const override { return 10; }

 private:
  RandomSampler inner_;
  uint64_t fail_at_;
};

TEST(StudyRunner, SamplerFailureEndsTheRun) {
  // Trial 0 completes and emits all its events. The sampler fails at index 1, so no StudyCompleted
  // follows, and the sampler's error is returned unchanged.
  Study study("s", one_float(), SearchStrategy::Random{10, {}}, {{"m", false}});
  Scripted script{{std::vector{metric("m", 1)}}};
  FailingSampler sampler(1);
  Observed o = observe(study, sampler, script.executor());
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.status.error().display(), "sampler broke");
  EXPECT_EQ(o.names(), (std::vector<std::string>{"StudyStarted", "TrialStarted", "TrialMetric", "TrialCompleted",
                                                 "BestUpdated", "StudyProgress"}));
  EXPECT_EQ(study.trials().size(), 1u);

  // An empty categorical dimension fails random sampling before any trial.
  SearchSpace bad;
  bad.add(SearchDimension::Categorical{"c", {}});
  // Random sampling of the empty categorical fails at index 0, after StudyStarted only.
  Study empty("s", bad, SearchStrategy::Random{3, {}}, {});
  RandomSampler random(3, 42);
  Observed e = observe(empty, random, script.executor());
  ASSERT_FALSE(e.status.ok());
  EXPECT_EQ(e.status.error().display(), "cannot sample categorical dimension 'c': it has no choices");
  EXPECT_EQ(e.names(), std::vector<std::string>{"StudyStarted"});
}

TEST(StudyRunner, SecondRunAppendsAndRestartsIds) {
  Study study("s", one_float(), SearchStrategy::Random{2, 42}, {{"m", false}});
  // Calls 0 and 1 serve the first run (best 1). The rerun gets 1, which ties and is not announced,
  // then 0, which improves.
  Scripted script{{std::vector{metric("m", 1)}, std::vector{metric("m", 2)}, std::vector{metric("m", 1)},
                   std::vector{metric("m", 0)}}};
  FnTrialExecutor exec = script.executor();
  RandomSampler first(2, 42);
  ASSERT_TRUE(observe(study, first, exec).status.ok());
  RandomSampler second(2, 42);
  Observed o = observe(study, second, exec);
  ASSERT_TRUE(o.status.ok());

  ASSERT_EQ(study.trials().size(), 4u);
  // Trial ids restart at trial_0000 on each run while trials are appended, so ids repeat within
  // one study.
  EXPECT_EQ(study.trials()[2].id, "trial_0000");
  EXPECT_EQ(study.trials()[2].params, study.trials()[0].params);  // same seed, same proposals
  // The rerun's trial_0000 ties the first run's best: not announced, although
  // the ids match. Its trial_0001 improves and is announced.
  std::vector<std::string> best_ids;
  std::vector<uint64_t> completed;
  for (const auto& e : o.events) {
    if (const auto* b = e.get_if<core::BestUpdated>()) best_ids.push_back(b->trial_id);
    if (const auto* p = e.get_if<core::StudyProgress>()) completed.push_back(p->completed);
  }
  EXPECT_EQ(best_ids, std::vector<std::string>{"trial_0001"});
  // Completed counts the study's trials across runs: 3 and 4, not 1 and 2.
  EXPECT_EQ(completed, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(study.best_trial(), &study.trials()[3]);
  EXPECT_EQ(study.progress(), 1.0);
}

TEST(StudyRunner, ARunOfOnlyFailedTrialsFails) {
  Study study("s", one_float(), SearchStrategy::Random{3, 42}, {{"m", false}});
  // The first run consumes three failures. The second run gets the fourth failure, then m=1, so
  // one of its trials completes.
  Scripted script{{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::vector{metric("m", 1)}}};
  FnTrialExecutor exec = script.executor();
  RandomSampler sampler(3, 42);
  Observed o = observe(study, sampler, exec);
  ASSERT_FALSE(o.status.ok());
  // The error names the failed count, the study and the first failure's id and message.
  EXPECT_EQ(o.status.error().display(), "all 3 trials of study 's' failed; the first, trial_0000: boom");
  // Every trial is recorded and the run's events are complete.
  EXPECT_EQ(study.trials().size(), 3u);
  EXPECT_EQ(o.names().back(), "StudyCompleted");
  EXPECT_EQ(study.progress(), 1.0);

  // A run with a completed trial among failures goes on as usual.
  RandomSampler second(2, 42);
  EXPECT_TRUE(observe(study, second, exec).status.ok());
  EXPECT_EQ(study.trials().size(), 5u);
}

TEST(StudyRunner, ARunWhoseTrialsMissEveryObjectiveFails) {
  Study study("s", one_float(), SearchStrategy::Random{2, 42}, {{"loss", false}});
  // "los" misses the objective "loss" and the second trial fails, so no trial reports it. The
  // error lists the keys the executor returned.
  Scripted script{{std::vector{metric("los", 1)}, std::nullopt, std::vector{metric("loss", 1)}}};
  FnTrialExecutor exec = script.executor();
  RandomSampler sampler(2, 42);
  Observed o = observe(study, sampler, exec);
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.status.error().display(),
            "no trial of study 's' reported its metric 'loss'; the executor returned the keys 'los'");
  EXPECT_EQ(study.trials().size(), 2u);
  EXPECT_EQ(o.names().back(), "StudyCompleted");

  // Once a trial reported it, later runs are judged with it.
  RandomSampler second(1, 42);
  // The rerun's single trial gets outcome 2, which reports loss, so the run succeeds.
  EXPECT_TRUE(observe(study, second, exec).status.ok());
}

}  // namespace
}  // namespace vela::runtime
