// One run of a parameter study: sample a parameter set per trial index, hand
// it to a trial executor, record the finished trial in the study and report
// the run as study events on the runner's bus.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/event.h"
#include "core/study.h"
#include "runtime/event_bus.h"
#include "runtime/sampler.h"

namespace vela::runtime {

// Runs one trial: its metric records, or the failure that fails the trial.
class TrialExecutor {
 public:
  virtual ~TrialExecutor() = default;
  virtual core::Result<std::vector<core::MetricRecord>> execute_trial(const ParamMap& params) const = 0;
};

// A trial executor around one callable.
class FnTrialExecutor final : public TrialExecutor {
 public:
  using Fn = std::function<core::Result<std::vector<core::MetricRecord>>(const ParamMap&)>;
  explicit FnTrialExecutor(Fn fn) : fn_(std::move(fn)) {}
  core::Result<std::vector<core::MetricRecord>> execute_trial(const ParamMap& params) const override {
    return fn_(params);
  }

 private:
  Fn fn_;
};

class StudyRunner {
 public:
  explicit StudyRunner(std::shared_ptr<EventBus> bus) : bus_(std::move(bus)) {}

  // Runs trials 0, 1, 2, ... on the calling thread until the sampler is
  // exhausted, appending each finished trial to `study` and telling it the
  // number of trials the sampler plans. A failing trial is recorded as failed
  // and the run goes on; when every trial of the run failed, the run ends
  // (after StudyCompleted) with an error naming their number and the first
  // one's error. A failing sampler ends the run with its error (no
  // StudyCompleted). Exceptions thrown by the executor are not caught.
  core::Status run(core::Study& study, Sampler& sampler, const TrialExecutor& executor) const;

 private:
  std::shared_ptr<EventBus> bus_;
};

}  // namespace vela::runtime
