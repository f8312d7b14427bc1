#include "worker/command.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hang_bound.h"
#include "tool_support.h"
#include "worker/connection_children.h"

namespace vela::worker {
namespace {

using namespace std::chrono_literals;
using vela::testing_support::kHang;

TEST(Command, RunsWithoutAShellAndCapturesBothStreams) {
  // Arguments travel as they are: the shell characters stay literal text.
  auto r = run({{"sh", "-c", "printf '%s' \"$1\"; printf err >&2; exit 3", "sh", "a b;$(id) `x` | y"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "a b;$(id) `x` | y");
  EXPECT_EQ(r->err, "err");
  EXPECT_TRUE(r->status.exited);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->success());
}

TEST(Command, EnvironmentAndWorkingDirectory) {
  Command cmd{{"sh", "-c", "printf '%s|%s' \"$VELA_CMD_TEST\" \"$(pwd)\""}, {{"VELA_CMD_TEST", "set here"}}, "/"};
  auto r = run(cmd);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "set here|/");
  // Standard input is empty, not the caller's.
  auto cat = run({{"cat"}});
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->out, "");
}

// `python -c` puts the working directory first on the import path, and
// from 3.13 on the interpreter imports linecache from there before the
// program's first line runs. The programs the worker runs import nothing
// from there, keep their line numbers, and start other programs with the
// worker's environment as it is.
TEST(Command, PythonProgramsImportNothingFromTheWorkingDirectory) {
  testing_support::TempDir dir("vela-command-test");
  for (const std::string name : {"json", "linecache"})
    testing_support::write_text(dir.path() / (name + ".py"), "print('stand-in " + name + "')\n");
  // The project's interpreter where there is one: the newest start-up.
  const std::filesystem::path venv_python = testing_support::project_venv_bin() / "python3";
  const std::string python = std::filesystem::exists(venv_python) ? venv_python.string() : "python3";
  Command plain{{python, "-c", "import json"}, {}, dir.path()};
  auto control = run(plain);
  if (!control.ok()) GTEST_SKIP() << "no python3: " << control.error();
  // linecache's stand-in where the interpreter loads it before the program.
  EXPECT_NE(control->out.find("stand-in "), std::string::npos)
      << "the stand-ins are found where the directory is on the path";

  const std::string program =
      "\nimport json, os, subprocess, sys\n"
      "print(sys.argv[1:], json.dumps(1), os.environ.get('PYTHONSAFEPATH'), flush=True)\n"
      "subprocess.run(['sh', '-c', 'echo ${PYTHONSAFEPATH-unset}'])\n"
      "raise SystemExit(1 / 0)\n";
  struct Case {
    std::optional<std::string> own;  // the worker's own PYTHONSAFEPATH
    std::string out;
  };
  const Case cases[] = {
      {std::nullopt, "['a', '-b'] 1 None\nunset\n"},
      {"1", "['a', '-b'] 1 1\n1\n"},  // set by whoever started the worker: kept
  };
  for (const Case& c : cases) {
    testing_support::ScopedEnv env;
    if (c.own)
      env.set("PYTHONSAFEPATH", *c.own);
    else
      env.unset("PYTHONSAFEPATH");
    Command safe = python_c_command(python, program, {"a", "-b"});
    safe.cwd = dir.path();
    auto r = run(safe);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, c.out);
    EXPECT_NE(r->err.find("line 5"), std::string::npos) << r->err;
  }
}

