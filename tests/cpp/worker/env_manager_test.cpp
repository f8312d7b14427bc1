#include "worker/env_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "hang_bound.h"
#include "tool_support.h"
#include "worker/command.h"
#include "worker/plan_env.h"
#include "worker/safe_name.h"

namespace vela::worker {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using protocol::SerializedFilter;

constexpr const char* kTarget = "vela::worker::env_manager";

// Lines of a tool log, with the base directory shown as BASE.
std::vector<std::string> log_lines(const fs::path& log, const fs::path& base) {
  std::vector<std::string> out;
  std::string text = slurp(log);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    for (size_t at; (at = line.find(base.string())) != std::string::npos;) line.replace(at, base.string().size(), "BASE");
    out.push_back(line);
    start = end + 1;
  }
  fs::remove(log);
  return out;
}

// Fake python3, conda and pip that record every call in a log and build
// just enough of an environment: bin/python and bin/pip.
class EnvWithFakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.path() / "bin";
    base_ = tmp_.path() / "envs";
    log_ = tmp_.path() / "tools.log";
    // With VELA_CWD_LOG set, each tool also records where it runs and its
    // PYTHONSAFEPATH.
    const std::string where =
        "[ -n \"$VELA_CWD_LOG\" ] && echo \"$(pwd) ${PYTHONSAFEPATH-unset}\" >> \"$VELA_CWD_LOG\"\n";
    write_script(bin_ / "fake-pip",
                 where + "echo \"pip $*\" >> \"$VELA_TOOL_LOG\"\n"
                 "[ -n \"$VELA_PIP_SLEEP\" ] && sleep \"$VELA_PIP_SLEEP\"\n"
                 // Run as an environment's own pip: with VELA_PIP_HOLD set,
                 // that of an environment whose path holds VELA_PIP_HOLD_ENV
                 // waits (up to the tests' hang bound, 600 s) while the hold
                 // file exists. (Its number goes to VELA_PIP_PID, when set.)
                 "if [ -n \"$VELA_PIP_HOLD\" ]; then case \"$0\" in *\"$VELA_PIP_HOLD_ENV\"*) n=0;"
                 " [ -z \"$VELA_PIP_PID\" ] || echo $$ > \"$VELA_PIP_PID\";"
                 " while [ -e \"$VELA_PIP_HOLD\" ] && [ $n -lt 12000 ]; do sleep 0.05; n=$((n+1)); done;; esac; fi\n"
                 "if [ -n \"$VELA_FAIL_PIP\" ]; then case \"$*\" in *\"$VELA_FAIL_PIP\"*)"
                 " echo 'pip broke' >&2; exit 1;; esac; fi\n"
                 // What the environment holds, one requirement a line, in
                 // its file "installed".
                 "E=\"$(dirname \"$(dirname \"$0\")\")\"; touch \"$E/installed\"\n"
                 "case \"$1\" in install) shift; r=; for a; do case \"$a\" in -q) ;; -r) r=1;;"
                 " *) if [ -n \"$r\" ]; then cat \"$a\"; r=; else echo \"$a\"; fi >> \"$E/installed\";; esac; done;;\n"
                 "uninstall) grep -v \"^$2==\" \"$E/installed\" > \"$E/kept\"; mv \"$E/kept\" \"$E/installed\";; esac\n");
    // An environment's own interpreter, which runs ensurepip.
    write_script(bin_ / "fake-env-python",
                 where + "echo \"env-python $*\" >> \"$VELA_TOOL_LOG\"\n"
                 "[ -n \"$VELA_FAIL_ENSUREPIP\" ] && { echo 'no pip' >&2; exit 1; }\nexit 0\n");
    // venv's --clear, and conda over an environment, start from nothing.
    const std::string make_env =
        "[ -d \"$DIR\" ] && find \"$DIR\" -mindepth 1 -delete\n"
        "mkdir -p \"$DIR/bin\" && cp \"$(dirname \"$0\")/fake-pip\" \"$DIR/bin/pip\" && "
        "cp \"$(dirname \"$0\")/fake-env-python\" \"$DIR/bin/python\"\n";
    write_script(bin_ / "python3",
                 where + "echo \"python3 $*\" >> \"$VELA_TOOL_LOG\"\n"
                 "[ -n \"$VELA_FAIL_CREATE\" ] && { echo 'venv broke' >&2; exit 1; }\n"
                 "for a; do DIR=\"$a\"; done\n"
                 "case \" $* \" in *\" --clear \"*) ;; *) mkdir -p \"$DIR/bin\"; exit 0;; esac\n" + make_env);
    write_script(bin_ / "conda",
                 "echo \"conda $*\" >> \"$VELA_TOOL_LOG\"\n"
                 "[ -n \"$VELA_FAIL_CREATE\" ] && { echo 'conda broke' >&2; exit 1; }\n"
                 "DIR=\"$3\"\n" + make_env);
    // The interpreter whose cloudpickle version a new environment matches,
    // and on whose packages a plan's environment is layered (called with
    // the program and the environment's directory).
    write_script(bin_ / "seed-python",
                 where + "if [ $# -ge 3 ]; then echo \"seed layer $3\" >> \"$VELA_TOOL_LOG\";"
                 " [ -z \"$VELA_FAIL_LAYER\" ] || { echo 'no site' >&2; exit 1; }; exit 0; fi\n"
                 "echo \"${VELA_SEED_VERSION-9.9.9}\"\n[ -z \"$VELA_SEED_FAIL\" ]\n");
    env_.path_first(bin_);
    env_.set("VELA_TOOL_LOG", log_.string());
  }

  EnvManager manager(EnvType type = EnvType::Venv) const { return EnvManager(base_, type, (bin_ / "seed-python").string()); }
  std::vector<std::string> tools() const { return log_lines(log_, base_); }
  fs::path env(const std::string& id) const { return base_ / ("env-" + id); }
  // Holds the pip of the environment of `id`, set so in `vars`, for as long
  // as the returned file exists.
  fs::path hold_pip(ScopedEnv& vars, const std::string& id) const {
    const fs::path hold = tmp_.path() / "hold";
    write_text(hold, "");
    vars.set("VELA_PIP_HOLD", hold.string());
    vars.set("VELA_PIP_HOLD_ENV", "/env-" + id + "/");
    return hold;
  }

  TempDir tmp_{"vela-env-test"};
  fs::path bin_, base_, log_;
  ScopedEnv env_;
};

