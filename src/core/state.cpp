#include "core/state.h"

#include <stdexcept>

namespace vela::core {

// Runs `fn` under the lock. A store left half-changed by a failure (an
// exception thrown while the lock is held) is never trusted again: the
// failure poisons it and every later call aborts at its start.
template <class Fn>
auto MemoryStateStore::locked(Fn&& fn) const {
  std::lock_guard<std::mutex> g(mu_);
  if (poisoned_) throw std::logic_error("MemoryStateStore poisoned");
  try {
    return fn();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

Result<std::shared_ptr<const Value>> MemoryStateStore::get(std::string_view name) const {
  return locked([&]() -> Result<std::shared_ptr<const Value>> {
    auto it = map_.find(name);
    if (it == map_.end()) return std::shared_ptr<const Value>();
    return it->second;
  });
}

Status MemoryStateStore::set(std::string_view name, Value value) {
  // The new holder is made before the lock so that only map work runs under it.
  auto held = std::make_shared<const Value>(std::move(value));
  return locked([&]() -> Status {
    auto it = map_.find(name);
    if (it != map_.end())
      it->second = std::move(held);
    else
      map_.emplace(std::string(name), std::move(held));
    return {};
  });
}

Status MemoryStateStore::remove(std::string_view name) {
  std::shared_ptr<const Value> dropped;  // released after the lock
  return locked([&]() -> Status {
    auto it = map_.find(name);
    if (it != map_.end()) {
      dropped = std::move(it->second);
      map_.erase(it);
    }
    return {};
  });
}

Status MemoryStateStore::clear() {
  decltype(map_) dropped;
  return locked([&]() -> Status {
    dropped.swap(map_);
    return {};
  });
}

Result<std::vector<std::string>> MemoryStateStore::keys() const {
  return locked([&]() -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(k);
    return out;
  });
}

}  // namespace vela::core
