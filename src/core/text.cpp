#include "core/text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <locale.h>
#include <wctype.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

struct CodeRange {
  uint32_t first, last;
};

// Code points a debug text escapes: not printable, or grapheme extenders.
constexpr CodeRange kEscaped[] = {
#include "core/debug_escape_ranges.inc"
};

bool printable(uint32_t cp) {
  const CodeRange* end = kEscaped + sizeof kEscaped / sizeof kEscaped[0];
  const CodeRange* r = std::upper_bound(kEscaped, end, cp, [](uint32_t c, const CodeRange& x) { return c < x.first; });
  return r == kEscaped || cp > (r - 1)->last;
}

// ---------------------------------------------------------------- float digits
//
// Shortest round-trip digits follow the Schubfach method: the rounding
// interval of a double, scaled by the power of ten that makes it at least 1
// and less than 10 wide, holds at most one multiple of 10 (the one-digit-
// shorter answer) and otherwise one or two integers. The scaled bounds come
// from a 128-bit power of ten with round-to-odd, which keeps each comparison
// with an integer exact. decimal_to_f64 multiplies by the same powers.

using u128 = unsigned __int128;

// floor(e * log2(10)), floor(q * log10(2)) and floor(log10(3/4 * 2^q)) over
// the exponent ranges of doubles.
constexpr int floor_log2_pow10(int e) { return static_cast<int>((e * int64_t{913124641741}) >> 38); }
constexpr int floor_log10_pow2(int q) { return static_cast<int>((q * int64_t{661971961083}) >> 41); }
constexpr int floor_log10_three_quarters_pow2(int q) {
  return static_cast<int>((q * int64_t{661971961083} - int64_t{274743187321}) >> 41);
}

// The top 128 bits of 10^e rounded up, floor(10^e * 2^(127 -
// floor_log2_pow10(e))) + 1, for every power the printer (-292..324) and the
// reader use. (Never 2^128: that would need 10^e just below a power of two
// within 2^-127, checked below.)
constexpr int kPow10Min = -292;
constexpr int kPow10Max = 324;
constexpr int kPow10Count = kPow10Max - kPow10Min + 1;

struct Pow10Table {
  uint64_t hi[kPow10Count];
  uint64_t lo[kPow10Count];
};

// Just enough of a fixed-width big integer to build the table exactly at
// compile time.
struct Big {
  static constexpr int kLimbs = 40;  // 1280 bits
  uint32_t limb[kLimbs] = {};

  constexpr void mul10() {
    uint64_t carry = 0;
    for (uint32_t& l : limb) {
      uint64_t x = uint64_t{l} * 10 + carry;
      l = static_cast<uint32_t>(x);
      carry = x >> 32;
    }
    if (carry) throw "power table: overflow";
  }
  constexpr void div10() {
    uint64_t rem = 0;
    for (int k = kLimbs - 1; k >= 0; --k) {
      uint64_t x = (rem << 32) | limb[k];
      limb[k] = static_cast<uint32_t>(x / 10);
      rem = x % 10;
    }
  }
  constexpr int bit_length() const {
    for (int k = kLimbs - 1; k >= 0; --k)
      if (limb[k]) return k * 32 + 32 - std::countl_zero(limb[k]);
    return 0;
  }
  // Bits pos .. pos + 63 (pos may be negative: the bits below 0 are zero).
  constexpr uint64_t bits64(int pos) const {
    uint64_t r = 0;
    for (int k = (pos >> 5); k <= (pos >> 5) + 2; ++k) {
      if (k < 0 || k >= kLimbs) continue;
      const int shift = k * 32 - pos;  // where limb k lands in the result
      if (shift >= 64 || shift <= -32) continue;
      r |= shift >= 0 ? uint64_t{limb[k]} << shift : uint64_t{limb[k]} >> -shift;
    }
    return r;
  }
  // floor(*this / 2^off) (a left shift when off < 0), which must fit in 128 bits.
  constexpr void top128(int off, uint64_t& hi, uint64_t& lo) const {
    if (bit_length() > off + 128) throw "power table: more than 128 bits";
    hi = bits64(off + 64);
    lo = bits64(off);
  }
};

