/*
 * Tests compile, compile_stream and check_stream_chain against a fake filter registry and a fake
 * cache store, and compares each result through its rendered plan outline and its list of
 * diagnostic messages. Both fakes record every lookup, so tests can check which nodes were asked
 * about and in what order. Helpers build graphs from id lists and edge specs, compute the cache
 * keys the compiler is expected to produce (a filter's config hash followed by its predecessors'
 * keys), and flatten results into strings. The groups cover plan shapes, graph errors, streaming,
 * gradient and schema warnings, the cache pass, and the rewriting passes run alone on hand-made
 * plans.
 */
#include "compiler/compiler.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vela::compiler {
namespace {

using core::FilterKind;
using core::FilterMeta;
using core::Graph;
using core::RemoteTarget;
using core::Schema;

// A registry answering from tables, counting what it is asked.
class FakeRegistry : public FilterRegistry {
 public:
  // Keyed by filter id; the transparent std::less<> lets find take the string_view the overrides
  // receive without building a std::string.
  std::map<std::string, FilterMeta, std::less<>> metas;
  std::map<std::string, core::CacheKey::Bytes, std::less<>> hashes;
  // Mutable so the const overrides can record calls; meta_calls counts every meta lookup, hit or
  // miss.
  mutable int meta_calls = 0;
  // Ids passed to config_hash, in call order, misses included.
  mutable std::vector<std::string> hash_calls;

  // Returns a copy of the registered meta, or nullopt for an id never added, which is how these
  // tests model a node with no filter.
  std::optional<FilterMeta> meta(std::string_view id) const override {
    ++meta_calls;
    auto it = metas.find(id);
    if (it == metas.end()) return std::nullopt;
    return it->second;
  }
  // Logs the id before the lookup, so hash_calls also lists ids that have no hash.
  std::optional<core::CacheKey::Bytes> config_hash(std::string_view id) const override {
    hash_calls.emplace_back(id);
    auto it = hashes.find(id);
    if (it == hashes.end()) return std::nullopt;
    return it->second;
  }

  // A filter for `id`; differentiable unless said otherwise.
  FilterMeta& add(const std::string& id, bool differentiable = true, bool cacheable = true) {
    // Every filter added here starts as Trainable; tests that need another kind set it through the
    // returned reference.
    FilterMeta m;
    m.name = id;
    m.differentiable = differentiable;
    m.cacheable = cacheable;
    m.kind = FilterKind::Trainable;
    // The config hash is derived from the id: byte 0 holds the length and the next bytes hold the
    // characters, cut off to fit the array. For example "ab" gives {2, 'a', 'b', 0, ...}, so
    // distinct short ids get distinct hashes.
    core::CacheKey::Bytes b{};
    b[0] = static_cast<uint8_t>(id.size());
    for (size_t k = 0; k < id.size() && k + 1 < b.size(); ++k) b[k + 1] = static_cast<uint8_t>(id[k]);
    hashes[id] = b;
    // Returns the map's own entry, so edits made through it (kind, schemas, remote_target) are
    // what compile later sees; std::map entries stay at their address when other ids are inserted.
    return metas[id] = m;
  }
};

// A cache holding a set of keys; asked only whether they exist.
class FakeCache : public core::CacheStore {
 public:
  // Keys held, as their hex text; exists compares key.to_hex() against this set.
  std::set<std::string> stored;  // key hex
  // Every key passed to exists, in order, recorded even when failure is set.
  mutable std::vector<core::CacheKey> asked;
  // When set, every exists call returns this error instead of an answer.
  std::optional<core::VelaError> failure;

