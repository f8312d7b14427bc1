// Text, Mermaid and Graphviz renderings of a graph. Nothing is escaped:
// ids and labels are written exactly as stored.
#include "core/graph.h"
#include "core/text.h"

namespace vela::core {

// Writes a header with the counts, then one line per node in topological order, each followed by
// its predecessors.
std::string Graph::to_text() const {
  std::string out = "Graph (";
  text::append_u64(out, nodes_.size());
  out += " nodes, ";
  text::append_u64(out, edges_.size());
  out += " edges)\n";
  auto sorted = topological_sort();
  // If the sort fails, as on a cycle, the output is the header line alone.
  if (!sorted.ok()) return out;
  const auto& order = sorted.value();
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const Node* n = node(order[pos]);
    // A sorted id with no matching node is skipped and prints nothing.
    if (!n) continue;
    // Only the last line gets the closing branch glyph.
    out += pos + 1 == order.size() ? "└── " : "├── ";
    out += n->id;
    switch (n->kind.tag()) {
      case NodeKind::Tag::Filter:
        // The filter name is shown only when it differs from the id; node "scale" running "Scaler"
        // prints "├── scale (Scaler)".
        if (n->kind.filter_name() != n->id) {
          out += " (";
          out += n->kind.filter_name();
          out += ")";
        }
        break;
      case NodeKind::Tag::Subgraph:
        out += " [subgraph: ";
        text::append_u64(out, n->kind.subgraph().nodes().size());
        out += " nodes]";
        break;
      case NodeKind::Tag::Loop:
        if (auto max = n->kind.loop_max()) {
          out += " [loop max=";
          text::append_u64(out, *max);
          out += "]";
        } else {
          out += " [loop]";
        }
        break;
      case NodeKind::Tag::Branch: out += " [branch]"; break;
    }
    // Predecessors are listed in edge order, so a parallel edge lists its source twice.
    auto preds = predecessors(n->id);
    if (!preds.empty()) {
      out += " ← ";
      for (size_t k = 0; k < preds.size(); ++k) {
        if (k) out += ", ";
        out += preds[k];
      }
    }
    out += "\n";
  }
  return out;
}

// Nodes and edges are written in insertion order, and each node kind gets its own bracket shape
// around the label.
std::string Graph::to_mermaid() const {
  std::string out = "graph LR\n";
  for (const Node& n : nodes_) {
    out += "    ";
    out += n.id;
    switch (n.kind.tag()) {
      case NodeKind::Tag::Filter: out += "[" + n.label + "]"; break;
      case NodeKind::Tag::Subgraph: out += "[[" + n.label + "]]"; break;
      case NodeKind::Tag::Loop:
        out += "((";
        out += n.label;
        // A loop with max 3 and label "L" renders as "((L (max 3)))".
        if (auto max = n.kind.loop_max()) {
          out += " (max ";
          text::append_u64(out, *max);
          out += ")";
        }
        out += "))";
        break;
      case NodeKind::Tag::Branch: out += "{{" + n.label + "}}"; break;
    }
    out += "\n";
  }
  for (const Edge& e : edges_) {
    out += "    ";
    out += e.source;
    out += e.dashed ? " -.->" : " -->";
    if (e.label) {
      out += "|";
      out += *e.label;
      out += "|";
    }
    out += " ";
    out += e.target;
    out += "\n";
  }
  return out;
}

// Ids and labels are placed inside double quotes as stored.
std::string Graph::to_graphviz() const {
  std::string out = "digraph G {\n    rankdir=LR;\n";
  for (const Node& n : nodes_) {
    const char* shape = "box";
    switch (n.kind.tag()) {
      case NodeKind::Tag::Filter: shape = "box"; break;
      case NodeKind::Tag::Subgraph: shape = "doubleoctagon"; break;
      case NodeKind::Tag::Loop: shape = "ellipse"; break;
      case NodeKind::Tag::Branch: shape = "diamond"; break;
    }
    out += "    \"" + n.id + "\" [label=\"" + n.label + "\" shape=" + shape + "];\n";
  }
  for (const Edge& e : edges_) {
    out += "    \"" + e.source + "\" -> \"" + e.target + "\"";
    // A label takes precedence, so a dashed edge that has a label is written without the dashed
    // style.
    if (e.label)
      out += " [label=\"" + *e.label + "\"]";
    else if (e.dashed)
      out += " [style=dashed]";
    out += ";\n";
  }
  out += "}\n";
  return out;
}

}  // namespace vela::core
