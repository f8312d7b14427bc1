// The float printer and reader against the standard library: every printed
// float must carry exactly the shortest round-trip digits std::to_chars picks,
// and every decimal read must be the correctly rounded double from_chars gives.
#include "core/text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/encoding.h"

namespace vela::core {
namespace {

double from_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
uint64_t to_bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// Shortest digits and decimal exponent from std::to_chars.
struct RefDigits {
  bool neg;
  std::string digits;
  int exp;  // of the first digit
};

RefDigits ref_digits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  RefDigits d{s[0] == '-', "", 0};
  size_t e = s.find('e');
  for (size_t k = d.neg ? 1 : 0; k < e; ++k)
    if (s[k] != '.') d.digits.push_back(s[k]);
  d.exp = std::stoi(s.substr(e + 1));
  return d;
}

std::string ref_plain(const RefDigits& d) {
  std::string out = d.neg ? "-" : "";
  int nd = static_cast<int>(d.digits.size());
  if (d.exp < 0) return out + "0." + std::string(static_cast<size_t>(-d.exp - 1), '0') + d.digits;
  if (d.exp + 1 >= nd) return out + d.digits + std::string(static_cast<size_t>(d.exp + 1 - nd), '0') + ".0";
  return out + d.digits.substr(0, static_cast<size_t>(d.exp + 1)) + "." + d.digits.substr(static_cast<size_t>(d.exp + 1));
}

std::string ref_scientific(const RefDigits& d, bool plus) {
  std::string out = d.neg ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  out += "e";
  if (d.exp >= 0 && plus) out += "+";
  return out + std::to_string(d.exp);
}

// The JSON notation spelled out from the reference digits.
std::string ref_json(double v) {
  if (!std::isfinite(v)) return "null";
  RefDigits d = ref_digits(v);
  if (v == 0) return d.neg ? "-0.0" : "0.0";
  return d.exp >= -5 && d.exp <= 15 ? ref_plain(d) : ref_scientific(d, true);
}

std::string ref_debug(double v) {
  RefDigits d = ref_digits(v);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-4 || a >= 1e16)) return ref_scientific(d, false);
  if (v == 0) return d.neg ? "-0.0" : "0.0";
  return ref_plain(d);
}

std::string json(double v) {
  std::string s;
  text::append_json_f64(s, v);
  return s;
}

