#include "core/encoding.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/text.h"
#include "core/util.h"

namespace vela::core {

// ================================================================ writing

namespace json {

void write_str(std::string& out, std::string_view s) {
  static const char* hexd = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hexd[c >> 4]);
        out.push_back(hexd[c & 15]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void write_f64(std::string& out, double v) { text::append_json_f64(out, v); }
void write_u64(std::string& out, uint64_t v) { text::append_u64(out, v); }
void write_i64(std::string& out, int64_t v) { text::append_i64(out, v); }

}  // namespace json

void MpWriter::be(uint64_t v, int bytes) {
  char buf[8];
  for (int k = bytes - 1; k >= 0; --k) {
    buf[k] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  out_.append(buf, static_cast<size_t>(bytes));
}

void MpWriter::u64(uint64_t v) {
  if (v <= 0x7f) {
    out_.push_back(static_cast<char>(v));
  } else if (v <= 0xff) {
    out_.push_back(static_cast<char>(0xcc));
    be(v, 1);
  } else if (v <= 0xffff) {
    out_.push_back(static_cast<char>(0xcd));
    be(v, 2);
  } else if (v <= 0xffffffffu) {
    out_.push_back(static_cast<char>(0xce));
    be(v, 4);
  } else {
    out_.push_back(static_cast<char>(0xcf));
    be(v, 8);
  }
}

void MpWriter::i64(int64_t v) {
  if (v >= 0) {
    u64(static_cast<uint64_t>(v));
  } else if (v >= -32) {
    out_.push_back(static_cast<char>(static_cast<uint8_t>(v)));
  } else if (v >= INT8_MIN) {
    out_.push_back(static_cast<char>(0xd0));
    be(static_cast<uint64_t>(v), 1);
  } else if (v >= INT16_MIN) {
    out_.push_back(static_cast<char>(0xd1));
    be(static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN) {
    out_.push_back(static_cast<char>(0xd2));
    be(static_cast<uint64_t>(v), 4);
  } else {
    out_.push_back(static_cast<char>(0xd3));
    be(static_cast<uint64_t>(v), 8);
  }
}

void MpWriter::f64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  out_.push_back(static_cast<char>(0xcb));
  be(bits, 8);
}

void MpWriter::f64_run(const double* v, size_t n) {
  const size_t at = out_.size();
  out_.resize(at + n * 9);
  char* p = out_.data() + at;
  for (size_t k = 0; k < n; ++k, p += 9) {
    uint64_t bits;
    std::memcpy(&bits, v + k, 8);
    if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
    p[0] = static_cast<char>(0xcb);
    std::memcpy(p + 1, &bits, 8);
  }
}

void MpWriter::str(std::string_view s) {
  size_t n = s.size();
  if (n <= 31) {
    out_.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    out_.push_back(static_cast<char>(0xd9));
    be(n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xda));
    be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xdb));
    be(n, 4);
  }
  out_.append(s);
}

void MpWriter::bin(std::string_view b) {
  size_t n = b.size();
  if (n <= 0xff) {
    out_.push_back(static_cast<char>(0xc4));
    be(n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xc5));
    be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xc6));
    be(n, 4);
  }
  out_.append(b);
}

void MpWriter::array(uint32_t n) {
  if (n <= 15) {
    out_.push_back(static_cast<char>(0x90 | n));
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xdc));
    be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xdd));
    be(n, 4);
  }
}

void MpWriter::map(uint32_t n) {
  if (n <= 15) {
    out_.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xde));
    be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xdf));
    be(n, 4);
  }
}

// ================================================================ positions

namespace {

struct LineCol {
  uint64_t line, col;
};

// Line and column of the byte index `i` as the JSON reader counts them:
// the column is the number of bytes since the last line feed before `i`.
LineCol line_col(std::string_view src, uint64_t i) {
  if (i > src.size()) i = src.size();
  uint64_t line = 1, start = 0;
  for (uint64_t k = 0; k < i; ++k)
    if (src[k] == '\n') ++line, start = k + 1;
  return {line, i - start};
}

std::string with_pos(std::string msg, std::string_view src, uint64_t i) {
  LineCol lc = line_col(src, i);
  msg += " at line ";
  text::append_u64(msg, lc.line);
  msg += " column ";
  text::append_u64(msg, lc.col);
  return msg;
}

// ================================================================ JSON scan

// Fewer floats than this stay ordinary nodes: packing pays off only for
// arrays of some length.
constexpr uint64_t kMinPackedFloats = 32;

class JsonScanner {
 public:
  JsonScanner(std::string_view s, Tree& t, bool pack_floats, int envelope)
      : s_(s), t_(t), pack_floats_(pack_floats), depth_(kJsonLevels + 1 + envelope) {}

  void run() {
    skip_ws();
    value();
    skip_ws();
    if (i_ < s_.size()) fail_peek("trailing characters");
  }

 private:
  [[noreturn]] void fail_at(const char* msg, uint64_t idx) { throw DeError{with_pos(msg, s_, idx)}; }
  // Position of the last consumed byte.
  [[noreturn]] void fail_here(const char* msg) { fail_at(msg, i_); }
  // Position of the byte being looked at.
  [[noreturn]] void fail_peek(const char* msg) { fail_at(msg, std::min<uint64_t>(i_ + 1, s_.size())); }
  // The same with the index held by the caller.
  [[noreturn]] void fail_here_at(size_t i, const char* msg) {
    i_ = i;
    fail_here(msg);
  }
  [[noreturn]] void fail_peek_at(size_t i, const char* msg) {
    i_ = i;
    fail_peek(msg);
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++i_;
      else
        break;
    }
  }