  core::Result<bool> exists(const core::CacheKey& key) const override {
    asked.push_back(key);
    if (failure) return *failure;
    return stored.contains(key.to_hex());
  }
  // The other store operations do nothing and report no entry; the tests only inspect exists
  // calls.
  core::Result<std::optional<core::Value>> get(const core::CacheKey&) const override {
    return std::optional<core::Value>();
  }
  core::Status put(const core::CacheKey&, const core::Value&) const override { return {}; }
  core::Status remove(const core::CacheKey&) const override { return {}; }
  core::Result<std::optional<core::EntryMeta>> metadata(const core::CacheKey&) const override {
    return std::optional<core::EntryMeta>();
  }
};

// One edge to add; label stays empty unless given.
struct EdgeSpec {
  std::string from, to;
  std::optional<std::string> label = std::nullopt;
};

// Adds the nodes in the order given, then the edges; each edge is named "e_" plus the number of
// edges already present, so repeated specs for the same pair still get distinct ids. Nothing is
// checked here: duplicate ids and edges to unknown nodes surface only when compiled.
Graph graph(const std::vector<std::string>& ids, const std::vector<EdgeSpec>& edges = {}) {
  Graph g;
  for (const auto& id : ids) g.add_node(core::Node::filter_with_id(id, "F"));
  for (const auto& e : edges) g.add_edge(core::Edge{"e_" + std::to_string(g.edges().size()), e.from, e.to, e.label});
  return g;
}

// Adds a loop, branch or subgraph node under the given id; the id is passed for both of the first
// two Node fields.
void add_special(Graph& g, const std::string& id, core::NodeKind kind) {
  g.add_node(core::Node{id, id, std::nullopt, std::move(kind)});
}

core::CacheKey key_for(const FakeRegistry& r, const std::string& id, std::vector<core::CacheKey> preds = {}) {
  std::vector<std::string_view> parts;
  const auto& h = r.hashes.at(id);
  // A view into the registry's stored hash; it is only used before this function returns.
  parts.emplace_back(reinterpret_cast<const char*>(h.data()), h.size());
  for (const auto& p : preds) parts.push_back(p.view());
  return core::CacheKey::from_parts(parts);
}

// Collapses success and failure into one string so a single EXPECT_EQ checks either outcome.
std::string outline(const core::Result<CompileResult>& r) {
  if (!r.ok()) return "error: " + r.error().display();
  return r.value().plan.to_string();
}

// One "node_id: message" line per diagnostic, in the order compile returned them; empty when
// compilation failed.
std::vector<std::string> messages(const core::Result<CompileResult>& r) {
  std::vector<std::string> out;
  if (r.ok())
    for (const auto& d : r.value().diagnostics) out.push_back(d.node_id + ": " + d.message);
  return out;
}

// Every mode the shape cases are run under.
const CompileMode kModes[] = {CompileMode::Inference, CompileMode::Differentiable, CompileMode::NoCache};

// ---------------------------------------------------------------- shapes

// Plans of graphs whose nodes have no registered filter, so no pass changes
// the level-by-level plan.
TEST(Compiler, Shapes) {
  // A graph and the outline it must compile to.
  struct Case {
    const char* what;
    Graph g;
    std::string plan;
  };
  // Loop L with a maximum of 3 that precedes a and b; the expected plan holds a and b in the loop
  // body and again at their own level.
  Graph loop_graph = graph({"a", "b"});
  add_special(loop_graph, "L", core::NodeKind::loop(3));
  loop_graph.add_edge({"e0", "L", "a", {}});
  loop_graph.add_edge({"e1", "L", "b", {}});
  // A loop with no successors still gives a Loop step, whose body is Empty.
  Graph bare_loop;
  add_special(bare_loop, "L", core::NodeKind::loop(std::nullopt));
  // Arms follow edge order: an unlabelled edge names its arm after the target ([t]), a labelled
  // one after its label, and the repeated B to t edge makes a second [t] arm.
  Graph branch_graph = graph({"t", "u"});
  add_special(branch_graph, "B", core::NodeKind::branch());
  branch_graph.add_edge({"e0", "B", "t", {}});
  branch_graph.add_edge({"e1", "B", "u", "yes"});
  branch_graph.add_edge({"e2", "B", "t", {}});
  // The nested graph replaces node S in the plan, as its own Sequence after a.
  Graph nested = graph({"x", "y"}, {{"x", "y"}});
  Graph sub_graph = graph({"a"});
  add_special(sub_graph, "S", core::NodeKind::subgraph(nested));
  sub_graph.add_edge({"e0", "a", "S", {}});
  // An empty subgraph contributes no step, alone or between a and b.
  Graph empty_sub;
  add_special(empty_sub, "S", core::NodeKind::subgraph(Graph()));
  Graph empty_sub_in_chain = graph({"a", "b"});
  add_special(empty_sub_in_chain, "S", core::NodeKind::subgraph(Graph()));
  empty_sub_in_chain.add_edge({"e0", "a", "S", {}});
  empty_sub_in_chain.add_edge({"e1", "S", "b", {}});

  std::vector<Case> cases = {
      {"empty graph", Graph(), "Empty\n"},
      {"one node", graph({"a"}), "Execute(a)\n"},
      {"chain", graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}),
       "Sequence:\n  Execute(a)\n  Execute(b)\n  Execute(c)\n"},
      {"diamond", graph({"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}),
       "Sequence:\n  Execute(a)\n  Parallel:\n    Execute(b)\n    Execute(c)\n  Execute(d)\n"},
      {"two chains: largest root first", graph({"a", "b", "c", "d"}, {{"a", "b"}, {"c", "d"}}),
       "Sequence:\n  Parallel:\n    Execute(c)\n    Execute(a)\n  Parallel:\n    Execute(d)\n    Execute(b)\n"},
      {"level is the longest path", graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"a", "c"}}),
       "Sequence:\n  Execute(a)\n  Execute(b)\n  Execute(c)\n"},
      {"loop body and own levels", loop_graph,
       "Sequence:\n  Loop(L, max=Some(3)):\n    Parallel:\n      Execute(a)\n      Execute(b)\n  Parallel:\n"
       "    Execute(a)\n    Execute(b)\n"},
      {"loop without successors", bare_loop, "Loop(L, max=None):\n  Empty\n"},
      {"branch arms in edge order", branch_graph,
       "Sequence:\n  Branch(B):\n    [t]:\n      Execute(t)\n    [yes]:\n      Execute(u)\n    [t]:\n      Execute(t)\n"
       "  Parallel:\n    Execute(t)\n    Execute(u)\n"},
      {"subgraph is planned in place of its node", sub_graph,
       "Sequence:\n  Execute(a)\n  Sequence:\n    Execute(x)\n    Execute(y)\n"},
      {"empty subgraph alone", empty_sub, "Empty\n"},
      {"empty subgraph in a chain", empty_sub_in_chain, "Sequence:\n  Execute(a)\n  Execute(b)\n"},
  };
  // Each case under every mode, with an empty registry and cache, so no registry-driven pass has
  // anything to change and no diagnostic may appear.
  for (const auto& c : cases) {
    for (CompileMode mode : kModes) {
      FakeRegistry registry;
      FakeCache cache;
      auto r = compile(c.g, registry, mode, &cache);
      EXPECT_EQ(outline(r), c.plan) << c.what;
      EXPECT_TRUE(messages(r).empty()) << c.what;
    }
  }
  // Nothing is asked about an empty graph.
  FakeRegistry registry;
  FakeCache cache;
  // Compiling an empty graph must not consult the registry at all.
  ASSERT_TRUE(compile(Graph(), registry, CompileMode::Inference, &cache).ok());
  EXPECT_EQ(registry.meta_calls, 0);
  EXPECT_TRUE(registry.hash_calls.empty());
}

