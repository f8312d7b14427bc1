/*
 * Converts between UtcTime, which holds seconds from 1970-01-01 UTC plus nanoseconds, and RFC 3339
 * text. The parser is a Scanner whose steps throw ParseFail with a fixed reason. parse_rfc3339
 * turns that into an error Result, and read_datetime reports it through the De reader. Dates map
 * to day counts through days_from_civil and back through civil_from_days.
 */
#include "core/datetime.h"

#include "core/text.h"

namespace vela::core {

namespace {

constexpr int64_t kMaxYear = 262143;  // the widest calendar the readers accept

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day ends a year; eras are 400-year blocks, floored
  // for negative years. Trace for 1970-01-01: y=1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4*146097+135080-719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

Civil civil_from_days(int64_t z) {
  // This is the inverse of days_from_civil, with the same March-based years, so January and
  // February belong to the next calendar year. Example: z = 0 gives 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// This also holds for negative years: -4 % 4 is 0 and -4 % 100 is -4, so year -4 is a leap year.
bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Digits are built in reverse in buf, which fits any uint64_t. width is a minimum, so a longer
// number is never cut.
void append_padded(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (int k = n; k < width; ++k) out.push_back('0');
  while (n) out.push_back(buf[--n]);
}

constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTooLong = "trailing input";

struct ParseFail {
  const char* reason;
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return p_ >= s_.size(); }
  char peek() const { return s_[p_]; }
  void advance() { ++p_; }

  // Exactly `n` digits.
  uint64_t digits(int n) {
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) throw ParseFail{kTooShort};
      char c = peek();
      if (c < '0' || c > '9') throw ParseFail{kInvalid};
      v = v * 10 + static_cast<uint64_t>(c - '0');
      advance();
    }
    return v;
  }

  void literal(char c) {
    if (at_end()) throw ParseFail{kTooShort};
    if (peek() != c) throw ParseFail{kInvalid};
    advance();
  }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  std::string_view rest() const { return s_.substr(p_); }
  void skip(size_t n) { p_ += n; }

 private:
  std::string_view s_;
  size_t p_ = 0;
};

int64_t parse_year(Scanner& sc) {
  if (sc.at_end()) throw ParseFail{kTooShort};
  // Without a sign the year is exactly four digits. With a sign it is at least four, and more
  // digits are taken while the value stays within kMaxYear. Examples: "+12345" gives 12345 and
  // "-0001" gives -1.
  if (sc.peek() != '+' && sc.peek() != '-') return static_cast<int64_t>(sc.digits(4));
  const bool neg = sc.peek() == '-';
  sc.advance();
  int64_t v = static_cast<int64_t>(sc.digits(4));
  while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
    v = v * 10 + (sc.peek() - '0');
    if (v > kMaxYear) throw ParseFail{kOutOfRange};
    sc.advance();
  }
  return neg ? -v : v;
}

