#include "protocol/wire.h"

#include "core/text.h"

namespace vela::protocol::wire {

using core::De;
using core::Doc;
using core::TreeKind;

uint32_t read_tag(const De& de, uint32_t i, std::string_view tag_key, std::string_view union_name,
                  std::span<const std::string_view> names) {
  // Only a message read straight from its own text must name its variant.
  const bool allow_index = de.mode() != De::Mode::JsonDirect;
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

std::vector<std::string> read_text_list(const De& de, uint32_t i) {
  require_seq(de, i);
  std::vector<std::string> out;
  out.reserve(de.len(i));
  de.for_each_element(i, [&](uint32_t c) { out.push_back(read_text(de, c)); });
  return out;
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
      a.reserve(de.len(i));
      de.for_each_element(i, [&](uint32_t c) { a.push_back(read_document(de, c)); });
      return Doc::array(std::move(a));
    }
    case TreeKind::Map: {
      Doc::Object o;
      o.reserve(de.len(i));
      de.for_each_member(i, [&](uint32_t key, uint32_t val) {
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

void put_json(std::string& out, const std::string& s) { core::json::write_str(out, s); }
void put_json(std::string& out, bool b) { core::json::write_bool(out, b); }
void put_json(std::string& out, uint64_t n) { core::json::write_u64(out, n); }
void put_json(std::string& out, const Doc& d) { d.write_json(out); }
void put_mp(core::MpWriter& w, const std::string& s) { w.str(s); }
void put_mp(core::MpWriter& w, bool b) { w.boolean(b); }
void put_mp(core::MpWriter& w, uint64_t n) { w.u64(n); }
void put_mp(core::MpWriter& w, const Doc& d) { d.write_msgpack(w); }

void write_text_list_json(std::string& out, const std::vector<std::string>& items) { put_json(out, items); }
void write_text_list_msgpack(core::MpWriter& w, const std::vector<std::string>& items) { put_mp(w, items); }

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

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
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
  if (n == 0) return std::vector<uint8_t>{};
  if (n % 4 == 1 && at(n - 1) != '=' && symbol(at(n - 1)) < 0) return R::failure(invalid_symbol(at(n - 1), n - 1));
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
      if (k - body < 2) return R::failure(invalid_symbol('=', k));
      if (!padded) first_pad = k;
      padded = true;
    } else if (symbol(c) >= 0) {
      if (padded) return R::failure(invalid_symbol('=', first_pad));
      ++symbols;
    } else {
      return R::failure(invalid_symbol(c, k));
    }
  }
  if (symbols == 1) return R::failure("Invalid input length: " + std::to_string(n));
  if (tail != 4) return R::failure(std::string("Invalid padding"));
  // Bits of the last symbol that no decoded byte uses must be zero.
  const size_t last = body + symbols - 1;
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
  if (!bytes.ok()) de.fail(std::move(bytes).error(), i, core::At::End);
  return std::move(bytes).value();
}

}  // namespace vela::protocol::wire
