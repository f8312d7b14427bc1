// Identifiers and small helpers shared by every layer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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

}  // namespace vela::core