  // Built in place: a node assembled on the stack and copied in costs a
  // stalled load (a wide read of narrow fresh stores) per value.
  uint32_t push(TreeKind k) {
    TreeNode& n = t_.nodes.emplace_back();
    n.kind = k;
    n.pos = i_;
    return static_cast<uint32_t>(t_.nodes.size() - 1);
  }

  void value() {
    if (i_ >= s_.size()) fail_here("EOF while parsing a value");
    char c = s_[i_];
    switch (c) {
      case 'n': literal("null", TreeKind::Null, false); break;
      case 't': literal("true", TreeKind::Bool, true); break;
      case 'f': literal("false", TreeKind::Bool, false); break;
      case '"': {
        uint32_t idx = push(TreeKind::Str);
        ++i_;
        uint64_t off = t_.bytes.size();
        string_body();
        TreeNode& n = t_.nodes[idx];
        n.off = off;
        n.len = static_cast<uint32_t>(t_.bytes.size() - off);
        n.end = i_;
        break;
      }
      case '[': array(); break;
      case '{': object(); break;
      default:
        if ((c == '-') | (c >= '0' && c <= '9')) {  // one branch: the sign is data
          number();
        } else {
          fail_peek("expected value");
        }
    }
  }

  void literal(const char* word, TreeKind k, bool b) {
    uint32_t idx = push(k);
    size_t n = std::strlen(word);
    for (size_t k2 = 0; k2 < n; ++k2) {
      if (i_ >= s_.size()) fail_here("EOF while parsing a value");
      if (s_[i_] != word[k2]) {
        ++i_;
        fail_here("expected ident");
      }
      ++i_;
    }
    TreeNode& nd = t_.nodes[idx];
    nd.b = b;
    nd.end = i_;
  }

  void enter() {
    if (--depth_ == 0) fail_peek("recursion limit exceeded");
  }

