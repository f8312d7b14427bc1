#include "runtime/cache_memory.h"

namespace vela::runtime {

using core::CacheKey;
using core::EntryMeta;
using core::Result;
using core::Status;
using core::UtcTime;
using core::Value;

namespace {
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
}  // namespace

uint64_t MemoryCache::size_of(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Tensor: return 8 * (value.values().size() + value.shape().size());
    case Value::Kind::Json:
    case Value::Kind::Bytes:
    case Value::Kind::Object: return value.size();
    case Value::Kind::Empty: return 0;
  }
  return 0;
}

void MemoryCache::erase_locked(std::unordered_map<CacheKey, Entry>::iterator it) const {
  current_bytes_ = sat_sub(current_bytes_, it->second.size);
  order_.erase(it->second.pos);
  entries_.erase(it);
}

Result<std::optional<Value>> MemoryCache::get(const CacheKey& key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::optional<Value>();
  Entry& e = it->second;
  order_.splice(order_.end(), order_, e.pos);
  e.meta.last_accessed = UtcTime::now();
  return std::optional<Value>(e.value);
}

Status MemoryCache::put(const CacheKey& key, const Value& value) const {
  // Measuring a JSON document renders it; do that and read the clock before
  // taking the lock.
  const uint64_t size = size_of(value);
  const UtcTime now = UtcTime::now();
  EntryMeta meta{key, size, now, now, std::nullopt, core::Origin::computed({}, {})};

  // Whatever leaves the cache is released after the lock.
  std::vector<Value> dropped;
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    dropped.push_back(std::move(it->second.value));
    erase_locked(it);
  }
  // A tensor whose numbers do not fill its shape stands for no value: kept,
  // it would fail whoever takes it, every time, instead of being computed
  // again. Nothing is kept, not even the entry it was meant to replace.
  if (!value.fills_shape()) return {};
  while (sat_add(current_bytes_, size) > max_bytes_ && !order_.empty()) {
    auto victim = entries_.find(order_.front());
    dropped.push_back(std::move(victim->second.value));
    erase_locked(victim);
  }
  current_bytes_ = sat_add(current_bytes_, size);
  order_.push_back(key);
  entries_.emplace(key, Entry{std::move(meta), value, size, std::prev(order_.end())});
  return {};
}

Result<bool> MemoryCache::exists(const CacheKey& key) const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.contains(key);
}

Status MemoryCache::remove(const CacheKey& key) const {
  Value dropped;
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    dropped = std::move(it->second.value);
    erase_locked(it);
  }
  return {};
}

Result<std::optional<EntryMeta>> MemoryCache::metadata(const CacheKey& key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::optional<EntryMeta>();
  return std::optional<EntryMeta>(it->second.meta);
}

uint64_t MemoryCache::current_bytes() const {
  std::lock_guard<std::mutex> g(mu_);
  return current_bytes_;
}

}  // namespace vela::runtime
