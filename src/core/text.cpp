#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vela::core::text {
namespace {

// Decodes one UTF-8 code point at s[i]; returns its length, 0 when invalid.
size_t utf8_decode(std::string_view s, size_t i, uint32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  uint32_t min;
  if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = p[i + k];
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Rough printable test for the debug form: control characters and the
// invisible formatting ranges are escaped, everything else stays.
bool printable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return false;
  if (cp == 0xad) return false;
  if (cp >= 0x200b && cp <= 0x200f) return false;
  if (cp >= 0x2028 && cp <= 0x202e) return false;
  if (cp >= 0x2060 && cp <= 0x206f) return false;
  if (cp == 0xfeff) return false;
  if (cp >= 0xfff9 && cp <= 0xfffb) return false;
  if (cp >= 0xe000 && cp <= 0xf8ff) return false;
  if (cp >= 0xf0000) return false;
  return true;
}

struct Shortest {
  bool neg;
  std::string digits;  // significant digits, no leading zeros (or "0")
  int exp;             // decimal exponent of the first digit
};

// Shortest round-trip digits of a double or a float.
template <class F>
Shortest shortest(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Shortest out{false, {}, 0};
  size_t i = 0;
  if (s[0] == '-') {
    out.neg = true;
    i = 1;
  }
  size_t e = s.find('e');
  for (size_t k = i; k < e; ++k)
    if (s[k] != '.') out.digits.push_back(s[k]);
  int ex = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), ex);
  out.exp = ex;
  // to_chars never yields trailing zeros in shortest form except "0".
  return out;
}

void append_plain(std::string& out, const Shortest& sh) {
  if (sh.neg) out.push_back('-');
  const std::string& d = sh.digits;
  int n = static_cast<int>(d.size());
  if (sh.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-sh.exp - 1), '0');
    out += d;
  } else if (sh.exp + 1 >= n) {
    out += d;
    out.append(static_cast<size_t>(sh.exp + 1 - n), '0');
    out += ".0";
  } else {
    out.append(d, 0, static_cast<size_t>(sh.exp + 1));
    out.push_back('.');
    out.append(d, static_cast<size_t>(sh.exp + 1), std::string::npos);
  }
}

}  // namespace

void append_debug_str(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t len = utf8_decode(s, i, cp);
    if (len == 0) {  // invalid byte: shown as the replacement character
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, len));
        } else {
          char buf[16];
          int k = std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out.append(buf, static_cast<size_t>(k));
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string debug_str(std::string_view s) {
  std::string out;
  append_debug_str(out, s);
  return out;
}

void append_debug_f64(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  double a = std::fabs(v);
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
    Shortest sh = shortest(v);
    if (sh.neg) out.push_back('-');
    out.push_back(sh.digits[0]);
    if (sh.digits.size() > 1) {
      out.push_back('.');
      out.append(sh.digits, 1, std::string::npos);
    }
    out.push_back('e');
    append_i64(out, sh.exp);
    return;
  }
  append_plain(out, shortest(v));
}

std::string debug_f64(double v) {
  std::string s;
  append_debug_f64(s, v);
  return s;
}

std::string plain_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s;
  append_plain(s, shortest(v));
  return s;
}

void append_json_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Whole numbers below 2^53 are common in data: format them without the
  // general shortest-digit search.
  double a = std::fabs(v);
  if (a < 1e15 && a >= 1.0 && v == static_cast<double>(static_cast<int64_t>(v))) {
    append_i64(out, static_cast<int64_t>(v));
    out += ".0";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  bool neg = *p == '-';
  if (neg) ++p;
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
  // digits: p[0], then optional '.' and the rest up to e
  char digits[24];
  int nd = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[nd++] = *q;
  int ex = 0;
  const char* xs = e + 1;
  bool xneg = *xs == '-';
  if (*xs == '+' || *xs == '-') ++xs;
  for (; xs < end; ++xs) ex = ex * 10 + (*xs - '0');
  if (xneg) ex = -ex;
  if (neg) out.push_back('-');
  if (ex >= -5 && ex <= 15) {
    if (ex < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-ex - 1), '0');
      out.append(digits, static_cast<size_t>(nd));
    } else if (ex + 1 >= nd) {
      out.append(digits, static_cast<size_t>(nd));
      out.append(static_cast<size_t>(ex + 1 - nd), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<size_t>(ex + 1));
      out.push_back('.');
      out.append(digits + ex + 1, static_cast<size_t>(nd - ex - 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<size_t>(nd - 1));
  }
  out.push_back('e');
  out.push_back(ex < 0 ? '-' : '+');
  append_u64(out, static_cast<uint64_t>(ex < 0 ? -ex : ex));
}

void append_json_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  Shortest sh = shortest(v);
  if (sh.exp >= -6 && sh.exp <= 12) {
    append_plain(out, sh);
    return;
  }
  if (sh.neg) out.push_back('-');
  out.push_back(sh.digits[0]);
  if (sh.digits.size() > 1) {
    out.push_back('.');
    out.append(sh.digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(sh.exp < 0 ? '-' : '+');
  append_u64(out, static_cast<uint64_t>(sh.exp < 0 ? -sh.exp : sh.exp));
}

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string hex(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[data[i] >> 4];
    s[2 * i + 1] = digits[data[i] & 15];
  }
  return s;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t len = utf8_decode(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t len = utf8_decode(s, i, cp);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace vela::core::text
