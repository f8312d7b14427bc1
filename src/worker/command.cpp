#include "worker/command.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/store.h"

extern char** environ;

namespace vela::worker {

namespace {

// See safe_python().
constexpr const char* kSafePath = "PYTHONSAFEPATH";

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Both ends close on exec; the child's end is duplicated onto 0, 1 or 2.
struct StreamSetup {
  int child = -1;   // descriptor the child duplicates
  int parent = -1;  // pipe end the parent keeps
};

int setup_stream(Stdio how, bool child_reads, StreamSetup& s) {
  if (how == Stdio::Inherit) return 0;
  if (how == Stdio::Null) {
    s.child = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    return s.child < 0 ? errno : 0;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  s.child = child_reads ? fds[0] : fds[1];
  s.parent = child_reads ? fds[1] : fds[0];
  return 0;
}

// The environment block: the inherited one with `set` replacing or adding names.
std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

// In the child: every descriptor above the standard streams closes on exec,
// whoever opened it and however (a host library may not ask for it), so the
// program gets only the streams meant for it. Async-signal-safe.
void cloexec_above_stdio(int open_max) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < open_max; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// One record of the start report: the supervisor and the program write
// them, each whole (a pipe write this small is never split).
struct StartReport {
  enum Kind : int { Program, Failure } kind;
  int value;  // the program's number, or the errno of the step that failed
};

void write_report(int fd, StartReport::Kind kind, int value) {
  const StartReport r{kind, value};
  ssize_t ignored = ::write(fd, &r, sizeof r);
  (void)ignored;
}

void write_errno_and_exit(int fd, int code) {
  write_report(fd, StartReport::Failure, code);
  ::_exit(127);
}

// ---- The supervisor (see spawn). It is a fork of a multithreaded process:
// everything from here to the program's exec is async-signal-safe.

// Where the supervisor passes on the signals it is sent: the program, or
// nobody when the supervisor leads a group with the program in it, which
// takes the group's signals itself. Set in the supervisor only (its own copy).
volatile sig_atomic_t g_forward_to = 0;

// Only what a process sent: one the kernel sent (a terminal's Ctrl-C, say)
// went to the program's group, the program included, already.
void supervisor_forward(int sig, siginfo_t* info, void*) {
  const pid_t to = g_forward_to;
  if (to > 0 && (info == nullptr || info->si_code <= 0)) ::kill(to, sig);
}

// Only wakes the supervisor's wait.
void supervisor_child_ended(int) {}

// What the supervisor is given: everything is made before the first fork.
struct SupervisorPlan {
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: stay
  int streams[3];   // descriptors to put on 0, 1, 2 (-1: keep)
  int report;       // write end of the start report
  int death;        // read end of the pipe whose other end only the owner holds
  int keep;         // Command::keep_fd
  int fd_bound;
  bool own_group;
};

// Closes every descriptor above the standard streams but `a` and `b` (-1: none).
void close_all_but(int a, int b, int fd_bound) {
  if (a > b) std::swap(a, b);
  int from = 3;
  for (const int keep : {a, b}) {
    if (keep < from) continue;
    if (keep > from && ::syscall(SYS_close_range, unsigned(from), unsigned(keep - 1), 0U) != 0) {
      for (int fd = from; fd < keep; ++fd) ::close(fd);
    }
    from = keep + 1;
  }
  if (::syscall(SYS_close_range, unsigned(from), ~0U, 0U) != 0) {
    for (int fd = from; fd < fd_bound; ++fd) ::close(fd);
  }
}

// Kills every process below the supervisor and reaps each, the program
// (whose status goes to `status`) and the orphans that came back to it.
// Killing a child hands its own children to the supervisor, which kills
// them in turn, until none is left.
void end_everything_below(pid_t program, int& status, bool& program_done) {
  char buf[4096];
  for (;;) {
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n;
      do {
        n = ::read(fd, buf, sizeof buf);
      } while (n < 0 && errno == EINTR);
      ::close(fd);
      // A number cut at the buffer's end is killed on a later round.
      pid_t pid = 0;
      bool digits = false;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') {
          pid = pid * 10 + (buf[i] - '0');
          digits = true;
        } else {
          if (digits && pid > 0) ::kill(pid, SIGKILL);
          pid = 0;
          digits = false;
        }
      }
      if (digits && pid > 0 && n < static_cast<ssize_t>(sizeof buf)) ::kill(pid, SIGKILL);
    } else if (!program_done) {
      // No list of children here: the program at least, and the rest is waited for.
      ::kill(program, SIGKILL);
    }
    int st = 0;
    const pid_t r = ::waitpid(-1, &st, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: nothing is left
    }
    if (r == program) {
      status = st;
      program_done = true;
    }
  }
}

