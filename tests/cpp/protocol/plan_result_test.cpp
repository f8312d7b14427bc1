/*
 * Checks PlanResult's four written forms and its two readers. Each result, built with failed or
 * success, is written as JSON in field order, as a Doc whose JSON has sorted keys, as positional
 * MessagePack and as a debug string, and every written form must read back equal. The reader tests
 * feed hand-written JSON, and MessagePack in a hex-and-quoted notation that bytes turns into raw
 * bytes. They show which layouts are accepted, from named maps to positional arrays and numeric
 * tags, and which are refused, with the exact message. with_out and with_out_mp splice an inline
 * Empty output in wherever a case writes $OUT.
 */
#include "protocol/plan_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire_support.h"

namespace vela::protocol {
namespace {

using core::DataRef;
using core::StateMap;
using core::Value;
using testing::bytes;
using testing::hexs;

// The inline Empty output delivery as JSON, pasted in for $OUT so that cases which only need some
// output stay short.
const char* kEmptyOut = R"({"delivery":"Inline","value":{"type":"Empty"}})";
// The same output in bytes notation; it must match what success writes for inline_value(Value()),
// as the no-states case shows.
const char* kEmptyOutMp = "92 a6 'Inline' 91 a5 'Empty'";

std::string with_out(std::string t) {
  // Every placeholder is replaced, not just the first. Searching again from the replaced spot is
  // enough, because the spliced text holds no $OUT.
  for (size_t at = t.find("$OUT"); at != std::string::npos; at = t.find("$OUT", at)) t.replace(at, 4, kEmptyOut);
  return t;
}
std::string with_out_mp(std::string t) {
  for (size_t at = t.find("$OUT"); at != std::string::npos; at = t.find("$OUT", at)) t.replace(at, 4, kEmptyOutMp);
  // The splice happens in notation, before bytes runs, so $OUT may sit between any two tokens of a
  // case.
  return bytes(t);
}

// Each case pins all four writers for one result, then reads each written form back.
TEST(PlanResult, EveryFormOfEachVariant) {
  struct Case {
    const char* name;
    PlanResult result;
    std::string json, doc, msgpack, debug;
  };
  // States are listed b before a, yet the largest case expects a before b in every form, so the
  // writers order states by key.
  StateMap states = {{"b", Value()}, {"a", Value::tensor({1.5}, {1})}};
  const std::vector<Case> cases = {
      {"failed", PlanResult::failed("x", 12), R"({"status":"Failed","error":"x","duration_ms":12})",
       R"({"duration_ms":12,"error":"x","status":"Failed"})", "93 a6 'Failed' a1 'x' 0c",
       R"(Failed { error: "x", duration_ms: 12 })"},
      {"unknown stream", PlanResult::failed("unknown stream_id", 0),
       R"({"status":"Failed","error":"unknown stream_id","duration_ms":0})",
       R"({"duration_ms":0,"error":"unknown stream_id","status":"Failed"})",
       "93 a6 'Failed' b1 'unknown stream_id' 00", R"(Failed { error: "unknown stream_id", duration_ms: 0 })"},
      {"escapes", PlanResult::failed("a\"b\n\xc3\xa9", 300),
       "{\"status\":\"Failed\",\"error\":\"a\\\"b\\n\xc3\xa9\",\"duration_ms\":300}",
       "{\"duration_ms\":300,\"error\":\"a\\\"b\\n\xc3\xa9\",\"status\":\"Failed\"}",
       "93 a6 'Failed' a6 61 22 62 0a c3 a9 cd 01 2c", "Failed { error: \"a\\\"b\\n\xc3\xa9\", duration_ms: 300 }"},
      {"success, no states", PlanResult::success(OutputDelivery::inline_value(Value()), 3),
       with_out(R"({"status":"Success","output":$OUT,"duration_ms":3,"states":{}})"),
       with_out(R"({"duration_ms":3,"output":$OUT,"states":{},"status":"Success"})"),
       "94 a7 'Success' 92 a6 'Inline' 91 a5 'Empty' 03 80",
       "Success { output: Inline { value: Empty }, duration_ms: 3, states: {} }"},
      {"success with states and the largest duration",
       PlanResult::success(OutputDelivery::reference(DataRef::Local{"/o"}), UINT64_MAX, states),
       R"({"status":"Success","output":{"delivery":"Reference","data_ref":{"type":"Local","path":"/o"}},)"
       R"("duration_ms":18446744073709551615,"states":{"a":{"type":"Tensor","data":{"values":[1.5],"shape":[1]}},)"
       R"("b":{"type":"Empty"}}})",
       R"({"duration_ms":18446744073709551615,"output":{"data_ref":{"path":"/o","type":"Local"},)"
       R"("delivery":"Reference"},"states":{"a":{"data":{"shape":[1],"values":[1.5]},"type":"Tensor"},)"
       R"("b":{"type":"Empty"}},"status":"Success"})",
       "94 a7 'Success' 92 a9 'Reference' 92 a5 'Local' a2 '/o' cf ff ff ff ff ff ff ff ff 82 "
       "a1 'a' 92 a6 'Tensor' 92 91 cb 3f f8 00 00 00 00 00 00 91 01 a1 'b' 91 a5 'Empty'",
       R"(Success { output: Reference { data_ref: Local { path: "/o" } }, duration_ms: 18446744073709551615, )"
       R"(states: {"a": Tensor { values: [1.5], shape: [1] }, "b": Empty} })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // to_json keeps the declared order: status first, then the variant's fields, then states.
    EXPECT_EQ(c.result.to_json(), c.json);
    // to_doc goes through a generic document whose JSON sorts keys, duration_ms before error
    // before status. It differs from to_json only in order.
    EXPECT_EQ(c.result.to_doc().to_json(), c.doc);
    // Comparing hex strings rather than raw bytes makes a mismatch print as readable bytes.
    EXPECT_EQ(hexs(c.result.to_msgpack()), hexs(bytes(c.msgpack)));
    // The escapes case shows debug escaping the quote and newline as JSON does, while leaving the
    // non-ASCII UTF-8 bytes as they are.
    EXPECT_EQ(c.result.debug(), c.debug);
    // Each written form reads back into an equal result.
    for (const auto& r : {PlanResult::from_json(c.json), PlanResult::from_json(c.doc),
                          PlanResult::from_msgpack(bytes(c.msgpack))}) {
      // ASSERT ends the test on a failed read, so value() is only reached after a success.
      ASSERT_TRUE(r.ok()) << r.error();
      // from_json takes both key orders, so the field-ordered and the sorted JSON are each checked
      // against the same result.
      EXPECT_EQ(r.value(), c.result);
    }
  }
}

// JSON has no form for NaN and the infinities: in the JSON form a tensor
// holding one is the Object of its pickled lists (a list of rows for two
// dimensions), which Python peers unpickle into the lists they would be
// handed for the tensor; the MessagePack form carries the tensor itself.
TEST(PlanResult, NonFiniteTensorsTravelInTextAsPickledLists) {
  // Quiet NaN and infinity are the values JSON cannot write as numbers, so each of them sends its
  // tensor down the pickled path.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const StateMap states{{"rows", Value::tensor({nan, 1.0}, {1, 2})}, {"flat", Value::tensor({-inf}, {1})},
                        {"plain", Value::tensor({2.5}, {1})}};
  // A zero-dimension shape holding one infinity; the output check below shows that it too takes
  // the pickled form in JSON.
  const PlanResult r = PlanResult::success(OutputDelivery::inline_value(Value::tensor({inf}, {})), 3, states);

  // The text round trip cannot restore non-finite numbers, so what comes back differs from r and
  // only its parts are compared.
  auto text = PlanResult::from_json(r.to_json());
  ASSERT_TRUE(text.ok()) << text.error();
  const auto& got = text.value().as_success()->states;
  // Wraps notation bytes in an Object value, so the expected pickles are written like the
  // MessagePack cases.
  const auto object = [](std::string_view notation) {
    const std::string b = bytes(notation);
    return Value::object(std::vector<uint8_t>(b.begin(), b.end()));
  };
  EXPECT_EQ(got.at("rows"), object("80 02 5d 28 5d 28 47 7f f8 00 00 00 00 00 00 47 3f f0 00 00 00 00 00 00 65 65 2e"));
  EXPECT_EQ(got.at("flat"), object("80 02 5d 28 47 ff f0 00 00 00 00 00 00 65 2e"));
  // A finite tensor keeps its Tensor form in JSON; only a tensor holding a non-finite number is
  // replaced.
  EXPECT_EQ(got.at("plain"), states.at("plain"));
  EXPECT_EQ(text.value().as_success()->output.as<OutputDelivery::Inline>()->value,
            object("80 02 5d 28 47 7f f0 00 00 00 00 00 00 65 2e"));

  // MessagePack carries the doubles themselves, so the same result reads back with its tensors
  // intact.
  auto packed = PlanResult::from_msgpack(r.to_msgpack());
  ASSERT_TRUE(packed.ok()) << packed.error();
  const Value& rows = packed.value().as_success()->states.at("rows");
  ASSERT_TRUE(rows.is_tensor());
  // NaN compares unequal to itself. The value is therefore checked with isnan and the shape
  // separately, instead of comparing whole results.
  EXPECT_TRUE(std::isnan(rows.values()[0]));
  EXPECT_EQ(rows.shape(), (std::vector<uint64_t>{1, 2}));
}

// Each reader must accept every listed layout and produce the same result as the builder calls.
TEST(PlanResult, ReadersAcceptEveryAllowedShape) {
  const PlanResult failed = PlanResult::failed("x", 12);
  const PlanResult done = PlanResult::success(OutputDelivery::inline_value(Value()), 7);
  // The result the duplicate-state case must produce: the later Tensor for key a replaces the
  // Empty before it.
  const PlanResult with_state =
      PlanResult::success(OutputDelivery::inline_value(Value()), 7, {{"a", Value::tensor({2}, {1})}});
  struct Case {
    const char* name;
    std::string json;
    PlanResult want;
  };
  // In JSON the tag may come anywhere and may be a variant index, 0 for Success and 1 for Failed.
  // Unknown members and the other variant's members are skipped, an array is read by position, and
  // states may be left out in both layouts.
  const std::vector<Case> json_cases = {
      {"tag last", R"({"error":"x","duration_ms":12,"status":"Failed"})", failed},
      {"tag as index", R"({"status":1,"error":"x","duration_ms":12})", failed},
      {"index 0", with_out(R"({"status":0,"output":$OUT,"duration_ms":7})"), done},
      {"unknown and other variant's members skipped",
       with_out(R"({"status":"Failed","output":$OUT,"error":"x","extra":[1,{"a":null}],"duration_ms":12})"), failed},
      {"positional", R"(["Failed","x",12])", failed},
      {"positional without states", with_out(R"(["Success",$OUT,7])"), done},
      {"states missing", with_out(R"({"status":"Success","duration_ms":7,"output":$OUT})"), done},
      {"later state wins",
       with_out(R"({"status":"Success","output":$OUT,"duration_ms":7,"states":{"a":{"type":"Empty"},)"
                R"("a":{"type":"Tensor","data":{"values":[2],"shape":[1]}}}})"),
       with_state},
      {"whitespace", " {\n\t\"status\" : \"Failed\" , \"error\":\"x\",\r\"duration_ms\":12 } ", failed},
  };
  for (const auto& c : json_cases) {
    auto r = PlanResult::from_json(c.json);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value(), c.want) << c.name;
  }
  // In MessagePack, names may be str or bin, and map keys may be field positions counted after the
  // tag: in that case key 1 holds the duration 12 and key 0 the error. A tag index may be written
  // small or as uint 8 or uint 64, a key past Failed's two fields is skipped with its value, and
  // bytes after the result are left unread.
  const std::vector<Case> mp_cases = {
      {"named", "83 a6 'status' a6 'Failed' a5 'error' a1 'x' ab 'duration_ms' 0c", failed},
      {"tag last, names as bin", "83 c4 05 'error' a1 'x' ab 'duration_ms' 0c c4 06 'status' c4 06 'Failed'", failed},
      {"positions as keys", "83 01 0c 00 a1 'x' a6 'status' 01", failed},
      {"tag index 1 as uint 8 and uint 64", "93 cc 01 a1 'x' 0c", failed},
      {"tag index 1 as uint 64", "93 cf 00 00 00 00 00 00 00 01 a1 'x' 0c", failed},
      {"duration as uint 8", "93 a6 'Failed' a1 'x' cc 0c", failed},
      {"duration as uint 64", "93 a6 'Failed' a1 'x' cf 00 00 00 00 00 00 00 0c", failed},
      {"duration as int 16", "93 a6 'Failed' a1 'x' d1 00 0c", failed},
      {"error as bin", "93 a6 'Failed' c4 01 'x' 0c", failed},
      {"position past the last field skipped", "84 a6 'status' 01 02 c3 00 a1 'x' 01 0c", failed},
      {"positional without states", "93 a7 'Success' $OUT 07", done},
      {"trailing bytes not read", "93 a6 'Failed' a1 'x' 0c c1 c1", failed},
  };
  // Each notation goes through with_out_mp, so the placeholder becomes the inline Empty bytes
  // before reading.
  for (const auto& c : mp_cases) {
    auto r = PlanResult::from_msgpack(with_out_mp(c.json));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value(), c.want) << c.name;
  }
}

