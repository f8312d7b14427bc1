/*
 * Tests the trial samplers: the seeded uniform stream, RandomSampler's mapping of each dimension
 * kind to a value, BayesianSampler matching random draws, linspace and GridSampler's enumeration.
 * Each sampler is asked for a trial index and answers with a Result that holds either a ParamMap
 * or nothing. Nothing means the trial budget or the grid is exhausted, and an error means a
 * dimension could not be drawn. The helpers below wrap that three-way answer so that each test
 * states only the values it expects.
 */
#include "runtime/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vela::runtime {
namespace {

using core::DimensionScale;
using core::Doc;
using core::SearchDimension;
using core::SearchSpace;

// Adds the dimensions in the given order, and order matters: swapping two dimensions changes the
// draws, and a repeated name is overwritten by the later dimension.
SearchSpace space_of(std::vector<SearchDimension> dims) {
  SearchSpace s;
  for (auto& d : dims) s.add(std::move(d));
  return s;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT cannot appear in a function that returns a
// value. On an error or on exhaustion it records a failure with the trial index and returns an
// empty ParamMap, so the caller's checks keep running.
ParamMap must_sample(Sampler& s, const SearchSpace& space, uint64_t t) {
  auto r = s.sample(space, t);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.ok() && r->has_value()) << "trial " << t << " exhausted";
  return r.ok() && r->has_value() ? **r : ParamMap();
}

// True only for a successful answer with no value; an error does not count as exhausted.
bool exhausted(Sampler& s, const SearchSpace& space, uint64_t t) {
  auto r = s.sample(space, t);
  return r.ok() && !r->has_value();
}

double num(const ParamMap& p, const std::string& k) { return p.at(k).number(); }

TEST(SeededGenerator, MatchesTheReferenceStream) {
  EXPECT_EQ(seeded_uniform(42, 0, 0), 0.34329192209867343);
  // Further positions of the same stream, from an independent computation.
  EXPECT_EQ(seeded_uniform(42, 0, 1), 0.8437555350907389);
  EXPECT_EQ(seeded_uniform(42, 0, 2), 0.6095516085054311);
  EXPECT_EQ(seeded_uniform(42, 1, 0), 0.504674095177402);
  EXPECT_EQ(seeded_uniform(42, 1, 2), 0.05711442148375512);

  // A linear Float over [0, 1] returns the raw draw, so the sampled x must equal
  // seeded_uniform(42, 0, 0) exactly, the stream's value at trial 0, first position.
  RandomSampler r(1, 42);
  auto p = must_sample(r, space_of({SearchDimension::Float{"x", 0, 1, DimensionScale::Linear}}), 0);
  EXPECT_EQ(num(p, "x"), 0.34329192209867343);
}

// Trial 0 of seed 42 draws u = 0.34329192209867343 for the first dimension;
// expected values come from the formulas evaluated independently.
TEST(RandomSampler, DrawsEachKindOfDimension) {
  struct Case {
    const char* what;
    SearchDimension dim;
    Doc expected;
  };
  // Each case builds a fresh sampler with seed 42, and each dimension is the only one in its
  // space, so all cases see the same first draw. A non-finite Float range yields null rather than
  // a number. A Log Float with low 0 still yields a small positive value. An inverted Int range
  // (5, 3) yields its high end.
  const std::vector<Case> cases = {
      {"log", SearchDimension::Float{"v", 1e-3, 1, DimensionScale::Log}, Doc::f64(0.010712128316818937)},
      {"reverse log", SearchDimension::Float{"v", 1e-3, 1, DimensionScale::ReverseLog},
       Doc::f64(0.9076478695526903)},
      {"log floors a zero low", SearchDimension::Float{"v", 0, 1, DimensionScale::Log},
       Doc::f64(1.3167492061034853e-08)},
      {"non-finite is null", SearchDimension::Float{"v", -INFINITY, INFINITY, DimensionScale::Linear}, Doc::null()},
      {"int", SearchDimension::Int{"v", 0, 9, DimensionScale::Log}, Doc::i64(3)},
      {"int inverted", SearchDimension::Int{"v", 5, 3, DimensionScale::Linear}, Doc::i64(3)},
      {"categorical", SearchDimension::Categorical{"v", {Doc::str("a"), Doc::str("b"), Doc::str("c")}},
       Doc::str("b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RandomSampler r(1, 42);
    EXPECT_EQ(must_sample(r, space_of({c.dim}), 0).at("v"), c.expected);
  }
}

TEST(RandomSampler, IntDrawsStayInRange) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Range {
    int64_t low, high;
  };
  // The wide ranges span more than 2^63 values.
  for (Range rg : {Range{5, 3}, Range{-2, 2}, Range{-1, kMax}, Range{0, kMax}, Range{kMin, 0}, Range{kMin, kMax}}) {
    // Runs 300 trials with seed 7 for each range. For the inverted range (5, 3), every draw must
    // equal the high end, as in the case above.
    RandomSampler r(300, 7);
    SearchSpace space = space_of({SearchDimension::Int{"i", rg.low, rg.high, DimensionScale::Linear}});
    bool seen_low = false, seen_high = false;
    for (uint64_t t = 0; t < 300; ++t) {
      Doc v = must_sample(r, space, t).at("i");
      // An int draw may come back as either an unsigned or a signed Doc, so both kinds are read
      // into int64_t before the range checks.
      int64_t x = v.kind() == Doc::Kind::U64 ? static_cast<int64_t>(v.as_u64()) : v.as_i64();
      if (rg.low > rg.high) {
        ASSERT_EQ(x, rg.high);
        continue;
      }
      ASSERT_GE(x, rg.low);
      ASSERT_LE(x, rg.high);
      seen_low |= x == rg.low;
      seen_high |= x == rg.high;
    }
    // Only the five-value range -2..2 is checked for reaching both ends, since 300 draws should
    // cover it; in the wide ranges, hitting an exact end is not expected.
    if (rg.low == -2) EXPECT_TRUE(seen_low && seen_high);  // both ends are reachable
  }
}

TEST(RandomSampler, ReproducibleAndOrderDependent) {
  auto a = SearchDimension::Float{"a", 0, 1, DimensionScale::Linear};
  auto b = SearchDimension::Float{"b", 0, 1, DimensionScale::Linear};
  // r1, r2 and r3 share seed 42, while other_seed differs by one, so every draw from other_seed
  // must differ from r1's.
  RandomSampler r1(3, 42), r2(3, 42), r3(3, 42), other_seed(3, 43);
  SearchSpace ab = space_of({a, b}), ba = space_of({b, a});
  for (uint64_t t = 0; t < 3; ++t) {
    ParamMap p = must_sample(r1, ab, t);
    EXPECT_EQ(p, must_sample(r2, ab, t));
    // Swapping the dimension order changes the map, even though both spaces hold the same names
    // and bounds.
    EXPECT_NE(p, must_sample(r3, ba, t));
    EXPECT_NE(p, must_sample(other_seed, ab, t));
  }
  // Asking out of order gives the same draws: each trial depends only on its index.
  EXPECT_EQ(must_sample(r2, ab, 1), must_sample(r1, ab, 1));
}

TEST(RandomSampler, ExhaustionEmptySpaceAndRepeatedNames) {
  // The budget is two trials. Trials 0 and 1 give an empty map for the empty space, and every
  // index from 2 up, including 99, is exhausted.
  RandomSampler r(2, 42);
  SearchSpace empty;
  EXPECT_EQ(must_sample(r, empty, 0), ParamMap());
  EXPECT_EQ(must_sample(r, empty, 1), ParamMap());
  EXPECT_TRUE(exhausted(r, empty, 2));
  EXPECT_TRUE(exhausted(r, empty, 99));
  EXPECT_EQ(r.n_trials(), 2u);

  // The later dimension of a name replaces the earlier one's value.
  SearchSpace twice = space_of({SearchDimension::Float{"x", 0, 1, DimensionScale::Linear},
                                SearchDimension::Categorical{"x", {Doc::str("only")}}});
  // The map keeps one entry for x, and that entry is the categorical's only choice, not the Float
  // draw.
  ParamMap p = must_sample(r, twice, 0);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p.at("x"), Doc::str("only"));
}

TEST(Samplers, EmptyCategoricalIsASamplingFailure) {
  SearchSpace space = space_of({SearchDimension::Float{"x", 0, 1, DimensionScale::Linear},
                                SearchDimension::Categorical{"opt", {}}});
  RandomSampler random(3, 42);
  BayesianSampler bayes(3, 5, std::nullopt);
  // Both samplers fail at trial 0 with the same message naming the empty dimension. At trial 3
  // they still report exhaustion, so the budget is checked before any dimension is drawn.
  for (Sampler* s : {static_cast<Sampler*>(&random), static_cast<Sampler*>(&bayes)}) {
    auto r = s->sample(space, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "cannot sample categorical dimension 'opt': it has no choices");
    EXPECT_TRUE(exhausted(*s, space, 3));  // past the end it is still just exhausted
  }
  // The grid's size multiplies the dimensions' value counts (2 x 3 = 6 in the next test), so a
  // categorical with no choices leaves no points. Trial 0 is already exhausted and n_trials
  // reports 0.
  GridSampler grid(4);
  EXPECT_TRUE(exhausted(grid, space, 0));  // no grid points at all
  EXPECT_EQ(grid.n_trials(), 0u);
}

TEST(BayesianSampler, DrawsExactlyLikeRandom) {
  SearchSpace space = space_of({SearchDimension::Float{"lr", 1e-5, 1e-1, DimensionScale::Log},
                                SearchDimension::Int{"layers", 1, 8, DimensionScale::Linear},
                                SearchDimension::Categorical{"act", {Doc::str("relu"), Doc::str("tanh")}}});
  RandomSampler random(20, 42);
  // startup_2 is built with zero startup trials and no seed, yet reports 2 and 42; startup_15 uses
  // 15 of its 20 trials for startup. In both cases every trial equals the one from
  // RandomSampler(20, 42), across all 20 trials.
  BayesianSampler startup_2(20, 0, std::nullopt), startup_15(20, 15, 42);
  EXPECT_EQ(startup_2.n_startup(), 2u);
  EXPECT_EQ(startup_2.seed(), 42u);
  EXPECT_EQ(startup_2.n_trials(), 20u);
  for (uint64_t t = 0; t < 20; ++t) {
    ParamMap expected = must_sample(random, space, t);
    EXPECT_EQ(must_sample(startup_2, space, t), expected);
    EXPECT_EQ(must_sample(startup_15, space, t), expected);
  }
  EXPECT_TRUE(exhausted(startup_2, space, 20));
}

TEST(Linspace, PointsPerScale) {
  using V = std::vector<double>;
  // With zero or one point, linspace returns the single midpoint (1 + 4) / 2 = 2.5 whatever the
  // scale. With five Linear points from 0 to 1, the step is (1 - 0) / 4 = 0.25.
  EXPECT_EQ(linspace(0, 1, 4, DimensionScale::Log), V{2.5});
  EXPECT_EQ(linspace(1, 1, 4, DimensionScale::ReverseLog), V{2.5});
  EXPECT_EQ(linspace(5, 0, 1, DimensionScale::Linear), (V{0, 0.25, 0.5, 0.75, 1}));
  V log = {0.0010000000000000002, 0.009999999999999995, 0.09999999999999998, 1.0};
  // Log spacing is even in the exponent: four points from 0.001 to 1 land near 0.001, 0.01, 0.1
  // and 1, with rounding error. ReverseLog gives the same points in reverse order.
  EXPECT_EQ(linspace(4, 0.001, 1, DimensionScale::Log), log);
  EXPECT_EQ(linspace(4, 0.001, 1, DimensionScale::ReverseLog), (V{log.rbegin(), log.rend()}));
}

TEST(GridSampler, EnumeratesLastDimensionFastestThenExhausts) {
  SearchSpace space = space_of({SearchDimension::Categorical{"a", {Doc::str("a0"), Doc::str("a1")}},
                                SearchDimension::Categorical{"b", {Doc::str("b0"), Doc::str("b1"), Doc::str("b2")}}});
  GridSampler g(10);
  // n_trials is unknown until the first sample fixes the grid; from then on it is 2 x 3 = 6.
  EXPECT_EQ(g.n_trials(), std::nullopt);
  const char* expected[6][2] = {{"a0", "b0"}, {"a0", "b1"}, {"a0", "b2"}, {"a1", "b0"}, {"a1", "b1"}, {"a1", "b2"}};
  // Trial t maps to a = t / 3 and b = t % 3, so t = 4 gives (a1, b1).
  for (uint64_t t = 0; t < 6; ++t) {
    ParamMap p = must_sample(g, space, t);
    EXPECT_EQ(p.at("a").as_str(), expected[t][0]);
    EXPECT_EQ(p.at("b").as_str(), expected[t][1]);
    EXPECT_EQ(g.n_trials(), 6u);
  }
  EXPECT_TRUE(exhausted(g, space, 6));
  EXPECT_TRUE(exhausted(g, space, 7));
  // The grid is fixed at the first call; a different space later is ignored.
  EXPECT_EQ(must_sample(g, SearchSpace(), 5).size(), 2u);
}

TEST(GridSampler, DiscretizesEachKind) {
  using D = std::vector<Doc>;
  struct Case {
    const char* what;
    uint64_t resolution;
    SearchDimension dim;
    D values;
  };
  // Int values are rounded linspace points: resolution 4 over 0..5 gives 0, 1.67, 3.33 and 5,
  // which round to 0, 2, 3 and 5. At resolution 0 or 1, a Float yields its midpoint (1 + 4) / 2 =
  // 2.5, and an Int midpoint of 2.5 rounds up to 3. Span 0..4 holds only 5 values, which caps
  // resolution 10 at five points.
  const std::vector<Case> cases = {
      {"float midpoint at resolution 0", 0, SearchDimension::Float{"x", 1, 4, DimensionScale::Log}, D{Doc::f64(2.5)}},
      {"float midpoint at resolution 1", 1, SearchDimension::Float{"x", 1, 4, DimensionScale::Linear},
       D{Doc::f64(2.5)}},
      {"int midpoint rounds half away", 1, SearchDimension::Int{"i", 1, 4, DimensionScale::Linear}, D{Doc::i64(3)}},
      {"int capped by its span", 10, SearchDimension::Int{"i", 0, 4, DimensionScale::Linear},
       D{Doc::i64(0), Doc::i64(1), Doc::i64(2), Doc::i64(3), Doc::i64(4)}},
      {"int rounds to nearest", 4, SearchDimension::Int{"i", 0, 5, DimensionScale::Linear},
       D{Doc::i64(0), Doc::i64(2), Doc::i64(3), Doc::i64(5)}},
      // The span of an inverted range wraps, so it takes the full resolution.
      {"inverted int keeps equal neighbours", 4, SearchDimension::Int{"i", 5, 3, DimensionScale::Linear},
       D{Doc::i64(5), Doc::i64(4), Doc::i64(4), Doc::i64(3)}},
      {"float reverse log", 4, SearchDimension::Float{"x", 0.001, 1, DimensionScale::ReverseLog},
       D{Doc::f64(1.0), Doc::f64(0.09999999999999998), Doc::f64(0.009999999999999995),
         Doc::f64(0.0010000000000000002)}},
      {"categorical as given", 1, SearchDimension::Categorical{"c", {Doc::boolean(true), Doc::null(), Doc::u64(3)}},
       D{Doc::boolean(true), Doc::null(), Doc::u64(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GridSampler g(c.resolution);
    // discretize needs no prior sample call. The inverted case shows its rounding: four points
    // from 5 to 3 are 5, 4.33, 3.67 and 3, which become 5, 4, 4 and 3 with the equal neighbours
    // kept.
    EXPECT_EQ(g.discretize(c.dim), c.values);
    // Sampling walks exactly the discretized values.
    SearchSpace space = space_of({c.dim});
    // Trial t reads the t-th value, and the trial just past the end of the list is exhausted.
    for (uint64_t t = 0; t < c.values.size(); ++t) EXPECT_EQ(must_sample(g, space, t).at(c.dim.name()), c.values[t]);
    EXPECT_TRUE(exhausted(g, space, c.values.size()));
  }
}

TEST(GridSampler, EmptySpaceAndHugeResolution) {
  GridSampler g(3);
  // An empty space is a grid of one point, the empty map, so only trial 0 gets an answer.
  EXPECT_EQ(must_sample(g, SearchSpace(), 0), ParamMap());
  EXPECT_TRUE(exhausted(g, SearchSpace(), 1));

  // Points are computed as drawn: a resolution far beyond memory still works.
  const uint64_t kHuge = uint64_t{1} << 62;
  GridSampler big(kHuge);
  SearchSpace space = space_of({SearchDimension::Float{"x", 0, 1, DimensionScale::Linear}});
  // Only the first and last of 2^62 points are drawn. They are the range ends 0 and 1, and
  // n_trials reports the full count.
  EXPECT_EQ(must_sample(big, space, 0).at("x"), Doc::f64(0.0));
  EXPECT_EQ(must_sample(big, space, kHuge - 1).at("x"), Doc::f64(1.0));
  EXPECT_EQ(big.n_trials(), kHuge);
}

}  // namespace
}  // namespace vela::runtime
