/*
 * Pins every form of the Event union: compact JSON text with fields in declaration order, a
 * generic Doc with sorted keys, a debug string, and the reader Event::from_json. every_variant
 * gives one case per variant in index order, so the first test also checks that index() matches
 * the position and that no variant is left out. Reader tests compare full error texts, including
 * the list of all 21 variant names, so renaming or reordering variants changes the expected
 * messages. Non-finite floats are written as null and the float readers reject null, so such
 * events can be written but not read back.
 */
#include "core/event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vela::core {
namespace {

// Written as null wherever a float field holds it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Seconds since the Unix epoch for the instant in the constant's name; every metric timestamp here
// uses it.
constexpr int64_t k2024_05_06T07_08_09 = 1714979289;

// Each of the 32 bytes is its index times 8, so byte 31 is 248 and no byte overflows uint8_t.
// kCountingKeyJson is the same key written as JSON.
CacheKey counting_key() {
  CacheKey::Bytes b{};
  for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(k * 8);
  return CacheKey(b);
}
const char* kCountingKeyJson = "[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,176,184,192,"
                               "200,208,216,224,232,240,248]";

// Step and nanoseconds default to 0, which makes the timestamp print with no fraction.
MetricRecord metric(std::string name, double value, uint64_t step = 0, uint32_t nanos = 0) {
  return MetricRecord{std::move(name), value, step, UtcTime{k2024_05_06T07_08_09, nanos}};
}

// The keys are given as z then a, but they come out as a, z in every written form because Doc
// sorts object keys.
Doc params_za() { return Doc::object({{"z", Doc::u64(1)}, {"a", Doc::f64(0.5)}}); }

struct TextCase {
  Event event;
  std::string text;  // compact JSON, declaration order
  std::string doc;   // the generic document written out, keys sorted
};

std::vector<TextCase> every_variant() {
  const std::string key = kCountingKeyJson;
  // NodeProgress 0.1f is written as 0.1 in the text but as 0.10000000149011612 in the Doc, which
  // holds the float widened to f64. Durations are written as whole milliseconds with the rest cut
  // off: 1 s plus 999999999 ns gives 1999, and 1999999 ns gives 1. Timestamp fractions use 3, 6 or
  // 9 digits as needed: 500000000 ns gives .500 and 250000 ns gives .000250.
  return {
      {RunStarted{"r1", PlanSummary{3, 1, 2}},
       R"({"event_type":"RunStarted","run_id":"r1","plan_summary":{"total_nodes":3,"cached_nodes":1,"parallel_branches":2}})",
       R"({"event_type":"RunStarted","plan_summary":{"cached_nodes":1,"parallel_branches":2,"total_nodes":3},"run_id":"r1"})"},
      {NodeStarted{"r1", "n1", FilterKind::Trainable},
       R"({"event_type":"NodeStarted","run_id":"r1","node_id":"n1","kind":"Trainable"})",
       R"({"event_type":"NodeStarted","kind":"Trainable","node_id":"n1","run_id":"r1"})"},
      {NodeProgress{"r1", "n1", 0.1f}, R"({"event_type":"NodeProgress","run_id":"r1","node_id":"n1","progress":0.1})",
       R"({"event_type":"NodeProgress","node_id":"n1","progress":0.10000000149011612,"run_id":"r1"})"},
      {NodeCacheHit{"r1", "n1", counting_key(), CacheTier::Memory, Duration{1, 999'999'999}},
       R"({"event_type":"NodeCacheHit","run_id":"r1","node_id":"n1","key":)" + key +
           R"(,"tier":"Memory","load_time":1999})",
       R"({"event_type":"NodeCacheHit","key":)" + key + R"(,"load_time":1999,"node_id":"n1","run_id":"r1","tier":"Memory"})"},
      {NodeCompleted{"r1", "n1", Duration{3, 250'000'000}, "Tensor(shape=[2], len=2)"},
       R"~({"event_type":"NodeCompleted","run_id":"r1","node_id":"n1","duration":3250,"output_summary":"Tensor(shape=[2], len=2)"})~",
       R"~({"duration":3250,"event_type":"NodeCompleted","node_id":"n1","output_summary":"Tensor(shape=[2], len=2)","run_id":"r1"})~"},
      {NodeFailed{"r1", "n1", "boom"}, R"({"event_type":"NodeFailed","run_id":"r1","node_id":"n1","error":"boom"})",
       R"({"error":"boom","event_type":"NodeFailed","node_id":"n1","run_id":"r1"})"},
      {RunCompleted{"r1", Duration{0, 1'999'999}}, R"({"event_type":"RunCompleted","run_id":"r1","duration":1})",
       R"({"duration":1,"event_type":"RunCompleted","run_id":"r1"})"},
      {RunFailed{"r1", "bad"}, R"({"event_type":"RunFailed","run_id":"r1","error":"bad"})",
       R"({"error":"bad","event_type":"RunFailed","run_id":"r1"})"},
      {TrialStarted{"s1", "trial_0000", params_za()},
       R"({"event_type":"TrialStarted","study_id":"s1","trial_id":"trial_0000","params":{"a":0.5,"z":1}})",
       R"({"event_type":"TrialStarted","params":{"a":0.5,"z":1},"study_id":"s1","trial_id":"trial_0000"})"},
      {TrialMetric{"s1", "t1", metric("loss", 0.25, 3, 500'000'000)},
       R"({"event_type":"TrialMetric","study_id":"s1","trial_id":"t1","metric":{"name":"loss","value":0.25,"step":3,"timestamp":"2024-05-06T07:08:09.500Z"}})",
       R"({"event_type":"TrialMetric","metric":{"name":"loss","step":3,"timestamp":"2024-05-06T07:08:09.500Z","value":0.25},"study_id":"s1","trial_id":"t1"})"},
      {TrialPruned{"s1", "t1", 7, "slow"}, R"({"event_type":"TrialPruned","study_id":"s1","trial_id":"t1","step":7,"reason":"slow"})",
       R"({"event_type":"TrialPruned","reason":"slow","step":7,"study_id":"s1","trial_id":"t1"})"},
      {TrialCompleted{"s1", "t1", {metric("a", 1.0), metric("b", 1e16, 1, 250'000)}},
       R"({"event_type":"TrialCompleted","study_id":"s1","trial_id":"t1","final_metrics":[{"name":"a","value":1.0,"step":0,"timestamp":"2024-05-06T07:08:09Z"},{"name":"b","value":1e+16,"step":1,"timestamp":"2024-05-06T07:08:09.000250Z"}]})",
       R"({"event_type":"TrialCompleted","final_metrics":[{"name":"a","step":0,"timestamp":"2024-05-06T07:08:09Z","value":1.0},{"name":"b","step":1,"timestamp":"2024-05-06T07:08:09.000250Z","value":1e+16}],"study_id":"s1","trial_id":"t1"})"},
      {TrialFailed{"s1", "t1", "oops"}, R"({"event_type":"TrialFailed","study_id":"s1","trial_id":"t1","error":"oops"})",
       R"({"error":"oops","event_type":"TrialFailed","study_id":"s1","trial_id":"t1"})"},
      {StudyStarted{"s1", "study", 0}, R"({"event_type":"StudyStarted","study_id":"s1","name":"study","total_trials":0})",
       R"({"event_type":"StudyStarted","name":"study","study_id":"s1","total_trials":0})"},
      {StudyProgress{"s1", 1, 10, kNaN},
       R"({"event_type":"StudyProgress","study_id":"s1","completed":1,"total":10,"best_value":null})",
       R"({"best_value":null,"completed":1,"event_type":"StudyProgress","study_id":"s1","total":10})"},
      {BestUpdated{"s1", "t1", -2.5, Doc::object()},
       R"({"event_type":"BestUpdated","study_id":"s1","trial_id":"t1","value":-2.5,"params":{}})",
       R"({"event_type":"BestUpdated","params":{},"study_id":"s1","trial_id":"t1","value":-2.5})"},
      {ParetoUpdated{"s1", 4}, R"({"event_type":"ParetoUpdated","study_id":"s1","front_size":4})",
       R"({"event_type":"ParetoUpdated","front_size":4,"study_id":"s1"})"},
      {StudyCompleted{"s1", "", kNaN},
       R"({"event_type":"StudyCompleted","study_id":"s1","best_trial_id":"","best_value":null})",
       R"({"best_trial_id":"","best_value":null,"event_type":"StudyCompleted","study_id":"s1"})"},
      {GenerationStarted{"s1", 2, 16},
       R"({"event_type":"GenerationStarted","study_id":"s1","generation":2,"population_size":16})",
       R"({"event_type":"GenerationStarted","generation":2,"population_size":16,"study_id":"s1"})"},
      {GenerationCompleted{"s1", 2, 0.00001, 1e-6},
       R"({"event_type":"GenerationCompleted","study_id":"s1","generation":2,"best_fitness":0.00001,"mean_fitness":1e-6})",
       R"({"best_fitness":0.00001,"event_type":"GenerationCompleted","generation":2,"mean_fitness":1e-6,"study_id":"s1"})"},
      {MemberExploited{"s1", 2, "m3", "m1"},
       R"({"event_type":"MemberExploited","study_id":"s1","generation":2,"replaced_id":"m3","donor_id":"m1"})",
       R"({"donor_id":"m1","event_type":"MemberExploited","generation":2,"replaced_id":"m3","study_id":"s1"})"},
  };
}

// The text keeps fields in struct order with event_type first; the Doc form sorts every key,
// including those inside nested records and params.
TEST(EventForms, TextInDeclarationOrderDocumentSorted) {
  auto cases = every_variant();
  // Fails if a variant is added to Event without a case here.
  ASSERT_EQ(cases.size(), Event::kVariantCount);
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.event.name());
    // index() is the variant's position, and the reader also accepts that number as the integer
    // tag.
    EXPECT_EQ(c.event.index(), k);
    EXPECT_EQ(c.event.to_json(), c.text);
    EXPECT_EQ(c.event.to_doc().to_json(), c.doc);
  }
}

// Both written forms read back as the event written, whenever every float is
// finite; durations come back cut to whole milliseconds.
TEST(EventForms, WrittenFormsReadBack) {
  for (const auto& c : every_variant()) {
    SCOPED_TRACE(c.event.name());
    std::string text = c.event.to_json();
    // Texts containing null come from NaN or infinite floats, which the f32 and f64 readers
    // reject, so those cases are skipped.
    if (text.find("null") != std::string::npos) continue;
    for (const std::string& form : {text, c.event.to_doc().to_json()}) {
      // The Doc form has its keys sorted, so reading it also checks that the reader takes fields
      // in any order.
      auto back = Event::from_json(form);
      ASSERT_TRUE(back.ok()) << back.error();
      std::string again = back.value().to_json();
      // Comparing rewritten text rather than events tolerates the millisecond cut, since a cut
      // duration writes the same number again.
      EXPECT_EQ(again, text);
    }
  }
  auto back = Event::from_json(Event(NodeCacheHit{"r", "n", CacheKey(), CacheTier::Local, Duration{1, 999'999'999}}).to_json());
  ASSERT_TRUE(back.ok()) << back.error();
  // 999999999 ns comes back as 999000000 because only whole milliseconds were written.
  EXPECT_EQ(back.value().get_if<NodeCacheHit>()->load_time, (Duration{1, 999'000'000}));
}

TEST(EventForms, ValueForms) {
  struct Case {
    const char* what;
    Event event;
    std::string text;
  };
  std::vector<Case> cases = {
      {"progress 0.5", NodeProgress{"r", "n", 0.5f}, R"({"event_type":"NodeProgress","run_id":"r","node_id":"n","progress":0.5})"},
      {"progress inf", NodeProgress{"r", "n", std::numeric_limits<float>::infinity()},
       R"({"event_type":"NodeProgress","run_id":"r","node_id":"n","progress":null})"},
      {"progress nan", NodeProgress{"r", "n", std::numeric_limits<float>::quiet_NaN()},
       R"({"event_type":"NodeProgress","run_id":"r","node_id":"n","progress":null})"},
      {"progress 1e-7 scientific", NodeProgress{"r", "n", 1e-7f},
       R"({"event_type":"NodeProgress","run_id":"r","node_id":"n","progress":1e-7})"},
      {"progress 1e13 scientific", NodeProgress{"r", "n", 1e13f},
       R"({"event_type":"NodeProgress","run_id":"r","node_id":"n","progress":1e+13})"},
      {"progress 1e12 plain", NodeProgress{"r", "n", 1e12f},
       R"({"event_type":"NodeProgress","run_id":"r","node_id":"n","progress":1000000000000.0})"},
      {"metric NaN", TrialMetric{"s", "t", metric("m", kNaN, 0, 7)},
       R"({"event_type":"TrialMetric","study_id":"s","trial_id":"t","metric":{"name":"m","value":null,"step":0,"timestamp":"2024-05-06T07:08:09.000000007Z"}})"},
      {"infinite fitness", GenerationCompleted{"s", 0, -INFINITY, 0.0},
       R"({"event_type":"GenerationCompleted","study_id":"s","generation":0,"best_fitness":null,"mean_fitness":0.0})"},
      {"empty metrics", TrialCompleted{"s", "t", {}},
       R"({"event_type":"TrialCompleted","study_id":"s","trial_id":"t","final_metrics":[]})"},
      {"escapes", NodeFailed{"r\"", "n\\", "line\nfeed\x01 caf\xc3\xa9"},
       R"({"event_type":"NodeFailed","run_id":"r\"","node_id":"n\\","error":"line\nfeed\u0001 café"})"},
      {"negative zero", BestUpdated{"s", "t", -0.0, Doc()},
       R"({"event_type":"BestUpdated","study_id":"s","trial_id":"t","value":-0.0,"params":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.to_json(), c.text) << c.what;
}

// Debug escapes quotes inside strings, nests records under their type names and shows timestamps
// unquoted.
TEST(EventForms, DebugForm) {
  EXPECT_EQ(Event(NodeStarted{"r\"1", "n", FilterKind::Stateless}).debug(),
            R"(NodeStarted { run_id: "r\"1", node_id: "n", kind: Stateless })");
  EXPECT_EQ(Event(RunStarted{"r", PlanSummary{1, 0, 2}}).debug(),
            R"(RunStarted { run_id: "r", plan_summary: PlanSummary { total_nodes: 1, cached_nodes: 0, parallel_branches: 2 } })");
  EXPECT_EQ(Event(TrialCompleted{"s", "t", {metric("m", 0.5)}}).debug(),
            R"(TrialCompleted { study_id: "s", trial_id: "t", final_metrics: [MetricRecord { name: "m", value: 0.5, step: 0, timestamp: 2024-05-06T07:08:09Z }] })");
  // A duration is shown in seconds with a fraction: 3 s plus 250000000 ns is 3.25s.
  EXPECT_EQ(Event(RunCompleted{"r", Duration{3, 250'000'000}}).debug(), R"(RunCompleted { run_id: "r", duration: 3.25s })");
}

// ---------------------------------------------------------------- reader

const char* kAllNames =
    "one of `RunStarted`, `NodeStarted`, `NodeProgress`, `NodeCacheHit`, `NodeCompleted`, `NodeFailed`, "
    "`RunCompleted`, `RunFailed`, `TrialStarted`, `TrialMetric`, `TrialPruned`, `TrialCompleted`, `TrialFailed`, "
    "`StudyStarted`, `StudyProgress`, `BestUpdated`, `ParetoUpdated`, `StudyCompleted`, `GenerationStarted`, "
    "`GenerationCompleted`, `MemberExploited`";

TEST(EventReader, Errors) {
  struct Case {
    const char* input;
    std::string error;
  };
  // Tag errors come first. 21 is one past the last index and is an invalid value, while -1, 1.5,
  // null and true are the wrong type for an identifier. The first event_type is read before a
  // duplicate is noticed, so a bad first tag wins over the duplicate. Body fields then report in
  // document order, and in array form the lengths count the elements after the tag.
  // 18446744073709551616 is one more than the largest u64, so it parses as a float and is rejected
  // as one.
  std::vector<Case> cases = {
      // the document and its tag
      {"5", "invalid type: integer `5`, expected internally tagged enum Event"},
      {"null", "invalid type: null, expected internally tagged enum Event"},
      {"\"RunFailed\"", "invalid type: string \"RunFailed\", expected internally tagged enum Event"},
      {"{}", "missing field `event_type`"},
      {"[]", "missing field `event_type`"},
      {R"({"run_id":"r","error":"e"})", "missing field `event_type`"},
      {R"({"event_type":"runFailed"})", std::string("unknown variant `runFailed`, expected ") + kAllNames},
      {R"({"event_type":21})", "invalid value: integer `21`, expected variant index 0 <= i < 21"},
      {R"({"event_type":null})", "invalid type: null, expected variant identifier"},
      {R"({"event_type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"event_type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"event_type":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
      {R"(["Nope"])", std::string("unknown variant `Nope`, expected ") + kAllNames},
      // a first tag is read before a second one is seen
      {R"({"event_type":"RunFailed","run_id":"r","error":"e","event_type":"RunFailed"})", "duplicate field `event_type`"},
      {R"({"event_type":"Nope","event_type":"RunFailed"})", std::string("unknown variant `Nope`, expected ") + kAllNames},
      // tag problems come before body problems
      {R"({"run_id":5,"event_type":"Nope"})", std::string("unknown variant `Nope`, expected ") + kAllNames},
      // array bodies
      {R"(["NodeFailed","r","n"])", "invalid length 2, expected struct variant Event::NodeFailed with 3 elements"},
      {R"(["NodeFailed","r","n","e","x"])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["NodeFailed",1])", "invalid type: integer `1`, expected a string"},
      // object bodies
      {R"({"event_type":"RunFailed"})", "missing field `run_id`"},
      {R"({"event_type":"NodeCacheHit","run_id":"r","node_id":"n"})", "missing field `key`"},
      {R"({"event_type":"RunFailed","Run_id":"r","error":"e"})", "missing field `run_id`"},
      {R"({"event_type":"RunFailed","run_id":"a","run_id":5,"error":"e"})", "duplicate field `run_id`"},
      {R"({"event_type":"RunFailed","run_id":5,"run_id":"a"})", "invalid type: integer `5`, expected a string"},
      {R"({"event_type":"RunFailed","error":"e","run_id":null})", "invalid type: null, expected a string"},
      // value readers
      {R"({"event_type":"RunCompleted","run_id":"r","duration":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"event_type":"RunCompleted","run_id":"r","duration":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"event_type":"RunCompleted","run_id":"r","duration":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"event_type":"ParetoUpdated","study_id":"s","front_size":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"event_type":"ParetoUpdated","study_id":"s","front_size":3.5})",
       "invalid type: floating point `3.5`, expected usize"},
      {R"({"event_type":"ParetoUpdated","study_id":"s","front_size":"3"})",
       "invalid type: string \"3\", expected usize"},
      {R"({"event_type":"StudyProgress","study_id":"s","completed":1,"total":2,"best_value":null})",
       "invalid type: null, expected f64"},
      {R"({"event_type":"NodeProgress","run_id":"r","node_id":"n","progress":null})", "invalid type: null, expected f32"},
      {R"({"event_type":"NodeProgress","run_id":"r","node_id":"n","progress":"1"})",
       "invalid type: string \"1\", expected f32"},
      {R"({"event_type":"TrialCompleted","study_id":"s","trial_id":"t","final_metrics":null})",
       "invalid type: null, expected a sequence"},
      {R"({"event_type":"TrialStarted","study_id":"s","trial_id":"t"})", "missing field `params`"},
      {R"({"event_type":"NodeStarted","run_id":"r","node_id":"n","kind":"stateless"})",
       "unknown variant `stateless`, expected one of `Stateless`, `Trainable`, `Opaque`"},
      {R"({"event_type":"NodeCacheHit","run_id":"r","node_id":"n","key":[1,2],"tier":"Memory","load_time":0})",
       "invalid length 2, expected an array of length 32"},
      {R"({"event_type":"NodeCacheHit","run_id":"r","node_id":"n","key":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"tier":"Disk","load_time":0})",
       "unknown variant `Disk`, expected one of `Memory`, `Local`, `Remote`"},
      // nested records
      {R"({"event_type":"RunStarted","run_id":"r","plan_summary":[3,1]})",
       "invalid length 2, expected struct PlanSummary with 3 elements"},
      {R"({"event_type":"RunStarted","run_id":"r","plan_summary":[3,1,0,9]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"event_type":"RunStarted","run_id":"r","plan_summary":"x"})",
       "invalid type: string \"x\", expected struct PlanSummary"},
      {R"({"event_type":"RunStarted","run_id":"r","plan_summary":{"total_nodes":1,"cached_nodes":-1}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"event_type":"TrialMetric","study_id":"s","trial_id":"t","metric":{"name":"m","value":1,"timestamp":"2024-05-06T07:08:09Z"}})",
       "missing field `step`"},
      {R"({"event_type":"TrialMetric","study_id":"s","trial_id":"t","metric":{"name":"m","value":null,"step":0,"timestamp":"2024-05-06T07:08:09Z"}})",
       "invalid type: null, expected f64"},
      {R"({"event_type":"TrialMetric","study_id":"s","trial_id":"t","metric":["m",1,0,5]})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"event_type":"TrialMetric","study_id":"s","trial_id":"t","metric":["m",1,0,"yesterday"]})",
       "input contains invalid characters"},
      {R"({"event_type":"TrialMetric","study_id":"s","trial_id":"t","metric":["m",1,0]})",
       "invalid length 3, expected struct MetricRecord with 4 elements"},
      {R"({"event_type":"TrialCompleted","study_id":"s","trial_id":"t","final_metrics":[["m",1,0,"2024-05-06T07:08:09Z"],7]})",
       "invalid type: integer `7`, expected struct MetricRecord"},
  };
  // Nested records follow the same rules: PlanSummary as an array needs 3 elements, and a
  // MetricRecord needs a date-time string. A string that is not a date-time fails with the
  // parser's own message, which has no type prefix.
  for (const auto& c : cases) {
    auto r = Event::from_json(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    // The messages are compared in full, so Event::from_json adds no position to them.
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(EventReader, AcceptedShapes) {
  struct Case {
    const char* input;
    Event expected;
  };
  // Accepted shapes: keys in any order, the array form with a name or an index tag, and unknown
  // keys skipped, even when repeated or differing only in case. A duration of 1500 reads as 1 s
  // and 500000000 ns, and the largest u64 splits into 18446744073709551 s and 615 ms. A progress
  // of 1e40 is beyond the f32 range and becomes infinity. A repeated params key keeps the later
  // value, and a kind may be given as a single-key map.
  std::vector<Case> cases = {
      {R"({"run_id":"r","node_id":"n","error":"e","event_type":"NodeFailed"})", NodeFailed{"r", "n", "e"}},
      {R"(["NodeFailed","r","n","e"])", NodeFailed{"r", "n", "e"}},
      {R"({"event_type":5,"run_id":"r","node_id":"n","error":"e"})", NodeFailed{"r", "n", "e"}},
      {R"([0,"r",[3,1,0]])", RunStarted{"r", PlanSummary{3, 1, 0}}},
      {R"([20,"s",1,"a","b"])", MemberExploited{"s", 1, "a", "b"}},
      {R"({"event_type":"RunFailed","Error":{"x":[1,{"y":null}]},"run_id":"r","error":"e","extra":1,"extra":2})",
       RunFailed{"r", "e"}},
      {R"({"event_type":"RunCompleted","run_id":"r","duration":1500})", RunCompleted{"r", Duration{1, 500'000'000}}},
      {R"({"event_type":"RunCompleted","run_id":"r","duration":18446744073709551615})",
       RunCompleted{"r", Duration{18446744073709551, 615'000'000}}},
      {R"({"event_type":"NodeProgress","run_id":"r","node_id":"n","progress":1})", NodeProgress{"r", "n", 1.0f}},
      {R"({"event_type":"NodeProgress","run_id":"r","node_id":"n","progress":1e40})",
       NodeProgress{"r", "n", std::numeric_limits<float>::infinity()}},
      {R"({"event_type":"NodeProgress","run_id":"r","node_id":"n","progress":-1e40})",
       NodeProgress{"r", "n", -std::numeric_limits<float>::infinity()}},
      {R"({"event_type":"TrialStarted","study_id":"s","trial_id":"t","params":null})", TrialStarted{"s", "t", Doc()}},
      {R"({"event_type":"TrialStarted","study_id":"s","trial_id":"t","params":{"b":1,"b":2}})",
       TrialStarted{"s", "t", Doc::object({{"b", Doc::u64(2)}})}},
      {R"({"event_type":"TrialCompleted","study_id":"s","trial_id":"t","final_metrics":[]})", TrialCompleted{"s", "t", {}}},
      {R"({"event_type":"NodeStarted","run_id":"r","node_id":"n","kind":{"Opaque":null}})",
       NodeStarted{"r", "n", FilterKind::Opaque}},
      // a date-time with a blank and an offset reads as the UTC instant
      {R"({"event_type":"TrialMetric","study_id":"s","trial_id":"t","metric":{"step":0,"timestamp":"2024-05-06 14:00:00+02:00","value":2,"name":"m"}})",
       TrialMetric{"s", "t", MetricRecord{"m", 2.0, 0, UtcTime{1714996800, 0}}}},
  };
  for (const auto& c : cases) {
    auto r = Event::from_json(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
    EXPECT_EQ(r.value(), c.expected) << c.input;
  }
  // The reread date-time is written in the T and Z form.
  auto r = Event::from_json(cases.back().input);
  // The +02:00 offset is taken off, so 14:00 reads as 12:00 UTC and is written back with T and Z.
  EXPECT_NE(r.value().to_json().find("\"2024-05-06T12:00:00Z\""), std::string::npos);
}

// A reader handed the tree by an enclosing MessagePack message describes null
// as a unit value; the texts are otherwise the same.
TEST(EventReader, ReadsFromAnEnclosingTree) {
  // NodeProgress in its positional form, with nil in the progress slot.
  std::string bytes;
  MpWriter w(bytes);
  w.array(4);
  w.str("NodeProgress");
  w.str("r");
  w.str("n");
  w.nil();
  // read_msgpack reads the top-level element and hands its tree to Event::read, the path a reader
  // inside an enclosing message takes.
  auto r = read_msgpack<Event>(bytes, [](const De& de, uint32_t i) { return Event::read(de, i); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: unit value, expected f32");
}

}  // namespace
}  // namespace vela::core