constexpr Pow10Table make_pow10_table() {
  Pow10Table t{};
  Big p;  // 10^e
  p.limb[0] = 1;
  for (int e = 0; e <= kPow10Max; ++e) {
    if (e) p.mul10();
    int len = p.bit_length();
    // 10^e lies in [2^(len-1), 2^len), and 10^-e (not a power of two) in
    // (2^-len, 2^(1-len)).
    if (floor_log2_pow10(e) != len - 1) throw "floor_log2_pow10 is wrong";
    if (e > 0 && floor_log2_pow10(-e) != -len) throw "floor_log2_pow10 is wrong";
    int i = e - kPow10Min;
    p.top128(floor_log2_pow10(e) - 127, t.hi[i], t.lo[i]);
  }
  // 10^-m as floor(2^kB / 10^m) shifted down: taking the floor in steps
  // loses nothing.
  constexpr int kB = 1216;
  Big x;  // floor(2^kB / 10^m)
  x.limb[kB / 32] = uint32_t{1} << (kB % 32);
  for (int m = 1; m <= -kPow10Min; ++m) {
    x.div10();
    int i = -m - kPow10Min;
    x.top128(kB - 127 + floor_log2_pow10(-m), t.hi[i], t.lo[i]);
  }
  for (int i = 0; i < kPow10Count; ++i) {
    if (!(t.hi[i] >> 63)) throw "power table: entry not normalised";
    if (++t.lo[i] == 0 && ++t.hi[i] == 0) throw "power table: rounding up overflows";
  }
  return t;
}

constexpr Pow10Table kPow10 = make_pow10_table();

struct Decimal {
  uint64_t digits;  // no trailing zeros
  int exp;          // value = digits * 10^exp
};

Decimal remove_trailing_zeros(uint64_t f, int e) {
  while (f % 10 == 0) {
    f /= 10;
    ++e;
  }
  return {f, e};
}

