#include "worker/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace vela::worker {

namespace {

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

void write_errno_and_exit(int fd, int code) {
  ssize_t ignored = ::write(fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    this->~ChildProcess();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_all();
  if (pid_ > 0 && !status_) {
    kill();
    wait();
  }
  pid_ = -1;
}

void ChildProcess::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void ChildProcess::close_stdin() { close_fd(in_); }

void ChildProcess::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

ExitStatus ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return ExitStatus{};
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode_status(st) : ExitStatus{};
  return *status_;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  status_ = r == pid_ ? decode_status(st) : ExitStatus{};
  return status_;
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

  // Everything the child needs is built before the fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env_block = build_env(cmd.env);
  std::vector<char*> envp;
  for (const auto& e : env_block) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    cleanup();
    close_fd(report[0]);
    close_fd(report[1]);
    return std::string(std::strerror(e));
  }
  if (pid == 0) {
    // A host interpreter may ignore SIGPIPE or block signals; the program
    // starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    for (int k = 0; k < 3; ++k) {
      if (s[k].child >= 0 && ::dup2(s[k].child, k) < 0) write_errno_and_exit(report[1], errno);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) write_errno_and_exit(report[1], errno);
    ::execvpe(argv[0], argv.data(), envp.data());
    write_errno_and_exit(report[1], errno);
  }

  close_fd(report[1]);
  for (auto& x : s) close_fd(x.child);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);

  ChildProcess child;
  child.pid_ = pid;
  child.in_ = s[0].parent;
  child.out_ = s[1].parent;
  child.err_ = s[2].parent;
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    child.close_all();
    child.wait();
    return std::string(std::strerror(child_errno));
  }
  return child;
}

core::Result<CommandOutput, std::string> run(const Command& cmd, std::optional<std::chrono::milliseconds> limit) {
  auto started = spawn(cmd, Stdio::Null, Stdio::Pipe, Stdio::Pipe);
  if (!started.ok()) return std::move(started).error();
  ChildProcess child = std::move(started).value();
  CommandOutput result;
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point{};

  int fds[2] = {child.release_stdout(), child.release_stderr()};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    nfds_t np = 0;
    int which[2];
    for (int k = 0; k < 2; ++k) {
      if (fds[k] < 0) continue;
      p[np] = pollfd{fds[k], POLLIN, 0};
      which[np++] = k;
    }
    int timeout_ms = -1;
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    const int r = ::poll(p, np, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t j = 0; j < np; ++j) {
      if (!(p[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int k = which[j];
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

}  // namespace vela::worker
