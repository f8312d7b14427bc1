#include "worker/env_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/private_dir.h"
#include "core/store.h"
#include "core/text.h"
#include "worker/command.h"
#include "worker/safe_name.h"

namespace vela::worker {

namespace {

constexpr std::string_view kTarget = "vela::worker::env_manager";

void info(std::string message) { VELA_LOG(Info, kTarget, std::move(message), {}); }

std::string path_arg(const std::filesystem::path& p) { return core::text::lossy_utf8(p.native()); }

// Builds run elsewhere than the worker: the paths they are given must not
// depend on the worker's working directory.
std::filesystem::path absolute_or_as_is(std::filesystem::path p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs;
}

// The descriptor that holds the lock of the build this thread runs (-1:
// none), set by ensure() around the build. Every command of the build keeps
// it open in its supervisor (Command::keep_fd): a worker that dies leaves
// the lock taken until what its build runs has ended too, so that no other
// build starts in the directory while a pip of this one still writes there.
thread_local int t_build_lock = -1;

// One command of a build: held in `held` so that a worker that stops ends
// it, run in "/", where no file names a requirement pip would install and
// where nothing another user put steers a tool it starts, and, since every
// one of them is a Python program (venv, pip, conda), importing nothing from
// there.
core::Result<CommandOutput, std::string> run_build(Command cmd, ConnectionChildren* held) {
  unshared_cwd(cmd);
  (void)safe_python(cmd);
  cmd.keep_fd = t_build_lock;
  return run_held(std::move(cmd), held, "an environment build");
}

// One pip run whose failure fails the caller.
core::Result<void, std::string> pip_install(const std::filesystem::path& pip, std::vector<std::string> args,
                                            ConnectionChildren* held) {
  Command cmd;
  cmd.argv = {path_arg(pip), "install"};
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  auto ran = run_build(std::move(cmd), held);
  if (!ran.ok()) return "pip install failed: " + ran.error();
  if (!ran->success()) return "pip install failed:\n" + ran->failure();
  return {};
}

// The pip argument that installs one entry of the package map.
std::string install_arg(const std::string& name, const std::string& value) {
  if (value == "latest") return name;
  if (value.starts_with(">=") || value.starts_with("<=")) return name + value;
  return name + "==" + value;
}

// One build at a time per environment directory in this process, whichever
// manager asks: jobs of one pipeline, and plans with one set of
// requirements, arrive together, and two builds in one directory break each
// other's half-made environment. A caller that comes while a build with its
// own requirements runs takes that build's outcome, its error included; one
// with other requirements waits for it to end, then updates the
// environment in turn. Other directories build side by side.
class Builds {
 public:
  PathResult run(const std::string& dir, const std::string& hash, const std::function<PathResult()>& build) {
    std::promise<PathResult> promise;
    for (;;) {
      std::shared_future<PathResult> running;
      bool same = false;
      {
        std::lock_guard lock(mutex_);
        auto it = running_.find(dir);
        if (it == running_.end()) {
          running_.emplace(dir, Flight{hash, promise.get_future().share()});
          break;
        }
        running = it->second.outcome;
        same = it->second.hash == hash;
      }
      if (same) return running.get();
      running.wait();
    }
    // Gone from the table before the outcome is given: whoever comes next
    // finds the directory as this build left it.
    const auto finish = [&] {
      std::lock_guard lock(mutex_);
      running_.erase(dir);
    };
    try {
      PathResult result = build();
      finish();
      promise.set_value(result);
      return result;
    } catch (...) {
      finish();
      promise.set_exception(std::current_exception());
      throw;
    }
  }

