// Python pipeline jobs run with the project's real interpreter in a prepared
// environment: their messages, metrics, outputs and the job directory.
#include "worker/job_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/log.h"
#include "protocol/message.h"
#include "python_child_support.h"
#include "tool_support.h"
#include "worker/lockfile.h"

namespace vela::worker {
namespace {

namespace fs = std::filesystem;
using protocol::PipelineFile;
using protocol::PythonPipelineJob;
using protocol::WorkerToCoordinator;
using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace wt = vela::worker::testing;

TEST(JobMetrics, TheLastLineThatIsOneJsonValue) {
  struct Case {
    std::string out;
    std::string metrics;  // compact JSON
  };
  const std::vector<Case> cases = {
      {"step 1\n{\"loss\": 0.5}\n\n", R"({"loss":0.5})"},
      {"{\"a\":1}\nplain text at the end\n", R"({"a":1})"},
      {"{\"a\":1}\n{\"a\":2}", R"({"a":2})"},
      {"no json here\nat all\n", "{}"},
      {"", "{}"},
      {"{\"a\":1}\n42\n", "42"},
      {"  [1, 2]  \r\n", "[1,2]"},
      {"\"text\"\ntrue\nnull", "null"},
      {"{\"a\":1}\n{\"broken\": \n", R"({"a":1})"},
      {"{\"a\":1} trailing\n", "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(job_metrics(c.out).to_json(), c.metrics) << c.out;
}

// An environment manager with one prepared environment for the pipeline
// "pipe" (requirements "numpy") whose interpreter starts the project's.
class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELA_REQUIRE_PYTHON_FILTERS();
    const fs::path dir = envs_.env_dir("pipe");
    testing_support::write_script(dir / "bin" / "python", "exec '" + wt::test_python() + "' \"$@\"\n");
    ASSERT_TRUE(write_lockfile(EnvType::Venv, dir / "lockfile.json", "numpy", requirements_hash("numpy")).ok());
    core::log::set_sink(log_, core::log::Level::Info);
  }
  void TearDown() override { core::log::set_sink(nullptr); }

  PythonPipelineJob job(std::string id, std::vector<PipelineFile> files, std::string entry = "main.py") {
    PythonPipelineJob j;
    j.job_id = std::move(id);
    j.pipeline_id = "pipe";
    j.investigation_id = "inv";
    j.files = std::move(files);
    j.requirements = "numpy";
    j.entry_point = std::move(entry);
    j.params = core::Doc::object();
    return j;
  }

  std::vector<std::string> run(const PythonPipelineJob& j) {
    return execute_python_job_with_progress([] { return std::string("w1"); }, envs_, work_, j);
  }

  static std::string progress(const std::string& job_id, uint32_t step) {
    return WorkerToCoordinator(WorkerToCoordinator::JobProgress{"w1", job_id, std::string(kJobPhases[step - 1]),
                                                                step, 4, core::Doc::object()})
        .to_json();
  }
  static WorkerToCoordinator::JobResult result_of(const std::vector<std::string>& texts) {
    auto msg = WorkerToCoordinator::from_json(texts.back());
    EXPECT_TRUE(msg.ok());
    const auto* r = msg.value().get_if<WorkerToCoordinator::JobResult>();
    EXPECT_NE(r, nullptr) << texts.back();
    return r != nullptr ? *r : WorkerToCoordinator::JobResult{};
  }
  bool work_dir_empty() const { return !fs::exists(work_) || fs::is_empty(work_); }

  TempDir tmp_{"vela-job-test"};
  EnvManager envs_{tmp_.path() / "envs", EnvType::Venv};
  fs::path work_ = tmp_.path() / "work";
  std::shared_ptr<testing_support::LevelledLog> log_ = std::make_shared<testing_support::LevelledLog>(kServerLogTarget);
};

TEST_F(JobTest, RunsTheEntryPointWithItsFilesAndReportsMetrics) {
  const std::vector<PipelineFile> files = {
      {"pkg/__init__.py", ""},
      {"pkg/helper.py", "def rows():\n    return 3\n"},
      {"main.py",
       "import json, os, sys\n"
       "from pkg.helper import rows\n"
       "print('cwd', os.path.basename(os.getcwd()))\n"
       "print('path', os.environ['PYTHONPATH'] == os.getcwd())\n"
       "print('stdin', repr(sys.stdin.read()))\n"
       "print('argv', sys.orig_argv[1:])\n"
       "print(json.dumps({'rows': rows(), 'loss': 0.25}))\n"
       "print()\n"},
  };
  const auto texts = run(job("j1", files));
  ASSERT_EQ(texts.size(), 5u);
  for (uint32_t step = 1; step <= 4; ++step) EXPECT_EQ(texts[step - 1], progress("j1", step));
  const auto r = result_of(texts);
  EXPECT_TRUE(r.success) << r.output;
  EXPECT_EQ(r.worker_id, "w1");
  EXPECT_EQ(r.job_id, "j1");
  EXPECT_EQ(r.metrics.to_json(), R"({"loss":0.25,"rows":3})");
  // The script follows "--": it is never read as an option.
  EXPECT_EQ(r.output,
            "cwd job-j1\npath True\nstdin ''\nargv ['--', 'main.py']\n{\"rows\": 3, \"loss\": 0.25}\n\n");
  EXPECT_THAT(texts.back(), StartsWith("{\"type\":\"JobResult\",\"worker_id\":\"w1\",\"job_id\":\"j1\",\"success\":true,"));
  EXPECT_TRUE(work_dir_empty()) << "the job directory is removed";

  struct stat st {};
  ASSERT_EQ(::lstat(work_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the work directory is private";
  const auto lines = log_->take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().second, "Executing job j1 with python: " + (envs_.env_dir("pipe") / "bin" / "python").string());
}

TEST_F(JobTest, FailingScriptsReportBothStreamsAndStillTheirMetrics) {
  struct Case {
    std::string name;
    std::vector<PipelineFile> files;
    std::string output_part;
    std::string metrics;
    std::string logged;  // after "Job j2 failed: "
  };
  const std::string long_err(300, 'e');
  const std::vector<Case> cases = {
      {"exit 1 after a JSON line",
       {{"main.py", "import sys\nprint('{\"epoch\": 2}')\nsys.stderr.write('" + long_err + "')\nsys.exit(1)\n"}},
       "STDERR:\n" + long_err + "\nSTDOUT:\n{\"epoch\": 2}\n",
       R"({"epoch":2})", long_err.substr(0, 200)},
      // Nothing written says why: the status does.
      {"ended by a signal", {{"main.py", "import os, signal\nprint('started', flush=True)\nos.kill(os.getpid(), signal.SIGKILL)\n"}},
       "STDERR:\n\nSTDOUT:\nstarted\n\nSTATUS:\nended by signal 9 (SIGKILL)\n", "{}", "ended by signal 9 (SIGKILL)"},
      {"ended by a signal after writing", {{"main.py", "import os, signal, sys\nsys.stderr.write('bye')\nsys.stderr.flush()\n"
                                                       "os.kill(os.getpid(), signal.SIGTERM)\n"}},
       "STATUS:\nended by signal 15 (SIGTERM)\n", "{}", "ended by signal 15 (SIGTERM): bye"},
      {"invalid UTF-8", {{"main.py", "import os\nos.write(1, b'a\\xffb\\n')\nraise SystemExit(3)\n"}},
       "STDOUT:\na\xEF\xBF\xBD" "b\n", "{}", "exit status 3"},
  };
  for (const Case& c : cases) {
    const auto texts = run(job("j2", c.files));
    ASSERT_EQ(texts.size(), 5u) << c.name;
    const auto r = result_of(texts);
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_THAT(r.output, HasSubstr(c.output_part)) << c.name;
    EXPECT_THAT(r.output, StartsWith("STDERR:\n")) << c.name;
    EXPECT_EQ(r.metrics.to_json(), c.metrics) << c.name;
    EXPECT_TRUE(work_dir_empty()) << c.name;
    const auto lines = log_->take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().first, core::log::Level::Warn);
    EXPECT_EQ(lines.back().second, "Job j2 failed: " + c.logged) << c.name;
  }
}

TEST_F(JobTest, EarlyFailuresEndWithAFailedResult) {
  // An environment that cannot be prepared: two texts.
  PythonPipelineJob no_env = job("j3", {{"main.py", "print(1)\n"}});
  no_env.pipeline_id = "other";
  no_env.requirements = "--extra-index-url=http://evil";
  auto texts = run(no_env);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], progress("j3", 1));
  EXPECT_THAT(result_of(texts).output, StartsWith("Environment setup failed: "));
  EXPECT_THAT(log_->take().back().second, StartsWith("Failed to create env for pipeline other: "));
  // A pipeline id names the environment's directory: one that would leave
  // the environments' root is refused there.
  no_env.pipeline_id = "../other";
  no_env.requirements = "numpy";
  texts = run(no_env);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(result_of(texts).output, StartsWith("Environment setup failed: invalid pipeline id \"../other\""));
  EXPECT_FALSE(fs::exists(tmp_.path() / "env-other"));

