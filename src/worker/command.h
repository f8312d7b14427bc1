// Running external programs without a shell: the program and its arguments
// are passed as a vector straight to exec, so no text from a peer can change
// what is run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vela::worker {

struct Command {
  // argv[0] is looked up on the search path unless it holds a '/'.
  std::vector<std::string> argv;
  // Variables set (or replaced) on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Working directory of the child; the caller's when absent.
  std::optional<std::filesystem::path> cwd;
  // Starts the program in a process group of its own (led by its
  // supervisor, see spawn), so that kill() ends what it started as well.
  // Such a child is reaped only by wait() or try_wait() (or when its record
  // goes): its number, and with it the group's, stays taken for as long as
  // the group may be signalled.
  bool own_group = false;
  // A descriptor of this process that the program's supervisor (see spawn)
  // keeps open until the program and everything it started have ended, the
  // worker's end however it comes: a lock (flock) taken on it is free only
  // then. The program itself does not get it.
  int keep_fd = -1;
};

// What becomes of one of the child's standard streams.
enum class Stdio { Null, Pipe, Inherit };

// How a finished child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = 0;         // exit code when `exited`
  int signal = 0;       // terminating signal otherwise
  bool success() const { return exited && code == 0; }
  // How it ended, for a message: "exit status 3", or "ended by signal 9
  // (SIGKILL)".
  std::string text() const;
};

// A started child. Unless it leads a group of its own, it is reaped as soon
// as it ends, by a thread that watches it, so no ended child lingers as a
// zombie while its owner keeps the record. The pipe ends it holds are
// closed when it is destroyed; a child still running then is killed and
// reaped (in the background when its end takes longer than kKilledWait), so
// none is left behind.
//
// SIGKILL, through kill() or a signaller, has the supervisor (see spawn)
// kill everything below it, then end. From then on no signal reaches the
// supervisor or its group until it has ended: killed in the middle of that,
// it would leave running what the program's end had just handed to it.
// A group its owner told to end (SIGTERM or SIGKILL through a signaller)
// ends whole before its leader is reaped: what the group holds once the
// leader has ended is killed with the group's number, which the unreaped
// leader keeps from being reused. Processes below the leader that left its
// group (a session of their own, say) are found when the group is first
// told to end and get the same signals.
class ChildProcess {
  struct Watched;

 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // How long the end of a child its owner ended is waited for, at the most,
  // where the owner would otherwise be held up (see wait_or_let_go). Its
  // supervisor ends it within the grace of a stop (start_report.h) and then
  // what is below it: only a process stuck in the system takes longer.
  static constexpr std::chrono::seconds kKilledWait{3};

  // The program's number, to tell it by (in a log, say); the process
  // waited for and signalled is its supervisor (see spawn). Once it has
  // ended the number may be another's.
  pid_t pid() const;
  // Pipe ends (-1 unless that stream was Stdio::Pipe). The caller may take
  // one over by closing it through close_stdin() or by release_*().
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();
  int release_stdin() { return std::exchange(in_, -1); }
  int release_stdout() { return std::exchange(out_, -1); }
  int release_stderr() { return std::exchange(err_, -1); }

  // SIGKILL, to its whole group when it leads one, unless it has been
  // reaped (and its number may be another's); failures are ignored.
  void kill();

  // A descriptor that turns readable once the child has ended or its owner
  // has killed it (see killed()): either way, processes it started may still
  // hold its pipes, and a reader waiting for their end would wait on them.
  // Made on first use and owned by the record; -1 when none could be made.
  int wake_fd();
  // Clears wake_fd() once it has turned readable, before the state is looked at.
  void clear_wake();
  // Whether SIGKILL has been sent to it (to its group when it leads one)
  // through kill() or any of its signallers.
  bool killed() const;

  // Signals the child from any thread, for as long as the holder likes: a
  // signal goes only while the child has not been reaped, so it never
  // reaches a process that has taken over its number.
  class Signaller {
   public:
    // False when nothing was sent: the child has ended, or there is none.
    bool send(int sig) const;
    bool ended() const;
    // Whether a SIGTERM or SIGKILL has been sent to it through any of its
    // signallers (or kill()): an end that the owner caused, not a crash.
    bool told_to_end() const;
    // How an end that the child came to unasked is told from a crash: a
    // signal sent to a whole process group (a terminal's Ctrl-C) reaches
    // the child and its owner alike, and the child may end of it before the
    // owner has begun the stop it brings. `stops` is asked once the child
    // has ended so, and says whether its owner stops; null forgets it.
    void on_unasked_end(std::function<bool()> stops) const;

   private:
    friend class ChildProcess;
    std::shared_ptr<Watched> child_;
  };
  Signaller signaller() const;