// Graph validation errors come back as compile's error: a duplicate id, an edge to a missing node,
// a cycle, a cycle inside a subgraph, and a cycle seen by the stream compiler.
TEST(Compiler, GraphErrorsAreReturnedUnchanged) {
  Graph dup = graph({"a", "a"});
  Graph missing = graph({"a"}, {{"a", "u"}});
  Graph cycle = graph({"a", "b"}, {{"a", "b"}, {"b", "a"}});
  Graph nested_cycle;
  add_special(nested_cycle, "S", core::NodeKind::subgraph(graph({"x"}, {{"x", "x"}})));
  FakeRegistry registry;
  EXPECT_EQ(outline(compile(dup, registry)), "error: compilation error: duplicate node id: `a`");
  EXPECT_EQ(outline(compile(missing, registry)), "error: node `u` not found in graph");
  EXPECT_EQ(outline(compile(cycle, registry)), "error: cycle detected in graph");
  EXPECT_EQ(outline(compile(nested_cycle, registry)), "error: cycle detected in graph");
  EXPECT_EQ(outline(compile_stream(cycle, registry, 8)), "error: cycle detected in graph");
}

// A stream plan lists the nodes in dependency order with the chunk size; node c, which has no
// edges, comes first here.
TEST(Compiler, StreamPlans) {
  FakeRegistry registry;
  registry.add("a");
  EXPECT_EQ(outline(compile_stream(Graph(), registry, 1024)), "Empty\n");
  auto r = compile_stream(graph({"c", "a", "b"}, {{"a", "b"}}), registry, 1024);
  EXPECT_EQ(outline(r), "Stream[c \xe2\x86\x92 a \xe2\x86\x92 b](chunk_size=1024)\n");
  EXPECT_TRUE(messages(r).empty());
  // No filter metadata is asked for, even though a is registered.
  EXPECT_EQ(registry.meta_calls, 0);
}

