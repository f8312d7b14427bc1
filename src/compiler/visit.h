// std::visit over a set of lambdas, one per alternative, and the walks over
// a plan's nesting. The walks keep their own stack: plans may nest deeper
// than a thread's stack could follow.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "compiler/plan.h"

namespace vela::compiler {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Calls `f` on each plan nested directly in `p`, in the order of the
// serialised forms (steps, branches, body, the arms' plans, the inner plan).
// `P` is ExecutionPlan or const ExecutionPlan.
template <class P, class F>
void for_each_child(P& p, F&& f) {
  if (auto* s = p.template get_if<plan::Sequence>()) {
    for (auto& c : s->steps) f(c);
  } else if (auto* s = p.template get_if<plan::Parallel>()) {
    for (auto& c : s->branches) f(c);
  } else if (auto* s = p.template get_if<plan::Loop>()) {
    f(*s->body);
  } else if (auto* s = p.template get_if<plan::Branch>()) {
    for (auto& a : s->arms) f(a.plan);
  } else if (auto* s = p.template get_if<plan::Remote>()) {
    f(*s->plan);
  }
}

// Visits `root` and the plans nested in it in pre-order. `enter(plan)`
// returns whether to visit the plan's children.
template <class P, class F>
void walk_preorder(P& root, F&& enter) {
  std::vector<P*> stack{&root};
  while (!stack.empty()) {
    P* p = stack.back();
    stack.pop_back();
    if (!enter(*p)) continue;
    const size_t mark = stack.size();
    for_each_child(*p, [&](auto& c) { stack.push_back(&c); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
}

// Rewrites, children first, every plan reached from `root` through
// sequences and parallels: `finish(plan)` replaces the plan in place once its
// children are done. Other steps are finished without looking into them.
template <class F>
void rewrite_lists_postorder(ExecutionPlan& root, F&& finish) {
  struct Frame {
    ExecutionPlan* plan;
    bool entered;
  };
  std::vector<Frame> stack{{&root, false}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    ExecutionPlan* p = top.plan;
    const bool is_list = p->get_if<plan::Sequence>() || p->get_if<plan::Parallel>();
    if (top.entered || !is_list) {
      stack.pop_back();
      finish(*p);
      continue;
    }
    top.entered = true;
    const size_t mark = stack.size();
    for_each_child(*p, [&](ExecutionPlan& c) { stack.push_back({&c, false}); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
}

}  // namespace vela::compiler
