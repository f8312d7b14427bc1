#include "worker/plan_env.h"

#include <chrono>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "worker/command.h"

namespace vela::worker {

namespace {

constexpr std::string_view kTarget = "vela::worker::worker";

// This system's own package. Every driver script imports it, but the package
// index's project of that name is not this system: the worker never fetches
// it. The child's driver needs nothing of it.
constexpr std::string_view kOwnPackage = "vela";

bool names_own_package(std::string_view line) {
  const RequirementMap m = parse_requirements(line);
  return m.size() == 1 && m.begin()->first == kOwnPackage;
}

// Run with name and version pairs: prints one line per distribution that
// the interpreter lacks or holds at another version.
constexpr const char* kCheckProgram = R"PY(
import sys
from importlib.metadata import PackageNotFoundError, version
args = sys.argv[1:]
for name, wanted in zip(args[::2], args[1::2]):
    try:
        have = version(name)
    except PackageNotFoundError:
        have = None
    if have != wanted:
        print("%s==%s (%s)" % (name, wanted, "not installed" if have is None else "has " + have))
)PY";

// A check that does not end in this time counts as a lack.
constexpr std::chrono::seconds kCheckLimit{60};

}  // namespace

std::optional<std::string> requirement_text(std::span<const protocol::SerializedFilter> filters) {
  std::unordered_set<std::string_view> seen;
  std::string text;
  for (const auto& f : filters) {
    for (const std::string& line : f.requirements) {
      if (names_own_package(line) || !seen.insert(line).second) continue;
      if (seen.size() > 1) text.push_back('\n');
      text += line;
    }
  }
  if (seen.empty()) return std::nullopt;
  return text;
}

PlanEnvironments::PlanEnvironments(EnvManager manager, std::string base_python)
    : manager_(std::move(manager)), base_python_(std::move(base_python)) {}

bool PlanEnvironments::base_has(std::string_view requirements, std::string& why, ConnectionChildren* held) const {
  Command check = python_c_command(base_python_, kCheckProgram);
  unshared_cwd(check);
  for (std::string_view line : requirement_lines(requirements)) {
    std::optional<Pin> pin = parse_pin(line);
    if (!pin) {
      why = "not pinned: " + std::string(line);
      return false;
    }
    check.argv.push_back(std::move(pin->name));
    check.argv.push_back(std::move(pin->version));
  }
  auto ran = run_held(std::move(check), held, "a requirements check", kCheckLimit);
  if (!ran.ok()) {
    why = "cannot start " + base_python_ + ": " + ran.error();
    return false;
  }
  if (!ran->success()) {
    why = "the check failed: " + ran->failure();
    return false;
  }
  std::vector<std::string> lacks;
  for (std::string_view line : requirement_lines(ran->out)) lacks.emplace_back(line);
  if (lacks.empty()) return true;
  why.clear();
  for (const std::string& l : lacks) why += (why.empty() ? "" : ", ") + l;
  return false;
}

std::string PlanEnvironments::interpreter_for(std::string_view plan_id,
                                              std::span<const protocol::SerializedFilter> filters,
                                              ConnectionChildren* held) {
  const std::optional<std::string> requirements = requirement_text(filters);
  if (!requirements) return base_python_;
  const std::string id(plan_id);

  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[requirements_hash(*requirements)];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  // A check or build that a stopping worker ended says nothing of the set:
  // the plan is not run, and the next worker with this state checks again.
  const auto stopped = [&] {
    if (held == nullptr || !held->stopping()) return false;
    VELA_LOG(Info, kTarget, "Requirements of plan " + id + " not prepared: the worker stops", {});
    return true;
  };
  // Plans with the same set wait here for the one that checks or builds it.
  std::lock_guard lock(entry->mutex);
  if (entry->outcome == Outcome::Unknown) {
    std::string why;
    const bool has = base_has(*requirements, why, held);
    if (!has && stopped()) return base_python_;
    if (has) {
      entry->outcome = Outcome::Base;
      VELA_LOG(Info, kTarget, "Requirements of plan " + id + " are met by the worker's own interpreter", {});
    } else {
      VELA_LOG(Info, kTarget, "The worker's own interpreter does not meet the requirements of plan " + id,
               {{"missing", why}});
    }
  }
  switch (entry->outcome) {
    case Outcome::Base:
      return base_python_;
    case Outcome::Failed:
      VELA_LOG(Debug, kTarget,
               "Requirements of plan " + id + " failed to build before; using " + base_python_, {});
      return base_python_;
    case Outcome::Unknown:
    case Outcome::Env:
      break;
  }
  auto env = manager_.ensure_plan_env(*requirements, held);
  if (!env.ok() && stopped()) return base_python_;
  if (!env.ok()) {
    entry->outcome = Outcome::Failed;
    VELA_LOG(Warn, kTarget, "Failed to create venv, falling back to system python: " + env.error(), {});
    return base_python_;
  }
  entry->outcome = Outcome::Env;
  VELA_LOG(Info, kTarget, "Using venv for plan " + id + ": " + core::text::debug_str(env.value()), {});
  return core::text::lossy_utf8(env.value());
}

}  // namespace vela::worker
