#include "worker/command.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/store.h"
#include "core/text.h"
#include "worker/supervisor/start_report.h"

extern char** environ;

// The supervisor's program, built with this library (supervisor/).
extern "C" const unsigned char vela_supervisor_image[];
extern "C" const unsigned char vela_supervisor_image_end[];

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

// ---- Starting the supervisor (see spawn). Its image is linked into this
// library at build time and written once per process into a sealed memory
// file, which is exec'd through its descriptor: nothing on disk another user
// could replace, and no path to trust, wherever this library was loaded from.

// The fixed descriptors the supervisor gets (see supervisor/supervisor.c),
// and the one its image is exec'd from, which closes on exec.
constexpr int kSupervisorFds = 6;  // report, death, keep, stdin, stdout, stderr
constexpr int kFirstSupervisorFd = 3;
constexpr int kImageFd = kFirstSupervisorFd + kSupervisorFds;
constexpr size_t kStartStack = 64 * 1024;

class SupervisorImage {
 public:
  // The descriptor to exec, made on first use (and again should the one
  // made no longer be it: the process may have closed it), or the errno.
  int get(int& error) {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      struct stat now {};
      if (::fstat(fd_, &now) == 0 && now.st_dev == made_.st_dev && now.st_ino == made_.st_ino &&
          ::fcntl(fd_, F_GET_SEALS) == kSeals)
        return fd_;
      fd_ = -1;  // not ours any more: whoever holds the number keeps it
    }
    error = make();
    return fd_;
  }

 private:
  static constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

  int make() {
#ifndef MFD_EXEC
    constexpr unsigned MFD_EXEC = 0x10U;
#endif
    const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    // Systems that make memory files unexecutable by default need the flag;
    // older ones do not know it.
    int fd = ::memfd_create("vela-supervisor", flags | MFD_EXEC);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("vela-supervisor", flags);
    if (fd < 0) return errno;
    const unsigned char* p = vela_supervisor_image;
    while (p < vela_supervisor_image_end) {
      const ssize_t w = ::write(fd, p, static_cast<size_t>(vela_supervisor_image_end - p));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int e = w < 0 ? errno : EIO;
        ::close(fd);
        return e;
      }
      p += w;
    }
    // Sealed, it stays what was written, whoever gets hold of it.
    if (::fcntl(fd, F_ADD_SEALS, kSeals) != 0 || ::fstat(fd, &made_) != 0) {
      const int e = errno;
      ::close(fd);
      return e;
    }
    fd_ = fd;
    return 0;
  }

  std::mutex mu_;
  int fd_ = -1;
  struct stat made_ {};
};

SupervisorImage& supervisor_image() {
  static SupervisorImage image;
  return image;
}

// What the starting child needs, all made before it is cloned.
struct SupervisorStart {
  int image;
  int fds[kSupervisorFds];  // -1: none
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: stay
  int fd_bound;
  int error;  // set by the child when it fails (it shares this memory)
};