// Only a single chain streams: the empty graph, one node, and a chain whose nodes are added out of
// order pass. A node with two predecessors, or two leaves, fails with the message naming them.
TEST(Compiler, StreamChainCheck) {
  const std::string why = "a streamed forward runs the nodes as one chain, but ";
  struct Case {
    Graph graph;
    std::string error;  // empty: a chain
  };
  const Case cases[] = {
      {Graph(), ""},
      {graph({"a"}, {}), ""},
      {graph({"c", "a", "b"}, {{"b", "c"}, {"a", "b"}}), ""},
      {graph({"s", "l", "r", "j"}, {{"s", "l"}, {"s", "r"}, {"l", "j"}, {"r", "j"}}),
       why + "node `j` has 2 predecessors (l, r); run it with stream=False"},
      {graph({"a", "b", "c"}, {{"a", "c"}, {"b", "c"}}), why + "node `c` has 2 predecessors (a, b); run it with stream=False"},
      {graph({"a", "b", "c"}, {{"a", "b"}, {"a", "c"}}), why + "the graph has 2 leaves (b, c); run it with stream=False"},
      {graph({"c", "a", "b"}, {{"a", "b"}}), why + "the graph has 2 leaves (c, b); run it with stream=False"},
  };
  for (const Case& c : cases) {
    core::Status st = check_stream_chain(c.graph);
    // An ok status is compared as the empty string; on a mismatch the graph's text is printed.
    EXPECT_EQ(st.ok() ? std::string() : st.error().display(), c.error) << c.graph.to_text();
  }
}

// ---------------------------------------------------------------- diagnostics

const char* kInterrupted =
    "). Gradients from upstream will not reach downstream filters through this node.";

