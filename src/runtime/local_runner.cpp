/*
 * Fits and runs plans in process. fit uses Fitter: a Composite group whose first filter offers a
 * joint fit is fitted in one call, and any other plan is walked as one chain of its distinct node
 * ids, each node taking the previous output. A Trainable node's state is either loaded back from
 * the cache or fitted and stored there, under a key built from its config hash, the input and any
 * labels. Outputs by node id and states under kStateKeyPrefix keys are gathered into a FitMap.
 * forward instead builds a linear Context, hands the plan to execute and returns the last
 * completed value.
 */
#include "runtime/local_runner.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/cache_key.h"
#include "core/event.h"
#include "core/log.h"
#include "core/util.h"
#include "runtime/context.h"
#include "runtime/executor.h"

namespace vela::runtime {

using core::Value;
using core::VelaError;
using Clock = std::chrono::steady_clock;

namespace {

// JSON writes NaN and both infinities as null: data holding them is keyed by
// its MessagePack form, or fits on different data would share one state. A
// joined input holds them in its members' documents.
core::CacheKey data_key(const Value& v) {
  // For example, a tensor holding a NaN has all_finite false, so its key is the hash of its
  // MessagePack bytes instead of json_key.
  const bool finite = v.kind() == Value::Kind::Json ? v.doc().all_finite() : v.all_finite();
  return finite ? v.json_key() : core::CacheKey::hash_data(v.to_msgpack());
}

}  // namespace

core::CacheKey fitted_state_key(const core::Filter& filter, const Value& x, const std::optional<Value>& y) {
  return fitted_state_key(filter.config_hash(), x, y);
}

core::CacheKey fitted_state_key(const core::CacheKey& config, const Value& x, const std::optional<Value>& y) {
  core::CacheKey data = data_key(x);
  if (y) {
    const core::CacheKey labels = data_key(*y);
    // With labels, the key joins the input's key and the labels' key, so the same input fitted
    // with different labels gets a different state key.
    data = core::CacheKey::from_parts({data.view(), labels.view()});
  }
  return core::CacheKey::for_state(config, data);
}

std::optional<core::Result<Value>> forward_on_cached(const core::Filter& filter, std::string_view node_id,
                                                     const Value& x, const Value& state) {
  core::CachedForward f = filter.forward_cached(x, state);
  // An empty ran means the stored state did not load back. The warning carries the reason, and the
  // caller falls back to fitting.
  if (!f.ran) {
    VELA_LOG(Warn, "vela::runtime::local_runner", "cached state does not load; the node is fitted again",
             {{"node_id", std::string(node_id)}, {"error", f.unloadable}});
  }
  return std::move(f.ran);
}

std::vector<std::string_view> chain_node_ids(const compiler::ExecutionPlan& plan) {
  std::vector<std::string_view> ids = plan.node_ids();
  std::vector<std::string_view> once;
  once.reserve(ids.size());
  for (std::string_view id : ids) {
    // The first occurrence of each id is kept, in order; for example, ids a, b, a, c give a, b, c.
    // The search is linear, so this is quadratic in the number of ids.
    if (std::find(once.begin(), once.end(), id) == once.end()) once.push_back(id);
  }
  return once;
}

namespace {

void emit(const std::shared_ptr<EventBus>& bus, core::Event event) {
  // With a null bus there is no listener, and events are dropped.
  if (bus) bus->emit(std::move(event));
}

std::string state_key(std::string_view node_id) { return std::string(kStateKeyPrefix) + std::string(node_id); }

// A filter call whose panic becomes Execution "{what} panicked: {}".
template <class F, class R = std::invoke_result_t<F>>
R guarded(std::string_view node_id, std::string_view what, F&& call) {
  std::string panic;
  std::optional<R> r = catch_panic(std::forward<F>(call), panic);
  // An empty optional only comes from a caught panic. Its text becomes an Execution error on the
  // node, such as "fit panicked: {}".
  if (!r) return R(VelaError::execution(std::string(node_id), std::string(what) + " panicked: " + panic));
  return std::move(*r);
}

struct Fitter {
  const FilterLibrary& library;
  const core::CacheStore& cache;
  const std::shared_ptr<EventBus>& bus;
  const std::optional<Value>& y;

  // The joint fit of a group, when its first filter offers one.
  std::optional<core::Result<core::CompositeFitOutput>> try_composite(const std::vector<std::string>& ids,
                                                                      const Value& x) const {
    if (ids.empty()) return std::nullopt;
    core::FilterPtr first = library.get(ids.front());
    // Only the first id's filter is asked. A nullopt here (no ids, an unknown first id, or no
    // joint fit offered) makes the caller walk the group node by node.
    if (!first) return std::nullopt;
    return first->composite_fit(ids, x, y);
  }

  static Value fold(const std::vector<std::string>& ids, core::CompositeFitOutput out, FitMap& map) {
    for (auto& [id, state] : out.states) map.insert_or_assign(state_key(id), std::move(state));
    // The joint output goes under the group's last id, which is the key a walk of the group would
    // leave it under.
    map.insert_or_assign(ids.back(), out.output);
    return std::move(out.output);
  }

