// A child of the default interpreter started ahead of the plan that will use
// it: the interpreter's own start-up, most of a small plan's time, then runs
// while the worker waits for that plan.
#pragma once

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

// Holds at most one started child with nothing loaded, started on its own
// thread. A child is started only after one has loaded its filters in the
// same way: an interpreter that cannot run the driver (it then says why on
// the worker's standard error) is not started again and again on its own.
// Thread-safe.
class WarmPython {
 public:
  explicit WarmPython(std::string python);
  // Waits for a start in progress and releases an unused child.
  ~WarmPython();
  WarmPython(const WarmPython&) = delete;
  WarmPython& operator=(const WarmPython&) = delete;

  // The waiting child when it is still running and was started in the
  // context a start now would have; otherwise null, and the caller starts
  // its own. None is waiting afterwards.
  std::unique_ptr<PythonProcess> take();
  // Starts the next child in the background, unless one is waiting.
  void start_next();

 private:
  const std::string python_;
  std::mutex mu_;
  std::thread starter_;
  std::unique_ptr<PythonProcess> ready_;  // written by starter_ only while it runs
  StartContext context_;
};

}  // namespace vela::worker