UtcTime parse(std::string_view text) {
  Scanner sc(text);
  const int64_t year = parse_year(sc);
  sc.literal('-');
  const uint64_t month = sc.digits(2);
  if (month < 1 || month > 12) throw ParseFail{kOutOfRange};
  sc.literal('-');
  const uint64_t day = sc.digits(2);
  if (day < 1 || day > 31) throw ParseFail{kOutOfRange};
  if (sc.at_end()) throw ParseFail{kTooShort};
  if (sc.peek() != 'T' && sc.peek() != 't' && sc.peek() != ' ') throw ParseFail{kInvalid};
  sc.advance();
  const uint64_t hour = sc.digits(2);
  if (hour > 23) throw ParseFail{kOutOfRange};
  sc.literal(':');
  const uint64_t minute = sc.digits(2);
  if (minute > 59) throw ParseFail{kOutOfRange};
  sc.literal(':');
  const uint64_t second = sc.digits(2);
  if (second > 60) throw ParseFail{kOutOfRange};
  uint64_t nanos = 0;
  // Up to nine fraction digits are kept and any later ones are read and dropped; the rest are then
  // scaled to nanoseconds. Example: ".5" gives n = 1, then 5 times 10^8. A dot with no digit
  // fails.
  if (!sc.at_end() && sc.peek() == '.') {
    sc.advance();
    int n = 0;
    while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
      if (n < 9) nanos = nanos * 10 + static_cast<uint64_t>(sc.peek() - '0');
      ++n;
      sc.advance();
    }
    if (n == 0) throw ParseFail{sc.at_end() ? kTooShort : kInvalid};
    for (int k = n; k < 9; ++k) nanos *= 10;
  }
  sc.skip_ws();
  int64_t offset = 0;  // seconds east of UTC
  if (sc.at_end()) throw ParseFail{kTooShort};
  std::string_view rest = sc.rest();
  if (rest[0] == 'Z' || rest[0] == 'z') {
    sc.advance();
  } else if (rest.size() >= 3 && (rest[0] | 0x20) == 'u' && (rest[1] | 0x20) == 't' && (rest[2] | 0x20) == 'c') {
    sc.skip(3);
  } else if (rest[0] == '+' || rest[0] == '-') {
    const bool neg = rest[0] == '-';
    sc.advance();
    const uint64_t oh = sc.digits(2);
    // The colon is optional, so "+0530" and "+05:30" both give 19800 seconds.
    if (!sc.at_end() && sc.peek() == ':') sc.advance();
    const uint64_t om = sc.digits(2);
    if (oh > 23 || om > 59) throw ParseFail{kOutOfRange};
    offset = static_cast<int64_t>(oh * 3600 + om * 60);
    if (neg) offset = -offset;
  } else {
    throw ParseFail{kInvalid};
  }
  sc.skip_ws();
  if (!sc.at_end()) throw ParseFail{kTooLong};

  // The day is checked against its month only after the whole text is read, so a later syntax
  // fault is reported first. Example: 2023-02-29 fails and 2024-02-29 passes.
  if (day > days_in_month(year, static_cast<unsigned>(month))) throw ParseFail{kOutOfRange};
  // A leap second (:60) is kept as the first instant of the next second.
  const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Subtracting the offset turns local time into UTC. Example: 1970-01-01T01:00:00+01:00 gives 0.
  const int64_t secs = days * 86400 + static_cast<int64_t>(hour * 3600 + minute * 60 + second) - offset;
  return UtcTime{secs, static_cast<uint32_t>(nanos)};
}

}  // namespace

UtcTime UtcTime::from_system(std::chrono::system_clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a negative remainder borrows one second. Example: -1 ns
  // becomes secs -1 and nanos 999999999.
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return UtcTime{secs, static_cast<uint32_t>(rem)};
}

UtcTime UtcTime::now() { return from_system(std::chrono::system_clock::now()); }

void write_rfc3339(std::string& out, UtcTime t) {
  // The same borrow as in from_system keeps the second of the day in 0..86399 for instants before
  // 1970.
  int64_t days = t.secs / 86400;
  int64_t sod = t.secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  // Years outside 0..9999 get an explicit sign and at least four digits, which is the form
  // parse_year requires for them.
  if (c.y >= 0 && c.y <= 9999) {
    append_padded(out, static_cast<uint64_t>(c.y), 4);
  } else {
    out.push_back(c.y < 0 ? '-' : '+');
    append_padded(out, static_cast<uint64_t>(c.y < 0 ? -c.y : c.y), 4);
  }
  out.push_back('-');
  append_padded(out, c.m, 2);
  out.push_back('-');
  append_padded(out, c.d, 2);
  out.push_back('T');
  append_padded(out, static_cast<uint64_t>(sod / 3600), 2);
  out.push_back(':');
  append_padded(out, static_cast<uint64_t>(sod / 60 % 60), 2);
  out.push_back(':');
  append_padded(out, static_cast<uint64_t>(sod % 60), 2);
  const uint32_t n = t.nanos;
  if (n != 0) {
    out.push_back('.');
    // The fraction takes 3, 6 or 9 digits, whichever is the shortest that holds it exactly.
    // Examples: 500000000 gives ".500" and 120000 gives ".000120".
    if (n % 1'000'000 == 0)
      append_padded(out, n / 1'000'000, 3);
    else if (n % 1'000 == 0)
      append_padded(out, n / 1'000, 6);
    else
      append_padded(out, n, 9);
  }
  out.push_back('Z');
}

std::string to_rfc3339(UtcTime t) {
  std::string s;
  write_rfc3339(s, t);
  return s;
}

Result<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  try {
    return parse(text);
  } catch (const ParseFail& f) {
    return std::string(f.reason);
  }
}

UtcTime read_datetime(const De& de, uint32_t i) {
  std::string_view s = de.read_str(i, "an RFC 3339 formatted date and time string");
  auto t = parse_rfc3339(s);
  if (!t.ok()) de.fail(std::move(t).error(), i, At::End);
  return t.value();
}

}  // namespace vela::core