  core::Result<FitResult> fit(const compiler::ExecutionPlan& plan, const Value& x) const {
    if (const auto* c = plan.get_if<compiler::plan::Composite>()) {
      if (auto joint = try_composite(c->node_ids, x)) {
        if (!joint->ok()) return std::move(*joint).error();
        FitResult r;
        r.output = fold(c->node_ids, std::move(*joint).value(), r.fit_map);
        return r;
      }
      return walk(plan, x);
    }
    if (const auto* s = plan.get_if<compiler::plan::Sequence>()) {
      // acc starts with x as its output, so each step takes the previous step's output.
      FitResult acc{x, {}};
      for (const compiler::ExecutionPlan& step : s->steps) {
        const auto* c = step.get_if<compiler::plan::Composite>();
        if (c != nullptr) {
          if (auto joint = try_composite(c->node_ids, acc.output)) {
            if (!joint->ok()) return std::move(*joint).error();
            acc.output = fold(c->node_ids, std::move(*joint).value(), acc.fit_map);
            continue;
          }
        }
        // A group without a joint fit is walked, as fit() would after
        // asking the filter again.
        VELA_ASSIGN_OR_RETURN(FitResult r, c != nullptr ? walk(step, acc.output) : fit(step, acc.output));
        acc.output = std::move(r.output);
        // A node fitted again in a later step overwrites its earlier entries.
        for (auto& [key, v] : r.fit_map) acc.fit_map.insert_or_assign(key, std::move(v));
      }
      return acc;
    }
    return walk(plan, x);
  }

  // Every node of the plan as one chain, each taking the previous output.
  core::Result<FitResult> walk(const compiler::ExecutionPlan& plan, const Value& x) const {
    const std::vector<std::string_view> ids = chain_node_ids(plan);
    const GraphInfo table = GraphInfo::for_linear(ids);
    const std::string run_id = core::timestamp_id("fit");
    FitResult result;
    FitMap& map = result.fit_map;
    FitMap states;
    // The original input is kept under "__input_" followed by the first node's id.
    if (!ids.empty()) map.insert_or_assign("__input_" + std::string(ids.front()), x);

    for (std::string_view id : ids) {
      core::FilterPtr filter = library.get(id);
      if (!filter) return VelaError::node_not_found(std::string(id));
      const core::FilterKind kind = filter->meta().kind;
      emit(bus, core::NodeStarted{run_id, std::string(id), kind});

      const std::vector<std::string>& preds = table.predecessors(id);
      Value input = x;
      if (!preds.empty()) {
        auto it = map.find(preds.front());
        // A node with no predecessor, or whose predecessor left no output, takes the original x.
        if (it != map.end()) input = it->second;
      }
      const Clock::time_point start = Clock::now();

      Value state;
      // Set once a cached state loaded back and the filter ran on it.
      std::optional<core::Result<Value>> ran;
      if (kind == core::FilterKind::Trainable) {
        // The key covers the config hash, the input and the labels, so a change to any of them
        // misses the cache.
        const core::CacheKey key = fitted_state_key(*filter, input, y);
        VELA_ASSIGN_OR_RETURN(std::optional<Value> stored, cache.get(key));
        if (stored) {
          ran = guarded(id, "forward", [&] { return forward_on_cached(*filter, id, input, *stored); });
          // The stored state is kept only if forward ran on it. Otherwise ran stays empty and the
          // node is fitted just below.
          if (ran) state = std::move(*stored);
        }
        if (!ran) {
          // A failed put is ignored.
          VELA_ASSIGN_OR_RETURN(state, guarded(id, "fit", [&] { return filter->fit(input, y); }));
          (void)cache.put(key, state);  // a state that cannot be cached is fitted again next time
        }
        states.insert_or_assign(std::string(id), state);
      } else if (std::shared_ptr<const Value> held = library.get_state(id)) {
        state = *held;
      }

      // A node that was just fitted, or is not Trainable, runs forward here. A node run on a
      // cached state already has its result.
      if (!ran) {
        ran = guarded(id, "forward", [&] { return filter->forward(input, std::optional<Value>(state)); });
      }
      VELA_ASSIGN_OR_RETURN(Value output, std::move(*ran));
      emit(bus, core::NodeCompleted{run_id, std::string(id), core::Duration::from(Clock::now() - start),
                                    output.display()});
      result.output = output;
      map.insert_or_assign(std::string(id), std::move(output));
    }
    // States are added only once every node has succeeded. An early return discards them along
    // with the rest of the map.
    for (auto& [id, state] : states) map.insert_or_assign(state_key(id), std::move(state));
    return result;
  }
};

}  // namespace

core::Result<FitResult> LocalRunner::fit(const compiler::ExecutionPlan& plan, const FilterLibrary& library,
                                         const core::CacheStore& cache, const std::shared_ptr<EventBus>& bus,
                                         const Value& x, const std::optional<Value>& y) const {
  // Plans that nest too deeply are refused before any filter is fitted.
  VELA_TRY(check_plan_depth(plan));
  return Fitter{library, cache, bus, y}.fit(plan, x);
}

core::Result<Value> LocalRunner::forward(const compiler::ExecutionPlan& plan, const FilterLibrary& library,
                                         const core::CacheStore& cache, const std::shared_ptr<EventBus>& bus,
                                         const Value& x) const {
  const std::vector<std::string_view> ids = chain_node_ids(plan);
  Context ctx = Context(bus, core::timestamp_id("forward")).with_graph_info(GraphInfo::for_linear(ids));
  if (!ids.empty()) ctx.set("__input_" + std::string(ids.front()), x);
  // x is stored twice: under "__input_" followed by the first id, and under "__input__".
  ctx.set("__input__", x);
  VELA_TRY(execute(plan, ctx, library, cache));
  const core::VirtualValue* last = ctx.last_completed();
  // A plan that completed no node gives an Empty value, and so does a last slot that is not
  // materialised.
  if (last == nullptr) return Value();
  std::optional<Value> v = resolve_value(*last);
  return v ? std::move(*v) : Value();
}

}  // namespace vela::runtime
