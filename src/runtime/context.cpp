/*
 * Builds the predecessor tables, the run gate and the per-run context the executor reads.
 * GraphInfo maps each node id to its predecessors' ids. RunGate lets branches share a reader lock
 * until close records a first reason, after which enter hands out closed passes. Context keeps the
 * stored slots beside a completion log, whose last entry is what last_completed resolves.
 */
#include "runtime/context.h"

namespace vela::runtime {

// ---------------------------------------------------------------- GraphInfo

GraphInfo GraphInfo::from_graph(const core::Graph& graph) {
  GraphInfo info;
  for (const core::Node& node : graph.nodes()) {
    std::vector<std::string> preds;
    for (std::string_view p : graph.predecessors(node.id)) preds.emplace_back(p);
    info.preds_.insert_or_assign(node.id, std::move(preds));
  }
  return info;
}

namespace {
template <class S>
void linear(std::span<const S> ids, detail::TextMap<std::vector<std::string>>& preds) {
  for (size_t i = 0; i < ids.size(); ++i) {
    std::vector<std::string> p;
    // For ids a, b, c this gives a: [], b: [a], c: [b].
    if (i > 0) p.emplace_back(ids[i - 1]);
    preds.insert_or_assign(std::string(ids[i]), std::move(p));
  }
}
}  // namespace

GraphInfo GraphInfo::for_linear(std::span<const std::string_view> node_ids) {
  GraphInfo info;
  linear(node_ids, info.preds_);
  return info;
}

GraphInfo GraphInfo::for_linear(std::span<const std::string> node_ids) {
  GraphInfo info;
  linear(node_ids, info.preds_);
  return info;
}

const std::vector<std::string>& GraphInfo::predecessors(std::string_view node_id) const {
  // A static empty list lets a miss return a reference that outlives the call.
  static const std::vector<std::string> kNone;
  auto it = preds_.find(node_id);
  return it == preds_.end() ? kNone : it->second;
}

// ---------------------------------------------------------------- RunGate

RunGate::Pass RunGate::enter() {
  Pass pass;
  // The shared lock is taken before reason_ is read, so close, which needs the exclusive lock,
  // waits until every open pass is released.
  pass.lock_ = std::shared_lock(mu_);
  if (reason_) {
    // A closed gate's pass holds no lock, so it never delays a later close.
    pass.lock_.unlock();
    pass.open_ = false;
  }
  return pass;
}

void RunGate::close(core::VelaError reason) {
  std::unique_lock lock(mu_);
  // Only the first reason is kept, but a later close still waits for the passes inside.
  if (!reason_) reason_ = std::move(reason);
}

std::optional<core::VelaError> RunGate::closed() {
  std::shared_lock lock(mu_);
  return reason_;
}

// ---------------------------------------------------------------- Context

Context::Context(std::shared_ptr<EventBus> event_bus, std::string run_id)
    : run_id_(std::move(run_id)), event_bus_(std::move(event_bus)) {}

Context Context::with_transport(TransportPtr transport) && {
  transport_ = std::move(transport);
  return std::move(*this);
}

Context Context::with_graph_info(GraphInfo info) && {
  graph_info_ = std::move(info);
  return std::move(*this);
}

void Context::set(std::string_view key, core::Value value) { set(std::string(key), std::move(value)); }

void Context::set(std::string&& key, core::Value value) {
  store_slot(std::move(key), core::VirtualValue::materialized(std::move(value)));
}

void Context::store_slot(std::string key, core::VirtualValue slot) {
  completion_order_.push_back(key);
  auto it = values_.find(key);
  if (it != values_.end()) {
    it->second = std::move(slot);
  } else {
    values_.emplace(std::move(key), std::move(slot));
  }
}

Context Context::snapshot() const { return *this; }

void Context::open_gate() {
  if (!gate_) gate_ = std::make_shared<RunGate>();
}

const core::VirtualValue* Context::slot(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

const core::VirtualValue* Context::last_completed() const {
  if (completion_order_.empty()) return nullptr;
  // store_slot always stores a slot for each key it logs, so this is null only when nothing was
  // stored.
  return slot(completion_order_.back());
}

}  // namespace vela::runtime
