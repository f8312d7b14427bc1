#include "runtime/study_runner.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/util.h"

namespace vela::runtime {

using core::Trial;
using core::TrialState;

namespace {

bool reports_an_objective(const core::Study& study) {
  for (const Trial& t : study.trials()) {
    for (const core::Objective& o : study.objectives()) {
      if (t.best_metric(o.name, o.maximize)) return true;
    }
  }
  return false;
}

// Every metric name the completed trials reported, each once, in the order met.
std::vector<std::string> returned_keys(const core::Study& study) {
  std::vector<std::string> out;
  for (const Trial& t : study.trials()) {
    for (const core::MetricRecord& m : t.metrics) {
      if (std::find(out.begin(), out.end(), m.name) == out.end()) out.push_back(m.name);
    }
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "'" : ", '") + n + "'";
  return out;
}

core::VelaError missing_metrics(const core::Study& study) {
  std::vector<std::string> wanted;
  for (const core::Objective& o : study.objectives()) wanted.push_back(o.name);
  const std::vector<std::string> keys = returned_keys(study);
  return core::VelaError::other(
      "no trial of study '" + study.name() + "' reported " +
      (wanted.size() == 1 ? "its metric " : "any of its metrics ") + quoted_list(wanted) +
      "; the executor returned " + (keys.empty() ? std::string("no metrics") : "the keys " + quoted_list(keys)));
}

}  // namespace

core::Status StudyRunner::run(core::Study& study, Sampler& sampler, const TrialExecutor& executor) const {
  auto next = sampler.sample(study.space(), 0);
  // Read after the first draw: a grid sampler knows its size only then.
  const std::optional<uint64_t> planned = sampler.n_trials();
  if (planned) study.set_planned_trials(*planned);
  const uint64_t total = planned.value_or(0);
  const std::string& study_id = study.id();
  bus_->emit(core::StudyStarted{study_id, study.name(), total});

  uint64_t failed = 0;
  std::string first_failure;  // "trial_0000: <its error>"
  uint64_t i = 0;
  for (;; next = sampler.sample(study.space(), ++i)) {
    VELA_ASSIGN_OR_RETURN(auto sampled, std::move(next));
    if (!sampled) break;

    Trial trial;
    trial.id = core::trial_id(i);
    trial.params = std::move(*sampled);
    core::Doc params = core::params_to_doc(trial.params);
    bus_->emit(core::TrialStarted{study_id, trial.id, params});

    auto start = std::chrono::steady_clock::now();
    auto result = executor.execute_trial(trial.params);
    trial.duration_ms = core::elapsed_ms(start);

    if (result.ok()) {
      trial.metrics = std::move(result).value();
      trial.state = TrialState::completed();
      for (const auto& m : trial.metrics) bus_->emit(core::TrialMetric{study_id, trial.id, m});
      bus_->emit(core::TrialCompleted{study_id, trial.id, trial.metrics});
    } else {
      std::string message = result.error().display();
      bus_->emit(core::TrialFailed{study_id, trial.id, message});
      if (failed++ == 0) first_failure = trial.id + ": " + message;
      trial.state = TrialState::failed(std::move(message));
    }

    std::string id = trial.id;
    study.record(std::move(trial));
    // Only the trial just recorded counts as a new best: ids repeat across
    // runs of one study, so an earlier run's namesake must not be announced.
    if (study.best_trial() == &study.trials().back()) {
      bus_->emit(core::BestUpdated{study_id, id, study.best_value(), std::move(params)});
    }
    bus_->emit(core::StudyProgress{study_id, study.finished(), total, study.best_value()});
  }

  const Trial* best = study.best_trial();
  bus_->emit(core::StudyCompleted{study_id, best ? best->id : std::string(), study.best_value()});
  // A run that produced nothing but failures has no result to report: the
  // caller must learn why rather than find an empty study.
  if (i > 0 && failed == i) {
    return core::VelaError::other("all " + std::to_string(i) + " trials of study '" + study.name() +
                                  "' failed; the first, " + first_failure);
  }
  // Nor has a run whose trials completed without any of the study's metrics
  // (a misspelt key): it would end with no best trial and no word why.
  if (i > failed && !study.objectives().empty() && !reports_an_objective(study)) {
    return missing_metrics(study);
  }
  return {};
}

}  // namespace vela::runtime