// Doubles where shortest-digit searches go wrong: the ends of the range,
// subnormals, powers of two (a narrower gap below), the 2^53 and 10^15/10^16
// borders of the notation, ties and near-ties of decimal rounding.
TEST(FloatText, JsonTrickyCases) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {5e-324, "5e-324"},
      {1e-323, "1e-323"},
      {1.5e-323, "1.5e-323"},
      {3e-310, "3e-310"},
      {2.225073858507201e-308, "2.225073858507201e-308"},  // largest subnormal
      {2.2250738585072014e-308, "2.2250738585072014e-308"},  // smallest normal, 2^-1022
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MAX, "-1.7976931348623157e+308"},
      {std::ldexp(1.0, 1023), "8.98846567431158e+307"},
      {std::ldexp(1.0, 60), "1.152921504606847e+18"},
      {std::ldexp(1.0, -1), "0.5"},
      {9007199254740991.0, "9007199254740991.0"},  // 2^53 - 1
      {9007199254740992.0, "9007199254740992.0"},  // 2^53
      {9007199254740994.0, "9007199254740994.0"},  // 2^53 + 2
      {999999999999999.9, "999999999999999.9"},
      {1e15, "1000000000000000.0"},
      {1000000000000000.5, "1000000000000000.5"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {10000000000000002.0, "1.0000000000000002e+16"},
      {1e22, "1e+22"},
      {1e23, "1e+23"},
      {1e-5, "0.00001"},
      {1.23e-5, "0.0000123"},
      {-1.23e-5, "-0.0000123"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {5e-6, "5e-6"},
      {1e-7, "1e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.0 / 3, "0.6666666666666666"},
      {4.35, "4.35"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {NAN, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(c.v), c.text) << c.v;
    if (std::isfinite(c.v)) EXPECT_EQ(json(c.v), ref_json(c.v)) << c.v;
  }
}

// Random doubles of every kind against the reference, each also read back
// through the JSON scanner to the same bits.
TEST(FloatText, MatchesReferenceAndReadsBack) {
  std::mt19937_64 rng(20240611);
  std::normal_distribution<double> gauss;
  auto check = [&](double v) {
    if (!std::isfinite(v)) return;  // neighbours of the extremes
    const std::string s = json(v);
    ASSERT_EQ(s, ref_json(v)) << std::hexfloat << v;
    ASSERT_EQ(text::debug_f64(v), ref_debug(v)) << std::hexfloat << v;
    if (v != 0) ASSERT_EQ(text::plain_f64(v), ref_plain(ref_digits(v))) << std::hexfloat << v;
    auto tree = scan_json(s);
    ASSERT_TRUE(tree.ok()) << s;
    const TreeNode& n = tree->nodes[0];
    double back = n.kind == TreeKind::F64 ? n.f : n.kind == TreeKind::U64 ? double(n.u) : double(n.i);
    ASSERT_EQ(to_bits(back), to_bits(v)) << s;
  };
  for (int k = 0; k < 100000; ++k) {
    uint64_t bits = rng();
    check(from_bits(bits));  // any bit pattern
    check(gauss(rng) * std::pow(10.0, static_cast<int>(rng() % 40) - 20));
    check(std::ldexp(static_cast<double>(rng() % 100000 + 1), static_cast<int>(rng() % 2100) - 1100));
    check(from_bits(rng() % (uint64_t{1} << 53)));  // subnormals and the smallest normals
  }
  // Short decimals and their neighbours: the candidates sit on interval bounds.
  for (int k = 0; k < 50000; ++k) {
    std::string dec = std::to_string(rng() % 100000000) + "e" + std::to_string(static_cast<int>(rng() % 640) - 330);
    double d;
    auto r = std::from_chars(dec.data(), dec.data() + dec.size(), d);
    if (r.ec != std::errc() || d == 0 || std::isinf(d)) continue;
    for (int o = -1; o <= 1; ++o) check(from_bits(to_bits(d) + o));
  }
  // Every power of two with its neighbours (and the ends of the range).
  for (int e = -1074; e <= 1023; ++e)
    for (int o = -2; o <= 2; ++o) check(from_bits(to_bits(std::ldexp(1.0, e)) + static_cast<uint64_t>(o)));
}

// A 32-bit float's debug text keeps its own shortest digits, never the
// widened double's, and switches to the exponent form at the same bounds as
// the 64-bit debug form.
TEST(FloatText, DebugF32UsesTheFloatsOwnDigits) {
  const std::vector<std::pair<float, std::string>> cases = {
      {0.1f, "0.1"},       {-0.0f, "-0.0"},          {0.0001f, "0.0001"},
      {9.9e-5f, "9.9e-5"}, {1e16f, "1e16"},          {9.999999e15f, "9999999000000000.0"},
      {1e-45f, "1e-45"},   {16777216.0f, "16777216.0"}, {-3.4028235e38f, "-3.4028235e38"},
      {NAN, "NaN"},        {-INFINITY, "-inf"},
  };
  for (const auto& [v, want] : cases) {
    std::string got;
    text::append_debug_f32(got, v);
    EXPECT_EQ(got, want) << want;
  }
}

TEST(FloatText, ListWriterJoinsItems) {
  const std::vector<double> vs = {1.0, -0.5, NAN, 1e300, 5e-324, -0.0, 0.1, 123456789.0, 1e-7};
  std::string joined;
  for (size_t k = 0; k < vs.size(); ++k) {
    if (k) joined += ',';
    joined += json(vs[k]);
  }
  std::string buf(vs.size() * text::kJsonF64ListItem + text::kJsonF64Max, '\0');
  char* end = text::write_json_f64_list(buf.data(), vs.data(), vs.size());
  EXPECT_EQ(std::string(buf.data(), end), joined);
}

// The reader's table path against from_chars, on decimals of 1 to 19 digits
// across and beyond the double range; where it declines, from_chars decides.
TEST(FloatText, DecimalToF64IsCorrectlyRounded) {
  std::mt19937_64 rng(7);
  int decided = 0;
  for (int k = 0; k < 200000; ++k) {
    int nd = 1 + static_cast<int>(rng() % 19);
    uint64_t w = 0;
    for (int i = 0; i < nd; ++i) w = w * 10 + rng() % 10;
    int64_t q = static_cast<int64_t>(rng() % 700) - 360;
    double got;
    if (!text::decimal_to_f64(w, q, got)) continue;
    ++decided;
    std::string s = std::to_string(w) + "e" + std::to_string(q);
    double want;
    auto r = std::from_chars(s.data(), s.data() + s.size(), want);
    ASSERT_EQ(r.ec, std::errc()) << s;
    ASSERT_EQ(to_bits(got), to_bits(want)) << s;
  }
  EXPECT_GT(decided, 100000);
  // Exact halfway cases are left to the full conversion.
  double d;
  EXPECT_FALSE(text::decimal_to_f64(9007199254740993, 0, d));  // 2^53 + 1
}

// JSON numbers of every shape through the scanner, against from_chars.
TEST(FloatText, ScannerReadsNumbersLikeFromChars) {
  std::mt19937_64 rng(11);
  auto digits = [&](int k, bool lead) {
    std::string s;
    for (int i = 0; i < k; ++i) s.push_back(static_cast<char>('0' + (i == 0 && lead ? 1 + rng() % 9 : rng() % 10)));
    return s;
  };
  for (int k = 0; k < 100000; ++k) {
    std::string t = rng() % 2 ? "-" : "";
    t += rng() % 4 == 0 ? "0" : digits(1 + static_cast<int>(rng() % 22), true);
    if (rng() % 2) t += "." + std::string(rng() % 3 ? 0 : rng() % 8, '0') + digits(1 + static_cast<int>(rng() % 22), false);
    if (rng() % 3 == 0) {
      t += rng() % 2 ? "e" : "E";
      t += std::string(rng() % 2 ? "" : rng() % 2 ? "+" : "-");
      t += std::to_string(rng() % (rng() % 2 ? 30 : 400));
    }
    double want;
    auto r = std::from_chars(t.data(), t.data() + t.size(), want);
    auto tree = scan_json(t);
    if (r.ec == std::errc::result_out_of_range || !std::isfinite(want)) continue;  // range errors: other tests
    ASSERT_TRUE(tree.ok()) << t << ": " << tree.error();
    const TreeNode& n = tree->nodes[0];
    if (n.kind == TreeKind::F64) {
      ASSERT_EQ(to_bits(n.f), to_bits(want)) << t;
    } else {
      ASSERT_EQ(n.kind == TreeKind::U64 ? std::to_string(n.u) : std::to_string(n.i), t);
    }
  }
}

}  // namespace
}  // namespace vela::core