  // A work directory planted as a link: three texts, nothing written there.
  TempDir elsewhere("vela-job-elsewhere");
  fs::create_directory_symlink(elsewhere.path(), work_);
  texts = run(job("j4", {{"main.py", "print(1)\n"}}));
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], progress("j4", 2));
  EXPECT_THAT(result_of(texts).output, StartsWith("Failed to create work dir: "));
  EXPECT_THAT(result_of(texts).output, HasSubstr("is a symbolic link"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  fs::remove(work_);

  // A job directory left behind with links in it (or another job's of the
  // same id, running): three texts, and it is neither used, written through
  // nor removed.
  const fs::path left = work_ / "job-j12";
  fs::create_directories(left);
  std::ofstream(elsewhere.path() / "victim.py") << "kept\n";
  fs::create_symlink(elsewhere.path() / "victim.py", left / "main.py");
  fs::create_directory_symlink(elsewhere.path(), left / "pkg");
  texts = run(job("j12", {{"pkg/a.py", "planted = False\n"}, {"main.py", "print(1)\n"}}));
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(result_of(texts).output, "Failed to create work dir: directory " + left.string() +
                                         " exists already: a job with this id is running, or one left it behind "
                                         "(remove it to reuse the id)");
  EXPECT_EQ(testing_support::slurp(elsewhere.path() / "victim.py"), "kept\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_symlink(left / "main.py") && fs::is_symlink(left / "pkg"));
  fs::remove_all(left);

  // A file that cannot be written (a directory holds its name): three
  // texts, the write's error, and nothing is run or left behind.
  texts = run(job("j7", {{"pkg/a.py", ""}, {"pkg", ""}, {"main.py", "open('/dev/null')\n"}}));
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], progress("j7", 2));
  EXPECT_FALSE(result_of(texts).success);
  EXPECT_EQ(result_of(texts).output, "Failed to write pkg: Is a directory");
  EXPECT_EQ(log_->take().back(), std::make_pair(core::log::Level::Error, std::string("Job j7 failed: Failed to write pkg: Is a directory")));
  EXPECT_TRUE(work_dir_empty());

  // An interpreter that cannot be started: five texts.
  const fs::path python = envs_.env_dir("pipe") / "bin" / "python";
  ::chmod(python.c_str(), 0644);
  texts = run(job("j5", {{"main.py", "print(1)\n"}}));
  ASSERT_EQ(texts.size(), 5u);
  const auto r = result_of(texts);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.output, "Failed to execute: Permission denied");
  EXPECT_TRUE(work_dir_empty());
}

