/*
 * Tests ExecutionPlan on hand-built plans: its summary, id and depth queries, simplify, deep
 * copies and equality, the text outline, the Mermaid chart, and the JSON and MessagePack forms
 * together with what their readers accept and the exact errors they give. Short builders make one
 * value of each variant, and every_variant nests all of them for round trips. The deep-nesting
 * tests build plans 100000 levels deep and check that queries, copies, comparisons, simplify and
 * both writers complete on them, and that both readers refuse that depth. A counting streambuf
 * checks a very long outline without keeping it.
 */
#include "compiler/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace vela::compiler {
namespace {

using P = ExecutionPlan;

// One short builder per variant, so expected plans read much like their outlines.
P X(const char* id) { return P::execute(id); }
P Seq(std::vector<P> s) { return P::sequence(std::move(s)); }
P Par(std::vector<P> s) { return P::parallel(std::move(s)); }
P E() { return P::empty(); }

// A key with the given first byte, 0xab second and zeros after; for 0x12 the outline shows it as
// 12ab000000000000.
core::CacheKey key_of(uint8_t first) {
  core::CacheKey::Bytes b{};
  b[0] = first;
  b[1] = 0xab;
  return core::CacheKey(b);
}

// Cached steps default to the key starting 0x12.
P cached(const char* id, uint8_t first = 0x12) { return plan::Cached{id, key_of(first)}; }
P loop(const char* id, P body, std::optional<uint64_t> max = std::nullopt) {
  return plan::Loop{id, std::move(body), max};
}
P branch(const char* id, std::vector<plan::Arm> arms) { return plan::Branch{id, std::move(arms)}; }
P remote(const char* id, core::RemoteTarget t, P inner) { return plan::Remote{id, std::move(t), std::move(inner)}; }
P composite(std::vector<std::string> ids) { return plan::Composite{std::move(ids)}; }
P stream(std::vector<std::string> ids, uint64_t chunk) { return plan::Stream{std::move(ids), chunk}; }

// Every variant, nested.
P every_variant() {
  // Eleven counted nodes (a, c, l, x, b, r once, d1, d2, s1, s2, m), with the Empty body of m as
  // the last step.
  return Seq({X("a"), cached("c"), loop("l", Par({X("x"), E()}), 3),
              branch("b", {{"yes", remote("r", core::RemoteTarget::tag("gpu"), X("r"))}, {"no", E()}}),
              composite({"d1", "d2"}), stream({"s1", "s2"}, 1024), loop("m", E())});
}

// Each id followed by a comma, so an empty list joins to "".
std::string join(const std::vector<std::string_view>& ids) {
  std::string s;
  for (auto id : ids) s += std::string(id) + ",";
  return s;
}

// ---------------------------------------------------------------- queries

TEST(PlanQueries, CountsAndIds) {
  struct Case {
    const char* what;
    P plan;
    core::PlanSummary summary;  // nodes, cached, parallel branches
    std::optional<std::string_view> first;
    std::string ids;
  };
  // The cases show that a Remote counts its inner plan once yet lists its id twice, that parallel
  // branches are counted only for parallels outside loop bodies and arms (a nested parallel gives
  // 2, not 4), and that a first id exists only when the plan or its first step has one.
  std::vector<Case> cases = {
      {"empty", E(), {0, 0, 0}, std::nullopt, ""},
      {"cached", cached("a"), {1, 1, 0}, "a", "a,"},
      {"remote counts its inner plan once", remote("a", core::RemoteTarget::worker_id("w"), X("a")), {1, 0, 0}, "a",
       "a,a,"},
      {"nested parallel", Par({Par({X("a"), X("b")}), X("c")}), {3, 0, 2}, std::nullopt, "a,b,c,"},
      {"parallels in a sequence", Seq({Par({X("a"), X("b")}), Par({X("c"), X("d"), X("e")})}), {5, 0, 5}, std::nullopt,
       "a,b,c,d,e,"},
      {"parallel in a loop body", loop("l", Par({X("a"), cached("b")})), {3, 1, 0}, "l", "l,a,b,"},
      {"parallel in a branch arm", branch("b", {{"x", Par({X("a"), X("c")})}, {"y", cached("d")}}), {4, 1, 0}, "b",
       "b,a,c,d,"},
      {"branch without arms", branch("b", {}), {1, 0, 0}, "b", "b,"},
      {"sequence starting with a parallel", Seq({Par({X("a")}), X("b")}), {2, 0, 1}, std::nullopt, "a,b,"},
      {"sequence starting with empty", Seq({E(), X("b")}), {1, 0, 0}, std::nullopt, "b,"},
      {"empty sequence", Seq({}), {0, 0, 0}, std::nullopt, ""},
      {"composite", composite({"a", "b"}), {2, 0, 0}, "a", "a,b,"},
      {"empty stream", stream({}, 8), {0, 0, 0}, std::nullopt, ""},
      {"every variant", every_variant(), {11, 1, 0}, "a", "a,c,l,x,b,r,r,d1,d2,s1,s2,m,"},
  };
  // node_count must agree with the summary's total for every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.plan.summary(), c.summary);
    EXPECT_EQ(c.plan.node_count(), c.summary.total_nodes);
    EXPECT_EQ(c.plan.first_node_id(), c.first);
    EXPECT_EQ(join(c.plan.node_ids()), c.ids);
  }
}