// The search for the shortest decimal of c * 2^q. Below a power of two
// (kRegular false) the gap to the next lower double is half as wide.
template <bool kRegular>
[[gnu::always_inline]] inline Decimal shortest_decimal(uint64_t c, int q) {
  const uint64_t odd = c & 1;  // an odd significand excludes the interval bounds
  const int k = kRegular ? floor_log10_pow2(q) : floor_log10_three_quarters_pow2(q);
  const int h = q + floor_log2_pow10(-k) + 1;  // 1..4
  const int i = -k - kPow10Min;
  // g = 10^-k * 2^(127 - floor_log2_pow10(-k)), rounded up.
  const uint64_t g_hi = kPow10.hi[i];
  const uint64_t g_lo = kPow10.lo[i];
  // P = g * 4c * 2^h in 192 bits (p2 p1 p0), in 64-bit words: the carries
  // are cheaper so than through 128-bit temporaries.
  const uint64_t cp = c << (h + 2);
  const u128 x = u128{g_lo} * cp;
  const u128 y = u128{g_hi} * cp;
  const uint64_t p0 = static_cast<uint64_t>(x);
  uint64_t p1;
  const uint64_t p2 = static_cast<uint64_t>(y >> 64) + __builtin_add_overflow(static_cast<uint64_t>(y),
                                                                              static_cast<uint64_t>(x >> 64), &p1);
  // The interval bounds lie g * 2 * 2^h (g * 2^h below a power of two) and
  // g * 2 * 2^h either side of P: the same product, shifted (d2 d1 d0).
  const int sl = kRegular ? h + 1 : h;
  const int sr = h + 1;
  const uint64_t dr0 = g_lo << sr;
  const uint64_t dr1 = (g_hi << sr) | (g_lo >> (64 - sr));
  const uint64_t dr2 = g_hi >> (64 - sr);
  const uint64_t dl0 = g_lo << sl;
  const uint64_t dl1 = (g_hi << sl) | (g_lo >> (64 - sl));
  const uint64_t dl2 = g_hi >> (64 - sl);
  uint64_t r0, r1, l0, l1;  // only the carries of the low words matter
  const bool rc0 = __builtin_add_overflow(p0, dr0, &r0);
  const bool rc1 = __builtin_add_overflow(p1, dr1, &r1);
  const bool rc2 = __builtin_add_overflow(r1, uint64_t{rc0}, &r1);
  const uint64_t r2 = p2 + dr2 + rc1 + rc2;
  const bool lb0 = __builtin_sub_overflow(p0, dl0, &l0);
  const bool lb1 = __builtin_sub_overflow(p1, dl1, &l1);
  const bool lb2 = __builtin_sub_overflow(l1, uint64_t{lb0}, &l1);
  const uint64_t l2 = p2 - dl2 - lb1 - lb2;
  const uint64_t vb = p2 | (p1 != 0 ? 1 : 0);
  const uint64_t vbl = l2 | (l1 != 0 ? 1 : 0);
  const uint64_t vbr = r2 | (r1 != 0 ? 1 : 0);
  // vb, vbl, vbr are 4 * 10^-k times v and the bounds. The choice below is
  // computed without branches: for data it is as good as random.
  const uint64_t s = vb >> 2;
  const uint64_t s10 = s / 10;
  // A multiple of 10 in the interval is the one shorter answer.
  const bool up_in = vbl + odd <= (s10 * 10) << 2;
  const bool wp_in = ((s10 * 10 + 10) << 2) + odd <= vbr;
  // Otherwise s or s + 1, whichever is inside, the closer one when both
  // are, the even one on a tie.
  const bool u_in = vbl + odd <= s << 2;
  const bool w_in = ((s + 1) << 2) + odd <= vbr;
  const int64_t cmp = static_cast<int64_t>(vb - ((2 * s + 1) << 1));
  const bool take_t = (!u_in) | (w_in & ((cmp > 0) | ((cmp == 0) & ((s & 1) != 0))));
  const bool shorter = up_in != wp_in;
  // Selected by masks: compilers turn a conditional back into a branch.
  const uint64_t mask = 0 - static_cast<uint64_t>(shorter);
  const uint64_t digits = ((s10 + !up_in) & mask) | ((s + take_t) & ~mask);
  // Neither s nor s + 1 ends in 0 when chosen; a shorter answer rarely
  // ends in more zeros.
  return remove_trailing_zeros(digits, k + shorter);
}

// The rare cases out of line.
[[gnu::noinline]] Decimal shortest_decimal_subnormal(uint64_t c) { return shortest_decimal<true>(c, -1074); }
[[gnu::noinline]] Decimal shortest_decimal_below_power_of_two(uint64_t c, int q) {
  return shortest_decimal<false>(c, q);
}

