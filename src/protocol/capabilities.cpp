/*
 * Gives the worker records their JSON, document, debug and read forms by running the generic
 * record templates with Forms, an overload set that picks each member's form by its C++ type:
 * text, unsigned, 32-bit float, UTC time, GpuInfo and vectors of these. Floats need the most care.
 * A read rounds any number to the nearest float and turns overflow into an infinity. The debug
 * text prints a float's own shortest digits. LoadMetrics equality compares the floats bit by bit.
 */
#include "protocol/capabilities.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text.h"
#include "protocol/wire.h"

namespace vela::protocol {
namespace {

using core::De;
using core::Doc;

// The nearest 32-bit float; beyond the 32-bit range an infinity of the sign
// (a plain conversion would be undefined there).
float nearest_f32(double d) {
  // Halfway between FLT_MAX and the next power of two rounds to infinity.
  static const double kOverflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  // The float step at FLT_MAX is 2^104, so kOverflow lies half a step above it; a tie there rounds
  // to even, which is infinity, hence the >=.
  if (std::fabs(d) >= kOverflow) return d < 0 ? -INFINITY : INFINITY;
  // Between FLT_MAX and that halfway point the value rounds down, so FLT_MAX is returned directly
  // rather than through an out-of-range cast.
  if (std::fabs(d) > static_cast<double>(FLT_MAX)) return d < 0 ? -FLT_MAX : FLT_MAX;
  return static_cast<float>(d);
}

// Debug text of a 32-bit float: its own shortest digits (0.1, not the
// widened 0.10000000149011612), at least one fractional digit, exponent form
// below 1e-4 and from 1e16 on; NaN, inf, -inf.
void append_debug_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    core::text::append_debug_f64(out, static_cast<double>(v));
    return;
  }
  char buf[48];
  // Scientific form without a precision gives the shortest digits that read back as the same
  // float, e.g. 0.1f gives "1e-01"; the code below lays those digits out again.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string digits;
  size_t k = 0;
  const bool neg = s[0] == '-';
  if (neg) ++k;
  // The scientific text always has an 'e'; the loop gathers the mantissa digits without the point,
  // e.g. "1.25e+02" gives "125".
  const size_t e = s.find('e');
  for (; k < e; ++k)
    if (s[k] != '.') digits.push_back(s[k]);
  int exp = 0;
  // from_chars does not take a leading '+', so it is stepped over: "e+02" reads as 2, "e-05" as
  // -5.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (neg) out.push_back('-');
  const float a = std::fabs(v);
  // Zero stays positional and prints as 0.0, although its magnitude is below 1e-4.
  if (a != 0.0f && (a < 1e-4f || a >= 1e16f)) {
    // Exponent form, e.g. digits "35" with exponent 20 give 3.5e20; a single digit writes no
    // point, so 1e-05 prints as 1e-5.
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(exp);
    return;
  }
  const int nd = static_cast<int>(digits.size());
  // Digits "15" with exponent -2 (0.015) write "0.", then one zero, then "15".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= nd) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  }
}

// Unsigned members that are machine words on the wire; the rest are "u64".
std::string_view unsigned_width(std::string_view field) {
  // Any other name, listed or not, gets "u64"; the result is handed to read_u64 as the type being
  // expected.
  return field == "cpu_cores" || field == "active_plans" || field == "queue_depth" ? "usize" : "u64";
}

struct Forms {
  static void json(std::string& out, const std::string& v) { core::json::write_str(out, v); }
  static void json(std::string& out, uint64_t v) { core::json::write_u64(out, v); }
  static void json(std::string& out, float v) { core::text::append_json_f32(out, v); }
  static void json(std::string& out, const core::UtcTime& v) {
    out.push_back('"');
    core::write_rfc3339(out, v);
    out.push_back('"');
  }
  static void json(std::string& out, const GpuInfo& v) { v.write_json(out); }
  template <class T>
  static void json(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (size_t k = 0; k < v.size(); ++k) {
      if (k) out.push_back(',');
      json(out, v[k]);
    }
    out.push_back(']');
  }

  static Doc doc(const std::string& v) { return Doc::str(v); }
  static Doc doc(uint64_t v) { return Doc::u64(v); }
  // Widened exactly; a non-finite value becomes null.
  static Doc doc(float v) { return Doc::f64(static_cast<double>(v)); }
  static Doc doc(const core::UtcTime& v) { return Doc::str(core::to_rfc3339(v)); }
  static Doc doc(const GpuInfo& v) { return v.to_doc(); }
  template <class T>
  static Doc doc(const std::vector<T>& v) {
    Doc::Array a;
    a.reserve(v.size());
    for (const T& x : v) a.push_back(doc(x));
    return Doc::array(std::move(a));
  }

