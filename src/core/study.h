// The data model of a parameter study: its strategy, objectives and trials,
// with the best trial and the finished fraction.
//
// The study keeps a running best and a count of finished trials as trials are
// recorded, so asking for the best trial or the progress after every trial
// costs the same whatever the study's length. Both give exactly what a scan of
// the whole trial list would.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/doc.h"
#include "core/event.h"
#include "core/search.h"

namespace vela::core {

// A trial's sampled parameters, keyed by dimension name.
using ParamMap = std::map<std::string, Doc, std::less<>>;

// The parameters as one JSON object, as events carry them.
Doc params_to_doc(const ParamMap& params);

// The configured search method; the caller builds the matching sampler.
class SearchStrategy {
 public:
  struct Grid {
    uint64_t resolution = 0;  // points per float dimension, cap per int dimension
    bool operator==(const Grid&) const = default;
  };
  struct Random {
    uint64_t n_trials = 0;
    std::optional<uint64_t> seed;
    bool operator==(const Random&) const = default;
  };
  struct Bayesian {
    uint64_t n_trials = 0;
    uint64_t n_startup = 0;
    std::optional<uint64_t> seed;
    bool operator==(const Bayesian&) const = default;
  };
  using Variant = std::variant<Grid, Random, Bayesian>;

  SearchStrategy(Grid g) : v_(g) {}      // NOLINT: each variant is a strategy
  SearchStrategy(Random r) : v_(r) {}    // NOLINT
  SearchStrategy(Bayesian b) : v_(b) {}  // NOLINT

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  // The planned number of trials; a grid has none.
  std::optional<uint64_t> planned_trials() const;

  bool operator==(const SearchStrategy&) const = default;

 private:
  Variant v_;
};

// Only a study's first objective is ever consulted.
struct Objective {
  std::string name;   // a metric the trial executor reports
  bool maximize = false;
  bool operator==(const Objective&) const = default;
};

class TrialState {
 public:
  enum class Kind : uint8_t { Running, Completed, Failed };

  static TrialState running() { return TrialState(Kind::Running, {}); }
  static TrialState completed() { return TrialState(Kind::Completed, {}); }
  static TrialState failed(std::string message) { return TrialState(Kind::Failed, std::move(message)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }  // Failed only
  bool is_finished() const { return kind_ != Kind::Running; }

  bool operator==(const TrialState&) const = default;

 private:
  TrialState(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

struct Trial {
  std::string id;  // "trial_" + zero-based index of its run, at least 4 digits
  ParamMap params;
  std::vector<MetricRecord> metrics;  // in the order reported; empty when failed
  TrialState state = TrialState::running();
  std::optional<uint64_t> duration_ms;

  // The best of the values reported under `objective`: the maximum or the
  // minimum, NaN values giving way to numbers (NaN only if all are NaN);
  // absent when the metric was never reported.
  std::optional<double> best_metric(std::string_view objective, bool maximize) const;
};

// "trial_0000", "trial_0042", "trial_12345".
std::string trial_id(uint64_t index);

// "study_" + nanoseconds since the epoch in lowercase hex. Not unique: two
// studies made within one clock reading share it.
std::string uuid_v4();
std::string uuid_v4_at(std::chrono::system_clock::time_point t);

class Study {
 public:
  // A new study with an id from `uuid_v4` and no trials.
  Study(std::string name, SearchSpace space, SearchStrategy strategy, std::vector<Objective> objectives);

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const SearchSpace& space() const { return space_; }
  const SearchStrategy& strategy() const { return strategy_; }
  const std::vector<Objective>& objectives() const { return objectives_; }
  // In the order they were run.
  const std::vector<Trial>& trials() const { return trials_; }

  // Appends a trial, updating the running best and the finished count.
  void record(Trial trial);

  // The best completed trial by the first objective: the first one reporting
  // a number for the metric, replaced only by a strictly better one (ties
  // keep the earlier trial). A trial whose value is NaN is never best. Null
  // without objectives or without such a trial.
  const Trial* best_trial() const { return best_ ? &trials_[*best_] : nullptr; }
  // The best trial's first-objective value; NaN when there is no best trial.
  double best_value() const { return best_value_; }
  // Trials in state Completed or Failed.
  uint64_t finished() const { return finished_; }
  // The number of trials a run plans, as its sampler knows it once it has
  // drawn (a grid's size); until then the strategy's count, if any.
  void set_planned_trials(uint64_t n) { planned_ = n; }
  // The finished share of the planned trials, at most 1.0 (a study run twice
  // stays at 1.0); 0.0 when no non-zero number of trials is planned.
  double progress() const;

 private:
  std::string id_;
  std::string name_;
  SearchSpace space_;
  SearchStrategy strategy_;
  std::vector<Objective> objectives_;
  std::vector<Trial> trials_;
  std::optional<size_t> best_;
  double best_value_;
  uint64_t finished_ = 0;
  std::optional<uint64_t> planned_;
};

}  // namespace vela::core
