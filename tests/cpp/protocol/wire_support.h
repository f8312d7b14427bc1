// Byte notation for protocol tests: MessagePack written as hexadecimal bytes
// with quoted text in between, e.g. bytes("92 a6 'Inline' 91 a5 'Empty'").
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vela::protocol::testing {

inline std::string bytes(std::string_view notation) {
  std::string out;
  size_t k = 0;
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  while (k < notation.size()) {
    const char c = notation[k];
    if (c == ' ') {
      ++k;
    } else if (c == '\'') {
      const size_t end = notation.find('\'', k + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("unclosed quote");
      out.append(notation.substr(k + 1, end - k - 1));
      k = end + 1;
    } else {
      if (k + 1 >= notation.size()) throw std::invalid_argument("odd hex digits");
      out.push_back(static_cast<char>(hexval(c) * 16 + hexval(notation[k + 1])));
      k += 2;
    }
  }
  return out;
}

inline std::string hexs(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Replaces every "{}" in `t` by `a`, in order.
inline std::string fill(std::string t, std::string_view a) {
  for (size_t at = t.find("{}"); at != std::string::npos; at = t.find("{}", at + a.size())) t.replace(at, 2, a);
  return t;
}

}  // namespace vela::protocol::testing
