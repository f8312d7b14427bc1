// The contract between the engine and the filters it runs, and the metadata
// a filter reports about itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache_key.h"
#include "core/doc.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/schema.h"
#include "core/value.h"

namespace vela::core {

// ---------------------------------------------------------------- FilterKind

enum class FilterKind : uint8_t { Stateless, Trainable, Opaque };

inline constexpr std::string_view kFilterKindNames[] = {"Stateless", "Trainable", "Opaque"};

// The variant name; also the debug text.
inline std::string_view name(FilterKind k) { return kFilterKindNames[static_cast<size_t>(k)]; }
// A JSON string holding the name.
void write_json(std::string& out, FilterKind k);
Doc to_doc(FilterKind k);
// A string holding the exact name, or an object with one member named after
// the variant whose value is null or {}. Callers read it from buffered
// content (pass `de.buffered()`). Throws DeError inside a read.
FilterKind read_filter_kind(const De& de, uint32_t i);
// Reads JSON text as buffered content (what a record holding it does).
Result<FilterKind, std::string> filter_kind_from_json(std::string_view text);

// ---------------------------------------------------------------- RemoteTarget

// Where a filter must run: a particular worker, or any worker with a tag.
struct RemoteTarget {
  enum class Kind : uint8_t { WorkerId, Tag };
  static constexpr std::string_view kNames[] = {"WorkerId", "Tag"};

  Kind kind = Kind::WorkerId;
  std::string value;

  static RemoteTarget worker_id(std::string id) { return {Kind::WorkerId, std::move(id)}; }
  static RemoteTarget tag(std::string t) { return {Kind::Tag, std::move(t)}; }

  std::string_view name() const { return kNames[static_cast<size_t>(kind)]; }
  // WorkerId("w1"), Tag("gpu").
  std::string debug() const;
  // {"WorkerId":"w1"}
  void write_json(std::string& out) const;
  // A one-entry map: 81, the variant name, the payload text.
  void write_msgpack(MpWriter& w) const;
  // A one-member object/map; in MessagePack the key may also be the variant
  // index or a binary name. Read from buffered content; throws DeError.
  static RemoteTarget read(const De& de, uint32_t i);
  static Result<RemoteTarget, std::string> from_json(std::string_view text);
  static Result<RemoteTarget, std::string> from_msgpack(std::string_view bytes);

  bool operator==(const RemoteTarget&) const = default;
};

// ---------------------------------------------------------------- StreamMode

// How a filter is treated when a stream runs chunk by chunk.
struct StreamMode {
  enum class Kind : uint8_t { PerChunk, Evolving, Barrier };

  Kind kind = Kind::PerChunk;
  // Evolving only: checkpoint the carried state every so many chunks; 0 never.
  uint64_t checkpoint_interval = 0;

  static StreamMode per_chunk() { return {Kind::PerChunk, 0}; }
  static StreamMode evolving(uint64_t checkpoint_interval) { return {Kind::Evolving, checkpoint_interval}; }
  static StreamMode barrier() { return {Kind::Barrier, 0}; }
  // The mode a Python filter declares by name in its `_stream_mode`:
  // "evolving" (checkpointed every 100 chunks), "barrier", else per chunk.
  static StreamMode declared(std::string_view name) {
    if (name == "evolving") return evolving(100);
    if (name == "barrier") return barrier();
    return per_chunk();
  }

  bool operator==(const StreamMode&) const = default;
};

// ---------------------------------------------------------------- FilterMeta

// A filter's self-description; owned by the caller, independent of the filter.
struct FilterMeta {
  std::string name;
  StreamMode stream_mode;
  std::optional<RemoteTarget> remote_target;
  std::optional<Schema> input_schema;
  std::optional<Schema> output_schema;
  bool cacheable = false;
  bool differentiable = false;
  FilterKind kind = FilterKind::Stateless;

  bool operator==(const FilterMeta&) const = default;
};

// ---------------------------------------------------------------- Filter

// Fitted states by node id.
using StateMap = std::map<std::string, Value>;

// What a composite fit produces: the chain's output and each node's state.
struct CompositeFitOutput {
  Value output;
  StateMap states;
};

// What Filter::forward_cached gives: the forward's own outcome, or, when the
// cached state does not load back, why; no filter code ran then.
struct CachedForward {
  std::optional<Result<Value>> ran;  // absent when the state did not load
  std::string unloadable;            // why, when it did not
};

// Held through std::shared_ptr and called from several threads at once:
// every operation is const, and an implementation keeps its mutable state
// behind its own lock. Failures are result values; nothing throws.
class Filter {
 public:
  virtual ~Filter() = default;

  // Names the configuration as it is at the call; a filter whose settings
  // can change between calls gives a new key for new settings.
  virtual CacheKey config_hash() const = 0;
  // Computes the fitted state; the caller keeps it and passes it to forward.
  virtual Result<Value> fit(const Value& x, const std::optional<Value>& y) const = 0;
  // The state is absent for a stateless filter or when the caller has none.
  virtual Result<Value> forward(const Value& x, const std::optional<Value>& state) const = 0;
  // forward() on a state read back from a cache, which is first loaded as
  // the filter takes it and then used as loaded. A state that does not load
  // (its stored form is damaged, or names what is gone) is reported instead
  // of failing the call, so the caller fits the node again. By default every
  // state loads.
  virtual CachedForward forward_cached(const Value& x, const Value& state) const;
  // A fresh record on every call.
  virtual FilterMeta meta() const = 0;
  // Fits and runs the whole chain of `node_ids` in one call. Absent means
  // unsupported: the caller then fits the nodes one by one.
  virtual std::optional<Result<CompositeFitOutput>> composite_fit(const std::vector<std::string>& node_ids,
                                                                  const Value& x,
                                                                  const std::optional<Value>& y) const;

  // The filter as its concrete type, or nullptr (with a shared pointer, use
  // std::dynamic_pointer_cast).
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
};

using FilterPtr = std::shared_ptr<Filter>;

}  // namespace vela::core
