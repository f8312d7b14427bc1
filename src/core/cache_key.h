// The content key of the system: SHA-256 over an ordered list of byte
// strings, each preceded by its length as 8 little-endian bytes, so the split
// between parts matters ("a","bc" differs from "ab","c").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/doc.h"
#include "core/encoding.h"

namespace vela::core {

class CacheKey {
 public:
  using Bytes = std::array<uint8_t, 32>;

  CacheKey() : bytes_{} {}  // all zero
  explicit CacheKey(const Bytes& b) : bytes_(b) {}

  // The parts are streamed into one digest, never joined into a buffer.
  static CacheKey from_parts(std::span<const std::string_view> parts);
  static CacheKey from_parts(std::initializer_list<std::string_view> parts) {
    return from_parts(std::span<const std::string_view>(parts.begin(), parts.size()));
  }
  static CacheKey hash_data(std::string_view data);
  static CacheKey hash_data(const void* data, size_t n) {
    return hash_data(std::string_view(static_cast<const char*>(data), n));
  }
  static CacheKey for_state(const CacheKey& first, const CacheKey& second);
  static CacheKey for_output(const CacheKey& first, const CacheKey& second, const CacheKey& third);

  const Bytes& bytes() const { return bytes_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

  // 64 lowercase hex digits; names files and stored objects.
  std::string to_hex() const;
  // The key whose to_hex() is `text`; nullopt for any other text.
  static std::optional<CacheKey> from_hex(std::string_view text);
  // The first 16 hex digits.
  std::string display() const;
  // "CacheKey(" + first 12 hex digits + "...)".
  std::string debug() const;

  // Wire forms: the 32 bytes as an array of numbers.
  void write_json(std::string& out) const;
  Doc to_doc() const;
  // dc 00 20 then each byte as the shortest unsigned integer.
  void write_msgpack(MpWriter& w) const;
  // An array of exactly 32 integers 0..255 (throws DeError inside a read).
  // Read directly from JSON text, surplus elements are reported as the JSON
  // reader's trailing characters; otherwise as an invalid length.
  static CacheKey read(const De& de, uint32_t i);
  static Result<CacheKey, std::string> from_json(std::string_view text);
  static Result<CacheKey, std::string> from_msgpack(std::string_view bytes);

  bool operator==(const CacheKey&) const = default;

 private:
  Bytes bytes_;
};

// The digest of from_parts fed piecewise, for a part too large to hold at
// once: announce each part's length, then give its bytes in any number of
// pieces. Holds the digest state inline; allocates nothing.
class KeyHasher {
 public:
  KeyHasher();
  void begin_part(uint64_t size);
  void update(std::string_view bytes);
  CacheKey finish();

 private:
  alignas(8) unsigned char ctx_[112];
};

struct CacheKeyHash {
  size_t operator()(const CacheKey& k) const noexcept;
};

}  // namespace vela::core

template <>
struct std::hash<vela::core::CacheKey> {
  size_t operator()(const vela::core::CacheKey& k) const noexcept { return vela::core::CacheKeyHash{}(k); }
};