  void array() {
    if (pack_floats_ && packed_array()) return;
    uint32_t idx = push(TreeKind::Seq);
    ++i_;
    enter();
    uint32_t count = 0;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      finish(idx, count);
      return;
    }
    for (;;) {
      skip_ws();
      value();
      ++count;
      skip_ws();
      if (i_ >= s_.size()) fail_here("EOF while parsing a list");
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') fail_peek("trailing comma");
        continue;
      }
      if (c == ']') break;
      fail_peek("expected `,` or `]`");
    }
    finish(idx, count);
  }

  static bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }
  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

  // A number at s[i..n) read as number() reads a float with at most 19
  // significant digits and one table multiplication, i moved past it; false
  // for anything else (an integer, a longer or rarer float, a fault), which
  // the caller leaves to number() itself.
  static bool quick_float(const char* s, size_t n, size_t& i, double& out) {
    const bool neg = s[i] == '-';
    i += neg;
    if (i >= n) return false;
    uint64_t w = 0;
    const size_t int_start = i;
    i = digits(s, i, n, w);
    const size_t int_end = i;
    if (int_end == int_start || (s[int_start] == '0' && int_end - int_start > 1)) return false;
    bool is_float = false;
    int64_t frac_digits = 0;
    if (i < n && s[i] == '.') {
      is_float = true;
      ++i;
      if (i >= n || !is_digit(s[i])) return false;
      i = digits(s, i, n, w);
      frac_digits = static_cast<int64_t>(i - (int_end + 1));
    }
    if (significant_digits(s, int_start, int_end, i, frac_digits) > 19) return false;
    bool neg_exp = false;
    int64_t exp = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      is_float = true;
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')) neg_exp = s[i++] == '-';
      if (i >= n || !is_digit(s[i])) return false;
      i = exponent_digits(s, i, n, exp);
    }
    double d = 0;
    if (!is_float || !text::decimal_to_f64(w, (neg_exp ? -exp : exp) - frac_digits, d)) return false;
    out = std::copysign(d, neg ? -1.0 : 1.0);
    return true;
  }

  // The numbers of s[begin..end), a run of floats separated by commas with
  // whitespace around them, appended to `out`; false when the run holds
  // anything else.
  static bool quick_floats(const char* s, size_t begin, size_t end, std::vector<double>& out) {
    size_t i = begin;
    for (;;) {
      while (i < end && is_ws(s[i])) ++i;
      if (i >= end) return false;
      double d;
      if (!quick_float(s, end, i, d)) return false;
      out.push_back(d);
      while (i < end && is_ws(s[i])) ++i;
      if (i == end) return true;
      if (s[i] != ',') return false;
      ++i;
    }
  }

  // Text from which a float array is read on several threads: one per this
  // many bytes, at most the machine's cores and 8.
  static constexpr size_t kThreadedFloatText = size_t{1} << 20;

  // A large array of floats read on several threads, each taking a run of
  // elements cut at commas; on success the array's numbers are in
  // Tree::floats and i_ is on its closing bracket. Anything else leaves
  // everything as it was for the sequential read, which then gives the
  // very same numbers, or the fault with its text and position.
  bool floats_on_threads() {
    const char* const s = s_.data();
    const void* close = std::memchr(s + i_, ']', s_.size() - i_);
    if (close == nullptr) return false;
    const size_t end = static_cast<size_t>(static_cast<const char*>(close) - s);
    const size_t len = end - i_;
    if (len < 2 * kThreadedFloatText) return false;
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    const size_t threads = std::min<size_t>({len / kThreadedFloatText, cores, 8});
    if (threads < 2) return false;
    // Runs begin after a comma at or past each even share of the text.
    std::vector<size_t> cuts{i_};
    for (size_t t = 1; t < threads; ++t) {
      const size_t from = std::max(cuts.back(), i_ + len * t / threads);
      const void* comma = std::memchr(s + from, ',', end - from);
      if (comma == nullptr) break;
      cuts.push_back(static_cast<size_t>(static_cast<const char*>(comma) - s) + 1);
    }
    cuts.push_back(end + 1);
    std::vector<std::vector<double>> parts(cuts.size() - 1);
    std::vector<char> ok(parts.size(), 0);
    on_slices(parts.size(), parts.size(), [&](size_t t, size_t, size_t) {
      // A run ends before the comma that starts the next one.
      parts[t].reserve((cuts[t + 1] - cuts[t]) / 8);
      ok[t] = quick_floats(s, cuts[t], cuts[t + 1] - 1, parts[t]);
    });
    for (char good : ok)
      if (!good) return false;
    for (const auto& part : parts) t_.floats.insert(t_.floats.end(), part.begin(), part.end());
    i_ = end;
    return true;
  }

  // A long array of floats (numbers with a fraction or an exponent) becomes
  // one packed node whose numbers go straight into Tree::floats. Each element
  // is read by number() exactly where the general path would read it, so a
  // fault in the text fails here with the same text and position; an array
  // that turns out to hold anything else, or too few elements, is scanned
  // again by the general path.
  bool packed_array() {
    const size_t start = i_;
    size_t j = i_ + 1;
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\n' || s_[j] == '\t' || s_[j] == '\r')) ++j;
    if (j >= s_.size() || !starts_number(s_[j])) return false;
    const uint32_t idx = push(TreeKind::Seq);
    ++i_;
    enter();
    const size_t first = t_.floats.size();
    auto give_up = [&] {
      t_.nodes.resize(idx);
      t_.floats.resize(first);
      i_ = start;
      ++depth_;
      return false;
    };
    if (!floats_on_threads()) {
      for (;;) {
        skip_ws();
        number();
        const TreeNode& num = t_.nodes.back();
        if (num.kind != TreeKind::F64) return give_up();
        t_.floats.push_back(num.f);
        t_.nodes.pop_back();
        skip_ws();
        if (i_ >= s_.size()) fail_here("EOF while parsing a list");
        const char c = s_[i_];
        if (c == ',') {
          ++i_;
          skip_ws();
          if (i_ < s_.size() && s_[i_] == ']') fail_peek("trailing comma");
          if (i_ >= s_.size() || !starts_number(s_[i_])) return give_up();
          continue;
        }
        if (c == ']') break;
        fail_peek("expected `,` or `]`");
      }
    }
    const size_t count = t_.floats.size() - first;
    if (count < kMinPackedFloats || count > UINT32_MAX) return give_up();
    TreeNode& n = t_.nodes[idx];
    n.flags = TreeNode::kPackedF64;
    n.len = static_cast<uint32_t>(count);
    n.end = first;
    n.next = idx + 1;
    ++i_;
    ++depth_;
    return true;
  }

  void object() {
    uint32_t idx = push(TreeKind::Map);
    ++i_;
    enter();
    uint32_t count = 0;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      finish(idx, count);
      return;
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) fail_here("EOF while parsing an object");
      if (s_[i_] != '"') {
        if (s_[i_] == '}' && count > 0) fail_peek("trailing comma");
        fail_peek("key must be a string");
      }
      value();  // the key: a string
      skip_ws();
      if (i_ >= s_.size()) fail_here("EOF while parsing an object");
      if (s_[i_] != ':') fail_peek("expected `:`");
      ++i_;
      skip_ws();
      value();
      ++count;
      skip_ws();
      if (i_ >= s_.size()) fail_here("EOF while parsing an object");
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        continue;
      }
      if (c == '}') break;
      fail_peek("expected `,` or `}`");
    }
    finish(idx, count);
  }

  void finish(uint32_t idx, uint32_t count) {
    TreeNode& n = t_.nodes[idx];
    n.len = count;
    n.end = i_;  // the closer
    n.next = t_.nodes.size();
    ++i_;
    ++depth_;
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  uint32_t hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) fail_here("EOF while parsing a string");
      int h = hexval(s_[i_]);
      ++i_;
      if (h < 0) fail_here("invalid escape");
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    return v;
  }

  void put_utf8(uint32_t cp) { text::append_utf8(t_.bytes, cp); }

  // After the opening quote; leaves i_ after the closing quote.
  void string_body() {
    size_t start = i_;
    for (;;) {
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ > start) {
        std::string_view run = s_.substr(start, i_ - start);
        if (!text::valid_utf8(run)) fail_here("invalid unicode code point");
        t_.bytes.append(run);
      }
      if (i_ >= s_.size()) fail_here("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c != '\\') {
        ++i_;
        fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++i_;
      if (i_ >= s_.size()) fail_here("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': t_.bytes.push_back('"'); break;
        case '\\': t_.bytes.push_back('\\'); break;
        case '/': t_.bytes.push_back('/'); break;
        case 'b': t_.bytes.push_back('\b'); break;
        case 'f': t_.bytes.push_back('\f'); break;
        case 'n': t_.bytes.push_back('\n'); break;
        case 'r': t_.bytes.push_back('\r'); break;
        case 't': t_.bytes.push_back('\t'); break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xdc00 && cp <= 0xdfff) fail_here("lone leading surrogate in hex escape");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              if (i_ >= s_.size()) fail_here("EOF while parsing a string");
              fail_here("unexpected end of hex escape");
            }
            i_ += 2;
            uint32_t lo = hex4();
            if (lo < 0xdc00 || lo > 0xdfff) fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          put_utf8(cp);
          break;
        }
        default: fail_here("invalid escape");
      }
      start = i_;
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Eight ASCII digits at once (little-endian loads): whether all eight
  // bytes are digits, and their value.
  static uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
  }
  static bool eight_digits(uint64_t v) {
    // Each byte 0x30..0x39: high nibble 3, and adding 6 keeps it 3.
    return (((v & 0xf0f0f0f0f0f0f0f0) | (((v + 0x0606060606060606) & 0xf0f0f0f0f0f0f0f0) >> 4)) ==
            0x3333333333333333);
  }
  static uint64_t eight_digits_value(uint64_t v) {
    v = (v & 0x0f0f0f0f0f0f0f0f) * 2561 >> 8;           // pairs
    v = (v & 0x00ff00ff00ff00ff) * 6553601 >> 16;        // groups of four
    return (v & 0x0000ffff0000ffff) * 42949672960001 >> 32;  // all eight
  }
  // Adds the digits at s[i..] to w; returns the index after them.
  static size_t digits(const char* s, size_t i, size_t n, uint64_t& w) {
    while (n - i >= 8) {
      const uint64_t v = load8(s + i);
      if (!eight_digits(v)) break;
      w = w * 100000000 + eight_digits_value(v);
      i += 8;
    }
    while (i < n && is_digit(s[i])) w = w * 10 + static_cast<uint64_t>(s[i++] - '0');
    return i;
  }

  // Digits counted from the first non-zero one of a number whose integer
  // digits are s[int_start..int_end) and whose fraction, if any, ends before
  // `end`: a leading "0" does not count, nor do zeros after "0." (looked for
  // only when it matters).
  static int64_t significant_digits(const char* s, size_t int_start, size_t int_end, size_t end,
                                    int64_t frac_digits) {
    int64_t nsig = static_cast<int64_t>(int_end - int_start) - (s[int_start] == '0') + frac_digits;
    if (nsig > 19 && s[int_start] == '0')
      for (size_t k = int_end + 1; k < end && s[k] == '0'; ++k) --nsig;
    return nsig;
  }

  // Reads the exponent's digits at s[i..] into `exp`; returns the index
  // after them. Saturates far beyond any digit count a text can hold, so
  // that a magnitude computed from it stays exact in sign.
  static size_t exponent_digits(const char* s, size_t i, size_t n, int64_t& exp) {
    for (; i < n && is_digit(s[i]); ++i)
      if (exp < (int64_t{1} << 58)) exp = exp * 10 + (s[i] - '0');
    return i;
  }

  // The decimal exponent of the first non-zero digit of a number whose
  // integer digits are s[int_start..int_end), whose fraction (if any) follows
  // a point and ends before `end`, scaled by 10^exp: negative exactly when
  // the magnitude is below 1. A zero number counts as below 1.
  static int64_t decimal_order(const char* s, size_t int_start, size_t int_end, size_t end, int64_t exp) {
    if (s[int_start] != '0') return static_cast<int64_t>(int_end - int_start) - 1 + exp;
    if (int_end < end && s[int_end] == '.')
      for (size_t k = int_end + 1; k < end && is_digit(s[k]); ++k)
        if (s[k] != '0') return -static_cast<int64_t>(k - int_end) + exp;
    return -1;
  }

  // Validates a number and reads it on the way: the significant digits are
  // gathered into an integer while there are at most 19 of them, and the
  // common float then takes one table multiplication (text::decimal_to_f64);
  // anything else goes through from_chars.
  void number() {
    uint32_t idx = push(TreeKind::U64);
    // A local index: the compiler must otherwise store i_ after every digit
    // (a char read may alias it). i_ is brought up to date before failing.
    // Signs and whether a number is below 1 are data, so they are handled
    // without branches where that is cheap.
    const char* const s = s_.data();
    const size_t n = s_.size();
    const size_t start = i_;
    const bool neg = s[start] == '-';
    size_t i = start + neg;
    if (i >= n) fail_here_at(i, "EOF while parsing a value");
    uint64_t w = 0;  // the digits, exact while there are at most 19 from the first non-zero one
    const size_t int_start = i;
    i = digits(s, i, n, w);
    const size_t int_end = i;
    if (int_end == int_start) fail_peek_at(i, "invalid number");
    if (s[int_start] == '0' && int_end - int_start > 1) fail_peek_at(int_start + 1, "invalid number");
    bool is_float = false;
    int64_t frac_digits = 0;
    if (i < n && s[i] == '.') {
      is_float = true;
      ++i;
      if (i >= n) fail_here_at(i, "EOF while parsing a value");
      if (!is_digit(s[i])) fail_peek_at(i, "invalid number");
      i = digits(s, i, n, w);
      frac_digits = static_cast<int64_t>(i - (int_end + 1));
    }
    const int64_t nsig = significant_digits(s, int_start, int_end, i, frac_digits);
    bool neg_exp = false;
    int64_t exp = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      is_float = true;
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')) neg_exp = s[i++] == '-';
      if (i >= n) fail_here_at(i, "EOF while parsing a value");
      if (!is_digit(s[i])) fail_peek_at(i, "invalid number");
      i = exponent_digits(s, i, n, exp);
    }
    i_ = i;
    TreeNode& nd = t_.nodes[idx];
    nd.end = i_;
    if (!is_float) {
      uint64_t v = w;
      bool fits = nsig <= 19;
      if (!fits) {
        auto r = std::from_chars(s + start + (neg ? 1 : 0), s + int_end, v);
        fits = r.ec == std::errc();
      }
      if (fits) {
        if (!neg) {
          nd.kind = TreeKind::U64;
          nd.u = v;
          return;
        }
        if (v == 0) {  // -0 is a float, as in the reference JSON readers
          nd.kind = TreeKind::F64;
          nd.f = -0.0;
          return;
        }
        if (v <= static_cast<uint64_t>(INT64_MAX) + 1) {
          nd.kind = TreeKind::I64;
          nd.i = static_cast<int64_t>(0 - v);
          return;
        }
      }
      // Too large for an integer: read as a float.
    }
    double d = 0;
    if (nsig <= 19 && text::decimal_to_f64(w, (neg_exp ? -exp : exp) - frac_digits, d)) {
      nd.kind = TreeKind::F64;
      nd.f = std::copysign(d, neg ? -1.0 : 1.0);
      return;
    }
    auto r = std::from_chars(s + start, s + i_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // The magnitude, not the written exponent's sign, tells the two apart:
      // 1000...e-10 can overflow and 0.000...5 can underflow.
      if (decimal_order(s, int_start, int_end, i, neg_exp ? -exp : exp) < 0) {
        d = neg ? -0.0 : 0.0;  // underflow reads as zero
      } else {
        fail_at("number out of range", i_);
      }
    } else if (r.ec != std::errc()) {
      fail_here("invalid number");
    }
    if (!std::isfinite(d)) fail_at("number out of range", i_);
    nd.kind = TreeKind::F64;
    nd.f = d;
  }

  std::string_view s_;
  Tree& t_;
  bool pack_floats_;
  size_t i_ = 0;
  int depth_;
};

