/*
 * Checks the capability and load records in every form they are written to and read from: the
 * declaration-order JSON text from to_json, the document from to_doc written back out, and the
 * debug text. Small builders make a fixed GPU worker and a load record with a fixed timestamp.
 * forms() captures all three written forms of a record, so one table drives the comparison. The
 * reading tests parse text back with from_json and compare the records they get. They also cover
 * alternative input shapes, lenient float and timestamp parsing, and the exact error text for each
 * kind of rejected input.
 */
#include "protocol/capabilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vela::protocol {
namespace {

// JSON has no number for NaN or infinity. The expectations below show both JSON forms writing them
// as null, while the debug text writes NaN and inf.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// These are seconds since the Unix epoch. With zero nanoseconds the records print them as
// 2024-01-02T03:04:05Z, which every timestamp expectation in this file builds on.
constexpr int64_t k2024_01_02T03_04_05 = 1704164645;

// The content is chosen to be non-trivial: a GPU name with embedded quotes that must be escaped,
// RAM of 2^40 = 1099511627776 bytes, and an environment string with spaces and parentheses. Its
// tags are kept in the given order in every form, not sorted.
Capabilities gpu_worker() {
  return Capabilities{64, 1ull << 40, {{"A100 \"SXM\"", 85899345920}, {"T4", 16106127360}},
                      {"Python 3.11.4 (/usr/bin/python3)", "conda:ml"}, {"gpu", "cpu", "eu-west"}};
}

// Only cpu usage, the gpu usages and the nanoseconds vary. Memory usage 0.25 is exact in binary,
// so it prints as 0.25 in both JSON forms, whereas 0.1f shows its double-widened digits in the
// document form.
LoadMetrics busy(float cpu, std::vector<float> gpus, uint32_t nanos) {
  return LoadMetrics{cpu, 0.25f, std::move(gpus), 3, 7, core::UtcTime{k2024_01_02T03_04_05, nanos}};
}

// Every form of each record: the text in declaration order, the document
// written out (keys sorted) and the debug text.
struct FormCase {
  std::string name;
  // These are the expected text, document and debug forms, as literals.
  std::string text, doc, debug;
  // These are the forms the record actually wrote. They are captured when the case is built, so
  // the loop only compares strings.
  std::string written_text, written_doc, written_debug;
};

// Taking the record generically lets one table hold Capabilities, GpuInfo and LoadMetrics. The
// record is written at once and not kept, so a FormCase owns only strings.
template <class R>
FormCase forms(std::string name, const R& r, std::string text, std::string doc, std::string debug) {
  return {std::move(name), std::move(text), std::move(doc), std::move(debug), r.to_json(), r.to_doc().to_json(),
          r.debug()};
}

TEST(CapabilityForms, TextDocumentAndDebugOfEveryRecord) {
  const std::vector<FormCase> cases = {
      forms("bare capabilities", Capabilities{8, 1024, {}, {}, {}},
            R"({"cpu_cores":8,"ram_bytes":1024,"gpus":[],"python_envs":[],"tags":[]})",
            R"({"cpu_cores":8,"gpus":[],"python_envs":[],"ram_bytes":1024,"tags":[]})",
            "Capabilities { cpu_cores: 8, ram_bytes: 1024, gpus: [], python_envs: [], tags: [] }"),
      forms("gpu worker", gpu_worker(),
            R"~({"cpu_cores":64,"ram_bytes":1099511627776,"gpus":[{"name":"A100 \"SXM\"","memory_bytes":85899345920},)~"
            R"~({"name":"T4","memory_bytes":16106127360}],"python_envs":["Python 3.11.4 (/usr/bin/python3)","conda:ml"],)~"
            R"~("tags":["gpu","cpu","eu-west"]})~",
            R"~({"cpu_cores":64,"gpus":[{"memory_bytes":85899345920,"name":"A100 \"SXM\""},)~"
            R"~({"memory_bytes":16106127360,"name":"T4"}],"python_envs":["Python 3.11.4 (/usr/bin/python3)","conda:ml"],)~"
            R"~("ram_bytes":1099511627776,"tags":["gpu","cpu","eu-west"]})~",
            R"~(Capabilities { cpu_cores: 64, ram_bytes: 1099511627776, gpus: [GpuInfo { name: "A100 \"SXM\"", )~"
            R"~(memory_bytes: 85899345920 }, GpuInfo { name: "T4", memory_bytes: 16106127360 }], )~"
            R"~(python_envs: ["Python 3.11.4 (/usr/bin/python3)", "conda:ml"], tags: ["gpu", "cpu", "eu-west"] })~"),
      forms("gpu with control characters and non-ASCII", GpuInfo{"é\t\x01", 0},
            "{\"name\":\"é\\t\\u0001\",\"memory_bytes\":0}", "{\"memory_bytes\":0,\"name\":\"é\\t\\u0001\"}",
            "GpuInfo { name: \"é\\t\\u{1}\", memory_bytes: 0 }"),
      forms("load with fractions", busy(0.1f, {1.0f, 0.5f}, 0),
            R"({"cpu_usage":0.1,"memory_usage":0.25,"gpu_usage":[1.0,0.5],"active_plans":3,"queue_depth":7,)"
            R"("timestamp":"2024-01-02T03:04:05Z"})",
            R"({"active_plans":3,"cpu_usage":0.10000000149011612,"gpu_usage":[1.0,0.5],"memory_usage":0.25,)"
            R"("queue_depth":7,"timestamp":"2024-01-02T03:04:05Z"})",
            "LoadMetrics { cpu_usage: 0.1, memory_usage: 0.25, gpu_usage: [1.0, 0.5], active_plans: 3, "
            "queue_depth: 7, timestamp: 2024-01-02T03:04:05Z }"),
      forms("load with special floats", busy(kNaN, {-kInf, -0.0f, 1e-5f, 1e16f}, 500'000'000),
            R"({"cpu_usage":null,"memory_usage":0.25,"gpu_usage":[null,-0.0,0.00001,1e+16],"active_plans":3,)"
            R"("queue_depth":7,"timestamp":"2024-01-02T03:04:05.500Z"})",
            R"({"active_plans":3,"cpu_usage":null,"gpu_usage":[null,-0.0,9.999999747378752e-6,1.0000000272564224e+16],)"
            R"("memory_usage":0.25,"queue_depth":7,"timestamp":"2024-01-02T03:04:05.500Z"})",
            "LoadMetrics { cpu_usage: NaN, memory_usage: 0.25, gpu_usage: [-inf, -0.0, 1e-5, 1e16], "
            "active_plans: 3, queue_depth: 7, timestamp: 2024-01-02T03:04:05.500Z }"),
  };
  for (const FormCase& c : cases) {
    // All three checks share one loop, so the trace names the case that failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written_text, c.text);
    EXPECT_EQ(c.written_doc, c.doc);
    EXPECT_EQ(c.written_debug, c.debug);
  }
}