 private:
  struct Flight {
    std::string hash;
    std::shared_future<PathResult> outcome;
  };
  std::mutex mutex_;
  std::map<std::string, Flight> running_;  // by directory
};

// Never destroyed: a build may still run on some thread while the process ends.
Builds& builds() {
  static Builds* const all = new Builds;
  return *all;
}

// Where the locks of the environments' builds live, in the base directory:
// a name no environment directory can take ("env-" starts each of those).
constexpr const char* kLocksDir = ".locks";

// How often a build waiting for another process's looks again.
constexpr std::chrono::milliseconds kLockPoll{100};

// Builds of one environment directory are one at a time across processes
// too: workers of one user on one machine share the jobs' environments.
// Each build holds a lock (flock) on the file named as its directory under
// kLocksDir of the base, open as `base`: the file stays, so every process
// locks the same one, and the system lets the lock go once its holder and
// the commands of its build (t_build_lock) have ended, however they end.
// Waiting for another process's build ends when `held` has gone: a
// stopping worker never waits for what it does not end. The returned
// descriptor holds the lock until it is closed.
core::Result<core::store_io::Fd, std::string> lock_build(int base, const std::string& name, const std::string& id,
                                                        ConnectionChildren* held) {
  using R = core::Result<core::store_io::Fd, std::string>;
  const auto failed = [](const char* what, int e) {
    return R::failure(std::string("Failed to lock the environment: ") + what + ": " + std::strerror(e));
  };
  // No one else may write in the base (checked by the caller); still, no
  // link below it is followed.
  const int dir = core::store_io::open_dir_at(base, kLocksDir, true, 0700);
  if (dir < 0) return failed(kLocksDir, -dir);
  const core::store_io::Fd locks(dir);
  core::store_io::Fd lock(::openat(locks.get(), name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return failed(name.c_str(), errno);
  bool told = false;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failed(name.c_str(), errno);
    if (held != nullptr && held->gone())
      return R::failure("not built: stopped while another process built the environment");
    if (!std::exchange(told, true)) info("Waiting for another process's build of env for pipeline " + id);
    std::this_thread::sleep_for(kLockPoll);
  }
  return lock;
}

}  // namespace

EnvManager::EnvManager(std::filesystem::path base_dir, EnvType env_type, std::string seed_python)
    : base_dir_(absolute_or_as_is(std::move(base_dir))), env_type_(env_type), seed_python_(std::move(seed_python)) {
  // A refusal here is reported by ensure_env, which checks again.
  (void)core::prepare_private_dir(base_dir_);
}

std::filesystem::path EnvManager::env_dir(std::string_view pipeline_id) const {
  return base_dir_ / ("env-" + std::string(pipeline_id));
}

PathResult EnvManager::python_path(const std::filesystem::path& env_dir) {
  std::filesystem::path python = env_dir / "bin" / "python";
  if (!core::store_io::path_exists(python)) return PathResult::failure("Python not found at " + python.string());
  return python.string();
}

PathResult EnvManager::ensure_plan_env(std::string_view requirements, ConnectionChildren* held) const {
  return ensure("plan-" + requirements_hash(requirements), requirements, true, held);
}

PathResult EnvManager::ensure_env(std::string_view pipeline_id, std::string_view requirements,
                                  ConnectionChildren* held) const {
  return ensure(pipeline_id, requirements, false, held);
}

PathResult EnvManager::ensure(std::string_view pipeline_id, std::string_view peer_requirements, bool layered,
                              ConnectionChildren* held) const {
  // Both come from peers: the id names a directory and the lines reach pip.
  if (auto bad = check_safe_name(pipeline_id, "pipeline id")) return PathResult::failure(std::move(*bad));
  // pip is given the checked lines only, never the text as it came.
  auto checked = checked_requirements(peer_requirements);
  if (!checked.ok()) return PathResult::failure(std::move(checked).error());
  const std::string_view requirements = checked.value();
  // Held open for the build's lock, which lives in it.
  auto base = core::open_private_dir(base_dir_, core::PrivateDirRule::NarrowOurs);
  if (!base.ok()) return PathResult::failure("environment directory refused: " + std::move(base).error().text);

  const std::string hash = requirements_hash(requirements);
  const std::filesystem::path dir = env_dir(pipeline_id);
  return builds().run(dir.native(), hash, [&] {
    auto lock = lock_build(base->get(), dir.filename().native(), std::string(pipeline_id), held);
    if (!lock.ok()) return PathResult::failure(std::move(lock).error());
    struct Locked {
      explicit Locked(int fd) { t_build_lock = fd; }
      ~Locked() { t_build_lock = -1; }
    } locked(lock->get());
    return build(pipeline_id, requirements, hash, layered, held);
  });
}

PathResult EnvManager::build(std::string_view pipeline_id, std::string_view requirements, const std::string& hash,
                             bool layered, ConnectionChildren* held) const {
  const std::filesystem::path dir = env_dir(pipeline_id);
  const std::filesystem::path lockfile = dir / "lockfile.json";
  const std::string id(pipeline_id);

  auto old = read_lockfile(lockfile);
  if (old.ok() && old->requirements_hash == hash) {
    info("Reusing env for pipeline " + id + " (hash match)");
    return python_path(dir);
  }
  if (old.ok()) {
    info("Updating env for pipeline " + id + " (requirements changed)");
    // Once pip has started, the environment holds neither set for sure: no
    // lockfile claims one until the update has succeeded. After a failure
    // the next build, whatever its requirements, makes the environment
    // afresh rather than trust what the old file would still say.
    if (::unlink(lockfile.c_str()) != 0 && errno != ENOENT)
      return PathResult::failure("Failed to remove lockfile: " + std::string(std::strerror(errno)));
    if (auto updated = incremental_update(dir / "bin" / "pip", old->packages, requirements, held); !updated.ok())
      return PathResult::failure(std::move(updated).error());
  } else {
    info("Creating new env for pipeline " + id);
    if (auto made = create(dir, requirements, layered, held); !made.ok())
      return PathResult::failure(std::move(made).error());
  }
  if (auto written = write_lockfile(env_type_, lockfile, requirements, hash); !written.ok())
    return PathResult::failure(std::move(written).error());
  return python_path(dir);
}

namespace {

// One command that makes an environment; its failure fails the build.
core::Result<void, std::string> make_step(Command cmd, std::string_view kind, std::string_view tool,
                                          ConnectionChildren* held) {
  auto ran = run_build(std::move(cmd), held);
  if (!ran.ok()) return "Failed to create " + std::string(kind) + ": " + ran.error();
  if (!ran->success()) return std::string(tool) + " failed: " + ran->failure();
  return {};
}

// The venv at `dir`, with pip. venv would run ensurepip from the new
// environment's own directory, under the shared one: the environment is
// made without pip, then ensurepip is run as every command of the build.
// As venv does, a layered environment sees the system's packages only once
// its own pip is in, or ensurepip would find the seed's and install none.
core::Result<void, std::string> make_venv(const std::filesystem::path& dir, bool layered, ConnectionChildren* held) {
  Command make;
  // Emptied first: whatever an earlier build left there (one that failed,
  // an update that failed half-way) is part of no set any lockfile names.
  make.argv = {"python3", "-m", "venv", "--clear", "--without-pip", path_arg(dir)};
  VELA_TRY(make_step(make, "venv", "venv creation", held));
  Command ensure;
  ensure.argv = {path_arg(dir / "bin" / "python"), "-m", "ensurepip", "--upgrade", "--default-pip"};
  // As venv runs it: the worker's own settings do not steer the new
  // interpreter (Python takes an empty value for none).
  ensure.env = {{"PYTHONPATH", ""}, {"PYTHONHOME", ""}};
  VELA_TRY(make_step(std::move(ensure), "venv", "venv creation", held));
  if (!layered) return {};
  // Not emptied again: the environment's own pip is in now.
  make.argv = {"python3", "-m", "venv", "--without-pip", "--system-site-packages", path_arg(dir)};
  return make_step(std::move(make), "venv", "venv creation", held);
}

}  // namespace

core::Result<void, std::string> EnvManager::create(const std::filesystem::path& dir, std::string_view requirements,
                                                   bool layered, ConnectionChildren* held) const {
  const bool conda = env_type_ == EnvType::Conda;
  layered = layered && !conda;
  if (conda) {
    Command make;
    make.argv = {"conda", "create", "-p", path_arg(dir), "python=3.11", "-y", "-q"};
    VELA_TRY(make_step(std::move(make), "conda env", "conda create", held));
  } else {
    VELA_TRY(make_venv(dir, layered, held));
  }

  const std::filesystem::path req_file = dir / "requirements.txt";
  if (int e = core::store_io::write_file_errno(req_file, requirements); e != 0)
    return "Failed to write requirements.txt: " + std::string(std::strerror(e));

  // The child needs cloudpickle, and it must read what the driver's
  // cloudpickle wrote: the same version, pinned, never a bare name. A layered
  // environment sees the seed's own.
  const std::filesystem::path pip = dir / "bin" / "pip";
  if (layered) {
    if (auto seen = layer_on_seed(dir, held); !seen.ok()) return seen;
  } else if (std::string seed = seed_cloudpickle(held); !seed.empty()) {
    if (auto seeded = pip_install(pip, {seed, "-q"}, held); !seeded.ok()) return seeded;
  }
  return pip_install(pip, {"-r", path_arg(req_file), "-q"}, held);
}

namespace {

// Run by the seed interpreter with the venv's directory: writes a .pth file
// into the venv's site-packages that adds the seed's site directories (their
// own .pth files processed) after the venv's. A venv made with system site
// packages sees only the base installation's: when the seed is itself a
// venv, its packages would be missing without this.
constexpr const char* kLayerProgram = R"PY(
import os, site, sys, sysconfig
env = sys.argv[1]
scheme = "venv" if "venv" in sysconfig.get_scheme_names() else None
lib = sysconfig.get_path("purelib", scheme, {"base": env, "platbase": env})
dirs = [d for d in site.getsitepackages() if os.path.isdir(d)]
user = site.getusersitepackages() if site.ENABLE_USER_SITE else None
if user and os.path.isdir(user):
    dirs.append(user)
os.makedirs(lib, exist_ok=True)
with open(os.path.join(lib, "_vela_worker_packages.pth"), "w") as f:
    for d in dirs:
        f.write("import site; site.addsitedir(%r)\n" % d)
)PY";

}  // namespace

core::Result<void, std::string> EnvManager::layer_on_seed(const std::filesystem::path& dir,
                                                          ConnectionChildren* held) const {
  Command layer = python_c_command(seed_python_, kLayerProgram, {path_arg(dir)});
  auto ran = run_build(std::move(layer), held);
  if (!ran.ok()) return "Failed to read the worker's packages: " + ran.error();
  if (!ran->success()) return "Failed to read the worker's packages: " + ran->failure();
  return {};
}

std::string EnvManager::seed_cloudpickle(ConnectionChildren* held) const {
  Command ask = python_c_command(seed_python_, "\nimport cloudpickle; print(cloudpickle.__version__)");
  auto ran = run_build(std::move(ask), held);
  if (!ran.ok() || !ran->success()) return {};
  const std::string version(core::text::trim_white_space(ran->out));
  if (check_requirement_line("cloudpickle==" + version)) return {};
  return "cloudpickle==" + version;
}

core::Result<void, std::string> EnvManager::incremental_update(const std::filesystem::path& pip,
                                                               const RequirementMap& old_packages,
                                                               std::string_view requirements,
                                                               ConnectionChildren* held) {
  const RequirementMap wanted = parse_requirements(requirements);
  std::vector<std::string> installs;
  for (const auto& [name, value] : wanted) {
    auto was = old_packages.find(name);
    if (was == old_packages.end()) {
      info("  + " + name + "==" + value);
    } else if (was->second != value) {
      info("  \u2191 " + name + ": " + was->second + " \u2192 " + value);
    } else {
      continue;
    }
    installs.push_back(install_arg(name, value));
  }
  for (const auto& [name, value] : old_packages) {
    if (wanted.contains(name)) continue;
    info("  - " + name);
    // Names come from our own lockfile, but an option must never reach pip.
    if (check_requirement_line(name)) continue;
    Command remove;
    remove.argv = {path_arg(pip), "uninstall", name, "-y", "-q"};
    (void)run_build(std::move(remove), held);
  }
  if (installs.empty()) return {};
  installs.push_back("-q");
  return pip_install(pip, std::move(installs), held);
}

}  // namespace vela::worker
