/*
 * Checks the two message families passed between a coordinator and its workers: each variant's
 * exact JSON text, the other shapes the reader accepts, and the exact text of each refusal.
 * Writing puts the "type" tag first and the members in declaration order, and nested plans, jobs
 * and results embed their own to_json text. The reader takes the tag anywhere among the members or
 * as the first element of an array. It reports the first fault met, adding a line and column for
 * faults in the JSON or the envelope but not for faults in the members. Further tests cover the
 * nesting limit, very large tensors and long float arrays, and for WorkerToCoordinator its sorted
 * document form and its debug text.
 */
#include "protocol/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vela::protocol {
namespace {

using core::Doc;
using core::Value;
using C2W = CoordinatorToWorker;
using W2C = WorkerToCoordinator;

// One plan that fills every member, including an inline tensor input and a metadata document. Its
// to_json text is embedded whole in the AssignPlan case.
SerializedPlan small_plan() {
  SerializedPlan p;
  p.plan_id = "remote_1";
  p.plan = compiler::ExecutionPlan::execute("scale");
  p.input = InputSource::inline_value(Value::tensor({1.0, 2.5}, {2}));
  p.filters = {SerializedFilter{"scale", {1, 2, 3}, std::nullopt, {"numpy"}, true}};
  p.mode = ExecutionMode::fit(Value::tensor({0.0, 1.0}, {2}), 32);
  p.metadata = Doc::object({{"owner", Doc::str("ci")}});
  return p;
}

PythonPipelineJob small_job() {
  return PythonPipelineJob{"job-1", "pipe", "inv", {{"main.py", "print(1)\n"}}, "numpy==1.26\n", "main.py",
                           Doc::array({Doc::u64(1)}), Doc::object({{"lr", Doc::f64(0.5)}})};
}

// One state holding a tensor and one holding an empty Value, which is written as {"type":"Empty"}.
core::StateMap two_states() {
  return {{"a", Value::tensor({1.5}, {1})}, {"b", Value()}};
}

Capabilities small_caps() { return Capabilities{8, 1024, {{"T4", 16}}, {"python3"}, {"gpu"}}; }

// The Heartbeat cases expect this timestamp written as a UTC text ending in Z; debug() writes it
// without quotes.
LoadMetrics small_load() { return LoadMetrics{0.5f, 0.25f, {1.0f}, 1, 2, core::UtcTime{1704164645, 0}}; }

// ================================================================ CoordinatorToWorker

struct C2WCase {
  // A message paired with the exact text it must write and must read back from.
  C2W message;
  std::string text;
};

// One case per variant in declaration order, with SetState twice. The second SetState and
// ApplyGradients check escaping: a quote inside plan_id and a newline inside a map key are
// escaped, while é is written as its raw UTF-8 bytes. Empty strings, lists and maps are written as
// "", [] and {} rather than left out, and Bytes values are written as arrays of numbers.
std::vector<C2WCase> every_c2w_variant() {
  return {
      {C2W::Registered{"w-1"}, R"({"type":"Registered","worker_id":"w-1"})"},
      {C2W::AssignPlan{small_plan()}, R"({"type":"AssignPlan","plan":)" + small_plan().to_json() + "}"},
      {C2W::AssignPythonJob{small_job()}, R"({"type":"AssignPythonJob","job":)" + small_job().to_json() + "}"},
      {C2W::CancelPlan{"p1"}, R"({"type":"CancelPlan","plan_id":"p1"})"},
      {C2W::StatusRequest{}, R"({"type":"StatusRequest"})"},
      {C2W::Ping{}, R"({"type":"Ping"})"},
      {C2W::Shutdown{""}, R"({"type":"Shutdown","reason":""})"},
      {C2W::GetState{"p1", {"a", "b"}}, R"({"type":"GetState","plan_id":"p1","node_ids":["a","b"]})"},
      {C2W::SetState{"", {}}, R"({"type":"SetState","plan_id":"","states":{}})"},
      {C2W::SetState{"p\"1", two_states()},
       R"({"type":"SetState","plan_id":"p\"1","states":{"a":{"type":"Tensor","data":{"values":[1.5],"shape":[1]}},)"
       R"("b":{"type":"Empty"}}})"},
      {C2W::GetGradients{"", {}}, R"({"type":"GetGradients","plan_id":"","node_ids":[]})"},
      {C2W::ApplyGradients{"p1", {{"é\n", Value::bytes({0, 255})}}},
       "{\"type\":\"ApplyGradients\",\"plan_id\":\"p1\",\"gradients\":{\"é\\n\":{\"type\":\"Bytes\",\"data\":[0,255]}}}"},
  };
}

// Besides the round trip, each message must report the name kNames holds at its index. The largest
// index seen must be kVariantCount - 1, so the case list reaches the last variant.
TEST(CoordinatorToWorkerForms, EveryVariantWritesItsTextAndReadsBack) {
  size_t index = 0;
  for (const C2WCase& c : every_c2w_variant()) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.message.to_json(), c.text);
    auto back = C2W::from_json(c.text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.message);
    // Dispatch goes by the variant index, in declaration order.
    EXPECT_EQ(back->name(), C2W::kNames[back->index()]);
    index = std::max(index, back->index());
  }
  EXPECT_EQ(index, C2W::kVariantCount - 1);
}

