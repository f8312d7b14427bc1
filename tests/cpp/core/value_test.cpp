/*
 * Tests Value and the encoders and readers beneath it: display and debug text, copies sharing
 * tensor storage, byte-exact JSON, sorted-document and MessagePack writers, float notation, round
 * trips, and the exact error text of the JSON and MessagePack readers. Several tests compare a
 * fast path with the general one. Large tensors are formatted on several threads, long float
 * arrays are read packed instead of one node per number, and very long runs are parsed on threads.
 * Each time, the output and every error message must equal what the general path gives;
 * tensor_json_reference and unpacked produce that general result.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/cache_key.h"
#include "core/text.h"

namespace vela::core {
namespace {

// Lowercase hex of each byte, high nibble first, with single spaces between bytes, so encoder
// output can be compared with readable strings. Byte 255 gives "ff", and empty input gives "".
std::string hexs(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// A one-member document shared by several tests.
Doc doc_a1() { return Doc::object({{"a", Doc::u64(1)}}); }

TEST(Value, SizeDisplayDebug) {
  struct Case {
    Value v;
    uint64_t size;
    std::string display, debug;
  };
  // size counts tensor elements, not the shape product, so four values with shape [3] give 4. For
  // Json it is the byte length of the text: {"a":1} is 7, and the quoted two-byte character is 4.
  // For Bytes and Object it is the list length, and Empty is 0. Debug prints floats with a decimal
  // point, and NaN, inf and 1e16 as shown.
  std::vector<Case> cases = {
      {Value::tensor({1, 2, 3, 4, 5, 6}, {2, 3}), 6, "Tensor(shape=[2, 3], len=6)",
       "Tensor { values: [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], shape: [2, 3] }"},
      {Value::tensor({}, {}), 0, "Tensor(shape=[], len=0)", "Tensor { values: [], shape: [] }"},
      {Value::tensor({1, 2, 3, 4}, {3}), 4, "Tensor(shape=[3], len=4)", "Tensor { values: [1.0, 2.0, 3.0, 4.0], shape: [3] }"},
      {Value::tensor({NAN, INFINITY, 0.5, 1e16}, {4}), 4, "Tensor(shape=[4], len=4)",
       "Tensor { values: [NaN, inf, 0.5, 1e16], shape: [4] }"},
      {Value::json(doc_a1()), 7, "Json({\"a\":1})", "Json(Object {\"a\": Number(1)})"},
      {Value::json(Doc()), 4, "Json(null)", "Json(Null)"},
      {Value::json(Doc::object()), 2, "Json({})", "Json(Object {})"},
      {Value::json(Doc::str("\xc3\xa9")), 4, "Json(\"\xc3\xa9\")", "Json(String(\"\xc3\xa9\"))"},
      {Value::bytes({}), 0, "Bytes(len=0)", "Bytes([])"},
      {Value::bytes({1, 2, 3}), 3, "Bytes(len=3)", "Bytes([1, 2, 3])"},
      {Value::object({128, 5}), 2, "Object(len=2)", "Object([128, 5])"},
      {Value(), 0, "Empty", "Empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.size(), c.size) << c.display;
    EXPECT_EQ(c.v.display(), c.display);
    EXPECT_EQ(c.v.debug(), c.debug);
  }
}

TEST(Value, CopiesShareValuesButNotShape) {
  // The original is held by a unique_ptr so it can be destroyed while the copy lives on.
  auto a = std::make_unique<Value>(Value::tensor({1, 2}, {2}));
  Value b = *a;
  EXPECT_EQ(a->shared_values().get(), b.shared_values().get());
  // The copy takes a second reference to the same values buffer instead of its own buffer.
  EXPECT_EQ(b.shared_values().use_count(), 2);
  // After the original is gone, the copy's values and shape must still be intact.
  a.reset();
  EXPECT_EQ(b.values(), (std::vector<double>{1, 2}));
  EXPECT_EQ(b.shape(), (std::vector<uint64_t>{2}));
}

TEST(ValueWire, WritersAreByteExact) {
  struct Case {
    Value v;
    std::string json, doc, mp;
  };
  // to_json writes type before data and values before shape. to_doc sorts member names, so data
  // precedes type and shape precedes values. An empty expectation skips that writer for the case.
  // Non-finite elements are written as null in both text forms.
  std::vector<Case> cases = {
      {Value::tensor({1, 2.5, 3, 4}, {2, 2}), R"({"type":"Tensor","data":{"values":[1.0,2.5,3.0,4.0],"shape":[2,2]}})",
       R"({"data":{"shape":[2,2],"values":[1.0,2.5,3.0,4.0]},"type":"Tensor"})", ""},
      {Value::tensor({1, 0.5}, {2}), R"({"type":"Tensor","data":{"values":[1.0,0.5],"shape":[2]}})",
       R"({"data":{"shape":[2],"values":[1.0,0.5]},"type":"Tensor"})",
       "92 a6 54 65 6e 73 6f 72 92 92 cb 3f f0 00 00 00 00 00 00 cb 3f e0 00 00 00 00 00 00 91 02"},
      {Value::json(doc_a1()), R"({"type":"Json","data":{"a":1}})", R"({"data":{"a":1},"type":"Json"})",
       "92 a4 4a 73 6f 6e 81 a1 61 01"},
      {Value::bytes({104, 105}), R"({"type":"Bytes","data":[104,105]})", R"({"data":[104,105],"type":"Bytes"})", ""},
      {Value::bytes({1, 255}), R"({"type":"Bytes","data":[1,255]})", "", "92 a5 42 79 74 65 73 92 01 cc ff"},
      {Value::bytes({}), R"({"type":"Bytes","data":[]})", "", "92 a5 42 79 74 65 73 90"},
      {Value::object({128, 5, 75}), R"({"type":"Object","data":[128,5,75]})", "", ""},
      {Value::object({}), R"({"type":"Object","data":[]})", "", "92 a6 4f 62 6a 65 63 74 90"},
      {Value(), R"({"type":"Empty"})", R"({"type":"Empty"})", "91 a5 45 6d 70 74 79"},
      {Value::tensor({NAN, -INFINITY}, {2}), R"({"type":"Tensor","data":{"values":[null,null],"shape":[2]}})",
       R"({"data":{"shape":[2],"values":[null,null]},"type":"Tensor"})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.to_json(), c.json);
    // Checks the sorted document form only where an expectation is given.
    if (!c.doc.empty()) EXPECT_EQ(c.v.to_doc().to_json(), c.doc);
    if (!c.mp.empty()) EXPECT_EQ(hexs(c.v.to_msgpack()), c.mp) << c.json;
  }
}

TEST(ValueWire, FloatNotation) {
  struct Case {
    double v;
    const char* text;
  };
  // Integral values up to 1e15 stay plain with ".0", and exponent form starts at 1e16 and at 1e-6,
  // while 0.00001 stays plain. Positive exponents carry a '+'. Digits are the shortest that read
  // back exactly, so 0.1 stays 0.1. The literal 9007199254740993 is not a double and is already
  // 9007199254740992 when it reaches the writer. Negative zero keeps its sign.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.00001, "0.00001"},
      {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e16, "1e+16"},
      {2.5e-8, "2.5e-8"},
      {0.000001, "1e-6"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
      {1234567890123456.0, "1234567890123456.0"}, {12345678901234567.0, "1.2345678901234568e+16"},
      {9007199254740993.0, "9007199254740992.0"},
      {123456789012345.6, "123456789012345.6"},
  };
  for (const auto& c : cases) {
    std::string s;
    json::write_f64(s, c.v);
    EXPECT_EQ(s, c.text) << c.v;
  }
}

TEST(ValueWire, RoundTrips) {
  // Each value goes through three paths: its own JSON, MessagePack, and the sorted document text
  // read back as JSON. The values avoid non-finite elements, which JSON writes as null, but
  // include -0.0, the smallest subnormal and 1e300.
  std::vector<Value> values = {
      Value::tensor({1, -2.5, 1e300, 5e-324, -0.0, 0.1}, {2, 3}),
      Value::tensor({}, {}),
      Value::json(Doc::object({{"z", Doc::array({Doc::i64(-5), Doc::f64(1.5), Doc::str("q\n\"")})},
                               {"a", Doc::boolean(true)},
                               {"m", Doc()}})),
      Value::bytes({0, 1, 127, 128, 255}),
      Value::object({9}),
      Value(),
  };
  for (const auto& v : values) {
    auto j = Value::from_json(v.to_json());
    ASSERT_TRUE(j.ok()) << j.error();
    EXPECT_EQ(*j, v) << v.debug();
    auto m = Value::from_msgpack(v.to_msgpack());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(*m, v) << v.debug();
    auto d = Value::from_json(v.to_doc().to_json());
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(*d, v) << v.debug();
  }
  // Through MessagePack non-finite elements survive exactly.
  Value nan = Value::tensor({NAN, INFINITY}, {2});
  auto m = Value::from_msgpack(nan.to_msgpack());
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(std::isnan(m->values()[0]));
  EXPECT_EQ(m->values()[1], INFINITY);
}

// n elements cycling through awkward ones: non-finite (null), negative zero,
// the notation switches, the smallest subnormal and ordinary fractions.
std::vector<double> awkward_values(size_t n) {
  // Index (k*7 + k/13) mod 15 makes neighbouring elements differ, and the k/13 term shifts the
  // cycle. Two of every three elements are scaled by 1 + k*1e-9, so most need many digits.
  // Non-finite values stay non-finite and zeros keep their sign.
  const double pool[] = {NAN, INFINITY, -INFINITY, -0.0, 0.0, 1e16, 1e15, 1e-5, 1e-6, 5e-324,
                         1.7976931348623157e308, 0.1, -2.5, 123456.789, 3.0};
  std::vector<double> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = pool[(k * 7 + k / 13) % std::size(pool)] * (k % 3 == 0 ? 1 : 1 + k * 1e-9);
  return v;
}

// The elements one at a time, as the single-threaded writer puts them.
std::string tensor_json_reference(const std::vector<double>& v, uint64_t rows) {
  std::string s = "{\"type\":\"Tensor\",\"data\":{\"values\":[";
  for (size_t k = 0; k < v.size(); ++k) {
    if (k) s.push_back(',');
    // Formats each element separately with the single-value writer, which is the result any split
    // across threads must reproduce.
    text::append_json_f64(s, v[k]);
  }
  // The shape is rows by n/rows, matching the tensors the large-text test builds.
  return s + "],\"shape\":[" + std::to_string(rows) + "," + std::to_string(v.size() / rows) + "]}}";
}

// Sizes around the threshold where formatting is split across threads, and
// around the 16384-element pieces the key is fed in.
const size_t kLargeSizes[] = {Value::kParallelJsonMin - 1, Value::kParallelJsonMin, Value::kParallelJsonMin + 1,
                              16384 * 5, 16384 * 5 + 1, 16384 * 9 - 1, 1000003};

TEST(ValueWire, LargeTensorTextIsTheSameOnSeveralThreads) {
  for (size_t n : kLargeSizes) {
    const std::vector<double> v = awkward_values(n);
    // rows is 2 only for even n, so rows times n/rows is always n.
    const uint64_t rows = n % 2 == 0 ? 2 : 1;
    const Value t = Value::tensor(v, {rows, n / rows});
    const std::string want = tensor_json_reference(v, rows);
    // EXPECT_TRUE on == keeps a failure from printing two texts of up to a million elements.
    EXPECT_TRUE(t.to_json() == want) << n;
    std::string appended = "prefix";
    // write_json must append after text already in the target, not overwrite it.
    t.write_json(appended);
    EXPECT_TRUE(appended == "prefix" + want) << n;
  }
}

// The key streamed from the writer is the key of the whole text.
TEST(ValueWire, JsonKeyIsTheKeyOfTheText) {
  std::vector<Value> values = {
      Value::tensor({}, {0}),
      Value::tensor({1, NAN, -0.0, INFINITY}, {4}),
      Value::json(Doc::object({{"z", Doc::array({Doc::i64(-5), Doc::f64(1.5), Doc::object({{"q", Doc::str("\n")}})})},
                               {"a", Doc()}})),
      Value::json(Doc()),
      Value::bytes({0, 255}),
      Value::object({}),
      Value(),
  };
  for (size_t n : kLargeSizes) values.push_back(Value::tensor(awkward_values(n), {n}));
  // The streamed key must equal the hash of the full to_json text, for small values and for every
  // large size.
  for (const auto& v : values) EXPECT_EQ(v.json_key(), CacheKey::hash_data(v.to_json())) << v.display();
  // The shape is part of the text, so the same elements under shapes [1] and [1, 1] must give
  // different keys.
  EXPECT_NE(Value::tensor({1}, {1}).json_key(), Value::tensor({1}, {1, 1}).json_key());
}

TEST(ValueWire, JsonReaderAccepts) {
  struct Case {
    const char* in;
    Value want;
  };
  // The reader accepts null or absent data for Empty, ignores unknown members at both levels, and
  // takes members in any order. It also accepts the array form [tag, content] and whitespace
  // around tokens. Integer tensor elements such as 7 and 1e2 are taken as floats. A key repeated
  // inside Json data keeps its last value, so "b" ends as 3.
  std::vector<Case> cases = {
      {R"({"type":"Json","data":null})", Value::json(Doc())},
      {R"({"data":[1,2],"type":"Bytes"})", Value::bytes({1, 2})},
      {R"({"type":"Empty","data":null})", Value()},
      {R"({"type":"Empty"})", Value()},
      {R"({"type":"Tensor","extra":true,"data":{"shape":[1],"values":[7],"note":"x"}})", Value::tensor({7}, {1})},
      {R"(["Json",{"a":1}])", Value::json(doc_a1())},
      {R"(["Empty"])", Value()},
      {R"(["Tensor",[[1,2],[2]]])", Value::tensor({1, 2}, {2})},
      {R"( { "type" : "Json" , "data" : {"b":1,"a":2,"b":3} } )",
       Value::json(Doc::object({{"a", Doc::u64(2)}, {"b", Doc::u64(3)}}))},
      {R"({"data":{"shape":[2],"values":[-1,1e2]},"type":"Tensor"})", Value::tensor({-1, 100}, {2})},
  };
  for (const auto& c : cases) {
    auto r = Value::from_json(c.in);
    ASSERT_TRUE(r.ok()) << c.in << " -> " << r.error();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Members read out of order are written back sorted.
  auto r = Value::from_json(R"({"type":"Json","data":{"b":1,"a":{"d":1,"c":2}}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->to_json(), R"({"type":"Json","data":{"a":{"c":2,"d":1},"b":1}})");
}

TEST(ValueWire, JsonReaderFailures) {
  struct Case {
    const char* in;
    const char* msg;
  };
  const Case cases[] = {
      {R"({})", "missing field `type` at line 1 column 2"},
      {"{\n}", "missing field `type` at line 2 column 1"},
      {R"({"data":[1]})", "missing field `type` at line 1 column 12"},
      {R"({"type":"Json","type":"Json","data":1})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"Json","data":1,"data":2})", "duplicate field `data` at line 1 column 30"},
      {R"({"type":"Json"})", "missing field `data` at line 1 column 15"},
      {R"({"type":"Tensr","data":1})",
       "unknown variant `Tensr`, expected one of `Tensor`, `Json`, `Bytes`, `Object`, `Empty` at line 1 column 15"},
      {R"({"type":1,"data":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum Value at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected adjacently tagged enum Value at line 1 column 3"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Value at line 1 column 2"},
      {R"(["Json"])", "invalid length 1, expected adjacently tagged enum Value at line 1 column 8"},
      {R"(["Json",1,2])", "trailing characters at line 1 column 11"},
      {R"({"type":"Tensor","data":5})", "invalid type: integer `5`, expected struct variant Value::Tensor at line 1 column 25"},
      {R"({"type":"Tensor","data":{"shape":[1]}})", "missing field `values` at line 1 column 37"},
      {R"({"type":"Tensor","data":{"values":[1]}})", "missing field `shape` at line 1 column 38"},
      {R"({"type":"Tensor","data":{"values":[],"values":[],"shape":[]}})", "duplicate field `values` at line 1 column 45"},
      {R"({"type":"Tensor","data":{"values":[null],"shape":[1]}})",
       "invalid type: null, expected f64 at line 1 column 39"},
      {R"({"type":"Tensor","data":{"values":["a"],"shape":[1]}})",
       "invalid type: string \"a\", expected f64 at line 1 column 38"},
      {R"({"type":"Tensor","data":{"values":[],"shape":[-1]}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {R"({"type":"Tensor","data":{"values":[],"shape":[1.5]}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 49"},
      {R"({"type":"Bytes","data":{}})", "invalid type: map, expected a sequence at line 1 column 23"},
      {R"({"type":"Bytes","data":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 27"},
      {R"({"type":"Empty","data":0})", "invalid type: integer `0`, expected unit variant Value::Empty at line 1 column 24"},
      // Content met before its tag is read as buffered content.
      {R"({"data":[null],"type":"Bytes"})", "invalid type: unit value, expected u8"},
      {R"({"type":"Json","data":1} x)", "trailing characters at line 1 column 26"},
      {R"({"type":"Json","data":[1,]})", "trailing comma at line 1 column 26"},
      {R"({"type":"Json","data":)", "EOF while parsing a value at line 1 column 22"},
      {"{\"type\":\n\"Json\",\n\"data\":tru}", "expected ident at line 3 column 11"},
  };
  for (const auto& c : cases) {
    auto r = Value::from_json(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error(), c.msg) << c.in;
  }
}

std::string unhex(std::string_view h) {
  std::string out;
  // The condition i + 1 < size + 1 is just i < size. Input must be two hex digits per byte,
  // separated by single spaces.
  for (size_t i = 0; i + 1 < h.size() + 1; i += 3) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(ValueWire, MsgPackReader) {
  struct Case {
    const char* hex;
    Value want;
  };
  // The binary reader accepts the same shapes as the text reader plus integer keys and variant
  // indexes.
  std::vector<Case> ok = {
      // Map form with names, and with integer keys 0 and 1.
      {"82 a4 74 79 70 65 a5 42 79 74 65 73 a4 64 61 74 61 92 01 02", Value::bytes({1, 2})},
      {"82 01 92 01 02 00 a5 42 79 74 65 73", Value::bytes({1, 2})},
      // Variant index in place of the name, uint 8 encoding; bin content.
      {"92 cc 02 c4 02 07 08", Value::bytes({7, 8})},
      {"91 04", Value()},
      // Tag as a bin holding the name.
      {"92 c4 04 4a 73 6f 6e c0", Value::json(Doc())},
      // Tensor content as a map with integer keys.
      {"92 00 82 01 91 01 00 91 cb 3f f0 00 00 00 00 00 00", Value::tensor({1}, {1})},
  };
  for (const auto& c : ok) {
    auto r = Value::from_msgpack(unhex(c.hex));
    ASSERT_TRUE(r.ok()) << c.hex << " -> " << r.error();
    EXPECT_EQ(*r, c.want) << c.hex;
  }
  struct Fail {
    const char* hex;
    const char* msg;
  };
  // MessagePack errors carry no line and column. A variant index must be below 5, and a signed
  // integer or boolean is not accepted as a tag.
  const Fail bad[] = {
      {"92 05 c0", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"92 d0 01 c0", "invalid type: integer `1`, expected variant identifier"},
      {"92 c3 c0", "invalid type: boolean `true`, expected variant identifier"},
      {"90", "invalid length 0, expected adjacently tagged enum Value"},
      {"91 a4 4a 73 6f 6e", "invalid length 1, expected adjacently tagged enum Value"},
      {"93 04 c0 c0", "invalid length 3, expected 2 elements in sequence"},
      {"c0", "invalid type: unit value, expected adjacently tagged enum Value"},
      {"92 01 c4 01 00", "invalid type: byte array, expected any valid JSON value"},
      {"92 01 d4 01 00", "invalid type: newtype struct, expected any valid JSON value"},
      {"92 01 81 01 02", "invalid type: integer `1`, expected a string"},
      {"92 00 92 91 c0 90", "invalid type: unit value, expected f64"},
      {"92 04 01", "invalid type: integer `1`, expected unit variant Value::Empty"},
      {"92 02 a1 61", "invalid type: string \"a\", expected a sequence"},
      {"80", "missing field `type`"},
      {"dd ff ff ff ff", "unexpected end of MessagePack data"},
      {"c1", "reserved MessagePack marker 0xc1"},
  };
  for (const auto& c : bad) {
    auto r = Value::from_msgpack(unhex(c.hex));
    ASSERT_FALSE(r.ok()) << c.hex;
    EXPECT_EQ(r.error(), c.msg) << c.hex;
  }
}

// Long runs of float 64 are read without a node per number; every other
// reader that meets such a run must still see its elements, with its texts.
TEST(ValueWire, MsgPackFloatRuns) {
  // A MessagePack array of n float 64 values counting up by 1 from x.
  auto floats = [](size_t n, double x) {
    std::string s;
    MpWriter w(s);
    w.array(static_cast<uint32_t>(n));
    for (size_t k = 0; k < n; ++k) w.f64(x + static_cast<double>(k));
    return s;
  };
  // A two-element array whose first element is the tag string; body is appended raw as the second
  // element.
  auto tagged = [](std::string_view name, const std::string& body) {
    std::string s;
    MpWriter w(s);
    w.array(2);
    w.str(name);
    return s + body;
  };
  std::vector<double> xs(40);
  for (size_t k = 0; k < xs.size(); ++k) xs[k] = 0.5 + static_cast<double>(k);
  // broken differs from xs only at element 20, which the "broken run" case replaces with 7.
  std::vector<double> broken = xs;
  broken[20] = 7;
  Doc::Array doc_xs;
  for (double x : xs) doc_xs.push_back(Doc::f64(x));

  struct Ok {
    const char* name;
    std::string bytes;
    Value want;
  };
  const std::string shape40 = std::string("\x91\x28");
  // In "broken run" each float 64 takes 9 bytes and the 40-element array header takes 3. The
  // splice keeps elements 0 to 19, puts a uint 8 where element 20 was, and resumes after it.
  std::vector<Ok> ok = {
      {"tensor", tagged("Tensor", "\x92" + floats(40, 0.5) + shape40), Value::tensor(xs, {40})},
      {"tensor named content", tagged("Tensor", "\x82\xa6values" + floats(40, 0.5) + "\xa5shape" + shape40),
       Value::tensor(xs, {40})},
      {"short run", tagged("Tensor", "\x92" + floats(3, 0.5) + "\x91\x03"), Value::tensor({0.5, 1.5, 2.5}, {3})},
      {"json document", tagged("Json", floats(40, 0.5)), Value::json(Doc::array(doc_xs))},
      // Element 20 as uint 8: the run is not kept packed.
      {"broken run", tagged("Tensor", std::string("\x92\xdc\x00\x28", 4) + floats(40, 0.5).substr(3, 20 * 9) + "\xcc\x07" +
                                          floats(40, 0.5).substr(3 + 21 * 9) + shape40),
       Value::tensor(broken, {40})},
  };
  for (const auto& c : ok) {
    auto r = Value::from_msgpack(c.bytes);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // A written tensor is a run itself and reads back whole.
  Value big = Value::tensor(std::vector<double>(1000, -2.25), {10, 100});
  auto back = Value::from_msgpack(big.to_msgpack());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, big);

  struct Bad {
    const char* name;
    std::string bytes;
    const char* msg;
  };
  // A packed run met where something else is expected must fail exactly as element-by-element
  // reading would. The error names the first element or the run's length, and a truncated run
  // reports end of data.
  const std::vector<Bad> bad = {
      {"run as bytes", tagged("Bytes", floats(40, 0.5)), "invalid type: floating point `0.5`, expected u8"},
      {"run as shape", tagged("Tensor", "\x92" + floats(40, 0.5) + floats(40, 1.0)),
       "invalid type: floating point `1.0`, expected u64"},
      {"run as the whole value", floats(40, 0.5), "invalid type: floating point `0.5`, expected variant identifier"},
      {"run as tensor content", tagged("Tensor", floats(40, 0.5)),
       "invalid length 40, expected 2 elements in sequence"},
      {"cut short", tagged("Tensor", "\x92" + floats(40, 0.5).substr(0, 40 * 9 - 3)),
       "unexpected end of MessagePack data"},
  };
  for (const auto& c : bad) {
    auto r = Value::from_msgpack(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.msg) << c.name;
  }
}

// Long JSON arrays of floats are read without a node per number; whatever
// reads them, texts and positions are those of the general path.
// What the general path alone makes of a text: no packed float arrays.
Result<Value, std::string> unpacked(std::string_view text) {
  // scan_json without the second argument builds the general tree, with one node per number;
  // Value::read then decodes it from the root node.
  auto tree = scan_json(text);
  if (!tree.ok()) return std::move(tree).error();
  try {
    return Value::read(De(tree.value()), 0);
  } catch (DeError& e) {
    return std::move(e.msg);
  }
}

TEST(ValueWire, JsonFloatRuns) {
  // A JSON array of n floats counting up from x; sep lets the test put whitespace around the
  // commas.
  auto run = [](size_t n, double x, std::string_view sep = ",") {
    std::string s = "[";
    for (size_t k = 0; k < n; ++k) {
      if (k) s += sep;
      json::write_f64(s, x + static_cast<double>(k));
    }
    return s + "]";
  };
  auto tensor = [](const std::string& values, std::string_view shape = "[40]") {
    return R"({"type":"Tensor","data":{"values":)" + values + R"(,"shape":)" + std::string(shape) + "}}";
  };
  std::vector<double> xs(40);
  for (size_t k = 0; k < xs.size(); ++k) xs[k] = 0.5 + static_cast<double>(k);
  std::vector<double> broken = xs;
  broken[20] = 7;
  std::string with_int = run(40, 0.5);
  // Replacing the text "20.5" with the integer 7 makes the array no longer all floats, so it must
  // be read the general way.
  with_int.replace(with_int.find("20.5"), 4, "7");
  Doc::Array doc_xs;
  for (double x : xs) doc_xs.push_back(Doc::f64(x));

  struct Ok {
    const char* name;
    std::string text;
    Value want;
  };
  const std::vector<Ok> ok = {
      {"tensor", tensor(run(40, 0.5)), Value::tensor(xs, {40})},
      {"content before the tag", R"({"data":{"shape":[40],"values":)" + run(40, 0.5) + R"(},"type":"Tensor"})",
       Value::tensor(xs, {40})},
      {"spaced", tensor(run(40, 0.5, " ,\n\t")), Value::tensor(xs, {40})},
      {"short run", tensor(run(3, 0.5), "[3]"), Value::tensor({0.5, 1.5, 2.5}, {3})},
      {"json document", R"({"type":"Json","data":)" + run(40, 0.5) + "}", Value::json(Doc::array(doc_xs))},
      // An integer among the floats: the array is read the general way.
      {"broken run", tensor(with_int), Value::tensor(broken, {40})},
  };
  for (const auto& c : ok) {
    auto r = Value::from_json(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // The runs above were kept packed, the broken one was not.
  EXPECT_LT(scan_json(tensor(run(40, 0.5, " ,\n\t")), true)->nodes.size(), 20u);
  EXPECT_GT(scan_json(tensor(with_int), true)->nodes.size(), 40u);
  std::vector<double> odd(5000);
  // ldexp spreads the magnitudes over exponents from -1000 to 999 across 5000 elements, and
  // element 1 is set to negative zero.
  for (size_t k = 0; k < odd.size(); ++k) odd[k] = std::ldexp(static_cast<double>(k) - 2500.5, static_cast<int>(k % 2000) - 1000);
  odd[1] = -0.0;
  const Value big = Value::tensor(odd, {50, 100});
  auto back = Value::from_json(big.to_json());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, big);
  // == treats -0.0 as 0.0, so the sign of zero is checked separately.
  EXPECT_TRUE(std::signbit(back->values()[1]));

  struct Bad {
    const char* name;
    std::string text;
    const char* msg;
  };
  const std::string r40 = run(40, 0.5);
  // Where msg is null, only agreement with the general path is required; columns such as 238 are
  // positions inside the long generated text.
  const std::vector<Bad> bad = {
      {"run as bytes", R"({"type":"Bytes","data":)" + r40 + "}",
       "invalid type: floating point `0.5`, expected u8 at line 1 column 27"},
      {"run as shape", tensor(r40, r40), "invalid type: floating point `0.5`, expected u64 at line 1 column 238"},
      {"run as the whole value", r40, "invalid type: floating point `0.5`, expected variant identifier at line 1 column 4"},
      {"run as tensor content", R"({"type":"Tensor","data":)" + r40 + "}",
       "invalid length 40, expected 2 elements in sequence at line 1 column 215"},
      {"cut short", tensor(r40).substr(0, 100), nullptr},
      {"bad number inside", tensor(r40.substr(0, 50) + "1.e5" + r40.substr(50)), nullptr},
      {"trailing comma", tensor(r40.substr(0, r40.size() - 1) + ",]"), nullptr},
      {"missing comma", tensor(r40.substr(0, r40.find(',', 60)) + " " + r40.substr(r40.find(',', 60) + 1)), nullptr},
      {"empty element", tensor(r40.substr(0, r40.find(',', 60)) + ",," + r40.substr(r40.find(',', 60) + 1)), nullptr},
      {"too deep", std::string(126, '[') + r40 + std::string(126, ']'), nullptr},
  };
  for (const auto& c : bad) {
    auto r = Value::from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    auto plain = unpacked(c.text);
    ASSERT_FALSE(plain.ok()) << c.name;
    // Packed and general reading must fail with the same message and position.
    EXPECT_EQ(r.error(), plain.error()) << c.name;
    if (c.msg) EXPECT_EQ(r.error(), c.msg) << c.name;
  }
  // At the nesting limit a run is refused where the general path refuses it.
  const std::string deep = std::string(127, '[') + r40 + std::string(127, ']');
  EXPECT_EQ(scan_json(deep, true).error(), scan_json(deep).error());
  EXPECT_TRUE(scan_json(std::string(126, '[') + r40 + std::string(126, ']'), true).ok());
}

// A run of several MiB is read on several threads, cut at commas: what it
// gives, and where it fails, must be what the general path gives.
TEST(ValueWire, LargeJsonFloatRunsReadOnThreads) {
  // Awkward numbers: negative zero, subnormals, huge and tiny exponents,
  // seventeen digits.
  std::vector<double> xs(300000);
  for (size_t k = 0; k < xs.size(); ++k)
    xs[k] = std::ldexp(static_cast<double>(k) + 0.1, static_cast<int>(k % 2000) - 1070) * (k % 3 ? 1 : -1);
  xs[7] = -0.0;
  const Value big = Value::tensor(xs, {xs.size()});
  const std::string text = big.to_json();
  // Makes sure the text is as large as the several-thread reading this test targets.
  ASSERT_GT(text.size(), size_t{4} << 20);
  const size_t open = text.find('[');
  const size_t close = text.find(']');
  // The text with the element at about `share` of the run replaced.
  auto at = [&](double share, std::string_view with) {
    std::string t = text;
    // from is the start of the element after the first comma past the chosen point, and to is the
    // next comma; the element is replaced by with, which may be empty.
    const size_t from = text.find(',', open + static_cast<size_t>(static_cast<double>(close - open) * share)) + 1;
    const size_t to = text.find(',', from);
    return t.replace(from, to - from, with);
  };
  std::string spaced;
  // Every comma becomes " ,\n\t", so threads that split at commas must handle whitespace on both
  // sides.
  for (char c : text) spaced += c == ',' ? std::string_view(" ,\n\t") : std::string_view(&c, 1);

  // Accepted variants: an integer, an underflowing 1e-400 after a space, and a 21-digit mantissa.
  // Both paths must give equal values for each.
  for (const std::string& t : {text, spaced, at(0.6, "7"), at(0.9, " 1e-400"), at(0.3, "123456789012345678901.5")}) {
    auto r = Value::from_json(t);
    auto plain = unpacked(t);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*r, *plain);
  }
  auto back = Value::from_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, big);
  EXPECT_TRUE(std::signbit(back->values()[7]));

  const std::string trailing = text.substr(0, close) + ",]" + text.substr(close + 1);
  // Rejected variants: a malformed number, an empty element, a leading zero, a nested array, a
  // string, a missing comma, a trailing comma and a text cut in half. Each must give the same
  // error text and position on both paths.
  for (const std::string& t : {at(0.5, "1.e5"), at(0.99, ""), at(0.2, "01.5"), at(0.7, "[1.5]"), at(0.4, "\"x\""),
                               at(0.8, "1.5 2.5"), trailing, text.substr(0, text.size() / 2)}) {
    auto r = Value::from_json(t);
    auto plain = unpacked(t);
    ASSERT_FALSE(r.ok());
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(r.error(), plain.error());
  }
}

TEST(Encoding, NestingLimits) {
  auto nest_json = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // JSON allows 127 nested arrays and refuses 128 with a position.
  EXPECT_TRUE(scan_json(nest_json(127)).ok());
  auto r = scan_json(nest_json(128));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("recursion limit exceeded at line 1 column", 0), 0u) << r.error();
  // n - 1 one-element arrays around an empty one make n levels; MessagePack allows 1023 and
  // reports its limit without a position.
  auto nest_mp = [](int n) { return std::string(static_cast<size_t>(n - 1), '\x91') + std::string("\x90"); };
  EXPECT_TRUE(scan_msgpack(nest_mp(1023)).ok());
  auto m = scan_msgpack(nest_mp(1024));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "depth limit exceeded");
}

// A value's text holds a document of the full depth inside its own object
// (what a store or a download gives back); one level more is refused.
TEST(ValueWire, TextHoldsADocumentOfTheFullDepth) {
  const auto text = [](int levels) {
    return R"({"type":"Json","data":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // kJsonLevels of nesting inside the Value's object must read and write back unchanged; one more
  // must fail with the recursion error.
  auto full = Value::from_json(text(kJsonLevels));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->to_json(), text(kJsonLevels));
  auto deeper = Value::from_json(text(kJsonLevels + 1));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().rfind("recursion limit exceeded at line 1 column", 0), 0u) << deeper.error();
}

TEST(Encoding, JsonSyntaxErrors) {
  struct Case {
    const char* in;
    const char* msg;
  };
  // Empty input fails at column 0, and the other columns point at the character where reading
  // stopped.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\"a\\q\"", "invalid escape at line 1 column 4"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = scan_json(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error(), c.msg) << c.in;
  }
  // Integers are classified u64, then i64, else f64.
  auto t = scan_json("[18446744073709551615,-9223372036854775808,18446744073709551616,-0,1e-400,\"\\ud83d\\ude00\"]");
  ASSERT_TRUE(t.ok()) << t.error();
  const auto& n = t->nodes;
  EXPECT_EQ(n[1].kind, TreeKind::U64);
  EXPECT_EQ(n[2].kind, TreeKind::I64);
  EXPECT_EQ(n[3].kind, TreeKind::F64);
  EXPECT_EQ(n[4].kind, TreeKind::F64);
  EXPECT_TRUE(std::signbit(n[4].f));
  EXPECT_EQ(n[5].f, 0.0);
  // The escaped surrogate pair is joined into one four-byte UTF-8 character.
  EXPECT_EQ(t->str(6), "\xf0\x9f\x98\x80");
}

// Overflow and underflow follow the number's magnitude, whatever the sign of
// its written exponent; documents and tensor elements share the reader.
TEST(Encoding, JsonNumberRangeByMagnitude) {
  // 1 followed by 400 zeros is 1e400, and tiny is 5e-331. Each case scales them by a written
  // exponent, so that only the final magnitude decides range.
  const std::string big = "1" + std::string(400, '0');      // 1e400
  const std::string tiny = "0." + std::string(330, '0') + "5";  // 5e-331
  struct Case {
    std::string num;
    bool out_of_range;
    double value;  // when read; zeros compared with their sign
  };
  // 1e400 with e-10 is still out of range, while with e-100 it is 1e300. A tiny value underflows
  // to zero with its sign kept, and scaled by e+331 it becomes 5. Exponents too long for any
  // integer still resolve: a negative one gives 0 and a positive one is out of range. A zero
  // mantissa stays 0 whatever the exponent.
  const Case cases[] = {
      {big + "e-10", true, 0},
      {"-" + big + "e-10", true, 0},
      {big + "e-100", false, 1e300},
      {"-" + big + "e-401", false, -0.1},
      {tiny, false, 0.0},
      {"-" + tiny, false, -0.0},
      {tiny + "e+5", false, 0.0},
      {tiny + "e+331", false, 5.0},
      {"0." + std::string(300, '0') + "5", false, 5e-301},
      {"1e-400", false, 0.0},
      {"-1e-400", false, -0.0},
      {"1e400", true, 0},
      {"-1E+400", true, 0},
      {"0.000e99999", false, 0.0},
      {"1e-99999999999999999999999", false, 0.0},
      {"1e99999999999999999999999", true, 0},
  };
  for (const auto& c : cases) {
    const std::string tensor_head = R"({"type":"Tensor","data":{"values":[)";
    const std::string tensor = tensor_head + c.num + R"(],"shape":[1]}})";
    auto d = Doc::from_json(c.num);
    auto v = Value::from_json(tensor);
    if (c.out_of_range) {
      ASSERT_FALSE(d.ok()) << c.num;
      // The error column is the end of the number: its length when read alone, plus the length of
      // the prefix inside the tensor.
      EXPECT_EQ(d.error(), "number out of range at line 1 column " + std::to_string(c.num.size())) << c.num;
      ASSERT_FALSE(v.ok()) << c.num;
      EXPECT_EQ(v.error(),
                "number out of range at line 1 column " + std::to_string(tensor_head.size() + c.num.size()))
          << c.num;
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.num << ": " << d.error();
    ASSERT_TRUE(v.ok()) << c.num << ": " << v.error();
    // The document reader and the tensor element reader must agree. The sign is compared
    // separately because -0.0 == 0.0.
    for (double got : {d->number(), v->values().at(0)}) {
      EXPECT_EQ(got, c.value) << c.num;
      EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.num;
    }
  }
}

TEST(Encoding, JsonStringEscapes) {
  std::string s;
  json::write_str(s, std::string("q\"b\\\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9", 15));
  EXPECT_EQ(s, "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\"");
}

TEST(Encoding, MsgPackWriterShortestForms) {
  struct Case {
    int64_t v;
    const char* hex;
  };
  // Each integer takes its smallest MessagePack form. 0 to 127 and -1 to -32 take one byte; 128
  // needs uint 8, 256 uint 16 and 65536 uint 32; -33 needs int 8, -129 int 16 and -32769 int 32.
  const Case cases[] = {{0, "00"},          {127, "7f"},          {128, "cc 80"},    {256, "cd 01 00"},
                        {65536, "ce 00 01 00 00"}, {-1, "ff"},   {-32, "e0"},       {-33, "d0 df"},
                        {-129, "d1 ff 7f"}, {-32769, "d2 ff ff 7f ff"}};
  for (const auto& c : cases) {
    std::string b;
    MpWriter(b).i64(c.v);
    EXPECT_EQ(hexs(b), c.hex) << c.v;
  }
  std::string b;
  MpWriter w(b);
  // 2^32 no longer fits uint 32, so it takes uint 64. A 32-character string is past the 31-byte
  // limit of the short string form, so it uses str 8.
  w.u64(1ull << 32);
  w.str(std::string(32, 'x'));
  EXPECT_EQ(hexs(b.substr(0, 11)), "cf 00 00 00 01 00 00 00 00 d9 20");
  std::string a;
  // 16 elements is past the 15 of the short array form, so the writer uses array 16.
  MpWriter(a).array(16);
  EXPECT_EQ(hexs(a), "dc 00 10");
}

}  // namespace
}  // namespace vela::core
