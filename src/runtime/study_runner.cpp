#include "runtime/study_runner.h"

#include <chrono>

#include "core/util.h"

namespace vela::runtime {

using core::Trial;
using core::TrialState;

core::Status StudyRunner::run(core::Study& study, Sampler& sampler, const TrialExecutor& executor) const {
  // Read before the first sample: a grid sampler does not know its size yet.
  const uint64_t total = sampler.n_trials().value_or(0);
  const std::string& study_id = study.id();
  bus_->emit(core::StudyStarted{study_id, study.name(), total});

  for (uint64_t i = 0;; ++i) {
    VELA_ASSIGN_OR_RETURN(auto sampled, sampler.sample(study.space(), i));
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
  return {};
}

}  // namespace vela::runtime
