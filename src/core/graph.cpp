/*
 * Builds node kinds, answers structural queries and orders and checks a graph. `NodeKind` owns a
 * nested graph through a unique pointer, so its copy operations deep-copy it. Each query scans the
 * edge list in full. `topological_sort` is a Kahn sort whose ready list is kept in a fixed order.
 * `validate` runs its checks in sequence and returns the first failure, and it recurses into
 * subgraphs only after the outer graph has passed.
 */
#include "core/graph.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vela::core {

// ---------------------------------------------------------------- NodeKind

NodeKind NodeKind::filter(std::string filter_name) {
  NodeKind k(Tag::Filter);
  k.filter_name_ = std::move(filter_name);
  return k;
}

NodeKind NodeKind::subgraph(Graph graph) {
  NodeKind k(Tag::Subgraph);
  k.subgraph_ = std::make_unique<Graph>(std::move(graph));
  return k;
}

NodeKind NodeKind::loop(std::optional<uint64_t> max) {
  NodeKind k(Tag::Loop);
  k.loop_max_ = max;
  return k;
}

NodeKind NodeKind::branch() { return NodeKind(Tag::Branch); }

// The nested graph is copied, so the copy and the original never share a subgraph.
NodeKind::NodeKind(const NodeKind& o)
    : tag_(o.tag_),
      filter_name_(o.filter_name_),
      subgraph_(o.subgraph_ ? std::make_unique<Graph>(*o.subgraph_) : nullptr),
      loop_max_(o.loop_max_) {}

NodeKind::NodeKind(NodeKind&&) noexcept = default;

NodeKind& NodeKind::operator=(const NodeKind& o) {
  // A full copy is built before anything is replaced, so if copying throws, `*this` keeps its old
  // contents.
  if (this != &o) *this = NodeKind(o);
  return *this;
}

NodeKind& NodeKind::operator=(NodeKind&&) noexcept = default;
NodeKind::~NodeKind() = default;

Node Node::filter_with_id(std::string_view id, std::string_view filter_name) {
  return Node{std::string(id), std::string(id), std::nullopt, NodeKind::filter(std::string(filter_name))};
}

// ---------------------------------------------------------------- queries

const Node* Graph::node(std::string_view id) const {
  // With duplicate ids, the earliest node in insertion order wins.
  for (const Node& n : nodes_)
    if (n.id == id) return &n;
  return nullptr;
}

std::vector<std::string_view> Graph::successors(std::string_view id) const {
  std::vector<std::string_view> out;
  for (const Edge& e : edges_)
    if (e.source == id) out.emplace_back(e.target);
  return out;
}

std::vector<std::string_view> Graph::predecessors(std::string_view id) const {
  std::vector<std::string_view> out;
  for (const Edge& e : edges_)
    if (e.target == id) out.emplace_back(e.source);
  return out;
}

// A node with an edge to itself is the target of that edge, so it is not a root.
std::vector<std::string_view> Graph::roots() const {
  std::unordered_set<std::string_view> targets;
  for (const Edge& e : edges_) targets.insert(e.target);
  std::vector<std::string_view> out;
  for (const Node& n : nodes_)
    if (!targets.contains(n.id)) out.emplace_back(n.id);
  return out;
}

std::vector<std::string_view> Graph::leaves() const {
  std::unordered_set<std::string_view> sources;
  for (const Edge& e : edges_) sources.insert(e.source);
  std::vector<std::string_view> out;
  for (const Node& n : nodes_)
    if (!sources.contains(n.id)) out.emplace_back(n.id);
  return out;
}

// std::string_view compares with char_traits<char>, whose ordering is that
// of unsigned char: byte order, so code-point order for UTF-8.
Result<std::vector<std::string_view>> Graph::topological_sort() const {
  // Successor lists are indexed once so the sort is linear in the graph
  // rather than one edge scan per emitted node; the order is unchanged.
  std::unordered_map<std::string_view, uint64_t> in_degree;
  // The reserve also counts edges because `operator[]` below adds an entry for each edge target.
  in_degree.reserve(nodes_.size() + edges_.size());
  for (const Node& n : nodes_) in_degree.try_emplace(n.id, 0);
  std::unordered_map<std::string_view, std::vector<std::string_view>> succ;
  for (const Edge& e : edges_) {
    ++in_degree[e.target];
    succ[e.source].emplace_back(e.target);
  }

  std::vector<std::string_view> ready;
  // The map iterates in no set order, so the ready list is sorted before use.
  for (const auto& [id, count] : in_degree)
    if (count == 0) ready.push_back(id);
  std::sort(ready.begin(), ready.end());

  std::vector<std::string_view> out;
  out.reserve(nodes_.size());
  std::vector<std::string_view> fresh;
  while (!ready.empty()) {
    // `ready` works as a stack. After the ascending sort, the greatest root is popped first: roots
    // a, b, c give c, then b, then a, unless successors are pushed in between.
    std::string_view id = ready.back();
    ready.pop_back();
    out.push_back(id);
    fresh.clear();
    if (auto it = succ.find(id); it != succ.end()) {
      for (std::string_view t : it->second) {
        uint64_t& c = in_degree[t];
        // A count of 1 means this edge is the last one still entering `t`. Parallel edges each
        // decrement, so `t` becomes ready exactly once.
        if (c == 1) fresh.push_back(t);
        if (c > 0) --c;
      }
    }
    std::sort(fresh.begin(), fresh.end());
    // Pushing in reverse puts the smallest new id on top. After c frees x and y, ready is [a, b,
    // y, x], so x comes next, before the older a and b.
    ready.insert(ready.end(), fresh.rbegin(), fresh.rend());
  }
  // Nodes on a cycle never reach in-degree 0 and are never emitted, so fewer ids come out than
  // there are nodes.
  if (out.size() != nodes_.size()) return VelaError::cycle_detected();
  return out;
}

Status Graph::validate() const {
  std::unordered_set<std::string_view> ids;
  ids.reserve(nodes_.size());
  for (const Node& n : nodes_)
    if (!ids.insert(n.id).second) return VelaError::compilation("duplicate node id: `" + n.id + "`");
  for (const Edge& e : edges_) {
    if (!ids.contains(e.source)) return VelaError::node_not_found(e.source);
    if (!ids.contains(e.target)) return VelaError::node_not_found(e.target);
  }
  if (auto sorted = topological_sort(); !sorted.ok()) return std::move(sorted).error();
  for (const Node& n : nodes_)
    if (n.kind.is_subgraph()) VELA_TRY(n.kind.subgraph().validate());
  return {};
}

}  // namespace vela::core