TEST(CapabilityForms, FloatDebugTextUsesTheFloatsOwnDigits) {
  // Each float goes through the cpu_usage field. The debug text uses the shortest digits that give
  // the float back, adds .0 to whole numbers, and uses exponent form for small or huge values such
  // as 9.9e-5 or 3.4028235e38. It uses positional form for 1e15.
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0f, "0.0"},         {100.0f, "100.0"},   {1.5f, "1.5"},      {0.0001f, "0.0001"},
      {9.9e-5f, "9.9e-5"},   {1e15f, "1000000000000000.0"},           {3.4028235e38f, "3.4028235e38"},
      {-2.5e-7f, "-2.5e-7"}, {kInf, "inf"},
  };
  for (const auto& [v, want] : cases) {
    LoadMetrics m = busy(v, {}, 0);
    std::string d = m.debug();
    // Cutting at the first comma works because cpu_usage comes first in the debug text and no
    // expected digits contain a comma.
    EXPECT_EQ(d.substr(0, d.find(',')), "LoadMetrics { cpu_usage: " + want) << want;
  }
}

TEST(CapabilityForms, TimestampCarriesTheShortestExactFraction) {
  // The fraction has 3, 6 or 9 digits, the fewest that keep the nanoseconds exact. For example,
  // 500'000'000 gives .500, 120'000 gives .000120 and 1 gives .000000001, while zero gives no
  // fraction at all.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "2024-01-02T03:04:05Z"},
      {500'000'000, "2024-01-02T03:04:05.500Z"},
      {1'000, "2024-01-02T03:04:05.000001Z"},
      {1, "2024-01-02T03:04:05.000000001Z"},
      {120'000, "2024-01-02T03:04:05.000120Z"},
  };
  for (const auto& [nanos, want] : cases) {
    LoadMetrics m = busy(0.5f, {}, nanos);
    // All three written forms must carry the same timestamp text.
    EXPECT_NE(m.to_json().find("\"timestamp\":\"" + want + "\""), std::string::npos) << want;
    EXPECT_NE(m.to_doc().to_json().find("\"timestamp\":\"" + want + "\""), std::string::npos) << want;
    EXPECT_NE(m.debug().find("timestamp: " + want + " }"), std::string::npos) << want;
    // Reading back must then restore the exact nanoseconds, down to the single-nanosecond case.
    auto back = LoadMetrics::from_json(m.to_json());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, m);
  }
}