// Shortest decimal that reads back as `v` (positive and finite), the closest
// one to `v` when several are as short, the even one on a tie.
[[gnu::always_inline]] inline Decimal shortest_decimal(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  const uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0) [[unlikely]]
    return shortest_decimal_subnormal(frac);
  const uint64_t c = frac | (uint64_t{1} << 52);
  const int q = biased - 1075;
  if (frac == 0 && biased > 1) [[unlikely]]
    return shortest_decimal_below_power_of_two(c, q);
  return shortest_decimal<true>(c, q);
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `v` right-aligned so that its last digit is at end[-1]; returns the
// first digit.
inline char* digits_backward(char* end, uint64_t v) {
  char* p = end;
  while (v >= 100) {
    uint64_t r = v % 100;
    v /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * r, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

// Writes `v` (< 2^64); returns the end.
inline char* write_u64(char* p, uint64_t v) {
  char tmp[20];
  char* b = digits_backward(tmp + 20, v);
  size_t n = static_cast<size_t>(tmp + 20 - b);
  std::memcpy(p, b, n);
  return p + n;
}

#if defined(__SSE2__)
// Writes a and b (each < 10^8) as 16 digits: both split into four 4-digit
// groups by scalar arithmetic, then every group into digits at once in 16-bit
// lanes: /100 as (x * 5243) >> 19 (exact for x < 43699), /10 as
// (y * 6554) >> 16 (exact for y < 100).
inline void write16(char* p, uint32_t a, uint32_t b) {
  const uint32_t a_hi = static_cast<uint32_t>((uint64_t{a} * 109951163) >> 40);  // a / 10^4
  const uint32_t b_hi = static_cast<uint32_t>((uint64_t{b} * 109951163) >> 40);
  const uint64_t groups = uint64_t{a_hi} | (uint64_t{a - a_hi * 10000} << 16) | (uint64_t{b_hi} << 32) |
                          (uint64_t{b - b_hi * 10000} << 48);
  const __m128i x = _mm_cvtsi64_si128(static_cast<long long>(groups));
  const __m128i x100 = _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(5243)), 3);
  const __m128i xrem = _mm_sub_epi16(x, _mm_mullo_epi16(x100, _mm_set1_epi16(100)));
  const __m128i y = _mm_unpacklo_epi16(x100, xrem);  // eight 2-digit numbers in order
  const __m128i y10 = _mm_mulhi_epu16(y, _mm_set1_epi16(6554));
  const __m128i yrem = _mm_sub_epi16(y, _mm_mullo_epi16(y10, _mm_set1_epi16(10)));
  const __m128i d = _mm_or_si128(y10, _mm_slli_epi16(yrem, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_add_epi8(d, _mm_set1_epi8('0')));
}
#else
// Writes n < 10^8 as exactly 8 digits. y holds n / 10^6 as a 48-bit fixed
// point number, rounded up by less than 0.3 * n units, which stays below one
// unit of the last digit through the three further steps.
inline void write8(char* p, uint32_t n) {
  constexpr uint64_t kMask = (uint64_t{1} << 48) - 1;
  uint64_t y = uint64_t{n} * 281474977;  // ceil(2^48 / 10^6)
  std::memcpy(p, kDigitPairs + 2 * (y >> 48), 2);
  y = (y & kMask) * 100;
  std::memcpy(p + 2, kDigitPairs + 2 * (y >> 48), 2);
  y = (y & kMask) * 100;
  std::memcpy(p + 4, kDigitPairs + 2 * (y >> 48), 2);
  y = (y & kMask) * 100;
  std::memcpy(p + 6, kDigitPairs + 2 * (y >> 48), 2);
}

inline void write16(char* p, uint32_t a, uint32_t b) {
  write8(p, a);
  write8(p + 8, b);
}
#endif

// Writes v < 10^17 as exactly 17 digits, leading zeros included.
inline void write17(char* p, uint64_t v) {
  const uint64_t hi = v / 100000000;  // < 10^9
  const uint32_t lo = static_cast<uint32_t>(v - hi * 100000000);
  const uint32_t top = static_cast<uint32_t>(hi) / 100000000;
  const uint32_t mid = static_cast<uint32_t>(hi) - top * 100000000;
  p[0] = static_cast<char>('0' + top);
  write16(p + 1, mid, lo);
}

constexpr uint64_t kPow10U64[] = {1,
                                  10,
                                  100,
                                  1000,
                                  10000,
                                  100000,
                                  1000000,
                                  10000000,
                                  100000000,
                                  1000000000,
                                  10000000000,
                                  100000000000,
                                  1000000000000,
                                  10000000000000,
                                  100000000000000,
                                  1000000000000000,
                                  10000000000000000,
                                  100000000000000000,
                                  1000000000000000000,
                                  10000000000000000000u};

// Decimal digits of v >= 1.
inline int count_digits(uint64_t v) {
  const int l2 = 63 - std::countl_zero(v);
  const int g = (l2 * 1233) >> 12;  // floor(l2 * log10(2))
  return g + 1 + (v >= kPow10U64[g + 1] ? 1 : 0);
}

// Shortest digits of `v` as text, for the formats built around them.
struct Shortest {
  bool neg;
  char digits[20];  // significant digits, no leading zeros ("0" for zero)
  int nd;
  int exp;  // decimal exponent of the first digit
};

Shortest shortest(double v) {
  Shortest out{};
  out.neg = std::signbit(v);
  if (v == 0) {
    out.digits[0] = '0';
    out.nd = 1;
    return out;
  }
  Decimal d = shortest_decimal(std::fabs(v));
  char* b = digits_backward(out.digits + 20, d.digits);
  out.nd = static_cast<int>(out.digits + 20 - b);
  std::memmove(out.digits, b, static_cast<size_t>(out.nd));
  out.exp = d.exp + out.nd - 1;
  return out;
}

// Shortest round-trip digits of a float.
Shortest shortest(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Shortest out{};
  size_t i = 0;
  if (s[0] == '-') {
    out.neg = true;
    i = 1;
  }
  size_t e = s.find('e');
  for (size_t k = i; k < e; ++k)
    if (s[k] != '.') out.digits[out.nd++] = s[k];
  int ex = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), ex);
  out.exp = ex;
  // to_chars never yields trailing zeros in shortest form except "0".
  return out;
}