TEST_F(EnvWithFakeTools, CreatesReusesAndUpdatesAnEnvironment) {
  const EnvManager m = manager();
  CaptureLog log(kTarget);

  // Creation: the environment, the requirement file, the child's cloudpickle
  // pinned to the seed interpreter's version, then the requirements. The
  // file holds the kept lines, one per line, and no comment.
  auto made = m.ensure_env("p1", "# -*- coding: utf-7 -*-\nAlpha==1.0\fbeta>=2\n");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, (env("p1") / "bin" / "python").string());
  EXPECT_THAT(tools(), ElementsAre("python3 -m venv --clear --without-pip BASE/env-p1", "env-python -m ensurepip --upgrade --default-pip",
                                   "pip install cloudpickle==9.9.9 -q",
                                   "pip install -r BASE/env-p1/requirements.txt -q"));
  EXPECT_THAT(log.take(), ElementsAre("Creating new env for pipeline p1"));
  EXPECT_EQ(slurp(env("p1") / "requirements.txt"), "Alpha==1.0\nbeta>=2\n");
  const std::string first_lock = slurp(env("p1") / "lockfile.json");
  EXPECT_EQ(first_lock, "{\n  \"packages\": {\n    \"alpha\": \"1.0\",\n    \"beta\": \">=2\"\n  },\n"
                        "  \"requirements_hash\": \"" + requirements_hash("Alpha==1.0\nbeta>=2") +
                            "\",\n  \"env_type\": \"venv\",\n  \"python_version\": \"3.11\"\n}");

  // The same lines in another order, with comments and blanks: no command.
  made = m.ensure_env("p1", "# deps\n\n  beta>=2\r\nAlpha==1.0");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_THAT(tools(), IsEmpty());
  EXPECT_THAT(log.take(), ElementsAre("Reusing env for pipeline p1 (hash match)"));
  EXPECT_EQ(slurp(env("p1") / "lockfile.json"), first_lock);

  // Changed, added and removed packages: removals first, then one install.
  made = m.ensure_env("p1", "alpha==1.1\ngamma\n");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_THAT(tools(), ElementsAre("pip uninstall beta -y -q", "pip install alpha==1.1 gamma -q"));
  EXPECT_THAT(log.take(), ElementsAre("Updating env for pipeline p1 (requirements changed)",
                                      "  \u2191 alpha: 1.0 \u2192 1.1", "  + gamma==latest", "  - beta"));
  EXPECT_EQ(slurp(env("p1") / "requirements.txt"), "Alpha==1.0\nbeta>=2\n");  // as first installed

  // Only the case of a name changed: a new hash, the same packages, no pip run.
  made = m.ensure_env("p1", "ALPHA==1.1\ngamma\n");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_THAT(tools(), IsEmpty());
  EXPECT_THAT(log.take(), ElementsAre("Updating env for pipeline p1 (requirements changed)"));
  EXPECT_THAT(slurp(env("p1") / "lockfile.json"), HasSubstr(requirements_hash("ALPHA==1.1\ngamma\n")));

  // A matching lockfile whose interpreter is gone is not rebuilt.
  fs::remove(env("p1") / "bin" / "python");
  made = m.ensure_env("p1", "ALPHA==1.1\ngamma\n");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "Python not found at " + (env("p1") / "bin" / "python").string());
  EXPECT_THAT(tools(), IsEmpty());
  log.take();

  // A lockfile that does not read is no lockfile: the environment is made again over the directory.
  write_text(env("p1") / "lockfile.json", "{\"packages\":{},\"requirements_hash\":\"x\"}");
  made = m.ensure_env("p1", "gamma");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_THAT(log.take(), ElementsAre("Creating new env for pipeline p1"));
  EXPECT_THAT(tools(), ElementsAre("python3 -m venv --clear --without-pip BASE/env-p1", "env-python -m ensurepip --upgrade --default-pip",
                                   "pip install cloudpickle==9.9.9 -q",
                                   "pip install -r BASE/env-p1/requirements.txt -q"));
}

// An update that fails half-way (pip has removed what the new set drops,
// then finds nothing to install) leaves no lockfile that names what is
// gone: the next build, whatever its set, makes the environment afresh, and
// it then holds that set and nothing else.
TEST_F(EnvWithFakeTools, AFailedUpdateLeavesNoLockfileNamingWhatIsGone) {
  const std::string good = "alpha==1.0\nbeta==1.0\n";
  const std::string failing = "alpha==1.0\ngamma==1.0\n";  // beta dropped, gamma not found
  struct Case {
    std::string name;
    EnvType type;
    std::string next;
  };
  const Case cases[] = {
      {"the set before", EnvType::Venv, good},
      {"the set that failed, found now", EnvType::Venv, failing},
      {"another set", EnvType::Venv, "delta==2.0\n"},
      {"the set before, conda", EnvType::Conda, good},
  };
  // The lockfile names exactly `requirements`, and the environment holds
  // exactly those and the child's cloudpickle.
  const auto holds = [&](const std::string& requirements) {
    auto lock = read_lockfile(env("p") / "lockfile.json");
    ASSERT_TRUE(lock.ok()) << lock.error();
    EXPECT_EQ(lock->packages, parse_requirements(requirements));
    std::vector<std::string> want = {"cloudpickle==9.9.9"};
    for (std::string_view line : requirement_lines(requirements)) want.emplace_back(line);
    const std::string installed = slurp(env("p") / "installed");
    std::vector<std::string> have;
    for (std::string_view line : requirement_lines(installed)) have.emplace_back(line);
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, want);
  };
  CaptureLog log(kTarget);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_);
    const EnvManager m = manager(c.type);
    ASSERT_TRUE(m.ensure_env("p", good).ok());
    holds(good);
    {
      ScopedEnv vars;
      vars.set("VELA_FAIL_PIP", "gamma==1.0");
      auto failed = m.ensure_env("p", failing);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error(), "pip install failed:\npip broke\n");
    }
    EXPECT_THAT(slurp(env("p") / "installed"), Not(HasSubstr("beta")));
    EXPECT_FALSE(fs::exists(env("p") / "lockfile.json")) << "a lockfile names what the environment lost";
    log.take();
    auto again = m.ensure_env("p", c.next);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_THAT(log.take(), ElementsAre("Creating new env for pipeline p"));
    holds(c.next);
  }
  tools();
}

