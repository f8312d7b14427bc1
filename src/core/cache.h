// What the system says about cached data: the tier names, where a cached
// value came from, the metadata kept beside each entry, and the one cache
// interface every cache implements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cache_key.h"
#include "core/datetime.h"
#include "core/doc.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/value.h"

namespace vela::core {

// ---------------------------------------------------------------- CacheTier

enum class CacheTier : uint8_t { Memory, Local, Remote };

inline constexpr std::string_view kCacheTierNames[] = {"Memory", "Local", "Remote"};

// The variant name; also the debug text.
inline std::string_view name(CacheTier t) { return kCacheTierNames[static_cast<size_t>(t)]; }
void write_json(std::string& out, CacheTier t);
Doc to_doc(CacheTier t);
// Read like FilterKind: the exact name, or {"Name":null} / {"Name":{}}, from
// buffered content. Throws DeError inside a read.
CacheTier read_cache_tier(const De& de, uint32_t i);
Result<CacheTier, std::string> cache_tier_from_json(std::string_view text);

// ---------------------------------------------------------------- Origin

// Where a cached value came from. The caches always record Computed with two
// empty texts; the other variants only come from stored metadata.
struct Origin {
  enum class Kind : uint8_t { Computed, Ingested, Streamed };
  static constexpr std::string_view kNames[] = {"Computed", "Ingested", "Streamed"};

  Kind kind = Kind::Computed;
  std::string node_id;  // Computed
  std::string run_id;   // Computed
  std::string source;   // Ingested
  UtcTime window_start;  // Streamed
  UtcTime window_end;    // Streamed

  static Origin computed(std::string node_id, std::string run_id);
  static Origin ingested(std::string source);
  static Origin streamed(UtcTime window_start, UtcTime window_end);

  // {"Computed":{"node_id":"","run_id":""}}
  void write_json(std::string& out) const;
  static Origin read(const De& de, uint32_t i);

  bool operator==(const Origin&) const = default;
};

// ---------------------------------------------------------------- EntryMeta

// A time to live: whole seconds and nanoseconds below one second.
struct TtlDuration {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  bool operator==(const TtlDuration&) const = default;
};

struct EntryMeta {
  CacheKey key;
  uint64_t size_bytes = 0;  // as the writing cache measures it
  UtcTime created_at;
  UtcTime last_accessed;
  std::optional<TtlDuration> ttl;  // nothing sets or acts on it
  Origin origin;

  // Compact JSON: key, size_bytes, created_at, last_accessed, ttl, origin.
  void write_json(std::string& out) const;
  std::string to_json() const { return to_json_text(*this); }
  // An object (any member order, unknown members skipped, ttl optional) or
  // an array of the six values. Throws DeError inside a read.
  static EntryMeta read(const De& de, uint32_t i);
  // Read directly from JSON text, with positions in the messages.
  static Result<EntryMeta, std::string> from_json(std::string_view text);

  bool operator==(const EntryMeta&) const = default;
};

// ---------------------------------------------------------------- CacheStore

// Held through shared pointers and called from several threads at once:
// an implementation that changes state synchronises internally. A missing
// entry is never an error.
class CacheStore {
 public:
  virtual ~CacheStore() = default;
  virtual Result<std::optional<Value>> get(const CacheKey& key) const = 0;
  virtual Status put(const CacheKey& key, const Value& value) const = 0;
  virtual Result<bool> exists(const CacheKey& key) const = 0;
  virtual Status remove(const CacheKey& key) const = 0;
  // The caller's own copy; asking changes nothing in the cache.
  virtual Result<std::optional<EntryMeta>> metadata(const CacheKey& key) const = 0;
};

using CacheStorePtr = std::shared_ptr<CacheStore>;

}  // namespace vela::core