// Every refusal is compared by its full text, so a change to any reader message fails here.
TEST(PlanResult, ReadersRefuseWithTheirTexts) {
  struct Case {
    std::string json;
    const char* msg;
  };
  // A status of -1, 1.0, true, null or a list has the wrong type for a tag, while 2 has a fitting
  // type but an index past the two variants. Short positional arrays name the variant and its
  // element count, long ones only the count, and a duration past UINT64_MAX is read as a float and
  // refused as one.
  const std::vector<Case> json_cases = {
      {R"("Failed")", R"(invalid type: string "Failed", expected internally tagged enum PlanResult)"},
      {"null", "invalid type: unit value, expected internally tagged enum PlanResult"},
      {"[]", "missing field `status`"},
      {R"({"error":"x","duration_ms":1})", "missing field `status`"},
      {R"({"status":"Failed","status":"Failed","error":"x","duration_ms":1})", "duplicate field `status`"},
      {R"({"status":"success"})", "unknown variant `success`, expected `Success` or `Failed`"},
      {R"({"status":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"status":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"status":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"status":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"status":null})", "invalid type: unit value, expected variant identifier"},
      {R"({"status":["Failed"]})", "invalid type: sequence, expected variant identifier"},
      {R"({"status":"Success","duration_ms":1})", "missing field `output`"},
      {with_out(R"({"status":"Success","output":$OUT})"), "missing field `duration_ms`"},
      {R"({"status":"Success"})", "missing field `output`"},
      {with_out(R"({"status":"Success","output":$OUT,"duration_ms":1,"states":{},"states":{}})"),
       "duplicate field `states`"},
      {with_out(R"({"status":"Success","output":$OUT,"output":$OUT,"duration_ms":1})"), "duplicate field `output`"},
      {R"(["Success"])", "invalid length 0, expected struct variant PlanResult::Success with 3 elements"},
      {with_out(R"(["Success",$OUT])"), "invalid length 1, expected struct variant PlanResult::Success with 3 elements"},
      {with_out(R"(["Success",$OUT,1,{},null])"), "invalid length 4, expected 3 elements in sequence"},
      {R"({"status":"Failed","duration_ms":1})", "missing field `error`"},
      {R"({"status":"Failed","error":"x"})", "missing field `duration_ms`"},
      {R"({"status":"Failed","error":"x","error":"y","duration_ms":1})", "duplicate field `error`"},
      {R"(["Failed"])", "invalid length 0, expected struct variant PlanResult::Failed with 2 elements"},
      {R"(["Failed","x"])", "invalid length 1, expected struct variant PlanResult::Failed with 2 elements"},
      {R"(["Failed","x",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"status":"Failed","error":"x","duration_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"status":"Failed","error":"x","duration_ms":12.0})", "invalid type: floating point `12.0`, expected u64"},
      {R"({"status":"Failed","error":"x","duration_ms":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"status":"Failed","error":5,"duration_ms":1})", "invalid type: integer `5`, expected a string"},
      // A bad value is reported before a later duplicate or a missing field.
      {R"({"status":"Failed","error":5,"error":"x"})", "invalid type: integer `5`, expected a string"},
      {R"({"status":"Success","duration_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {with_out(R"({"status":"Success","output":$OUT,"duration_ms":1,"states":[]})"),
       "invalid type: sequence, expected a map"},
      {with_out(R"({"status":"Success","output":$OUT,"duration_ms":1,"states":{"a":5}})"),
       "invalid type: integer `5`, expected adjacently tagged enum Value"},
      {R"({"status":"Success","output":{"delivery":"inline"},"duration_ms":1})",
       "unknown variant `inline`, expected `Inline` or `Reference`"},
      // Syntax faults are met while the text is scanned and carry a position.
      {R"({"status":"Failed",)", "EOF while parsing an object at line 1 column 19"},
      {R"({"status":"Failed","error":"x","duration_ms":1} {})", "trailing characters at line 1 column 49"},
  };
  // Every case must fail, and the input is printed with any mismatch.
  for (const auto& c : json_cases) {
    auto r = PlanResult::from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.msg) << c.json;
  }
  // A tag index written as uint 16 or int 16 is refused, though uint 8 and uint 64 are accepted
  // above, and the same holds for a uint 16 map key. A non-UTF-8 bin tag still reaches the
  // unknown-variant message, while a non-UTF-8 bin where the error string belongs is refused as a
  // byte array.
  const std::vector<Case> mp_cases = {
      {"c0", "invalid type: unit value, expected internally tagged enum PlanResult"},
      {"90", "missing field `status`"},
      {"92 c4 02 ff fe a1 'x'", "unknown variant `\xef\xbf\xbd\xef\xbf\xbd`, expected `Success` or `Failed`"},
      {"93 05 a1 'x' 0c", "invalid value: integer `5`, expected variant index 0 <= i < 2"},
      {"93 cd 00 01 a1 'x' 0c", "invalid type: integer `1`, expected variant identifier"},
      {"93 d1 00 01 a1 'x' 0c", "invalid type: integer `1`, expected variant identifier"},
      {"93 a6 'Failed' c4 01 ff 0c", "invalid value: byte array, expected a string"},
      {"93 a6 'Failed' a1 'x' cb 40 28 00 00 00 00 00 00", "invalid type: floating point `12.0`, expected u64"},
      {"83 a6 'status' a6 'Failed' c3 a1 'x' ab 'duration_ms' 0c",
       "invalid type: boolean `true`, expected field identifier"},
      {"83 a6 'status' a6 'Failed' cd 00 00 a1 'x' ab 'duration_ms' 0c",
       "invalid type: integer `0`, expected field identifier"},
      {"94 a7 'Success' $OUT 01 81 01 91 a5 'Empty'", "invalid type: integer `1`, expected a string"},
      {"93 a6 'Failed' a1 'x'", "unexpected end of MessagePack data"},
  };
  for (const auto& c : mp_cases) {
    // The $OUT in the states case is spliced before reading, so only the integer state key can be
    // at fault there.
    auto r = PlanResult::from_msgpack(with_out_mp(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.msg) << c.json;
  }
}

}  // namespace
}  // namespace vela::protocol
