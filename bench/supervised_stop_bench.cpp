// A stop of a program that has many processes below it: its supervisor
// (see spawn in worker/command.h) kills and reaps the program and every
// process it started, then ends. The named peer is those processes' own
// parent doing the same work itself: SIGKILL to each, then waitpid for each.
// The supervisor has more to do (the program first, then its orphans, each
// round listed from /proc), but its time should grow with the number of
// processes as the parent's does, not with its square.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_main.h"
#include "worker/command.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using vela::worker::ChildProcess;
using vela::worker::Command;
using vela::worker::Stdio;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The supervisor's side: a shell below it starts `n` sleeps and says so;
// timed from the owner's SIGKILL (as a worker that dies gives it) to the
// supervisor's end, everything below it reaped. -1 when a step failed.
double supervisor_ends(int n) {
  const std::string script = "i=0; while [ $i -lt " + std::to_string(n) +
                             " ]; do sleep 600 & i=$((i+1)); done; echo ready; wait";
  auto child = vela::worker::spawn(Command{{"sh", "-c", script}}, Stdio::Null, Stdio::Pipe, Stdio::Inherit);
  if (!child.ok()) {
    vela::bench::fail("cannot start the shell: " + child.error());
    return -1;
  }
  char ready[6] = {};
  if (::read(child->stdout_fd(), ready, sizeof ready) != static_cast<ssize_t>(sizeof ready)) {
    vela::bench::fail("the shell did not start its sleeps");
    return -1;
  }
  const Clock::time_point t0 = Clock::now();
  child->kill();
  const vela::worker::ExitStatus status = child->wait();
  const double ms = ms_since(t0);
  if (status.exited || status.signal != SIGKILL) {
    vela::bench::fail("the program did not end by the stop");
    return -1;
  }
  return ms;
}

// The peer: this process starts `n` sleeps, then kills and reaps them.
double parent_ends(int n) {
  std::vector<pid_t> pids;
  pids.reserve(n);
  char sleep_arg[] = "sleep", seconds[] = "600";
  char* argv[] = {sleep_arg, seconds, nullptr};
  for (int i = 0; i < n; ++i) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) {
      vela::bench::fail("cannot start sleep");
      break;
    }
    pids.push_back(pid);
  }
  const Clock::time_point t0 = Clock::now();
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  size_t killed = 0;
  for (const pid_t pid : pids) {
    int st = 0;
    if (::waitpid(pid, &st, 0) == pid && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) ++killed;
  }
  const double ms = ms_since(t0);
  if (killed != static_cast<size_t>(n)) {
    vela::bench::fail("not every sleep was killed");
    return -1;
  }
  return ms;
}

}  // namespace

int main() {
  const int n = vela::bench::smoke() ? 20 : 3000;
  double supervisor = 1e300, parent = 1e300;
  for (int round = 0; round < vela::bench::rounds(3); ++round) {
    const double s = supervisor_ends(n);
    const double p = parent_ends(n);
    if (s < 0 || p < 0) return 1;
    supervisor = std::min(supervisor, s);
    parent = std::min(parent, p);
  }
  const double ratio = supervisor / parent;
  std::printf("stop of %d processes below a program, best of %d rounds:\n", n, vela::bench::rounds(3));
  std::printf("  the program's supervisor kills and reaps them  %8.1f ms\n", supervisor);
  std::printf("  their own parent kills and reaps them          %8.1f ms\n", parent);
  std::printf("  ratio %.2fx (goal <= 3) -> %s\n", ratio, ratio <= 3 ? "met" : "MISSED");
  return vela::bench::failed_flag() ? 1 : 0;
}
