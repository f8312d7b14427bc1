// Text forms shared by every record: debug quoting, the float notations, hex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vela::core::text {

// Debug form of a text: double-quoted, with \" \\ \n \r \t \0 and \u{..} for
// other non-printable characters; printable non-ASCII stays as it is.
void append_debug_str(std::string& out, std::string_view s);
std::string debug_str(std::string_view s);

// Float debug form (1.0, 0.5, 1e16, 1e-5, NaN, inf, -inf).
void append_debug_f64(std::string& out, double v);
std::string debug_f64(double v);
// The same for a 32-bit float with its own shortest digits (0.1, not the
// widened 0.10000000149011612); exponent form below 1e-4 and from 1e16 on.
void append_debug_f32(std::string& out, float v);

// Plain decimal form with the shortest round-trip digits and no exponent,
// ".0" added to whole numbers; NaN, inf, -inf as words. Used where a reader
// describes the float it met.
std::string plain_f64(double v);

// Compact JSON float notation: shortest round-trip digits, plain for decimal
// exponents -5..15 (whole numbers keep ".0"), otherwise 1e+16 / 2.5e-8.
// Non-finite values are written as null.
void append_json_f64(std::string& out, double v);
// The same for a 32-bit float, with its own shortest digits and the plain
// notation for decimal exponents -6..12.
void append_json_f32(std::string& out, float v);

// append_json_f64 into a buffer with room for kJsonF64Max characters; returns
// the end of what was written.
inline constexpr size_t kJsonF64Max = 48;
char* write_json_f64(char* p, double v);
// n floats separated by commas, each as write_json_f64 writes it; the buffer
// needs room for n * kJsonF64ListItem + kJsonF64Max characters.
inline constexpr size_t kJsonF64ListItem = 25;  // the longest form and a comma
char* write_json_f64_list(char* p, const double* v, size_t n);

// w * 10^q correctly rounded into `out`, when that can be decided cheaply
// (a normal result, q within the double range); false leaves `out` alone
// and the caller falls back to a full conversion.
bool decimal_to_f64(uint64_t w, int64_t q, double& out);

void append_u64(std::string& out, uint64_t v);
void append_i64(std::string& out, int64_t v);

// Lowercase hexadecimal of bytes.
std::string hex(const uint8_t* data, size_t n);
inline std::string hex(const std::vector<uint8_t>& b) { return hex(b.data(), b.size()); }
// The value of a digit of that form ('0'-'9', 'a'-'f'), or -1.
inline int lower_hex_digit(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

// Lists in debug notation: "[a, b]".
template <class T, class F>
std::string debug_list(const std::vector<T>& items, F&& item) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += item(items[i]);
  }
  s += "]";
  return s;
}

// "Some(x)" / "None".
template <class T, class F>
std::string debug_opt(const T& opt, F&& item) {
  if (!opt) return "None";
  return "Some(" + item(*opt) + ")";
}

// Whether `s` is valid UTF-8.
bool valid_utf8(std::string_view s);
// UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// At most `limit` bytes of `s`, not splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, size_t limit);
// Appends "…[cut from N bytes]", N the size of `whole`, when `part` (a
// prefix of it) is shorter.
void append_cut_mark(std::string& out, std::string_view whole, std::string_view part);
// `s`, or, when longer than `limit` bytes, its utf8_prefix marked
// "…[cut from N bytes]".
std::string cut(std::string_view s, size_t limit);
// The most of a peer's or a child's reply an error text shows: a reply may
// hold megabytes.
inline constexpr size_t kReplyShown = 1000;

// `s` without the characters of the Unicode White_Space property at either end.
std::string_view trim_white_space(std::string_view s);
// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, uint32_t cp);
// Unicode lower case of UTF-8 text (one-to-one mappings); invalid sequences
// are kept as they are.
std::string to_lower(std::string_view s);
// `s` with every occurrence of `from` (not empty) replaced by `to`, left to
// right, without rescanning what was put in.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace vela::core::text
