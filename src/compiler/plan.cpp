/*
 * Implements the copying, comparison, destruction, queries and simplification of the plan tree,
 * all without recursion. `shell` copies a step's own members and leaves each nested plan as an
 * Empty placeholder, and `pair_children` lines up the children of two same-shaped steps by
 * position. The copy constructor and `operator==` both pop (source, target) pairs off a vector:
 * the copy turns each placeholder into the next shell, and the comparison checks each pair's
 * shells. The destructor moves children into a flat vector one level at a time. The counting and
 * listing queries visit steps in pre-order through `walk_preorder`, and `simplify` rewrites
 * sequences and parallels after their children.
 */
#include "compiler/plan.h"

#include <algorithm>
#include <ostream>

#include "compiler/visit.h"

namespace vela::compiler {

// The names are in the same order as the alternatives of `Variant`, so `name()` can index this
// array directly with `v_.index()`.
const std::string_view ExecutionPlan::kNames[10] = {"Sequence", "Parallel", "Execute",   "Cached", "Loop",
                                                    "Branch",   "Remote",   "Composite", "Stream", "Empty"};

namespace plan {
// Nested plans are compared through `ExecutionPlan::operator==`, which keeps its own stack.
// `Box::operator==` compares the pointees, so the nested bodies of Loop and Remote go the same
// way.
bool Sequence::operator==(const Sequence& o) const { return steps == o.steps; }
bool Parallel::operator==(const Parallel& o) const { return branches == o.branches; }
bool Loop::operator==(const Loop& o) const {
  return node_id == o.node_id && body == o.body && max_iterations == o.max_iterations;
}
bool Branch::operator==(const Branch& o) const { return node_id == o.node_id && arms == o.arms; }
bool Remote::operator==(const Remote& o) const {
  return node_id == o.node_id && target == o.target && plan == o.plan;
}
}  // namespace plan

namespace {

// A copy of the plan's own members, every nested plan left Empty.
ExecutionPlan::Variant shell(const ExecutionPlan::Variant& v) {
  // Leaf alternatives (Execute, Cached, Composite, Stream, Empty) fall to the generic lambda and
  // are copied whole.
  return std::visit(Overloaded{
                        [](const plan::Sequence& s) -> ExecutionPlan::Variant {
                          // The vector holds one default, Empty plan per source step, so the copy
                          // has a target slot at every position `pair_children` fills.
                          return plan::Sequence{std::vector<ExecutionPlan>(s.steps.size())};
                        },
                        [](const plan::Parallel& s) -> ExecutionPlan::Variant {
                          return plan::Parallel{std::vector<ExecutionPlan>(s.branches.size())};
                        },
                        [](const plan::Loop& s) -> ExecutionPlan::Variant {
                          return plan::Loop{s.node_id, ExecutionPlan(), s.max_iterations};
                        },
                        [](const plan::Branch& s) -> ExecutionPlan::Variant {
                          plan::Branch b{s.node_id, {}};
                          b.arms.reserve(s.arms.size());
                          // Labels are kept and each arm's plan starts Empty, so the arm count and
                          // order match the source.
                          for (const auto& a : s.arms) b.arms.push_back(plan::Arm{a.label, ExecutionPlan()});
                          return b;
                        },
                        [](const plan::Remote& s) -> ExecutionPlan::Variant {
                          return plan::Remote{s.node_id, s.target, ExecutionPlan()};
                        },
                        [](const auto& s) -> ExecutionPlan::Variant { return s; },
                    },
                    v);
}

// Whether the plans' own members match, nested plans aside.
bool same_shell(const ExecutionPlan& a, const ExecutionPlan& b) {
  // The visitors below dereference `b.get_if` for the same alternative as `a`, which is non-null
  // only because this index check passed.
  if (a.index() != b.index()) return false;
  return std::visit(Overloaded{
                        [&](const plan::Sequence& s) { return s.steps.size() == b.get_if<plan::Sequence>()->steps.size(); },
                        [&](const plan::Parallel& s) {
                          return s.branches.size() == b.get_if<plan::Parallel>()->branches.size();
                        },
                        [&](const plan::Loop& s) {
                          const auto& o = *b.get_if<plan::Loop>();
                          return s.node_id == o.node_id && s.max_iterations == o.max_iterations;
                        },
                        [&](const plan::Branch& s) {
                          const auto& o = *b.get_if<plan::Branch>();
                          // The four-iterator `std::equal` also returns false when the two
                          // branches have different numbers of arms.
                          return s.node_id == o.node_id &&
                                 std::equal(s.arms.begin(), s.arms.end(), o.arms.begin(), o.arms.end(),
                                            [](const plan::Arm& x, const plan::Arm& y) { return x.label == y.label; });
                        },
                        [&](const plan::Remote& s) {
                          const auto& o = *b.get_if<plan::Remote>();
                          return s.node_id == o.node_id && s.target == o.target;
                        },
                        [&](const auto& s) { return s == *b.get_if<std::decay_t<decltype(s)>>(); },
                    },
                    a.variant());
}

// Pairs the children of two plans of the same shell.
template <class A, class B, class Out>
void pair_children(A& a, B& b, Out& out) {
  // Children are paired by position, so `b` must have as many children as `a`, in the same order.
  // The copy constructor and `operator==` ensure this with `shell` and `same_shell`.
  std::vector<B*> theirs;
  for_each_child(b, [&](B& c) { theirs.push_back(&c); });
  size_t k = 0;
  for_each_child(a, [&](A& c) { out.emplace_back(&c, theirs[k++]); });
}

// Moves the plan's children to `out`, leaving moved-from shells that own
// nothing.
void detach_children(ExecutionPlan& p, std::vector<ExecutionPlan>& out) {
  // Clearing the vector after moving out its elements leaves the parent with no children to walk
  // when it is destroyed later.
  auto take = [&](std::vector<ExecutionPlan>& v) {
    for (auto& c : v) out.push_back(std::move(c));
    v.clear();
  };
  if (auto* s = p.get_if<plan::Sequence>()) {
    take(s->steps);
  } else if (auto* s = p.get_if<plan::Parallel>()) {
    take(s->branches);
  } else if (auto* s = p.get_if<plan::Loop>()) {
    // `get()` is null only for a Box that was itself moved from; such a Box has no body to move.
    if (s->body.get()) out.push_back(std::move(*s->body));
  } else if (auto* s = p.get_if<plan::Branch>()) {
    for (auto& a : s->arms) out.push_back(std::move(a.plan));
    s->arms.clear();
  } else if (auto* s = p.get_if<plan::Remote>()) {
    if (s->plan.get()) out.push_back(std::move(*s->plan));
  }
}

}  // namespace

// For example, copying Sequence[Execute a, Loop{Execute b}] first gives Sequence[Empty, Empty].
// The slot for `a` becomes Execute a, the second slot becomes Loop{Empty} and queues (Execute b,
// body), and that pair then fills the body.
ExecutionPlan::ExecutionPlan(const ExecutionPlan& o) : v_(shell(o.v_)) {
  std::vector<std::pair<const ExecutionPlan*, ExecutionPlan*>> todo;
  pair_children(o, *this, todo);
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    to->v_ = shell(from->v_);
    pair_children(*from, *to, todo);
  }
}

