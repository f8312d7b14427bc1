// Which interpreter runs a plan, chosen from the requirement lines of its
// filters: the worker's own when it already has every pinned distribution at
// its version, else an environment built for that set of lines on top of the
// worker's own packages, else (the build failed) the worker's own anyway.
//
// Choosing may take minutes (a build runs pip), so it is done without the
// worker lock. Answers are remembered per requirement set for the life of
// the object: the own-interpreter check and a failed build cost once, and
// plans with the same set wait for one build instead of each running it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/payload.h"
#include "worker/env_manager.h"

namespace vela::worker {

// The interpreter of a plan that needs no environment, looked up on the search path.
inline constexpr std::string_view kDefaultPython = "python3";

// The distinct requirement lines of the filters, in their order, joined by
// "\n", without lines naming this system's own package (the package index's
// project of that name is another one); none when no line is left.
std::optional<std::string> requirement_text(std::span<const protocol::SerializedFilter> filters);

class PlanEnvironments {
 public:
  // Environments are made by `manager`; `base_python` is the worker's own
  // interpreter, which must be the manager's seed interpreter.
  explicit PlanEnvironments(EnvManager manager, std::string base_python = std::string(kDefaultPython));

  // The interpreter for a plan's filters: `base_python` when they list no
  // requirement. Logs how the choice was made (target vela::worker::worker).
  // Thread-safe; blocks while a build for the same set runs. The check and
  // the build are held in `held` when given: a worker that stops ends them,
  // and then nothing is remembered of the set.
  std::string interpreter_for(std::string_view plan_id, std::span<const protocol::SerializedFilter> filters,
                              ConnectionChildren* held = nullptr);

  const EnvManager& manager() const { return manager_; }

 private:
  enum class Outcome { Unknown, Base, Env, Failed };
  struct Entry {
    std::mutex mutex;  // held while the set is checked or built
    Outcome outcome = Outcome::Unknown;
  };

  // Whether every line is a pin that the base interpreter has installed at
  // that version; `why` lists what it lacks.
  bool base_has(std::string_view requirements, std::string& why, ConnectionChildren* held) const;

  EnvManager manager_;
  std::string base_python_;
  std::mutex mutex_;  // guards entries_ (not the entries themselves)
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // by requirements hash
};

}  // namespace vela::worker