TEST(CapabilityReading, TextAndDocumentFormsReadBackEqual) {
  // The text form keeps declaration order and the document form sorts keys, yet both must parse to
  // an equal record. So reading has to match fields by key, not by position.
  const Capabilities caps[] = {Capabilities{8, 1024, {}, {}, {}}, gpu_worker()};
  for (const Capabilities& c : caps) {
    for (const std::string& text : {c.to_json(), c.to_doc().to_json()}) {
      auto back = Capabilities::from_json(text);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(*back, c);
    }
  }
  // These sit at the edges of float: a tiny 1e-5, negative zero and the largest finite float. The
  // document form writes them as long double-widened numbers that must still narrow back to the
  // same floats.
  const LoadMetrics load = busy(0.1f, {1.0f, 1e-5f, -0.0f, 3.4028235e38f}, 1);
  for (const std::string& text : {load.to_json(), load.to_doc().to_json()}) {
    auto back = LoadMetrics::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, load);
  }
}

TEST(CapabilityReading, AcceptedAlternativeForms) {
  struct Case {
    std::string text;
    Capabilities want;
  };
  // A record may also be a positional array of its fields in declaration order. Object members may
  // come in any order, unknown members are skipped whatever they hold, a nested GpuInfo may be an
  // array too, and cpu_cores takes the full 64-bit range.
  const std::vector<Case> cases = {
      {"[1, 2, [], [], []]", Capabilities{1, 2, {}, {}, {}}},
      {R"({"tags":["t"],"extra":{"x":[1,{}]},"python_envs":[],"gpus":[["g",5]],"ram_bytes":2,"cpu_cores":1})",
       Capabilities{1, 2, {{"g", 5}}, {}, {"t"}}},
      {R"({"cpu_cores":18446744073709551615,"ram_bytes":0,"gpus":[{"memory_bytes":1,"name":"n","x":null}],)"
       R"("python_envs":[],"tags":[]})",
       Capabilities{UINT64_MAX, 0, {{"n", 1}}, {}, {}}},
  };
  for (const Case& c : cases) {
    auto got = Capabilities::from_json(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(CapabilityReading, FloatsTakeAnyNumberAndTimestampsAnyOffset) {
  struct Case {
    std::string text;
    float cpu;
    int64_t secs;
    uint32_t nanos;
  };
  // Floats take any JSON number and round to the nearest float: 1e40 overflows to infinity, and
  // 16777217 (2^24 + 1) has no float, so it reads as 16777216. Timestamps take an offset and are
  // stored as UTC. Midnight is 1704067200, so +02:00 gives 1704060000 and -0130 gives 1704072600.
  // Lower-case t and z, a space with "utc", trailing spaces and more than nine fraction digits are
  // also accepted.
  const std::vector<Case> cases = {
      {R"([0,2,[],0,0,"2024-01-01T00:00:00+02:00"])", 0, 1704060000, 0},
      {R"([3,2,[],0,0,"2024-01-01 00:00:00 utc"])", 3.0f, 1704067200, 0},
      {R"([1e40,2,[],0,0,"2024-01-01t00:00:00.5z"])", kInf, 1704067200, 500'000'000},
      {R"([16777217,2,[],0,0,"2024-01-01T00:00:00-0130"])", 16777216.0f, 1704072600, 0},
      {R"([0.1,2,[],0,0,"2024-01-01T00:00:00.123456789123Z  "])", 0.1f, 1704067200, 123'456'789},
  };
  for (const Case& c : cases) {
    auto got = LoadMetrics::from_json(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(got->cpu_usage, c.cpu) << c.text;
    EXPECT_EQ(got->timestamp, (core::UtcTime{c.secs, c.nanos})) << c.text;
  }
}

TEST(CapabilityReading, FailureTexts) {
  enum Rec { Caps, Gpu, Load };
  struct Case {
    Rec rec;
    std::string text;
    std::string error;
  };
  // This timestamp is valid, so each array case fails only on the element under test.
  const std::string ts = R"("2024-01-01T00:00:00Z")";
  // Error texts are compared whole. A wrong top-level type names the record. An array that is too
  // short names the record and its field count, while one that is too long counts elements in the
  // sequence. Inside an object, the first bad value is reported where it is met, so a later
  // duplicate of the same key is never reached.
  const std::vector<Case> cases = {
      // shapes
      {Caps, "null", "invalid type: null, expected struct Capabilities"},
      {Caps, R"("abc")", "invalid type: string \"abc\", expected struct Capabilities"},
      {Gpu, "5", "invalid type: integer `5`, expected struct GpuInfo"},
      {Load, "1.5", "invalid type: floating point `1.5`, expected struct LoadMetrics"},
      {Gpu, "true", "invalid type: boolean `true`, expected struct GpuInfo"},
      {Caps, "[1, 2]", "invalid length 2, expected struct Capabilities with 5 elements"},
      {Caps, "[1, 2, [], [], [], []]", "invalid length 6, expected 5 elements in sequence"},
      {Gpu, "[]", "invalid length 0, expected struct GpuInfo with 2 elements"},
      {Gpu, R"(["a",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {Load, "[0,0,[],0,0]", "invalid length 5, expected struct LoadMetrics with 6 elements"},
      {Load, "[0,0,[],0,0," + ts + ",0]", "invalid length 7, expected 6 elements in sequence"},
      // members present or not
      {Caps, R"({"cpu_cores":1,"gpus":[],"python_envs":[]})", "missing field `ram_bytes`"},
      {Caps, R"({"cpu_cores":1,"ram_bytes":1,"gpus":[],"python_envs":[],"tags":[],"tags":[]})",
       "duplicate field `tags`"},
      {Gpu, R"({"name":"a"})", "missing field `memory_bytes`"},
      {Load, R"({"cpu_usage":0})", "missing field `memory_usage`"},
      // a bad value is reported where it stands, before a later duplicate
      {Caps, R"({"cpu_cores":-1,"cpu_cores":1})", "invalid value: integer `-1`, expected usize"},
      {Caps, R"({"cpu_cores":2.0})", "invalid type: floating point `2.0`, expected usize"},
      {Caps, R"({"cpu_cores":1,"ram_bytes":-5})", "invalid value: integer `-5`, expected u64"},
      {Caps, R"({"cpu_cores":1,"ram_bytes":"1"})", "invalid type: string \"1\", expected u64"},
      {Caps, R"({"cpu_cores":1,"ram_bytes":1,"gpus":{}})", "invalid type: map, expected a sequence"},
      {Caps, R"({"cpu_cores":1,"ram_bytes":1,"gpus":[{"name":"a"}]})", "missing field `memory_bytes`"},
      {Caps, R"({"cpu_cores":1,"ram_bytes":1,"gpus":[["a",1],null]})",
       "invalid type: null, expected struct GpuInfo"},
      {Caps, R"({"cpu_cores":1,"ram_bytes":1,"gpus":[],"python_envs":[1]})",
       "invalid type: integer `1`, expected a string"},
      {Caps, R"({"cpu_cores":1,"ram_bytes":1,"gpus":[],"python_envs":[],"tags":null})",
       "invalid type: null, expected a sequence"},
      {Gpu, R"({"name":null})", "invalid type: null, expected a string"},
      {Load, "[null,0,[],0,0," + ts + "]", "invalid type: null, expected f32"},
      {Load, "[0,true,[],0,0," + ts + "]", "invalid type: boolean `true`, expected f32"},
      {Load, R"([0,0,[0.5,"x"],0,0,)" + ts + "]", "invalid type: string \"x\", expected f32"},
      {Load, "[0,0,[],-1,0," + ts + "]", "invalid value: integer `-1`, expected usize"},
      {Load, "[0,0,[],0,0.5," + ts + "]", "invalid type: floating point `0.5`, expected usize"},
      {Load, "[0,0,[],0,0,1]", "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
      {Load, R"([0,0,[],0,0,"2024-01-01T00:00:00Z x"])", "trailing input"},
      {Load, R"([0,0,[],0,0,"2024-01-01T00:00:00"])", "premature end of input"},
      {Load, R"([0,0,[],0,0,"2024-13-01T00:00:00Z"])", "input is out of range"},
      {Load, R"([0,0,[],0,0,"2024-01-01X00:00:00Z"])", "input contains invalid characters"},
      // the scan itself
      {Caps, R"({"cpu_cores":1)", "EOF while parsing an object at line 1 column 14"},
      {Gpu, R"(["a",1] x)", "trailing characters at line 1 column 9"},
  };
  for (const Case& c : cases) {
    std::string got;
    // Each case picks its reader, since GpuInfo and LoadMetrics are checked on their own as well
    // as nested in larger records.
    switch (c.rec) {
      case Caps: got = Capabilities::from_json(c.text).error(); break;
      case Gpu: got = GpuInfo::from_json(c.text).error(); break;
      case Load: got = LoadMetrics::from_json(c.text).error(); break;
    }
    EXPECT_EQ(got, c.error) << c.text;
  }
}

// NaN is written as null, and null is not read as a float. So a record with a non-finite usage
// does not survive a round trip, and it fails with the same error a literal null gets.
TEST(CapabilityReading, NonFiniteUsageDoesNotReadBack) {
  auto back = LoadMetrics::from_json(busy(kNaN, {}, 0).to_json());
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error(), "invalid type: null, expected f32");
}

}  // namespace
}  // namespace vela::protocol