// The job's directory is removed through the descriptor it was made with:
// nothing a link in it leads to, and no directory that took its name while
// it ran (another job's), is touched.
TEST_F(JobTest, RemovalEndsInTheJobsOwnDirectory) {
  TempDir outside("vela-job-outside");
  std::ofstream(outside.path() / "kept.txt") << "kept\n";
  const std::string out = outside.path().string();
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> left;  // what stays in the work directory
  };
  const std::vector<Case> cases = {
      {"links out and a deep tree",
       "import os\n"
       "os.symlink('" + out + "', 'dir-link')\n"
       "os.symlink('" + out + "/kept.txt', 'file-link')\n"
       "os.makedirs('/'.join(['d'] * 300))\n"
       "os.symlink('" + out + "', '/'.join(['d'] * 300) + '/deep-link')\n"
       "os.symlink('" + out + "/kept.txt', 'd/d/f')\n",
       {}},
      {"its name taken by another directory",
       "import os\n"
       "here = os.getcwd()\n"
       "os.rename(here, here + '-moved')\n"
       "os.mkdir(here)\n"
       "open(here + '/other.txt', 'w').write('other')\n",
       {"job-j13", "job-j13-moved"}},
  };
  for (const Case& c : cases) {
    const auto r = result_of(run(job("j13", {{"main.py", c.script}})));
    EXPECT_TRUE(r.success) << c.name << ": " << r.output;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work_)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(testing_support::slurp(outside.path() / "kept.txt"), "kept\n") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1) << c.name;
    if (!c.left.empty()) {
      EXPECT_EQ(testing_support::slurp(work_ / "job-j13" / "other.txt"), "other") << c.name;
      EXPECT_TRUE(fs::is_empty(work_ / "job-j13-moved")) << c.name << ": the job's own is emptied";
    }
    for (const std::string& name : left) fs::remove_all(work_ / name);
  }
}