// Ends the supervisor as the program ended: the same code, or the same
// signal (without a core file: the program made its own).
[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), sig);
  }
  ::_exit(127);
}

[[noreturn]] void supervise(const SupervisorPlan& plan) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Signals wait until the program runs and the supervisor waits for it.
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  const pid_t self = ::getpid();
  if (plan.own_group && ::setpgid(0, 0) != 0) write_errno_and_exit(plan.report, errno);
  // Orphans below it come back to it, however deep they were.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  // Every signal the worker does not ignore is passed on; what it ignores
  // the program ignores too, as when started straight from the worker, but
  // SIGPIPE and SIGXFSZ, which the program gets at their defaults.
  bool handled[NSIG] = {};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) != 0) continue;  // reserved by the C library
    if (old.sa_handler == SIG_IGN && sig != SIGPIPE && sig != SIGXFSZ && sig != SIGCHLD) continue;
    struct sigaction act{};
    sigfillset(&act.sa_mask);
    if (sig == SIGCHLD) {
      act.sa_handler = supervisor_child_ended;
      act.sa_flags = SA_NOCLDSTOP;
    } else {
      act.sa_sigaction = supervisor_forward;
      act.sa_flags = SA_SIGINFO;
    }
    handled[sig] = ::sigaction(sig, &act, nullptr) == 0;
  }

  // vfork: no second copy of the worker's page tables (the supervisor,
  // single-threaded, waits until the program has started). The program only
  // makes system calls on its own behalf until it execs or leaves.
  const pid_t program = ::vfork();
  if (program < 0) write_errno_and_exit(plan.report, errno);
  if (program == 0) {
    // Should the supervisor go before it can act (SIGKILL), the program goes too.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != self) ::_exit(127);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (handled[sig]) ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int k = 0; k < 3; ++k) {
      if (plan.streams[k] >= 0 && ::dup2(plan.streams[k], k) < 0) write_errno_and_exit(plan.report, errno);
    }
    cloexec_above_stdio(plan.fd_bound);
    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) write_errno_and_exit(plan.report, errno);
    ::execvpe(plan.argv[0], plan.argv, plan.envp);
    write_errno_and_exit(plan.report, errno);
  }
  write_report(plan.report, StartReport::Program, program);
  g_forward_to = plan.own_group ? 0 : program;
  // Only the watched pipe and what it keeps for its owner: another child's
  // pipe or the worker's sockets held here would outlive the worker.
  close_all_but(plan.death, plan.keep, plan.fd_bound);

  int status = 0;
  bool program_done = false;
  for (;;) {
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &st, WNOHANG)) > 0) {
      if (r == program) {
        status = st;
        program_done = true;
      }
    }
    pollfd p{plan.death, POLLIN, 0};
    // The end of the pipe (its owner gone, or asking for the end): blocked
    // signals are let through only while waiting for it.
    const int n = program_done ? ::poll(&p, 1, 0) : ::ppoll(&p, 1, nullptr, &none);
    if (n > 0) {
      end_everything_below(program, status, program_done);
      break;
    }
    if (program_done) break;
  }
  end_as(status);
}

// What /proc tells of a process that has not ended.
struct ProcEntry {
  pid_t parent = 0;
  pid_t group = 0;
  uint64_t start = 0;  // clock ticks after boot: tells a reused number apart
};

std::optional<ProcEntry> proc_entry(pid_t pid) {
  std::string text;
  if (core::store_io::read_file_errno("/proc/" + std::to_string(pid) + "/stat", text) != 0) return std::nullopt;
  // The name, in parentheses, may hold anything: the fields follow its last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close + 1);
  while (fields.size() < 20) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const size_t end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  const auto number = [](std::string_view f, auto& out) {
    return std::from_chars(f.data(), f.data() + f.size(), out).ec == std::errc();
  };
  ProcEntry e;
  if (!number(fields[1], e.parent) || !number(fields[2], e.group) || !number(fields[19], e.start)) return std::nullopt;
  return e;
}