// The copy is built before anything is replaced, so a copy that throws leaves `*this` as it was.
ExecutionPlan& ExecutionPlan::operator=(const ExecutionPlan& o) {
  if (this != &o) *this = ExecutionPlan(o);
  return *this;
}

ExecutionPlan::~ExecutionPlan() {
  // Each plan taken from `pending` is destroyed once its children have been
  // moved out, so no destructor runs more than one level deep.
  std::vector<ExecutionPlan> pending;
  // Once the top level's children are moved out, destroying `v_` afterwards frees only shells with
  // nothing beneath them.
  detach_children(*this, pending);
  while (!pending.empty()) {
    // `p` is moved into a local because `detach_children` appends to `pending`, and that may
    // reallocate the vector under a reference into it.
    ExecutionPlan p = std::move(pending.back());
    pending.pop_back();
    detach_children(p, pending);
  }
}

// Pairs are checked depth-first and the first shell that differs returns false. Different child
// counts are caught by `same_shell` before `pair_children` runs.
bool ExecutionPlan::operator==(const ExecutionPlan& o) const {
  std::vector<std::pair<const ExecutionPlan*, const ExecutionPlan*>> todo{{this, &o}};
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    if (!same_shell(*a, *b)) return false;
    pair_children(*a, *b, todo);
  }
  return true;
}

