/*
 * Tests the wire forms of the remote-plan payload types: the base64 codec, SerializedFilter,
 * ExecutionMode and SerializedPlan, each written to and read from JSON and MessagePack. Each type
 * gets three kinds of check: golden output compared byte for byte, reads of every accepted shape
 * and default, and refusals whose exact error text is compared. Every golden value is also read
 * back and compared with the value it came from. MessagePack expectations are written as spaced
 * hex with quoted text and compared through hexs, so a mismatch shows readable bytes. The
 * json_error and msgpack_error helpers turn any read into one string, so a refusal case is a
 * single comparison.
 */
#include "protocol/payload.h"

#include <gtest/gtest.h>

#include <cmath>

#include "protocol/wire.h"
#include "wire_support.h"

namespace vela::protocol {
namespace {

using compiler::ExecutionPlan;
using core::DataRef;
using core::Doc;
using core::Value;
using testing::bytes;
using testing::hexs;

// Returns the read's error text, or "read as" plus the value's JSON when the read unexpectedly
// succeeds, so a failed expectation shows what was accepted instead.
template <class T>
std::string json_error(std::string_view text) {
  auto r = T::from_json(text);
  return r.ok() ? "read as " + r.value().to_json() : r.error();
}

// Same as json_error for MessagePack input; a wrongly accepted value is still shown as JSON
// because that is the readable form.
template <class T>
std::string msgpack_error(std::string_view b) {
  auto r = T::from_msgpack(b);
  return r.ok() ? "read as " + r.value().to_json() : r.error();
}

// ---------------------------------------------------------------- base64

TEST(Base64, EncodesAndDecodesStandardPaddedText) {
  // The raw lengths 0 to 4 cover every remainder of a 3-byte group, and so zero, one and two
  // padding symbols; fb ff bf yields the two non-alphanumeric symbols of the standard alphabet.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> pairs = {
      {{}, ""}, {{0}, "AA=="}, {{0, 1}, "AAE="}, {{0, 1, 2}, "AAEC"}, {{0, 1, 2, 3}, "AAECAw=="},
      {{0xfb, 0xff, 0xbf}, "+/+/"}, {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"}};
  for (const auto& [raw, text] : pairs) {
    EXPECT_EQ(wire::base64_encode(raw), text);
    auto back = wire::base64_decode(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    EXPECT_EQ(back.value(), raw) << text;
  }
}

// Padding is required, so unpadded text is refused rather than completed; a last group of two or
// three symbols reports padding, while a single extra symbol reports the length.
TEST(Base64, StrictDecodingRefusesWithTheFirstFault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AA", "Invalid padding"},
      {"AAE", "Invalid padding"},
      {"AA=", "Invalid padding"},
      {"A===", "Invalid symbol 61, offset 1."},
      {"=AAA", "Invalid symbol 61, offset 0."},
      {"AAAAA", "Invalid input length: 5"},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"AAF=", "Invalid last symbol 70, offset 2."},
      {"AA==AA==", "Invalid symbol 61, offset 2."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"AAEC\n", "Invalid symbol 10, offset 4."},
      {"A AA ", "Invalid symbol 32, offset 4."},  // the last byte is checked first
      {"AA ECAAA", "Invalid symbol 32, offset 2."},
      {"AAAA=", "Invalid symbol 61, offset 4."},
      {"AAA-", "Invalid symbol 45, offset 3."},
      {"AAAA\xc3\xa9", "Invalid symbol 195, offset 4."},
  };
  // Offsets count bytes, not characters, which is why the multi-byte tail is reported at offset 4
  // by its first byte value 195.
  for (const auto& [text, msg] : cases) {
    auto r = wire::base64_decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), msg) << text;
  }
}

// ---------------------------------------------------------------- SerializedFilter

SerializedFilter scaler() {
  SerializedFilter f;
  f.node_id = "scaler";
  f.requirements = {"numpy"};
  f.trainable = true;
  return f;
}

