/*
 * Combines several stores into one, probing tiers in the order memory_and_local adds them. get
 * returns the first hit and copies it into each earlier tier. put and remove are passed to every
 * tier. exists and metadata answer from the first tier that has the key or fails.
 */
#include "runtime/cache_tiered.h"

namespace vela::runtime {

using core::CacheKey;
using core::EntryMeta;
using core::Result;
using core::Status;
using core::Value;

TieredCache TieredCache::memory_and_local(std::unique_ptr<core::CacheStore> memory,
                                          std::unique_ptr<core::CacheStore> local) {
  TieredCache t;
  t.tiers_.emplace_back(core::CacheTier::Memory, std::move(memory));
  t.tiers_.emplace_back(core::CacheTier::Local, std::move(local));
  return t;
}

Result<std::optional<Value>> TieredCache::get(const CacheKey& key) const {
  for (size_t k = 0; k < tiers_.size(); ++k) {
    auto found = tiers_[k].second->get(key);
    // An error from any tier ends the lookup, even when a slower tier holds the key.
    if (!found.ok()) return found;
    if (!found.value()) continue;
    // Promote into every faster tier; a failed copy only costs a later miss.
    for (size_t j = 0; j < k; ++j) (void)tiers_[j].second->put(key, *found.value());
    // Promotion failures are ignored here, so a hit is returned even if none of the copies was
    // stored.
    return found;
  }
  return std::optional<Value>();
}

Status TieredCache::put(const CacheKey& key, const Value& value) const {
  for (const auto& [tier, cache] : tiers_) VELA_TRY(cache->put(key, value));
  return {};
}

Result<bool> TieredCache::exists(const CacheKey& key) const {
  for (const auto& [tier, cache] : tiers_) {
    auto e = cache->exists(key);
    // A failing tier ends the search with its error; only a clean miss moves on to the next tier.
    if (!e.ok() || e.value()) return e;
  }
  return false;
}

Status TieredCache::remove(const CacheKey& key) const {
  for (const auto& [tier, cache] : tiers_) VELA_TRY(cache->remove(key));
  return {};
}

Result<std::optional<EntryMeta>> TieredCache::metadata(const CacheKey& key) const {
  for (const auto& [tier, cache] : tiers_) {
    auto m = cache->metadata(key);
    if (!m.ok() || m.value()) return m;
  }
  return std::optional<EntryMeta>();
}

}  // namespace vela::runtime