// ================================================================ MessagePack scan

class MpScanner {
 public:
  MpScanner(std::string_view s, Tree& t, bool pack_floats) : s_(s), t_(t), pack_floats_(pack_floats) {}
  void run() { value(); }

 private:
  [[noreturn]] static void fail(const char* m) { throw DeError{m}; }

  uint64_t take(int bytes) {
    if (s_.size() - i_ < static_cast<size_t>(bytes)) fail("unexpected end of MessagePack data");
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = (v << 8) | static_cast<uint8_t>(s_[i_++]);
    return v;
  }

  uint32_t push(TreeKind k, uint8_t marker) {  // in place, as for JSON
    TreeNode& n = t_.nodes.emplace_back();
    n.kind = k;
    n.marker = marker;
    n.pos = i_ - 1;
    return static_cast<uint32_t>(t_.nodes.size() - 1);
  }

  void blob(TreeKind k, uint8_t marker, uint64_t len) {
    if (s_.size() - i_ < len) fail("unexpected end of MessagePack data");
    uint32_t idx = push(k, marker);
    TreeNode& n = t_.nodes[idx];
    n.off = t_.bytes.size();
    n.len = static_cast<uint32_t>(len);
    std::string_view b = s_.substr(i_, len);
    if (k == TreeKind::Str && !text::valid_utf8(b)) n.flags |= TreeNode::kBadUtf8;
    t_.bytes.append(b);
    i_ += len;
  }