// Descriptors (pidfds) of the processes below `leader` that are not in its
// process group, as /proc shows them now. A pidfd names one process, never
// one that takes over its number later; the start time read again once it
// is open tells that it names the process that was found. Empty where the
// system has no pidfds.
std::vector<int> open_strays(pid_t leader) {
  std::vector<int> fds;
#ifdef SYS_pidfd_open
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return fds;
  std::map<pid_t, ProcEntry> table;
  while (const dirent* d = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name(d->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
    if (auto e = proc_entry(pid)) table.emplace(pid, *e);
  }
  ::closedir(proc);
  std::vector<pid_t> below = {leader};
  for (size_t i = 0; i < below.size(); ++i) {
    for (const auto& [pid, e] : table) {
      if (e.parent != below[i]) continue;
      below.push_back(pid);
      if (e.group == leader) continue;
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;
      const auto again = proc_entry(pid);
      if (again && again->start == e.start) {
        fds.push_back(fd);  // opened close-on-exec
      } else {
        ::close(fd);
      }
    }
  }
#else
  (void)leader;
#endif
  return fds;
}

void signal_pidfd(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
  (void)::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
#else
  (void)fd;
  (void)sig;
#endif
}

}  // namespace

// The child's number and, once it has ended, its status. The status is set
// (and the child reaped) only under `mu`, and a signal is sent only under it
// while there is none, so no signal reaches a number that has been reused.
struct ChildProcess::Watched {
  pid_t pid = -1;      // the supervisor's
  pid_t program = -1;  // the program's, below it
  std::mutex mu;
  // Notified whenever the state below changes.
  std::condition_variable changed;
  std::optional<ExitStatus> status;  // once reaped
  bool exited = false;       // it has ended, reaped or not
  bool group = false;        // it leads a process group of its own
  bool told_to_end = false;  // sent SIGTERM or SIGKILL by its owner
  bool killed = false;       // sent SIGKILL by its owner
  int wake = -1;             // eventfd written on each change, once asked for
  // The end of the pipe the supervisor watches: closing it ends everything
  // below the supervisor, then the supervisor.
  int death = -1;
  // Processes below a group's leader that left its group (pidfds).
  std::vector<int> strays;

  Watched() = default;
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() {
    if (wake >= 0) ::close(wake);
    if (death >= 0) ::close(death);
    for (int fd : strays) ::close(fd);
  }

  // Holds `mu` for all that follows.
  void tell() {
    changed.notify_all();
    if (wake >= 0) {
      const uint64_t one = 1;
      ssize_t ignored = ::write(wake, &one, sizeof one);
      (void)ignored;
    }
  }

  // Whether it has ended, looked at without reaping it.
  bool has_exited() {
    if (exited) return true;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // ECHILD: reaped by another waiter in this process; it has ended all the same.
    if ((r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD)) {
      exited = true;
      tell();
    }
    return exited;
  }

  // The signal to it, to its group and the group's strays when it leads
  // one. Only while it is not reaped.
  bool signal(int sig) {
    bool sent;
    if (group) {
      // Found while the leader's children are still its own: once it has
      // ended, they belong to another.
      if (!told_to_end && (sig == SIGTERM || sig == SIGKILL)) strays = open_strays(pid);
      // The supervisor leads the group, the program in it: the group's
      // signals reach the program, and everything in the group.
      sent = ::kill(-pid, sig) == 0;
      for (int fd : strays) signal_pidfd(fd, sig);
    } else if (sig == SIGKILL && death >= 0) {
      // The supervisor kills everything below it, then ends as killed; it
      // is woken should it have been stopped.
      ::close(std::exchange(death, -1));
      sent = ::kill(pid, SIGCONT) == 0;
    } else {
      sent = ::kill(pid, sig) == 0;
    }
    if (sig == SIGTERM || sig == SIGKILL) told_to_end = true;
    if (sig == SIGKILL && !killed) {
      killed = true;
      tell();
    }
    return sent;
  }

  // Reaps it if it has ended; true once the status is known. A group told
  // to end is killed first, while its number is still its own.
  bool reap() {
    if (status) return true;
    if (!has_exited()) return false;
    if (group && told_to_end && !killed) signal(SIGKILL);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    // Not ours to reap any more (taken by another waiter): nothing to tell.
    status = r == pid ? decode_status(st) : ExitStatus{};
    if (death >= 0) ::close(std::exchange(death, -1));
    tell();
    return true;
  }

  // The watching thread: waits for the end without reaping, then reaps
  // under the lock, unless the child leads a group, which its owner reaps.
  static void watch(const std::shared_ptr<Watched>& w) {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(w->pid), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lock(w->mu);
    if (w->group) {
      w->has_exited();
    } else {
      w->reap();
    }
    // The end was seen but not yet reapable, or reaped by another waiter
    // meanwhile: a waiter's own polling settles it.
    w->changed.notify_all();
  }
};

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : child_(std::move(o.child_)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    child_ = std::move(o.child_);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_all();
  if (child_) {
    kill();
    wait();
  }
  child_.reset();
}

