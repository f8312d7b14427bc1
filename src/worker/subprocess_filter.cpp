/*
 * Runs a plan's Python nodes in a shared child process. Every filter call and chain exchange goes
 * through with_process or SharedProcess::lock, so commands to one child never interleave, and a
 * poisoned lock turns each later call into an error instead of an exchange. SubprocessFilter sends
 * one command per call for its own node. SubprocessChain::of gathers the per-chunk filters of one
 * child; forward sends a value through the whole chain, and finish keeps sending the remainder
 * until every node has run. forward_each holds the lock for a whole run of values and keeps up to
 * two written ahead of the reply being read.
 */
#include "worker/subprocess_filter.h"

#include <deque>

#include "core/log.h"
#include "core/text.h"

namespace vela::worker {

using core::Doc;
using core::Result;
using core::Value;
using core::VelaError;

Result<SharedProcess::Guard, std::string> SharedProcess::lock() const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Checked under the lock, so a caller that waited while another's exchange threw sees the poison
  // rather than a child with a reply left unread.
  if (poisoned_) return std::string(kPoisonText);
  return Guard(this, std::move(lock));
}

namespace {

// Runs one exchange with the child under the shared lock; R is what the
// exchange gives, made of the error when the lock is poisoned.
template <class R, class Fn>
R with_process(const SharedProcess& shared, Fn&& fn) {
  auto guard = shared.lock();
  if (!guard.ok()) return R{VelaError::other("process mutex poisoned: " + guard.error())};
  return fn(*guard.value());
}

}  // namespace

SubprocessFilter::SubprocessFilter(std::string node_id, std::shared_ptr<SharedProcess> process, bool trainable,
                                   std::span<const uint8_t> pickled)
    : node_id_(std::move(node_id)),
      process_(std::move(process)),
      trainable_(trainable),
      stream_mode_(process_ ? process_->stream_mode(node_id_) : core::StreamMode::per_chunk()),
      config_hash_(core::CacheKey::from_parts(
          {std::string_view(node_id_),
           std::string_view(reinterpret_cast<const char*>(pickled.data()), pickled.size())})) {}

Result<Value> SubprocessFilter::fit(const Value& x, const std::optional<Value>& y) const {
  return with_process<Result<Value>>(*process_, [&](PythonProcess& p) { return p.fit(node_id_, x, y); });
}

Result<Value> SubprocessFilter::forward(const Value& x, const std::optional<Value>& state) const {
  return with_process<Result<Value>>(*process_, [&](PythonProcess& p) {
    return p.forward(node_id_, x, state ? *state : Value::empty());
  });
}

core::CachedForward SubprocessFilter::forward_cached(const Value& x, const Value& state) const {
  return with_process<core::CachedForward>(*process_,
                                           [&](PythonProcess& p) { return p.forward_cached(node_id_, x, state); });
}

core::FilterMeta SubprocessFilter::meta() const {
  core::FilterMeta m;
  m.name = node_id_;
  m.stream_mode = stream_mode_;
  m.cacheable = true;
  // `trainable_` decides both differentiability and kind, while every subprocess filter is
  // cacheable, keyed by the node id together with the pickled bytes.
  m.differentiable = trainable_;
  m.kind = trainable_ ? core::FilterKind::Trainable : core::FilterKind::Stateless;
  return m;
}

std::optional<Result<core::CompositeFitOutput>> SubprocessFilter::composite_fit(
    const std::vector<std::string>& node_ids, const Value& x, const std::optional<Value>& y) const {
  VELA_LOG(Info, kPythonProcessLogTarget, "Composite fit via subprocess",
           {{"nodes", core::text::debug_list(node_ids, [](const std::string& s) { return core::text::debug_str(s); })}});
  return with_process<Result<core::CompositeFitOutput>>(
      *process_, [&](PythonProcess& p) { return p.composite_fit(node_ids, x, y); });
}

