// Python environments for the pipelines and plans a worker runs: one
// directory "env-{}" per id under a base directory, reused while the
// recorded requirements hash matches, updated with pip when it does not,
// created with venv (or conda) when there is no usable lockfile. A lockfile
// names only what its environment holds: none stands while an update runs,
// so one that failed is made afresh by the next build. Builds run in "/"
// (unshared_cwd()), never in the worker's directory nor under a shared one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "worker/connection_children.h"
#include "worker/lockfile.h"

namespace vela::worker {

// An interpreter path or an error text. Both are strings: build errors with
// PathResult::failure.
using PathResult = core::Result<std::string, std::string>;

class EnvManager {
 public:
  // Creates the base directory private to this user (failures show when it
  // is first used). `seed_python` is the interpreter whose cloudpickle a new
  // environment receives, at the same version: the one the worker runs its
  // children with when no environment is prepared.
  EnvManager(std::filesystem::path base_dir, EnvType env_type, std::string seed_python = "python3");

  const std::filesystem::path& base_dir() const { return base_dir_; }
  EnvType env_type() const { return env_type_; }

  // The interpreter of the environment of `pipeline_id` brought up to date
  // with `requirements`, or an error text. The id must be a safe file name
  // and every requirement line a plain requirement; otherwise nothing is
  // touched. pip, and "requirements.txt", get the checked lines only. Calls
  // for one environment at once share one build (those with the same
  // requirements its outcome, error included), in whichever manager of this
  // process they are made; other environments build side by side. Other
  // processes' builds of the directory (workers of this user share the
  // jobs' base) are waited for through a lock in the base, then their
  // environment is reused or updated as its lockfile says. Every command of
  // a build is held in `held` when given (run_held): a worker that stops
  // ends it, and the build fails; it also ends a wait for another
  // process's build.
  PathResult ensure_env(std::string_view pipeline_id, std::string_view requirements,
                        ConnectionChildren* held = nullptr) const;

  // The environment of a plan, keyed by its requirements hash: plan ids are
  // fresh on every call, so equal requirements share one environment. It is
  // made on top of the seed interpreter's packages (the worker's own): they
  // stay importable, and pip installs only what they lack or hold at
  // another version. `held` as for ensure_env.
  PathResult ensure_plan_env(std::string_view requirements, ConnectionChildren* held = nullptr) const;

  // The directory of a pipeline's environment.
  std::filesystem::path env_dir(std::string_view pipeline_id) const;

  // "bin/python" of an environment directory if it exists (links
  // followed), else "Python not found at {}".
  static PathResult python_path(const std::filesystem::path& env_dir);

  // Brings the packages of `old_packages` to those of `requirements` with
  // the environment's pip: removals first (outcome ignored), then one
  // install of everything added or changed.
  static core::Result<void, std::string> incremental_update(const std::filesystem::path& pip,
                                                            const RequirementMap& old_packages,
                                                            std::string_view requirements,
                                                            ConnectionChildren* held = nullptr);

 private:
  PathResult ensure(std::string_view pipeline_id, std::string_view peer_requirements, bool layered,
                    ConnectionChildren* held) const;
  // The environment's reuse, update or creation, with the checked lines and
  // their hash; one at a time per directory (ensure).
  PathResult build(std::string_view pipeline_id, std::string_view requirements, const std::string& hash,
                   bool layered, ConnectionChildren* held) const;
  core::Result<void, std::string> create(const std::filesystem::path& dir, std::string_view requirements,
                                         bool layered, ConnectionChildren* held) const;
  // Makes the packages the seed interpreter sees visible in the venv at
  // `dir`, behind the venv's own.
  core::Result<void, std::string> layer_on_seed(const std::filesystem::path& dir, ConnectionChildren* held) const;
  // The pip argument that installs cloudpickle at the seed interpreter's
  // version; empty when that interpreter has none to match.
  std::string seed_cloudpickle(ConnectionChildren* held) const;

  std::filesystem::path base_dir_;
  EnvType env_type_;
  std::string seed_python_;
};

}  // namespace vela::worker
