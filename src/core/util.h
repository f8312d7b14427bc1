// Identifiers and small helpers shared by every layer.
#pragma once

#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace vela::core {

// prefix + "_" + nanoseconds since the UNIX epoch in lowercase hex ("0"
// before 1970). Not unique within one clock tick.
std::string timestamp_id(std::string_view prefix);
// The same at a given instant (for tests).
std::string timestamp_id_at(std::string_view prefix, std::chrono::system_clock::time_point t);

// Whole milliseconds elapsed, truncated toward zero, from a monotonic clock.
inline uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The cause an exception gives, for a message: its what(), but "out of
// memory" for std::bad_alloc, whose what() names only its type.
inline std::string exception_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
  return e.what();
}

// Runs fn(t, begin, end) for the contiguous slices t = 0..threads-1 of
// [0, n), the last one on the calling thread, and any whose thread cannot
// be started: the work never fails for want of threads. A slice that throws
// (for want of memory, say) fails the call with its exception once every
// slice has ended, so that no thread goes on with the caller's data and
// none ends the process.
template <class F>
void on_slices(size_t n, size_t threads, F&& fn) {
  std::vector<std::exception_ptr> failed(threads);
  auto slice = [&](size_t t, size_t begin, size_t end) noexcept {
    try {
      fn(t, begin, end);
    } catch (...) {
      failed[t] = std::current_exception();
    }
  };
  std::vector<std::thread> started;
  started.reserve(threads - 1);
  for (size_t t = 0; t + 1 < threads; ++t) {
    const size_t begin = n * t / threads, end = n * (t + 1) / threads;
    try {
      started.emplace_back(slice, t, begin, end);
    } catch (const std::exception&) {
      slice(t, begin, end);
    }
  }
  slice(threads - 1, n * (threads - 1) / threads, n);
  for (std::thread& th : started) th.join();
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
}

}  // namespace vela::core
