// Where a Value can be found, so that it can travel between processes by
// reference instead of inline: a tagged union with compact JSON text, JSON
// document and positional MessagePack forms and one reader for all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/cache_key.h"
#include "core/doc.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/value.h"

namespace vela::core {

enum class StreamFormat : uint8_t { JsonLines, Csv, Arrow, Protobuf };

inline constexpr std::string_view kStreamFormatWire[] = {"json_lines", "csv", "arrow", "protobuf"};
inline constexpr std::string_view kStreamFormatNames[] = {"JsonLines", "Csv", "Arrow", "Protobuf"};

// "json_lines", "csv", ...: the text that travels.
inline std::string_view wire_text(StreamFormat f) { return kStreamFormatWire[static_cast<size_t>(f)]; }
// "JsonLines", "Csv", ...: the debug text.
inline std::string_view debug_name(StreamFormat f) { return kStreamFormatNames[static_cast<size_t>(f)]; }

class DataRef {
 public:
  // Variant payloads, fields in declaration order (every wire form uses it).
  struct Local {
    std::string path;
    bool operator==(const Local&) const = default;
  };
  struct S3 {
    std::string bucket;
    std::string key;
    std::optional<std::string> region;
    bool operator==(const S3&) const = default;
  };
  struct Cached {
    CacheKey cache_key;
    bool operator==(const Cached&) const = default;
  };
  struct Stream {
    std::string endpoint;
    StreamFormat format = StreamFormat::JsonLines;
    bool operator==(const Stream&) const = default;
  };
  struct Inline {
    Value value;
    bool operator==(const Inline& o) const { return value == o.value; }
  };
  struct Zarr {
    std::string bucket;
    std::string array_path;
    std::optional<std::string> region;
    bool operator==(const Zarr&) const = default;
  };

  // The index of each variant is its position here.
  enum class Kind : uint8_t { Local, S3, Cached, Stream, Inline, Zarr };
  static constexpr std::string_view kNames[] = {"Local", "S3", "Cached", "Stream", "Inline", "Zarr"};

  using Variant = std::variant<Local, S3, Cached, Stream, Inline, Zarr>;

  DataRef(Local v) : v_(std::move(v)) {}    // NOLINT: implicit by design
  DataRef(S3 v) : v_(std::move(v)) {}       // NOLINT
  DataRef(Cached v) : v_(std::move(v)) {}   // NOLINT
  DataRef(Stream v) : v_(std::move(v)) {}   // NOLINT
  DataRef(Inline v) : v_(std::move(v)) {}   // NOLINT
  DataRef(Zarr v) : v_(std::move(v)) {}     // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  std::string_view name() const { return kNames[v_.index()]; }
  const Variant& variant() const { return v_; }
  // The payload when the reference is of that variant, else nullptr.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }

  // Compact JSON text: "type" first, then every field in declaration order.
  void write_json(std::string& out) const;
  std::string to_json() const { return to_json_text(*this); }
  // Generic document: the same members, kept in key order.
  Doc to_doc() const;
  // Positional array: the variant name, then the fields.
  void write_msgpack(MpWriter& w) const;
  std::string to_msgpack() const { return to_msgpack_bytes(*this); }
  // Stream { endpoint: "feed-7", format: JsonLines }
  std::string debug() const;

  // Reads the reference at node `i` (throws DeError inside a read). A record
  // that holds a reference as a member and buffers its members first passes
  // `de.buffered()`; only then (and in MessagePack) may a variant index stand
  // for the tag.
  static DataRef read(const De& de, uint32_t i);
  static Result<DataRef, std::string> from_json(std::string_view text);
  static Result<DataRef, std::string> from_msgpack(std::string_view bytes);

  bool operator==(const DataRef&) const = default;

 private:
  Variant v_;
};

}  // namespace vela::core