// The expectations show a warning only where gradient flow turns from passing to interrupted: at
// the first non-differentiable filter of a chain, and at each later one that follows a
// differentiable filter. Nodes with no filter leave that state as it is.
TEST(Compiler, GradientFlowWarnings) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, bool>> filters;  // in chain order: id, differentiable
    std::vector<std::string> warned;
  };
  std::vector<Case> cases = {
      {"all non-differentiable: the first only", {{"a", false}, {"b", false}, {"c", false}}, {"a"}},
      {"non, diff, non: first and third", {{"a", false}, {"b", true}, {"c", false}}, {"a", "c"}},
      {"all differentiable: none", {{"a", true}, {"b", true}}, {}},
      {"nodes without a filter leave the flag", {{"a", true}, {"-b", false}, {"c", false}, {"d", false}}, {"c"}},
  };
  for (const auto& c : cases) {
    FakeRegistry registry;
    std::vector<std::string> ids;
    std::vector<EdgeSpec> edges;
    for (const auto& [id, diff] : c.filters) {
      // A leading '-' marks a node without a filter; the node itself is named without the dash.
      std::string name = id[0] == '-' ? id.substr(1) : id;
      // Stateless kind, which the expected message names.
      if (id[0] != '-') registry.add(name, diff).kind = FilterKind::Stateless;
      // Links each node to the one before it, making a single chain.
      if (!ids.empty()) edges.push_back({ids.back(), name});
      ids.push_back(name);
    }
    std::vector<std::string> expected;
    for (const auto& id : c.warned)
      expected.push_back(id + ": gradient flow interrupted at `" + id + "` (Stateless" + kInterrupted);
    // NoCache mode with no cache given.
    EXPECT_EQ(messages(compile(graph(ids, edges), registry, CompileMode::NoCache)), expected) << c.what;
  }
}

// a is non-differentiable and outputs f64[2]; b expects f32 and is fed by a twice; c accepts
// f64[2]; d is fed only by n, which has no filter; e is Opaque with no input schema. Both gradient
// warnings come first, then the schema mismatches.
TEST(Compiler, SchemaWarningsComeAfterGradientWarnings) {
  FakeRegistry registry;
  auto f64_2 = Schema{core::DataType::F64, std::vector{core::Dimension::fixed(2)}};
  auto f32 = Schema{core::DataType::F32, std::nullopt};
  registry.add("a", false).output_schema = f64_2;
  registry.add("b").input_schema = f32;
  registry.add("c").input_schema = f64_2;                 // compatible
  registry.add("d").input_schema = f32;                   // predecessor "n" has no filter
  registry.add("e").kind = FilterKind::Opaque;            // no input schema
  // Made non-differentiable after add, straight in the map, since add's default is differentiable.
  registry.metas["e"].differentiable = false;
  // a feeds b twice: the mismatch is reported twice, on b.
  Graph g = graph({"a", "b", "c", "d", "e", "n"}, {{"a", "b"}, {"a", "b"}, {"a", "c"}, {"n", "d"}, {"a", "e"}});
  // Differentiable mode with no cache given.
  auto r = compile(g, registry, CompileMode::Differentiable);
  std::vector<std::string> expected = {
      std::string("a: gradient flow interrupted at `a` (Trainable") + kInterrupted,
      std::string("e: gradient flow interrupted at `e` (Opaque") + kInterrupted,
      "b: schema mismatch: `a` outputs f64[2] but `b` expects f32",
      "b: schema mismatch: `a` outputs f64[2] but `b` expects f32",
  };
  EXPECT_EQ(messages(r), expected);
  // Checks the debug form of the first schema warning, including how the level is named.
  EXPECT_EQ(r.value().diagnostics[2].debug(),
            "Diagnostic { node_id: \"b\", level: Warning, message: \"schema mismatch: `a` outputs f64[2] but `b` "
            "expects f32\" }");
}

TEST(Compiler, DiagnosticDebugQuotes) {
  // Built from a C string, the message stops at the embedded \0 and holds only "line\nnul"; the
  // NUL and 0x7f are appended below.
  Diagnostic d{"n\"\t\\", DiagnosticLevel::Info, "line\nnul\0x"};
  d.message.push_back('\0');
  d.message += "\x7f";
  EXPECT_EQ(d.debug(), "Diagnostic { node_id: \"n\\\"\\t\\\\\", level: Info, message: \"line\\nnul\\0\\u{7f}\" }");
}

// ---------------------------------------------------------------- cache pass

