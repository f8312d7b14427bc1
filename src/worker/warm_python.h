// Children of one interpreter started ahead of the plans that will
// use them: the interpreter's own start-up, most of a small plan's time, then
// runs while the worker waits for those plans. Several wait at once, so that
// plans sent back to back each still find one that has had time to start.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "worker/python_process.h"

namespace vela::worker {

// What decides how a child started now would run: the program the name
// resolves to on the search path (its path and file), the whole environment
// and the working directory.
struct StartContext {
  std::string program;  // empty when the name resolves to nothing
  std::vector<std::string> environment;
  std::string cwd;

  static StartContext current(const std::string& python);
  bool operator==(const StartContext&) const = default;
};

// Holds up to `depth` started children with nothing loaded, started on a
// thread of its own. Children are started only after one has loaded its
// filters in the same way: an interpreter that cannot run the driver (it then
// says why on the worker's standard error) is not started again and again on
// its own. Thread-safe.
class WarmPython {
 public:
  WarmPython(std::string python, size_t depth);
  // Waits for a start in progress and releases the unused children.
  ~WarmPython();
  WarmPython(const WarmPython&) = delete;
  WarmPython& operator=(const WarmPython&) = delete;

  // The longest-waiting child that is still running and was started in the
  // context a start now would have; otherwise null, and the caller starts
  // its own. Waiting children that no longer fit are released.
  std::unique_ptr<PythonProcess> take();
  // Starts children in the background until `depth` are waiting.
  void start_next();
  // The modules that a plan run by a child of this interpreter
  // used (PythonProcess::loaded_modules). Children started from now on load
  // those of the latest plans before they are taken, so that a plan finds
  // them loaded; waiting children started with other modules are replaced.
  void learn(std::vector<std::string> modules);

  const std::string& python() const { return python_; }

 private:
  struct Ready {
    std::unique_ptr<PythonProcess> child;
    StartContext context;
    std::vector<std::string> preload;
  };

  // Starts children in the background until `count` are waiting.
  void start_up_to(size_t count);

  const std::string python_;
  const size_t depth_;
  std::mutex mu_;
  std::thread starter_;
  std::deque<Ready> ready_;  // oldest first; written by starter_ only while it runs
  std::deque<std::vector<std::string>> recent_;  // the modules of the latest plans, newest last
  std::vector<std::string> preload_;  // their union, sorted
};

}  // namespace vela::worker