TEST(Command, StartFailuresAreTheSystemsText) {
  // A search path of directories every user may search: one on the
  // caller's that this user may not (root's, kept by su or sudo) makes the
  // system answer "Permission denied" for a program found nowhere.
  testing_support::ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin");
  struct Case {
    Command cmd;
    std::string error;
  };
  const Case cases[] = {
      {{{"vela-no-such-program-anywhere"}}, "No such file or directory"},
      {{{"/"}}, "Permission denied"},
      {{{"true"}, {}, "/vela/no/such/dir"}, "No such file or directory"},
      {{{}}, "no program given"},
  };
  for (const auto& c : cases) {
    auto r = run(c.cmd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// run() with `limit`, waited for up to kHang: a run still going then (it
// waits for what it should have ended) fails the test and is ended through
// its signaller.
core::Result<CommandOutput, std::string> run_or_fail(const Command& cmd, std::chrono::milliseconds limit) {
  std::mutex mu;
  ChildProcess::Signaller child;
  auto ran = std::async(std::launch::async, [&] {
    return run(cmd, limit, [&](ChildProcess::Signaller started) {
      std::lock_guard lock(mu);
      child = std::move(started);
    });
  });
  if (ran.wait_for(kHang) != std::future_status::ready) {
    ADD_FAILURE() << "the run went on past its limit";
    std::lock_guard lock(mu);
    child.send(SIGKILL);
  }
  return ran.get();
}

TEST(Command, SignalsAndTimeLimits) {
  auto killed = run({{"sh", "-c", "kill -9 $$"}});
  ASSERT_TRUE(killed.ok());
  EXPECT_FALSE(killed->status.exited);
  EXPECT_EQ(killed->status.signal, SIGKILL);
  EXPECT_FALSE(killed->success());

  // A child that outlives the limit is killed, also one that closed its
  // outputs: its sleep outlasts every wait of the test.
  for (const char* script : {"sleep 1200", "exec >/dev/null 2>&1; sleep 1200"}) {
    auto slow = run_or_fail({{"sh", "-c", script}}, 200ms);
    ASSERT_TRUE(slow.ok());
    EXPECT_TRUE(slow->timed_out) << script;
    EXPECT_FALSE(slow->success());
  }
  // At the limit the program's whole group ends: a wrapper's own child
  // too, whether the wrapper waits for it or has ended and left it holding
  // the output. A wrapper that had not named its child by the limit (a busy
  // machine) is run again with a longer one.
  for (const char* script : {"sleep 1200 & echo $!; wait", "sleep 1200 & echo $!"}) {
    std::optional<CommandOutput> wrapped;
    for (std::chrono::milliseconds limit = 200ms; !wrapped || (wrapped->out.empty() && limit < kHang); limit *= 2) {
      auto r = run_or_fail({{"sh", "-c", script}}, limit);
      ASSERT_TRUE(r.ok()) << r.error();
      wrapped = std::move(r).value();
    }
    EXPECT_TRUE(wrapped->timed_out) << script;
    ASSERT_FALSE(wrapped->out.empty()) << script;
    const pid_t child = std::stoi(wrapped->out);
    EXPECT_TRUE(testing_support::process_ends(child, kHang)) << script;
    if (!testing_support::process_ends(child, 0ms)) ::kill(child, SIGKILL);
  }
  // A limit not reached changes nothing.
  auto quick = run({{"true"}}, kHang);
  ASSERT_TRUE(quick.ok());
  EXPECT_TRUE(quick->success());
}

// The status is the program's own, however it ended, and a signal sent
// through a signaller reaches the program, alone or with its group. One that
// asks for the end, from outside what the supervisor runs (its owner, or any
// other process not below it), has the supervisor kill a program that has
// not ended after the grace of a stop, whatever else kills it or not. One
// that the program, or what it started, sends its own group is the
// program's business: it runs on, past the grace, and ends as it will.
TEST(Command, StatusAndSignalsAreThePrograms) {
  // A shell that starts this test in the background hands it SIGINT
  // ignored, and a program keeps what it was given ignored: the Ctrl-C case
  // needs it as a terminal's foreground job has it.
  struct sigaction interrupt_was = {};
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGINT, &dfl, &interrupt_was), 0);
  struct Restore {
    struct sigaction& was;
    ~Restore() { ::sigaction(SIGINT, &was, nullptr); }
  } restore{interrupt_was};
  enum class By { Nobody, Owner, Stranger };
  struct Case {
    const char* script;  // says "ready" once its traps are set
    bool own_group;
    By by;     // who sends `send` to the child, once it is ready
    int send;  // through a signaller, or from another process to the supervisor
    ExitStatus status;
  };
  const char* trapping = "trap 'exit 7' USR1; echo ready; while :; do sleep 0.05; done";
  const char* ignoring = "trap '' TERM; echo ready; while :; do sleep 0.05; done";
  const Case cases[] = {
      {"echo ready; exit 3", false, By::Nobody, 0, {true, 3, 0}},
      {"echo ready; kill -USR2 $$", false, By::Nobody, 0, {false, 0, SIGUSR2}},
      {"echo ready; kill -TERM $$", true, By::Nobody, 0, {false, 0, SIGTERM}},
      {trapping, false, By::Owner, SIGUSR1, {true, 7, 0}},
      {trapping, true, By::Owner, SIGUSR1, {true, 7, 0}},
      {"echo ready; exec sleep 30", false, By::Owner, SIGTERM, {false, 0, SIGTERM}},
      {"echo ready; exec sleep 30", true, By::Owner, SIGINT, {false, 0, SIGINT}},
      {ignoring, false, By::Owner, SIGTERM, {false, 0, SIGKILL}},
      {ignoring, true, By::Owner, SIGTERM, {false, 0, SIGKILL}},
      {ignoring, false, By::Stranger, SIGTERM, {false, 0, SIGKILL}},
      {ignoring, true, By::Stranger, SIGTERM, {false, 0, SIGKILL}},
      // The group's own signals: the program's, a child's that ends at once,
      // and one that asks its helpers to reload.
      {"trap '' TERM; echo ready; kill -TERM 0; sleep 1; exit 5", true, By::Nobody, 0, {true, 5, 0}},
      {"trap '' TERM; echo ready; sh -c 'kill -TERM 0'; sleep 1; exit 4", true, By::Nobody, 0, {true, 4, 0}},
      {"trap '' INT; echo ready; kill -INT 0; sleep 1; exit 6", true, By::Nobody, 0, {true, 6, 0}},
      {"trap 'echo hup >/dev/null' HUP; echo ready; kill -HUP 0; sleep 1; exit 2", true, By::Nobody, 0,
       {true, 2, 0}},
      {"trap '' QUIT; echo ready; kill -QUIT $PPID; sleep 1; exit 8", false, By::Nobody, 0, {true, 8, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.script) + (c.own_group ? " (own group)" : "") +
                 (c.by == By::Stranger ? " (from a stranger)" : ""));
    Command cmd{{"sh", "-c", c.script}};
    cmd.own_group = c.own_group;
    auto child = spawn(cmd, Stdio::Null, Stdio::Pipe, Stdio::Inherit);
    ASSERT_TRUE(child.ok()) << child.error();
    char ready[6] = {};
    ASSERT_EQ(::read(child->stdout_fd(), ready, sizeof ready), static_cast<ssize_t>(sizeof ready));
    if (c.by == By::Owner) EXPECT_TRUE(child->signaller().send(c.send));
    std::optional<ChildProcess> stranger;
    if (c.by == By::Stranger) {
      // A process of no kin to the supervisor, alive while the signal is taken.
      const pid_t supervisor = testing_support::parent_of(child->pid());
      ASSERT_GT(supervisor, 1);
      const std::string kill = "kill -" + std::to_string(c.send) + " " + std::to_string(supervisor) + "; sleep 2";
      auto started = spawn({{"sh", "-c", kill}}, Stdio::Null, Stdio::Null, Stdio::Inherit);
      ASSERT_TRUE(started.ok()) << started.error();
      stranger = std::move(started).value();
    }
    // Still running, it is killed with its record.
    std::optional<ExitStatus> status;
    for (const auto deadline = std::chrono::steady_clock::now() + kHang;
         !(status = child->try_wait()) && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(status->exited, c.status.exited);
    EXPECT_EQ(status->code, c.status.code);
    EXPECT_EQ(status->signal, c.status.signal);
  }
}

// kill() of a child outside a group ends what the child started too, also
// what left its group and session, before the child's end is seen.
TEST(Command, AKilledChildTakesWhatItStartedWithIt) {
  auto child = spawn({{"sh", "-c", "sleep 1200 & a=$!; setsid sleep 1200 & echo $a $!; wait"}}, Stdio::Null,
                     Stdio::Pipe, Stdio::Inherit);
  ASSERT_TRUE(child.ok()) << child.error();
  std::string line;
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  pid_t started[2] = {};
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &started[0], &started[1]), 2) << line;
  child->kill();
  const ExitStatus status = child->wait();
  EXPECT_EQ(status.signal, SIGKILL);
  for (const pid_t p : started) {
    EXPECT_TRUE(testing_support::process_ends(p, 0ms)) << p;
    ::kill(p, SIGKILL);  // whatever was left behind
  }
}