  void container(TreeKind k, uint8_t marker, uint64_t count) {
    // Every element takes at least one byte: a count beyond the remaining
    // input is refused before anything is built from it.
    uint64_t need = k == TreeKind::Map ? count * 2 : count;
    if (count > s_.size() || need > s_.size() - i_) fail("unexpected end of MessagePack data");
    if (--depth_ == 0) fail("depth limit exceeded");
    uint32_t idx = push(k, marker);
    if (k == TreeKind::Seq && pack_floats_ && all_f64(count)) {
      TreeNode& n = t_.nodes[idx];
      n.flags = TreeNode::kPackedF64;
      n.len = static_cast<uint32_t>(count);
      n.end = i_;
      n.next = idx + 1;
      i_ += count * 9;
      ++depth_;
      return;
    }
    for (uint64_t e = 0; e < need; ++e) value();
    TreeNode& n = t_.nodes[idx];
    n.len = static_cast<uint32_t>(count);
    n.next = t_.nodes.size();
    ++depth_;
  }

  // Whether the next `count` elements are all float 64 (nine bytes each) and
  // enough of them to be worth keeping packed.
  bool all_f64(uint64_t count) const {
    if (count < kMinPackedFloats || count > (s_.size() - i_) / 9) return false;
    const char* p = s_.data() + i_;
    for (uint64_t e = 0; e < count; ++e)
      if (static_cast<uint8_t>(p[e * 9]) != 0xcb) return false;
    return true;
  }