std::optional<SubprocessChain> SubprocessChain::of(std::span<const runtime::FittedFilter> filters) {
  SubprocessChain chain;
  for (const runtime::FittedFilter& f : filters) {
    const auto* sub = dynamic_cast<const SubprocessFilter*>(f.filter.get());
    // Any filter that is not a subprocess filter, or that does not run each chunk on its own,
    // makes the whole chain unavailable.
    if (sub == nullptr || sub->meta().stream_mode.kind != core::StreamMode::Kind::PerChunk) return std::nullopt;
    if (chain.process_ == nullptr) chain.process_ = sub->process();
    if (sub->process() != chain.process_) return std::nullopt;
    chain.node_ids_.push_back(sub->node_id());
    // A filter without state gets an empty Value. `state_ptrs_` point at the shared Values
    // themselves, not at vector elements, so they stay valid when the chain is moved or copied.
    chain.states_.push_back(f.state ? f.state : std::make_shared<const Value>());
    chain.state_ptrs_.push_back(chain.states_.back().get());
  }
  // The process is still null here only when `filters` is empty.
  if (chain.process_ == nullptr) return std::nullopt;
  return chain;
}

Result<Value> SubprocessChain::forward(Value x) const {
  return with_process<Result<Value>>(*process_, [&](PythonProcess& p) -> Result<Value> {
    return finish(p, p.forward_chain(node_ids_, x, state_ptrs_));
  });
}

Result<Value> SubprocessChain::finish(PythonProcess& p, Result<PythonProcess::ChainStep> step) const {
  std::span<const std::string> ids = node_ids_;
  std::span<const Value* const> states = state_ptrs_;
  for (;;) {
    if (!step.ok()) return std::move(step).error();
    const Doc& reply = step.value().reply;
    // `steps` is how many nodes the child ran in this exchange; the reply is read as the output of
    // the last of them, so an error names that node.
    Result<Value> x = PythonProcess::response_to_value(reply, std::move(step.value().raw_result),
                                                       ids[step.value().steps - 1]);
    // For example, with three nodes and `steps` 2, one id and one state remain, and the next
    // exchange sends only the third node with rest set.
    ids = ids.subspan(step.value().steps);
    states = states.subspan(step.value().steps);
    if (!x.ok()) {
      // A chain that stopped on an answer the child took for a success
      // (JSON text the reader refuses) waits for a rest that will not come.
      const Doc* ok = reply.get("ok");
      if (!ids.empty() && ok != nullptr && ok->kind() == Doc::Kind::Bool && ok->as_bool()) (void)p.end_chain();
      return std::move(x).error();
    }
    if (ids.empty()) return x;
    step = p.forward_chain(ids, x.value(), states, /*rest=*/true);
  }
}

void SubprocessChain::forward_each(const std::function<std::optional<Value>()>& next,
                                   const std::function<void(Result<Value>)>& done) const {
  auto guard = process_->lock();
  if (!guard.ok()) {
    while (std::optional<Value> x = next()) done(VelaError::other("process mutex poisoned: " + guard.error()));
    return;
  }
  PythonProcess& p = *guard.value();
  // How the write of each value in the child went, oldest first. Two at
  // most: the one the child runs and the one it takes next.
  std::deque<core::Status> sent;
  for (;;) {
    // Up to two values are written before any reply is read; a third is written only after the
    // oldest has been answered.
    while (sent.size() < 2) {
      std::optional<Value> x = next();
      if (!x) break;
      sent.push_back(p.send_chain(node_ids_, *x, state_ptrs_));
    }
    if (sent.empty()) return;
    core::Status written = std::move(sent.front());
    sent.pop_front();
    // A failed write is answered with its own error without reading a reply for that value.
    done(written.ok() ? finish(p, p.receive_chain(node_ids_)) : Result<Value>(std::move(written).error()));
  }
}

}  // namespace vela::worker
