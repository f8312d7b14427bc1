/*
 * Builds identifiers from the prefix, an underscore and an instant's nanoseconds since the epoch
 * in lowercase hex.
 */
#include "core/util.h"

namespace vela::core {

std::string timestamp_id_at(std::string_view prefix, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  unsigned __int128 ns = 0;
  // Instants at or before the epoch leave ns at zero, so the identifier ends in "0".
  if (since.count() > 0) {
    auto secs = duration_cast<seconds>(since);
    auto sub = duration_cast<nanoseconds>(since - secs);
    // 128 bits keep seconds times 10^9 from overflowing.
    ns = static_cast<unsigned __int128>(secs.count()) * 1000000000u + static_cast<unsigned __int128>(sub.count());
  }
  char buf[40];
  int n = 0;
  // Digits come out least significant first, and the do-while still gives one for zero; e.g. 255
  // ns gives "ff" after the reversal below.
  do {
    buf[n++] = "0123456789abcdef"[static_cast<unsigned>(ns & 15)];
    ns >>= 4;
  } while (ns != 0);
  std::string out(prefix);
  out.push_back('_');
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

std::string timestamp_id(std::string_view prefix) {
  return timestamp_id_at(prefix, std::chrono::system_clock::now());
}

}  // namespace vela::core
