/*
 * Tests execute_node on the recording transport: it sends a one-node Execute plan with no library
 * node, labels or training, returns only the remote output, and passes a failing answer back as
 * the same error.
 */
#include "runtime/transport.h"

#include <gtest/gtest.h>

#include "runtime_support.h"

namespace vela::runtime {
namespace {

using namespace testing;

TEST(Transport, ExecuteNodeSendsAOneNodeForwardPlanWithoutFilters) {
  RecordingTransport t;
  t.probe_id = "n";

  auto with_input = t.execute_node("n", tensor({1, 2}, {2}));
  ASSERT_TRUE(with_input.ok());
  EXPECT_EQ(*with_input, jstr("remote")) << "only the output comes back";

  auto without_input = t.execute_node("n", std::nullopt);
  ASSERT_TRUE(without_input.ok());

  auto calls = t.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.plan_json, R"({"Execute":{"node_id":"n"}})");
    EXPECT_FALSE(c.library_has_node);
    EXPECT_FALSE(c.y.has_value());
    EXPECT_FALSE(c.train);
  }
  EXPECT_EQ(calls[0].input, tensor({1, 2}, {2}));
  // Without an input, execute_node sends an empty tensor.
  EXPECT_TRUE(calls[1].input.is_empty());
}

TEST(Transport, ExecuteNodePassesErrorsOnUnchanged) {
  RecordingTransport t;
  t.answer = VelaError::other("remote: worker fell over");
  auto r = t.execute_node("n", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), VelaError::other("remote: worker fell over"));
}

}  // namespace
}  // namespace vela::runtime