// Every command of a build (creation, update, a plan's layered
// environment) and the check of a plan's requirements runs in "/": nothing
// there names a requirement pip would install, and no other user can have
// put anything in it or above it for a tool it starts to read. None imports
// from there either, even while it starts; the build leaves nothing behind.
TEST_F(EnvWithFakeTools, EveryBuildAndCheckRunsInTheRootDirectory) {
  const fs::path cwd_log = tmp_.path() / "cwd.log";
  env_.set("VELA_CWD_LOG", cwd_log.string());
  env_.unset("PYTHONSAFEPATH");
  const EnvManager m = manager();
  ASSERT_TRUE(m.ensure_env("p1", "alpha==1.0").ok());
  ASSERT_TRUE(m.ensure_env("p1", "alpha==1.1\nbeta").ok());  // an update
  ASSERT_TRUE(m.ensure_plan_env("gamma==1.0").ok());
  SerializedFilter f;
  f.requirements = {"delta==1.0"};
  const std::string seed = (bin_ / "seed-python").string();
  EXPECT_EQ(PlanEnvironments(manager(), seed).interpreter_for("p", std::vector<SerializedFilter>{f}), seed);
  const std::vector<std::string> runs = log_lines(cwd_log, base_);
  // venv, ensurepip, the seed's version, 2 pip; 1 pip; venv, ensurepip, venv,
  // layer, pip; the check
  EXPECT_EQ(runs.size(), 12u);
  for (const std::string& run : runs) EXPECT_EQ(run, "/ 1");
  for (const auto& e : fs::directory_iterator(base_)) {
    if (e.path().filename() == ".locks") continue;  // the builds' locks, one per environment
    EXPECT_THAT(e.path().filename().string(), StartsWith("env-"));
  }
  for (const auto& e : fs::directory_iterator(base_ / ".locks")) EXPECT_THAT(e.path().filename().string(), StartsWith("env-"));
}

TEST_F(EnvWithFakeTools, CondaKindAndLockfilesOfTheOtherKind) {
  auto made = manager(EnvType::Conda).ensure_env("c", "numpy==1.0");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_THAT(tools(), ElementsAre("conda create -p BASE/env-c python=3.11 -y -q", "pip install cloudpickle==9.9.9 -q",
                                   "pip install -r BASE/env-c/requirements.txt -q"));
  const std::string lock = slurp(env("c") / "lockfile.json");
  EXPECT_THAT(lock, HasSubstr("\"env_type\": \"conda\""));

  // A venv manager reuses it on a matching hash and leaves the file alone.
  made = manager(EnvType::Venv).ensure_env("c", "numpy==1.0\n");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_THAT(tools(), IsEmpty());
  EXPECT_EQ(slurp(env("c") / "lockfile.json"), lock);
}

TEST_F(EnvWithFakeTools, FailedCreationsWriteNoLockfile) {
  struct Case {
    EnvType type;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string error;
  };
  const std::string empty_dir = (tmp_.path() / "nothing").string();
  fs::create_directories(empty_dir);
  const Case cases[] = {
      {EnvType::Venv, {{"PATH", empty_dir}}, "Failed to create venv: No such file or directory"},
      {EnvType::Conda, {{"PATH", empty_dir}}, "Failed to create conda env: No such file or directory"},
      {EnvType::Venv, {{"VELA_FAIL_CREATE", "1"}}, "venv creation failed: venv broke\n"},
      {EnvType::Venv, {{"VELA_FAIL_ENSUREPIP", "1"}}, "venv creation failed: no pip\n"},
      {EnvType::Conda, {{"VELA_FAIL_CREATE", "1"}}, "conda create failed: conda broke\n"},
      {EnvType::Venv, {{"VELA_FAIL_PIP", "cloudpickle"}}, "pip install failed:\npip broke\n"},
      {EnvType::Venv, {{"VELA_FAIL_PIP", "-r"}}, "pip install failed:\npip broke\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(base_);
    ScopedEnv vars;
    for (const auto& [k, v] : c.vars) vars.set(k, v);
    auto made = manager(c.type).ensure_env("f", "numpy");
    ASSERT_FALSE(made.ok()) << c.error;
    EXPECT_EQ(made.error(), c.error);
    EXPECT_FALSE(fs::exists(env("f") / "lockfile.json")) << c.error;
  }
}

TEST_F(EnvWithFakeTools, NoCloudpickleIsInstalledUnpinned) {
  // The seed interpreter has no cloudpickle, or reports something that is
  // not a version: nothing is installed in its place.
  for (auto [var, value] : {std::pair{"VELA_SEED_FAIL", "1"}, std::pair{"VELA_SEED_VERSION", "1.0 --pre"}}) {
    fs::remove_all(base_);
    ScopedEnv vars;
    vars.set(var, value);
    auto made = manager().ensure_env("s", "numpy");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_THAT(tools(), ElementsAre("python3 -m venv --clear --without-pip BASE/env-s", "env-python -m ensurepip --upgrade --default-pip",
                                     "pip install -r BASE/env-s/requirements.txt -q"));
  }
}

TEST_F(EnvWithFakeTools, PlanEnvironmentsAreKeyedByTheirRequirements) {
  const EnvManager m = manager();
  CaptureLog log(kTarget);
  auto first = m.ensure_plan_env("scipy\nnumpy==1.0");
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string key = "plan-" + requirements_hash("numpy==1.0\nscipy");
  EXPECT_EQ(*first, (env(key) / "bin" / "python").string());
  EXPECT_THAT(log.take(), ElementsAre("Creating new env for pipeline " + key));
  // On top of the seed interpreter's packages, which stay visible: its own
  // cloudpickle is used, none is installed.
  EXPECT_THAT(tools(), ElementsAre("python3 -m venv --clear --without-pip BASE/env-" + key, "env-python -m ensurepip --upgrade --default-pip",
                                   "python3 -m venv --without-pip --system-site-packages BASE/env-" + key,
                                   "seed layer BASE/env-" + key, "pip install -r BASE/env-" + key + "/requirements.txt -q"));

  // The same set of lines from another plan reuses it without a command.
  auto again = m.ensure_plan_env("numpy==1.0\nscipy\n");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_THAT(tools(), IsEmpty());
  EXPECT_THAT(log.take(), ElementsAre("Reusing env for pipeline " + key + " (hash match)"));

  // Other requirements get an environment of their own; the first stays as it was.
  auto other = m.ensure_plan_env("numpy==2.0\nscipy\n");
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_NE(*other, *first);
  EXPECT_THAT(log.take(), ElementsAre(StartsWith("Creating new env for pipeline plan-")));
  EXPECT_THAT(slurp(env(key) / "lockfile.json"), HasSubstr("\"numpy\": \"1.0\""));
  size_t dirs = 0;
  for (const auto& e : fs::directory_iterator(base_)) dirs += e.is_directory() && e.path().filename().string().starts_with("env-");
  EXPECT_EQ(dirs, 2u);
}

TEST_F(EnvWithFakeTools, PlanEnvironmentThatCannotSeeTheSeedFails) {
  ScopedEnv vars;
  vars.set("VELA_FAIL_LAYER", "1");
  auto made = manager().ensure_plan_env("numpy==1.0");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "Failed to read the worker's packages: no site\n");
  EXPECT_THAT(tools(), ElementsAre(StartsWith("python3 -m venv --clear --without-pip BASE/"), "env-python -m ensurepip --upgrade --default-pip",
                                   StartsWith("python3 -m venv --without-pip --system-site-packages"),
                                   StartsWith("seed layer")));
  EXPECT_FALSE(fs::exists(env("plan-" + requirements_hash("numpy==1.0")) / "lockfile.json"));
}

