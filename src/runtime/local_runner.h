// Fits the filters of a compiled plan on training data and forwards inputs
// through plans, in the calling process; a worker runs every plan it is
// assigned through it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/plan.h"
#include "core/cache.h"
#include "core/error.h"
#include "core/value.h"
#include "runtime/event_bus.h"
#include "runtime/filter_library.h"

namespace vela::runtime {

// What a fit leaves behind, by key: "__input_{first node}" -> the input, each
// node id -> its output, "__state_{node}" -> each fitted state.
using FitMap = std::map<std::string, core::Value>;

inline constexpr std::string_view kStateKeyPrefix = "__state_";

// The cache key of a node's fitted state: the filter's configuration and the
// data it was fitted on. Labels are part of that data, or a refit on other
// labels would be handed the state fitted on the old ones.
core::CacheKey fitted_state_key(const core::Filter& filter, const core::Value& x,
                                const std::optional<core::Value>& y);
// The same key for a configuration key read by the caller.
core::CacheKey fitted_state_key(const core::CacheKey& config, const core::Value& x,
                                const std::optional<core::Value>& y);

// The forward of a trainable node on the state found in its cache, loaded
// back by the filter (Filter::forward_cached). A state that does not load
// is damaged: it is logged and nothing is returned, so the caller fits the
// node again and the new state replaces the entry.
std::optional<core::Result<core::Value>> forward_on_cached(const core::Filter& filter, std::string_view node_id,
                                                           const core::Value& x, const core::Value& state);

// Every node of the plan once, in plan order. A remote step names its node
// and then its inner plan names it again; run here, that node is one step of
// the chain, taking its predecessor's output, not a second one on its own.
std::vector<std::string_view> chain_node_ids(const compiler::ExecutionPlan& plan);

struct FitResult {
  core::Value output;
  FitMap fit_map;
};

// Keeps nothing between calls; what outlives a fit is the states it put into
// the cache and the events it emitted. It never writes into the library.
class LocalRunner {
 public:
  // Composite groups are fitted jointly where their filter supports it;
  // everything else is walked node by node as one chain. Trainable nodes
  // take their state from the cache when it loads back, else fit it and
  // store it there. A filter that panics ends the fit with Execution
  // "fit panicked: {}" or "forward panicked: {}". Plans deeper than
  // kMaxPlanDepth are refused as the interpreter refuses them.
  core::Result<FitResult> fit(const compiler::ExecutionPlan& plan, const FilterLibrary& library,
                              const core::CacheStore& cache, const std::shared_ptr<EventBus>& bus,
                              const core::Value& x, const std::optional<core::Value>& y) const;

  // Runs the plan through the interpreter over a chain table of its nodes
  // and returns the value completed last (the input for a plan without
  // nodes).
  core::Result<core::Value> forward(const compiler::ExecutionPlan& plan, const FilterLibrary& library,
                                    const core::CacheStore& cache, const std::shared_ptr<EventBus>& bus,
                                    const core::Value& x) const;
};

}  // namespace vela::runtime
