// The state of one in-process run: what was stored under which key and in
// which order, where node events go, where each node's input comes from and,
// optionally, how remote steps reach a worker.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "core/value.h"
#include "core/virtual_value.h"
#include "runtime/event_bus.h"
#include "runtime/transport.h"

namespace vela::runtime {

namespace detail {
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
}  // namespace detail

// The predecessor table of a run: node id -> predecessor ids in edge order.
// A missing entry and an empty list both mean "no predecessors".
class GraphInfo {
 public:
  GraphInfo() = default;

  // Every node of the graph, in node order, with Graph::predecessors (a
  // source with two edges into a node is listed twice). A repeated node id
  // keeps the later node's entry.
  static GraphInfo from_graph(const core::Graph& graph);
  // A chain: the first id has no predecessor, every later id the id before
  // it. A repeated id keeps the entry of its last occurrence.
  static GraphInfo for_linear(std::span<const std::string_view> node_ids);
  static GraphInfo for_linear(std::span<const std::string> node_ids);

  // The node's list; empty when the table has no entry for it.
  const std::vector<std::string>& predecessors(std::string_view node_id) const;
  size_t size() const { return preds_.size(); }

 private:
  detail::TextMap<std::vector<std::string>> preds_;
};

// Lets the thread that waits for a run's parallel branches give up on them
// (its user interrupted the call) while they still run. A branch passes the
// gate whenever it reaches what the run's caller owns (the filter library,
// the cache) or stores a node's outcome; once the gate is closed it starts
// no further node and stores nothing. `close` waits for the branches inside
// to leave, so the caller's objects are not touched after it returns.
class RunGate {
 public:
  // Held while a branch is inside; false when the gate was closed.
  class Pass {
   public:
    Pass() = default;  // passes a run that has no gate
    explicit operator bool() const { return open_; }

   private:
    friend class RunGate;
    std::shared_lock<std::shared_mutex> lock_;
    bool open_ = true;
  };

  Pass enter();
  // Closes the gate for `reason`, unless it was closed already.
  void close(core::VelaError reason);
  // Why the gate was closed; nothing while it is open.
  std::optional<core::VelaError> closed();

  // The error that ends a branch of an abandoned run; nobody reads it.
  static core::VelaError abandoned() { return core::VelaError::other("the run was abandoned"); }

 private:
  std::shared_mutex mu_;
  std::optional<core::VelaError> reason_;
};

// Used by one thread at a time; a parallel step gives each branch its own
// snapshot. The event bus and the transport are shared and take concurrent
// calls.
class Context {
 public:
  using Values = detail::TextMap<core::VirtualValue>;

  Context(std::shared_ptr<EventBus> event_bus, std::string run_id);

  // Attaches a transport, releasing any earlier one.
  Context with_transport(TransportPtr transport) &&;
  Context with_graph_info(GraphInfo info) &&;

  // Appends the key to the completion order, then stores the value under it,
  // replacing any earlier slot.
  void set(std::string_view key, core::Value value);
  void set(std::string&& key, core::Value value);
  void set(const char* key, core::Value value) { set(std::string_view(key), std::move(value)); }
  // The same with a slot made elsewhere (the merge of a parallel step).
  void store_slot(std::string key, core::VirtualValue slot);

  // An independent copy for a parallel branch; the bus, the transport and
  // the gate stay shared.
  Context snapshot() const;

  // A run gets its gate from its first parallel step, before the branches'
  // snapshots are taken; a run without one always passes.
  void open_gate();
  const std::shared_ptr<RunGate>& gate() const { return gate_; }
  RunGate::Pass enter_gate() const { return gate_ ? gate_->enter() : RunGate::Pass(); }

  const std::string& run_id() const { return run_id_; }
  // Every stored key in the order of storing, repeats included.
  const std::vector<std::string>& completion_order() const { return completion_order_; }
  const Values& values() const { return values_; }
  // The slot under `key`, or nullptr.
  const core::VirtualValue* slot(std::string_view key) const;
  // The slot under the last completed key, or nullptr when nothing was stored.
  const core::VirtualValue* last_completed() const;
  const std::shared_ptr<EventBus>& event_bus() const { return event_bus_; }
  const GraphInfo& graph_info() const { return graph_info_; }
  const TransportPtr& transport() const { return transport_; }

  // A branch's results leave its snapshot by moving them out.
  Values take_values() && { return std::move(values_); }

 private:
  std::string run_id_;
  std::vector<std::string> completion_order_;
  Values values_;
  std::shared_ptr<EventBus> event_bus_;
  GraphInfo graph_info_;
  TransportPtr transport_;
  std::shared_ptr<RunGate> gate_;
};

}  // namespace vela::runtime
