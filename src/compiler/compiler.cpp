/*
 * Compiles a graph into an execution plan plus warnings. A Compiler first indexes the graph: each
 * id maps to its first node's index, with predecessor and out-edge lists in edge order and filter
 * metadata fetched lazily. compile() then validates and sorts the graph, runs two passes that only
 * add warnings, and builds a plan by depth levels. In Inference mode with a cache it marks stored
 * outputs, then resolves distribution, collapses differentiable groups and simplifies.
 * compile_stream and check_chain stand apart from this pipeline and use the graph alone.
 */
#include "compiler/compiler.h"

#include <algorithm>
#include <unordered_map>

#include "core/text.h"

namespace vela::compiler {

using core::Graph;
using core::Result;
using core::Status;

namespace {
// Comma-joins ids, e.g. {"a", "b"} gives "a, b"; an empty list gives "".
std::string joined(const std::vector<std::string_view>& ids) {
  std::string out;
  for (std::string_view id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}
}  // namespace

std::string Diagnostic::debug() const {
  std::string s = "Diagnostic { node_id: ";
  core::text::append_debug_str(s, node_id);
  s += ", level: ";
  // Any level other than Warning prints as Info.
  s += level == DiagnosticLevel::Warning ? "Warning" : "Info";
  s += ", message: ";
  core::text::append_debug_str(s, message);
  s += " }";
  return s;
}

Result<CompileResult> compile(const Graph& graph, const FilterRegistry& registry, CompileMode mode,
                              const core::CacheStore* cache) {
  return Compiler(graph, registry, mode).compile(cache);
}

Result<CompileResult> compile_stream(const Graph& graph, const FilterRegistry&, uint64_t chunk_size) {
  VELA_TRY(graph.validate());
  VELA_ASSIGN_OR_RETURN(auto sorted, graph.topological_sort());
  // An empty graph gives an Empty plan rather than a Stream with no nodes.
  if (sorted.empty()) return CompileResult{ExecutionPlan::empty(), {}};
  plan::Stream stream{{}, chunk_size};
  stream.node_ids.assign(sorted.begin(), sorted.end());
  return CompileResult{std::move(stream), {}};
}

Status check_chain(const Graph& graph, std::string_view run, std::string_view instead) {
  const std::string why = std::string(run) + " runs the nodes as one chain, but ";
  std::unordered_map<std::string_view, std::vector<std::string_view>> preds;
  // Predecessors are keyed by the edge's target, so two edges a→c count as two predecessors of c.
  for (const core::Edge& e : graph.edges()) preds[e.target].push_back(e.source);
  // Only the first node in node order with two or more predecessors is reported, e.g. edges a→c
  // and b→c give "node `c` has 2 predecessors (a, b)". Leaves are checked only when no such node
  // exists.
  for (const core::Node& n : graph.nodes()) {
    auto it = preds.find(n.id);
    if (it == preds.end() || it->second.size() < 2) continue;
    return core::VelaError::other(why + "node `" + n.id + "` has " + std::to_string(it->second.size()) +
                                  " predecessors (" + joined(it->second) + "); " + std::string(instead));
  }
  const std::vector<std::string_view> leaves = graph.leaves();
  if (leaves.size() > 1) {
    return core::VelaError::other(why + "the graph has " + std::to_string(leaves.size()) + " leaves (" +
                                  joined(leaves) + "); " + std::string(instead));
  }
  return {};
}

Status check_stream_chain(const Graph& graph) {
  return check_chain(graph, "a streamed forward", "run it with stream=False");
}

Compiler::Compiler(const Graph& graph, const FilterRegistry& registry, CompileMode mode)
    : graph_(graph), registry_(registry), mode_(mode) {
  index_graph();
}

void Compiler::index_graph() {
  const auto& nodes = graph_.nodes();
  index_.reserve(nodes.size());
  for (uint32_t k = 0; k < nodes.size(); ++k) index_.try_emplace(nodes[k].id, k);  // the first node wins
  preds_.assign(nodes.size(), {});
  out_edges_.assign(nodes.size(), {});
  const auto& edges = graph_.edges();
  for (uint32_t e = 0; e < edges.size(); ++e) {
    // Edges with an unknown source are dropped from both lists. An edge whose target alone is
    // unknown still counts as an out-edge, so plan_for_node reaches it and plans that id as
    // Execute.
    uint32_t from = index_of(edges[e].source);
    uint32_t to = index_of(edges[e].target);
    if (from != kNone) out_edges_[from].push_back(e);
    if (from != kNone && to != kNone) preds_[to].push_back(from);
  }
  meta_.assign(nodes.size(), std::nullopt);
  meta_known_.assign(nodes.size(), false);
}

uint32_t Compiler::index_of(std::string_view id) const {
  auto it = index_.find(id);
  return it == index_.end() ? kNone : it->second;
}

const std::optional<core::FilterMeta>& Compiler::meta_at(uint32_t node) const {
  // A separate flag is needed because an absent answer is cached too; the registry is asked at
  // most once per node.
  if (!meta_known_[node]) {
    meta_[node] = registry_.meta(graph_.nodes()[node].id);
    meta_known_[node] = true;
  }
  return meta_[node];
}

std::optional<core::FilterMeta> Compiler::meta_for(std::string_view id) const {
  uint32_t k = index_of(id);
  // Ids outside this graph go to the registry on every call, uncached.
  return k == kNone ? registry_.meta(id) : meta_at(k);
}

void Compiler::warn(std::string_view node_id, std::string message) {
  diagnostics_.push_back(Diagnostic{std::string(node_id), DiagnosticLevel::Warning, std::move(message)});
}

Result<CompileResult> Compiler::compile(const core::CacheStore* cache) && {
  VELA_TRY(graph_.validate());
  VELA_ASSIGN_OR_RETURN(auto sorted_ids, graph_.topological_sort());
  if (sorted_ids.empty()) return CompileResult{ExecutionPlan::empty(), {}};
  std::vector<uint32_t> sorted;
  sorted.reserve(sorted_ids.size());
  for (std::string_view id : sorted_ids) sorted.push_back(index_of(id));

  gradient_flow_pass(sorted);
  schema_pass(sorted);
  ExecutionPlan plan = level_plan(sorted);
  // Any error from the cache's existence check aborts the whole compilation.
  if (cache && mode_ == CompileMode::Inference) VELA_TRY(cache_pass(sorted, *cache, plan));
  // Distribution is resolved before differentiable steps are collapsed, and simplify runs last on
  // the result.
  plan = ExecutionPlan::simplify(collapse_differentiable(resolve_distribution(std::move(plan))));
  return CompileResult{std::move(plan), std::move(diagnostics_)};
}

void Compiler::gradient_flow_pass(const std::vector<uint32_t>& sorted) {
  // Flow starts as on, so the first non-differentiable node warns. Further ones stay silent until
  // a differentiable node restarts flow. For diff, A, B, diff, C (A, B, C not differentiable),
  // warnings name A and C. Nodes without metadata leave the state unchanged.
  bool flowing = true;
  for (uint32_t n : sorted) {
    const auto& meta = meta_at(n);
    if (!meta) continue;
    if (meta->differentiable) {
      flowing = true;
    } else if (flowing) {
      const std::string& id = graph_.nodes()[n].id;
      warn(id, "gradient flow interrupted at `" + id + "` (" + std::string(core::name(meta->kind)) +
                   "). Gradients from upstream will not reach downstream filters through this node.");
      flowing = false;
    }
  }
}

void Compiler::schema_pass(const std::vector<uint32_t>& sorted) {
  for (uint32_t n : sorted) {
    const auto& meta = meta_at(n);
    if (!meta || !meta->input_schema) continue;
    const core::Schema& input = *meta->input_schema;
    const std::string& id = graph_.nodes()[n].id;
    // One warning per incompatible predecessor. A node or predecessor without a schema is skipped.
    for (uint32_t p : preds_[n]) {
      const auto& pmeta = meta_at(p);
      if (!pmeta || !pmeta->output_schema) continue;
      if (pmeta->output_schema->is_compatible_with(input)) continue;
      warn(id, "schema mismatch: `" + graph_.nodes()[p].id + "` outputs " + pmeta->output_schema->display() +
                   " but `" + id + "` expects " + input.display());
    }
  }
}

ExecutionPlan Compiler::level_plan(const std::vector<uint32_t>& sorted) const {
  // A node's level is its longest path from a root. Sorted order guarantees predecessors' levels
  // are set first. For a→b, a→c, b→d, c→d the levels are a 0, b and c 1, d 2. That gives
  // Sequence[Execute a, Parallel[b, c], Execute d].
  std::vector<uint32_t> level(graph_.nodes().size(), 0);
  uint32_t top = 0;
  for (uint32_t n : sorted) {
    uint32_t l = 0;
    for (uint32_t p : preds_[n]) l = std::max(l, level[p] + 1);
    level[n] = l;
    top = std::max(top, l);
  }
  std::vector<std::vector<uint32_t>> by_level(top + 1);
  for (uint32_t n : sorted) by_level[level[n]].push_back(n);

  std::vector<ExecutionPlan> steps;
  steps.reserve(by_level.size());
  for (const auto& nodes : by_level) {
    if (nodes.size() == 1) {
      steps.push_back(plan_for_node(graph_.nodes()[nodes[0]].id));
      continue;
    }
    std::vector<ExecutionPlan> branches;
    branches.reserve(nodes.size());
    for (uint32_t n : nodes) branches.push_back(plan_for_node(graph_.nodes()[n].id));
    steps.push_back(ExecutionPlan::parallel(std::move(branches)));
  }
  // A single level is returned without a Sequence around it.
  if (steps.size() == 1) return std::move(steps.front());
  return ExecutionPlan::sequence(std::move(steps));
}

ExecutionPlan Compiler::plan_for_node(std::string_view id) const {
  // Loop bodies and branch arms hold the plans of further nodes, as deep as
  // the graph's chains of loops and branches: each node's plan is made with
  // empty places for those, which are filled in turn from a stack.
  ExecutionPlan root;
  std::vector<std::pair<std::string_view, ExecutionPlan*>> todo{{id, &root}};
  const auto& edges = graph_.edges();
  while (!todo.empty()) {
    auto [node_id, place] = todo.back();
    todo.pop_back();
    const uint32_t n = index_of(node_id);
    if (n == kNone) {
      *place = ExecutionPlan::execute(std::string(node_id));
      continue;
    }
    const core::Node& node = graph_.nodes()[n];
    // Only the entries this node pushes lie above mark. Reversing them makes the first out-edge
    // pop first.
    const size_t mark = todo.size();
    switch (node.kind.tag()) {
      case core::NodeKind::Tag::Filter: *place = ExecutionPlan::execute(node.id); break;
      case core::NodeKind::Tag::Subgraph: {
        // The outer validation covered the nested graph and no cache is
        // passed, so this cannot fail; its diagnostics are not kept.
        auto nested = Compiler(node.kind.subgraph(), registry_, mode_).compile(nullptr);
        *place = nested.ok() ? std::move(nested).value().plan : ExecutionPlan::empty();
        break;
      }
      case core::NodeKind::Tag::Loop: {
        const auto& out = out_edges_[n];
        // No out-edges give an Empty body and one edge gives a placeholder for its target. More
        // edges give a Parallel with one placeholder branch per edge, each filled from the stack.
        ExecutionPlan body = out.empty()       ? ExecutionPlan::empty()
                             : out.size() == 1 ? ExecutionPlan()
                                               : ExecutionPlan::parallel(std::vector<ExecutionPlan>(out.size()));
        *place = plan::Loop{node.id, std::move(body), node.kind.loop_max()};
        ExecutionPlan& b = *place->get_if<plan::Loop>()->body;
        if (out.size() == 1) todo.emplace_back(edges[out[0]].target, &b);
        if (auto* par = b.get_if<plan::Parallel>())
          for (size_t k = 0; k < out.size(); ++k) todo.emplace_back(edges[out[k]].target, &par->branches[k]);
        break;
      }
      case core::NodeKind::Tag::Branch: {
        plan::Branch branch{node.id, {}};
        for (uint32_t e : out_edges_[n])
          branch.arms.push_back(plan::Arm{edges[e].label.value_or(edges[e].target), ExecutionPlan()});
        *place = std::move(branch);
        auto& arms = place->get_if<plan::Branch>()->arms;
        // Arms were built in out_edges_ order, so index k pairs arm k with out-edge k.
        for (size_t k = 0; k < arms.size(); ++k) todo.emplace_back(edges[out_edges_[n][k]].target, &arms[k].plan);
        break;
      }
    }
    // Filled in edge order.
    std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(mark), todo.end());
  }
  return root;
}

core::Status Compiler::cache_pass(const std::vector<uint32_t>& sorted, const core::CacheStore& cache,
                                  ExecutionPlan& plan) const {
  // A node's key hashes its configuration bytes followed by the keys of its keyed predecessors, in
  // edge order. Sorted order makes those keys exist first. A node without a configuration hash
  // gets no key and adds nothing to its successors' keys. Only cacheable nodes are checked against
  // the store.
  std::unordered_map<std::string_view, core::CacheKey> keys;
  std::unordered_set<std::string_view> found;
  std::vector<const core::CacheKey*> key_at(graph_.nodes().size(), nullptr);
  keys.reserve(sorted.size());
  for (uint32_t n : sorted) {
    const std::string& id = graph_.nodes()[n].id;
    auto config = registry_.config_hash(id);
    if (!config) continue;
    const auto& meta = meta_at(n);
    std::vector<std::string_view> parts;
    parts.reserve(preds_[n].size() + 1);
    // The configuration bytes are viewed as text so they join the predecessor keys as parts.
    parts.emplace_back(reinterpret_cast<const char*>(config->data()), config->size());
    for (uint32_t p : preds_[n])
      if (key_at[p]) parts.push_back(key_at[p]->view());
    // For a repeated id, emplace keeps the first key, and key_at points at that stored key.
    auto [it, inserted] = keys.emplace(id, core::CacheKey::from_parts(parts));
    key_at[n] = &it->second;
    if (meta && meta->cacheable) {
      VELA_ASSIGN_OR_RETURN(bool stored, cache.exists(it->second));
      if (stored) found.insert(id);
    }
  }
  // Every computed key is passed on, not only those of nodes found in the cache.
  plan = apply_cache_to_plan(std::move(plan), found, keys);
  return {};
}

}  // namespace vela::compiler