// For example, Loop{Sequence[Execute a]} gives the Loop 1, the Sequence 2 and Execute 3, so the
// result is 3. A plan is never shallower than 1.
uint64_t ExecutionPlan::depth() const {
  std::vector<std::pair<const ExecutionPlan*, uint64_t>> todo{{this, 1}};
  uint64_t deepest = 0;
  while (!todo.empty()) {
    const auto [p, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    const uint64_t below = d + 1;
    for_each_child(*p, [&](const ExecutionPlan& c) { todo.emplace_back(&c, below); });
  }
  return deepest;
}

// For example, Sequence[Execute a, Composite[b, c], Remote{Execute d}] counts 1 + 2 + 1 = 4. The
// Remote itself adds nothing, while its inner Execute counts.
uint64_t ExecutionPlan::node_count() const {
  uint64_t n = 0;
  walk_preorder(*this, [&](const ExecutionPlan& p) {
    std::visit(Overloaded{
                   [&](const plan::Execute&) { ++n; },
                   [&](const plan::Cached&) { ++n; },
                   [&](const plan::Loop&) { ++n; },
                   [&](const plan::Branch&) { ++n; },
                   [&](const plan::Composite& s) { n += s.node_ids.size(); },
                   [&](const plan::Stream& s) { n += s.node_ids.size(); },
                   [](const auto&) {},  // Sequence, Parallel, Remote, Empty
               },
               p.variant());
    // Returning true lets the walk go on into this step's nested plans.
    return true;
  });
  return n;
}

uint64_t ExecutionPlan::cached_count() const {
  uint64_t n = 0;
  walk_preorder(*this, [&](const ExecutionPlan& p) {
    if (p.get_if<plan::Cached>()) ++n;
    return true;
  });
  return n;
}

uint64_t ExecutionPlan::parallel_branch_count() const {
  uint64_t n = 0;
  walk_preorder(*this, [&](const ExecutionPlan& p) {
    if (auto* s = p.get_if<plan::Parallel>()) n += s->branches.size();
    // The walk enters only sequences. A Parallel's branches are counted but not entered, so
    // Sequence[Parallel[x, Parallel[y, z]], w] gives 2.
    return p.get_if<plan::Sequence>() != nullptr;
  });
  return n;
}

std::optional<std::string_view> ExecutionPlan::first_node_id() const {
  using R = std::optional<std::string_view>;
  const ExecutionPlan* p = this;
  // A sequence starts with its first step's first node.
  while (auto* s = p->get_if<plan::Sequence>()) {
    // An empty sequence has no first node, even when a later part of the plan does.
    if (s->steps.empty()) return std::nullopt;
    p = &s->steps.front();
  }
  // A Remote yields its own id, not that of its inner plan.
  return std::visit(Overloaded{
                        [](const plan::Execute& s) -> R { return s.node_id; },
                        [](const plan::Cached& s) -> R { return s.node_id; },
                        [](const plan::Loop& s) -> R { return s.node_id; },
                        [](const plan::Branch& s) -> R { return s.node_id; },
                        [](const plan::Remote& s) -> R { return s.node_id; },
                        [](const plan::Composite& s) -> R {
                          if (s.node_ids.empty()) return std::nullopt;
                          return s.node_ids.front();
                        },
                        [](const plan::Stream& s) -> R {
                          if (s.node_ids.empty()) return std::nullopt;
                          return s.node_ids.front();
                        },
                        [](const auto&) -> R { return std::nullopt; },  // Parallel, Empty
                    },
                    p->variant());
}

core::PlanSummary ExecutionPlan::summary() const {
  // Each of the three counts makes its own full walk of the plan.
  return core::PlanSummary{node_count(), cached_count(), parallel_branch_count()};
}

// Unlike `node_count`, this lists a Remote's own id as well, ahead of its inner plan's ids, so the
// list can be longer than that count. The views dangle once the plan is changed or destroyed.
std::vector<std::string_view> ExecutionPlan::node_ids() const {
  std::vector<std::string_view> out;
  walk_preorder(*this, [&](const ExecutionPlan& p) {
    std::visit(Overloaded{
                   [&](const plan::Execute& s) { out.push_back(s.node_id); },
                   [&](const plan::Cached& s) { out.push_back(s.node_id); },
                   [&](const plan::Loop& s) { out.push_back(s.node_id); },
                   [&](const plan::Branch& s) { out.push_back(s.node_id); },
                   [&](const plan::Remote& s) { out.push_back(s.node_id); },
                   [&](const plan::Composite& s) { out.insert(out.end(), s.node_ids.begin(), s.node_ids.end()); },
                   [&](const plan::Stream& s) { out.insert(out.end(), s.node_ids.begin(), s.node_ids.end()); },
                   [](const auto&) {},  // Sequence, Parallel, Empty
               },
               p.variant());
    return true;
  });
  return out;
}

ExecutionPlan ExecutionPlan::simplify(ExecutionPlan p) {
  // Children first: a list whose children all simplify to Empty becomes Empty
  // itself, and one left with a single child becomes that child.
  rewrite_lists_postorder(p, [](ExecutionPlan& step) {
    // Only Sequence and Parallel steps are rewritten here; any other step is left unchanged.
    std::vector<ExecutionPlan>* children = nullptr;
    if (auto* s = step.get_if<plan::Sequence>()) children = &s->steps;
    if (auto* s = step.get_if<plan::Parallel>()) children = &s->branches;
    if (!children) return;
    std::erase_if(*children, [](const ExecutionPlan& c) { return c.is_empty(); });
    // For example, Sequence[Empty, Parallel[Empty, Execute a]] first turns its Parallel into
    // Execute a, and then the Sequence, left with one child, becomes Execute a.
    if (children->size() > 1) return;
    // Moved out first: the child lives inside the step it replaces.
    ExecutionPlan only = children->empty() ? ExecutionPlan::empty() : std::move(children->front());
    step = std::move(only);
  });
  return p;
}

}  // namespace vela::compiler