// The JSON form names every field, while the MessagePack form carries the same values in field
// order with no names; in both, pickled_filter travels as base64 text, never as raw bytes.
TEST(SerializedFilter, WritesGoldenForms) {
  EXPECT_EQ(scaler().to_json(),
            R"({"node_id":"scaler","pickled_filter":"","state":null,"requirements":["numpy"],"trainable":true})");
  EXPECT_EQ(hexs(scaler().to_msgpack()), hexs(bytes("95 a6 'scaler' a0 c0 91 a5 'numpy' c3")));
  SerializedFilter g;
  g.node_id = "a";
  g.pickled_filter = {0, 1, 2};
  // A Bytes state is written as an adjacently tagged value, type name plus data, in both
  // encodings.
  g.state = Value::bytes({9});
  EXPECT_EQ(g.to_json(),
            R"({"node_id":"a","pickled_filter":"AAEC","state":{"type":"Bytes","data":[9]},"requirements":[],"trainable":false})");
  EXPECT_EQ(hexs(g.to_msgpack()), hexs(bytes("95 a1 'a' a4 'AAEC' 92 a5 'Bytes' 91 09 90 c2")));
  // Each golden value must read back equal in both encodings, so writer and reader cannot drift
  // apart.
  for (const auto& f : {scaler(), g}) {
    EXPECT_EQ(SerializedFilter::from_json(f.to_json()).value(), f);
    EXPECT_EQ(SerializedFilter::from_msgpack(f.to_msgpack()).value(), f);
  }
}

// state, requirements and trainable are optional and take null, empty and false; node_id and
// pickled_filter are required.
TEST(SerializedFilter, ReadsDefaultsAndEveryShape) {
  SerializedFilter want;
  want.node_id = "a";
  want.pickled_filter = {0, 1, 2};
  // A sequence may stop after its third or fourth element, unknown keys are skipped whatever their
  // value, and keys may come in any order.
  const std::vector<std::string> json = {
      R"({"node_id":"a","pickled_filter":"AAEC"})",
      R"(["a","AAEC",null])",
      R"(["a","AAEC",null,[]])",
      R"({"pickled_filter":"AAEC","state":null,"other":{"x":[1]},"node_id":"a"})",
      R"({"node_id":"a","pickled_filter":"AAEC","requirements":[],"trainable":false})",
  };
  for (const auto& t : json) {
    auto r = SerializedFilter::from_json(t);
    ASSERT_TRUE(r.ok()) << t << ": " << r.error();
    EXPECT_EQ(r.value(), want) << t;
  }
  // A MessagePack map may name fields by position as well as by name, and a text field may arrive
  // as bin.
  const std::vector<std::string> msgpack = {
      "82 a7 'node_id' a1 'a' ae 'pickled_filter' a4 'AAEC'",
      // Positions as keys, the base64 text as bin, the node id as bin.
      "82 00 c4 01 'a' 01 c4 04 'AAEC'",
      "83 cc 01 a4 'AAEC' cf 00 00 00 00 00 00 00 00 a1 'a' 09 c3",
      "93 a1 'a' a4 'AAEC' c0",
  };
  for (const auto& b : msgpack) {
    auto r = SerializedFilter::from_msgpack(bytes(b));
    ASSERT_TRUE(r.ok()) << b << ": " << r.error();
    EXPECT_EQ(r.value(), want) << b;
  }
}