// A worker that stops ends a running job with what it started (the job's
// process group), removes its directory, and says why the job failed,
// however the script meets its end: one that handles SIGTERM as training
// code does (partial metrics, then a clean exit) did not finish either.
TEST_F(JobTest, AStoppingWorkerEndsTheJobAndWhatItStarted) {
  struct Case {
    const char* name;
    std::string on_sigterm;  // the script's handler, none for ""
  };
  const std::vector<Case> cases = {
      {"no handler", ""},
      {"handler exits 0",
       "def stop(*_):\n"
       "    print('{\"loss\": 0.5, \"partial\": true}', flush=True)\n"
       "    sys.exit(0)\n"
       "signal.signal(signal.SIGTERM, stop)\n"},
      {"handler exits 1", "signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))\n"},
  };
  for (const Case& c : cases) {
    const fs::path pids = tmp_.path() / "pids";
    fs::remove(pids);
    const std::string script =
        "import os, signal, subprocess, sys, time\n" + c.on_sigterm +
        "child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(1200)'])\n"
        "open('" + pids.string() + ".part', 'w').write('%d %d' % (os.getpid(), child.pid))\n"
        "os.rename('" + pids.string() + ".part', '" + pids.string() + "')\n"
        "time.sleep(1200)\n";
    ServedChildren served;
    std::vector<std::string> texts;
    std::thread runner([&] {
      texts = execute_python_job_with_progress([] { return std::string("w1"); }, envs_, work_,
                                               job("j8", {{"main.py", script}}), &served.until_stop());
    });
    const auto deadline = std::chrono::steady_clock::now() + vela::testing_support::kHang;
    while (!fs::exists(pids) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool started = fs::exists(pids);
    pid_t script_pid = 0, child_pid = 0;
    if (started) {
      std::ifstream in(pids);
      in >> script_pid >> child_pid;
    }
    served.stop();
    runner.join();
    ASSERT_TRUE(started) << c.name << ": the job did not start";
    ASSERT_EQ(texts.size(), 5u) << c.name;
    const auto r = result_of(texts);
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_EQ(r.output, kWorkerStoppedJob) << c.name;
    EXPECT_EQ(r.metrics.to_json(), "{}") << c.name << ": partial metrics are no result";
    EXPECT_TRUE(work_dir_empty()) << c.name;
    // The job's process is reaped; the one it started has ended with its
    // group (and waits, maybe, for the init process to reap it).
    EXPECT_TRUE(wt::reaped(script_pid)) << c.name;
    EXPECT_TRUE(testing_support::process_ends(child_pid, vela::testing_support::kHang)) << c.name;
  }

  // A job that ends by itself when the worker has not stopped reports its own outcome.
  ServedChildren other;
  const auto texts = execute_python_job_with_progress([] { return std::string("w1"); }, envs_, work_,
                                                      job("j9", {{"main.py", "print('done')\n"}}), &other.until_stop());
  EXPECT_TRUE(result_of(texts).success);
}

// The commands that build a job's environment are the job's too: a worker
// that stops ends a build that hangs, and the job fails as stopped.
TEST_F(JobTest, AStoppingWorkerEndsTheBuildOfTheJobsEnvironment) {
  const fs::path bin = tmp_.path() / "bin";
  const fs::path started = tmp_.path() / "build-started";
  testing_support::write_script(bin / "python3", "echo $$ > '" + started.string() + "'\nexec sleep 1200\n");
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  ServedChildren served;
  std::vector<std::string> texts;
  PythonPipelineJob fresh = job("j10", {{"main.py", "print(1)\n"}});
  fresh.pipeline_id = "fresh";
  std::thread runner([&] {
    texts = execute_python_job_with_progress([] { return std::string("w1"); }, envs_, work_, fresh, &served.until_stop());
  });
  const auto deadline = std::chrono::steady_clock::now() + vela::testing_support::kHang;
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool build_started = fs::exists(started);
  served.stop();
  runner.join();
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(build_started);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(result_of(texts).output, kWorkerStoppedJob);
  EXPECT_TRUE(work_dir_empty());
}

// Job ids and file paths come from the peer and become paths under the work
// directory; any that could leave it is refused before anything is touched.
TEST_F(JobTest, UnsafeIdsAndPathsAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::string job_id;
    std::string path;
    std::string entry;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"../escape", "main.py", "main.py", "invalid job id \"../escape\""},
      {"a/b", "main.py", "main.py", "invalid job id \"a/b\""},
      {"", "main.py", "main.py", "invalid job id \"\""},
      {"j6", "../../outside.py", "main.py", "invalid job file path \"../../outside.py\""},
      {"j6", "/tmp/absolute.py", "main.py", "invalid job file path \"/tmp/absolute.py\""},
      {"j6", "pkg/../../x.py", "main.py", "invalid job file path"},
      {"j6", "main.py", "/usr/bin/script.py", "invalid entry point \"/usr/bin/script.py\""},
      {"j6", "main.py", "../main.py", "invalid entry point"},
      // The entry point is given to the interpreter: one of the job's
      // files, never an option.
      {"j6", "main.py", "-cprint(1)", "invalid entry point \"-cprint(1)\": must not start with '-'"},
      {"j6", "-cprint(1)", "-cprint(1)", "invalid entry point \"-cprint(1)\": must not start with '-'"},
      {"j6", "main.py", "other.py", "invalid entry point \"other.py\": must be one of the job's files"},
      {"j6", "main.py", "", "invalid entry point \"\""},
  };
  const fs::path unused_env = envs_.env_dir("fresh");
  for (const Case& c : cases) {
    PythonPipelineJob j = job(c.job_id, {{c.path, "print('ran')\n"}}, c.entry);
    j.pipeline_id = "fresh";  // an environment that would have to be built
    const auto texts = run(j);
    ASSERT_EQ(texts.size(), 2u) << c.error_part;
    const auto r = result_of(texts);
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.output, StartsWith("Job refused: " + c.error_part));
    EXPECT_FALSE(fs::exists(work_)) << c.error_part;
    EXPECT_FALSE(fs::exists(unused_env)) << c.error_part;
    EXPECT_FALSE(fs::exists(tmp_.path() / "outside.py"));
  }
}

}  // namespace
}  // namespace vela::worker
