#include "compiler/plan.h"

#include <ostream>

#include "compiler/visit.h"

namespace vela::compiler {

const std::string_view ExecutionPlan::kNames[10] = {"Sequence", "Parallel", "Execute",   "Cached", "Loop",
                                                    "Branch",   "Remote",   "Composite", "Stream", "Empty"};

namespace plan {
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

template <class F>
uint64_t sum(const std::vector<ExecutionPlan>& plans, F&& f) {
  uint64_t n = 0;
  for (const auto& p : plans) n += f(p);
  return n;
}

void collect_ids(const ExecutionPlan& p, std::vector<std::string_view>& out) {
  std::visit(Overloaded{
                 [&](const plan::Sequence& s) {
                   for (const auto& c : s.steps) collect_ids(c, out);
                 },
                 [&](const plan::Parallel& s) {
                   for (const auto& c : s.branches) collect_ids(c, out);
                 },
                 [&](const plan::Execute& s) { out.push_back(s.node_id); },
                 [&](const plan::Cached& s) { out.push_back(s.node_id); },
                 [&](const plan::Loop& s) {
                   out.push_back(s.node_id);
                   collect_ids(*s.body, out);
                 },
                 [&](const plan::Branch& s) {
                   out.push_back(s.node_id);
                   for (const auto& a : s.arms) collect_ids(a.plan, out);
                 },
                 [&](const plan::Remote& s) {
                   out.push_back(s.node_id);
                   collect_ids(*s.plan, out);
                 },
                 [&](const plan::Composite& s) { out.insert(out.end(), s.node_ids.begin(), s.node_ids.end()); },
                 [&](const plan::Stream& s) { out.insert(out.end(), s.node_ids.begin(), s.node_ids.end()); },
                 [&](const plan::Empty&) {},
             },
             p.variant());
}

// Simplifies the children and keeps those that are not Empty.
std::vector<ExecutionPlan> simplified(std::vector<ExecutionPlan> children) {
  std::vector<ExecutionPlan> kept;
  kept.reserve(children.size());
  for (auto& c : children) {
    ExecutionPlan s = ExecutionPlan::simplify(std::move(c));
    if (!s.is_empty()) kept.push_back(std::move(s));
  }
  return kept;
}

template <class Wrapper>
ExecutionPlan rewrap(std::vector<ExecutionPlan> kept) {
  if (kept.empty()) return plan::Empty{};
  if (kept.size() == 1) return std::move(kept.front());
  return Wrapper{std::move(kept)};
}

}  // namespace

uint64_t ExecutionPlan::node_count() const {
  return std::visit(Overloaded{
                        [](const plan::Sequence& s) { return sum(s.steps, [](auto& c) { return c.node_count(); }); },
                        [](const plan::Parallel& s) { return sum(s.branches, [](auto& c) { return c.node_count(); }); },
                        [](const plan::Execute&) -> uint64_t { return 1; },
                        [](const plan::Cached&) -> uint64_t { return 1; },
                        [](const plan::Loop& s) { return 1 + s.body->node_count(); },
                        [](const plan::Branch& s) {
                          uint64_t n = 1;
                          for (const auto& a : s.arms) n += a.plan.node_count();
                          return n;
                        },
                        [](const plan::Remote& s) { return s.plan->node_count(); },
                        [](const plan::Composite& s) -> uint64_t { return s.node_ids.size(); },
                        [](const plan::Stream& s) -> uint64_t { return s.node_ids.size(); },
                        [](const plan::Empty&) -> uint64_t { return 0; },
                    },
                    v_);
}

uint64_t ExecutionPlan::cached_count() const {
  return std::visit(Overloaded{
                        [](const plan::Sequence& s) { return sum(s.steps, [](auto& c) { return c.cached_count(); }); },
                        [](const plan::Parallel& s) { return sum(s.branches, [](auto& c) { return c.cached_count(); }); },
                        [](const plan::Cached&) -> uint64_t { return 1; },
                        [](const plan::Loop& s) { return s.body->cached_count(); },
                        [](const plan::Branch& s) {
                          uint64_t n = 0;
                          for (const auto& a : s.arms) n += a.plan.cached_count();
                          return n;
                        },
                        [](const plan::Remote& s) { return s.plan->cached_count(); },
                        [](const auto&) -> uint64_t { return 0; },
                    },
                    v_);
}

uint64_t ExecutionPlan::parallel_branch_count() const {
  return std::visit(
      Overloaded{
          [](const plan::Sequence& s) { return sum(s.steps, [](auto& c) { return c.parallel_branch_count(); }); },
          [](const plan::Parallel& s) -> uint64_t { return s.branches.size(); },
          [](const auto&) -> uint64_t { return 0; },
      },
      v_);
}

std::optional<std::string_view> ExecutionPlan::first_node_id() const {
  using R = std::optional<std::string_view>;
  return std::visit(Overloaded{
                        [](const plan::Sequence& s) -> R {
                          if (s.steps.empty()) return std::nullopt;
                          return s.steps.front().first_node_id();
                        },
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
                    v_);
}

core::PlanSummary ExecutionPlan::summary() const {
  return core::PlanSummary{node_count(), cached_count(), parallel_branch_count()};
}

std::vector<std::string_view> ExecutionPlan::node_ids() const {
  std::vector<std::string_view> out;
  collect_ids(*this, out);
  return out;
}

ExecutionPlan ExecutionPlan::simplify(ExecutionPlan p) {
  if (auto* s = p.get_if<plan::Sequence>()) return rewrap<plan::Sequence>(simplified(std::move(s->steps)));
  if (auto* s = p.get_if<plan::Parallel>()) return rewrap<plan::Parallel>(simplified(std::move(s->branches)));
  return p;
}

}  // namespace vela::compiler
