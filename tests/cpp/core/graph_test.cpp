/*
 * Checks Graph's ordering, validation, queries, copying and three renderings. Each test builds
 * small graphs with make, where every node's filter name equals its id and edges are given as
 * source and target pairs. The error tables pin both the kind of failure and which problem is
 * reported first when several exist. The final test writes the Graphviz output to a file and, when
 * the dot tool is installed, requires dot to accept it.
 */
#include "core/graph.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "store_support.h"

namespace vela::core {
namespace {

// Every helper edge has id "e", no label and a false flag, so nothing tested here depends on edge
// ids being distinct.
Edge edge(std::string s, std::string t) { return Edge{"e", std::move(s), std::move(t), std::nullopt, false}; }

// Nodes named by their ids (filter name = id) and edges "a>b".
Graph make(std::vector<std::string> ids, std::vector<std::pair<std::string, std::string>> edges = {}) {
  Graph g;
  // All nodes are added before any edge, and edges may name ids that were never added; the error
  // tests rely on that.
  for (auto& id : ids) g.add_node(Node::filter_with_id(id, id));
  for (auto& [s, t] : edges) g.add_edge(edge(s, t));
  return g;
}

// Turns the returned views into owned strings so they can be compared against the expected
// vectors.
std::vector<std::string> strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

TEST(GraphTest, TopologicalOrderIsDeterministic) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    std::vector<std::pair<std::string, std::string>> edges;
    std::vector<std::string> order;
  };
  // Expected orders follow three rules: ready roots come out largest id first by byte comparison,
  // successors that become ready go ahead of older ready ids, and among those successors the
  // smallest comes first. For example, with edges a>c and b>d, root b is emitted first, d becomes
  // ready and goes ahead of a, and c follows a, giving b d a c.
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"roots greatest first", {"x", "y", "z"}, {}, {"z", "y", "x"}},
      {"two chains", {"a", "b", "c", "d"}, {{"a", "c"}, {"b", "d"}}, {"b", "d", "a", "c"}},
      {"fresh successors smallest first", {"a", "c", "b"}, {{"a", "c"}, {"a", "b"}}, {"a", "b", "c"}},
      {"parallel edges emit once", {"a", "b"}, {{"a", "b"}, {"a", "b"}}, {"a", "b"}},
      {"diamond", {"s", "l", "r", "t"}, {{"s", "l"}, {"s", "r"}, {"l", "t"}, {"r", "t"}}, {"s", "l", "r", "t"}},
      // Successors that become ready go before older ready ids.
      {"new before old", {"a", "b", "c"}, {{"b", "c"}}, {"b", "c", "a"}},
      {"byte order, prefix first", {"ab", "a", "B"}, {}, {"ab", "a", "B"}},
      {"utf8 after ascii", {"\xc3\xa9", "z"}, {}, {"\xc3\xa9", "z"}},
  };
  for (const Case& c : cases) {
    Graph g = make(c.nodes, c.edges);
    auto r = g.topological_sort();
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(strings(r.value()), c.order) << c.name;
  }
}

TEST(GraphTest, TopologicalSortReportsCycles) {
  struct Case {
    const char* name;
    Graph g;
  };
  Graph dup = make({"a", "a"});
  // A repeated id and an edge to or from an unknown node are all reported with the CycleDetected
  // kind, the same as a real cycle.
  const Case cases[] = {
      {"self loop", make({"a"}, {{"a", "a"}})},
      {"two-cycle beside a root", make({"r", "a", "b"}, {{"a", "b"}, {"b", "a"}})},
      {"repeated id", dup},
      {"edge from nowhere", make({"a", "b"}, {{"u", "b"}})},
      {"edge to nowhere", make({"a"}, {{"a", "u"}})},
  };
  for (const Case& c : cases) {
    auto r = c.g.topological_sort();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), VelaError::Kind::CycleDetected) << c.name;
  }
}