// d[.ddd] with an exponent; returns the end.
char* write_scientific(char* p, const char* d, int nd, int exp, bool sign_plus) {
  *p++ = d[0];
  if (nd > 1) {
    *p++ = '.';
    std::memcpy(p, d + 1, static_cast<size_t>(nd - 1));
    p += nd - 1;
  }
  *p++ = 'e';
  if (exp < 0) {
    *p++ = '-';
    exp = -exp;
  } else if (sign_plus) {
    *p++ = '+';
  }
  return write_u64(p, static_cast<uint64_t>(exp));
}

// Digits without an exponent, ".0" after whole numbers; returns the end.
char* write_plain(char* p, const char* d, int nd, int exp) {
  if (exp < 0) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<size_t>(-exp - 1));
    p += -exp - 1;
    std::memcpy(p, d, static_cast<size_t>(nd));
    return p + nd;
  }
  if (exp + 1 >= nd) {
    std::memcpy(p, d, static_cast<size_t>(nd));
    p += nd;
    std::memset(p, '0', static_cast<size_t>(exp + 1 - nd));
    p += exp + 1 - nd;
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  std::memcpy(p, d, static_cast<size_t>(exp + 1));
  p += exp + 1;
  *p++ = '.';
  std::memcpy(p, d + exp + 1, static_cast<size_t>(nd - exp - 1));
  return p + (nd - exp - 1);
}

void append_plain(std::string& out, const Shortest& sh) {
  // At most 17 digits, 324 leading zeros or 308 trailing ones.
  char buf[360];
  char* p = buf;
  if (sh.neg) *p++ = '-';
  p = write_plain(p, sh.digits, sh.nd, sh.exp);
  out.append(buf, p);
}

}  // namespace

