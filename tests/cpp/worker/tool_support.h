// Helpers for worker tests that run external programs: fake tools written
// as shell scripts, environment variables set for one scope, log capture.
#pragma once

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../core/store_support.h"
#include "source_dir.h"
#include "token_support.h"
#include "core/log.h"

namespace vela::worker::testing_support {

using core::testing_support::slurp;
using core::testing_support::TempDir;

// Moves this process into a network namespace of its own, loopback up, so
// that a worker it serves without a token is out of every other local
// user's reach (every local user reaches the machine's 127.0.0.1). Threads
// started later by the calling thread, and their sockets, are in it too:
// call it first in a test, before the test starts any. As root the
// namespace is made directly; otherwise inside a user namespace of its own
// (which needs a process of one thread). Empty once made (and on every
// later call), else why it could not be, for the test to skip with.
inline std::string private_network() {
  static const std::string why = []() -> std::string {
    if (::unshare(CLONE_NEWNET) != 0) {
      const int direct = errno;
      const uid_t uid = ::geteuid();
      const gid_t gid = ::getegid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return std::string("no network namespace can be made here: ") + std::strerror(direct) +
               "; in a user namespace: " + std::strerror(errno);
      // The same ids inside as outside.
      const auto put = [](const char* path, const std::string& text) {
        std::ofstream f(path);
        return static_cast<bool>(f << text << std::flush);
      };
      if (!put("/proc/self/setgroups", "deny") ||
          !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
          !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
        return "the user namespace's ids could not be mapped";
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("no socket to bring loopback up: ") + std::strerror(errno);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &lo) == 0);
    const int err = errno;
    ::close(s);
    return up ? std::string() : std::string("loopback could not be brought up: ") + std::strerror(err);
  }();
  return why;
}

// Skips the test unless it runs in a network namespace of its own from here
// on (see private_network()).
#define VELA_IN_PRIVATE_NETWORK()                                                          \
  if (const std::string why_not = ::vela::worker::testing_support::private_network(); \
      !why_not.empty())                                                                    \
  GTEST_SKIP() << why_not

// Empty where a worker served from here may trust its folders, else why
// not, for the test to skip with. The worker takes a folder only where
// every directory from "/" down is its user's or root's; in a user
// namespace of the test's own (see private_network()) the machine's root
// is mapped to nobody and shows as the overflow user, so the worker
// refuses its folders there, rightly.
inline std::string trusted_root() {
  struct stat st {};
  if (::stat("/", &st) != 0) return std::string("/ could not be read: ") + std::strerror(errno);
  if (st.st_uid == 0 || st.st_uid == ::geteuid()) return {};
  return "/ shows as owned by user " + std::to_string(st.st_uid) +
         " here (in a user namespace, the machine's root), so a worker refuses its folders: this test needs root";
}

// Skips the test unless a worker served from here may trust its folders
// (see trusted_root()): call it after VELA_IN_PRIVATE_NETWORK().
#define VELA_WITH_TRUSTED_FOLDERS()                                                      \
  if (const std::string why_not = ::vela::worker::testing_support::trusted_root(); \
      !why_not.empty())                                                                  \
  GTEST_SKIP() << why_not

// Sets variables for the life of the object and restores what was there.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }
  // Puts `dir` before the current search path.
  void path_first(const std::filesystem::path& dir) {
    const char* old = ::getenv("PATH");
    set("PATH", dir.string() + (old ? ":" + std::string(old) : std::string()));
  }

 private:
  void save(const std::string& name) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes an executable shell script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), 0755);
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Whether the process `pid` has ended (gone, or a zombie nobody reaps yet)
// within `limit`.
inline bool process_ends(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && (line[paren + 2] == 'Z' || line[paren + 2] == 'X'))
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The next line of `fd`, waited for up to `limit`; empty when none came.
inline std::string line_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char c;
    if (::read(fd, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line += c;
  }
}

// The parent of the process `pid`, or 0 when it is gone.
inline pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(line.substr(paren + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The project's own virtual environment, whose interpreter the tests run
// first on the search path.
inline std::filesystem::path project_venv_bin() { return std::filesystem::path(VELA_SOURCE_DIR) / ".venv" / "bin"; }

// Collects the messages of one log target.
class LogLines final : public core::log::Sink {
 public:
  explicit LogLines(std::string target) : target_(std::move(target)) {}
  bool enabled(core::log::Level, std::string_view target) const override { return target == target_; }
  void event(const core::log::Event& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(e.message);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::string target_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Collects the events of one log target with their levels.
class LevelledLog final : public core::log::Sink {
 public:
  using Line = std::pair<core::log::Level, std::string>;
  explicit LevelledLog(std::string_view target) : target_(target) {}
  bool enabled(core::log::Level, std::string_view target) const override { return target == target_; }
  void event(const core::log::Event& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({e.level, e.message});
  }
  std::vector<Line> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::string target_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

// Installs a LogLines sink for one scope.
class CaptureLog {
 public:
  explicit CaptureLog(std::string target) : sink_(std::make_shared<LogLines>(std::move(target))) {
    core::log::set_sink(sink_, core::log::Level::Info);
  }
  ~CaptureLog() { core::log::set_sink(nullptr); }
  std::vector<std::string> take() { return sink_->take(); }

 private:
  std::shared_ptr<LogLines> sink_;
};

}  // namespace vela::worker::testing_support
