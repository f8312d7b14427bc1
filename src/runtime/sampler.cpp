#include "runtime/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vela::runtime {

using core::DimensionScale;
using core::Doc;
using core::SearchDimension;

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kTrialStride = 0x5851F42D4C957F2Dull;
constexpr double kLogFloor = 1e-12;

uint64_t mix(uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z;
}

// Float-to-integer conversions saturate at the type's ends, NaN giving 0,
// so no input can make them undefined.
int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(x);
}

uint64_t saturating_u64(double x) {
  if (!(x > 0.0)) return 0;  // NaN and negatives
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// ln of a bound, floored so that a zero or negative bound stays finite.
// fmax ignores a NaN bound the way the floor is meant to.
double log_bound(double v) { return std::log(std::fmax(v, kLogFloor)); }

double linspace_point(uint64_t i, uint64_t count, double low, double high, DimensionScale scale) {
  if (count <= 1) return (low + high) * 0.5;
  double step = static_cast<double>(count - 1);
  if (scale == DimensionScale::Linear) return static_cast<double>(i) / step * (high - low) + low;
  double l = log_bound(low);
  double h = log_bound(high);
  // Reverse-log lists the log points from the high end; it does not mirror them.
  uint64_t j = scale == DimensionScale::ReverseLog ? count - 1 - i : i;
  return std::exp(static_cast<double>(j) / step * (h - l) + l);
}

double draw_float(const SearchDimension::Float& f, double u) {
  if (f.scale == DimensionScale::Linear) return u * (f.high - f.low) + f.low;
  double l = log_bound(f.low);
  double h = log_bound(f.high);
  if (f.scale == DimensionScale::Log) return std::exp((h - l) * u + l);
  return f.low + f.high - std::exp((h - l) * (1.0 - u) + l);
}

// floor(span * u) added to low, capped at high. An inverted range always
// gives high. The span is taken exactly, so a range wider than 2^63 values
// cannot wrap around and draw outside [low, high].
int64_t draw_int(const SearchDimension::Int& d, double u) {
  if (d.low > d.high) return d.high;
  uint64_t dist = static_cast<uint64_t>(d.high) - static_cast<uint64_t>(d.low);
  double span = dist < static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                    ? static_cast<double>(static_cast<int64_t>(dist + 1))
                    : static_cast<double>(dist) + 1.0;
  uint64_t k = saturating_u64(std::floor(span * u));
  return static_cast<int64_t>(static_cast<uint64_t>(d.low) + std::min(k, dist));
}

core::Result<Doc> draw(const SearchDimension& dim, double u) {
  if (const auto* f = dim.get_if<SearchDimension::Float>()) return Doc::f64(draw_float(*f, u));
  if (const auto* i = dim.get_if<SearchDimension::Int>()) return Doc::i64(draw_int(*i, u));
  const auto& c = *dim.get_if<SearchDimension::Categorical>();
  if (c.choices.empty()) {
    return core::VelaError::other("cannot sample categorical dimension '" + c.name + "': it has no choices");
  }
  uint64_t n = c.choices.size();
  uint64_t i = std::min(saturating_u64(std::floor(static_cast<double>(n) * u)), n - 1);
  return c.choices[i];
}

}  // namespace

double seeded_uniform(uint64_t seed, uint64_t t, uint64_t d) {
  uint64_t x = t * kTrialStride + seed + kGolden + d;
  uint64_t s = mix(x);
  uint64_t z = mix(s + kGolden);
  return static_cast<double>(z >> 11) * 0x1p-53;
}

std::vector<double> linspace(uint64_t count, double low, double high, DimensionScale scale) {
  uint64_t n = std::max<uint64_t>(count, 1);
  std::vector<double> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(linspace_point(i, count, low, high, scale));
  return out;
}

// ---------------------------------------------------------------- grid

uint64_t GridSampler::linspace_count(const SearchDimension& dim) const {
  if (const auto* i = dim.get_if<SearchDimension::Int>()) {
    // The span wraps modulo 2^64, so an inverted range asks for the full
    // resolution (descending points).
    uint64_t span = static_cast<uint64_t>(i->high) - static_cast<uint64_t>(i->low) + 1;
    return std::min(span, resolution_);
  }
  return resolution_;
}

uint64_t GridSampler::axis_length(const SearchDimension& dim) const {
  if (const auto* c = dim.get_if<SearchDimension::Categorical>()) return c->choices.size();
  return std::max<uint64_t>(linspace_count(dim), 1);
}

Doc GridSampler::point(const SearchDimension& dim, uint64_t i) const {
  if (const auto* f = dim.get_if<SearchDimension::Float>()) {
    return Doc::f64(linspace_point(i, resolution_, f->low, f->high, f->scale));
  }
  if (const auto* d = dim.get_if<SearchDimension::Int>()) {
    double p = linspace_point(i, linspace_count(dim), static_cast<double>(d->low), static_cast<double>(d->high),
                              d->scale);
    return Doc::i64(saturating_i64(std::round(p)));  // halves away from zero
  }
  return dim.get_if<SearchDimension::Categorical>()->choices[i];
}

std::vector<Doc> GridSampler::discretize(const SearchDimension& dim) const {
  uint64_t n = axis_length(dim);
  std::vector<Doc> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(point(dim, i));
  return out;
}

core::Result<std::optional<ParamMap>> GridSampler::sample(const core::SearchSpace& space, uint64_t t) {
  if (!total_) {
    dims_ = space.dimensions();
    uint64_t total = 1;  // wraps modulo 2^64
    lengths_.clear();
    for (const auto& d : dims_) {
      lengths_.push_back(axis_length(d));
      total *= lengths_.back();
    }
    total_ = total;
  }
  if (t >= *total_) return std::optional<ParamMap>();
  // Mixed radix, the last dimension the least significant digit. A zero
  // length makes the total zero, so no division below is by zero.
  ParamMap params;
  for (size_t k = dims_.size(); k-- > 0;) {
    uint64_t digit = t % lengths_[k];
    t /= lengths_[k];
    params.insert_or_assign(dims_[k].name(), point(dims_[k], digit));
  }
  return std::optional<ParamMap>(std::move(params));
}

// ---------------------------------------------------------------- random

core::Result<std::optional<ParamMap>> RandomSampler::sample(const core::SearchSpace& space, uint64_t t) {
  if (t >= n_trials_) return std::optional<ParamMap>();
  ParamMap params;
  const auto& dims = space.dimensions();
  for (size_t d = 0; d < dims.size(); ++d) {
    VELA_ASSIGN_OR_RETURN(Doc v, draw(dims[d], seeded_uniform(seed_, t, d)));
    params.insert_or_assign(dims[d].name(), std::move(v));  // a later namesake replaces
  }
  return std::optional<ParamMap>(std::move(params));
}

BayesianSampler::BayesianSampler(uint64_t n_trials, uint64_t n_startup, std::optional<uint64_t> seed)
    : n_trials_(n_trials),
      n_startup_(std::max<uint64_t>(n_startup, 2)),
      seed_(seed.value_or(42)),
      draws_(n_trials, seed_) {}

}  // namespace vela::runtime
