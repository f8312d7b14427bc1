// A user's Python object with `fit` and `forward` methods, seen by the engine
// as a Filter. Every operation that touches the object takes the interpreter
// lock itself, so any thread may call it (the engine's branch threads too).
#pragma once

#include "python/bind.h"

#include <memory>
#include <string>
#include <vector>

#include "core/cache_key.h"
#include "core/filter.h"

namespace vela::python {

// What `Graph.node` captured from the object, fixed for the bridge's life.
// The configuration and the pickle are not among them: both are taken from
// the object when they are needed, so a setting changed after `node` counts.
struct FilterCapture {
  std::string name;  // the __name__ of the object's type
  std::string source;
  std::vector<std::string> requirements;
  bool stateful = true;
};

class PyFilterBridge final : public core::Filter {
 public:
  // Takes over a strong reference to the object.
  PyFilterBridge(FilterCapture capture, Ref object);
  // Drops the object's reference, deferred when this thread lacks the lock.
  ~PyFilterBridge() override;
  PyFilterBridge(const PyFilterBridge&) = delete;
  PyFilterBridge& operator=(const PyFilterBridge&) = delete;

  // The configuration as the object's public attributes are now. One that
  // cannot be read (an attribute `json` refuses) names nothing stored.
  core::CacheKey config_hash() const override;
  // As config_hash, with the interpreter lock held; raises the Python
  // exception of an unreadable configuration.
  core::CacheKey current_config_hash() const;
  // Calls `object.fit(x, y)`; the result is the fitted state.
  core::Result<core::Value> fit(const core::Value& x, const std::optional<core::Value>& y) const override;
  // Calls `object.forward(x, state)`; an absent or Empty state arrives as None.
  core::Result<core::Value> forward(const core::Value& x, const std::optional<core::Value>& state) const override;
  // Read afresh from the object's attributes on every call; never fails.
  core::FilterMeta meta() const override;

  const FilterCapture& capture() const { return capture_; }
  PyObject* object() const { return object_; }

 private:
  struct ConfigMemo;

  FilterCapture capture_;
  PyObject* object_;
  // The configuration read last, kept while the attributes it was read from
  // are the same objects; touched with the interpreter lock held only.
  mutable std::unique_ptr<ConfigMemo> memo_;
};

// Class name plus `json.dumps` (sorted keys) of the object's public instance
// attributes, hashed. Raises the Python exception of any step.
core::CacheKey config_hash_of(PyObject* obj, const std::string& class_name);

}  // namespace vela::python