pid_t ChildProcess::pid() const { return child_ ? child_->program : -1; }

void ChildProcess::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void ChildProcess::close_stdin() { close_fd(in_); }

void ChildProcess::kill() { (void)signaller().send(SIGKILL); }

int ChildProcess::wake_fd() {
  if (!child_) return -1;
  Watched& w = *child_;
  std::lock_guard lock(w.mu);
  if (w.wake < 0) {
    w.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w.exited || w.killed) w.tell();
  }
  return w.wake;
}

void ChildProcess::clear_wake() {
  if (!child_) return;
  std::lock_guard lock(child_->mu);
  if (child_->wake < 0) return;
  uint64_t count = 0;
  ssize_t ignored = ::read(child_->wake, &count, sizeof count);  // nothing to read: nothing to clear
  (void)ignored;
}

bool ChildProcess::killed() const {
  if (!child_) return false;
  std::lock_guard lock(child_->mu);
  return child_->killed;
}

ChildProcess::Signaller ChildProcess::signaller() const {
  Signaller s;
  s.child_ = child_;
  return s;
}

bool ChildProcess::Signaller::send(int sig) const {
  if (!child_) return false;
  std::lock_guard lock(child_->mu);
  // A child that has ended but is not reaped yet takes the signal harmlessly;
  // unreaped, a leader keeps its group's number from being reused.
  if (child_->status) return false;
  return child_->signal(sig);
}

bool ChildProcess::Signaller::told_to_end() const {
  if (!child_) return false;
  std::lock_guard lock(child_->mu);
  return child_->told_to_end;
}

bool ChildProcess::Signaller::ended() const {
  if (!child_) return true;
  std::lock_guard lock(child_->mu);
  return child_->reap();
}

ExitStatus ChildProcess::wait() {
  if (!child_) return ExitStatus{};
  Watched& w = *child_;
  std::unique_lock lock(w.mu);
  // Never blocked in the system with the lock held: a signaller must get it
  // to end the child. The watcher tells of the end; looking now and then as
  // well covers a child without one, and one whose end the watcher saw
  // before it could be reaped.
  while (!w.reap()) w.changed.wait_for(lock, std::chrono::milliseconds(50));
  return *w.status;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (!child_) return std::nullopt;
  std::lock_guard lock(child_->mu);
  child_->reap();
  return child_->status;
}

core::Result<ChildProcess, std::string> spawn(const Command& cmd, Stdio in, Stdio out, Stdio err) {
  if (cmd.argv.empty()) return std::string("no program given");
  StreamSetup s[3];
  auto cleanup = [&] {
    for (auto& x : s) {
      close_fd(x.child);
      close_fd(x.parent);
    }
  };
  const Stdio how[3] = {in, out, err};
  for (int k = 0; k < 3; ++k) {
    if (int e = setup_stream(how[k], k == 0, s[k]); e != 0) {
      cleanup();
      return std::string(std::strerror(e));
    }
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    cleanup();
    return std::string(std::strerror(e));
  }
  // Only this process holds the write end (close-on-exec, and every other
  // supervisor closes what it inherits): its end, however it comes, is the
  // supervisor's sign to end everything below it.
  int death[2];
  if (::pipe2(death, O_CLOEXEC) != 0) {
    const int e = errno;
    cleanup();
    close_fd(report[0]);
    close_fd(report[1]);
    return std::string(std::strerror(e));
  }

  // Everything the supervisor and the program need is built before the
  // fork: after it only async-signal-safe calls are made.
  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env_block = build_env(cmd.env);
  std::vector<char*> envp;
  for (const auto& e : env_block) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  SupervisorPlan plan{};
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  for (int k = 0; k < 3; ++k) plan.streams[k] = s[k].child;
  plan.report = report[1];
  plan.death = death[0];
  plan.keep = cmd.keep_fd;
  plan.fd_bound = open_max < 0 || open_max > (1 << 16) ? (1 << 16) : static_cast<int>(open_max);
  plan.own_group = cmd.own_group;

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    cleanup();
    close_fd(report[0]);
    close_fd(report[1]);
    close_fd(death[0]);
    close_fd(death[1]);
    return std::string(std::strerror(e));
  }
  if (pid == 0) supervise(plan);

  close_fd(death[0]);
  close_fd(report[1]);
  for (auto& x : s) close_fd(x.child);
  // Ends when the program has started (its copy closes on exec) or failed.
  pid_t program = -1;
  int child_errno = 0;
  for (;;) {
    StartReport r{};
    const ssize_t n = ::read(report[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == StartReport::Program) program = r.value;
    if (r.kind == StartReport::Failure) child_errno = r.value;
  }
  close_fd(report[0]);

  ChildProcess child;
  child.child_ = std::make_shared<ChildProcess::Watched>();
  child.child_->pid = pid;
  child.child_->group = cmd.own_group;
  child.child_->death = death[1];
  child.child_->program = program;
  child.in_ = s[0].parent;
  child.out_ = s[1].parent;
  child.err_ = s[2].parent;
  if (child_errno != 0 || program < 0) {
    // Nobody else knows of it yet: it is reaped here, at once.
    child.close_all();
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    child.child_->exited = true;
    child.child_->status = decode_status(st);
    return std::string(std::strerror(child_errno != 0 ? child_errno : ECHILD));
  }
  // A leader is watched too, but reaped only by its owner (see Command).
  // Without a watcher, its owner sees the end when it looks.
  try {
    std::thread([w = child.child_] { ChildProcess::Watched::watch(w); }).detach();
  } catch (const std::system_error&) {
  }
  return child;
}

