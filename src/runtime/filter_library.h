// The registry through which the runtime reaches a graph's filters by node id,
// with one store of fitted states. It is also how the compiler learns about
// each node's filter.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "compiler/compiler.h"
#include "core/filter.h"
#include "core/state.h"
#include "core/value.h"

namespace vela::runtime {

// No lock of its own: `register_filter` needs exclusive access (only while the
// owner builds its set of filters); everything else is safe from several
// threads at once, the state store keeping its own lock.
class FilterLibrary final : public compiler::FilterRegistry {
 public:
  // No filters and a fresh in-memory state store.
  FilterLibrary();

  // Replaces (and releases) any filter already registered under the id.
  void register_filter(std::string node_id, core::FilterPtr filter);
  // A new handle, or nullptr when the id is unknown.
  core::FilterPtr get(std::string_view node_id) const;
  // The stored state; nullptr when there is none or the store fails.
  std::shared_ptr<const core::Value> get_state(std::string_view node_id) const;
  // Replaces any earlier state of the node.
  void set_state(std::string_view node_id, core::Value state) const;
  // Drops the node's state, if it has one.
  void remove_state(std::string_view node_id) const;
  // Drops the node's filter (needs exclusive access, as register_filter
  // does) and its state; gives the filter, nullptr when there was none, for
  // the caller to release where it likes.
  core::FilterPtr remove(std::string_view node_id);

  // Hands `fn` the handle of every registered filter, in no set order. The
  // handles are the library's own, not copies, so their use counts are as
  // the library and the other holders left them.
  template <class Fn>
  void for_each_filter(Fn&& fn) const {
    for (const auto& entry : filters_) fn(entry.second);
  }

  // FilterRegistry: asked of the filter on every call, never remembered.
  std::optional<core::FilterMeta> meta(std::string_view node_id) const override;
  std::optional<core::CacheKey::Bytes> config_hash(std::string_view node_id) const override;

  const std::shared_ptr<core::StateStore>& state_store() const { return state_store_; }

 private:
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  const core::Filter* find(std::string_view node_id) const;

  std::unordered_map<std::string, core::FilterPtr, IdHash, std::equal_to<>> filters_;
  std::shared_ptr<core::StateStore> state_store_;
};

}  // namespace vela::runtime
