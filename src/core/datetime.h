// UTC instants kept as seconds plus nanoseconds, with the RFC 3339 text form
// every record of the system uses: written with Z and the shortest exact
// fraction (none, 3, 6 or 9 digits), read leniently from any offset.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"

namespace vela::core {

struct UtcTime {
  int64_t secs = 0;    // since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;  // below 1,000,000,000

  static UtcTime now();
  static UtcTime from_system(std::chrono::system_clock::time_point t);

  auto operator<=>(const UtcTime&) const = default;
};

// 2026-03-05T07:08:09.123Z; years outside 0..9999 get a sign and at least
// four digits.
void write_rfc3339(std::string& out, UtcTime t);
std::string to_rfc3339(UtcTime t);

// Accepts beyond strict RFC 3339: "t" or a blank instead of "T", "z" or
// "UTC" in any case as the offset, an offset with or without its colon,
// blanks before the offset and at the end, any number of fraction digits.
// The error is the parser's reason ("premature end of input", "trailing
// input", "input contains invalid characters", "input is out of range").
Result<UtcTime, std::string> parse_rfc3339(std::string_view text);

// Reads a JSON string holding a date-time (throws DeError inside a read).
UtcTime read_datetime(const De& de, uint32_t i);

}  // namespace vela::core