// Required fields are reported in declaration order, so an empty object names node_id first, and a
// repeated field is refused even when both values agree.
TEST(SerializedFilter, RefusesBadInputWithItsText) {
  // Sequences shorter than three elements report the struct's full five-element count; a longer
  // one reports the count the sequence should have had.
  const std::vector<std::pair<std::string, std::string>> json = {
      {R"("a")", "invalid type: string \"a\", expected struct SerializedFilter"},
      {R"({"pickled_filter":"AAEC"})", "missing field `node_id`"},
      {R"({"node_id":"a"})", "missing field `pickled_filter`"},
      {R"({})", "missing field `node_id`"},
      {R"({"node_id":"a","node_id":"b","pickled_filter":""})", "duplicate field `node_id`"},
      {R"({"node_id":"a","pickled_filter":"","trainable":true,"trainable":true})", "duplicate field `trainable`"},
      {R"([])", "invalid length 0, expected struct SerializedFilter with 5 elements"},
      {R"(["a"])", "invalid length 1, expected struct SerializedFilter with 5 elements"},
      {R"(["a","AAEC"])", "invalid length 2, expected struct SerializedFilter with 5 elements"},
      {R"(["a","AAEC",null,[],true,1])", "invalid length 6, expected 5 elements in sequence"},
      {R"({"node_id":1,"pickled_filter":""})", "invalid type: integer `1`, expected a string"},
      {R"({"node_id":"a","pickled_filter":[0]})", "invalid type: sequence, expected a string"},
      {R"({"node_id":"a","pickled_filter":"","requirements":null})", "invalid type: unit value, expected a sequence"},
      {R"({"node_id":"a","pickled_filter":"","requirements":["x",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"node_id":"a","pickled_filter":"","trainable":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"node_id":"a","pickled_filter":"","state":5})",
       "invalid type: integer `5`, expected adjacently tagged enum Value"},
      // The decoder's message is the whole failure.
      {R"({"node_id":"a","pickled_filter":"AB=="})", "Invalid last symbol 66, offset 1."},
      {R"({"node_id":"a","pickled_filter":"AAEC\n"})", "Invalid symbol 10, offset 4."},
  };
  for (const auto& [in, err] : json) EXPECT_EQ(json_error<SerializedFilter>(in), err) << in;
  // A bin in the pickled_filter slot is read as text first: bytes that cannot be text are refused
  // as a byte array, while text bytes go on to the base64 decoder, which refuses byte 0 at offset
  // 0.
  const std::vector<std::pair<std::string, std::string>> msgpack = {
      // Raw pickled bytes in a bin are not base64 text.
      {"92 a1 'a' c4 02 80 81", "invalid value: byte array, expected a string"},
      {"92 a1 'a' c4 03 00 01 02", "Invalid symbol 0, offset 0."},
      {"82 c2 a1 'a' 01 a0", "invalid type: boolean `false`, expected field identifier"},
      {"95 a1 'a' a0 c0 90 01", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& [in, err] : msgpack) EXPECT_EQ(msgpack_error<SerializedFilter>(bytes(in)), err) << in;
}

// ---------------------------------------------------------------- ExecutionMode

TEST(ExecutionMode, WritesGoldenFormsAndLogText) {
  // One case holds a mode with its JSON, its spaced-hex MessagePack and its one-line log text.
  struct Case {
    ExecutionMode mode;
    std::string json, msgpack, log;
  };
  // Forward is a bare variant name; Fit is a single-key map whose payload holds y then batch_size,
  // and 70000 takes a wider MessagePack integer than 32 does.
  const std::vector<Case> cases = {
      {ExecutionMode::forward(), R"("Forward")", "a7 'Forward'", "Forward"},
      {ExecutionMode::fit(std::nullopt, 32), R"({"Fit":{"y":null,"batch_size":32}})", "81 a3 'Fit' 92 c0 20",
       "Fit { y: None, batch_size: Some(32) }"},
      {ExecutionMode::fit(Value::tensor({1}, {1}), std::nullopt),
       R"({"Fit":{"y":{"type":"Tensor","data":{"values":[1.0],"shape":[1]}},"batch_size":null}})",
       "81 a3 'Fit' 92 92 a6 'Tensor' 92 91 cb 3f f0 00 00 00 00 00 00 91 01 c0",
       "Fit { y: Some(Tensor(shape=[1])), batch_size: None }"},
      {ExecutionMode::fit(std::nullopt, 70000), R"({"Fit":{"y":null,"batch_size":70000}})",
       "81 a3 'Fit' 92 c0 ce 00 01 11 70", "Fit { y: None, batch_size: Some(70000) }"},
  };
  // Each case checks the mode both ways in both encodings and also its log text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.mode.to_json(), c.json);
    EXPECT_EQ(hexs(c.mode.to_msgpack()), hexs(bytes(c.msgpack)));
    EXPECT_EQ(c.mode.log_text(), c.log);
    EXPECT_EQ(ExecutionMode::from_json(c.json).value(), c.mode) << c.json;
    EXPECT_EQ(ExecutionMode::from_msgpack(bytes(c.msgpack)).value(), c.mode) << c.msgpack;
  }
  // Labels are the user's data: a log line shows their shape or count only.
  const std::vector<std::pair<Value, std::string>> labels = {
      {Value::tensor(std::vector<double>(6, 7.5), {3, 2}), "Tensor(shape=[3, 2])"},
      {Value::json(core::Doc::from_json("[17, 23, 42]").value()), "Json(array, len=3)"},
      {Value::json(core::Doc::from_json(R"({"a": 17, "b": 23})").value()), "Json(object, len=2)"},
      {Value::json(core::Doc::str("secret")), "Json(string)"},
      {Value::bytes({17, 23}), "Bytes(len=2)"},
  };
  // Each label kind is summarised by kind plus shape, container kind and length, or byte count; a
  // string shows no length, and no element value ever appears.
  for (const auto& [y, shown] : labels) {
    EXPECT_EQ(ExecutionMode::fit(y, std::nullopt).log_text(), "Fit { y: Some(" + shown + "), batch_size: None }");
  }
}