namespace {

[[gnu::always_inline]] inline char* json_f64(char* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  if ((bits & 0x7ff0000000000000) == 0x7ff0000000000000) {  // NaN, inf
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  // The sign of data is unpredictable: no branch.
  *p = '-';
  p += bits >> 63;
  bits &= ~(uint64_t{1} << 63);
  if (bits == 0) {
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  double a;
  std::memcpy(&a, &bits, 8);
  // The layouts below copy fixed-size runs and let later writes cover the
  // excess (kJsonF64Max leaves room for that). tmp holds six '0's and then
  // 17 digits, zero-padded on the left.
  char tmp[48];
  std::memcpy(tmp, "000000", 6);
  // Whole numbers below 10^15 are common in data and need no digit search.
  // (a < 1 gives n == 0 != a.)
  const uint64_t n = static_cast<uint64_t>(static_cast<int64_t>(a < 1e15 ? a : 0.0));
  if (static_cast<double>(static_cast<int64_t>(n)) == a) {
    write17(tmp + 6, n);
    const int nd = count_digits(n);
    std::memcpy(p, tmp + 23 - nd, 16);
    p += nd;
    std::memcpy(p, ".0", 2);
    return p + 2;
  }
  const Decimal d = shortest_decimal(a);
  write17(tmp + 6, d.digits);
  const int nd = count_digits(d.digits);
  const char* db = tmp + 23 - nd;  // the first significant digit
  const int exp = d.exp + nd - 1;  // of the first digit
  if (exp < -5 || exp > 15) {
    p[0] = db[0];
    p[1] = '.';
    std::memcpy(p + 2, db + 1, 16);
    p += nd > 1 ? nd + 1 : 1;
    p[0] = 'e';
    p[1] = exp < 0 ? '-' : '+';
    p += 2;
    unsigned x = static_cast<unsigned>(exp < 0 ? -exp : exp);
    if (x >= 100) {
      *p++ = static_cast<char>('0' + x / 100);
      x %= 100;
      std::memcpy(p, kDigitPairs + 2 * x, 2);
      return p + 2;
    }
    if (x >= 10) {
      std::memcpy(p, kDigitPairs + 2 * x, 2);
      return p + 2;
    }
    *p = static_cast<char>('0' + x);
    return p + 1;
  }
  if (exp + 1 >= nd) {  // ddd000.0
    std::memcpy(p, db, 16);
    std::memcpy(p + nd, "0000000000000000", 16);
    p += exp + 1;
    std::memcpy(p, ".0", 2);
    return p + 2;
  }
  // ddd.ddd or 0.000ddd, one layout without branches: with the zeros in
  // front of the digits, the whole part is the digits before the point or a
  // single zero, and the fraction the rest.
  const char* z = db - 6;
  const int int_len = (exp < 0 ? 0 : exp) + 1;
  std::memcpy(p, z + 6 + (exp < 0 ? exp : 0), 16);
  p[int_len] = '.';
  std::memcpy(p + int_len + 1, z + 7 + exp, 24);
  return p + int_len + nd - exp;
}

}  // namespace

char* write_json_f64(char* p, double v) { return json_f64(p, v); }

char* write_json_f64_list(char* p, const double* v, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    *p = ',';
    p += k != 0;
    p = json_f64(p, v[k]);
  }
  return p;
}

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
    char buf[32];
    char* p = buf;
    if (sh.neg) *p++ = '-';
    p = write_scientific(p, sh.digits, sh.nd, sh.exp, false);
    out.append(buf, p);
    return;
  }
  append_plain(out, shortest(v));
}

void append_debug_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    append_debug_f64(out, static_cast<double>(v));
    return;
  }
  const Shortest sh = shortest(v);
  const float a = std::fabs(v);
  if (a != 0.0f && (a < 1e-4f || a >= 1e16f)) {
    char buf[32];
    char* p = buf;
    if (sh.neg) *p++ = '-';
    p = write_scientific(p, sh.digits, sh.nd, sh.exp, false);
    out.append(buf, p);
    return;
  }
  append_plain(out, sh);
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
  char buf[kJsonF64Max];
  out.append(buf, write_json_f64(buf, v));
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
  char buf[32];
  char* p = buf;
  if (sh.neg) *p++ = '-';
  p = write_scientific(p, sh.digits, sh.nd, sh.exp, true);
  out.append(buf, p);
}

