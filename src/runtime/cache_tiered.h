// Several caches as one, fastest first: a value found in a slower tier is
// copied into the faster ones; writes and removals go through every tier.
// No lock of its own: each tier synchronises itself.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/cache.h"

namespace vela::runtime {

class TieredCache final : public core::CacheStore {
 public:
  // (Memory, memory) then (Local, local).
  static TieredCache memory_and_local(std::unique_ptr<core::CacheStore> memory,
                                      std::unique_ptr<core::CacheStore> local);

  core::Result<std::optional<core::Value>> get(const core::CacheKey& key) const override;
  core::Status put(const core::CacheKey& key, const core::Value& value) const override;
  core::Result<bool> exists(const core::CacheKey& key) const override;
  core::Status remove(const core::CacheKey& key) const override;
  core::Result<std::optional<core::EntryMeta>> metadata(const core::CacheKey& key) const override;

  const std::vector<std::pair<core::CacheTier, std::unique_ptr<core::CacheStore>>>& tiers() const { return tiers_; }

 private:
  TieredCache() = default;
  std::vector<std::pair<core::CacheTier, std::unique_ptr<core::CacheStore>>> tiers_;
};

}  // namespace vela::runtime