// Forward accepts a bare name, a null payload or an empty map; Fit accepts a map or a one- or
// two-element sequence, and missing fields become none.
TEST(ExecutionMode, ReadsEveryAcceptedShape) {
  const auto fwd = ExecutionMode::forward();
  const auto bare_fit = ExecutionMode::fit(std::nullopt, std::nullopt);
  const std::vector<std::pair<std::string, ExecutionMode>> json = {
      {R"("Forward")", fwd},
      {R"({"Forward":null})", fwd},
      {R"({"Forward":{}})", fwd},
      {R"({"Fit":{}})", bare_fit},
      {R"({"Fit":[null]})", bare_fit},
      {R"({"Fit":[null,0]})", ExecutionMode::fit(std::nullopt, 0)},
      {R"({"Fit":{"batch_size":7,"extra":[1],"y":{"type":"Empty"}}})", ExecutionMode::fit(Value(), 7)},
  };
  for (const auto& [in, want] : json) {
    auto r = ExecutionMode::from_json(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error();
    EXPECT_EQ(r.value(), want) << in;
  }
  // In MessagePack the variant key may also be its index or a bin name, and Fit's payload may be a
  // map keyed by field position.
  const std::vector<std::pair<std::string, ExecutionMode>> msgpack = {
      {"81 a3 'Fit' 91 c0", bare_fit},
      {"81 01 c0", fwd},
      {"81 cc 01 80", fwd},
      {"81 c4 07 'Forward' c0", fwd},
      {"81 00 82 01 d1 00 0c 05 c3", ExecutionMode::fit(std::nullopt, 12)},
      {"81 a3 'Fit' 92 c0 cf 00 00 00 00 00 00 00 0c", ExecutionMode::fit(std::nullopt, 12)},
  };
  for (const auto& [in, want] : msgpack) {
    auto r = ExecutionMode::from_msgpack(bytes(in));
    ASSERT_TRUE(r.ok()) << in << ": " << r.error();
    EXPECT_EQ(r.value(), want) << in;
  }
}

// Fit must carry a struct-shaped payload and Forward must carry nothing; variant names are case
// sensitive and the outer map must hold exactly one key.
TEST(ExecutionMode, RefusesBadInputWithItsText) {
  const std::vector<std::pair<std::string, std::string>> json = {
      {R"({"Forward":[]})", "invalid type: sequence, expected unit"},
      {R"({"Forward":1})", "invalid type: integer `1`, expected unit"},
      {R"("Fit")", "invalid type: unit variant, expected struct variant"},
      {R"({"Fit":null})", "invalid type: unit value, expected struct variant"},
      {R"({"Fit":"x"})", "invalid type: string \"x\", expected struct variant"},
      {R"({"Fit":[]})", "invalid length 0, expected struct variant ExecutionMode::Fit with 2 elements"},
      {R"({"Fit":[null,1,2]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"Fit":{"y":null,"y":null}})", "duplicate field `y`"},
      {R"({"Fit":{"batch_size":1,"batch_size":1}})", "duplicate field `batch_size`"},
      {R"({"Fit":{"batch_size":-1}})", "invalid value: integer `-1`, expected usize"},
      {R"({"Fit":{"batch_size":32.0}})", "invalid type: floating point `32.0`, expected usize"},
      {R"({"Fit":{"batch_size":"32"}})", "invalid type: string \"32\", expected usize"},
      {R"({"Fit":{"y":3}})", "invalid type: integer `3`, expected adjacently tagged enum Value"},
      {R"("forward")", "unknown variant `forward`, expected `Fit` or `Forward`"},
      {R"({"fit":{}})", "unknown variant `fit`, expected `Fit` or `Forward`"},
      {R"({"Fit":{},"Forward":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"(null)", "invalid type: unit value, expected string or map"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
      {R"(["Forward"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [in, err] : json) EXPECT_EQ(json_error<ExecutionMode>(in), err) << in;
  // Only two variant indexes exist, so 2 is out of range, and the same index 1 is refused in the
  // two-byte integer form though the one-byte form reads in the shape cases.
  const std::vector<std::pair<std::string, std::string>> msgpack = {
      {"81 02 c0", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"81 cd 00 01 c0", "invalid type: integer `1`, expected variant identifier"},
      {"81 ff c0", "invalid type: integer `-1`, expected variant identifier"},
      {"81 c3 c0", "invalid type: boolean `true`, expected variant identifier"},
      {"81 c4 02 ff 41 c0", "unknown variant `\xef\xbf\xbd" "A`, expected `Fit` or `Forward`"},
      {"c4 07 'Forward'", "invalid type: byte array, expected string or map"},
      {"c0", "invalid type: unit value, expected string or map"},
      {"81 a3 'Fit' 91 ff", "invalid type: integer `-1`, expected adjacently tagged enum Value"},
      {"81 a3 'Fit' 92 c0 ff", "invalid value: integer `-1`, expected usize"},
      {"81 a3 'Fit' 92 c0 cb 40 40 00 00 00 00 00 00", "invalid type: floating point `32.0`, expected usize"},
      {"81 a3 'Fit' 81 c3 c0", "invalid type: boolean `true`, expected field identifier"},
  };
  for (const auto& [in, err] : msgpack) EXPECT_EQ(msgpack_error<ExecutionMode>(bytes(in)), err) << in;
}

// ---------------------------------------------------------------- SerializedPlan

SerializedPlan minimal() {
  SerializedPlan p;
  p.plan_id = "p";
  return p;
}

// Fills every field with a non-default value so the golden JSON shows each one's written form.
SerializedPlan full() {
  SerializedPlan p;
  p.plan_id = "remote_plan_18f3a";
  p.plan = ExecutionPlan::sequence({ExecutionPlan::execute("a"), ExecutionPlan::execute("b")});
  p.input = InputSource::inline_value(Value::tensor({1.5, 2}, {2}));
  // The second filter is built positionally in field order: node_id, pickled_filter, state,
  // requirements, trainable.
  p.filters = {scaler(), SerializedFilter{"b", {1, 2, 3, 4}, Value::json(Doc::u64(3)), {}, false}};
  p.mode = ExecutionMode::fit(Value::tensor({0}, {1}), 16);
  // Keys are given as b then a, yet the golden JSON writes a first, so metadata objects come out
  // with sorted keys.
  p.metadata = Doc::object({{"b", Doc::i64(-33)}, {"a", Doc::array({Doc::f64(1.0), Doc::null()})}});
  return p;
}

// The full plan's pickled bytes 1 2 3 4 are one full 3-byte group plus one byte, giving four
// symbols and two padding signs, AQIDBA==.
TEST(SerializedPlan, WritesGoldenForms) {
  EXPECT_EQ(minimal().to_json(), R"({"plan_id":"p","plan":"Empty","input":null,"filters":[],"mode":"Forward","metadata":{}})");
  EXPECT_EQ(hexs(minimal().to_msgpack()), hexs(bytes("96 a1 'p' a5 'Empty' c0 90 a7 'Forward' 80")));
  EXPECT_EQ(full().to_json(),
            R"({"plan_id":"remote_plan_18f3a","plan":{"Sequence":[{"Execute":{"node_id":"a"}},{"Execute":{"node_id":"b"}}]},)"
            R"("input":{"source":"Inline","value":{"type":"Tensor","data":{"values":[1.5,2.0],"shape":[2]}}},)"
            R"("filters":[{"node_id":"scaler","pickled_filter":"","state":null,"requirements":["numpy"],"trainable":true},)"
            R"({"node_id":"b","pickled_filter":"AQIDBA==","state":{"type":"Json","data":3},"requirements":[],"trainable":false}],)"
            R"("mode":{"Fit":{"y":{"type":"Tensor","data":{"values":[0.0],"shape":[1]}},"batch_size":16}},)"
            R"("metadata":{"a":[1.0,null],"b":-33}})");
  // Both plans must read back equal in both encodings; the JSON is attached so a failure shows the
  // plan.
  for (const auto& p : {minimal(), full()}) {
    EXPECT_EQ(SerializedPlan::from_json(p.to_json()).value(), p) << p.to_json();
    EXPECT_EQ(SerializedPlan::from_msgpack(p.to_msgpack()).value(), p) << p.to_json();
  }
}

// Each metadata value takes the smallest MessagePack form that holds it: -33 is below the one-byte
// negative range that ends at -32, so it needs int8, and 65536 is one past the 16-bit maximum, so
// it needs 32 bits; floats stay 64-bit.
TEST(SerializedPlan, MetadataTakesTheShortestMessagePackForms) {
  struct Case {
    Doc doc;
    std::string msgpack;
  };
  const std::vector<Case> cases = {
      {Doc::i64(-1), "ff"},
      {Doc::i64(-33), "d0 df"},
      {Doc::i64(-129), "d1 ff 7f"},
      {Doc::u64(127), "7f"},
      {Doc::u64(200), "cc c8"},
      {Doc::u64(65536), "ce 00 01 00 00"},
      {Doc::f64(1.0), "cb 3f f0 00 00 00 00 00 00"},
      {Doc::boolean(false), "c2"},
      {Doc::null(), "c0"},
      {Doc::object({{"b", Doc::u64(1)}, {"a", Doc::u64(2)}}), "82 a1 'a' 02 a1 'b' 01"},
  };
  for (const auto& c : cases) {
    SerializedPlan p = minimal();
    p.metadata = c.doc;
    // The prefix is minimal() up to mode, so only the metadata bytes differ between cases.
    const std::string want = hexs(bytes("96 a1 'p' a5 'Empty' c0 90 a7 'Forward' " + c.msgpack));
    EXPECT_EQ(hexs(p.to_msgpack()), want) << c.doc.to_json();
    EXPECT_EQ(SerializedPlan::from_msgpack(p.to_msgpack()).value(), p) << c.doc.to_json();
  }
}

// plan_id, plan and metadata are required; input, filters and mode default, and metadata may be
// null, which is kept as null rather than read as an empty object.
TEST(SerializedPlan, ReadsDefaultsAndEveryShape) {
  SerializedPlan null_meta = minimal();
  null_meta.metadata = Doc::null();
  SerializedPlan fit = minimal();
  fit.mode = ExecutionMode::fit(std::nullopt, std::nullopt);
  const std::vector<std::pair<std::string, SerializedPlan>> json = {
      {R"({"plan_id":"p","plan":"Empty","metadata":{}})", minimal()},
      {R"({"metadata":{},"x":[{"y":1}],"plan":"Empty","plan_id":"p","input":null})", minimal()},
      {R"({"plan_id":"p","plan":"Empty","metadata":null})", null_meta},
      {R"(["p","Empty",null,[],"Forward",{}])", minimal()},
      {R"(["p","Empty",null,[],{"Fit":{}},{}])", fit},
  };
  for (const auto& [in, want] : json) {
    auto r = SerializedPlan::from_json(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error();
    EXPECT_EQ(r.value(), want) << in;
  }
  // The expected array holds null where the encoded NaN and negative infinity stood.
  SerializedPlan nan_meta = minimal();
  nan_meta.metadata = Doc::array({Doc::null(), Doc::f64(0.5), Doc::null()});
  const std::vector<std::pair<std::string, SerializedPlan>> msgpack = {
      {"83 00 a1 'p' 01 a5 'Empty' 05 80", minimal()},
      {"83 a7 'plan_id' c4 01 'p' a4 'plan' a5 'Empty' a8 'metadata' 80", minimal()},
      // Non-finite floats become null; 32-bit floats are widened.
      {"96 a1 'p' a5 'Empty' c0 90 a7 'Forward' 93 cb 7f f8 00 00 00 00 00 00 ca 3f 00 00 00 cb ff f0 00 00 00 00 00 00",
       nan_meta},
  };
  for (const auto& [in, want] : msgpack) {
    auto r = SerializedPlan::from_msgpack(bytes(in));
    ASSERT_TRUE(r.ok()) << in << ": " << r.error();
    EXPECT_EQ(r.value(), want) << in;
  }
  // A repeated metadata key keeps its last value.
  auto dup = SerializedPlan::from_msgpack(bytes("96 a1 'p' a5 'Empty' c0 90 a7 'Forward' 82 a1 'k' 01 a1 'k' 02"));
  ASSERT_TRUE(dup.ok()) << dup.error();
  // Unlike a struct's fields, which refuse duplicates, a metadata object silently takes the later
  // value.
  EXPECT_EQ(dup.value().metadata, Doc::object({{"k", Doc::u64(2)}}));
}

// Required fields are reported in declaration order, so a plan with only plan_id names plan before
// metadata.
TEST(SerializedPlan, RefusesBadInputWithItsText) {
  const std::vector<std::pair<std::string, std::string>> json = {
      {R"("p")", "invalid type: string \"p\", expected struct SerializedPlan"},
      {R"({"plan_id":"p","plan":"Empty"})", "missing field `metadata`"},
      {R"({"plan_id":"p"})", "missing field `plan`"},
      {R"({"plan":"Empty","metadata":{}})", "missing field `plan_id`"},
      {R"({"plan_id":"p","plan_id":"q","plan":"Empty","metadata":{}})", "duplicate field `plan_id`"},
      {R"({"plan_id":"p","plan":"Empty","metadata":{},"filters":null})", "invalid type: unit value, expected a sequence"},
      {R"({"plan_id":"p","plan":"Empty","metadata":{},"mode":null})", "invalid type: unit value, expected string or map"},
      {R"({"plan_id":"p","plan":"Nope","metadata":{}})",
       "unknown variant `Nope`, expected one of `Sequence`, `Parallel`, `Execute`, `Cached`, `Loop`, `Branch`, "
       "`Remote`, `Composite`, `Stream`, `Empty`"},
      {R"({"plan_id":"p","plan":"Empty","metadata":{},"input":{"source":"Elsewhere"}})",
       "unknown variant `Elsewhere`, expected `Inline` or `Reference`"},
      {R"({"plan_id":"p","plan":"Empty","metadata":{},"filters":[{"node_id":"a"}]})", "missing field `pickled_filter`"},
      {R"({"plan_id":7,"plan":"Empty","metadata":{}})", "invalid type: integer `7`, expected a string"},
      {R"([])", "invalid length 0, expected struct SerializedPlan with 6 elements"},
      {R"(["p"])", "invalid length 1, expected struct SerializedPlan with 6 elements"},
      {R"(["p","Empty"])", "invalid length 2, expected struct SerializedPlan with 6 elements"},
      {R"(["p","Empty",null])", "invalid length 5, expected struct SerializedPlan with 6 elements"},
      {R"(["p","Empty",null,[],"Forward"])", "invalid length 5, expected struct SerializedPlan with 6 elements"},
      {R"(["p","Empty",null,[],"Forward",{},1])", "invalid length 7, expected 6 elements in sequence"},
      // An element's own failure comes before a missing one.
      {R"(["p","Empty",null,null])", "invalid type: unit value, expected a sequence"},
  };
  for (const auto& [in, err] : json) EXPECT_EQ(json_error<SerializedPlan>(in), err) << in;
  // Fixed prefix of minimal() through mode, so each of the next cases varies only the metadata
  // bytes.
  const std::string head = "96 a1 'p' a5 'Empty' c0 90 a7 'Forward' ";
  // Metadata must be a JSON value: bin data is refused, and object keys must be text, so integer
  // keys, bin keys and keys whose bytes are not valid text all fail.
  const std::vector<std::pair<std::string, std::string>> msgpack = {
      {head + "c4 01 00", "invalid type: byte array, expected any valid JSON value"},
      {head + "81 c4 01 'k' 01", "invalid type: byte array, expected a string key"},
      {head + "81 01 01", "invalid type: integer `1`, expected a string key"},
      {head + "81 a1 ff 01", "invalid type: byte array, expected a string key"},
      {"81 a7 'plan_id' a1 'p'", "missing field `plan`"},
      {"82 a7 'plan_id' a1 'p' 00 a1 'q'", "duplicate field `plan_id`"},
      {"82 a7 'plan_id' a1 'p' cd 00 01 a5 'Empty'", "invalid type: integer `1`, expected field identifier"},
  };
  for (const auto& [in, err] : msgpack) EXPECT_EQ(msgpack_error<SerializedPlan>(bytes(in)), err) << in;
}

// A plan carrying a large inline tensor reads back with every number intact,
// in both encodings, and reads the same when its members come in another order.
TEST(SerializedPlan, LargeInlineTensorRoundTrips) {
  // 200000 values, reshaped below into 50000 rows of 4.
  std::vector<double> values(200000);
  // Scaling by 2 to the -7 makes each value a multiple of 1/128, so each is exactly representable
  // and any change in a digit shows as inequality.
  for (size_t k = 0; k < values.size(); ++k) values[k] = std::ldexp(static_cast<double>(k * 2654435761u % 1000003), -7) - 3.25;
  // Negative zero, a subnormal and the largest finite double test sign, tiny exponents and the top
  // of the range through text.
  values[17] = -0.0;
  values[18] = 1e-310;
  values[19] = 1.7976931348623157e308;
  SerializedPlan p = minimal();
  p.input = InputSource::inline_value(Value::tensor(values, {values.size() / 4, 4}));
  const std::string text = p.to_json();
  auto back = SerializedPlan::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), p);
  // A numeric comparison cannot tell -0.0 from 0.0, so the sign bit is checked directly after the
  // JSON trip.
  EXPECT_TRUE(std::signbit(back.value().input->as<InputSource::Inline>()->value.values()[17]));
  auto mp = SerializedPlan::from_msgpack(p.to_msgpack());
  ASSERT_TRUE(mp.ok()) << mp.error();
  EXPECT_EQ(mp.value(), p);
  // The input's tensor with its shape first.
  const std::string body = p.input->as<InputSource::Inline>()->value.to_json();
  // Splits the tensor's JSON at its values and shape members so they can be spliced back in the
  // opposite order.
  const size_t vals = body.find("\"values\":");
  const size_t shape = body.find(",\"shape\":");
  // The shape slice starts after the nine characters of the shape key and drops the body's last
  // two closing braces; the input's source is given by index 0 and every object's members come in
  // reverse order.
  const std::string reordered = R"({"metadata":{},"input":{"value":{"data":{"shape":)" +
                                body.substr(shape + 9, body.size() - 2 - (shape + 9)) + "," +
                                body.substr(vals, shape - vals) + R"(},"type":"Tensor"},"source":0},"plan":"Empty","plan_id":"p"})";
  auto r = SerializedPlan::from_json(reordered);
  // The error is cut to 200 characters because the input is very large.
  ASSERT_TRUE(r.ok()) << r.error().substr(0, 200);
  EXPECT_EQ(r.value(), p);
}

}  // namespace
}  // namespace vela::protocol