bool decimal_to_f64(uint64_t w, int64_t q, double& out) {
  if (w == 0) {
    out = 0.0;
    return true;
  }
  if (q < kPow10Min || q > 308) return false;
  // w * 10^q = (w << lz) * 10^q * 2^-lz. The table entry T is 10^q scaled
  // to 128 bits and rounded up by less than one unit, so with U the top 128
  // bits of the 192-bit product (w << lz) * T, the exact product lies in
  // (U - 1, U + 1) units of U's last bit. Rounding to 53 bits is therefore
  // decided unless the bits below them are within one unit of one half.
  const int lz = std::countl_zero(w);
  const uint64_t wn = w << lz;
  const int i = static_cast<int>(q) - kPow10Min;
  const u128 hi = u128{wn} * kPow10.hi[i];
  const u128 lo = u128{wn} * kPow10.lo[i];
  // U = floor(product / 2^64) as two words; its top bit is bit 127 or 126.
  uint64_t u_lo;
  const uint64_t u_hi = static_cast<uint64_t>(hi >> 64) +
                        __builtin_add_overflow(static_cast<uint64_t>(hi), static_cast<uint64_t>(lo >> 64), &u_lo);
  const int upper = static_cast<int>(u_hi >> 63);
  const int shift = 10 + upper;  // bits of u_hi below the 53 kept
  uint64_t m = u_hi >> shift;
  const uint64_t rest_hi = u_hi & ((uint64_t{1} << shift) - 1);  // the rest: rest_hi, u_lo
  const uint64_t half_hi = uint64_t{1} << (shift - 1);            // one half: half_hi, 0
  if ((rest_hi == half_hi && u_lo <= 1) || (rest_hi == half_hi - 1 && u_lo == ~uint64_t{0})) return false;
  int e2 = floor_log2_pow10(static_cast<int>(q)) + 11 + upper - lz;  // value = m * 2^e2
  m += rest_hi >= half_hi ? 1 : 0;  // a coin toss in data: no branch
  if (m == (uint64_t{1} << 53)) {
    m >>= 1;
    ++e2;
  }
  const int biased = e2 + 1075;
  if (biased < 1 || biased > 2046) return false;  // subnormal or out of range
  const uint64_t bits = (static_cast<uint64_t>(biased) << 52) | (m & ((uint64_t{1} << 52) - 1));
  std::memcpy(&out, &bits, 8);
  return true;
}

void append_u64(std::string& out, uint64_t v) {
  char buf[20];
  out.append(buf, write_u64(buf, v));
}

void append_i64(std::string& out, int64_t v) {
  char buf[21];
  char* p = buf;
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    u = 0 - u;
  }
  out.append(buf, write_u64(p, u));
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

namespace {

bool white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// The code point that ends just before `end`, with its length (0 when the
// bytes there do not end a valid sequence).
size_t utf8_decode_back(std::string_view s, size_t end, uint32_t& cp) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto lead = static_cast<unsigned char>(s[end - len]);
    if ((lead & 0xc0) == 0x80) continue;
    return utf8_decode(s.substr(0, end), end - len, cp) == len ? len : 0;
  }
  return 0;
}

locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    uint32_t cp;
    const size_t len = utf8_decode(s, b, cp);
    if (len == 0 || !white_space(cp)) break;
    b += len;
  }
  while (e > b) {
    uint32_t cp;
    const size_t len = utf8_decode_back(s, e, cp);
    if (len == 0 || !white_space(cp)) break;
    e -= len;
  }
  return s.substr(b, e - b);
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    uint32_t cp;
    const size_t len = utf8_decode(s, i, cp);
    if (len == 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const locale_t loc = utf8_locale();
    const uint32_t lower = loc ? static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(cp), loc)) : cp;
    append_utf8(out, lower);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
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

std::string_view utf8_prefix(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t n = limit;
  for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++k) --n;
  return s.substr(0, n);
}

void append_cut_mark(std::string& out, std::string_view whole, std::string_view part) {
  if (part.size() == whole.size()) return;
  out += "\u2026[cut from ";
  append_u64(out, whole.size());
  out += " bytes]";
}

std::string cut(std::string_view s, size_t limit) {
  const std::string_view part = utf8_prefix(s, limit);
  std::string out(part);
  append_cut_mark(out, s, part);
  return out;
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

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; !from.empty() && (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace vela::core::text