// A plan's interpreter: the seed's own when it has every pin, else one
// build per requirement set, remembered with its outcome.
TEST_F(EnvWithFakeTools, PlanInterpretersAreChosenOncePerRequirementSet) {
  // The seed answers the check: it lacks whatever VELA_LACKS names.
  write_script(bin_ / "seed-python",
               "if [ \"$1\" = -c ] && [ $# -ge 4 ]; then echo \"seed check $3 $4\" >> \"$VELA_TOOL_LOG\";"
               " [ -n \"$VELA_LACKS\" ] && echo \"$VELA_LACKS (not installed)\"; exit 0; fi\n"
               "if [ $# -ge 3 ]; then echo \"seed layer\" >> \"$VELA_TOOL_LOG\"; fi\n");
  const std::string seed = (bin_ / "seed-python").string();
  auto with = [&](std::vector<std::string> requirements) {
    SerializedFilter f;
    f.node_id = "a";
    f.requirements = std::move(requirements);
    return std::vector<SerializedFilter>{f};
  };
  CaptureLog log("vela::worker::worker");
  {
    PlanEnvironments envs(manager(), seed);
    // No lines, or only this system's own package: nothing is asked.
    EXPECT_EQ(envs.interpreter_for("p0", with({})), seed);
    EXPECT_EQ(envs.interpreter_for("p0", with({"vela==0.2.5", "Vela"})), seed);
    EXPECT_THAT(tools(), IsEmpty());
    // Every pin held by the seed: no environment, and the check runs once.
    for (const char* id : {"p1", "p2"}) EXPECT_EQ(envs.interpreter_for(id, with({"alpha==1.0"})), seed);
    EXPECT_THAT(tools(), ElementsAre("seed check alpha 1.0"));
    EXPECT_THAT(log.take(), ElementsAre("Requirements of plan p1 are met by the worker's own interpreter"));
    EXPECT_FALSE(fs::exists(base_ / ("env-plan-" + requirements_hash("alpha==1.0"))));
  }
  {
    // A pin the seed lacks: one build, then reuse.
    ScopedEnv vars;
    vars.set("VELA_LACKS", "beta==2.0");
    PlanEnvironments envs(manager(), seed);
    const std::string built = (env("plan-" + requirements_hash("beta==2.0")) / "bin" / "python").string();
    EXPECT_EQ(envs.interpreter_for("p3", with({"beta==2.0"})), built);
    EXPECT_EQ(envs.interpreter_for("p4", with({"beta==2.0"})), built);
    EXPECT_THAT(tools(), ElementsAre("seed check beta 2.0", StartsWith("python3 -m venv"), "env-python -m ensurepip --upgrade --default-pip",
                                     StartsWith("python3 -m venv"), "seed layer",
                                     StartsWith("pip install -r")));
    EXPECT_THAT(log.take(), ElementsAre("The worker's own interpreter does not meet the requirements of plan p3",
                                        "Using venv for plan p3: \"" + built + "\"",
                                        "Using venv for plan p4: \"" + built + "\""));
  }
  {
    // Lines that are not pins are never checked; a failed build is not
    // tried again, and its warning comes once.
    ScopedEnv vars;
    vars.set("VELA_FAIL_PIP", "-r");
    PlanEnvironments envs(manager(), seed);
    for (const char* id : {"p5", "p6"}) EXPECT_EQ(envs.interpreter_for(id, with({"gamma>=1"})), seed);
    EXPECT_THAT(tools(), ElementsAre(StartsWith("python3 -m venv"), "env-python -m ensurepip --upgrade --default-pip", StartsWith("python3 -m venv"),
                                     "seed layer", StartsWith("pip install -r")));
    EXPECT_THAT(log.take(), ElementsAre("The worker's own interpreter does not meet the requirements of plan p5",
                                        "Failed to create venv, falling back to system python: "
                                        "pip install failed:\npip broke\n"));
  }
}

