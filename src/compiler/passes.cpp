// The rewriting passes the compiler runs on its level-by-level plan: cached
// steps, remote placement and differentiable grouping, in that order.
#include "compiler/compiler.h"

namespace vela::compiler {
namespace {

// Rewrites every child of a Sequence or Parallel in place with `f`.
template <class F>
bool rewrite_children(ExecutionPlan& p, F&& f) {
  std::vector<ExecutionPlan>* children = nullptr;
  if (auto* s = p.get_if<plan::Sequence>()) children = &s->steps;
  if (auto* s = p.get_if<plan::Parallel>()) children = &s->branches;
  if (!children) return false;
  for (auto& c : *children) c = f(std::move(c));
  return true;
}

}  // namespace

ExecutionPlan Compiler::apply_cache_to_plan(ExecutionPlan p, const std::unordered_set<std::string_view>& found,
                                            const std::unordered_map<std::string_view, core::CacheKey>& keys) const {
  if (rewrite_children(p, [&](ExecutionPlan c) { return apply_cache_to_plan(std::move(c), found, keys); })) return p;
  if (auto* e = p.get_if<plan::Execute>(); e && found.contains(e->node_id)) {
    const core::CacheKey& key = keys.at(e->node_id);
    return plan::Cached{std::move(e->node_id), key};
  }
  return p;
}

ExecutionPlan Compiler::resolve_distribution(ExecutionPlan p) const {
  if (rewrite_children(p, [&](ExecutionPlan c) { return resolve_distribution(std::move(c)); })) return p;
  if (auto* e = p.get_if<plan::Execute>()) {
    auto meta = meta_for(e->node_id);
    if (meta && meta->remote_target) {
      std::string id = e->node_id;
      return plan::Remote{std::move(id), *meta->remote_target, std::move(p)};
    }
  }
  return p;
}

ExecutionPlan Compiler::collapse_differentiable(ExecutionPlan p) const {
  if (auto* s = p.get_if<plan::Sequence>()) {
    std::vector<std::string> pending;
    std::vector<ExecutionPlan> output;
    for (auto& c : s->steps) {
      if (auto* e = c.get_if<plan::Execute>()) {
        auto meta = meta_for(e->node_id);
        if (meta && meta->differentiable) {
          pending.push_back(std::move(e->node_id));
          continue;
        }
      }
      flush_diff_group(pending, output);
      output.push_back(collapse_differentiable(std::move(c)));
    }
    flush_diff_group(pending, output);
    if (output.size() == 1) return std::move(output.front());
    return ExecutionPlan::sequence(std::move(output));
  }
  if (auto* s = p.get_if<plan::Parallel>()) {
    for (auto& c : s->branches) c = collapse_differentiable(std::move(c));
    return p;
  }
  if (auto* r = p.get_if<plan::Remote>()) {
    *r->plan = collapse_differentiable(std::move(*r->plan));
    return p;
  }
  return p;
}

void Compiler::flush_diff_group(std::vector<std::string>& pending, std::vector<ExecutionPlan>& output) {
  if (pending.empty()) return;
  if (pending.size() == 1)
    output.push_back(ExecutionPlan::execute(std::move(pending.front())));
  else
    output.push_back(plan::Composite{std::move(pending)});
  pending.clear();
}

}  // namespace vela::compiler
