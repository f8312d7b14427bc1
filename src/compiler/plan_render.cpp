// The plan's two renderings for people: an indented outline and a Mermaid
// flowchart. Texts from the plan are written as they are; only a remote
// target's debug form quotes its name.
#include <ostream>
#include <sstream>

#include "compiler/plan.h"
#include "compiler/visit.h"

namespace vela::compiler {
namespace {

// " → " between the ids.
std::string joined(const std::vector<std::string>& ids) {
  std::string s;
  for (size_t k = 0; k < ids.size(); ++k) {
    if (k) s += " \xe2\x86\x92 ";
    s += ids[k];
  }
  return s;
}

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
  for (size_t k = 0; k < ids.size(); ++k) {
    node(out, ids[k], open, ids[k] + std::string(suffix), close);
    edge_from(out, k ? std::optional<std::string_view>(ids[k - 1]) : parent, ids[k]);
  }
}

}  // namespace

bool ExecutionPlan::fmt_indent(std::ostream& out, size_t depth) const {
  const std::string indent(depth * 2, ' ');
  auto line = [&](const std::string& text) {
    out << indent << text << '\n';
    return static_cast<bool>(out);
  };
  auto all = [&](const std::vector<ExecutionPlan>& steps, size_t d) {
    for (const auto& s : steps)
      if (!s.fmt_indent(out, d)) return false;
    return true;
  };
  return std::visit(
      Overloaded{
          [&](const plan::Sequence& s) { return line("Sequence:") && all(s.steps, depth + 1); },
          [&](const plan::Parallel& s) { return line("Parallel:") && all(s.branches, depth + 1); },
          [&](const plan::Execute& s) { return line("Execute(" + s.node_id + ")"); },
          [&](const plan::Cached& s) { return line("Cached(" + s.node_id + ", " + s.key.display() + ")"); },
          [&](const plan::Loop& s) {
            return line("Loop(" + s.node_id + ", max=" + max_outline(s.max_iterations) + "):") &&
                   s.body->fmt_indent(out, depth + 1);
          },
          [&](const plan::Branch& s) {
            if (!line("Branch(" + s.node_id + "):")) return false;
            for (const auto& a : s.arms)
              if (!line("  [" + a.label + "]:") || !a.plan.fmt_indent(out, depth + 2)) return false;
            return true;
          },
          [&](const plan::Remote& s) {
            return line("Remote(" + s.node_id + ", target=" + s.target.debug() + "):") &&
                   s.plan->fmt_indent(out, depth + 1);
          },
          [&](const plan::Composite& s) { return line("Composite[" + joined(s.node_ids) + "]"); },
          [&](const plan::Stream& s) {
            return line("Stream[" + joined(s.node_ids) + "](chunk_size=" + std::to_string(s.chunk_size) + ")");
          },
          [&](const plan::Empty&) { return line("Empty"); },
      },
      v_);
}

std::string ExecutionPlan::to_string() const {
  std::ostringstream os;
  fmt_indent(os, 0);
  return std::move(os).str();
}

std::ostream& operator<<(std::ostream& os, const ExecutionPlan& plan) {
  plan.fmt_indent(os, 0);
  return os;
}

std::string ExecutionPlan::to_mermaid() const {
  std::string out = "graph TD\n";
  uint64_t counter = 0;
  mermaid_nodes(*this, out, counter, std::nullopt);
  return out;
}

void ExecutionPlan::mermaid_nodes(const ExecutionPlan& step, std::string& out, uint64_t& counter,
                                  std::optional<std::string_view> parent) {
  std::visit(Overloaded{
                 [&](const plan::Execute& s) {
                   node(out, s.node_id, "[", s.node_id, "]");
                   edge_from(out, parent, s.node_id);
                 },
                 [&](const plan::Cached& s) {
                   node(out, s.node_id, "[/", s.node_id + " cached", "/]");
                   edge_from(out, parent, s.node_id);
                 },
                 [&](const plan::Composite& s) { chain(out, s.node_ids, parent, "[", "", "]"); },
                 [&](const plan::Stream& s) { chain(out, s.node_ids, parent, "([", " stream", "])"); },
                 [&](const plan::Parallel& s) {
                   std::string fork = "fork_" + std::to_string(counter++);
                   node(out, fork, "{{", "fork", "}}");
                   edge_from(out, parent, fork);
                   for (const auto& b : s.branches) mermaid_nodes(b, out, counter, fork);
                 },
                 [&](const plan::Loop& s) {
                   std::string label = s.node_id + " loop";
                   if (s.max_iterations) label += " max=" + std::to_string(*s.max_iterations);
                   node(out, s.node_id, "((", label, "))");
                   edge_from(out, parent, s.node_id);
                   mermaid_nodes(*s.body, out, counter, s.node_id);
                 },
                 [&](const plan::Branch& s) {
                   node(out, s.node_id, "{{", s.node_id, "}}");
                   edge_from(out, parent, s.node_id);
                   for (const auto& a : s.arms) {
                     std::string arm = "arm_" + std::to_string(counter++);
                     out += "    " + s.node_id + " -->|" + a.label + "| " + arm + "[" + a.label + "]\n";
                     mermaid_nodes(a.plan, out, counter, arm);
                   }
                 },
                 [&](const plan::Remote& s) {
                   node(out, s.node_id, ">{", s.node_id + " remote: " + s.target.debug(), "}]");
                   edge_from(out, parent, s.node_id);
                   mermaid_nodes(*s.plan, out, counter, s.node_id);
                 },
                 [&](const plan::Sequence& s) {
                   std::optional<std::string_view> from = parent;
                   for (const auto& c : s.steps) {
                     mermaid_nodes(c, out, counter, from);
                     from = c.first_node_id();
                   }
                 },
                 [&](const plan::Empty&) {},
             },
             step.v_);
}

}  // namespace vela::compiler
