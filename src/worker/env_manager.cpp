#include "worker/env_manager.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>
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

// One command of a build: run in the build's own directory `work`, held in
// `held` so that a worker that stops ends it, and, since every one of them
// is a Python program (venv, pip, conda), importing nothing from there.
core::Result<CommandOutput, std::string> run_build(Command cmd, const std::filesystem::path& work,
                                                   ConnectionChildren* held) {
  cmd.cwd = work;
  (void)safe_python(cmd);
  return run_held(std::move(cmd), held, "an environment build");
}

// One pip run whose failure fails the caller.
core::Result<void, std::string> pip_install(const std::filesystem::path& pip, std::vector<std::string> args,
                                            const std::filesystem::path& work, ConnectionChildren* held) {
  Command cmd;
  cmd.argv = {path_arg(pip), "install"};
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  auto ran = run_build(std::move(cmd), work, held);
  if (!ran.ok()) return "pip install failed: " + ran.error();
  if (!ran->success()) return "pip install failed:\n" + core::text::lossy_utf8(ran->err);
  return {};
}

// The pip argument that installs one entry of the package map.
std::string install_arg(const std::string& name, const std::string& value) {
  if (value == "latest") return name;
  if (value.starts_with(">=") || value.starts_with("<=")) return name + value;
  return name + "==" + value;
}

}  // namespace

// pip installs a requirement that names a file or directory from the
// directory it runs in, and `python -m` and `-c` import from there first:
// every command of a build runs in an empty directory of its own.
class EnvManager::BuildDir {
 public:
  static core::Result<BuildDir, std::string> make(const std::filesystem::path& base) {
    std::string templ = (base / ".build-XXXXXX").native();
    if (::mkdtemp(templ.data()) == nullptr)
      return "Failed to create a build directory: " + std::string(std::strerror(errno));
    return BuildDir(std::move(templ));
  }
  BuildDir(BuildDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  BuildDir& operator=(BuildDir&&) = delete;
  ~BuildDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit BuildDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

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
  if (auto base = core::prepare_private_dir(base_dir_); !base.ok())
    return PathResult::failure("environment directory refused: " + std::move(base).error());

  const std::string hash = requirements_hash(requirements);
  const std::filesystem::path dir = env_dir(pipeline_id);
  const std::filesystem::path lockfile = dir / "lockfile.json";
  const std::string id(pipeline_id);

  auto old = read_lockfile(lockfile);
  if (old.ok() && old->requirements_hash == hash) {
    info("Reusing env for pipeline " + id + " (hash match)");
    return python_path(dir);
  }
  auto work = BuildDir::make(base_dir_);
  if (!work.ok()) return PathResult::failure(std::move(work).error());
  if (old.ok()) {
    info("Updating env for pipeline " + id + " (requirements changed)");
    if (auto updated = incremental_update(dir / "bin" / "pip", old->packages, requirements, work->path(), held);
        !updated.ok())
      return PathResult::failure(std::move(updated).error());
  } else {
    info("Creating new env for pipeline " + id);
    if (auto made = create(dir, requirements, layered, work->path(), held); !made.ok())
      return PathResult::failure(std::move(made).error());
  }
  if (auto written = write_lockfile(env_type_, lockfile, requirements, hash); !written.ok())
    return PathResult::failure(std::move(written).error());
  return python_path(dir);
}

core::Result<void, std::string> EnvManager::create(const std::filesystem::path& dir, std::string_view requirements,
                                                   bool layered, const std::filesystem::path& work,
                                                   ConnectionChildren* held) const {
  Command make;
  const bool conda = env_type_ == EnvType::Conda;
  layered = layered && !conda;
  if (conda)
    make.argv = {"conda", "create", "-p", path_arg(dir), "python=3.11", "-y", "-q"};
  else if (layered)
    make.argv = {"python3", "-m", "venv", "--system-site-packages", path_arg(dir)};
  else
    make.argv = {"python3", "-m", "venv", path_arg(dir)};
  auto made = run_build(std::move(make), work, held);
  if (!made.ok()) return (conda ? "Failed to create conda env: " : "Failed to create venv: ") + made.error();
  if (!made->success())
    return (conda ? "conda create failed: " : "venv creation failed: ") + core::text::lossy_utf8(made->err);

  const std::filesystem::path req_file = dir / "requirements.txt";
  if (int e = core::store_io::write_file_errno(req_file, requirements); e != 0)
    return "Failed to write requirements.txt: " + std::string(std::strerror(e));

  // The child needs cloudpickle, and it must read what the driver's
  // cloudpickle wrote: the same version, pinned, never a bare name. A layered
  // environment sees the seed's own.
  const std::filesystem::path pip = dir / "bin" / "pip";
  if (layered) {
    if (auto seen = layer_on_seed(dir, work, held); !seen.ok()) return seen;
  } else if (std::string seed = seed_cloudpickle(work, held); !seed.empty()) {
    if (auto seeded = pip_install(pip, {seed, "-q"}, work, held); !seeded.ok()) return seeded;
  }
  return pip_install(pip, {"-r", path_arg(req_file), "-q"}, work, held);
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
                                                          const std::filesystem::path& work,
                                                          ConnectionChildren* held) const {
  Command layer = python_c_command(seed_python_, kLayerProgram, {path_arg(dir)});
  auto ran = run_build(std::move(layer), work, held);
  if (!ran.ok()) return "Failed to read the worker's packages: " + ran.error();
  if (!ran->success()) return "Failed to read the worker's packages: " + core::text::lossy_utf8(ran->err);
  return {};
}

std::string EnvManager::seed_cloudpickle(const std::filesystem::path& work, ConnectionChildren* held) const {
  Command ask = python_c_command(seed_python_, "\nimport cloudpickle; print(cloudpickle.__version__)");
  auto ran = run_build(std::move(ask), work, held);
  if (!ran.ok() || !ran->success()) return {};
  const std::string version(core::text::trim_white_space(ran->out));
  if (check_requirement_line("cloudpickle==" + version)) return {};
  return "cloudpickle==" + version;
}

core::Result<void, std::string> EnvManager::incremental_update(const std::filesystem::path& pip,
                                                               const RequirementMap& old_packages,
                                                               std::string_view requirements,
                                                               const std::filesystem::path& work,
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
    (void)run_build(std::move(remove), work, held);
  }
  if (installs.empty()) return {};
  installs.push_back("-q");
  return pip_install(pip, std::move(installs), work, held);
}

}  // namespace vela::worker
