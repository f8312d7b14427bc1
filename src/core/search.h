// The search space of a parameter study: an ordered list of named dimensions.
// Dimensions are stored as given; whoever makes a study from a caller's
// description checks each with SearchDimension::check.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/doc.h"
#include "core/error.h"

namespace vela::core {

enum class DimensionScale : uint8_t { Linear, Log, ReverseLog };

class SearchDimension {
 public:
  // A real interval.
  struct Float {
    std::string name;
    double low = 0.0;
    double high = 0.0;
    DimensionScale scale = DimensionScale::Linear;
    bool operator==(const Float&) const = default;
  };
  // An integer interval, both ends included. Sampling ignores the scale.
  struct Int {
    std::string name;
    int64_t low = 0;
    int64_t high = 0;
    DimensionScale scale = DimensionScale::Linear;
    bool operator==(const Int&) const = default;
  };
  // A finite list of values in the order given.
  struct Categorical {
    std::string name;
    std::vector<Doc> choices;
    bool operator==(const Categorical&) const = default;
  };
  using Variant = std::variant<Float, Int, Categorical>;

  SearchDimension(Float f) : v_(std::move(f)) {}        // NOLINT: each variant is a dimension
  SearchDimension(Int i) : v_(std::move(i)) {}          // NOLINT
  SearchDimension(Categorical c) : v_(std::move(c)) {}  // NOLINT

  // The key of the dimension's value in a trial's parameters.
  const std::string& name() const;
  // An int or float interval whose low is above its high has nothing to
  // draw; fails naming the dimension and its bounds. (An empty choice list
  // is left to the samplers, which report it.)
  Status check() const;
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  bool operator==(const SearchDimension&) const = default;

 private:
  Variant v_;
};

// Order matters: it fixes each dimension's generator stream in random
// sampling and the digit order of the grid. Repeated names are kept.
class SearchSpace {
 public:
  void add(SearchDimension d) { dims_.push_back(std::move(d)); }
  const std::vector<SearchDimension>& dimensions() const { return dims_; }
  size_t size() const { return dims_.size(); }
  bool empty() const { return dims_.empty(); }

  bool operator==(const SearchSpace&) const = default;

 private:
  std::vector<SearchDimension> dims_;
};

}  // namespace vela::core