TEST(GraphTest, ValidateReportsTheFirstProblem) {
  Graph cyclic_inner = make({"p", "q"}, {{"p", "q"}, {"q", "p"}});
  Graph with_bad_subgraph = make({"a"});
  // The cycle lives only inside the nested graph, so validate must descend into subgraphs to
  // report it.
  with_bad_subgraph.add_node(Node{"sub", "sub", std::nullopt, NodeKind::subgraph(cyclic_inner)});
  // A nested graph is its own namespace: an outer edge cannot reach into it.
  Graph inner = make({"x"});
  Graph reaching_in = make({"a"}, {{"a", "x"}});
  reaching_in.add_node(Node{"sub", "sub", std::nullopt, NodeKind::subgraph(inner)});

  struct Case {
    const char* name;
    const Graph* g;
    // An empty display string means the graph is expected to validate.
    std::string display;  // empty: valid
  };
  Graph empty;
  Graph ok = make({"a", "b"}, {{"a", "b"}});
  Graph dup_and_bad_edge = make({"a", "a"}, {{"a", "u"}});
  Graph bad_target = make({"a"}, {{"a", "u"}});
  Graph both_ends_bad = make({"a"}, {{"v", "u"}});
  Graph cycle = make({"a", "b"}, {{"a", "b"}, {"b", "a"}});
  const Case cases[] = {
      {"empty", &empty, ""},
      {"chain", &ok, ""},
      {"duplicates before edges", &dup_and_bad_edge, "compilation error: duplicate node id: `a`"},
      {"unknown target", &bad_target, "node `u` not found in graph"},
      {"source reported first", &both_ends_bad, "node `v` not found in graph"},
      {"cycle", &cycle, "cycle detected in graph"},
      {"cycle in subgraph", &with_bad_subgraph, "cycle detected in graph"},
      {"edge into subgraph", &reaching_in, "node `x` not found in graph"},
  };
  for (const Case& c : cases) {
    Status s = c.g->validate();
    if (c.display.empty()) {
      EXPECT_TRUE(s.ok()) << c.name;
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().display(), c.display) << c.name;
    }
  }
}

TEST(GraphTest, QueriesFollowInsertionOrder) {
  // Two of these edges are parallel a>b edges, so each query must report them twice.
  Graph g = make({"a", "b", "c", "lonely"}, {{"a", "b"}, {"a", "b"}, {"c", "b"}, {"a", "c"}});
  // Successor and predecessor lists follow edge insertion order and keep duplicates. Roots and
  // leaves follow node insertion order, so the isolated node appears in both.
  EXPECT_EQ(strings(g.successors("a")), (std::vector<std::string>{"b", "b", "c"}));
  EXPECT_EQ(strings(g.predecessors("b")), (std::vector<std::string>{"a", "a", "c"}));
  EXPECT_TRUE(g.predecessors("nope").empty());
  EXPECT_EQ(strings(g.roots()), (std::vector<std::string>{"a", "lonely"}));
  EXPECT_EQ(strings(g.leaves()), (std::vector<std::string>{"b", "lonely"}));
  ASSERT_NE(g.node("c"), nullptr);
  EXPECT_EQ(g.node("c")->kind.filter_name(), "c");
  // Lookup is case-sensitive and returns null for an unknown id.
  EXPECT_EQ(g.node("C"), nullptr);

  Graph empty;
  EXPECT_TRUE(empty.roots().empty());
  EXPECT_TRUE(empty.leaves().empty());
}

TEST(GraphTest, SubgraphIsCopiedDeeply) {
  Graph inner = make({"x"});
  Graph outer;
  outer.add_node(Node{"s", "s", std::nullopt, NodeKind::subgraph(inner)});
  Graph copy = outer;
  // Adding to inner after it was wrapped must change neither the outer graph nor its copy, so the
  // subgraph is held by value and copied along with the graph.
  inner.add_node(Node::filter_with_id("y", "y"));
  EXPECT_EQ(outer.nodes()[0].kind.subgraph().nodes().size(), 1u);
  EXPECT_EQ(copy.nodes()[0].kind.subgraph().nodes().size(), 1u);
  EXPECT_NE(&copy.nodes()[0].kind.subgraph(), &outer.nodes()[0].kind.subgraph());
}