TEST(Compiler, CachedNodes) {
  // a -> b -> c with a and c found in the cache.
  FakeRegistry registry;
  // All three non-differentiable, so no Composite grouping changes the expected sequence.
  registry.add("a", false);
  registry.add("b", false);
  registry.add("c", false);
  // Each key chains through the one before: kc depends on kb even though b is not stored.
  core::CacheKey ka = key_for(registry, "a");
  core::CacheKey kb = key_for(registry, "b", {ka});
  core::CacheKey kc = key_for(registry, "c", {kb});
  FakeCache cache;
  // Only a and c are stored; c still counts as found, because its key is computed rather than its
  // predecessor being run.
  cache.stored = {ka.to_hex(), kc.to_hex()};
  Graph g = graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}});

  auto r = compile(g, registry, CompileMode::Inference, &cache);
  EXPECT_EQ(outline(r), "Sequence:\n  Cached(a, " + ka.display() + ")\n  Execute(b)\n  Cached(c, " + kc.display() + ")\n");
  // Every node is looked up once, in chain order, and the registry is asked for each config hash
  // in that order.
  EXPECT_EQ(cache.asked, (std::vector{ka, kb, kc}));
  EXPECT_EQ(registry.hash_calls, (std::vector<std::string>{"a", "b", "c"}));
  // Summary fields are total nodes, cached nodes and parallel branches.
  EXPECT_EQ(r.value().plan.summary(), (core::PlanSummary{3, 2, 0}));

  // The other modes, and no cache at all, never ask.
  for (CompileMode mode : {CompileMode::Differentiable, CompileMode::NoCache}) {
    // Same stored keys as above, so an empty asked list shows the mode alone stops the lookups.
    FakeCache idle;
    idle.stored = cache.stored;
    EXPECT_EQ(outline(compile(g, registry, mode, &idle)), "Sequence:\n  Execute(a)\n  Execute(b)\n  Execute(c)\n");
    EXPECT_TRUE(idle.asked.empty());
  }
  // With no cache store, Inference also plans every node as Execute.
  EXPECT_EQ(outline(compile(g, registry, CompileMode::Inference, nullptr)),
            "Sequence:\n  Execute(a)\n  Execute(b)\n  Execute(c)\n");
}

TEST(Compiler, CacheKeysChainThroughPredecessors) {
  // b may not be cached but its key feeds c; p has no filter and adds
  // nothing; a feeds c twice, so its key enters c's parts twice.
  FakeRegistry registry;
  registry.add("a", false);
  registry.add("b", false, /*cacheable=*/false);
  registry.add("c", false);
  registry.add("q", false);
  core::CacheKey ka = key_for(registry, "a");
  core::CacheKey kb = key_for(registry, "b", {ka});
  // c's predecessor keys follow edge order: b to c, then the a to c edge twice.
  core::CacheKey kc = key_for(registry, "c", {kb, ka, ka});
  // q's key has no predecessor part, since p has no filter.
  core::CacheKey kq = key_for(registry, "q");
  FakeCache cache;
  Graph g = graph({"a", "b", "c", "p", "q"}, {{"a", "b"}, {"b", "c"}, {"a", "c"}, {"a", "c"}, {"p", "q"}});
  ASSERT_TRUE(compile(g, registry, CompileMode::Inference, &cache).ok());
  // Sorted order: p, q, a, b, c; b is never looked up.
  EXPECT_EQ(cache.asked, (std::vector{kq, ka, kc}));
}

// A failing exists call makes compile fail with that same error.
TEST(Compiler, CacheErrorFailsTheCompilation) {
  FakeRegistry registry;
  registry.add("a", false);
  FakeCache cache;
  cache.failure = core::VelaError::cache("disk gone");
  auto r = compile(graph({"a"}), registry, CompileMode::Inference, &cache);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), core::VelaError::cache("disk gone"));
}

// ---------------------------------------------------------------- rewriting

