// A user's Python object with `fit` and `forward` methods, seen by the engine
// as a Filter. Every operation that touches the object takes the interpreter
// lock itself, so any thread may call it (the engine's branch threads too).
#pragma once

#include "python/bind.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cache_key.h"
#include "core/filter.h"

namespace vela::python {

// What `Graph.node` captured from the object, fixed for the bridge's life.
// The pickle is not among them: it is taken when a plan is sent, and the
// configuration again at each fit, so a setting changed after `node` counts.
struct FilterCapture {
  std::string name;  // the __name__ of the object's type
  std::string source;
  std::vector<std::string> requirements;
  bool stateful = true;
  core::CacheKey config;  // the configuration as `node` read it
};

class PyFilterBridge final : public core::Filter {
 public:
  // Takes over a strong reference to the object.
  PyFilterBridge(FilterCapture capture, Ref object);
  // Drops the object's reference, deferred when this thread lacks the lock.
  ~PyFilterBridge() override;
  PyFilterBridge(const PyFilterBridge&) = delete;
  PyFilterBridge& operator=(const PyFilterBridge&) = delete;

  // The configuration the last fit read (the one `node` read before any):
  // what the node's state was fitted with. Touches no Python, so a forward
  // or a compile costs the same whatever the settings hold.
  core::CacheKey config_hash() const override;
  // The configuration as the object's public attributes are now, which a
  // fit keys its state by; config_hash gives it from then on. With the
  // interpreter lock held; raises the Python exception of an unreadable
  // configuration.
  core::CacheKey read_config_hash() const;
  // Calls `object.fit(x, y)`; the result is the fitted state.
  core::Result<core::Value> fit(const core::Value& x, const std::optional<core::Value>& y) const override;
  // Calls `object.forward(x, state)`; an absent or Empty state arrives as None.
  core::Result<core::Value> forward(const core::Value& x, const std::optional<core::Value>& state) const override;
  // As forward, on a state read back from a cache: one that does not
  // convert (any Exception, such as a damaged pickle or one naming what is
  // gone), or a pickle of what no state is held as, is unloadable.
  core::CachedForward forward_cached(const core::Value& x, const core::Value& state) const override;
  // Read afresh from the object's attributes on every call; never fails.
  core::FilterMeta meta() const override;

  // Visits, for the garbage collector, the references the bridge holds: the
  // object and the configuration values it keeps to know them again. With
  // the interpreter lock held.
  int traverse(visitproc visit, void* arg) const;

  const FilterCapture& capture() const { return capture_; }
  PyObject* object() const { return object_; }

 private:
  struct ConfigMemo;

  FilterCapture capture_;
  PyObject* object_;
  // What the configuration was read from last, kept to find it again while
  // the attributes are the same objects; touched with the interpreter lock
  // held only.
  mutable std::unique_ptr<ConfigMemo> memo_;
  // The configuration read last; asked for from any thread.
  mutable std::mutex config_mu_;
  mutable core::CacheKey config_;
};

// Class name plus `json.dumps` (sorted keys) of the object's public instance
// attributes, hashed. Raises the Python exception of any step.
core::CacheKey config_hash_of(PyObject* obj, const std::string& class_name);

}  // namespace vela::python
