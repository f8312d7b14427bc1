/*
 * Implements the shared wire helpers that the record templates and message readers call: reading a
 * union's tag and free documents from an already parsed tree, carrying tensors with non-finite
 * numbers through JSON as a pickled object, the per-kind Forms overloads, and strict base64.
 * Readers take a `De` and a node index and report bad input through the `De`'s own failure calls
 * (`invalid_type`, `fail`) rather than a return value. `read_document` recurses through arrays and
 * maps, and `read_base64` chains `read_str` into `base64_decode`.
 */
#include "protocol/wire.h"

#include <bit>

#include "core/text.h"

namespace vela::protocol::wire {

using core::De;
using core::Doc;
using core::TreeKind;

uint32_t read_tag(const De& de, uint32_t i, std::string_view tag_key, std::string_view union_name,
                  std::span<const std::string_view> names) {
  // Only a message read straight from its own text must name its variant.
  const bool allow_index = de.mode() != De::Mode::JsonDirect;
  // Tag position, duplicate and missing-tag handling all come from the core reader; this function
  // only decides whether an index is accepted.
  return core::read_internal_tag(de, i, tag_key, union_name, names, allow_index);
}

std::string variant_expecting(std::string_view union_name, std::string_view variant) {
  std::string s = "struct variant ";
  s += union_name;
  s += "::";
  s += variant;
  return s;
}

std::string read_text(const De& de, uint32_t i) { return std::string(de.read_str(i)); }

void require_seq(const De& de, uint32_t i) {
  if (de.kind(i) != TreeKind::Seq) de.invalid_type(i, "a sequence");
}

Doc read_document(const De& de, uint32_t i) {
  // A long float array is read without a node per number.
  if (de.is_packed_f64(i)) return Doc::read(de, i);
  switch (de.kind(i)) {
    case TreeKind::Str: {
      const std::string_view s = de.str(i);
      // A MessagePack str that is not UTF-8 arrives as bytes, which no
      // document holds.
      if (de.node(i).flags & core::TreeNode::kBadUtf8) de.invalid_type(i, "any valid JSON value");
      return Doc::str(std::string(s));
    }
    case TreeKind::Seq: {
      Doc::Array a;
      // Sizing from the node's length avoids regrowth; elements are appended in document order.
      a.reserve(de.len(i));
      de.for_each_element(i, [&](uint32_t c) { a.push_back(read_document(de, c)); });
      return Doc::array(std::move(a));
    }
    case TreeKind::Map: {
      Doc::Object o;
      o.reserve(de.len(i));
      de.for_each_member(i, [&](uint32_t key, uint32_t val) {
        // A key that is not a str, or a str flagged as invalid UTF-8, fails at the key's node
        // before its value is read, so a bad key wins over a bad value.
        if (de.kind(key) != TreeKind::Str || (de.node(key).flags & core::TreeNode::kBadUtf8))
          de.invalid_type(key, "a string key");
        o.emplace_back(std::string(de.str(key)), read_document(de, val));
      });
      return Doc::object(std::move(o));
    }
    default:
      // Scalars (a non-finite float becomes null) and the refusal of bin
      // and ext are the document reader's own.
      return Doc::read(de, i);
  }
}

// ---------------------------------------------------------------- values in text

namespace {

// Pickle opcodes (protocol 2) for lists of floats: a list is EMPTY_LIST, then
// MARK, its items and APPENDS when it has any; a float is BINFLOAT with its
// eight bytes in big-endian order.
constexpr char kProto = '\x80', kEmptyList = ']', kMark = '(', kAppends = 'e', kBinFloat = 'G', kStop = '.';

// Writes one list: an empty list alone when `n` is 0, else MARK, one BINFLOAT per number and
// APPENDS; for `n` = 2 that is 1 + 1 + 2 × 9 + 1 = 21 bytes.
void pickle_floats(std::string& out, const double* v, size_t n) {
  out.push_back(kEmptyList);
  if (n == 0) return;
  out.push_back(kMark);
  for (size_t k = 0; k < n; ++k) {
    out.push_back(kBinFloat);
    // The double's bit pattern is byte-swapped before its eight bytes are appended.
    const uint64_t bits = __builtin_bswap64(std::bit_cast<uint64_t>(v[k]));
    out.append(reinterpret_cast<const char*>(&bits), sizeof bits);
  }
  out.push_back(kAppends);
}

}  // namespace

core::Value json_carried(const core::Value& v) {
  // Only tensors with a NaN or infinity go further; anything else comes back as the same value.
  if (v.all_finite()) return v;
  const std::vector<double>& values = v.values();
  const std::vector<uint64_t>& shape = v.shape();
  // PROTO followed by 2 opens the pickle; the reserve below allows 9 bytes per number plus a
  // little framing.
  std::string out{kProto, '\x02'};
  out.reserve(values.size() * 9 + 16);
  uint64_t count = 0;
  // Rows exactly where the module's conversion makes rows.
  if (shape.size() == 2 && !__builtin_mul_overflow(shape[0], shape[1], &count) && count == values.size()) {
    out.push_back(kEmptyList);
    // With zero rows the outer list stays empty, with no MARK or APPENDS, the same shape
    // `pickle_floats` gives for `n` = 0.
    if (shape[0] != 0) {
      out.push_back(kMark);
      for (uint64_t r = 0; r < shape[0]; ++r) pickle_floats(out, values.data() + r * shape[1], shape[1]);
      out.push_back(kAppends);
    }
  } else {
    pickle_floats(out, values.data(), values.size());
  }
  out.push_back(kStop);
  // The finished pickle, STOP included, becomes an Object value holding those bytes.
  return core::Value::object(std::vector<uint8_t>(out.begin(), out.end()));
}

// ---------------------------------------------------------------- record forms

void Forms::json(std::string& out, const std::string& v) { core::json::write_str(out, v); }
void Forms::json(std::string& out, bool v) { core::json::write_bool(out, v); }
void Forms::json(std::string& out, uint64_t v) { core::json::write_u64(out, v); }
void Forms::json(std::string& out, uint32_t v) { core::json::write_u64(out, v); }
void Forms::json(std::string& out, float v) { core::text::append_json_f32(out, v); }
// Goes through `json_carried`, so a tensor with non-finite numbers is written as its pickled
// Object instead.
void Forms::json(std::string& out, const core::Value& v) { json_carried(v).write_json(out); }

void Forms::mp(core::MpWriter& w, const std::string& v) { w.str(v); }
void Forms::mp(core::MpWriter& w, bool v) { w.boolean(v); }
void Forms::mp(core::MpWriter& w, uint64_t v) { w.u64(v); }

Doc Forms::doc(const std::string& v) { return Doc::str(v); }
Doc Forms::doc(bool v) { return Doc::boolean(v); }
Doc Forms::doc(uint64_t v) { return Doc::u64(v); }
Doc Forms::doc(uint32_t v) { return Doc::u64(v); }
Doc Forms::doc(float v) { return Doc::f64(static_cast<double>(v)); }
Doc Forms::doc(const Doc& v) { return v; }

void Forms::debug(std::string& out, const std::string& v) { core::text::append_debug_str(out, v); }
void Forms::debug(std::string& out, bool v) { out += v ? "true" : "false"; }
void Forms::debug(std::string& out, uint64_t v) { core::text::append_u64(out, v); }
void Forms::debug(std::string& out, uint32_t v) { core::text::append_u64(out, v); }
void Forms::debug(std::string& out, float v) { core::text::append_debug_f32(out, v); }

void Forms::read(const De& de, uint32_t i, std::string& v, std::string_view) { v = read_text(de, i); }
void Forms::read(const De& de, uint32_t i, bool& v, std::string_view) { v = de.read_bool(i); }
void Forms::read(const De& de, uint32_t i, uint64_t& v, std::string_view) { v = de.read_u64(i, "u64"); }
void Forms::read(const De& de, uint32_t i, uint32_t& v, std::string_view) {
  // The read is bounded by UINT32_MAX, so the narrowing cast cannot lose bits.
  v = static_cast<uint32_t>(de.read_u64(i, "u32", UINT32_MAX));
}
void Forms::read(const De& de, uint32_t i, float& v, std::string_view) { v = de.read_f32(i); }
void Forms::read(const De& de, uint32_t i, Doc& v, std::string_view) { v = read_document(de, i); }

// ---------------------------------------------------------------- base64

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbol value, or -1 outside the alphabet ("=" included).
constexpr int symbol(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string invalid_symbol(unsigned char c, size_t offset) {
  std::string m = "Invalid symbol ";
  core::text::append_u64(m, c);
  m += ", offset ";
  core::text::append_u64(m, offset);
  m += ".";
  return m;
}

}  // namespace

// Each full 3-byte group becomes 4 symbols; a leftover of 1 or 2 bytes is zero-filled and padded,
// e.g. the single byte 0x4D gives symbols 19 and 16, "TQ==".
std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Output length is always a multiple of 4: 4 input bytes reserve (4 + 2) / 3 × 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t k = 0;
  for (; k + 3 <= bytes.size(); k += 3) {
    const uint32_t v = (uint32_t{bytes[k]} << 16) | (uint32_t{bytes[k + 1]} << 8) | bytes[k + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = bytes.size() - k;
  if (rest == 1) {
    const uint32_t v = uint32_t{bytes[k]} << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{bytes[k]} << 16) | (uint32_t{bytes[k + 1]} << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

core::Result<std::vector<uint8_t>, std::string> base64_decode(std::string_view text) {
  using R = core::Result<std::vector<uint8_t>, std::string>;
  const size_t n = text.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  // Empty text decodes to no bytes without further checks.
  if (n == 0) return std::vector<uint8_t>{};
  // When the length leaves one character over and that character is neither a symbol nor "=", it
  // is reported before any earlier character is looked at.
  if (n % 4 == 1 && at(n - 1) != '=' && symbol(at(n - 1)) < 0) return R::failure(invalid_symbol(at(n - 1), n - 1));
  // The final group holds 1 to 4 characters: n = 8 gives body 4 and tail 4, n = 6 gives body 4 and
  // tail 2.
  const size_t tail = n % 4 == 0 ? 4 : n % 4;
  const size_t body = n - tail;
  for (size_t k = 0; k < body; ++k)
    if (symbol(at(k)) < 0) return R::failure(invalid_symbol(at(k), k));
  // The final group: symbols, then padding, nothing after it.
  size_t symbols = 0;
  size_t first_pad = 0;
  bool padded = false;
  for (size_t k = body; k < n; ++k) {
    const unsigned char c = at(k);
    if (c == '=') {
      // "=" in the first two places of the final group is reported at its own offset, so "===="
      // fails here and at least two symbols always remain.
      if (k - body < 2) return R::failure(invalid_symbol('=', k));
      if (!padded) first_pad = k;
      padded = true;
    } else if (symbol(c) >= 0) {
      // A symbol after padding is reported at the offset of the first "=", not at the symbol.
      if (padded) return R::failure(invalid_symbol('=', first_pad));
      ++symbols;
    } else {
      return R::failure(invalid_symbol(c, k));
    }
  }
  if (symbols == 1) return R::failure("Invalid input length: " + std::to_string(n));
  // Reached with 2 to 4 symbols; a short final group without padding, such as "TQ", fails here.
  if (tail != 4) return R::failure(std::string("Invalid padding"));
  // Bits of the last symbol that no decoded byte uses must be zero.
  const size_t last = body + symbols - 1;
  // Two symbols carry 12 bits of which a byte uses 8, leaving the low 4 bits unused; three carry
  // 18 with 16 used, leaving 2; four leave none.
  const int unused_mask = symbols == 2 ? 0x0f : symbols == 3 ? 0x03 : 0;
  if (symbol(at(last)) & unused_mask) {
    std::string m = "Invalid last symbol ";
    core::text::append_u64(m, at(last));
    m += ", offset ";
    core::text::append_u64(m, last);
    m += ".";
    return R::failure(std::move(m));
  }
  std::vector<uint8_t> out;
  out.reserve(body / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  // Six bits per symbol are shifted in and a byte is emitted once 8 are held; masking keeps only
  // the leftover bits. For "TQ": 19, then 19 × 64 + 16 = 1232 with 12 bits, byte 1232 >> 4 = 0x4D,
  // leftover 0.
  for (size_t k = 0; k < body + symbols; ++k) {
    acc = (acc << 6) | static_cast<uint32_t>(symbol(at(k)));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::vector<uint8_t> read_base64(const De& de, uint32_t i) {
  auto bytes = base64_decode(de.read_str(i));
  // The decoder's text is handed to `fail` unchanged, anchored at `At::End` of node `i`.
  if (!bytes.ok()) de.fail(std::move(bytes).error(), i, core::At::End);
  return std::move(bytes).value();
}

}  // namespace vela::protocol::wire