// Accepted shapes: members in any order with the tag among them, and whitespace around every
// token. Unknown members of any type are skipped, even one called type2 or a null plan_id on a
// variant that has no such member. The array form also reads: its first element names the variant
// and the rest fill the members in order.
TEST(CoordinatorToWorkerReading, AcceptedForms) {
  struct Case {
    std::string text;
    C2W want;
  };
  const std::vector<Case> cases = {
      {R"({"plan_id":"p1","type":"CancelPlan"})", C2W::CancelPlan{"p1"}},
      {" \t\r\n{ \"plan_id\" : \"p1\" , \"type\" : \"CancelPlan\" } \n", C2W::CancelPlan{"p1"}},
      {R"({"node_ids":[],"type":"GetState","extra":[1,{"x":null}],"plan_id":""})", C2W::GetState{"", {}}},
      {R"({"type":"Ping","worker_id":"w","type2":5})", C2W::Ping{}},
      {R"(["Ping"])", C2W::Ping{}},
      {R"({"type":"StatusRequest","plan_id":null})", C2W::StatusRequest{}},
      {R"(["GetState","p1",["a","b"]])", C2W::GetState{"p1", {"a", "b"}}},
      {R"(["Shutdown","bye"])", C2W::Shutdown{"bye"}},
      // A node named twice keeps its later state.
      {R"({"type":"SetState","plan_id":"p","states":{"a":{"type":"Empty"},"a":{"type":"Bytes","data":[7]}}})",
       C2W::SetState{"p", {{"a", Value::bytes({7})}}}},
      // A plan in its positional form; its unions by index as well as by name.
      {R"(["AssignPlan",["p",{"Execute":{"node_id":"n"}},{"source":0,"value":{"type":"Empty"}},[],"Forward",null]])",
       C2W::AssignPlan{[] {
         // The expected plan: the empty filter list stays empty, and the null metadata reads as a
         // default Doc.
         SerializedPlan p;
         p.plan_id = "p";
         p.plan = compiler::ExecutionPlan::execute("n");
         p.input = InputSource::inline_value(Value());
         p.mode = ExecutionMode::forward();
         p.metadata = Doc();
         return p;
       }()}},
  };
  for (const Case& c : cases) {
    auto got = C2W::from_json(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

struct FailCase {
  std::string text;
  std::string error;
};

// Wraps inner in the given number of brackets, so nested(3, "x") gives [[[x]]].
std::string nested(size_t levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(CoordinatorToWorkerReading, FailureTexts) {
  // The expected variant list follows declaration order, matching kNames.
  const std::string variants =
      "one of `Registered`, `AssignPlan`, `AssignPythonJob`, `CancelPlan`, `StatusRequest`, `Ping`, `Shutdown`, "
      "`GetState`, `SetState`, `GetGradients`, `ApplyGradients`";
  // Envelope refusals name the enum as internally tagged.
  const std::string enum_ = "internally tagged enum CoordinatorToWorker";
  // Columns count from 1, and an empty text reports column 0. In {"type":"ping"} the tag's closing
  // quote stands at column 14, where the unknown variant is reported. Length texts count only the
  // members after the tag, so ["Registered"] has length 0. Too few elements are measured against
  // the struct variant and too many against a plain sequence.
  const std::vector<FailCase> cases = {
      // the text itself
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"Ping")", "EOF while parsing an object at line 1 column 14"},
      {"{\"type\":\"Ping\",\n\"a\":}", "expected value at line 2 column 5"},
      {R"({"type":"Ping"} {"type":"Ping"})", "trailing characters at line 1 column 17"},
      {R"({"type":"Ping"}x)", "trailing characters at line 1 column 16"},
      // the envelope
      {"null", "invalid type: null, expected " + enum_ + " at line 1 column 4"},
      {R"("abc")", "invalid type: string \"abc\", expected " + enum_ + " at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected " + enum_ + " at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected " + enum_ + " at line 1 column 4"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"plan_id":"p1"})", "missing field `type` at line 1 column 16"},
      // a missing tag points at the closer itself, columns counted from 1
      {R"({"reason":"x"})", "missing field `type` at line 1 column 14"},
      {"{\n\"reason\":\"x\"\n}", "missing field `type` at line 3 column 1"},
      {"[\n]", "missing field `type` at line 2 column 1"},
      {R"({"type":"Ping","type":"Ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":["Ping"]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type":"ping"})", "unknown variant `ping`, expected " + variants + " at line 1 column 14"},
      {R"({"a":1,"type":"Pong"})", "unknown variant `Pong`, expected " + variants + " at line 1 column 20"},
      // members: no position
      {R"({"type":"CancelPlan"})", "missing field `plan_id`"},
      {R"({"type":"GetState"})", "missing field `plan_id`"},
      {R"({"type":"GetState","plan_id":"p"})", "missing field `node_ids`"},
      {R"({"type":"SetState","states":{}})", "missing field `plan_id`"},
      {R"({"type":"ApplyGradients","plan_id":"p"})", "missing field `gradients`"},
      {R"({"type":"AssignPythonJob"})", "missing field `job`"},
      {R"({"type":"CancelPlan","plan_id":"a","plan_id":"b"})", "duplicate field `plan_id`"},
      {R"({"type":"Shutdown","reason":null})", "invalid type: null, expected a string"},
      {R"({"type":"Registered","worker_id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"GetState","plan_id":"p","node_ids":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"GetGradients","plan_id":"p","node_ids":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"type":"GetState","plan_id":"p","node_ids":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"SetState","plan_id":"p","states":null})", "invalid type: null, expected a map"},
      {R"({"type":"ApplyGradients","plan_id":"p","gradients":[]})", "invalid type: sequence, expected a map"},
      // a bad value is reported where it stands, before a later duplicate
      {R"({"type":"Shutdown","reason":1,"reason":"x"})", "invalid type: integer `1`, expected a string"},
      // array forms
      {R"(["Registered"])", "invalid length 0, expected struct variant CoordinatorToWorker::Registered with 1 element"},
      {R"(["GetState","p"])", "invalid length 1, expected struct variant CoordinatorToWorker::GetState with 2 elements"},
      {R"(["GetState","p",[],3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["Shutdown","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["Ping",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["StatusRequest",{}])", "invalid length 1, expected 0 elements in sequence"},
      // nested records keep their own texts, without a position
      {R"({"type":"AssignPlan","plan":{}})", "missing field `plan_id`"},
      {R"({"type":"AssignPlan","plan":5})", "invalid type: integer `5`, expected struct SerializedPlan"},
      {R"({"type":"AssignPythonJob","job":[]})",
       "invalid length 0, expected struct PythonPipelineJob with 8 elements"},
      {R"({"type":"SetState","plan_id":"p","states":{"a":{"data":1}}})", "missing field `type`"},
  };
  for (const FailCase& c : cases) {
    auto got = C2W::from_json(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

// Reading meets the envelope left to right, then the members, then what
// follows the message: the first fault met is the one reported.
TEST(CoordinatorToWorkerReading, FirstFaultMetIsReported) {
  const std::string variants =
      "one of `Registered`, `AssignPlan`, `AssignPythonJob`, `CancelPlan`, `StatusRequest`, `Ping`, `Shutdown`, "
      "`GetState`, `SetState`, `GetGradients`, `ApplyGradients`";
  // The tag is checked as soon as it is read. So {"type":"Nope","a":tru} reports the unknown
  // variant rather than the broken literal after it. Member faults and envelope faults both win
  // over trailing text. A "type" inside a nested object or inside a string neither sets the tag
  // nor counts as a duplicate. A syntax fault that stands before the tag, or before a duplicate
  // tag, is reported instead.
  const std::vector<FailCase> cases = {
      // members before the text after the message
      {R"({"type":"CancelPlan"} {"x")", "missing field `plan_id`"},
      {R"({"type":"Shutdown","reason":null}])", "invalid type: null, expected a string"},
      {R"(["Ping",1] x)", "invalid length 1, expected 0 elements in sequence"},
      {"null x", "invalid type: null, expected internally tagged enum CoordinatorToWorker at line 1 column 4"},
      {R"({"a":1} x)", "missing field `type` at line 1 column 7"},
      {"{\n\"type\":\"Nope\"} x", "unknown variant `Nope`, expected " + variants + " at line 2 column 13"},
      // the tag before a fault later in the text
      {R"({"type":"Nope","a":tru})", "unknown variant `Nope`, expected " + variants + " at line 1 column 14"},
      {R"({"type":"Nope")", "unknown variant `Nope`, expected " + variants + " at line 1 column 14"},
      {R"({"type":5,"a":[})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":true x)", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
      {R"({"type":[1,],"a":1})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"(["Nope",)", "unknown variant `Nope`, expected " + variants + " at line 1 column 7"},
      {R"({"a":"}","type":"Ping","type":)", "duplicate field `type` at line 1 column 29"},
      {R"({"a":{"type":1},"type":"Ping","type")", "duplicate field `type` at line 1 column 36"},
      // but not before a fault that comes first
      {R"({"a":tru,"type":"Nope"})", "expected ident at line 1 column 9"},
      {R"({"type":"Ping","a":tru,"type":"Ping"})", "expected ident at line 1 column 23"},
      {R"({"a":[1,],"type":"Nope"})", "trailing comma at line 1 column 9"},
      {R"({"a":{"b":1,},"type":"Nope"})", "trailing comma at line 1 column 13"},
      {R"({"type":"Pi\x"})", "invalid escape at line 1 column 13"},
  };
  for (const FailCase& c : cases) {
    auto got = C2W::from_json(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

// The message object is itself one level, so deep(126) makes 127 levels and passes, while
// deep(127) is refused. The prefix {"type":"Ping","x": is 19 characters and the 127 brackets fill
// columns 20 to 146. The refusal is therefore reported at column 147, just past the last of them.
TEST(CoordinatorToWorkerReading, NestingIsLimitedTo127Levels) {
  auto deep = [](size_t arrays) { return R"({"type":"Ping","x":)" + nested(arrays, "") + "}"; };
  EXPECT_TRUE(C2W::from_json(deep(126)).ok());
  auto too_deep = C2W::from_json(deep(127));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 147");
  // The limit counts over the whole text, inside a plan as well.
  auto in_plan = C2W::from_json(R"({"type":"AssignPlan","plan":{"metadata":)" + nested(127, "") + "}}");
  ASSERT_FALSE(in_plan.ok());
  EXPECT_EQ(in_plan.error().substr(0, 24), "recursion limit exceeded");
}

TEST(CoordinatorToWorkerReading, LargeInlineTensorTravelsWhole) {
  // About 10 MiB of JSON numbers inside one plan.
  std::vector<double> values(1'200'000);
  // Each value is k/8 - 3, a multiple of 0.125 with few decimal digits, so equality after the trip
  // does not hinge on rounding.
  for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<double>(k) * 0.125 - 3.0;
  SerializedPlan plan = small_plan();
  // 1,200,000 values shaped as 300,000 rows of 4.
  plan.input = InputSource::inline_value(Value::tensor(values, {values.size() / 4, 4}));
  const std::string text = C2W(C2W::AssignPlan{plan}).to_json();
  // 10u << 20 is 10,485,760 bytes, so the text must exceed 10 MiB.
  ASSERT_GT(text.size(), 10u << 20);
  auto back = C2W::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // get_if gives a null pointer when the message read is not an AssignPlan, which the next
  // assertion catches before the dereference.
  const auto* assign = back->get_if<C2W::AssignPlan>();
  ASSERT_NE(assign, nullptr);
  EXPECT_EQ(assign->plan, plan);
}

// Long float arrays may be kept packed while the frame is scanned; wherever
// they stand they read as any other array, and fail with the same texts.
TEST(MessageReading, LongFloatArraysReadAsAnyOther) {
  // Builds the text [0.5,1.5,...,39.5] of 40 floats, along with the same numbers as a Doc array
  // and as doubles to compare against.
  std::string floats = "[";
  Doc::Array as_doc;
  std::vector<double> as_values;
  for (int k = 0; k < 40; ++k) {
    floats += (k ? "," : "") + std::to_string(k) + ".5";
    as_doc.push_back(Doc::f64(k + 0.5));
    as_values.push_back(k + 0.5);
  }
  floats += "]";
  const std::string progress = R"({"type":"JobProgress","worker_id":"w","job_id":"j","phase":"p","step":1,"total":1,"metrics":)";
  // JobProgress is a worker message, so this array is read through WorkerToCoordinator, and its
  // metrics come back as a Doc array of f64.
  auto metrics = W2C::from_json(progress + floats + "}");
  ASSERT_TRUE(metrics.ok()) << metrics.error();
  EXPECT_EQ(metrics->get_if<W2C::JobProgress>()->metrics, Doc::array(as_doc));

  auto states = C2W::from_json(R"({"type":"SetState","plan_id":"p","states":{"a":{"type":"Tensor","data":{"values":)" +
                               floats + R"(,"shape":[40]}}}})");
  ASSERT_TRUE(states.ok()) << states.error();
  EXPECT_EQ(states->get_if<C2W::SetState>()->states.at("a"), Value::tensor(as_values, {40}));

  struct Case {
    bool from_worker;
    std::string text, error;
  };
  // The refusals match those of ordinary arrays. Where strings are expected, the first element,
  // 0.5, is named, and where one string is expected the whole array is a sequence. In the
  // positional Heartbeat load, the float array is one element among seven where six are expected.
  const std::vector<Case> cases = {
      {false, R"({"type":"GetState","plan_id":"p","node_ids":)" + floats + "}",
       "invalid type: floating point `0.5`, expected a string"},
      {false, R"({"type":"Registered","worker_id":)" + floats + "}", "invalid type: sequence, expected a string"},
      {true, R"(["Register","w",[1,2,[],[],)" + floats + "]]", "invalid type: floating point `0.5`, expected a string"},
      {true, R"({"type":"Heartbeat","worker_id":"w","load":[0,0,)" + floats + R"(,0,0,"2024-01-01T00:00:00Z",1]})",
       "invalid length 7, expected 6 elements in sequence"},
  };
  for (const Case& c : cases) {
    // error() is read from each result, so every case here must be refused.
    const std::string got = c.from_worker ? W2C::from_json(c.text).error() : C2W::from_json(c.text).error();
    EXPECT_EQ(got, c.error) << c.text;
  }
}

// ================================================================ WorkerToCoordinator

struct W2CCase {
  W2C message;
  std::string text, doc, debug;
};

// Each case gives three texts. to_json puts the tag first and the members in declaration order,
// and to_doc().to_json() sorts every object's members by name, the tag among them. debug() gives a
// struct-like form with unquoted names. The caps texts differ only in member order, down to the
// GPU entries. JobResult carries the largest u64, written in full in all three forms, and an
// Event's own tag is event_type.
std::vector<W2CCase> every_w2c_variant() {
  const std::string caps_text =
      R"({"cpu_cores":8,"ram_bytes":1024,"gpus":[{"name":"T4","memory_bytes":16}],"python_envs":["python3"],"tags":["gpu"]})";
  const std::string caps_doc =
      R"({"cpu_cores":8,"gpus":[{"memory_bytes":16,"name":"T4"}],"python_envs":["python3"],"ram_bytes":1024,"tags":["gpu"]})";
  const std::string caps_debug =
      R"(Capabilities { cpu_cores: 8, ram_bytes: 1024, gpus: [GpuInfo { name: "T4", memory_bytes: 16 }], python_envs: ["python3"], tags: ["gpu"] })";
  // This result's texts are built from its own to_json, to_doc and debug, so the case checks only
  // how the message embeds a result.
  const PlanResult ok = PlanResult::success(OutputDelivery::inline_value(Value()), 3, two_states());
  return {
      {W2C::Register{"w1", small_caps()}, R"({"type":"Register","worker_id":"w1","capabilities":)" + caps_text + "}",
       R"({"capabilities":)" + caps_doc + R"(,"type":"Register","worker_id":"w1"})",
       R"(Register { worker_id: "w1", capabilities: )" + caps_debug + " }"},
      {W2C::Heartbeat{"w1", small_load()},
       R"({"type":"Heartbeat","worker_id":"w1","load":{"cpu_usage":0.5,"memory_usage":0.25,"gpu_usage":[1.0],)"
       R"("active_plans":1,"queue_depth":2,"timestamp":"2024-01-02T03:04:05Z"}})",
       R"({"load":{"active_plans":1,"cpu_usage":0.5,"gpu_usage":[1.0],"memory_usage":0.25,"queue_depth":2,)"
       R"("timestamp":"2024-01-02T03:04:05Z"},"type":"Heartbeat","worker_id":"w1"})",
       R"(Heartbeat { worker_id: "w1", load: LoadMetrics { cpu_usage: 0.5, memory_usage: 0.25, gpu_usage: [1.0], )"
       R"(active_plans: 1, queue_depth: 2, timestamp: 2024-01-02T03:04:05Z } })"},
      {W2C::Event{"w1", "p1", core::NodeFailed{"r", "n", "x"}},
       R"({"type":"Event","worker_id":"w1","plan_id":"p1","event":{"event_type":"NodeFailed","run_id":"r",)"
       R"("node_id":"n","error":"x"}})",
       R"({"event":{"error":"x","event_type":"NodeFailed","node_id":"n","run_id":"r"},"plan_id":"p1",)"
       R"("type":"Event","worker_id":"w1"})",
       R"(Event { worker_id: "w1", plan_id: "p1", event: NodeFailed { run_id: "r", node_id: "n", error: "x" } })"},
      {W2C::PlanResult{"w1", "p1", PlanResult::failed("boom", 12)},
       R"({"type":"PlanResult","worker_id":"w1","plan_id":"p1","result":{"status":"Failed","error":"boom","duration_ms":12}})",
       R"({"plan_id":"p1","result":{"duration_ms":12,"error":"boom","status":"Failed"},"type":"PlanResult","worker_id":"w1"})",
       R"(PlanResult { worker_id: "w1", plan_id: "p1", result: Failed { error: "boom", duration_ms: 12 } })"},
      {W2C::PlanResult{"w1", "p1", ok}, R"({"type":"PlanResult","worker_id":"w1","plan_id":"p1","result":)" + ok.to_json() + "}",
       R"({"plan_id":"p1","result":)" + ok.to_doc().to_json() + R"(,"type":"PlanResult","worker_id":"w1"})",
       R"(PlanResult { worker_id: "w1", plan_id: "p1", result: )" + ok.debug() + " }"},
      {W2C::JobProgress{"w1", "j1", "execute", 3, 4, Doc::object()},
       R"({"type":"JobProgress","worker_id":"w1","job_id":"j1","phase":"execute","step":3,"total":4,"metrics":{}})",
       R"({"job_id":"j1","metrics":{},"phase":"execute","step":3,"total":4,"type":"JobProgress","worker_id":"w1"})",
       R"(JobProgress { worker_id: "w1", job_id: "j1", phase: "execute", step: 3, total: 4, metrics: Object {} })"},
      {W2C::JobResult{"w1", "j1", true, Doc::object({{"z", Doc::u64(1)}, {"a", Doc()}}), "out\n", 18446744073709551615u},
       R"({"type":"JobResult","worker_id":"w1","job_id":"j1","success":true,"metrics":{"a":null,"z":1},)"
       R"("output":"out\n","duration_ms":18446744073709551615})",
       R"({"duration_ms":18446744073709551615,"job_id":"j1","metrics":{"a":null,"z":1},"output":"out\n",)"
       R"("success":true,"type":"JobResult","worker_id":"w1"})",
       R"(JobResult { worker_id: "w1", job_id: "j1", success: true, metrics: Object {"a": Null, "z": Number(1)}, )"
       R"(output: "out\n", duration_ms: 18446744073709551615 })"},
      {W2C::StateResult{"w1", "p1", {}}, R"({"type":"StateResult","worker_id":"w1","plan_id":"p1","states":{}})",
       R"({"plan_id":"p1","states":{},"type":"StateResult","worker_id":"w1"})",
       R"(StateResult { worker_id: "w1", plan_id: "p1", states: {} })"},
      {W2C::GradientsResult{"w1", "", two_states()},
       R"({"type":"GradientsResult","worker_id":"w1","plan_id":"","gradients":{"a":{"type":"Tensor","data":)"
       R"({"values":[1.5],"shape":[1]}},"b":{"type":"Empty"}}})",
       R"({"gradients":{"a":{"data":{"shape":[1],"values":[1.5]},"type":"Tensor"},"b":{"type":"Empty"}},)"
       R"("plan_id":"","type":"GradientsResult","worker_id":"w1"})",
       R"(GradientsResult { worker_id: "w1", plan_id: "", gradients: {"a": Tensor { values: [1.5], shape: [1] }, )"
       R"("b": Empty} })"},
  };
}

TEST(WorkerToCoordinatorForms, EveryVariantInEveryForm) {
  for (const W2CCase& c : every_w2c_variant()) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.message.to_json(), c.text);
    EXPECT_EQ(c.message.to_doc().to_json(), c.doc);
    EXPECT_EQ(c.message.debug(), c.debug);
    // Both texts read back: the document's tag stands among its members.
    for (const std::string& text : {c.text, c.doc}) {
      auto back = W2C::from_json(text);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(*back, c.message);
    }
  }
}

TEST(WorkerToCoordinatorReading, AcceptedForms) {
  struct Case {
    std::string text;
    W2C want;
  };
  // The positional JobResult reads a null metrics as a default Doc, and step accepts 4294967295,
  // the largest u32. Of two states for the same key, the later one wins. Capabilities may itself
  // be positional, and a result's status may be given by index, 1 reading as Failed.
  const std::vector<Case> cases = {
      {R"(["JobResult","w","j",false,null,"",0])", W2C::JobResult{"w", "j", false, Doc(), "", 0}},
      {R"({"worker_id":"w","type":"JobProgress","job_id":"j","phase":"p","step":4294967295,"total":0,"metrics":[1,"x"],"more":{}})",
       W2C::JobProgress{"w", "j", "p", 4294967295u, 0, Doc::array({Doc::u64(1), Doc::str("x")})}},
      {R"({"worker_id":"w","plan_id":"p","states":{"a":{"type":"Empty"},"a":{"type":"Bytes","data":[1]}},"type":"StateResult"})",
       W2C::StateResult{"w", "p", {{"a", Value::bytes({1})}}}},
      {R"(["Register","w",[1,2,[],[],[]]])", W2C::Register{"w", Capabilities{1, 2, {}, {}, {}}}},
      {R"({"type":"PlanResult","worker_id":"w","plan_id":"p","result":{"status":1,"error":"e","duration_ms":2}})",
       W2C::PlanResult{"w", "p", PlanResult::failed("e", 2)}},
  };
  for (const Case& c : cases) {
    auto got = W2C::from_json(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(WorkerToCoordinatorReading, FailureTexts) {
  // The literal replies listed first have no such variant or no tag at all. Numbers are
  // range-checked by target type: 4294967296 is one past u32 and -1 fits no unsigned type, so both
  // give invalid value. 3.0 is refused as a float even though it is whole, and null or a string
  // give invalid type.
  const std::string variants =
      "one of `Register`, `Heartbeat`, `Event`, `PlanResult`, `JobProgress`, `JobResult`, `StateResult`, "
      "`GradientsResult`";
  // Every member except step and total; each case appends those two and closes the object.
  const std::string progress = R"({"type":"JobProgress","worker_id":"w","job_id":"j","phase":"p","metrics":{},)";
  const std::vector<FailCase> cases = {
      // the worker's literal replies are no messages
      {R"({"type":"ShutdownAck"})", "unknown variant `ShutdownAck`, expected " + variants + " at line 1 column 21"},
      {R"({"type":"Pong"})", "unknown variant `Pong`, expected " + variants + " at line 1 column 14"},
      {R"({"status": "cancel_not_implemented"})", "missing field `type` at line 1 column 36"},
      {R"({"error":"bad frame"})", "missing field `type` at line 1 column 21"},
      {"{\"error\":\"x\"\n}", "missing field `type` at line 2 column 1"},
      {R"({"type":"register"})", "unknown variant `register`, expected " + variants + " at line 1 column 18"},
      {R"("Register")",
       "invalid type: string \"Register\", expected internally tagged enum WorkerToCoordinator at line 1 column 10"},
      {R"({"type":"JobResult","worker_id":"w","job_id":"j","success":true,"output":"","duration_ms":1})",
       "missing field `metrics`"},
      {R"({"type":"StateResult","worker_id":"w","plan_id":"p"})", "missing field `states`"},
      {R"({"type":"Event","plan_id":"p"})", "missing field `worker_id`"},
      {R"({"type":"Register","worker_id":"w","worker_id":"v"})", "duplicate field `worker_id`"},
      {progress + R"("step":4294967296,"total":4})", "invalid value: integer `4294967296`, expected u32"},
      {progress + R"("step":3.0,"total":4})", "invalid type: floating point `3.0`, expected u32"},
      {progress + R"("step":1,"total":-1})", "invalid value: integer `-1`, expected u32"},
      {progress + R"("step":1,"total":null})", "invalid type: null, expected u32"},
      {R"(["JobResult","w","j",true,{},"",-1])", "invalid value: integer `-1`, expected u64"},
      {R"(["JobResult","w","j",true,{},"","1"])", "invalid type: string \"1\", expected u64"},
      {R"(["JobResult","w","j","yes",{},"",1])", "invalid type: string \"yes\", expected a boolean"},
      {R"(["JobResult","w","j",true,{},null,1])", "invalid type: null, expected a string"},
      {R"(["Register","w"])", "invalid length 1, expected struct variant WorkerToCoordinator::Register with 2 elements"},
      {R"(["Register","w",[1,2,[],[],[]],3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["JobProgress"])",
       "invalid length 0, expected struct variant WorkerToCoordinator::JobProgress with 6 elements"},
      {R"(["GradientsResult","w","p",{},{}])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"StateResult","worker_id":"w","plan_id":"p","states":null})", "invalid type: null, expected a map"},
      // nested records keep their own texts
      {R"({"type":"Register","worker_id":"w","capabilities":null})",
       "invalid type: null, expected struct Capabilities"},
      {R"({"type":"Register","worker_id":"w","capabilities":{"cpu_cores":-1}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"Heartbeat","worker_id":"w","load":[null,0,[],0,0,"2024-01-01T00:00:00Z"]})",
       "invalid type: null, expected f32"},
      {R"({"type":"Event","worker_id":"w","plan_id":"p","event":{}})", "missing field `event_type`"},
      {R"({"type":"PlanResult","worker_id":"w","plan_id":"p","result":{"status":"Done"}})",
       "unknown variant `Done`, expected `Success` or `Failed`"},
      // the first fault met
      {R"({"type":"PlanResult","worker_id":"w"} x)", "missing field `plan_id`"},
      {R"({"type":"Register"}{"type":"Register"})", "missing field `worker_id`"},
      {R"({"type":"JobResult","worker_id":"w","job_id":"j","success":true,"metrics":null,"output":"","duration_ms":1} 2)",
       "trailing characters at line 1 column 109"},
  };
  for (const FailCase& c : cases) {
    auto got = W2C::from_json(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

// A filter's document may nest as deeply as JSON text may: the message, the
// plan's result and the value around it do not count against it, as output
// and as state alike. Beyond that the document is refused, as it is alone.
TEST(WorkerToCoordinatorReading, DocumentsOfTheFullDepthComeBackWhole) {
  for (const bool as_state : {false, true}) {
    SCOPED_TRACE(as_state ? "state" : "output");
    // Starts from one empty array and wraps it levels - 1 times, so the document holds exactly
    // levels arrays. It goes into the output, or into state n beside an empty output.
    const auto message = [&](int levels) {
      Doc doc = Doc::array();
      for (int k = 1; k < levels; ++k) doc = Doc::array({std::move(doc)});
      const Value deep = Value::json(std::move(doc));
      const Value output = as_state ? Value() : deep;
      core::StateMap states;
      if (as_state) states.emplace("n", deep);
      return W2C(W2C::PlanResult{"w", "p", PlanResult::success(OutputDelivery::inline_value(output), 3, states)});
    };
    // kJsonLevels arrays read back equal and one more is refused, in whichever place the document
    // stands.
    const W2C full = message(core::kJsonLevels);
    auto got = W2C::from_json(full.to_json());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, full);
    auto deeper = W2C::from_json(message(core::kJsonLevels + 1).to_json());
    ASSERT_FALSE(deeper.ok());
    // Only the start of the refusal is compared, so its position is left unchecked.
    EXPECT_EQ(deeper.error().substr(0, 24), "recursion limit exceeded");
  }
}

}  // namespace
}  // namespace vela::protocol