// One graph with every node kind, label and edge style.
Graph all_kinds() {
  Graph g;
  g.add_node(Node::filter_with_id("a", "Scaler"));
  Node b = Node::filter_with_id("b", "b");
  b.label = "B label";
  g.add_node(b);
  g.add_node(Node{"L", "L", std::nullopt, NodeKind::loop(5)});
  g.add_node(Node{"M", "M", std::nullopt, NodeKind::loop(std::nullopt)});
  g.add_node(Node{"br", "br", std::nullopt, NodeKind::branch()});
  g.add_node(Node{"sub", "Sub", std::string("gpu"), NodeKind::subgraph(make({"x", "y"}))});
  g.add_edge(edge("a", "b"));
  g.add_edge(Edge{"e1", "b", "L", std::string("yes"), true});
  // A flagged edge without a label is drawn dashed in Graphviz. When a flagged edge has a label,
  // as e1 does, Graphviz shows only the label, while Mermaid still uses the dotted arrow.
  g.add_edge(Edge{"e2", "L", "M", std::nullopt, true});
  g.add_edge(Edge{"e3", "M", "br", std::string("no"), false});
  g.add_edge(edge("a", "br"));
  g.add_edge(edge("br", "sub"));
  return g;
}

TEST(GraphTest, RenderingsAreExact) {
  struct Case {
    const char* name;
    Graph g;
    std::string text, mermaid, graphviz;
  };
  Graph cyc = make({"a", "b"}, {{"a", "b"}, {"b", "a"}});
  Graph multi = make({"p", "q", "n"}, {{"p", "n"}, {"q", "n"}, {"p", "n"}});
  // The text form lists nodes in topological order, with each node's predecessors in edge order
  // after "←". A filter name is shown in parentheses only where it differs from the id. A cyclic
  // graph prints only the header line. Mermaid and Graphviz list every node in insertion order and
  // then every edge, whether or not the graph has a cycle.
  const Case cases[] = {
      {"empty", Graph(), "Graph (0 nodes, 0 edges)\n", "graph LR\n", "digraph G {\n    rankdir=LR;\n}\n"},
      {"one filter", [] {
         Graph g;
         g.add_node(Node::filter_with_id("a", "Scaler"));
         return g;
       }(),
       "Graph (1 nodes, 0 edges)\n└── a (Scaler)\n", "graph LR\n    a[a]\n",
       "digraph G {\n    rankdir=LR;\n    \"a\" [label=\"a\" shape=box];\n}\n"},
      {"chain", make({"a", "b"}, {{"a", "b"}}), "Graph (2 nodes, 1 edges)\n├── a\n└── b ← a\n",
       "graph LR\n    a[a]\n    b[b]\n    a --> b\n",
       "digraph G {\n    rankdir=LR;\n    \"a\" [label=\"a\" shape=box];\n    \"b\" [label=\"b\" shape=box];\n"
       "    \"a\" -> \"b\";\n}\n"},
      {"cycle: text header only", cyc, "Graph (2 nodes, 2 edges)\n", "graph LR\n    a[a]\n    b[b]\n    a --> b\n    b --> a\n",
       "digraph G {\n    rankdir=LR;\n    \"a\" [label=\"a\" shape=box];\n    \"b\" [label=\"b\" shape=box];\n"
       "    \"a\" -> \"b\";\n    \"b\" -> \"a\";\n}\n"},
      {"roots", make({"x", "y"}), "Graph (2 nodes, 0 edges)\n├── y\n└── x\n", "graph LR\n    x[x]\n    y[y]\n",
       "digraph G {\n    rankdir=LR;\n    \"x\" [label=\"x\" shape=box];\n    \"y\" [label=\"y\" shape=box];\n}\n"},
      {"repeated predecessors", multi, "Graph (3 nodes, 3 edges)\n├── q\n├── p\n└── n ← p, q, p\n",
       "graph LR\n    p[p]\n    q[q]\n    n[n]\n    p --> n\n    q --> n\n    p --> n\n",
       "digraph G {\n    rankdir=LR;\n    \"p\" [label=\"p\" shape=box];\n    \"q\" [label=\"q\" shape=box];\n"
       "    \"n\" [label=\"n\" shape=box];\n    \"p\" -> \"n\";\n    \"q\" -> \"n\";\n    \"p\" -> \"n\";\n}\n"},
      {"every kind", all_kinds(),
       "Graph (6 nodes, 6 edges)\n"
       "├── a (Scaler)\n"
       "├── b ← a\n"
       "├── L [loop max=5] ← b\n"
       "├── M [loop] ← L\n"
       "├── br [branch] ← M, a\n"
       "└── sub [subgraph: 2 nodes] ← br\n",
       "graph LR\n"
       "    a[a]\n"
       "    b[B label]\n"
       "    L((L (max 5)))\n"
       "    M((M))\n"
       "    br{{br}}\n"
       "    sub[[Sub]]\n"
       "    a --> b\n"
       "    b -.->|yes| L\n"
       "    L -.-> M\n"
       "    M -->|no| br\n"
       "    a --> br\n"
       "    br --> sub\n",
       "digraph G {\n    rankdir=LR;\n"
       "    \"a\" [label=\"a\" shape=box];\n"
       "    \"b\" [label=\"B label\" shape=box];\n"
       "    \"L\" [label=\"L\" shape=ellipse];\n"
       "    \"M\" [label=\"M\" shape=ellipse];\n"
       "    \"br\" [label=\"br\" shape=diamond];\n"
       "    \"sub\" [label=\"Sub\" shape=doubleoctagon];\n"
       "    \"a\" -> \"b\";\n"
       "    \"b\" -> \"L\" [label=\"yes\"];\n"
       "    \"L\" -> \"M\" [style=dashed];\n"
       "    \"M\" -> \"br\" [label=\"no\"];\n"
       "    \"a\" -> \"br\";\n"
       "    \"br\" -> \"sub\";\n"
       "}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.g.to_text(), c.text) << c.name;
    EXPECT_EQ(c.g.to_mermaid(), c.mermaid) << c.name;
    EXPECT_EQ(c.g.to_graphviz(), c.graphviz) << c.name;
  }
}

TEST(GraphTest, LabelsAreWrittenUnescaped) {
  Graph g;
  Node n = Node::filter_with_id("a", "a");
  n.label = "say \"hi\"]";
  g.add_node(n);
  // Pins that labels are written verbatim, with quotes and the closing bracket left as they are.
  EXPECT_EQ(g.to_mermaid(), "graph LR\n    a[say \"hi\"]]\n");
  EXPECT_EQ(g.to_graphviz(), "digraph G {\n    rankdir=LR;\n    \"a\" [label=\"say \"hi\"]\" shape=box];\n}\n");
}

TEST(GraphTest, GraphvizIsAcceptedByDot) {
  // The test is skipped when dot is not on the PATH.
  if (std::system("command -v dot >/dev/null 2>&1") != 0) GTEST_SKIP() << "graphviz not installed";
  const testing_support::TempDir tmp("vela-graph-test");
  const std::string path = (tmp.path() / "graph.dot").string();
  {
    std::ofstream f(path);
    f << all_kinds().to_graphviz();
  }
  const std::string cmd = "dot -Tsvg -o /dev/null " + path + " 2>&1";
  // Output goes to /dev/null, so only dot's exit status decides the result; a status of 0 means
  // the file was accepted.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace vela::core