// Simplify drops Empty steps and unwraps a one-step wrapper, working only through the sequences
// and parallels it reaches; for the first case the inner Seq({E()}) is itself dropped, which
// leaves the single step a.
TEST(PlanQueries, Simplify) {
  struct Case {
    const char* what;
    P in;
    P out;
  };
  std::vector<Case> cases = {
      {"empties dropped, wrapper unwrapped", Seq({E(), Seq({E()}), X("a")}), X("a")},
      {"empty parallel", Par({}), E()},
      {"nested sequences are not merged", Seq({Seq({X("a"), X("b")}), X("c")}), Seq({Seq({X("a"), X("b")}), X("c")})},
      {"loop bodies are not visited", loop("l", Seq({E()})), loop("l", Seq({E()}))},
      {"branch arms are not visited", branch("b", {{"x", Par({})}}), branch("b", {{"x", Par({})}})},
      {"order kept", Par({X("b"), E(), X("a")}), Par({X("b"), X("a")})},
  };
  for (auto& c : cases) EXPECT_EQ(P::simplify(c.in), c.out) << c.what;
}

// Changing a copy's loop body and its first step must leave the original equal to a freshly built
// plan.
TEST(PlanQueries, CopiesAreDeep) {
  P original = every_variant();
  P copy = original;
  EXPECT_EQ(copy, original);
  // steps[2] is the loop l and steps[0] the Execute of a.
  auto& steps = copy.get_if<plan::Sequence>()->steps;
  steps[2].get_if<plan::Loop>()->body = X("changed");
  steps[0].get_if<plan::Execute>()->node_id = "z";
  EXPECT_NE(copy, original);
  EXPECT_EQ(original, every_variant());
}

// ---------------------------------------------------------------- renderings

TEST(PlanRendering, Outline) {
  struct Case {
    const char* what;
    P plan;
    std::string text;
  };
  // Each level indents two spaces, an arm's plan sits two deeper than its [label] line, and a
  // Branch with no arms prints only its header. Only the remote target is quoted with escapes;
  // node ids are written as given.
  std::vector<Case> cases = {
      {"empty", E(), "Empty\n"},
      {"sequence with a parallel", Seq({X("a"), Par({X("b"), X("c")}), X("d")}),
       "Sequence:\n  Execute(a)\n  Parallel:\n    Execute(b)\n    Execute(c)\n  Execute(d)\n"},
      {"cached shows the key's display form", cached("a"), "Cached(a, 12ab000000000000)\n"},
      {"loops", Seq({loop("l", X("a")), loop("m", E(), 3)}),
       "Sequence:\n  Loop(l, max=None):\n    Execute(a)\n  Loop(m, max=Some(3)):\n    Empty\n"},
      {"branch arms", Seq({branch("b", {{"yes", Seq({X("c")})}, {"no", X("a")}}), branch("e", {})}),
       "Sequence:\n  Branch(b):\n    [yes]:\n      Sequence:\n        Execute(c)\n    [no]:\n      Execute(a)\n"
       "  Branch(e):\n"},
      {"remote quotes its target", remote("a", core::RemoteTarget::worker_id("w\"1\n"), X("a")),
       "Remote(a, target=WorkerId(\"w\\\"1\\n\")):\n  Execute(a)\n"},
      {"composite and stream", Seq({composite({"a", "b"}), composite({}), stream({}, 1024), stream({"x", "y"}, 2)}),
       "Sequence:\n  Composite[a \xe2\x86\x92 b]\n  Composite[]\n  Stream[](chunk_size=1024)\n"
       "  Stream[x \xe2\x86\x92 y](chunk_size=2)\n"},
      {"texts are written unchanged", X("a[b]{c}|\"d\" --> e"), "Execute(a[b]{c}|\"d\" --> e)\n"},
  };
  // to_string and operator<< must write the same text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.plan.to_string(), c.text) << c.what;
    std::ostringstream os;
    os << c.plan;
    EXPECT_EQ(os.str(), c.text) << c.what;
  }
  std::ostringstream deep;
  // Three levels of indent give six spaces; true means every write succeeded.
  EXPECT_TRUE(X("a").fmt_indent(deep, 3));
  EXPECT_EQ(deep.str(), "      Execute(a)\n");
}

