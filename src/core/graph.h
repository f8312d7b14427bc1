// The user's pipeline: nodes (filters, nested graphs, loops, branches) and
// the edges that feed one node's output to another. The graph checks nothing
// while it grows; `validate` establishes unique ids, edge ends that name
// nodes and the absence of cycles, and every compilation and fit runs it first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vela::core {

class Graph;

// What a node stands for. A subgraph owns its nested graph (deep-copied with
// the node), so graphs nest to any depth.
class NodeKind {
 public:
  enum class Tag : uint8_t { Filter, Subgraph, Loop, Branch };

  static NodeKind filter(std::string filter_name);
  static NodeKind subgraph(Graph graph);
  static NodeKind loop(std::optional<uint64_t> max);
  static NodeKind branch();

  NodeKind(const NodeKind& o);
  NodeKind(NodeKind&&) noexcept;
  NodeKind& operator=(const NodeKind& o);
  NodeKind& operator=(NodeKind&&) noexcept;
  ~NodeKind();

  Tag tag() const { return tag_; }
  bool is_filter() const { return tag_ == Tag::Filter; }
  bool is_subgraph() const { return tag_ == Tag::Subgraph; }
  bool is_loop() const { return tag_ == Tag::Loop; }
  bool is_branch() const { return tag_ == Tag::Branch; }

  // Filter only: the filter's name (the Python class name).
  const std::string& filter_name() const { return filter_name_; }
  // Subgraph only: the nested graph.
  const Graph& subgraph() const { return *subgraph_; }
  // Loop only: the maximum number of iterations, when stated.
  std::optional<uint64_t> loop_max() const { return loop_max_; }

 private:
  explicit NodeKind(Tag t) : tag_(t) {}
  Tag tag_;
  std::string filter_name_;
  std::unique_ptr<Graph> subgraph_;
  std::optional<uint64_t> loop_max_;
};

struct Node {
  std::string id;
  std::string label;                  // shown by the Mermaid and Graphviz renderings
  std::optional<std::string> target;  // where the Python module was asked to run it
  NodeKind kind;

  // id, label = id, no target, a Filter kind with `filter_name`.
  static Node filter_with_id(std::string_view id, std::string_view filter_name);
};

struct Edge {
  std::string id;
  std::string source;
  std::string target;
  std::optional<std::string> label;
  bool dashed = false;
};

// Ids compare byte for byte; where sorted, by unsigned bytes (code-point
// order for UTF-8). The lists returned below are views into the graph's own
// texts and stay valid while the graph is not changed.
class Graph {
 public:
  Graph() = default;

  const std::vector<Node>& nodes() const { return nodes_; }
  const std::vector<Edge>& edges() const { return edges_; }

  // Append without any check.
  void add_node(Node node) { nodes_.push_back(std::move(node)); }
  void add_edge(Edge edge) { edges_.push_back(std::move(edge)); }

  // The first node with this id, or nullptr.
  const Node* node(std::string_view id) const;
  // Targets of the edges leaving `id` / sources of the edges entering it, in
  // edge order; parallel edges repeat.
  std::vector<std::string_view> successors(std::string_view id) const;
  std::vector<std::string_view> predecessors(std::string_view id) const;
  // Nodes that are no edge's target / no edge's source, in node order.
  std::vector<std::string_view> roots() const;
  std::vector<std::string_view> leaves() const;

  // Deterministic order: initial roots greatest id first; after each node,
  // its newly ready successors smallest first, before any older ready id.
  // CycleDetected when not every node can be emitted.
  Result<std::vector<std::string_view>> topological_sort() const;
  // Duplicate ids (Compilation), edge ends (NodeNotFound, source before
  // target), cycles, then nested graphs; the first problem ends the check.
  Status validate() const;

  // Renderings; none escapes anything or expands nested graphs.
  std::string to_text() const;
  std::string to_mermaid() const;
  std::string to_graphviz() const;

 private:
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
};

}  // namespace vela::core
