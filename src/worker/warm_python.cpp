#include "worker/warm_python.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace vela::worker {

namespace {

// The file itself: a program replaced under the same name is another one.
std::string identity(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec);
}

// The first executable regular file the name resolves to, searched as exec
// searches it (no PATH: the system's default list; an empty entry: the
// working directory), with its identity.
std::string resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 ? name + "\n" + identity(st) : std::string();
  }
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  size_t from = 0;
  for (;;) {
    const size_t to = dirs.find(':', from);
    const std::string dir = dirs.substr(from, to == std::string::npos ? std::string::npos : to - from);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate + "\n" + identity(st);
    if (to == std::string::npos) return {};
    from = to + 1;
  }
}

}  // namespace

StartContext StartContext::current(const std::string& python) {
  StartContext c;
  c.program = resolve(python);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) c.environment.emplace_back(*e);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) != nullptr) c.cwd = buf;
  return c;
}

WarmPython::WarmPython(std::string python, size_t depth) : python_(std::move(python)), depth_(depth) {}

WarmPython::~WarmPython() {
  std::lock_guard<std::mutex> lock(mu_);
  if (starter_.joinable()) starter_.join();
  ready_.clear();
}

void WarmPython::start_next() { start_up_to(depth_); }

void WarmPython::start_up_to(size_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  if (starter_.joinable() || ready_.size() >= count) return;
  const size_t wanted = count - ready_.size();
  try {
    starter_ = std::thread([this, wanted, preload = preload_] {
      StartContext context = StartContext::current(python_);
      // Nothing to start: the plan's own start reports why.
      if (context.program.empty()) return;
      for (size_t i = 0; i < wanted; ++i) {
        auto started = PythonProcess::start(python_, preload);
        if (!started.ok()) return;
        ready_.push_back(Ready{std::move(started).value(), context, preload});
      }
    });
  } catch (...) {
    // No thread, no child ahead: plans start their own.
  }
}

namespace {

// How many plans' modules make the list; and a bound on its length.
constexpr size_t kPlansRemembered = 4;
constexpr size_t kMostModules = 8192;

// Dotted names of identifiers only: nothing else reaches the child's argv.
bool module_name(const std::string& s) {
  bool start = true;
  for (char c : s) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (c == '.' && !start) {
      start = true;
    } else if (letter || (!start && c >= '0' && c <= '9')) {
      start = false;
    } else {
      return false;
    }
  }
  return !start;
}

}  // namespace

void WarmPython::learn(std::vector<std::string> modules) {
  std::erase_if(modules, [](const std::string& m) { return !module_name(m); });
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Plans that keep using the same modules change nothing.
    if (recent_.size() == kPlansRemembered &&
        std::all_of(recent_.begin(), recent_.end(), [&](const auto& plan) { return plan == modules; }))
      return;
    recent_.push_back(std::move(modules));
    if (recent_.size() > kPlansRemembered) recent_.pop_front();
    std::vector<std::string> all;
    for (const auto& plan : recent_) all.insert(all.end(), plan.begin(), plan.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    if (all.size() > kMostModules) all.resize(kMostModules);
    if (all == preload_) return;
    preload_ = std::move(all);
    if (starter_.joinable()) starter_.join();
    std::erase_if(ready_, [&](const Ready& r) { return r.preload != preload_; });
  }
  // One at first: a plan that comes at once takes it, and would wait longer
  // if several loaded the same modules beside it. The next plan's take
  // starts the rest.
  start_up_to(1);
}

std::unique_ptr<PythonProcess> WarmPython::take() {
  std::lock_guard<std::mutex> lock(mu_);
  // Starting is a fork and an exec per child: the wait for those in progress
  // is short.
  if (starter_.joinable()) starter_.join();
  if (ready_.empty()) return nullptr;
  const StartContext now = StartContext::current(python_);
  while (!ready_.empty()) {
    Ready next = std::move(ready_.front());
    ready_.pop_front();
    if (next.child->running() && next.context == now) return std::move(next.child);
  }
  return nullptr;
}

}  // namespace vela::worker