TEST(Command, AnEndedChildIsReapedWhileItsOwnerKeepsIt) {
  auto child = spawn({{"sh", "-c", "exit 3"}}, Stdio::Null, Stdio::Null, Stdio::Inherit);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->pid();
  // No zombie waits for the owner to look: the number goes once it ends.
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0);
  // The status is kept for the owner; a kill now reaches nobody.
  child->kill();
  const ExitStatus status = child->wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 3);
  ASSERT_TRUE(child->try_wait().has_value());
  EXPECT_EQ(child->try_wait()->code, 3);
}

// A wait that gives up lets the child go: the record holds none from then
// on, and the child is reaped once it ends all the same, no zombie left.
TEST(Command, AWaitThatGivesUpLetsTheChildGo) {
  auto child = spawn({{"sleep", "1200"}}, Stdio::Null, Stdio::Null, Stdio::Inherit);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t program = child->pid();
  const pid_t supervisor = testing_support::parent_of(program);
  ASSERT_GT(supervisor, 1);
  EXPECT_FALSE(child->wait_or_let_go(100ms).has_value());
  EXPECT_EQ(child->pid(), -1);
  EXPECT_FALSE(child->try_wait().has_value());
  ::kill(program, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (::kill(supervisor, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(supervisor, 0), 0) << "not reaped";
}

TEST(Command, SpawnedChildIsReapedWhenDropped) {
  pid_t pid;
  {
    auto child = spawn({{"sleep", "1200"}}, Stdio::Pipe, Stdio::Pipe, Stdio::Inherit);
    ASSERT_TRUE(child.ok()) << child.error();
    pid = child->pid();
    EXPECT_GE(child->stdin_fd(), 0);
    EXPECT_GE(child->stdout_fd(), 0);
    EXPECT_EQ(child->stderr_fd(), -1);
    EXPECT_FALSE(child->try_wait().has_value());
  }
  // Killed and waited for: no such process remains, not even a zombie.
  EXPECT_NE(::kill(pid, 0), 0);
}

// The proportional share (PSS, kB) of memory a process holds, from
// /proc/PID/smaps_rollup; -1 when that cannot be read.
long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

// The supervisors that programs run below hold none of their owner's
// memory: neither the pages it held when it started them nor those it
// writes again or frees later. A copy of the owner would keep the old
// pages of this buffer resident, shared between the copies alone.
TEST(Command, SupervisorsHoldNoneOfTheirOwnersMemory) {
  constexpr size_t kBig = size_t{128} << 20;
  void* big = ::mmap(nullptr, kBig, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  std::memset(big, 1, kBig);
  std::vector<ChildProcess> children;
  for (int i = 0; i < 4; ++i) {
    auto child = spawn({{"sleep", "1200"}}, Stdio::Null, Stdio::Null, Stdio::Inherit);
    ASSERT_TRUE(child.ok()) << child.error();
    children.push_back(std::move(child).value());
  }
  std::memset(big, 2, kBig);
  ::munmap(big, kBig);
  long total = 0;
  for (const ChildProcess& c : children) {
    const pid_t supervisor = testing_support::parent_of(c.pid());
    ASSERT_GT(supervisor, 1);
    EXPECT_NE(supervisor, ::getpid());
    const long pss = pss_kb(supervisor);
    ASSERT_GE(pss, 0) << supervisor;
    total += pss;
  }
  // A few pages each, a few MB at most in all.
  EXPECT_LT(total, 8 * 1024) << "kB held by 4 supervisors";
}

// A stop (as a stopping worker makes it: SIGTERM, then SIGKILL once the
// program has ended or after a grace, and the owner's own SIGKILL as it lets
// the child go) ends everything below the program, whatever the program does
// with SIGTERM, without waiting for the program's own end: also what it
// started in a session of its own while it ended at the stop and what still
// holds its output. A program that ends by itself leaves what it started to
// the system.
TEST(Command, AStopEndsEverythingBelowTheProgram) {
  // Each script says "ready", then names each process it starts on a line;
  // `late` of them are started by its handler of SIGTERM. What they start
  // sleeps past every wait of the test: a stop that waited on it would hang.
  const char* started = "sh -c 'echo $$; exec sleep 1200'";
  const std::string kids = std::string("setsid ") + started + " & " + started + " & ";
  const std::string handler = "trap 'setsid sleep 1200 & echo $!; exit 0' TERM; ";
  const std::string ignores = "trap '' TERM; echo ready; " + kids + "wait";
  // A clean-up that takes minutes, far past the grace however busy the
  // machine, and then says it finished: only a stop that waited for the
  // program's own end lets it.
  const std::string slow = "trap 'sleep 300; touch \"$0\"; exit 0' TERM; echo ready; " + kids + "wait";
  struct Case {
    std::string what, script;
    bool own_group, stop;
    int early, late;
  };
  const Case cases[] = {
      {"a plan's filter", "echo ready; " + kids + "wait", false, true, 2, 0},
      {"a plan's filter that ignores SIGTERM", ignores, false, true, 2, 0},
      {"a plan's filter whose handler of SIGTERM takes minutes", slow, false, true, 2, 0},
      {"a job", "echo ready; " + kids + "wait", true, true, 2, 0},
      {"a job that ignores SIGTERM", ignores, true, true, 2, 0},
      {"a job's handler of SIGTERM", handler + "echo ready; while :; do sleep 0.05; done", true, true, 0, 1},
      {"a program that ends by itself", "echo ready; " + kids + "sleep 0.2", false, false, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir("vela-stop-test");
    const std::filesystem::path cleaned = dir.path() / "cleaned";
    Command cmd{{"sh", "-c", c.script, cleaned.string()}};
    cmd.own_group = c.own_group;
    auto child = spawn(cmd, Stdio::Null, Stdio::Pipe, Stdio::Null);
    ASSERT_TRUE(child.ok()) << child.error();
    std::vector<pid_t> pids;
    struct Cleanup {
      std::vector<pid_t>& pids;
      ~Cleanup() {
        for (const pid_t p : pids) ::kill(p, SIGKILL);
      }
    } cleanup{pids};
    const int out = child->stdout_fd();
    ASSERT_EQ(testing_support::line_within(out, kHang), "ready");
    const auto read_pids = [&](int n) {
      for (int i = 0; i < n; ++i) {
        const std::string line = testing_support::line_within(out, kHang);
        ASSERT_FALSE(line.empty());
        pids.push_back(std::stoi(line));
      }
    };
    read_pids(c.early);
    if (c.stop) {
      auto held = std::make_shared<ConnectionChildren>();
      auto hold = held->hold(child->signaller(), c.what);
      held->worker_stopping();
      read_pids(c.late);
      // The owner lets the child go as soon as the stop has killed it (or it
      // has ended), and kills it on the way, as a plan's child is released.
      pollfd woken{child->wake_fd(), POLLIN, 0};
      const auto deadline = std::chrono::steady_clock::now() + kHang;
      bool ended = false;
      while (!(ended = child->killed() || child->try_wait()) && std::chrono::steady_clock::now() < deadline) {
        ::poll(&woken, 1, 100);
        child->clear_wake();
      }
      EXPECT_TRUE(ended) << "the stop waited on what it ends";
      child->kill();
      EXPECT_TRUE(child->wait_or_let_go(kHang).has_value()) << "the owner's kill waited on what it ends";
      for (const pid_t p : pids) EXPECT_TRUE(testing_support::process_ends(p, kHang)) << p;
      EXPECT_FALSE(std::filesystem::exists(cleaned)) << "the stop waited for the program's own end";
    } else {
      const std::optional<ExitStatus> status = child->wait_or_let_go(kHang);
      ASSERT_TRUE(status.has_value()) << "it waited on what it left running";
      EXPECT_TRUE(status->success());
      for (const pid_t p : pids) EXPECT_FALSE(testing_support::process_ends(p, 0ms)) << p;
    }
  }
}

// The other side of NothingStartedOutlivesItsOwner: run as a process of its
// own, it starts a program that starts more (one leaving its group and
// session) and names them all, then waits to be killed.
TEST(CommandOwner, DISABLED_StartsAndWaits) {
  const char* file = std::getenv("VELA_TEST_PIDS");
  ASSERT_NE(file, nullptr);
  std::ofstream(std::string(file) + ".owner") << ::getpid() << '\n';
  Command cmd{{"sh", "-c",
               "sleep 1200 & a=$!; setsid sleep 1200 & b=$!; sleep 1200 & c=$!; "
               "echo \"$$ $a $b $c\" > \"$1.part\" && mv \"$1.part\" \"$1\"; wait",
               "sh", file}};
  cmd.own_group = std::getenv("VELA_TEST_OWN_GROUP") != nullptr;
  auto child = spawn(cmd, Stdio::Null, Stdio::Null, Stdio::Inherit);
  ASSERT_TRUE(child.ok()) << child.error();
  std::this_thread::sleep_for(2 * kHang);
}

// Whatever the worker starts ends with it, however it ends (here: SIGKILL,
// as from the OOM killer, which leaves it no time to end anything): the
// program and what that started, also what left its group and session.
TEST(Command, NothingStartedOutlivesItsOwner) {
  for (const bool own_group : {false, true}) {
    SCOPED_TRACE(own_group ? "in a group of its own" : "in the owner's group");
    testing_support::TempDir dir("vela-owner-test");
    const std::filesystem::path pids_file = dir.path() / "pids";
    Command owner{{std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                   "--gtest_filter=CommandOwner.DISABLED_StartsAndWaits"},
                  {{"VELA_TEST_PIDS", pids_file.string()}}};
    if (own_group) owner.env.emplace_back("VELA_TEST_OWN_GROUP", "1");
    auto started = spawn(owner, Stdio::Null, Stdio::Null, Stdio::Inherit);
    ASSERT_TRUE(started.ok()) << started.error();
    std::vector<pid_t> pids;
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (pids.size() < 4 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      pids.clear();
      std::ifstream in(pids_file);
      for (pid_t p; in >> p;) pids.push_back(p);
    }
    ASSERT_EQ(pids.size(), 4u);
    pid_t owner_pid = 0;
    std::ifstream(pids_file.string() + ".owner") >> owner_pid;
    ASSERT_GT(owner_pid, 0);
    ASSERT_EQ(::kill(owner_pid, SIGKILL), 0);
    for (const pid_t p : pids) {
      EXPECT_TRUE(testing_support::process_ends(p, kHang)) << p;
      ::kill(p, SIGKILL);  // whatever was left behind
    }
    const ExitStatus status = started->wait();
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(status.signal, SIGKILL);
  }
}

}  // namespace
}  // namespace vela::worker
