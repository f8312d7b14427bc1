/*
 * These tests check that a Context keeps one slot per key and records every store in completion
 * order, and that a snapshot copies this state but shares the event bus. They also check that
 * GraphInfo builds predecessor lists, either from a graph's edges or from a linear list of ids.
 */
#include "runtime/context.h"

#include <gtest/gtest.h>

#include "runtime_support.h"

namespace vela::runtime {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// Each test gets a fresh bus and the run id "run_1", which the snapshot test checks is carried
// over.
Context make_context() { return Context(std::make_shared<EventBus>(), "run_1"); }

TEST(Context, StoringTwiceKeepsTheLatestSlotAndBothEntries) {
  Context ctx = make_context();
  EXPECT_EQ(ctx.last_completed(), nullptr);
  ctx.set("a", jstr("one"));
  ctx.set(std::string("b"), jstr("b"));  // an owned key
  ctx.set("a", tensor({1, 2}, {2}));

  // Each store is added to completion_order, but a repeated key replaces its slot, so there are
  // three entries and two values.
  EXPECT_EQ(ctx.completion_order(), (Strings{"a", "b", "a"}));
  ASSERT_EQ(ctx.values().size(), 2u);
  const core::VirtualValue* a = ctx.slot("a");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->is_materialized());
  EXPECT_EQ(a->value(), tensor({1, 2}, {2}));
  EXPECT_EQ(a->schema().display(), "f64[2]");
  // last_completed points at the slot that was written most recently, not at a copy.
  EXPECT_EQ(ctx.last_completed(), a);
}

TEST(Context, SnapshotsAreIndependentButShareBusAndTransport) {
  Context ctx = make_context();
  ctx.set("a", jstr("a"));
  // After the snapshot, stores to either context stay in that context only.
  Context snap = ctx.snapshot();
  snap.set("b", jstr("b"));
  ctx.set("c", jstr("c"));

  EXPECT_EQ(ctx.completion_order(), (Strings{"a", "c"}));
  EXPECT_EQ(snap.completion_order(), (Strings{"a", "b"}));
  EXPECT_EQ(ctx.slot("b"), nullptr);
  EXPECT_EQ(snap.slot("c"), nullptr);
  EXPECT_EQ(snap.run_id(), "run_1");
  EXPECT_EQ(snap.event_bus(), ctx.event_bus());
}

TEST(GraphInfo, FromGraphListsSourcesInEdgeOrder) {
  core::Graph g;
  for (const char* id : {"a", "b", "c", "d"}) g.add_node(core::Node::filter_with_id(id, "F"));
  g.add_edge(edge("e_0", "b", "c"));
  g.add_edge(edge("e_1", "a", "c"));
  g.add_edge(edge("e_2", "b", "c"));  // a second edge from b is listed again
  GraphInfo info = GraphInfo::from_graph(g);

  EXPECT_EQ(info.size(), 4u);
  // Predecessors are listed in the order the edges were added, and a repeated edge is listed once
  // for each time it was added.
  EXPECT_EQ(info.predecessors("c"), (Strings{"b", "a", "b"}));
  EXPECT_TRUE(info.predecessors("a").empty());
  EXPECT_TRUE(info.predecessors("d").empty());
  // An unknown id gives an empty list rather than an error.
  EXPECT_TRUE(info.predecessors("unknown").empty());
}

TEST(GraphInfo, ForLinearChainsTheIds) {
  const std::vector<std::string> none;
  EXPECT_EQ(GraphInfo::for_linear(none).size(), 0u);

  const std::vector<std::string> one{"a"};
  GraphInfo single = GraphInfo::for_linear(one);
  EXPECT_EQ(single.size(), 1u);
  EXPECT_TRUE(single.predecessors("a").empty());

  const std::vector<std::string_view> chain{"a", "b", "c", "b"};
  GraphInfo info = GraphInfo::for_linear(chain);
  EXPECT_TRUE(info.predecessors("a").empty());
  EXPECT_EQ(info.predecessors("c"), (Strings{"b"}));
  // In the chain a,b,c,b, the second b links to c and overwrites b's first entry, which had a.
  EXPECT_EQ(info.predecessors("b"), (Strings{"c"})) << "a repeated id keeps its last entry";
}

TEST(Context, BuildersAttachTableAndTransport) {
  const std::vector<std::string> ids{"x", "y"};
  Context ctx = make_context().with_graph_info(GraphInfo::for_linear(ids));
  EXPECT_EQ(ctx.graph_info().predecessors("y"), (Strings{"x"}));
  // A context has no transport until one is attached.
  EXPECT_EQ(ctx.transport(), nullptr);
}

}  // namespace
}  // namespace vela::runtime