// A stream already in a failed state makes fmt_indent return false.
TEST(PlanRendering, OutlineStopsAtTheFirstFailedWrite) {
  std::ostringstream os;
  os.setstate(std::ios::badbit);
  EXPECT_FALSE(every_variant().fmt_indent(os, 0));
}

TEST(PlanRendering, Mermaid) {
  struct Case {
    const char* what;
    P plan;
    std::string chart;  // after the header line
  };
  // The cases show that a parallel gets a fork node with an edge to each branch and no join, so
  // the next step has no incoming edge; a step after a Composite or Stream is linked from its
  // first id; after an Empty step or empty Composite the next step has no parent; forks and arms
  // draw from one counter.
  std::vector<Case> cases = {
      {"empty", E(), ""},
      {"parallel has no join", Seq({X("a"), Par({X("b"), X("c")}), X("d")}),
       "    a[a]\n    fork_0{{fork}}\n    a --> fork_0\n    b[b]\n    fork_0 --> b\n    c[c]\n    fork_0 --> c\n"
       "    d[d]\n"},
      {"linked from the first id of a composite", Seq({composite({"a", "b"}), X("c")}),
       "    a[a]\n    b[b]\n    a --> b\n    c[c]\n    a --> c\n"},
      {"after empty steps the next has no parent", Seq({E(), X("a"), composite({}), X("b"), stream({"s", "t"}, 4), X("c")}),
       "    a[a]\n    b[b]\n    s([s stream])\n    b --> s\n    t([t stream])\n    s --> t\n    c[c]\n    s --> c\n"},
      {"remote around itself", remote("a", core::RemoteTarget::tag("gpu"), X("a")),
       "    a>{a remote: Tag(\"gpu\")}]\n    a[a]\n    a --> a\n"},
      {"arms and forks share the counter",
       branch("b", {{"yes", Par({X("c"), X("d")})}, {"no", X("a")}}),
       "    b{{b}}\n    b -->|yes| arm_0[yes]\n    fork_1{{fork}}\n    arm_0 --> fork_1\n    c[c]\n    fork_1 --> c\n"
       "    d[d]\n    fork_1 --> d\n    b -->|no| arm_2[no]\n    a[a]\n    arm_2 --> a\n"},
      {"branch without arms", Seq({X("p"), branch("b", {})}), "    p[p]\n    b{{b}}\n    p --> b\n"},
      {"loops and cached", Seq({loop("l", cached("x"), 3), loop("m", E())}),
       "    l((l loop max=3))\n    x[/x cached/]\n    l --> x\n    m((m loop))\n    l --> m\n"},
  };
  // Every chart starts with the "graph TD" header line.
  for (const auto& c : cases) EXPECT_EQ(c.plan.to_mermaid(), "graph TD\n" + c.chart) << c.what;
}

// ---------------------------------------------------------------- wire forms