TEST(Compiler, RemoteTargets) {
  // a has a tag target, b a worker target, c none.
  FakeRegistry registry;
  registry.add("a", false).remote_target = RemoteTarget::tag("gpu");
  registry.add("b", false).remote_target = RemoteTarget::worker_id("w1");
  registry.add("c", false);
  FakeCache cache;
  // Only b's key is stored.
  cache.stored = {key_for(registry, "b", {key_for(registry, "a")}).to_hex()};
  // A node found in the cache stays Cached even with a target.
  auto r = compile(graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}), registry, CompileMode::Inference, &cache);
  // a is wrapped in a Remote step around its own Execute; b stays Cached although it has a target;
  // c runs plainly.
  EXPECT_EQ(outline(r), "Sequence:\n  Remote(a, target=Tag(\"gpu\")):\n    Execute(a)\n  Cached(b, " +
                            key_for(registry, "b", {key_for(registry, "a")}).display() + ")\n  Execute(c)\n");
  // a appears twice: once for the Remote step and once for its inner Execute.
  EXPECT_EQ(r.value().plan.node_ids(), (std::vector<std::string_view>{"a", "a", "b", "c"}));
}

// In Differentiable mode a run of two or more differentiable Execute steps in a sequence becomes a
// Composite; a lone one stays Execute, and a non-differentiable or remote step ends the run.
TEST(Compiler, DifferentiableGroups) {
  struct Case {
    const char* what;
    std::vector<std::string> chain;  // d* differentiable, p* not, r* differentiable with a target
    std::string plan;
  };
  std::vector<Case> cases = {
      {"a run, a break, a lone step", {"d1", "d2", "p", "d3"},
       "Sequence:\n  Composite[d1 \xe2\x86\x92 d2]\n  Execute(p)\n  Execute(d3)\n"},
      {"the whole plan one group", {"d1", "d2"}, "Composite[d1 \xe2\x86\x92 d2]\n"},
      {"a lone differentiable node", {"d1"}, "Execute(d1)\n"},
      {"a remote step splits a run", {"d1", "d2", "r1", "d3", "d4"},
       "Sequence:\n  Composite[d1 \xe2\x86\x92 d2]\n  Remote(r1, target=Tag(\"t\")):\n    Execute(r1)\n"
       "  Composite[d3 \xe2\x86\x92 d4]\n"},
  };
  for (const auto& c : cases) {
    FakeRegistry registry;
    std::vector<EdgeSpec> edges;
    for (size_t k = 0; k < c.chain.size(); ++k) {
      // Differentiable unless the id starts with 'p'.
      auto& m = registry.add(c.chain[k], c.chain[k][0] != 'p');
      if (c.chain[k][0] == 'r') m.remote_target = RemoteTarget::tag("t");
      if (k) edges.push_back({c.chain[k - 1], c.chain[k]});
    }
    EXPECT_EQ(outline(compile(graph(c.chain, edges), registry, CompileMode::Differentiable)), c.plan) << c.what;
  }
}