  void value() {
    if (i_ >= s_.size()) fail("unexpected end of MessagePack data");
    uint8_t m = static_cast<uint8_t>(s_[i_++]);
    if (m <= 0x7f) {
      t_.nodes[push(TreeKind::U64, m)].u = m;
    } else if (m >= 0xe0) {
      t_.nodes[push(TreeKind::I64, m)].i = static_cast<int8_t>(m);
    } else if ((m & 0xf0) == 0x80) {
      container(TreeKind::Map, m, m & 0x0f);
    } else if ((m & 0xf0) == 0x90) {
      container(TreeKind::Seq, m, m & 0x0f);
    } else if ((m & 0xe0) == 0xa0) {
      blob(TreeKind::Str, m, m & 0x1f);
    } else {
      switch (m) {
        case 0xc0: push(TreeKind::Null, m); break;
        case 0xc2: t_.nodes[push(TreeKind::Bool, m)].b = false; break;
        case 0xc3: t_.nodes[push(TreeKind::Bool, m)].b = true; break;
        case 0xc4: blob(TreeKind::Bin, m, take(1)); break;
        case 0xc5: blob(TreeKind::Bin, m, take(2)); break;
        case 0xc6: blob(TreeKind::Bin, m, take(4)); break;
        case 0xc7: ext(m, take(1)); break;
        case 0xc8: ext(m, take(2)); break;
        case 0xc9: ext(m, take(4)); break;
        case 0xca: {
          uint32_t bits = static_cast<uint32_t>(take(4));
          float f;
          std::memcpy(&f, &bits, 4);
          t_.nodes[push(TreeKind::F64, m)].f = f;
          break;
        }
        case 0xcb: {
          uint64_t bits = take(8);
          double d;
          std::memcpy(&d, &bits, 8);
          t_.nodes[push(TreeKind::F64, m)].f = d;
          break;
        }
        case 0xcc: t_.nodes[push(TreeKind::U64, m)].u = take(1); break;
        case 0xcd: t_.nodes[push(TreeKind::U64, m)].u = take(2); break;
        case 0xce: t_.nodes[push(TreeKind::U64, m)].u = take(4); break;
        case 0xcf: t_.nodes[push(TreeKind::U64, m)].u = take(8); break;
        case 0xd0: signed_int(m, static_cast<int8_t>(take(1))); break;
        case 0xd1: signed_int(m, static_cast<int16_t>(take(2))); break;
        case 0xd2: signed_int(m, static_cast<int32_t>(take(4))); break;
        case 0xd3: signed_int(m, static_cast<int64_t>(take(8))); break;
        case 0xd4: ext(m, 1); break;
        case 0xd5: ext(m, 2); break;
        case 0xd6: ext(m, 4); break;
        case 0xd7: ext(m, 8); break;
        case 0xd8: ext(m, 16); break;
        case 0xd9: blob(TreeKind::Str, m, take(1)); break;
        case 0xda: blob(TreeKind::Str, m, take(2)); break;
        case 0xdb: blob(TreeKind::Str, m, take(4)); break;
        case 0xdc: container(TreeKind::Seq, m, take(2)); break;
        case 0xdd: container(TreeKind::Seq, m, take(4)); break;
        case 0xde: container(TreeKind::Map, m, take(2)); break;
        case 0xdf: container(TreeKind::Map, m, take(4)); break;
        default: fail("reserved MessagePack marker 0xc1");
      }
    }
  }

  void signed_int(uint8_t m, int64_t v) {
    uint32_t idx = push(v >= 0 ? TreeKind::U64 : TreeKind::I64, m);
    if (v >= 0)
      t_.nodes[idx].u = static_cast<uint64_t>(v);
    else
      t_.nodes[idx].i = v;
  }

  void ext(uint8_t m, uint64_t len) {
    int8_t type = static_cast<int8_t>(take(1));
    blob(TreeKind::Ext, m, len);
    t_.nodes.back().ext_type = type;
  }

  std::string_view s_;
  Tree& t_;
  bool pack_floats_;
  size_t i_ = 0;
  int depth_ = 1024;
};

// The node array of a large document is written once, start to end: with
// 2 MiB pages that takes one page fault per 2 MiB instead of one per 4 KiB
// (about a third of a large scan's time otherwise).
void advise_huge_pages(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);  // only advice: failure is harmless
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace

Result<Tree, std::string> scan_json(std::string_view text, bool pack_floats, int envelope) {
  Tree t;
  t.format = Format::Json;
  t.source = text;
  // Most documents hold about one node per 8 bytes of text.
  t.nodes.reserve(text.size() / 8 + 4);
  advise_huge_pages(t.nodes.data(), t.nodes.capacity() * sizeof(TreeNode));
  try {
    JsonScanner(text, t, pack_floats, envelope).run();
  } catch (DeError& e) {
    return std::move(e.msg);
  }
  return t;
}

Result<Tree, std::string> scan_msgpack(std::string_view bytes, bool pack_floats) {
  Tree t;
  t.format = Format::MsgPack;
  t.source = bytes;
  t.nodes.reserve(bytes.size() / 9 + 4);
  advise_huge_pages(t.nodes.data(), t.nodes.capacity() * sizeof(TreeNode));
  try {
    MpScanner(bytes, t, pack_floats).run();
  } catch (DeError& e) {
    return std::move(e.msg);
  }
  return t;
}

// ================================================================ De

void De::unpack() { throw Unpack{}; }

void De::append_packed_f64(uint32_t i, std::vector<double>& out) const {
  const TreeNode& n = t_->nodes[i];
  if (t_->format == Format::Json) {
    const double* f = t_->floats.data() + n.end;
    out.insert(out.end(), f, f + n.len);
    return;
  }
  const char* p = t_->source.data() + n.end;
  const size_t at = out.size();
  out.resize(at + n.len);
  double* d = out.data() + at;
  for (uint32_t e = 0; e < n.len; ++e, p += 9) {
    uint64_t bits;
    std::memcpy(&bits, p + 1, 8);
    if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
    std::memcpy(d + e, &bits, 8);
  }
}

std::string De::found(uint32_t i) const {
  const TreeNode& n = node(i);
  std::string s;
  switch (n.kind) {
    case TreeKind::Null: return mode_ == Mode::JsonDirect || mode_ == Mode::JsonTree ? "null" : "unit value";
    case TreeKind::Bool: return n.b ? "boolean `true`" : "boolean `false`";
    case TreeKind::U64:
      s = "integer `";
      text::append_u64(s, n.u);
      s += "`";
      return s;
    case TreeKind::I64:
      s = "integer `";
      text::append_i64(s, n.i);
      s += "`";
      return s;
    case TreeKind::F64: return "floating point `" + text::plain_f64(n.f) + "`";
    case TreeKind::Str:
      if (n.flags & TreeNode::kBadUtf8) return "byte array";
      s = "string ";
      text::append_debug_str(s, str(i));
      return s;
    case TreeKind::Bin: return "byte array";
    case TreeKind::Seq: return "sequence";
    case TreeKind::Map: return "map";
    case TreeKind::Ext: return "newtype struct";
  }
  return s;
}

