// The rewriting passes the compiler runs on its level-by-level plan: cached
// steps, remote placement and differentiable grouping, in that order.
#include "compiler/compiler.h"
#include "compiler/visit.h"

namespace vela::compiler {
namespace {

// Replaces by `f` of it, in place, each step reached through sequences and
// parallels that is not itself a sequence or parallel.
template <class F>
ExecutionPlan rewrite_list_members(ExecutionPlan p, F&& f) {
  walk_preorder(p, [&](ExecutionPlan& step) {
    if (step.get_if<plan::Sequence>() || step.get_if<plan::Parallel>()) return true;
    ExecutionPlan done = f(std::move(step));
    step = std::move(done);
    return false;
  });
  return p;
}

}  // namespace

ExecutionPlan Compiler::apply_cache_to_plan(ExecutionPlan p, const std::unordered_set<std::string_view>& found,
                                            const std::unordered_map<std::string_view, core::CacheKey>& keys) const {
  return rewrite_list_members(std::move(p), [&](ExecutionPlan step) -> ExecutionPlan {
    if (auto* e = step.get_if<plan::Execute>(); e && found.contains(e->node_id)) {
      const core::CacheKey& key = keys.at(e->node_id);
      return plan::Cached{std::move(e->node_id), key};
    }
    return step;
  });
}

ExecutionPlan Compiler::resolve_distribution(ExecutionPlan p) const {
  return rewrite_list_members(std::move(p), [&](ExecutionPlan step) -> ExecutionPlan {
    if (auto* e = step.get_if<plan::Execute>()) {
      auto meta = meta_for(e->node_id);
      if (meta && meta->remote_target) {
        std::string id = e->node_id;
        return plan::Remote{std::move(id), *meta->remote_target, std::move(step)};
      }
    }
    return step;
  });
}

ExecutionPlan Compiler::collapse_differentiable(ExecutionPlan p) const {
  // Each step is rewritten before its children: a sequence's runs of
  // differentiable Execute steps are grouped first, and a sequence left with
  // one step is replaced by it, which is then rewritten in turn.
  std::vector<ExecutionPlan*> stack{&p};
  while (!stack.empty()) {
    ExecutionPlan* step = stack.back();
    stack.pop_back();
    if (auto* s = step->get_if<plan::Sequence>()) {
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
        output.push_back(std::move(c));
      }
      flush_diff_group(pending, output);
      if (output.size() == 1) {
        ExecutionPlan only = std::move(output.front());
        *step = std::move(only);
        stack.push_back(step);
      } else {
        s->steps = std::move(output);
        for (auto& c : s->steps) stack.push_back(&c);
      }
      continue;
    }
    if (auto* s = step->get_if<plan::Parallel>()) {
      for (auto& c : s->branches) stack.push_back(&c);
    } else if (auto* r = step->get_if<plan::Remote>()) {
      stack.push_back(&*r->plan);
    }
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