core::Result<CommandOutput, std::string> run(const Command& cmd, std::optional<std::chrono::milliseconds> limit,
                                             const std::function<void(ChildProcess::Signaller)>& started_hook) {
  // A limit ends what the program started too.
  Command c = cmd;
  c.own_group = cmd.own_group || limit.has_value();
  auto started = spawn(c, Stdio::Null, Stdio::Pipe, Stdio::Pipe);
  if (!started.ok()) return std::move(started).error();
  ChildProcess child = std::move(started).value();
  if (started_hook) started_hook(child.signaller());
  CommandOutput result;
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point{};

  int fds[2] = {child.release_stdout(), child.release_stderr()};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[65536];
  // Once the child is killed, its outputs end only when every process that
  // holds them has: one that left its group (or its owner's reach) would
  // hold the run for as long as it likes.
  const int wake = child.wake_fd();
  while ((fds[0] >= 0 || fds[1] >= 0) && !child.killed()) {
    pollfd p[3];
    nfds_t np = 0;
    int which[3];
    for (int k = 0; k < 2; ++k) {
      if (fds[k] < 0) continue;
      p[np] = pollfd{fds[k], POLLIN, 0};
      which[np++] = k;
    }
    if (wake >= 0) {
      p[np] = pollfd{wake, POLLIN, 0};
      which[np++] = 2;
    }
    // Without a wake-up, the kill is looked for now and then.
    int timeout_ms = wake >= 0 ? -1 : 100;
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      const int until_limit = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
      timeout_ms = timeout_ms < 0 ? until_limit : std::min(timeout_ms, until_limit);
    }
    const int r = ::poll(p, np, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t j = 0; j < np; ++j) {
      if (!(p[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int k = which[j];
      if (k == 2) {
        child.clear_wake();
        continue;
      }
      const ssize_t got = ::read(fds[k], buf, sizeof buf);
      if (got > 0) {
        sinks[k]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(fds[k]);
      }
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  // Output closed early does not mean the child has ended.
  while (limit && !result.timed_out && !child.try_wait()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  if (result.timed_out) child.kill();
  result.status = child.wait();
  return result;
}

bool safe_python(Command& cmd) {
  // Python takes an empty value for none.
  if (const char* own = std::getenv(kSafePath); own != nullptr && *own != '\0') return false;
  std::erase_if(cmd.env, [](const auto& var) { return var.first == kSafePath; });
  cmd.env.emplace_back(kSafePath, "1");
  return true;
}

void unshared_cwd(Command& cmd) { cmd.cwd = "/"; }

Command python_c_command(std::string python, std::string_view program, std::vector<std::string> args) {
  Command cmd;
  std::string text = "import sys; ";
  // Every start has loaded os already.
  if (safe_python(cmd)) text += "import os; os.environ.pop(\"" + std::string(kSafePath) + "\", None); ";
  // Only the entry that -c added (the empty text, which the variable keeps
  // out) goes: one the user put on PYTHONPATH stays.
  text += "sys.path[:1] = [p for p in sys.path[:1] if p != \"\" or getattr(sys.flags, \"safe_path\", False)]";
  text += program;
  cmd.argv = {std::move(python), "-c", std::move(text)};
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  return cmd;
}

}  // namespace vela::worker