// The passes on hand-made plans, where the level-by-level compiler would not
// produce the shape.
TEST(Compiler, PassesOnPlans) {
  // d1, d2 and d3 differentiable, p not.
  FakeRegistry registry;
  for (auto id : {"d1", "d2", "d3"}) registry.add(id);
  registry.add("p", false);
  Graph g = graph({"d1", "d2", "d3", "p"});
  // A Compiler built directly so its passes can be called one at a time.
  Compiler compiler(g, registry, CompileMode::Differentiable);
  using P = ExecutionPlan;
  auto X = [](const char* id) { return P::execute(id); };

  // A Parallel is left as it is: grouping works only on the steps of a sequence.
  EXPECT_EQ(compiler.collapse_differentiable(P::parallel({X("d1"), X("d2")})).to_string(),
            "Parallel:\n  Execute(d1)\n  Execute(d2)\n");
  // A Parallel step between d1 and d2 breaks the run, so neither is grouped; the steps inside the
  // Parallel stay as they are.
  EXPECT_EQ(compiler.collapse_differentiable(P::sequence({X("d1"), P::parallel({X("p"), X("d3")}), X("d2")})).to_string(),
            "Sequence:\n  Execute(d1)\n  Parallel:\n    Execute(p)\n    Execute(d3)\n  Execute(d2)\n");
  // An empty sequence comes back unchanged.
  EXPECT_EQ(compiler.collapse_differentiable(P::sequence({})), P::sequence({}));
  P loop = plan::Loop{"l", P::sequence({X("d1"), X("d2")}), std::nullopt};
  // A loop body is not collapsed, even when it is a sequence of two differentiable steps.
  EXPECT_EQ(compiler.collapse_differentiable(loop), loop);

  // A found node becomes Cached at its own level but not inside a loop body,
  // and a Cached step splits a run.
  core::CacheKey k = key_for(registry, "d1");
  std::unordered_set<std::string_view> found = {"d1"};
  std::unordered_map<std::string_view, core::CacheKey> keys = {{"d1", k}};
  // d1 found at the top level becomes Cached, ending any run before d2; the d1 inside the loop
  // body stays Execute.
  P cached = compiler.apply_cache_to_plan(
      P::sequence({X("d1"), X("d2"), X("d3"), plan::Loop{"l", X("d1"), std::nullopt}}), found, keys);
  EXPECT_EQ(compiler.collapse_differentiable(std::move(cached)).to_string(),
            "Sequence:\n  Cached(d1, " + k.display() + ")\n  Composite[d2 \xe2\x86\x92 d3]\n  Loop(l, max=None):\n"
            "    Execute(d1)\n");

  // Flushing a one-id group adds it as a plain Execute and empties the list; a second flush of the
  // empty list adds nothing.
  std::vector<std::string> pending = {"x"};
  std::vector<P> out;
  Compiler::flush_diff_group(pending, out);
  Compiler::flush_diff_group(pending, out);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(out, std::vector<P>{X("x")});
}

// Composite groups, remote steps and cached steps together, as the passes
// order them.
TEST(Compiler, CompositeWithEverything) {
  // All six differentiable; d3 alone has a worker target.
  FakeRegistry registry;
  registry.add("d1");
  registry.add("d2");
  registry.add("d3").remote_target = RemoteTarget::worker_id("w");
  registry.add("d4");
  registry.add("d5");
  registry.add("d6");
  FakeCache cache;
  core::CacheKey k1 = key_for(registry, "d1");
  core::CacheKey k2 = key_for(registry, "d2", {k1});
  core::CacheKey k3 = key_for(registry, "d3", {k2});
  core::CacheKey k4 = key_for(registry, "d4", {k3});
  // Only d4's key is stored, so d1 to d3 are looked up and missed.
  cache.stored = {k4.to_hex()};
  std::vector<std::string> chain = {"d1", "d2", "d3", "d4", "d5", "d6"};
  std::vector<EdgeSpec> edges;
  for (size_t k = 1; k < chain.size(); ++k) edges.push_back({chain[k - 1], chain[k]});
  auto r = compile(graph(chain, edges), registry, CompileMode::Inference, &cache);
  EXPECT_EQ(outline(r), "Sequence:\n  Composite[d1 \xe2\x86\x92 d2]\n  Remote(d3, target=WorkerId(\"w\")):\n"
                        "    Execute(d3)\n  Cached(d4, " + k4.display() + ")\n  Composite[d5 \xe2\x86\x92 d6]\n");
  EXPECT_TRUE(messages(r).empty());
  // 6 nodes: the Composites count their ids and the Remote step counts its inner plan once; 1
  // cached.
  EXPECT_EQ(r.value().plan.summary(), (core::PlanSummary{6, 1, 0}));
}

}  // namespace
}  // namespace vela::compiler