  static void debug(std::string& out, const std::string& v) { core::text::append_debug_str(out, v); }
  static void debug(std::string& out, uint64_t v) { core::text::append_u64(out, v); }
  static void debug(std::string& out, float v) { append_debug_f32(out, v); }
  static void debug(std::string& out, const core::UtcTime& v) { core::write_rfc3339(out, v); }
  static void debug(std::string& out, const GpuInfo& v) { out += v.debug(); }
  template <class T>
  static void debug(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (size_t k = 0; k < v.size(); ++k) {
      if (k) out += ", ";
      debug(out, v[k]);
    }
    out.push_back(']');
  }

  static void read(const De& de, uint32_t i, std::string& v, std::string_view) { v = wire::read_text(de, i); }
  static void read(const De& de, uint32_t i, uint64_t& v, std::string_view field) {
    v = de.read_u64(i, unsigned_width(field));
  }
  // Any number, integers rounded straight to the nearest float.
  static void read(const De& de, uint32_t i, float& v, std::string_view) {
    const core::TreeNode& n = de.node(i);
    // Integer nodes convert directly; any other node is read as an f64 and narrowed by
    // nearest_f32, so an out-of-range number becomes FLT_MAX or an infinity instead of an
    // undefined cast.
    if (n.kind == core::TreeKind::U64)
      v = static_cast<float>(n.u);
    else if (n.kind == core::TreeKind::I64)
      v = static_cast<float>(n.i);
    else
      v = nearest_f32(de.read_f64(i, "f32"));
  }
  static void read(const De& de, uint32_t i, core::UtcTime& v, std::string_view) { v = core::read_datetime(de, i); }
  static void read(const De& de, uint32_t i, GpuInfo& v, std::string_view) { v = GpuInfo::read(de, i); }
  template <class T>
  static void read(const De& de, uint32_t i, std::vector<T>& v, std::string_view field) {
    // The node must be a sequence. The vector is cleared first so a reused vector keeps no old
    // elements. Each element is read in place, and the field name is passed down so unsigned
    // elements keep their width.
    wire::require_seq(de, i);
    v.clear();
    v.reserve(de.len(i));
    de.for_each_element(i, [&](uint32_t c) { read(de, c, v.emplace_back(), field); });
  }
};

// Standalone texts are read as a message reads its members: no positions
// after the scan, null described as null.
template <class R>
core::Result<R, std::string> read_text(std::string_view text) {
  return core::read_json<R>(text, [](const De& de, uint32_t i) { return R::read(de.document(), i); });
}

}  // namespace

// The four forms of each record, all driven by its field table.
#define VELA_RECORD_FORMS(R)                                                                             \
  void R::write_json(std::string& out) const { record::write_json<Forms>(out, *this); }                 \
  Doc R::to_doc() const { return Doc::object(record::doc_members<Forms>(*this)); }                      \
  std::string R::debug() const {                                                                         \
    std::string s;                                                                                       \
    record::debug<Forms>(s, *this);                                                                      \
    return s;                                                                                            \
  }                                                                                                      \
  R R::read(const De& de, uint32_t i) { return record::read<Forms, R>(de, i, "struct " #R); }           \
  core::Result<R, std::string> R::from_json(std::string_view text) { return read_text<R>(text); }

// Each expansion defines write_json, to_doc, debug, read and from_json; read passes "struct "
// followed by the record's name as its expectation.
VELA_RECORD_FORMS(GpuInfo)
VELA_RECORD_FORMS(Capabilities)
VELA_RECORD_FORMS(LoadMetrics)

#undef VELA_RECORD_FORMS

bool LoadMetrics::operator==(const LoadMetrics& o) const {
  // Comparing bit patterns makes a NaN equal to itself, but it also tells 0.0f apart from -0.0f,
  // which == treats as equal.
  auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  if (!same(cpu_usage, o.cpu_usage) || !same(memory_usage, o.memory_usage)) return false;
  if (gpu_usage.size() != o.gpu_usage.size()) return false;
  for (size_t k = 0; k < gpu_usage.size(); ++k)
    if (!same(gpu_usage[k], o.gpu_usage[k])) return false;
  return active_plans == o.active_plans && queue_depth == o.queue_depth && timestamp == o.timestamp;
}

}  // namespace vela::protocol
