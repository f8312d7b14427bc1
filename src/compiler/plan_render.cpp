// The plan's two renderings for people: an indented outline and a Mermaid
// flowchart. Texts from the plan are written as they are; only a remote
// target's debug form quotes its name.
#include <algorithm>
#include <deque>
#include <ostream>
#include <sstream>

#include "compiler/plan.h"
#include "compiler/visit.h"

namespace vela::compiler {
namespace {

// " → " between the ids.
std::string joined(const std::vector<std::string>& ids) {
  std::string s;
  // The separator goes only between ids, so an empty list gives an empty string and a single id
  // gives just that id.
  for (size_t k = 0; k < ids.size(); ++k) {
    if (k) s += " \xe2\x86\x92 ";
    s += ids[k];
  }
  return s;
}

// For example, a limit of 5 gives "Some(5)" and no limit gives "None".
std::string max_outline(const std::optional<uint64_t>& m) {
  return m ? "Some(" + std::to_string(*m) + ")" : "None";
}

// "    from --> to"
void edge(std::string& out, std::string_view from, std::string_view to) {
  out += "    ";
  out += from;
  out += " --> ";
  out += to;
  out += '\n';
}

// A step with no parent, such as the root, gets its node line but no incoming edge.
void edge_from(std::string& out, std::optional<std::string_view> parent, std::string_view to) {
  if (parent) edge(out, *parent, to);
}

// "    id" + open + label + close
void node(std::string& out, std::string_view id, std::string_view open, std::string_view label,
          std::string_view close) {
  out += "    ";
  out += id;
  out += open;
  out += label;
  out += close;
  out += '\n';
}

// Composite and Stream: each id linked from the one before it.
void chain(std::string& out, const std::vector<std::string>& ids, std::optional<std::string_view> parent,
           std::string_view open, std::string_view suffix, std::string_view close) {
  // For example, Composite[b, c] under parent a writes node b, then a --> b, then node c, then b
  // --> c. A Stream's " stream" suffix goes on the label only, not the id.
  for (size_t k = 0; k < ids.size(); ++k) {
    node(out, ids[k], open, ids[k] + std::string(suffix), close);
    edge_from(out, k ? std::optional<std::string_view>(ids[k - 1]) : parent, ids[k]);
  }
}

}  // namespace

// Children are pushed while their parent's line is written and then reversed above `mark`, so the
// first child is popped next and the outline reads top-down. The function stops at the first
// failed write, and any items still on the stack are never written.
bool ExecutionPlan::fmt_indent(std::ostream& out, size_t depth) const {
  // Pending lines, last first: a step to render, or the label line of a
  // Branch arm (`label` set) to write before the arm's plan.
  struct Item {
    const ExecutionPlan* plan;
    size_t depth;
    const std::string* label;
  };
  std::vector<Item> stack{{this, depth, nullptr}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    // The indent is two spaces per level, so depth 3 indents by six spaces.
    const std::string indent(it.depth * 2, ' ');
    auto line = [&](const std::string& text) {
      out << indent << text << '\n';
      return static_cast<bool>(out);
    };
    if (it.label) {
      // The label's own two spaces put it one level below the Branch, with its plan at two levels.
      // For example, a Branch at depth 0 gives "Branch(x):", "  [yes]:" and then "    Execute(a)".
      if (!line("  [" + *it.label + "]:")) return false;
      continue;
    }
    const size_t mark = stack.size();
    auto nested = [&](const ExecutionPlan& p, size_t d) { stack.push_back({&p, d, nullptr}); };
    const bool ok = std::visit(
        Overloaded{
            [&](const plan::Sequence& s) {
              for (const auto& c : s.steps) nested(c, it.depth + 1);
              // The steps are pushed before the heading is written, but they are popped only after
              // it, so the heading comes first.
              return line("Sequence:");
            },
            [&](const plan::Parallel& s) {
              for (const auto& c : s.branches) nested(c, it.depth + 1);
              return line("Parallel:");
            },
            [&](const plan::Execute& s) { return line("Execute(" + s.node_id + ")"); },
            [&](const plan::Cached& s) { return line("Cached(" + s.node_id + ", " + s.key.display() + ")"); },
            [&](const plan::Loop& s) {
              nested(*s.body, it.depth + 1);
              return line("Loop(" + s.node_id + ", max=" + max_outline(s.max_iterations) + "):");
            },
            [&](const plan::Branch& s) {
              for (const auto& a : s.arms) {
                // The arms are pushed as label, plan, label, plan. After the reversal below, each
                // label is popped just before its own plan.
                stack.push_back({nullptr, it.depth, &a.label});
                nested(a.plan, it.depth + 2);
              }
              return line("Branch(" + s.node_id + "):");
            },
            [&](const plan::Remote& s) {
              nested(*s.plan, it.depth + 1);
              return line("Remote(" + s.node_id + ", target=" + s.target.debug() + "):");
            },
            [&](const plan::Composite& s) { return line("Composite[" + joined(s.node_ids) + "]"); },
            [&](const plan::Stream& s) {
              return line("Stream[" + joined(s.node_ids) + "](chunk_size=" + std::to_string(s.chunk_size) + ")");
            },
            [&](const plan::Empty&) { return line("Empty"); },
        },
        it.plan->v_);
    if (!ok) return false;
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
  return true;
}

std::string ExecutionPlan::to_string() const {
  std::ostringstream os;
  // The success flag is dropped, so the string holds whatever lines were written.
  fmt_indent(os, 0);
  return std::move(os).str();
}

std::ostream& operator<<(std::ostream& os, const ExecutionPlan& plan) {
  // Any write failure is left in the stream's state for the caller to check.
  plan.fmt_indent(os, 0);
  return os;
}

std::string ExecutionPlan::to_mermaid() const {
  std::string out = "graph TD\n";
  // Forks and arms share one counter, so their numbers run in a single series, such as fork_0 and
  // then arm_1.
  uint64_t counter = 0;
  mermaid_nodes(*this, out, counter, std::nullopt);
  return out;
}

void ExecutionPlan::mermaid_nodes(const ExecutionPlan& step, std::string& out, uint64_t& counter,
                                  std::optional<std::string_view> parent) {
  // Pending work, last first: a step with the id its first line links from,
  // or the label line of a Branch arm (`arm` set), which numbers the arm when
  // its turn comes and then queues the arm's plan.
  struct Item {
    const ExecutionPlan* plan;
    std::optional<std::string_view> parent;
    const plan::Arm* arm;
  };
  // Fork and arm ids outlive the steps that link from them.
  std::deque<std::string> ids;
  std::vector<Item> stack{{&step, parent, nullptr}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    const size_t mark = stack.size();
    auto nested = [&](const ExecutionPlan& p, std::optional<std::string_view> from) {
      stack.push_back({&p, from, nullptr});
    };
    if (it.arm) {
      // Appending to a deque keeps earlier elements where they are, so the string_view parents
      // already queued stay valid. The arm is numbered when it is popped, which makes the numbers
      // follow output order.
      const std::string& arm = ids.emplace_back("arm_" + std::to_string(counter++));
      out += "    ";
      out += *it.parent;  // the Branch's node id
      // For example, Branch b with arm "yes" and counter 3 writes "    b -->|yes| arm_3[yes]".
      out += " -->|" + it.arm->label + "| " + arm + "[" + it.arm->label + "]\n";
      nested(it.arm->plan, arm);
      continue;
    }
    std::visit(Overloaded{
                   [&](const plan::Execute& s) {
                     // The node id serves as both the Mermaid id and its label.
                     node(out, s.node_id, "[", s.node_id, "]");
                     edge_from(out, it.parent, s.node_id);
                   },
                   [&](const plan::Cached& s) {
                     node(out, s.node_id, "[/", s.node_id + " cached", "/]");
                     edge_from(out, it.parent, s.node_id);
                   },
                   [&](const plan::Composite& s) { chain(out, s.node_ids, it.parent, "[", "", "]"); },
                   [&](const plan::Stream& s) { chain(out, s.node_ids, it.parent, "([", " stream", "])"); },
                   [&](const plan::Parallel& s) {
                     // For example, a Parallel under parent a with counter 0 writes fork_0{{fork}}
                     // and a --> fork_0, and each branch then links from fork_0.
                     const std::string& fork = ids.emplace_back("fork_" + std::to_string(counter++));
                     node(out, fork, "{{", "fork", "}}");
                     edge_from(out, it.parent, fork);
                     for (const auto& b : s.branches) nested(b, fork);
                   },
                   [&](const plan::Loop& s) {
                     std::string label = s.node_id + " loop";
                     if (s.max_iterations) label += " max=" + std::to_string(*s.max_iterations);
                     // The loop's body is queued with the loop's node id as its parent.
                     node(out, s.node_id, "((", label, "))");
                     edge_from(out, it.parent, s.node_id);
                     nested(*s.body, s.node_id);
                   },
                   [&](const plan::Branch& s) {
                     node(out, s.node_id, "{{", s.node_id, "}}");
                     edge_from(out, it.parent, s.node_id);
                     // The arms are queued as label items and are numbered only when popped; after
                     // the reversal below, they come off in their listed order.
                     for (const auto& a : s.arms) stack.push_back({nullptr, s.node_id, &a});
                   },
                   [&](const plan::Remote& s) {
                     node(out, s.node_id, ">{", s.node_id + " remote: " + s.target.debug(), "}]");
                     edge_from(out, it.parent, s.node_id);
                     nested(*s.plan, s.node_id);
                   },
                   [&](const plan::Sequence& s) {
                     // Each step links from the first node of the one before.
                     std::optional<std::string_view> from = it.parent;
                     // A Sequence writes no node of its own. Its first step links from the
                     // Sequence's parent, and each later step links from the first node of the
                     // step before it, so a step after a Parallel or Empty gets no incoming edge.
                     for (size_t k = 0; k < s.steps.size(); ++k) {
                       nested(s.steps[k], from);
                       if (k + 1 < s.steps.size()) from = s.steps[k].first_node_id();
                     }
                   },
                   [&](const plan::Empty&) {},
               },
               it.plan->v_);
    // Reversing the items pushed for this step puts its first child on top, so children are
    // written in their listed order.
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
}

}  // namespace vela::compiler
