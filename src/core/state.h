// Named values kept between calls, above all each filter's fitted state.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace vela::core {

// Shared between threads through std::shared_ptr.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual Result<std::shared_ptr<const Value>> get(std::string_view name) const = 0;  // nullptr: no entry
  virtual Status set(std::string_view name, Value value) = 0;
  virtual Status remove(std::string_view name) = 0;
  virtual Status clear() = 0;
  // Every name once, in no particular order.
  virtual Result<std::vector<std::string>> keys() const = 0;
};

// One lock around a hash map of shared values. `get` hands out a share, so
// later changes of the same name never touch a value a caller holds. An
// operation interrupted while holding the lock poisons the store: every
// later operation then aborts with "MemoryStateStore poisoned".
class MemoryStateStore final : public StateStore {
 public:
  MemoryStateStore() = default;

  Result<std::shared_ptr<const Value>> get(std::string_view name) const override;
  Status set(std::string_view name, Value value) override;
  Status remove(std::string_view name) override;
  Status clear() override;
  Result<std::vector<std::string>> keys() const override;

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class Fn>
  auto locked(Fn&& fn) const;

  mutable std::mutex mu_;
  mutable bool poisoned_ = false;
  std::unordered_map<std::string, std::shared_ptr<const Value>, NameHash, std::equal_to<>> map_;
};

}  // namespace vela::core
