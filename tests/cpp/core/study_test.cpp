/*
 * Tests the study model: the formats of study and trial ids, search-space order and dimension
 * checks, each trial's best metric, the study's running best trial, and its progress. The helpers
 * build named metrics, completed and failed trials, and a study that differs only in its
 * objectives and strategy. scan_best recomputes the best trial from the whole list, so the
 * randomized test can compare it with the best the study keeps after every record call. index_of
 * turns the pointer from best_trial back into a position, which works because trials() is
 * contiguous storage.
 */
#include "core/study.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vela::core {
namespace {

// A metric value that must never win a comparison or count as a result.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only the name and value matter in these tests; the other fields are left at 0 and a default
// UtcTime.
MetricRecord metric(std::string name, double v) { return MetricRecord{std::move(name), v, 0, UtcTime{}}; }

// Duration is fixed at 0 so that trials differ only in state and metrics.
Trial completed(std::vector<MetricRecord> metrics) {
  Trial t;
  t.metrics = std::move(metrics);
  t.state = TrialState::completed();
  t.duration_ms = 0;
  return t;
}

// A failed trial with no metrics; neither scan_best nor best_trial may ever pick it.
Trial failed() {
  Trial t;
  t.state = TrialState::failed("boom");
  t.duration_ms = 0;
  return t;
}

// Every study gets the name "s" and an empty space, so only the objectives and the strategy vary
// from test to test.
Study make_study(std::vector<Objective> objectives, SearchStrategy strategy = SearchStrategy::Random{10, {}}) {
  return Study("s", SearchSpace(), strategy, std::move(objectives));
}

TEST(StudyModel, IdsFromTheClock) {
  using std::chrono::system_clock;
  // A fixed time gives a fixed id, and a time before the epoch gives study_0.
  EXPECT_EQ(uuid_v4_at(system_clock::time_point(std::chrono::seconds(1))), "study_3b9aca00");
  EXPECT_EQ(uuid_v4_at(system_clock::time_point(std::chrono::seconds(-5))), "study_0");
  EXPECT_EQ(make_study({}).id().rfind("study_", 0), 0u);

  struct Case {
    uint64_t index;
    const char* id;
  };
  // Indexes are padded to four digits and grow past that without being cut: 9 gives trial_0009 and
  // 12345 gives trial_12345.
  for (Case c : {Case{0, "trial_0000"}, Case{9, "trial_0009"}, Case{42, "trial_0042"}, Case{9999, "trial_9999"},
                 Case{10000, "trial_10000"}, Case{12345, "trial_12345"}}) {
    EXPECT_EQ(trial_id(c.index), c.id);
  }
}

// Adding dimensions keeps their order and accepts a repeated name; both "x" entries keep their own
// kind.
TEST(StudyModel, SpaceKeepsOrderAndRepeatedNames) {
  SearchSpace space;
  space.add(SearchDimension::Float{"x", 0, 1, DimensionScale::Log});
  space.add(SearchDimension::Categorical{"x", {}});
  ASSERT_EQ(space.size(), 2u);
  EXPECT_EQ(space.dimensions()[0].name(), "x");
  EXPECT_NE(space.dimensions()[0].get_if<SearchDimension::Float>(), nullptr);
  EXPECT_NE(space.dimensions()[1].get_if<SearchDimension::Categorical>(), nullptr);
}

TEST(StudyModel, DimensionsWithNothingToDrawAreRefusedByName) {
  struct Case {
    SearchDimension dim;
    std::optional<std::string> error;
  };
  // Only low above high is refused; equal bounds pass as a single value. Float bounds print with a
  // decimal point, as 1.0 and 0.5.
  const Case cases[] = {
      {SearchDimension::Int{"n", 5, 3}, "search dimension 'n' has low 5 above high 3"},
      {SearchDimension::Int{"n", -2, -2}, std::nullopt},
      {SearchDimension::Float{"lr", 1.0, 0.5}, "search dimension 'lr' has low 1.0 above high 0.5"},
      {SearchDimension::Float{"lr", 0.5, 0.5}, std::nullopt},
      {SearchDimension::Categorical{"c", {}}, std::nullopt},  // the samplers report it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dim.name());
    Status st = c.dim.check();
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().display(), *c.error);
    } else {
      EXPECT_TRUE(st.ok());
    }
  }
}