// The cloned child, which shares the worker's memory until its exec: it
// makes system calls only, nothing of the C library's that could take a
// lock or touch the worker's state.
int start_supervisor(void* arg) {
  auto& s = *static_cast<SupervisorStart*>(arg);
  const auto fail = [&s](long err) {
    s.error = static_cast<int>(err);
    ::syscall(SYS_exit, 127);
    return 127;
  };
  // Each to its fixed place, copied above those places first so that none
  // is overwritten before it is moved.
  int sources[kSupervisorFds + 1];
  for (int k = 0; k < kSupervisorFds; ++k) sources[k] = s.fds[k];
  sources[kSupervisorFds] = s.image;
  int high[kSupervisorFds + 1];
  for (int k = 0; k <= kSupervisorFds; ++k) {
    high[k] = -1;
    if (sources[k] < 0) continue;
    high[k] = static_cast<int>(::syscall(SYS_fcntl, sources[k], F_DUPFD, kImageFd + 1));
    if (high[k] < 0) return fail(errno);
  }
  for (int k = 0; k <= kSupervisorFds; ++k) {
    const int to = kFirstSupervisorFd + k;
    if (high[k] < 0) {
      ::syscall(SYS_close, to);
    } else if (::syscall(SYS_dup3, high[k], to, k == kSupervisorFds ? O_CLOEXEC : 0) < 0) {
      return fail(errno);
    }
  }
  // Nothing else of the worker's goes on, whoever opened it and however (a
  // host library may not ask for close-on-exec).
  if (::syscall(SYS_close_range, unsigned(kImageFd + 1), ~0U, 0U) != 0) {
    for (int fd = kImageFd + 1; fd < s.fd_bound; ++fd) ::syscall(SYS_close, fd);
  }
  if (s.cwd != nullptr && ::syscall(SYS_chdir, s.cwd) != 0) return fail(errno);
  ::syscall(SYS_execveat, kImageFd, "", s.argv, s.envp, AT_EMPTY_PATH);
  return fail(errno);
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
  // Asked whether the owner stops, once the child has ended unasked.
  std::function<bool()> unasked_end;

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
    bool sent = true;
    // Found while the leader's children are still its own: once it has
    // ended, they belong to another.
    if (group && !told_to_end && (sig == SIGTERM || sig == SIGKILL)) strays = open_strays(pid);
    const bool supervising = !has_exited();
    if (supervising && death < 0) {
      // Killed already (the pipe closed): the supervisor is ending
      // everything below it. A signal to it, or to its group, now would
      // cut that short, and what the program's end has just handed to it
      // would run on.
    } else if (supervising && sig == SIGKILL) {
      // The supervisor kills everything below it, its group and what left
      // the group included, then ends as killed; it is woken should it have
      // been stopped. Killed with its group, it could not.
      ::close(std::exchange(death, -1));
      sent = ::kill(pid, SIGCONT) == 0;
    } else if (group) {
      // The supervisor leads the group, the program in it: the group's
      // signals reach the program, and everything in the group. Once the
      // supervisor has ended, SIGKILL ends what is left in the group.
      sent = ::kill(-pid, sig) == 0;
    } else {
      sent = ::kill(pid, sig) == 0;
    }
    if (group) {
      for (int fd : strays) signal_pidfd(fd, sig);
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
    if (group && told_to_end) signal(SIGKILL);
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

  // Waits until it is reaped, or `deadline` has passed; the status then.
  // Never blocked in the system with the lock held: a signaller must get it
  // to end the child. The watcher tells of the end; looking now and then as
  // well covers a child without one, and one whose end the watcher saw
  // before it could be reaped.
  std::optional<ExitStatus> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu);
    while (!reap()) {
      auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      if (deadline) {
        if (std::chrono::steady_clock::now() >= *deadline) break;
        next = std::min(next, *deadline);
      }
      changed.wait_until(lock, next);
    }
    return status;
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
    (void)wait_or_let_go(kKilledWait);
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

void ChildProcess::Signaller::on_unasked_end(std::function<bool()> stops) const {
  if (!child_) return;
  std::lock_guard lock(child_->mu);
  child_->unasked_end = std::move(stops);
}

bool ChildProcess::Signaller::ended() const {
  if (!child_) return true;
  std::lock_guard lock(child_->mu);
  return child_->reap();
}

ExitStatus ChildProcess::wait() {
  if (!child_) return ExitStatus{};
  return *child_->wait_until(std::nullopt);
}

std::optional<ExitStatus> ChildProcess::wait_or_let_go(std::chrono::milliseconds limit) {
  if (!child_) return std::nullopt;
  if (auto status = child_->wait_until(std::chrono::steady_clock::now() + limit)) return status;
  try {
    std::thread([w = child_] { (void)w->wait_until(std::nullopt); }).detach();
  } catch (const std::system_error&) {
    return wait();  // no thread: waited for here
  }
  child_.reset();
  return std::nullopt;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (!child_) return std::nullopt;
  std::lock_guard lock(child_->mu);
  child_->reap();
  return child_->status;
}

bool ChildProcess::ended_by_owner() {
  if (!child_) return false;
  std::function<bool()> stops;
  {
    std::lock_guard lock(child_->mu);
    if (child_->told_to_end) return true;
    stops = child_->unasked_end;
  }
  // Its supervisor ends right after the program. Once it is seen ended, a
  // signal sent to their whole group has reached every process of it, the
  // owner included: the kernel sends it to all of them before any of them
  // can be seen to end.
  if (!stops || !child_->wait_until(std::chrono::steady_clock::now() + kKilledWait)) return false;
  return stops();
}

void prepare_supervisor() {
  int ignored = 0;
  (void)supervisor_image().get(ignored);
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
  // clone: after it only system calls are made.
  int image_error = 0;
  const int image = supervisor_image().get(image_error);
  if (image < 0) {
    cleanup();
    close_fd(report[0]);
    close_fd(report[1]);
    close_fd(death[0]);
    close_fd(death[1]);
    return "cannot prepare the supervisor: " + std::string(std::strerror(image_error));
  }
  std::vector<char*> argv;
  static char supervisor_name[] = "vela-supervisor";
  static char group_mode[] = "g";
  static char plain_mode[] = "-";
  argv.push_back(supervisor_name);
  argv.push_back(cmd.own_group ? group_mode : plain_mode);
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env_block = build_env(cmd.env);
  std::vector<char*> envp;
  for (const auto& e : env_block) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  SupervisorStart start{};
  start.image = image;
  start.fds[0] = report[1];
  start.fds[1] = death[0];
  start.fds[2] = cmd.keep_fd;
  for (int k = 0; k < 3; ++k) start.fds[3 + k] = s[k].child;
  start.argv = argv.data();
  start.envp = envp.data();
  start.cwd = cwd.empty() ? nullptr : cwd.c_str();
  start.fd_bound = open_max < 0 || open_max > (1 << 16) ? (1 << 16) : static_cast<int>(open_max);
  const auto stack = std::make_unique_for_overwrite<char[]>(kStartStack);

  // Started as vfork starts a child: this thread waits until it has exec'd,
  // so no second copy of the worker's pages is made, and the supervisor
  // holds none of them. No handler of the worker's runs in the child, and
  // the supervisor starts with every signal blocked.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // The stack grows down from its end, kept aligned.
  char* top = stack.get() + kStartStack;
  top -= reinterpret_cast<uintptr_t>(top) % 64;
  const pid_t pid = ::clone(start_supervisor, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0 || start.error != 0) {
    const int e = pid < 0 ? clone_errno : start.error;
    if (pid > 0) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    cleanup();
    close_fd(report[0]);
    close_fd(report[1]);
    close_fd(death[0]);
    close_fd(death[1]);
    return std::string(std::strerror(e));
  }

  close_fd(death[0]);
  close_fd(report[1]);
  for (auto& x : s) close_fd(x.child);
  // Ends when the program has started (its copy closes on exec) or failed.
  pid_t program = -1;
  int child_errno = 0;
  for (;;) {
    vela_start_report r{};
    const ssize_t n = ::read(report[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == VELA_START_PROGRAM) program = r.value;
    if (r.kind == VELA_START_FAILURE) child_errno = r.value;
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
  if (result.timed_out || child.signaller().told_to_end()) {
    // Ended by its owner (at the limit, or through a signaller): its
    // supervisor ends it within the grace, and what is below it then; the
    // run is not held up past that bound.
    const std::optional<ExitStatus> status = child.wait_or_let_go(ChildProcess::kKilledWait);
    result.status = status ? *status : ExitStatus{false, 0, SIGKILL};
  } else {
    result.status = child.wait();
  }
  return result;
}

std::string ExitStatus::text() const {
  if (exited) return "exit status " + std::to_string(code);
  std::string out = "ended by signal " + std::to_string(signal);
  if (const char* name = ::sigabbrev_np(signal)) out += std::string(" (SIG") + name + ")";
  return out;
}

std::string CommandOutput::failure() const {
  std::string written = core::text::lossy_utf8(err);
  const bool nothing_written = core::text::trim_white_space(written).empty();
  if (!timed_out && status.exited && !nothing_written) return written;
  std::string how = timed_out ? std::string("timed out") : status.text();
  if (nothing_written) return how;
  return how + ": " + written;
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