void De::fail(std::string msg, uint32_t i, At at) const {
  if (mode_ != Mode::JsonDirect || i == kAbsent) throw DeError{std::move(msg)};
  const TreeNode& n = node(i);
  uint64_t p = 0;
  switch (at) {
    case At::End: p = n.end; break;
    case At::Open: p = n.pos; break;
    // The closer's own column: the failure is known once it is reached.
    case At::Close: p = n.end + 1; break;
    case At::Peek: p = n.pos + 1; break;
  }
  throw DeError{with_pos(std::move(msg), t_->source, p)};
}

namespace {
At found_at(TreeKind k) { return (k == TreeKind::Seq || k == TreeKind::Map) ? At::Open : At::End; }
}  // namespace

void De::invalid_type(uint32_t i, std::string_view expected) const {
  invalid_type_found(found(i), expected, i, found_at(kind(i)));
}

void De::invalid_type_found(std::string_view f, std::string_view expected, uint32_t i, At at) const {
  std::string m = "invalid type: ";
  m += f;
  m += ", expected ";
  m += expected;
  fail(std::move(m), i, at);
}

void De::invalid_value(uint32_t i, std::string_view expected) const {
  invalid_value_found(found(i), expected, i, found_at(kind(i)));
}

void De::invalid_value_found(std::string_view f, std::string_view expected, uint32_t i, At at) const {
  std::string m = "invalid value: ";
  m += f;
  m += ", expected ";
  m += expected;
  fail(std::move(m), i, at);
}

void De::invalid_length(uint64_t n, std::string_view expected, uint32_t container) const {
  std::string m = "invalid length ";
  text::append_u64(m, n);
  m += ", expected ";
  m += expected;
  fail(std::move(m), container, At::Close);
}

void De::missing_field(std::string_view name, uint32_t container) const {
  fail("missing field `" + std::string(name) + "`", container, At::Close);
}

void De::duplicate_field(std::string_view name, uint32_t key) const {
  fail("duplicate field `" + std::string(name) + "`", key, At::End);
}

void De::unknown_variant(std::string_view given, std::span<const std::string_view> names, uint32_t i) const {
  fail("unknown variant `" + std::string(given) + "`, expected " + expected_variants(names), i, At::End);
}

uint64_t De::read_u64(uint32_t i, std::string_view expected, uint64_t max) const {
  const TreeNode& n = node(i);
  if (n.kind == TreeKind::U64) {
    if (n.u > max) invalid_value(i, expected);
    return n.u;
  }
  if (n.kind == TreeKind::I64) invalid_value(i, expected);
  invalid_type(i, expected);
}

int64_t De::read_i64(uint32_t i, std::string_view expected) const {
  const TreeNode& n = node(i);
  if (n.kind == TreeKind::I64) return n.i;
  if (n.kind == TreeKind::U64) {
    if (n.u > static_cast<uint64_t>(INT64_MAX)) invalid_value(i, expected);
    return static_cast<int64_t>(n.u);
  }
  invalid_type(i, expected);
}

double De::read_f64(uint32_t i, std::string_view expected) const {
  const TreeNode& n = node(i);
  switch (n.kind) {
    case TreeKind::F64: return n.f;
    case TreeKind::U64: return static_cast<double>(n.u);
    case TreeKind::I64: return static_cast<double>(n.i);
    default: invalid_type(i, expected);
  }
}

float De::read_f32(uint32_t i) const {
  const TreeNode& n = node(i);
  if (n.kind == TreeKind::U64) return static_cast<float>(n.u);
  if (n.kind == TreeKind::I64) return static_cast<float>(n.i);
  const double d = read_f64(i, "f32");
  // Halfway between FLT_MAX and the next power of two rounds to infinity;
  // a plain conversion would be undefined beyond the range.
  static const double kOverflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  if (std::fabs(d) >= kOverflow) return d < 0 ? -INFINITY : INFINITY;
  if (std::fabs(d) > static_cast<double>(FLT_MAX)) return d < 0 ? -FLT_MAX : FLT_MAX;
  return static_cast<float>(d);
}

bool De::read_bool(uint32_t i) const {
  const TreeNode& n = node(i);
  if (n.kind != TreeKind::Bool) invalid_type(i, "a boolean");
  return n.b;
}

std::string_view De::read_str(uint32_t i, std::string_view expected) const {
  const TreeNode& n = node(i);
  if (n.kind == TreeKind::Str) {
    if (n.flags & TreeNode::kBadUtf8) invalid_value_found("byte array", expected, i, At::End);
    return str(i);
  }
  if (n.kind == TreeKind::Bin && mode_ == Mode::MsgPack) {
    if (!text::valid_utf8(str(i))) invalid_value_found("byte array", expected, i, At::End);
    return str(i);
  }
  invalid_type(i, expected);
}

std::string expected_variants(std::span<const std::string_view> names) {
  std::string s;
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  s = "one of ";
  for (size_t k = 0; k < names.size(); ++k) {
    if (k) s += ", ";
    s += "`";
    s += names[k];
    s += "`";
  }
  return s;
}

std::string elements_in_sequence(uint64_t n) {
  if (n == 1) return "1 element in sequence";
  return std::to_string(n) + " elements in sequence";
}

