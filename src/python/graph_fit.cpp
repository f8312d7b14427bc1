// Graph.fit in process: a loop of its own over the nodes in topological
// order on the calling thread, with the interpreter lock held throughout.
#include "python/graph.h"

#include <chrono>

#include "core/event.h"
#include "core/util.h"
#include "python/convert.h"
#include "python/filter_bridge.h"
#include "python/graph_remote.h"
#include "runtime/context.h"
#include "runtime/executor.h"
#include "runtime/local_runner.h"

namespace vela::python {

using core::Value;

namespace {

void fit_local(PyGraph& g, const Value& x, const std::optional<Value>& y) {
  unwrap(g.graph.validate());
  const std::vector<std::string_view> order = unwrap(g.graph.topological_sort());

  // The run context only holds the node outputs, so that a node's input is
  // assembled by the runtime's own rule.
  runtime::Context outputs = runtime::Context(g.event_bus, core::timestamp_id("graph_fit"))
                                 .with_graph_info(runtime::GraphInfo::from_graph(g.graph));
  const std::string& run_id = outputs.run_id();

  for (std::string_view id_view : order) {
    const std::string id(id_view);
    core::FilterPtr filter = g.library.get(id);
    if (!filter) raise(PyExc_RuntimeError, "filter not found: " + id);
    g.event_bus->emit(core::NodeStarted{run_id, id, filter->meta().kind});

    const Value input =
        outputs.graph_info().predecessors(id).empty() ? x : runtime::resolve_input(id, outputs);
    const core::FilterKind kind = filter->meta().kind;
    const auto start = std::chrono::steady_clock::now();

    Value output;
    if (kind == core::FilterKind::Trainable) {
      // Keyed by the local runner's rule, so both fits share their states,
      // with the configuration as it is now: an unreadable one raises here.
      const auto* bridge = dynamic_cast<const PyFilterBridge*>(filter.get());
      const core::CacheKey key = bridge != nullptr
                                     ? runtime::fitted_state_key(bridge->read_config_hash(), input, y)
                                     : runtime::fitted_state_key(*filter, input, y);
      // A cached state is taken only when it loads back: the filter runs on
      // it as loaded. One that does not is fitted again and replaced.
      std::optional<Value> state;
      if (auto hit = g.cache->get(key); hit.ok() && hit->has_value()) {
        if (auto ran = runtime::forward_on_cached(*filter, id, input, **hit)) {
          output = unwrap(std::move(*ran));
          state = std::move(**hit);
        }
      }
      if (!state) {
        state = unwrap(filter->fit(input, y));
        (void)g.cache->put(key, *state);  // a failed put only costs a refit later
        output = unwrap(filter->forward(input, *state));
      }
      g.library.set_state(id, std::move(*state));
    } else {
      output = unwrap(filter->forward(input, Value::empty()));
    }

    std::string summary = output.display();
    g.event_bus->emit(core::NodeCompleted{run_id, id, core::Duration::from(std::chrono::steady_clock::now() - start),
                                          std::move(summary)});
    outputs.set(id, std::move(output));
  }
}

}  // namespace

Ref graph_fit(PyGraph& g, const Signature& sig, const Args& a) {
  // Only a remote fit uses batch_size.
  const std::optional<uint64_t> batch_size = opt_u64_arg(sig, a, 2);
  const Value x = py_to_value(a[0]);
  std::optional<Value> y;
  if (a.given(1)) y = py_to_value(a[1]);
  CallScope scope;
  return scope.run([&]() -> Ref {
    if (!g.workers.empty() && !has_local_node(g)) {
      const Value sent = value_for_worker(x);
      if (y) y = value_for_worker(std::move(*y));
      core::Result<std::pair<Value, core::StateMap>> done = core::VelaError::other("remote fit did not run");
      {
        Unlocked unlocked;
        done = dispatch_to_worker(g, sent, protocol::ExecutionMode::fit(std::move(y), batch_size));
      }
      auto [output, states] = unwrap(std::move(done));
      // The output and each state as the process converts a filter's return,
      // which fails the fit where the process's would; no state is kept then.
      unwrap(worker_output(g, std::move(output)));
      for (auto& [id, state] : states) state = unwrap(worker_result(std::move(state), id));
      for (auto& [id, state] : states) g.library.set_state(id, std::move(state));
      g.fitted = true;
      return {};
    }
    fit_local(g, x, y);
    g.fitted = true;
    return {};
  });
}

}  // namespace vela::python