TEST(StudyModel, BestMetricFoldsIgnoringNaN) {
  // Records of the same name are folded by max or min and NaN is skipped: 0.3, NaN and 0.7 give
  // 0.7 when maximizing and 0.3 when minimizing. The "acc" record is never looked at.
  Trial t = completed({metric("loss", 0.3), metric("acc", 9.0), metric("loss", kNaN), metric("loss", 0.7)});
  EXPECT_EQ(t.best_metric("loss", true), 0.7);
  EXPECT_EQ(t.best_metric("loss", false), 0.3);
  EXPECT_EQ(t.best_metric("Loss", false), std::nullopt);  // exact name match
  // When every value is NaN the result is present but NaN, so callers must test isnan as well as
  // has_value, as scan_best does.
  Trial all_nan = completed({metric("loss", kNaN), metric("loss", kNaN)});
  ASSERT_TRUE(all_nan.best_metric("loss", true).has_value());
  EXPECT_TRUE(std::isnan(*all_nan.best_metric("loss", true)));
}

// The definition of the best trial as a scan of the whole list; the study's
// running best must always agree with it.
std::optional<size_t> scan_best(const Study& s) {
  if (s.objectives().empty()) return std::nullopt;
  const auto& obj = s.objectives().front();
  std::optional<size_t> best;
  // x is only read once best is set, so its starting 0 never competes.
  double x = 0;
  for (size_t i = 0; i < s.trials().size(); ++i) {
    const Trial& t = s.trials()[i];
    if (t.state.kind() != TrialState::Kind::Completed) continue;
    auto v = t.best_metric(obj.name, obj.maximize);
    // A missing metric and a NaN best value both leave the trial out.
    if (!v || std::isnan(*v)) continue;
    // The comparison is strict, so a tie keeps the earlier trial: two losses of 1 leave index 0.
    if (!best || (obj.maximize ? *v > x : *v < x)) {
      best = i;
      x = *v;
    }
  }
  return best;
}

// Pointer subtraction is only meaningful for a pointer into this study's trials vector, so it is
// called right after best_trial.
std::optional<size_t> index_of(const Study& s, const Trial* t) {
  if (t == nullptr) return std::nullopt;
  return static_cast<size_t>(t - s.trials().data());
}

