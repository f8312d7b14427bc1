/*
 * Turns parameters into one JSON object, formats trial and study ids, and keeps a study's running
 * best and finished count as trials are appended. Study::record is the only shown code that
 * updates best_ and finished_. progress divides finished_ by the count given to
 * set_planned_trials, or else by the strategy's count.
 */
#include "core/study.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/util.h"

namespace vela::core {

Doc params_to_doc(const ParamMap& params) {
  Doc::Object members;
  members.reserve(params.size());
  for (const auto& [k, v] : params) members.emplace_back(k, v);
  return Doc::object(std::move(members));
}

// A grid gives no count. Random and Bayesian give n_trials even when it is 0, which progress
// treats as nothing planned.
std::optional<uint64_t> SearchStrategy::planned_trials() const {
  if (const auto* r = get_if<Random>()) return r->n_trials;
  if (const auto* b = get_if<Bayesian>()) return b->n_trials;
  return std::nullopt;
}

std::optional<double> Trial::best_metric(std::string_view objective, bool maximize) const {
  std::optional<double> best;
  for (const auto& m : metrics) {
    if (m.name != objective) continue;
    // fmax/fmin drop a NaN operand in favour of the other one.
    best = !best ? m.value : maximize ? std::fmax(*best, m.value) : std::fmin(*best, m.value);
  }
  return best;
}

// The index is zero-padded to four digits and grows wider when needed: 42 gives "trial_0042",
// 12345 gives "trial_12345".
std::string trial_id(uint64_t index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "trial_%04llu", static_cast<unsigned long long>(index));
  return buf;
}

std::string uuid_v4() { return timestamp_id("study"); }
std::string uuid_v4_at(std::chrono::system_clock::time_point t) { return timestamp_id_at("study", t); }

Study::Study(std::string name, SearchSpace space, SearchStrategy strategy, std::vector<Objective> objectives)
    : id_(uuid_v4()),
      name_(std::move(name)),
      space_(std::move(space)),
      strategy_(std::move(strategy)),
      objectives_(std::move(objectives)),
      best_value_(std::numeric_limits<double>::quiet_NaN()) {}

// A failed trial counts as finished but is never best. A completed trial that never reported the
// objective leaves v empty.
void Study::record(Trial trial) {
  if (trial.state.is_finished()) ++finished_;
  std::optional<double> v;
  if (trial.state.kind() == TrialState::Kind::Completed && !objectives_.empty()) {
    v = trial.best_metric(objectives_.front().name, objectives_.front().maximize);
  }
  trials_.push_back(std::move(trial));
  // A NaN says nothing about the trial's quality: kept as the best, it could
  // never be replaced, since every comparison with it is false.
  if (!v || std::isnan(*v)) return;
  // The strict comparison keeps the earlier trial on a tie, and the new best's index is that of
  // the trial just pushed.
  bool better = !best_ || (objectives_.front().maximize ? *v > best_value_ : *v < best_value_);
  if (better) {
    best_ = trials_.size() - 1;
    best_value_ = *v;
  }
}

// A set planned_ wins even when it is 0. For example, 3 finished of 10 gives 0.3, and 12 of 10 is
// clamped to 1.0.
double Study::progress() const {
  auto planned = planned_ ? planned_ : strategy_.planned_trials();
  if (!planned || *planned == 0) return 0.0;
  return std::min(1.0, static_cast<double>(finished_) / static_cast<double>(*planned));
}

}  // namespace vela::core
