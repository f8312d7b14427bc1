/*
 * Implements the registry of filters by node id, with one in-memory state store created along with
 * the library. The map's hash is transparent, so lookups by string_view need no string copy. find
 * gives a raw pointer that meta and config_hash use, while get hands out a shared handle. remove
 * drops both the filter and its state. State store failures are logged, not returned, and
 * get_state turns any failure into nullptr.
 */
#include "runtime/filter_library.h"

#include "core/log.h"

namespace vela::runtime {

namespace {
constexpr std::string_view kTarget = "vela::runtime::filter_library";
}

FilterLibrary::FilterLibrary() : state_store_(std::make_shared<core::MemoryStateStore>()) {}

void FilterLibrary::register_filter(std::string node_id, core::FilterPtr filter) {
  filters_.insert_or_assign(std::move(node_id), std::move(filter));
}

const core::Filter* FilterLibrary::find(std::string_view node_id) const {
  auto it = filters_.find(node_id);
  return it == filters_.end() ? nullptr : it->second.get();
}

core::FilterPtr FilterLibrary::get(std::string_view node_id) const {
  auto it = filters_.find(node_id);
  return it == filters_.end() ? nullptr : it->second;
}

std::shared_ptr<const core::Value> FilterLibrary::get_state(std::string_view node_id) const {
  auto r = state_store_->get(node_id);
  if (!r.ok()) return nullptr;
  return std::move(r).value();
}

void FilterLibrary::set_state(std::string_view node_id, core::Value state) const {
  auto st = state_store_->set(node_id, std::move(state));
  // The memory store accepts every write; a store that could refuse one
  // must not fail silently.
  if (!st.ok()) {
    VELA_LOG(Error, kTarget, "StateStore::set failed for node " + std::string(node_id) + ": " + st.error().display(),
             {});
  }
}

void FilterLibrary::remove_state(std::string_view node_id) const {
  if (auto st = state_store_->remove(node_id); !st.ok()) {
    VELA_LOG(Error, kTarget, "StateStore::remove failed for node " + std::string(node_id) + ": " + st.error().display(),
             {});
  }
}

core::FilterPtr FilterLibrary::remove(std::string_view node_id) {
  core::FilterPtr filter;
  if (auto it = filters_.find(node_id); it != filters_.end()) {
    // The handle is moved out before erase, so if it is the only one, the filter is released by
    // the caller rather than inside the map.
    filter = std::move(it->second);
    filters_.erase(it);
  }
  // This runs even when no filter was registered under the id, so a stray state is still dropped.
  // A failure here is only logged.
  remove_state(node_id);
  return filter;
}

std::optional<core::FilterMeta> FilterLibrary::meta(std::string_view node_id) const {
  const core::Filter* f = find(node_id);
  if (f == nullptr) return std::nullopt;
  return f->meta();
}

std::optional<core::CacheKey::Bytes> FilterLibrary::config_hash(std::string_view node_id) const {
  const core::Filter* f = find(node_id);
  if (f == nullptr) return std::nullopt;
  return f->config_hash().bytes();
}

}  // namespace vela::runtime