// Plans with the same new set wait for one build; another set does not
// wait for it.
TEST_F(EnvWithFakeTools, ConcurrentPlansWithOneSetShareOneBuild) {
  ScopedEnv vars;
  const fs::path hold = hold_pip(vars, "plan-" + requirements_hash("delta>=1"));
  PlanEnvironments envs(manager(), (bin_ / "seed-python").string());
  auto with = [](std::string line) {
    SerializedFilter f;
    f.node_id = "a";
    f.requirements = {std::move(line)};
    return std::vector<SerializedFilter>{f};
  };
  std::vector<std::string> got(3);
  std::atomic<int> done{0};
  std::vector<std::thread> plans;
  for (int i = 0; i < 3; ++i) {
    plans.emplace_back([&, i] {
      got[i] = envs.interpreter_for("p", with("delta>=1"));
      ++done;
    });
  }
  // Once pip runs for that set, held, a plan with a set the seed holds is
  // answered before the build ends.
  const auto deadline = std::chrono::steady_clock::now() + vela::testing_support::kHang;
  while (slurp(log_).find("pip install") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(envs.interpreter_for("q", with("epsilon==1.0")), (bin_ / "seed-python").string()) << "held by the seed";
  EXPECT_EQ(done.load(), 0) << "answered while the build ran";
  fs::remove(hold);
  for (auto& t : plans) t.join();
  const std::string built = (env("plan-" + requirements_hash("delta>=1")) / "bin" / "python").string();
  EXPECT_THAT(got, ElementsAre(built, built, built));
  size_t pip_runs = 0;
  for (const std::string& line : tools()) pip_runs += line.starts_with("pip install");
  EXPECT_EQ(pip_runs, 1u);
}

// Jobs of one new pipeline sent together share its one build, whose
// outcome each of them takes, a failure with its own error; another
// pipeline builds meanwhile, without waiting for it.
TEST_F(EnvWithFakeTools, CallsForOneEnvironmentShareOneBuild) {
  struct Case {
    std::string name;
    std::string fail_pip;  // what makes pip fail, if anything
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"a build that succeeds", "", std::nullopt},
      {"a build that fails", "-r", "pip install failed:\npip broke\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_);
    ScopedEnv vars;
    const fs::path hold = hold_pip(vars, "pipe");
    if (!c.fail_pip.empty()) vars.set("VELA_FAIL_PIP", c.fail_pip);
    // Two managers of one directory, as a worker's jobs and tests may hold.
    const EnvManager managers[] = {manager(), manager()};
    std::vector<std::optional<PathResult>> got(4);
    std::atomic<int> done{0};
    std::vector<std::thread> jobs;
    for (size_t i = 0; i < got.size(); ++i) {
      jobs.emplace_back([&, i] {
        got[i] = managers[i % 2].ensure_env("pipe", "alpha==1");
        ++done;
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + vela::testing_support::kHang;
    while (slurp(log_).find("pip install") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The held build of "pipe" does not hold up another pipeline's.
    auto other = managers[0].ensure_env("other", "alpha==1");
    EXPECT_EQ(other.ok(), !c.error);
    EXPECT_EQ(done.load(), 0) << "answered while the build was held";
    fs::remove(hold);
    for (auto& t : jobs) t.join();
    for (const auto& r : got) {
      ASSERT_TRUE(r.has_value());
      if (c.error) {
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error(), *c.error);
      } else {
        ASSERT_TRUE(r->ok()) << r->error();
        EXPECT_EQ(r->value(), (env("pipe") / "bin" / "python").string());
      }
    }
    size_t creations = 0, installs = 0;
    for (const std::string& line : tools()) {
      creations += line == "python3 -m venv --clear --without-pip BASE/env-pipe";
      installs += line == "pip install -r BASE/env-pipe/requirements.txt -q";
    }
    EXPECT_EQ(creations, 1u);
    EXPECT_EQ(installs, 1u);
  }
}

// A worker that stops ends the build that plans wait for, and does not wait
// for it; what the build would have decided is not remembered. The waits
// bound only a hang: a busy machine may take its time to start the build,
// and the build's pip sleeps far longer than any of them.
TEST_F(EnvWithFakeTools, AStoppingWorkerEndsAPlansBuild) {
  using namespace std::chrono_literals;
  ScopedEnv vars;
  vars.set("VELA_PIP_SLEEP", "1200");
  PlanEnvironments envs(manager(), (bin_ / "seed-python").string());
  SerializedFilter f;
  f.node_id = "a";
  f.requirements = {"delta>=1"};
  const std::vector<SerializedFilter> filters = {f};
  ServedChildren served;
  CaptureLog log("vela::worker::worker");
  auto plan = std::async(std::launch::async,
                         [&] { return envs.interpreter_for("p", filters, &served.until_stop()); });
  // Whatever fails, the build is ended before the plan is waited for.
  struct StopFirst {
    ServedChildren& served;
    ~StopFirst() { served.stop(); }
  } stop_first{served};
  const auto deadline = std::chrono::steady_clock::now() + vela::testing_support::kHang;
  while (slurp(log_).find("pip install") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(slurp(log_).find("pip install"), std::string::npos) << "the build did not start";
  served.stop();
  ASSERT_EQ(plan.wait_for(vela::testing_support::kHang), std::future_status::ready) << "the build was waited for";
  EXPECT_EQ(plan.get(), (bin_ / "seed-python").string());
  // The stop logs what it ends once it has told it to end: the plan may have
  // seen its build end, and said so, first.
  EXPECT_THAT(log.take(),
              UnorderedElementsAre("The worker's own interpreter does not meet the requirements of plan p",
                                   "Worker stopping: ending the child process of an environment build",
                                   "Requirements of plan p not prepared: the worker stops"));
}

// The other side of BuildsOfOneDirectoryInSeveralProcessesAreOneAtATime:
// run as a process of its own, it builds the environment the test names.
TEST(EnvBuildOfAnotherProcess, DISABLED_Build) {
  const char* base = std::getenv("VELA_TEST_ENV_BASE");
  const char* seed = std::getenv("VELA_TEST_ENV_SEED");
  ASSERT_TRUE(base != nullptr && seed != nullptr);
  if (const char* pid_file = std::getenv("VELA_TEST_HOLDER_PID")) write_text(pid_file, std::to_string(::getpid()));
  auto made = EnvManager(base, EnvType::Venv, seed).ensure_env("shared", "alpha==1.0");
  ASSERT_TRUE(made.ok()) << made.error();
}

// Workers of one user share the jobs' environments. While another process
// builds one, a build of it here waits for that build instead of racing it,
// and a worker that stops does not wait at all; what the wait ends with is
// the finished environment, reused, or, when the other process died (killed
// outright, as by the OOM killer), a build of its own, once what the other
// build ran has ended too: its pip, held, ends with it, and the lock is free
// only then.
TEST_F(EnvWithFakeTools, BuildsOfOneDirectoryInSeveralProcessesAreOneAtATime) {
  const std::string creation = "python3 -m venv --clear --without-pip BASE/env-shared";
  for (const bool holder_dies : {false, true}) {
    SCOPED_TRACE(holder_dies ? "the other process dies" : "the other process finishes");
    fs::remove_all(base_);
    ScopedEnv vars;
    const fs::path hold = hold_pip(vars, "shared");
    const fs::path pip_pid = tmp_.path() / "pip.pid", holder_pid = tmp_.path() / "holder.pid";
    fs::remove(pip_pid);
    fs::remove(holder_pid);
    vars.set("VELA_PIP_PID", pip_pid.string());
    Command other;
    other.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=EnvBuildOfAnotherProcess.DISABLED_Build"};
    other.env = {{"VELA_TEST_ENV_BASE", base_.string()},
                 {"VELA_TEST_ENV_SEED", (bin_ / "seed-python").string()},
                 {"VELA_TEST_HOLDER_PID", holder_pid.string()}};
    auto child = spawn(other, Stdio::Null, Stdio::Null, Stdio::Null);
    ASSERT_TRUE(child.ok()) << child.error();

    CaptureLog log(kTarget);
    std::vector<std::string> seen;
    const auto until = [&](const std::function<bool()>& done) {
      const auto deadline = std::chrono::steady_clock::now() + vela::testing_support::kHang;
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        for (std::string& line : log.take()) seen.push_back(std::move(line));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return done();
    };
    const auto logged = [&](const std::string& line) {
      return [&seen, line] { return std::find(seen.begin(), seen.end(), line) != seen.end(); };
    };
    const std::string waiting = "Waiting for another process's build of env for pipeline shared";
    // The other process's pip is held: it is building, under its lock.
    ASSERT_TRUE(until([&] { return slurp(log_).find("pip install") != std::string::npos; }));

    {
      ServedChildren served;
      auto stopped = std::async(std::launch::async,
                                [&] { return manager().ensure_env("shared", "alpha==1.0", &served.until_stop()); });
      EXPECT_TRUE(until(logged(waiting)));
      served.stop();
      // The other process's build is held: only the stop can end the wait.
      const bool ended = stopped.wait_for(vela::testing_support::kHang) == std::future_status::ready;
      if (!ended) fs::remove(hold);
      EXPECT_TRUE(ended) << "the stop did not end the wait";
      const PathResult got = stopped.get();
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "not built: stopped while another process built the environment");
    }

    seen.clear();
    std::optional<PathResult> got;
    std::thread waiter([&] { got = manager().ensure_env("shared", "alpha==1.0"); });
    EXPECT_TRUE(until(logged(waiting)));
    if (holder_dies) {
      const auto number = [](const fs::path& file) {
        const std::string text = slurp(file);
        return text.empty() ? pid_t{0} : static_cast<pid_t>(std::atoi(text.c_str()));
      };
      ASSERT_TRUE(until([&] { return number(pip_pid) > 0 && number(holder_pid) > 0; }));
      const pid_t pip = number(pip_pid);
      // Killed outright, itself only: its pip, held, is ended all the same,
      // and the lock is free only once it has.
      ASSERT_EQ(::kill(number(holder_pid), SIGKILL), 0);
      EXPECT_TRUE(until(logged("Creating new env for pipeline shared")));
      EXPECT_TRUE(process_ends(pip, std::chrono::milliseconds(0))) << "the lock was free while the pip ran";
      if (!process_ends(pip, std::chrono::milliseconds(0))) ::kill(pip, SIGKILL);
    }
    fs::remove(hold);
    waiter.join();
    for (std::string& line : log.take()) seen.push_back(std::move(line));
    const ExitStatus status = child->wait();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->ok()) << got->error();
    EXPECT_EQ(got->value(), (env("shared") / "bin" / "python").string());
    const std::vector<std::string> ran = tools();
    if (holder_dies) {
      EXPECT_EQ(std::count(ran.begin(), ran.end(), creation), 2);
    } else {
      EXPECT_TRUE(status.success());
      EXPECT_THAT(seen, ElementsAre(waiting, "Reusing env for pipeline shared (hash match)"));
      EXPECT_THAT(ran, ElementsAre(creation, "env-python -m ensurepip --upgrade --default-pip",
                                   "pip install cloudpickle==9.9.9 -q",
                                   "pip install -r BASE/env-shared/requirements.txt -q"));
    }
  }
}

TEST_F(EnvWithFakeTools, RefusesUnsafeIdsAndRequirementsBeforeTouchingAnything) {
  const EnvManager m = manager();
  struct Case {
    std::string id;
    std::string requirements;
    std::string error;
  };
  const Case cases[] = {
      {"../escape", "numpy", "invalid pipeline id \"../escape\": only letters, digits, '.', '_' and '-' are allowed"},
      {"a/b", "numpy", "invalid pipeline id \"a/b\": only letters, digits, '.', '_' and '-' are allowed"},
      {"..", "numpy", "invalid pipeline id \"..\": must not be \".\" or \"..\""},
      {".", "numpy", "invalid pipeline id \".\": must not be \".\" or \"..\""},
      {"", "numpy", "invalid pipeline id \"\": must not be empty"},
      {std::string("a\0b", 3), "numpy", "invalid pipeline id \"a\\0b\": only letters, digits, '.', '_' and '-' are allowed"},
      {"ok", "numpy\n-r /etc/shadow\n", "invalid requirement \"-r /etc/shadow\": pip options are not accepted"},
      {"ok", "--index-url=http://evil.example/simple", "invalid requirement \"--index-url=http://evil.example/simple\": pip options are not accepted"},
      {"ok", "# note\r--index-url=http://evil.example/simple\nnumpy", "invalid requirement \"--index-url=http://evil.example/simple\": pip options are not accepted"},
      {"ok", "numpy\xe2\x80\xa8-r /etc/shadow", "invalid requirement \"-r /etc/shadow\": pip options are not accepted"},
      {"ok", "evil @ https://evil.example/evil.whl", "invalid requirement \"evil @ https://evil.example/evil.whl\": only a name, extras, versions and a marker are accepted (no URLs, paths or comments)"},
  };
  for (const auto& c : cases) {
    auto made = m.ensure_env(c.id, c.requirements);
    ASSERT_FALSE(made.ok()) << c.id;
    EXPECT_EQ(made.error(), c.error);
  }
  EXPECT_THAT(tools(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(base_));
  EXPECT_FALSE(fs::exists(tmp_.path() / "escape"));

  // An environment being updated, or a plan's, is refused the same lines:
  // pip never sees a file name.
  ASSERT_TRUE(m.ensure_env("ok", "numpy").ok());
  tools();
  const std::string lock = slurp(env("ok") / "lockfile.json");
  for (const char* file : {"x.whl", "numpy\nx.tar.gz", "x.zip", "./x", "dir/x"}) {
    auto updated = m.ensure_env("ok", file);
    ASSERT_FALSE(updated.ok()) << file;
    EXPECT_THAT(updated.error(), StartsWith("invalid requirement ")) << file;
    auto plan = m.ensure_plan_env(file);
    ASSERT_FALSE(plan.ok()) << file;
    EXPECT_EQ(plan.error(), updated.error());
  }
  EXPECT_THAT(tools(), IsEmpty());
  EXPECT_EQ(slurp(env("ok") / "lockfile.json"), lock);
}

TEST_F(EnvWithFakeTools, BaseDirectoryIsPrivateToTheUser) {
  // Created 0700; an existing one of ours that others may only enter is
  // narrowed.
  const EnvManager m = manager();
  struct stat st {};
  ASSERT_EQ(::stat(base_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(base_.c_str(), 0755);
  ASSERT_TRUE(m.ensure_env("p", "numpy").ok());
  ASSERT_EQ(::stat(base_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  tools();

  // One others could write may hold a planted environment: refused as it
  // is, and nothing in it is run, however well its lockfile matches.
  ::chmod(base_.c_str(), 0777);
  auto planted = m.ensure_env("p", "numpy");
  ASSERT_FALSE(planted.ok());
  EXPECT_EQ(planted.error(), "environment directory refused: directory " + base_.string() +
                                 " is writable by group or others, so what it holds may be another user's: remove "
                                 "it, and it is made afresh");
  ASSERT_EQ(::stat(base_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  ::chmod(base_.c_str(), 0700);

  // A link, a file in the way, one under a directory others may write, or
  // (as root) a directory of another user is refused, and nothing is run.
  const fs::path target = tmp_.path() / "elsewhere";
  fs::create_directories(target);
  fs::create_directory_symlink(target, tmp_.path() / "link");
  write_text(tmp_.path() / "file", "x");
  const fs::path shared = tmp_.path() / "open";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  std::vector<std::pair<fs::path, std::string>> refused = {
      {tmp_.path() / "link", "is a symbolic link"},
      {tmp_.path() / "file", "is not a directory"},
      {shared / "envs", "is writable by group or others without the sticky bit"}};
  if (::geteuid() == 0) {
    const fs::path theirs = tmp_.path() / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    refused.emplace_back(theirs, "is owned by another user");
  }
  for (const auto& [dir, why] : refused) {
    const EnvManager other(dir, EnvType::Venv, (bin_ / "seed-python").string());  // never fails
    EXPECT_EQ(other.base_dir(), dir);
    auto made = other.ensure_env("p", "numpy");
    ASSERT_FALSE(made.ok()) << dir;
    if (dir.parent_path() == shared) {
      EXPECT_THAT(made.error(), StartsWith("environment directory refused: directory " + shared.string() + ", above " +
                                           dir.string() + ", " + why + "; "));
    } else {
      EXPECT_EQ(made.error(), "environment directory refused: directory " + dir.string() + " " + why);
    }
  }
  EXPECT_THAT(tools(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(target));
}

TEST(SafeName, RelativePathsStayInside) {
  for (const char* ok : {"main.py", "pkg/mod.py", "a/./b", "..a/b..", "dir/"}) {
    EXPECT_EQ(check_relative_path(ok, "file path"), std::nullopt) << ok;
  }
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/etc/passwd", "invalid file path \"/etc/passwd\": must be relative"},
      {"../up.py", "invalid file path \"../up.py\": must not contain \"..\""},
      {"a/../../b", "invalid file path \"a/../../b\": must not contain \"..\""},
      {"a/..", "invalid file path \"a/..\": must not contain \"..\""},
      {std::string("a\0b", 3), "invalid file path \"a\\0b\": must not contain NUL"},
      {"", "invalid file path \"\": must not be empty"},
  };
  for (const auto& c : cases) {
    auto why = check_relative_path(c.path, "file path");
    ASSERT_TRUE(why.has_value()) << c.path;
    EXPECT_EQ(*why, c.error);
  }
  EXPECT_TRUE(is_safe_name("job-2024_01.x"));
  EXPECT_FALSE(is_safe_name("job 1"));
}

// ---------------------------------------------------------------- real environments

// A PEP 517 backend small enough to live beside the project: it packs the
// files under src/ into a pure-Python wheel, so building needs no index.
constexpr const char* kBackend = R"PY(import base64, hashlib, json, os, zipfile

def get_requires_for_build_wheel(config_settings=None):
    return []

def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with open("wheel.json") as f:
        cfg = json.load(f)
    name, version = cfg["name"], cfg["version"]
    dist = "%s-%s.dist-info" % (name, version)
    wheel = "%s-%s-py3-none-any.whl" % (name, version)
    records = []
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w") as z:
        def add(arc, data):
            z.writestr(arc, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            records.append("%s,sha256=%s,%d" % (arc, digest, len(data)))
        for root, dirs, files in os.walk("src"):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            for fn in sorted(files):
                path = os.path.join(root, fn)
                with open(path, "rb") as f:
                    add(os.path.relpath(path, "src"), f.read())
        add(dist + "/METADATA", ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version)).encode())
        add(dist + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: vela-test\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
        records.append(dist + "/RECORD,,")
        z.writestr(dist + "/RECORD", "\n".join(records) + "\n")
    return wheel
)PY";

class EnvInRealVenv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(project_venv_bin() / "python3")) GTEST_SKIP() << "no project .venv (run scripts/setup.sh)";
    env_.path_first(project_venv_bin());
    // pip sees the test's wheelhouse and nothing else: no index, no user config.
    env_.set("PIP_NO_INDEX", "1");
    env_.set("PIP_FIND_LINKS", (tmp_.path() / "wheels").string());
    env_.set("PIP_CONFIG_FILE", "/dev/null");
    env_.set("PIP_DISABLE_PIP_VERSION_CHECK", "1");

    auto where = run({{"python3", "-c", "import cloudpickle, os; print(cloudpickle.__version__); "
                                        "print(os.path.dirname(cloudpickle.__file__))"}});
    ASSERT_TRUE(where.ok() && where->success()) << "the project's python has no cloudpickle";
    const std::string out = where->out;
    cloudpickle_version_ = out.substr(0, out.find('\n'));
    const fs::path cloudpickle_dir(std::string(core::text::trim_white_space(out.substr(out.find('\n') + 1))));

    // Projects: the worker's own cloudpickle repacked, and a one-module
    // package in two versions plus a second package.
    std::vector<std::string> projects;
    auto project = [&](const std::string& dir, const std::string& name, const std::string& version) {
      const fs::path p = tmp_.path() / "projects" / dir;
      write_text(p / "backend.py", kBackend);
      write_text(p / "pyproject.toml",
                 "[build-system]\nrequires = []\nbuild-backend = \"backend\"\nbackend-path = [\".\"]\n");
      write_text(p / "wheel.json", "{\"name\": \"" + name + "\", \"version\": \"" + version + "\"}");
      projects.push_back(p.string());
      return p / "src";
    };
    fs::path cp = project("cloudpickle", "cloudpickle", cloudpickle_version_);
    fs::create_directories(cp);
    fs::copy(cloudpickle_dir, cp / "cloudpickle", fs::copy_options::recursive);
    for (const char* v : {"1.0", "2.0"}) {
      write_text(project(std::string("velatiny-") + v, "velatiny", v) / "velatiny.py", std::string("VERSION = '") + v + "'\n");
    }
    write_text(project("velaextra", "velaextra", "1.0") / "velaextra.py", "OK = True\n");

    // One project per pip run: two versions of one name cannot share a run.
    for (const auto& p : projects) {
      auto built = run({{"python3", "-m", "pip", "wheel", "-q", "--no-deps", "-w", (tmp_.path() / "wheels").string(), p}});
      ASSERT_TRUE(built.ok() && built->success()) << (built.ok() ? built->err : built.error());
    }
  }

  // What the environment's interpreter prints for a snippet (stdout + stderr).
  static std::string python(const std::string& interpreter, const std::string& code) {
    auto r = run({{interpreter, "-c", code}});
    if (!r.ok()) return "cannot start: " + r.error();
    return std::string(core::text::trim_white_space(r->out + r->err));
  }

  TempDir tmp_{"vela-venv-test"};
  ScopedEnv env_;
  std::string cloudpickle_version_;
};

TEST_F(EnvInRealVenv, BuildsUpdatesAndTrimsFromALocalWheelhouse) {
  const EnvManager m(tmp_.path() / "envs", EnvType::Venv);
  auto made = m.ensure_env("job", "velatiny==1.0\n");
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string py = *made;
  EXPECT_EQ(py, (tmp_.path() / "envs" / "env-job" / "bin" / "python").string());
  // The child can unpickle what the worker's cloudpickle wrote: the same version.
  EXPECT_EQ(python(py, "import velatiny, cloudpickle; print(velatiny.VERSION, cloudpickle.__version__)"),
            "1.0 " + cloudpickle_version_);

  made = m.ensure_env("job", "velatiny==2.0\nvelaextra\n");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(python(py, "import velatiny, velaextra; print(velatiny.VERSION, velaextra.OK)"), "2.0 True");

  made = m.ensure_env("job", "velatiny==2.0\n");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_THAT(python(py, "import velaextra"), HasSubstr("ModuleNotFoundError"));

  // A version the wheelhouse does not hold fails with pip's own report.
  made = m.ensure_env("job", "velatiny==3.0\n");
  ASSERT_FALSE(made.ok());
  EXPECT_THAT(made.error(), StartsWith("pip install failed:\n"));
  EXPECT_THAT(made.error(), HasSubstr("velatiny==3.0"));
  EXPECT_EQ(python(py, "import velatiny; print(velatiny.VERSION)"), "2.0");
}

// A plan's environment sees the worker's own packages behind its own, also
// when the worker's interpreter is itself a venv (the project's .venv here),
// and pip installs only what those lack.
TEST_F(EnvInRealVenv, PlanEnvironmentsAreLayeredOnTheWorkersPackages) {
  const EnvManager m(tmp_.path() / "envs", EnvType::Venv);
  auto made = m.ensure_plan_env("velatiny==1.0\ncloudpickle==" + cloudpickle_version_ + "\n");
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string venv = fs::canonical(project_venv_bin().parent_path()).string();
  EXPECT_EQ(python(*made, "import os, sys, velatiny, cloudpickle\n"
                          "here = lambda m: os.path.realpath(m.__file__).startswith(sys.prefix)\n"
                          "print(velatiny.VERSION, here(velatiny), os.path.realpath(cloudpickle.__file__).startswith('" +
                              venv + "'))"),
            "1.0 True True");
}

}  // namespace
}  // namespace vela::worker