std::string hex(const std::string& bytes) {
  // Bytes as lowercase two-digit hex, separated by single spaces.
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Reads space-separated hex tokens back into bytes; std::stoi throws on a token that is not hex.
std::string unhex(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

TEST(PlanWire, WorkedExamples) {
  struct Case {
    P plan;
    std::string json;
    std::string msgpack;
  };
  // In the MessagePack form 81 opens a one-entry map, 9n an array of n items, c0 is nil and cd a
  // 16-bit unsigned integer, so "cd 04 00" is the chunk size 1024; struct members are written as
  // an array in field order.
  std::vector<Case> cases = {
      {E(), "\"Empty\"", "a5 45 6d 70 74 79"},
      {X("a"), R"({"Execute":{"node_id":"a"}})", "81 a7 45 78 65 63 75 74 65 91 a1 61"},
      {loop("l", E()), R"({"Loop":{"node_id":"l","body":"Empty","max_iterations":null}})",
       "81 a4 4c 6f 6f 70 93 a1 6c a5 45 6d 70 74 79 c0"},
      {stream({"a", "b"}, 1024), R"({"Stream":{"node_ids":["a","b"],"chunk_size":1024}})",
       "81 a6 53 74 72 65 61 6d 92 92 a1 61 a1 62 cd 04 00"},
      {Seq({E()}), R"({"Sequence":["Empty"]})", "81 a8 53 65 71 75 65 6e 63 65 91 a5 45 6d 70 74 79"},
  };
  // Both writers must give the exact form, and both readers must give the plan back.
  for (const auto& c : cases) {
    EXPECT_EQ(c.plan.to_json(), c.json);
    EXPECT_EQ(hex(c.plan.to_msgpack()), c.msgpack);
    auto from_json = P::from_json(c.json);
    ASSERT_TRUE(from_json.ok()) << from_json.error();
    EXPECT_EQ(from_json.value(), c.plan);
    auto from_mp = P::from_msgpack(unhex(c.msgpack));
    ASSERT_TRUE(from_mp.ok()) << from_mp.error();
    EXPECT_EQ(from_mp.value(), c.plan);
  }
}

TEST(PlanWire, EveryVariantReadsBackFromBothForms) {
  P p = every_variant();
  // Keys are written as 32 numbers, a missing maximum as null, arms as [name, plan] pairs and
  // targets as one-key maps.
  EXPECT_EQ(p.to_json(),
            R"({"Sequence":[{"Execute":{"node_id":"a"}},{"Cached":{"node_id":"c","key":[18,171,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}},)"
            R"({"Loop":{"node_id":"l","body":{"Parallel":[{"Execute":{"node_id":"x"}},"Empty"]},"max_iterations":3}},)"
            R"({"Branch":{"node_id":"b","arms":[["yes",{"Remote":{"node_id":"r","target":{"Tag":"gpu"},"plan":{"Execute":{"node_id":"r"}}}}],["no","Empty"]]}},)"
            R"({"Composite":{"node_ids":["d1","d2"]}},{"Stream":{"node_ids":["s1","s2"],"chunk_size":1024}},)"
            R"({"Loop":{"node_id":"m","body":"Empty","max_iterations":null}}]})");
  auto j = P::from_json(p.to_json());
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ(j.value(), p);
  auto m = P::from_msgpack(p.to_msgpack());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m.value(), p);
  // Keys and long lists take their 16-bit headers.
  EXPECT_NE(hex(cached("c").to_msgpack()).find("92 a1 63 dc 00 20 12 cc ab 00"), std::string::npos);
}

// The variant names every unknown-variant error lists; their positions are the indexes the
// MessagePack reader accepts.
const char* kPlanNames =
    "one of `Sequence`, `Parallel`, `Execute`, `Cached`, `Loop`, `Branch`, `Remote`, `Composite`, `Stream`, `Empty`";

TEST(PlanWire, JsonReaderAcceptsAlternatives) {
  struct Case {
    const char* json;
    P plan;
  };
  // A unit variant may be a one-key map with null or {}; struct content may be an array in field
  // order or a map in any order; unknown members, including ones differing only in case, are
  // skipped; a missing max_iterations reads as none.
  std::vector<Case> cases = {
      {R"({"Empty":null})", E()},
      {R"({"Empty":{}})", E()},
      {R"({"Execute":["a"]})", X("a")},
      {R"({"Execute":{"node_id":"a","extra":[1,{"x":null}],"Node_id":5}})", X("a")},
      {R"({"Loop":{"body":"Empty","node_id":"l"}})", loop("l", E())},
      {R"({"Loop":["l","Empty",null]})", loop("l", E())},
      {R"({"Loop":{"node_id":"l","body":"Empty","max_iterations":7}})", loop("l", E(), 7)},
      {R"({"Sequence":[]})", Seq({})},
      {R"({"Branch":{"node_id":"b","arms":[]}})", branch("b", {})},
      {R"({"Composite":[[]]})", composite({})},
      {R"({"Stream":{"node_ids":["a"],"chunk_size":0}})", stream({"a"}, 0)},
      {R"({"Remote":["r",{"WorkerId":"w"},{"Loop":["l","Empty",1]}]})",
       remote("r", core::RemoteTarget::worker_id("w"), loop("l", E(), 1))},
  };
  for (const auto& c : cases) {
    auto r = P::from_json(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    EXPECT_EQ(r.value(), c.plan) << c.json;
  }
}

TEST(PlanWire, JsonReaderErrors) {
  struct Case {
    const char* json;
    std::string error;
  };
  // The map must have exactly one key and variant names are case-sensitive. Arrays are checked for
  // length, with the error for too few elements worded differently from the one for too many.
  // Members may appear once, missing ones are reported in field order, and numeric fields need
  // non-negative integers.
  std::vector<Case> cases = {
      {"[]", "invalid type: sequence, expected string or map"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Execute":{"node_id":"a"},"Empty":null})", "invalid value: map, expected map with a single key"},
      {"\"execute\"", std::string("unknown variant `execute`, expected ") + kPlanNames},
      {R"({"Nope":null})", std::string("unknown variant `Nope`, expected ") + kPlanNames},
      {"\"Execute\"", "invalid type: unit variant, expected struct variant"},
      {"\"Sequence\"", "invalid type: unit variant, expected newtype variant"},
      {R"({"Sequence":{}})", "invalid type: map, expected a sequence"},
      {R"({"Parallel":[5]})", "invalid type: integer `5`, expected string or map"},
      {R"({"Empty":[]})", "invalid type: sequence, expected unit"},
      {R"({"Empty":false})", "invalid type: boolean `false`, expected unit"},
      {R"({"Cached":null})", "invalid type: null, expected struct variant"},
      {R"({"Execute":"a"})", "invalid type: string \"a\", expected struct variant"},
      {R"({"Execute":[]})", "invalid length 0, expected struct variant ExecutionPlan::Execute with 1 element"},
      {R"({"Execute":["a","b"]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"Cached":["a"]})", "invalid length 1, expected struct variant ExecutionPlan::Cached with 2 elements"},
      {R"({"Loop":["l","Empty"]})", "invalid length 2, expected struct variant ExecutionPlan::Loop with 3 elements"},
      {R"({"Branch":["b"]})", "invalid length 1, expected struct variant ExecutionPlan::Branch with 2 elements"},
      {R"({"Remote":["r"]})", "invalid length 1, expected struct variant ExecutionPlan::Remote with 3 elements"},
      {R"({"Composite":[]})", "invalid length 0, expected struct variant ExecutionPlan::Composite with 1 element"},
      {R"({"Stream":[[]]})", "invalid length 1, expected struct variant ExecutionPlan::Stream with 2 elements"},
      {R"({"Stream":[[],1,2]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"Execute":{"node_id":"a","node_id":"a"}})", "duplicate field `node_id`"},
      {R"({"Cached":{"node_id":"a"}})", "missing field `key`"},
      {R"({"Cached":{}})", "missing field `node_id`"},
      {R"({"Execute":{"node_id":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"Composite":{"node_ids":"a"}})", "invalid type: string \"a\", expected a sequence"},
      {R"({"Composite":{"node_ids":["a",1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"Branch":{"node_id":"b","arms":{}}})", "invalid type: map, expected a sequence"},
      {R"({"Branch":{"node_id":"b","arms":[{"x":"Empty"}]}})", "invalid type: map, expected a tuple of size 2"},
      {R"({"Branch":{"node_id":"b","arms":[[]]}})", "invalid length 0, expected a tuple of size 2"},
      {R"({"Branch":{"node_id":"b","arms":[["x"]]}})", "invalid length 1, expected a tuple of size 2"},
      {R"({"Branch":{"node_id":"b","arms":[[1]]}})", "invalid type: integer `1`, expected a string"},
      {R"({"Branch":{"node_id":"b","arms":[["x","Empty",1]]}})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"Stream":{"node_ids":[],"chunk_size":-1}})", "invalid value: integer `-1`, expected usize"},
      {R"({"Stream":{"node_ids":[],"chunk_size":1.5}})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"Loop":{"node_id":"l","body":"Empty","max_iterations":"3"}})", "invalid type: string \"3\", expected usize"},
      {R"({"Loop":{"node_id":"l","body":"Empty","max_iterations":-2}})", "invalid value: integer `-2`, expected usize"},
      {R"({"Loop":{"node_id":"l","body":"Bad","max_iterations":1}})", std::string("unknown variant `Bad`, expected ") + kPlanNames},
      {R"({"Remote":{"node_id":"r","target":"Tag","plan":"Empty"}})", "invalid type: unit variant, expected newtype variant"},
      {R"({"Remote":{"node_id":"r","target":{"Tag":1},"plan":"Empty"}})", "invalid type: integer `1`, expected a string"},
      {R"({"Cached":{"node_id":"a","key":[1,2]}})", "invalid length 2, expected an array of length 32"},
      {R"({"Cached":{"node_id":"a","key":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}})",
       "invalid length 33, expected 32 elements in sequence"},
  };
  // Each input must fail with exactly this message.
  for (const auto& c : cases) {
    auto r = P::from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(PlanWire, MessagePackReader) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<P> plan;  // or the error
    std::string error;
  };
  // A one-entry map keyed by Execute's name; cases append its content after it.
  const std::string execute = "81 a7 45 78 65 63 75 74 65 ";
  // Variant position 2 is Execute, the third name in kPlanNames. Positions are taken as a fixint,
  // uint 8 or uint 64 but not as uint 16 or negative; names may come as bin, and an invalid UTF-8
  // name is shown lossily in the error. Members may be keyed by name or position, unknown
  // positions are skipped, and strings may come as UTF-8 bin.
  std::vector<Case> cases = {
      {"variant by position", "81 02 91 a1 61", X("a"), ""},
      {"variant position as uint 8", "81 cc 02 91 a1 61", X("a"), ""},
      {"variant position as uint 64", "81 cf 00 00 00 00 00 00 00 02 91 a1 61", X("a"), ""},
      {"variant position too large", "81 0a 91 a1 61", std::nullopt,
       "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"variant position as uint 16", "81 cd 00 02 91 a1 61", std::nullopt,
       "invalid type: integer `2`, expected variant identifier"},
      {"variant position negative", "81 ff 91 a1 61", std::nullopt, "invalid type: integer `-1`, expected variant identifier"},
      {"variant name as bin", "81 c4 07 45 78 65 63 75 74 65 91 a1 61", X("a"), ""},
      {"unknown bin name, lossy", "81 c4 02 45 ff 91 a1 61", std::nullopt,
       std::string("unknown variant `E\xef\xbf\xbd`, expected ") + kPlanNames},
      {"bare bin is no plan", "c4 05 45 6d 70 74 79", std::nullopt, "invalid type: byte array, expected string or map"},
      {"named members", execute + "81 a7 6e 6f 64 65 5f 69 64 a1 61", X("a"), ""},
      {"member by position", execute + "81 00 a1 61", X("a"), ""},
      {"unknown member position skipped", execute + "82 05 c0 00 a1 61", X("a"), ""},
      {"member position as uint 16", execute + "81 cd 00 00 a1 61", std::nullopt,
       "invalid type: integer `0`, expected field identifier"},
      {"member key of another kind", execute + "81 c3 a1 61", std::nullopt,
       "invalid type: boolean `true`, expected field identifier"},
      {"member given twice by name and position", execute + "82 a7 6e 6f 64 65 5f 69 64 a1 61 00 a1 62", std::nullopt,
       "duplicate field `node_id`"},
      {"text as bin", execute + "91 c4 01 61", X("a"), ""},
      {"text as bin that is not UTF-8", execute + "91 c4 01 ff", std::nullopt,
       "invalid value: byte array, expected a string"},
      {"nil content", "81 a6 43 61 63 68 65 64 c0", std::nullopt, "invalid type: unit value, expected struct variant"},
      {"empty as nil", "81 a5 45 6d 70 74 79 c0", E(), ""},
      {"empty with a sequence", "81 a5 45 6d 70 74 79 90", std::nullopt, "invalid type: sequence, expected unit"},
      {"chunk size of any width", "81 a6 53 74 72 65 61 6d 92 90 cd 00 05", stream({}, 5), ""},
      {"negative chunk size", "81 a6 53 74 72 65 61 6d 92 90 ff", std::nullopt,
       "invalid value: integer `-1`, expected usize"},
  };
  // A case gives either the plan expected or the exact error.
  for (const auto& c : cases) {
    auto r = P::from_msgpack(unhex(c.bytes));
    if (c.plan) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(r.value(), *c.plan) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

// ---------------------------------------------------------------- deep nesting

enum class Nest { Loop, Branch, Sequence, Remote, Parallel };

// `levels` levels of one kind, each holding the next, around Execute(leaf);
// built without recursion and without copying the plan held.
P nested(Nest kind, size_t levels, const char* leaf = "x") {
  // Built from the leaf outward, moving the plan into each new wrapper; levels counts the leaf, so
  // L levels mean L-1 wrappers and depth() of L.
  P p = X(leaf);
  for (size_t k = 1; k < levels; ++k) {
    switch (kind) {
      case Nest::Loop: p = loop("l", std::move(p)); break;
      case Nest::Branch: {
        std::vector<plan::Arm> arms;
        arms.push_back(plan::Arm{"go", std::move(p)});
        p = branch("b", std::move(arms));
        break;
      }
      case Nest::Sequence: {
        std::vector<P> steps;
        steps.push_back(std::move(p));
        p = Seq(std::move(steps));
        break;
      }
      case Nest::Remote: p = remote("r", core::RemoteTarget::tag("gpu"), std::move(p)); break;
      case Nest::Parallel: {
        std::vector<P> branches;
        branches.push_back(std::move(p));
        // Each parallel level adds a sibling y after the nested plan, so L levels hold L nodes and
        // L ids.
        branches.push_back(X("y"));
        p = Par(std::move(branches));
        break;
      }
    }
  }
  return p;
}

// The text a form gives one level around the leaf's own text: what comes
// before and after the nested plan.
std::pair<std::string, std::string> wrapping(const std::string& two_levels, const std::string& leaf) {
  // Splits the two-level form at the first occurrence of the leaf's text, giving one wrapper's
  // prefix and suffix.
  const size_t at = two_levels.find(leaf);
  return {two_levels.substr(0, at), two_levels.substr(at + leaf.size())};
}

std::string repeated(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t k = 0; k < n; ++k) out += s;
  return out;
}

// What a plan of one nesting kind must report at L levels.
struct DeepCase {
  const char* what;
  Nest kind;
  uint64_t nodes;           // node_count at L levels
  std::optional<std::string_view> first;
  uint64_t ids;             // number of node ids
  uint64_t parallel_branches;
  bool simplifies_to_leaf;  // else simplify leaves it as it is
  std::function<uint64_t(uint64_t)> mermaid_lines;  // header included
  std::string mermaid_tail;
};

// Line counts: L-1 loops give 1 header, 1 line for the outer loop and 2 for each later level, so
// 2L; branches add an arm line per level for 3L-1. Nested sequences simplify to x alone, while a
// chain of Remote steps counts as 1 node. The last arm takes counter L-2, since the outermost
// branch takes 0, and the last parallel line is the outermost fork's edge to y, written after
// everything it holds.
std::vector<DeepCase> deep_cases(uint64_t L) {
  return {
      {"loops", Nest::Loop, L, "l", L, 0, false, [](uint64_t n) { return 2 * n; }, "    x[x]\n    l --> x\n"},
      {"branches", Nest::Branch, L, "b", L, 0, false, [](uint64_t n) { return 3 * n - 1; },
       "    b -->|go| arm_" + std::to_string(L - 2) + "[go]\n    x[x]\n    arm_" + std::to_string(L - 2) + " --> x\n"},
      {"sequences", Nest::Sequence, 1, "x", 1, 0, true, [](uint64_t) { return uint64_t{2}; }, "    x[x]\n"},
      {"remote steps", Nest::Remote, 1, "r", L, 0, false, [](uint64_t n) { return 2 * n; }, "    x[x]\n    r --> x\n"},
      {"parallels", Nest::Parallel, L, std::nullopt, L, 2, false, [](uint64_t n) { return 4 * n - 2; },
       "    y[y]\n    fork_0 --> y\n"},
  };
}

// Number of newline characters.
size_t line_count(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(DeepPlans, WalksCopiesAndFormsNeedNoStackOfTheirOwn) {
  // Deep enough that a walk recursing once per level would be likely to exhaust a normal thread
  // stack.
  constexpr uint64_t L = 100000;
  for (const auto& c : deep_cases(L)) {
    SCOPED_TRACE(c.what);
    const P p = nested(c.kind, L);
    EXPECT_EQ(p.depth(), L);
    EXPECT_EQ(p.summary(), (core::PlanSummary{c.nodes, 0, c.parallel_branches}));
    EXPECT_EQ(p.first_node_id(), c.first);
    const auto ids = p.node_ids();
    ASSERT_EQ(ids.size(), c.ids);
    EXPECT_EQ(ids.back(), c.kind == Nest::Parallel ? "y" : "x");

    // Copies and comparisons reach the bottom.
    P copy = p;
    EXPECT_EQ(copy, p);
    // Differs from p only at the leaf, at the bottom.
    EXPECT_NE(nested(c.kind, L, "z"), p);
    // Assigning a small plan over the deep copy also has to release all of the deep one.
    copy = nested(c.kind, 3);
    EXPECT_EQ(copy.depth(), 3u);

    if (c.simplifies_to_leaf)
      EXPECT_EQ(P::simplify(p), X("x"));
    else
      EXPECT_EQ(P::simplify(p), p);

    const std::string mermaid = p.to_mermaid();
    EXPECT_EQ(line_count(mermaid), c.mermaid_lines(L));
    ASSERT_GE(mermaid.size(), c.mermaid_tail.size());
    EXPECT_EQ(mermaid.substr(mermaid.size() - c.mermaid_tail.size()), c.mermaid_tail);
    // The counts hold for a small plan checked by hand as well.
    EXPECT_EQ(line_count(nested(c.kind, 3).to_mermaid()), c.mermaid_lines(3));

    // Both forms nest level by level; their readers refuse such depth.
    const std::string leaf_json = X("x").to_json();
    const auto [jb, ja] = wrapping(nested(c.kind, 2).to_json(), leaf_json);
    // The whole form is L-1 wrapper prefixes, the leaf, then L-1 suffixes.
    EXPECT_EQ(p.to_json(), repeated(jb, L - 1) + leaf_json + repeated(ja, L - 1));
    const std::string leaf_mp = X("x").to_msgpack();
    const auto [mb, ma] = wrapping(nested(c.kind, 2).to_msgpack(), leaf_mp);
    EXPECT_EQ(p.to_msgpack(), repeated(mb, L - 1) + leaf_mp + repeated(ma, L - 1));
    // Both readers refuse this depth, with these errors.
    EXPECT_THAT(P::from_json(p.to_json()).error(), testing::StartsWith("recursion limit exceeded"));
    EXPECT_EQ(P::from_msgpack(p.to_msgpack()).error(), "depth limit exceeded");
  }
}

// Counts what is written and keeps the last two lines.
class TailSink : public std::streambuf {
 public:
  // size counts every character written; before_last and last hold the two most recent complete
  // lines.
  uint64_t size = 0;
  std::string before_last, last;

 protected:
  // With no put area set, every character reaches overflow; eof is only a flush request and adds
  // nothing.
  int_type overflow(int_type ch) override {
    if (ch == traits_type::eof()) return 0;
    ++size;
    line_.push_back(static_cast<char>(ch));
    // A newline completes the current line and shifts the last two lines down by one.
    if (ch == '\n') {
      before_last = std::move(last);
      last = std::move(line_);
      line_.clear();
    }
    return ch;
  }

 private:
  // Characters of the line not yet ended.
  std::string line_;
};

TEST(DeepPlans, OutlineOfTenThousandLevels) {
  constexpr uint64_t L = 10000;
  struct Case {
    const char* what;
    Nest kind;
    uint64_t size;
    std::string tail;
  };
  // Level k (from 0) of a loop chain is indented 2k; of a branch chain 4k,
  // with its arm line 2 deeper.
  uint64_t loops = 0, branches = 0;
  // Each of the L-1 wrappers adds its header indented 2k for loops, or for branches its header at
  // 4k and its "[go]" line at 4k+2. For L = 2 the loop total is 19 for the header, then 2 + 11 for
  // the leaf line, 32 in all.
  for (uint64_t k = 0; k + 1 < L; ++k) {
    loops += 2 * k + std::string("Loop(l, max=None):\n").size();
    branches += 4 * k + std::string("Branch(b):\n").size() + 4 * k + std::string("  [go]:\n").size();
  }
  // The leaf sits at the indent of level L-1.
  loops += 2 * (L - 1) + std::string("Execute(x)\n").size();
  branches += 4 * (L - 1) + std::string("Execute(x)\n").size();
  // The last two lines: the innermost wrapper's last line, then the leaf.
  std::vector<Case> cases = {
      {"loops", Nest::Loop, loops,
       std::string(2 * (L - 2), ' ') + "Loop(l, max=None):\n" + std::string(2 * (L - 1), ' ') + "Execute(x)\n"},
      {"branches", Nest::Branch, branches,
       std::string(4 * (L - 2), ' ') + "  [go]:\n" + std::string(4 * (L - 1), ' ') + "Execute(x)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const P p = nested(c.kind, L);
    TailSink sink;
    std::ostream os(&sink);
    // true means every character was accepted by the sink.
    EXPECT_TRUE(p.fmt_indent(os, 0));
    EXPECT_EQ(sink.size, c.size);
    EXPECT_EQ(sink.before_last + sink.last, c.tail);
  }
}

}  // namespace
}  // namespace vela::compiler
