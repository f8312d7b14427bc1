// The in-memory cache: a byte-budgeted map with least-recently-used
// eviction behind one lock. Every operation is O(1) on average: recency is
// an intrusive list whose nodes the map points at.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/cache.h"

namespace vela::runtime {

class MemoryCache final : public core::CacheStore {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 1ull << 30;  // 1 GiB

  MemoryCache() : MemoryCache(kDefaultMaxBytes) {}
  explicit MemoryCache(uint64_t max_bytes) : max_bytes_(max_bytes) {}

  // The cache's own measure: a tensor 8 x (values + shape dimensions), a JSON
  // document its compact text length, bytes their count, Empty 0.
  static uint64_t size_of(const core::Value& value);

  core::Result<std::optional<core::Value>> get(const core::CacheKey& key) const override;
  // An entry larger than the whole budget empties the cache and is still
  // stored; the budget is exceeded until a later put evicts it. A tensor
  // that does not fill its shape is not stored: later gets miss.
  core::Status put(const core::CacheKey& key, const core::Value& value) const override;
  core::Result<bool> exists(const core::CacheKey& key) const override;
  core::Status remove(const core::CacheKey& key) const override;
  core::Result<std::optional<core::EntryMeta>> metadata(const core::CacheKey& key) const override;

  uint64_t max_bytes() const { return max_bytes_; }
  // Sum of the stored entries' sizes.
  uint64_t current_bytes() const;

 private:
  struct Entry {
    core::EntryMeta meta;
    core::Value value;
    uint64_t size;
    std::list<core::CacheKey>::iterator pos;  // in order_
  };
  void erase_locked(std::unordered_map<core::CacheKey, Entry>::iterator it) const;

  const uint64_t max_bytes_;
  mutable std::mutex mu_;
  // Least recently used at the front.
  mutable std::list<core::CacheKey> order_;
  mutable std::unordered_map<core::CacheKey, Entry> entries_;
  mutable uint64_t current_bytes_ = 0;
};

}  // namespace vela::runtime