  // Blocks until the child ends; the status is kept, so later calls return it again.
  ExitStatus wait();
  // Waits up to `limit` for the end; the status, when it came. A child that
  // has not ended by then is let go: a thread reaps it once it ends, and
  // this record has no child from then on.
  std::optional<ExitStatus> wait_or_let_go(std::chrono::milliseconds limit);
  // The status if the child has ended, without blocking.
  std::optional<ExitStatus> try_wait();
  // Whether the child's end was its owner's doing: it was told to end, or
  // it ended unasked (waited for up to kKilledWait) and its owner stops, as
  // the question set by on_unasked_end answers. A child still running, or
  // one nobody asks about, ended by itself.
  bool ended_by_owner();

 private:
  friend core::Result<ChildProcess, std::string> spawn(const Command&, Stdio, Stdio, Stdio);
  void close_all();
  // Closes the pipe ends, and kills and reaps a child still running.
  void release();
  // Shared with the thread that reaps it; null for no child.
  std::shared_ptr<Watched> child_;
  int in_ = -1, out_ = -1, err_ = -1;
};

// Starts the program. The error is the system's text for why it could not
// be started (for example "No such file or directory").
//
// The child this process waits for and signals is a small supervisor, a
// program of the library's own started with exec (it holds none of this
// process's memory), below which the program runs: nothing the program
// starts outlives this process by more than a moment, however this process
// ends (SIGKILL and the OOM killer included). The supervisor watches a pipe
// whose other end only this process holds; once that end is gone it kills
// everything below it (orphans come back to it: it is their subreaper) and
// reaps it before it ends. It does the same when its owner kills the child
// (kill(), or SIGKILL through a signaller), and when it was asked to end
// (SIGTERM, SIGINT, SIGHUP or SIGQUIT): once the program has ended, or when
// the grace of a stop (start_report.h) has passed, when it kills the
// program itself, whatever the program does with the signal. A stop ends
// what the program started too. Otherwise it ends as the program did, with
// the program's status, and passes on the signals a process sends it; as a
// group's leader (own_group) it has the program in its group, which takes
// the group's signals itself. What the program leaves running when it ends
// by itself goes to the system, as before (a group's members are still
// ended with it when told to).
core::Result<ChildProcess, std::string> spawn(const Command& cmd, Stdio in, Stdio out, Stdio err);

// Makes the supervisor's program ready (a sealed memory file that this
// process keeps open from then on) ahead of the first spawn, which does it
// otherwise. A failure is told by the spawn that needs it.
void prepare_supervisor();

struct CommandOutput {
  ExitStatus status;
  std::string out;  // standard output as captured
  std::string err;  // standard error as captured
  bool timed_out = false;  // killed at the time limit
  bool success() const { return !timed_out && status.success(); }
  // Why a run that did not succeed failed, for a message: what the program
  // wrote to its standard error, led by how it ended where that says more
  // (a signal, the time limit) or nothing else would (an exit status and
  // nothing written).
  std::string failure() const;
};

// Runs the program to its end with empty standard input and both outputs
// captured. With a time limit, the program runs in a process group of its
// own, and when the limit passes before it has ended and closed both
// outputs, the whole group is killed (a wrapper script's children with it)
// and the run reported with `timed_out`. `started`, when given, is handed
// the running child's signaller before the run is waited for, so that
// another thread can end it: once that has killed it, the outputs are read
// no further (a process that left the group may hold them open), and the
// run ends as soon as the program and what was below it have, waiting no
// longer than ChildProcess::kKilledWait for a child ended so (it is then
// reported killed, and reaped in the background). The error is the start
// failure.
core::Result<CommandOutput, std::string> run(const Command& cmd,
                                             std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                             const std::function<void(ChildProcess::Signaller)>& started = {});

// Makes `cmd`, which starts a Python interpreter, import nothing from the
// directory of its script (the working directory for -c and -m) at any
// moment of its start: with PYTHONSAFEPATH (Python 3.11 and later) that
// directory never goes on the import path. A program's own first line comes
// too late for that: from 3.13 on, -c imports linecache before it runs.
// True when the variable was added; false when the worker's own environment
// sets it already (and its children inherit it as before).
bool safe_python(Command& cmd);

// Makes `cmd`, a tool the worker runs for itself (an environment build, a
// requirements check), run in "/", which no other user can write, with no
// directory above it: nothing another user put in a shared folder steers
// what it starts (rustc, which pip asks for its version, reads a toolchain
// file from every directory above the one it runs in).
void unshared_cwd(Command& cmd);

// The command that runs `program` with `python -c`, importing nothing from
// the working directory, whatever the interpreter's version: safe_python(),
// and a first line for interpreters that ignore the variable, which takes
// out the entry -c put first on the import path before the program imports
// anything (what `-P` does where the interpreter has it). That line also
// takes out of the program's environment the variable that safe_python()
// added, so that programs it starts (a filter's) run as they would
// elsewhere. `program` should start with a line break, so that its line
// numbers stay as written. `args` follow the program.
Command python_c_command(std::string python, std::string_view program, std::vector<std::string> args = {});

}  // namespace vela::worker
