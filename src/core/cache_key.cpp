/*
 * Builds CacheKey values by streaming length-prefixed parts into one SHA-256 digest through
 * KeyHasher, and converts keys to and from hex, JSON, document and MessagePack forms. from_parts
 * drives a KeyHasher, announcing each part's size before its bytes. hash_data, for_state and
 * for_output are from_parts over one, two or three parts. One reader, `read`, serves both
 * from_json and from_msgpack.
 */
#include "core/cache_key.h"

#include <openssl/sha.h>

#include "core/text.h"

// The one-shot SHA256_* calls keep the whole state on the stack (no
// allocation per key) and use the same accelerated block function as EVP.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vela::core {

// The SHA256_CTX is built in place inside KeyHasher's ctx_ buffer, so this check stops the build
// if the context outgrows that buffer or needs stricter alignment.
static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);

KeyHasher::KeyHasher() { SHA256_Init(reinterpret_cast<SHA256_CTX*>(ctx_)); }

// Each byte is taken by shifting, so the order is little-endian on any host. Example: size 3 gives
// 03 00 00 00 00 00 00 00. The digest matches from_parts only when the bytes later passed to
// update add up to size.
void KeyHasher::begin_part(uint64_t size) {
  unsigned char len[8];
  for (int k = 0; k < 8; ++k) len[k] = static_cast<unsigned char>(size >> (8 * k));
  SHA256_Update(reinterpret_cast<SHA256_CTX*>(ctx_), len, sizeof len);
}

void KeyHasher::update(std::string_view bytes) {
  if (!bytes.empty()) SHA256_Update(reinterpret_cast<SHA256_CTX*>(ctx_), bytes.data(), bytes.size());
}

CacheKey KeyHasher::finish() {
  CacheKey::Bytes out;
  SHA256_Final(out.data(), reinterpret_cast<SHA256_CTX*>(ctx_));
  return CacheKey(out);
}

CacheKey CacheKey::from_parts(std::span<const std::string_view> parts) {
  KeyHasher h;
  for (std::string_view p : parts) {
    h.begin_part(p.size());
    h.update(p);
  }
  return h.finish();
}

// This is a one-part key, so the digest covers the 8-byte length followed by data, and differs
// from plain SHA-256 of data.
CacheKey CacheKey::hash_data(std::string_view data) {
  const std::string_view parts[1] = {data};
  return from_parts(parts);
}

CacheKey CacheKey::for_state(const CacheKey& first, const CacheKey& second) {
  const std::string_view parts[2] = {first.view(), second.view()};
  return from_parts(parts);
}

CacheKey CacheKey::for_output(const CacheKey& first, const CacheKey& second, const CacheKey& third) {
  const std::string_view parts[3] = {first.view(), second.view(), third.view()};
  return from_parts(parts);
}

std::string CacheKey::to_hex() const { return text::hex(bytes_.data(), bytes_.size()); }

// Any length other than 64 fails. Each byte comes from two characters, high digit first, so "0a"
// gives 10. One character that lower_hex_digit rejects fails the whole text.
std::optional<CacheKey> CacheKey::from_hex(std::string_view text) {
  Bytes b{};
  if (text.size() != 2 * b.size()) return std::nullopt;
  for (size_t i = 0; i < b.size(); ++i) {
    const int hi = text::lower_hex_digit(text[2 * i]), lo = text::lower_hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return CacheKey(b);
}

std::string CacheKey::display() const { return to_hex().substr(0, 16); }

std::string CacheKey::debug() const { return "CacheKey(" + to_hex().substr(0, 12) + "...)"; }

void CacheKey::write_json(std::string& out) const {
  out.push_back('[');
  for (size_t k = 0; k < bytes_.size(); ++k) {
    if (k) out.push_back(',');
    json::write_u64(out, bytes_[k]);
  }
  out.push_back(']');
}

Doc CacheKey::to_doc() const {
  Doc::Array a;
  a.reserve(bytes_.size());
  for (uint8_t b : bytes_) a.push_back(Doc::u64(b));
  return Doc::array(std::move(a));
}

void CacheKey::write_msgpack(MpWriter& w) const {
  // Always the 16-bit array header, although 32 elements would fit a fixarray.
  std::string& out = w.buffer();
  out.push_back(static_cast<char>(0xdc));
  out.push_back(0x00);
  out.push_back(0x20);
  for (uint8_t b : bytes_) w.u64(b);
}

// Up to 32 elements are read before the length is checked, so a bad element among the first 32 is
// reported ahead of a wrong length. read_u64 caps each element at 255. c is left on the node after
// the 32nd element, which is where a surplus is reported.
CacheKey CacheKey::read(const De& de, uint32_t i) {
  static constexpr std::string_view kExpected = "an array of length 32";
  if (de.kind(i) != TreeKind::Seq) de.invalid_type(i, kExpected);
  const uint32_t n = de.len(i);
  Bytes out{};
  uint32_t c = i + 1;
  for (uint32_t k = 0; k < n && k < 32; ++k) {
    out[k] = static_cast<uint8_t>(de.read_u64(c, "u8", 255));
    c = de.next(c);
  }
  if (n < 32) de.invalid_length(n, kExpected, i);
  if (n > 32) {
    // Read straight from text, the 33rd element is where the reader stops.
    if (de.mode() == De::Mode::JsonDirect) de.fail("trailing characters", c, At::Peek);
    de.invalid_length(n, elements_in_sequence(32), i);
  }
  return CacheKey(out);
}

Result<CacheKey, std::string> CacheKey::from_json(std::string_view text) {
  return read_json<CacheKey>(text, [](const De& de, uint32_t i) { return read(de, i); });
}

Result<CacheKey, std::string> CacheKey::from_msgpack(std::string_view bytes) {
  return read_msgpack<CacheKey>(bytes, [](const De& de, uint32_t i) { return read(de, i); });
}

size_t CacheKeyHash::operator()(const CacheKey& k) const noexcept {
  // The key is already uniformly distributed; fold all 32 bytes anyway so
  // that hand-made keys differing late still spread.
  uint64_t h = 0;
  // Each of the four 8-byte words is XORed in and then multiplied, so every byte affects the
  // result. memcpy avoids unaligned loads, and the word values depend on host byte order. The
  // final shift folds the high half in for a 32-bit size_t.
  for (size_t off = 0; off < 32; off += 8) {
    uint64_t w;
    std::memcpy(&w, k.bytes().data() + off, 8);
    h = (h ^ w) * 0x9e3779b97f4a7c15ull;
  }
  return static_cast<size_t>(h ^ (h >> 32));
}

}  // namespace vela::core
