// Turns a graph into an execution plan with diagnostics. The compiler never
// runs a filter: it learns about each node's filter through FilterRegistry
// and, in inference mode with a cache, asks the cache which outputs it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compiler/plan.h"
#include "core/cache.h"
#include "core/cache_key.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/graph.h"

namespace vela::compiler {

enum class CompileMode : uint8_t {
  Inference,       // every pass; cached outputs become Cached steps when a cache is given
  Differentiable,  // no cache pass
  NoCache,         // no cache pass
};

// How the compiler asks about the filter registered under a node id. Answers
// must not change within one compilation.
class FilterRegistry {
 public:
  virtual ~FilterRegistry() = default;
  // Absent when no filter is registered for the id.
  virtual std::optional<core::FilterMeta> meta(std::string_view node_id) const = 0;
  // The bytes of the filter's configuration key; absent when none is registered.
  virtual std::optional<core::CacheKey::Bytes> config_hash(std::string_view node_id) const = 0;
};

enum class DiagnosticLevel : uint8_t { Warning, Info };

struct Diagnostic {
  std::string node_id;
  DiagnosticLevel level = DiagnosticLevel::Warning;
  std::string message;

  // Diagnostic { node_id: "a", level: Warning, message: "..." }
  std::string debug() const;
  bool operator==(const Diagnostic&) const = default;
};

struct CompileResult {
  ExecutionPlan plan;
  std::vector<Diagnostic> diagnostics;  // in the order found
};

// Validates and compiles `graph`. The cache is only asked whether keys exist,
// and only in Inference mode.
core::Result<CompileResult> compile(const core::Graph& graph, const FilterRegistry& registry,
                                    CompileMode mode = CompileMode::Inference,
                                    const core::CacheStore* cache = nullptr);

// One Stream step over every node in sorted order (Empty for an empty graph);
// no diagnostics and no other pass. The registry is not consulted.
core::Result<CompileResult> compile_stream(const core::Graph& graph, const FilterRegistry& registry,
                                           uint64_t chunk_size);

// A stream, and a whole plan run on a worker, run their nodes as one chain,
// each node taking the previous one's output. A graph where a node has
// several predecessors (in process it would receive them joined into one
// object) or that has several leaves would give different results there, so
// such runs refuse it: "{run} runs the nodes as one chain, but ...; {instead}".
core::Status check_chain(const core::Graph& graph, std::string_view run, std::string_view instead);
// check_chain for a streamed forward.
core::Status check_stream_chain(const core::Graph& graph);

// The state of one compilation. Node lookups go through an id index and
// per-node edge lists built once, so a compilation costs O((V + E) log V).
class Compiler {
 public:
  Compiler(const core::Graph& graph, const FilterRegistry& registry, CompileMode mode);

  // The whole pipeline; consumes the compiler.
  core::Result<CompileResult> compile(const core::CacheStore* cache) &&;
  // The plan of one node by its kind; an id naming no node plans to Execute.
  ExecutionPlan plan_for_node(std::string_view id) const;

  // Rewriting passes: they walk sequences and parallels (and, for grouping,
  // remote steps) and never look into loop bodies or branch arms.
  ExecutionPlan apply_cache_to_plan(ExecutionPlan plan, const std::unordered_set<std::string_view>& found,
                                    const std::unordered_map<std::string_view, core::CacheKey>& keys) const;
  ExecutionPlan resolve_distribution(ExecutionPlan plan) const;
  ExecutionPlan collapse_differentiable(ExecutionPlan plan) const;
  // Appends the pending ids as one step (Execute for one, Composite for
  // more) and empties the list.
  static void flush_diff_group(std::vector<std::string>& pending, std::vector<ExecutionPlan>& output);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Builds the id index and the per-node edge lists (after validation).
  void index_graph();
  uint32_t index_of(std::string_view id) const;
  // The filter's metadata, asked of the registry once per graph node.
  const std::optional<core::FilterMeta>& meta_at(uint32_t node) const;
  // For ids from anywhere in a plan (a subgraph's steps name nodes of the
  // nested graph): the graph's answer when the id is one of its nodes.
  std::optional<core::FilterMeta> meta_for(std::string_view id) const;

  void gradient_flow_pass(const std::vector<uint32_t>& sorted);
  void schema_pass(const std::vector<uint32_t>& sorted);
  ExecutionPlan level_plan(const std::vector<uint32_t>& sorted) const;
  core::Status cache_pass(const std::vector<uint32_t>& sorted, const core::CacheStore& cache, ExecutionPlan& plan) const;
  void warn(std::string_view node_id, std::string message);

  const core::Graph& graph_;
  const FilterRegistry& registry_;
  CompileMode mode_;
  std::vector<Diagnostic> diagnostics_;

  std::unordered_map<std::string_view, uint32_t> index_;
  std::vector<std::vector<uint32_t>> preds_;      // source node of each incoming edge, edge order
  std::vector<std::vector<uint32_t>> out_edges_;  // each outgoing edge, edge order
  mutable std::vector<std::optional<core::FilterMeta>> meta_;
  mutable std::vector<bool> meta_known_;
};

}  // namespace vela::compiler
