/*
 * Pins the display and debug text of each VelaError kind, the early return of the Result helper
 * macros, and the format of timestamp-based ids. Display text keeps a message raw. Debug text
 * escapes quotes, backslashes, control characters and non-printable code points, and wraps fields
 * in a variant-shaped form.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/util.h"

namespace vela::core {
namespace {

TEST(VelaError, DisplayAndDebug) {
  struct Case {
    VelaError e;
    const char* display;
    const char* debug;
  };
  // The Io case shows display using only the message, while debug also carries the OS error code.
  const Case cases[] = {
      {VelaError::requires_labels(), "filter requires labels (y) but none were provided", "RequiresLabels"},
      {VelaError::cache("x"), "cache error: x", "Cache(\"x\")"},
      {VelaError::cache(""), "cache error: ", "Cache(\"\")"},
      {VelaError::compilation("bad"), "compilation error: bad", "Compilation(\"bad\")"},
      {VelaError::execution("n1", "boom"), "execution error at node `n1`: boom",
       "Execution { node_id: \"n1\", message: \"boom\" }"},
      {VelaError::pruned(0, "r"), "trial pruned at step 0: r", "Pruned { step: 0, reason: \"r\" }"},
      {VelaError::schema_mismatch("f64", "str"), "schema mismatch: expected f64, got str",
       "SchemaMismatch { expected: \"f64\", got: \"str\" }"},
      {VelaError::node_not_found("b"), "node `b` not found in graph", "NodeNotFound(\"b\")"},
      {VelaError::cycle_detected(), "cycle detected in graph", "CycleDetected"},
      {VelaError::serialization("s"), "serialization error: s", "Serialization(\"s\")"},
      {VelaError::data_store("d"), "data store error: d", "DataStore(\"d\")"},
      {VelaError::io(2, "No such file or directory"), "io error: No such file or directory",
       "Io(Os { code: 2, message: \"No such file or directory\" })"},
      {VelaError::other("x"), "x", "Other(\"x\")"},
      {VelaError::other("a\"b\\c\nd\te\r\x01\xc3\xa9"), "a\"b\\c\nd\te\r\x01\xc3\xa9",
       "Other(\"a\\\"b\\\\c\\nd\\te\\r\\u{1}\xc3\xa9\")"},
      // Combining marks, NBSP, private use and unassigned code points are
      // escaped; printable non-ASCII stays.
      {VelaError::other("e\xcc\x81 \xc2\xa0\xee\x80\x80\xcd\xb8\xe4\xb8\xad"), "e\xcc\x81 \xc2\xa0\xee\x80\x80\xcd\xb8\xe4\xb8\xad",
       "Other(\"e\\u{301} \\u{a0}\\u{e000}\\u{378}\xe4\xb8\xad\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

TEST(Result, PropagatesErrors) {
  // Odd numbers fail, so quarter succeeds only when both halvings are even.
  auto half = [](int x) -> Result<int> {
    if (x % 2) return VelaError::other("odd");
    return x / 2;
  };
  auto quarter = [&](int x) -> Result<int> {
    // Each macro returns the error from the enclosing lambda as soon as a step fails. quarter(8)
    // halves to 4 and then 2. quarter(6) halves to 3, and halving 3 returns "odd" before q is
    // reached.
    VELA_ASSIGN_OR_RETURN(int h, half(x));
    VELA_ASSIGN_OR_RETURN(int q, half(h));
    return q;
  };
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().display(), "odd");
  auto check = [&](int x) -> Status {
    // VELA_TRY discards the value and returns only on failure, so the Status stays ok for even
    // input.
    VELA_TRY(half(x));
    return {};
  };
  EXPECT_TRUE(check(2).ok());
  EXPECT_FALSE(check(3).ok());
}

TEST(TimestampId, Format) {
  using namespace std::chrono;
  auto at = system_clock::time_point(duration_cast<system_clock::duration>(seconds(1767225600) + nanoseconds(123456789)));
  EXPECT_EQ(timestamp_id_at("fit", at), "fit_18867251f555cd15");
  // The epoch and any earlier instant give the suffix "0", so a negative time never produces a
  // negative id.
  EXPECT_EQ(timestamp_id_at("fit", system_clock::time_point{}), "fit_0");
  EXPECT_EQ(timestamp_id_at("fit", system_clock::time_point(-seconds(5))), "fit_0");
  EXPECT_EQ(timestamp_id_at("", system_clock::time_point{}), "_0");
  // timestamp_id uses the current time, so only the prefix and the 16-character suffix length are
  // checked.
  std::string id = timestamp_id("graph_run");
  EXPECT_EQ(id.rfind("graph_run_", 0), 0u);
  EXPECT_EQ(id.size(), std::string("graph_run_").size() + 16);
}

}  // namespace
}  // namespace vela::core