bool index_width_ok(const TreeNode& n) {
  if (n.kind != TreeKind::U64) return false;
  if (n.marker == 0) return true;  // JSON integer
  return n.marker <= 0x7f || n.marker == 0xcc || n.marker == 0xcf;
}

void read_fields(const De& de, uint32_t i, std::string_view expecting, std::span<const Field> fields,
                 uint32_t* out, std::string_view skip_key, uint32_t seq_skip) {
  read_fields_visiting(de, i, expecting, fields, out, nullptr, skip_key, seq_skip);
}

void read_fields_visiting(const De& de, uint32_t i, std::string_view expecting, std::span<const Field> fields,
                          uint32_t* out, const FieldVisitor* visit, std::string_view skip_key, uint32_t seq_skip) {
  const size_t nf = fields.size();
  for (size_t k = 0; k < nf; ++k) out[k] = kAbsent;
  const TreeNode& n = de.node(i);
  if (n.kind == TreeKind::Seq) {
    uint32_t c = i + 1;
    for (uint32_t k = 0; k < seq_skip && k < n.len; ++k) c = de.next(c);
    uint32_t given = n.len > seq_skip ? n.len - seq_skip : 0;
    for (size_t k = 0; k < nf; ++k) {
      if (k >= given) {
        if (fields[k].presence == Presence::Defaulted) continue;
        std::string exp(expecting);
        exp += " with ";
        exp += nf == 1 ? "1 element" : std::to_string(nf) + " elements";
        de.invalid_length(k, exp, i);
      }
      out[k] = c;
      if (visit) (*visit)(k, c);
      c = de.next(c);
    }
    if (given > nf) de.invalid_length(given, elements_in_sequence(nf), i);
    return;
  }
  if (n.kind != TreeKind::Map) de.invalid_type(i, expecting);
  de.for_each_member(i, [&](uint32_t key, uint32_t val) {
    const TreeNode& kn = de.node(key);
    size_t slot = nf;  // unknown
    if (de.is_name(key)) {
      std::string_view name = de.str(key);
      if (!skip_key.empty() && name == skip_key) return;
      for (size_t k = 0; k < nf; ++k)
        if (fields[k].name == name) {
          slot = k;
          break;
        }
    } else if (de.is_msgpack() && kn.kind == TreeKind::U64 && index_width_ok(kn)) {
      if (kn.u < nf) slot = static_cast<size_t>(kn.u);
    } else {
      de.invalid_type(key, "field identifier");
    }
    if (slot == nf) return;
    if (out[slot] != kAbsent) de.duplicate_field(fields[slot].name, key);
    out[slot] = val;
    if (visit) (*visit)(slot, val);
  });
  for (size_t k = 0; k < nf; ++k)
    if (out[k] == kAbsent && fields[k].presence == Presence::Required) de.missing_field(fields[k].name, i);
}

uint32_t read_variant(const De& de, uint32_t i, std::span<const std::string_view> names, bool allow_index) {
  const TreeNode& n = de.node(i);
  if (de.is_name(i)) {
    std::string_view s = de.str(i);
    for (size_t k = 0; k < names.size(); ++k)
      if (names[k] == s) return static_cast<uint32_t>(k);
    de.unknown_variant(n.kind == TreeKind::Bin || (n.flags & TreeNode::kBadUtf8) ? text::lossy_utf8(s) : std::string(s),
                       names, i);
  }
  if (allow_index && index_width_ok(n)) {
    if (n.u < names.size()) return static_cast<uint32_t>(n.u);
    de.invalid_value(i, "variant index 0 <= i < " + std::to_string(names.size()));
  }
  de.invalid_type(i, "variant identifier");
}

uint32_t read_internal_tag(const De& de, uint32_t i, std::string_view tag_key, std::string_view union_name,
                           std::span<const std::string_view> names, bool allow_index) {
  const TreeNode& n = de.node(i);
  if (n.kind == TreeKind::Seq) {
    if (n.len == 0) de.missing_field(tag_key, i);
    return read_variant(de, i + 1, names, allow_index);
  }
  if (n.kind != TreeKind::Map) de.invalid_type(i, "internally tagged enum " + std::string(union_name));
  uint32_t tag = kAbsent;
  uint32_t index = 0;
  de.for_each_member(i, [&](uint32_t key, uint32_t val) {
    if (de.is_name(key) && de.str(key) == tag_key) {
      if (tag != kAbsent) de.duplicate_field(tag_key, key);
      // Read at once: a bad first tag is reported before a second one.
      index = read_variant(de, val, names, allow_index);
      tag = val;
    }
  });
  if (tag == kAbsent) de.missing_field(tag_key, i);
  return index;
}

uint32_t read_external_tag(const De& de, uint32_t i, std::span<const std::string_view> names, bool allow_index,
                           uint32_t& payload) {
  const TreeNode& n = de.node(i);
  if (n.kind == TreeKind::Str) {
    payload = kAbsent;
    return read_variant(de, i, names, allow_index);
  }
  if (n.kind != TreeKind::Map) de.invalid_type(i, "string or map");
  if (n.len != 1) de.invalid_value_found("map", "map with a single key", i, At::Open);
  const uint32_t key = i + 1;
  payload = de.next(key);
  return read_variant(de, key, names, allow_index);
}

void read_unit_payload(const De& de, uint32_t payload) {
  if (payload == kAbsent) return;
  const TreeNode& v = de.node(payload);
  if (v.kind == TreeKind::Null || (v.kind == TreeKind::Map && v.len == 0)) return;
  de.invalid_type(payload, "unit");
}

}  // namespace vela::core
