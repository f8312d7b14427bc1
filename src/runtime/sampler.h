// Samplers turn a trial index into one parameter set drawn from a search
// space: the grid sampler enumerates evenly spaced points, the random sampler
// draws every dimension from a seeded generator, and the Bayesian sampler
// draws exactly like the random one (no trial result ever reaches a sampler,
// so its warm-up count changes nothing).
//
// Every draw is bit-exact across builds: the generator is pure integer
// arithmetic, float formulas are evaluated in the stated order without fused
// multiply-adds, and float-to-integer conversions saturate.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/search.h"
#include "core/study.h"

namespace vela::runtime {

using core::ParamMap;

class Sampler {
 public:
  virtual ~Sampler() = default;
  // The parameters of trial `t`, or nothing once the sampler is exhausted.
  // May update the sampler's own state: one caller at a time.
  virtual core::Result<std::optional<ParamMap>> sample(const core::SearchSpace& space, uint64_t t) = 0;
  // How many trials the sampler will produce, when it knows.
  virtual std::optional<uint64_t> n_trials() const = 0;
};

// The uniform number in [0, 1) of trial `t`, dimension position `d`: two
// SplitMix64 finalisations of a stream position made from the three.
double seeded_uniform(uint64_t seed, uint64_t t, uint64_t d);

// `count` points from low to high (a single midpoint for count 0 or 1);
// the log scale spaces them in ln, reverse-log gives the log points from the
// high end down.
std::vector<double> linspace(uint64_t count, double low, double high, core::DimensionScale scale);

// Enumerates the grid in mixed radix, the last dimension varying fastest.
class GridSampler final : public Sampler {
 public:
  explicit GridSampler(uint64_t resolution) : resolution_(resolution) {}

  // The grid is fixed from the space seen at the first call, whatever its
  // index; later calls do not look at the space again.
  core::Result<std::optional<ParamMap>> sample(const core::SearchSpace& space, uint64_t t) override;
  // Nothing before the first `sample`, the number of grid points afterwards.
  std::optional<uint64_t> n_trials() const override { return total_; }

  // The grid values of one dimension, in enumeration order.
  std::vector<core::Doc> discretize(const core::SearchDimension& dim) const;

 private:
  // Grid points are computed when drawn rather than stored, so a large
  // resolution costs no memory; the values are those `discretize` lists.
  core::Doc point(const core::SearchDimension& dim, uint64_t i) const;
  // The point count asked of `linspace` for a float or int dimension.
  uint64_t linspace_count(const core::SearchDimension& dim) const;
  // The number of grid values of a dimension.
  uint64_t axis_length(const core::SearchDimension& dim) const;

  uint64_t resolution_;
  std::vector<core::SearchDimension> dims_;  // the space as seen at the first call
  std::vector<uint64_t> lengths_;            // values per dimension
  std::optional<uint64_t> total_;
};

class RandomSampler final : public Sampler {
 public:
  RandomSampler(uint64_t n_trials, uint64_t seed) : n_trials_(n_trials), seed_(seed) {}

  // Fails only for a categorical dimension without choices, which has
  // nothing to draw.
  core::Result<std::optional<ParamMap>> sample(const core::SearchSpace& space, uint64_t t) override;
  std::optional<uint64_t> n_trials() const override { return n_trials_; }

 private:
  uint64_t n_trials_;
  uint64_t seed_;
};

class BayesianSampler final : public Sampler {
 public:
  // Raises `n_startup` to 2 and defaults the seed to 42.
  BayesianSampler(uint64_t n_trials, uint64_t n_startup, std::optional<uint64_t> seed);

  core::Result<std::optional<ParamMap>> sample(const core::SearchSpace& space, uint64_t t) override {
    return draws_.sample(space, t);
  }
  std::optional<uint64_t> n_trials() const override { return n_trials_; }
  uint64_t n_startup() const { return n_startup_; }
  uint64_t seed() const { return seed_; }

 private:
  uint64_t n_trials_;
  uint64_t n_startup_;
  uint64_t seed_;
  RandomSampler draws_;
};

}  // namespace vela::runtime