TEST(StudyModel, BestTrialByFirstObjective) {
  struct Case {
    const char* what;
    std::vector<Objective> objectives;
    std::vector<Trial> trials;
    std::optional<size_t> best;
  };
  // In "NaN first, maximize" the NaN trial is skipped, 3 takes the lead and 4 beats it, giving
  // index 2. In "only the first objective" trial 0 wins on loss 1, even though acc would favour
  // trial 1.
  const std::vector<Case> cases = {
      {"minimize", {{"loss", false}}, {completed({metric("loss", 2)}), completed({metric("loss", 1)})}, 1},
      {"maximize", {{"acc", true}}, {completed({metric("acc", 2)}), completed({metric("acc", 1)})}, 0},
      {"tie keeps the earlier", {{"loss", false}}, {completed({metric("loss", 1)}), completed({metric("loss", 1)})}, 0},
      {"failed never best", {{"loss", false}}, {failed(), completed({metric("loss", 5)})}, 1},
      {"missing metric skipped", {{"loss", false}}, {completed({metric("acc", 0)}), completed({metric("loss", 5)})}, 1},
      {"only the first objective", {{"loss", false}, {"acc", true}},
       {completed({metric("loss", 1), metric("acc", 0)}), completed({metric("loss", 2), metric("acc", 9)})}, 0},
      // A NaN value is no result: the first trial with a number is best.
      {"NaN first, minimize", {{"loss", false}},
       {completed({metric("loss", kNaN)}), completed({metric("loss", 3)}), completed({metric("loss", 4)})}, 1},
      {"NaN first, maximize", {{"loss", true}},
       {completed({metric("loss", kNaN)}), completed({metric("loss", 3)}), completed({metric("loss", 4)})}, 2},
      {"NaN candidate loses", {{"loss", true}}, {completed({metric("loss", 1)}), completed({metric("loss", kNaN)})}, 0},
      {"only NaN", {{"loss", false}}, {completed({metric("loss", kNaN)}), completed({metric("loss", kNaN)})},
       std::nullopt},
      {"no objectives", {}, {completed({metric("loss", 1)})}, std::nullopt},
      {"nothing reported", {{"loss", false}}, {failed(), completed({})}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Study s = make_study(c.objectives);
    for (const auto& t : c.trials) s.record(t);
    EXPECT_EQ(index_of(s, s.best_trial()), c.best);
    // best_value must equal the winner's best metric for the first objective, and must be NaN when
    // there is no winner.
    if (c.best) {
      const auto& obj = c.objectives.front();
      EXPECT_EQ(*s.trials()[*c.best].best_metric(obj.name, obj.maximize), s.best_value());
    } else {
      EXPECT_TRUE(std::isnan(s.best_value()));
    }
  }
}

TEST(StudyModel, RunningBestAgreesWithAFullScan) {
  // A fixed seed makes the 400-step sequence repeat from run to run.
  std::mt19937_64 rng(7);
  const double values[] = {0.0, 1.0, 1.0, 2.0, -3.0, kNaN};
  for (bool maximize : {false, true}) {
    Study s = make_study({{"m", maximize}});
    for (int i = 0; i < 400; ++i) {
      // A quarter of the trials fail, a quarter lack the metric, and half report two values from a
      // pool with duplicates, a negative and NaN. This makes ties, NaN-only trials and
      // improvements all occur.
      switch (rng() % 4) {
        case 0: s.record(failed()); break;
        case 1: s.record(completed({metric("other", 1)})); break;
        default: s.record(completed({metric("m", values[rng() % 6]), metric("m", values[rng() % 6])}));
      }
      // Checking after every record catches a running best that drifts from the full scan at any
      // step.
      ASSERT_EQ(index_of(s, s.best_trial()), scan_best(s)) << "after trial " << i;
    }
  }
}

TEST(StudyModel, ProgressIsTheFinishedShareOfThePlannedTrials) {
  // A grid plans no count of its own: its run tells the study the grid's size.
  Study grid = make_study({}, SearchStrategy::Grid{5});
  grid.record(completed({}));
  // Until the planned count is set, a grid's progress stays 0 even with a finished trial.
  EXPECT_EQ(grid.progress(), 0.0);
  grid.set_planned_trials(4);
  EXPECT_EQ(grid.progress(), 0.25);

  Study none = make_study({}, SearchStrategy::Random{0, 42});
  none.record(completed({}));
  // A plan of zero trials gives progress 0 rather than dividing by zero.
  EXPECT_EQ(none.progress(), 0.0);

  Study s = make_study({}, SearchStrategy::Bayesian{4, 2, {}});
  EXPECT_EQ(s.progress(), 0.0);
  s.record(completed({}));
  s.record(failed());
  s.record(Trial{});  // still running: not finished
  EXPECT_EQ(s.finished(), 2u);
  // Two finished trials (completed and failed) out of the 4 planned by this strategy give 0.5; the
  // running trial is not counted.
  EXPECT_EQ(s.progress(), 0.5);
  for (int i = 0; i < 6; ++i) s.record(completed({}));
  // Eight finished out of 4 planned is capped at 1.0, not 2.0.
  EXPECT_EQ(s.progress(), 1.0);  // a study run twice has finished what it planned
}

}  // namespace
}  // namespace vela::core
