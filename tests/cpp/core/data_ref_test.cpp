/*
 * Checks how DataRef, a tagged reference to local, bucket, cached, streamed or inline data, is
 * written and read. Each variant is written as JSON text in declaration order, as a generic Doc
 * with sorted keys, as a debug string and as MessagePack. Every form must read back to an equal
 * reference. Reading is tested two ways: DataRef::from_json parses text directly and appends
 * positions to its errors, while read_buffered_json first builds a tree with scan_json and reads
 * from it, which drops positions and also accepts an integer variant index. Error texts are
 * compared exactly, so any change to a reader message breaks these tests.
 */
#include "core/data_ref.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace vela::core {
namespace {

// Hex-encodes the bytes of a string so that MessagePack output can be compared as readable text.
std::string hexs(std::string_view b) { return text::hex(reinterpret_cast<const uint8_t*>(b.data()), b.size()); }

// Rebuilt on each call; the equality checks below need hash_data to give the same key for the same
// input every time.
CacheKey abc() { return CacheKey::hash_data("abc"); }

// The key's own JSON text, spliced into expected strings so that no hash bytes are written out
// literally in this file.
std::string abc_json() {
  std::string s;
  abc().write_json(s);
  return s;
}

// Reads the reference as a member of a record whose members were buffered.
Result<DataRef, std::string> read_buffered_json(std::string_view text) {
  // Text that is not valid JSON fails here, before any DataRef reading, and the scanner's error is
  // returned unchanged.
  auto tree = scan_json(text);
  if (!tree.ok()) return std::move(tree).error();
  try {
    // DataRef::read throws DeError on a mismatch; the catch below turns that into the same Result
    // error shape that from_json returns.
    return DataRef::read(De(tree.value()).buffered(), 0);
  } catch (DeError& e) {
    return std::move(e.msg);
  }
}

TEST(DataRef, WritersPerVariant) {
  struct Case {
    DataRef ref;
    std::string json, doc, debug;
  };
  const std::string k = abc_json();
  std::vector<Case> cases = {
      {DataRef::Local{"/srv/store/ab12"}, R"({"type":"Local","path":"/srv/store/ab12"})",
       R"({"path":"/srv/store/ab12","type":"Local"})", R"(Local { path: "/srv/store/ab12" })"},
      {DataRef::S3{"models", "runs/7/out", "eu-west-1"},
       R"({"type":"S3","bucket":"models","key":"runs/7/out","region":"eu-west-1"})",
       R"({"bucket":"models","key":"runs/7/out","region":"eu-west-1","type":"S3"})",
       R"(S3 { bucket: "models", key: "runs/7/out", region: Some("eu-west-1") })"},
      {DataRef::S3{"models", "runs/7/out", std::nullopt},
       R"({"type":"S3","bucket":"models","key":"runs/7/out","region":null})",
       R"({"bucket":"models","key":"runs/7/out","region":null,"type":"S3"})",
       R"(S3 { bucket: "models", key: "runs/7/out", region: None })"},
      {DataRef::Cached{abc()}, R"({"type":"Cached","cache_key":)" + k + "}",
       R"({"cache_key":)" + k + R"(,"type":"Cached"})", "Cached { cache_key: CacheKey(ce91dc5eec01...) }"},
      {DataRef::Stream{"feed-7", StreamFormat::JsonLines}, R"({"type":"Stream","endpoint":"feed-7","format":"json_lines"})",
       R"({"endpoint":"feed-7","format":"json_lines","type":"Stream"})", R"(Stream { endpoint: "feed-7", format: JsonLines })"},
      {DataRef::Stream{"", StreamFormat::Protobuf}, R"({"type":"Stream","endpoint":"","format":"protobuf"})",
       R"({"endpoint":"","format":"protobuf","type":"Stream"})", R"(Stream { endpoint: "", format: Protobuf })"},
      {DataRef::Inline{Value()}, R"({"type":"Inline","value":{"type":"Empty"}})",
       R"({"type":"Inline","value":{"type":"Empty"}})", "Inline { value: Empty }"},
      {DataRef::Inline{Value::tensor({1, 2.5}, {2})},
       R"({"type":"Inline","value":{"type":"Tensor","data":{"values":[1.0,2.5],"shape":[2]}}})",
       R"({"type":"Inline","value":{"data":{"shape":[2],"values":[1.0,2.5]},"type":"Tensor"}})",
       "Inline { value: " + Value::tensor({1, 2.5}, {2}).debug() + " }"},
      {DataRef::Zarr{"arrays", "exp1/weights", std::nullopt},
       R"({"type":"Zarr","bucket":"arrays","array_path":"exp1/weights","region":null})",
       R"({"array_path":"exp1/weights","bucket":"arrays","region":null,"type":"Zarr"})",
       R"(Zarr { bucket: "arrays", array_path: "exp1/weights", region: None })"},
      {DataRef::Local{"a\"b\\c\nd\x01"}, R"({"type":"Local","path":"a\"b\\c\nd\u0001"})",
       R"({"path":"a\"b\\c\nd\u0001","type":"Local"})", R"(Local { path: "a\"b\\c\nd\u{1}" })"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's text form, which tells the cases apart.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.ref.to_json(), c.json);
    EXPECT_EQ(c.ref.to_doc().to_json(), c.doc);
    EXPECT_EQ(c.ref.debug(), c.debug);
    // Every written form reads back into an equal reference.
    auto from_text = DataRef::from_json(c.json);
    ASSERT_TRUE(from_text.ok()) << from_text.error();
    EXPECT_EQ(from_text.value(), c.ref);
    auto from_doc = DataRef::from_json(c.doc);
    ASSERT_TRUE(from_doc.ok()) << from_doc.error();
    EXPECT_EQ(from_doc.value(), c.ref);
    // No bytes are expected here, only round-trip equality; MessagePackBytes pins exact encodings
    // for a few variants.
    auto from_mp = DataRef::from_msgpack(c.ref.to_msgpack());
    ASSERT_TRUE(from_mp.ok()) << from_mp.error();
    EXPECT_EQ(from_mp.value(), c.ref);
  }
}

// Pins exact MessagePack bytes, so any change to the encoder's layout for these variants shows up
// here.
TEST(DataRef, MessagePackBytes) {
  EXPECT_EQ(hexs(DataRef(DataRef::Local{"/srv/store/ab12"}).to_msgpack()),
            "92a54c6f63616caf2f7372762f73746f72652f61623132");
  // An absent region is a trailing nil in a four-element array.
  EXPECT_EQ(hexs(DataRef(DataRef::S3{"b", "k", std::nullopt}).to_msgpack()), "94a25333a162a16bc0");
  EXPECT_EQ(hexs(DataRef(DataRef::Stream{"e", StreamFormat::Csv}).to_msgpack()),
            "93a653747265616da165a3637376");
  // Only an 11-byte prefix is compared, so this case does not depend on the hash value of "abc".
  std::string cached = DataRef(DataRef::Cached{abc()}).to_msgpack();
  EXPECT_EQ(hexs(cached.substr(0, 11)), "92a6436163686564dc0020");
}

// Reader leniency: keys in any order, unknown fields such as "size" and "extra" skipped, a missing
// region read as null, the positional array form, a format given as a single-key map, and
// whitespace around the document.
TEST(DataRef, ReaderAcceptsEveryShape) {
  struct Case {
    std::string json;
    DataRef want;
  };
  std::vector<Case> cases = {
      {R"({"path":"a","type":"Local"})", DataRef::Local{"a"}},
      {R"({"path":"a","size":5,"type":"Local","extra":{"x":[1]}})", DataRef::Local{"a"}},
      {R"({"type":"S3","bucket":"b","key":"k"})", DataRef::S3{"b", "k", std::nullopt}},
      {R"({"type":"S3","bucket":"b","key":"k","region":null})", DataRef::S3{"b", "k", std::nullopt}},
      {R"(["S3","b","k",null])", DataRef::S3{"b", "k", std::nullopt}},
      {R"(["Zarr","b","p","r"])", DataRef::Zarr{"b", "p", "r"}},
      {R"({"type":"Stream","endpoint":"e","format":{"csv":null}})", DataRef::Stream{"e", StreamFormat::Csv}},
      {R"({"type":"Stream","endpoint":"e","format":{"arrow":{}}})", DataRef::Stream{"e", StreamFormat::Arrow}},
      // Only the outer "type" is the reference's tag.
      {R"({"value":{"type":"Empty"},"type":"Inline"})", DataRef::Inline{Value()}},
      {R"({"cache_key":)" + abc_json() + R"(,"type":"Cached"})", DataRef::Cached{abc()}},
      {R"( {"type":"Local","path":""} )", DataRef::Local{""}},
  };
  for (const auto& c : cases) {
    auto r = DataRef::from_json(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    EXPECT_EQ(r.value(), c.want) << c.json;
  }
}

TEST(DataRef, VariantIndexOnlyFromBufferedNodes) {
  // The tag is an integer. Direct text reading rejects it and gives a position, but the buffered
  // reader takes 1 as the variant index of S3 and reads the remaining fields as S3.
  const std::string text = R"({"type":1,"bucket":"b","key":"k"})";
  auto direct = DataRef::from_json(text);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), "invalid type: integer `1`, expected variant identifier at line 1 column 9");

  auto buffered = read_buffered_json(text);
  ASSERT_TRUE(buffered.ok()) << buffered.error();
  EXPECT_EQ(buffered.value(), DataRef(DataRef::S3{"b", "k", std::nullopt}));

  // MessagePack: an array whose tag is the index 2 (Cached), then a key.
  std::string mp;
  MpWriter w(mp);
  // The array holds the variant index followed by the variant's single field.
  w.array(2);
  w.u64(2);
  abc().write_msgpack(w);
  auto from_mp = DataRef::from_msgpack(mp);
  ASSERT_TRUE(from_mp.ok()) << from_mp.error();
  EXPECT_EQ(from_mp.value(), DataRef(DataRef::Cached{abc()}));

  std::string bad;
  MpWriter b(bad);
  b.array(2);
  // With six variants, index 6 is one past the last, so it is rejected as an out-of-range value
  // rather than as the wrong type.
  b.u64(6);
  b.str("a");
  auto r = DataRef::from_msgpack(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid value: integer `6`, expected variant index 0 <= i < 6");

  // Map keys may name fields by position in MessagePack.
  std::string by_index;
  MpWriter m(by_index);
  m.map(2);
  m.str("type");
  m.str("Local");
  // Key 0 names Local's first field, its path, so "p" becomes the path.
  m.u64(0);
  m.str("p");
  auto local = DataRef::from_msgpack(by_index);
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_EQ(local.value(), DataRef(DataRef::Local{"p"}));
}

TEST(DataRef, ReaderFailures) {
  // Built once, because every unknown-variant message repeats the full list.
  const std::string names = "one of `Local`, `S3`, `Cached`, `Stream`, `Inline`, `Zarr`";
  const std::string formats = "one of `json_lines`, `csv`, `arrow`, `protobuf`";
  struct Case {
    std::string json;
    std::string error;  // read from a buffered node: no positions
  };
  // An empty array reports a missing tag, just as an empty map does. In array form the lengths
  // count the elements after the tag: ["S3","b","k"] has 2 where 3 are needed, and
  // ["Local","a","b"] has 2 where only 1 fits. A format map must have exactly one key, and a cache
  // key array must have exactly 32 elements.
  std::vector<Case> cases = {
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"path":"a"})", "missing field `type`"},
      {R"({"type":"Local","type":"S3","path":"a"})", "duplicate field `type`"},
      {R"({"type":"Local"})", "missing field `path`"},
      {R"({"type":"S3","key":"k"})", "missing field `bucket`"},
      {R"({"type":"Local","path":"a","path":"b"})", "duplicate field `path`"},
      {R"({"type":"local","path":"a"})", "unknown variant `local`, expected " + names},
      {R"({"type":true,"path":"a"})", "invalid type: boolean `true`, expected variant identifier"},
      {R"("Local")", R"(invalid type: string "Local", expected internally tagged enum DataRef)"},
      {"7", "invalid type: integer `7`, expected internally tagged enum DataRef"},
      {R"(["S3","b","k"])", "invalid length 2, expected struct variant DataRef::S3 with 3 elements"},
      {R"(["Local"])", "invalid length 0, expected struct variant DataRef::Local with 1 element"},
      {R"(["Local","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["Zarr","b","p",null,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"Local","path":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"S3","bucket":"b","key":"k","region":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"Stream","endpoint":"e","format":"CSV"})", "unknown variant `CSV`, expected " + formats},
      {R"({"type":"Stream","endpoint":"e","format":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"type":"Stream","endpoint":"e","format":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":"Stream","endpoint":"e","format":{"csv":null,"arrow":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"Stream","endpoint":"e","format":{"csv":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":"Cached","cache_key":[1,2]})", "invalid length 2, expected an array of length 32"},
      {R"({"type":"Inline","value":{"data":1}})", "missing field `type`"},
      // Fields are read where they stand: the first fault in document order
      // wins over a later duplicate, a missing field or a short array.
      {R"({"type":"S3","bucket":5})", "invalid type: integer `5`, expected a string"},
      {R"({"path":5,"type":"Local","path":"a"})", "invalid type: integer `5`, expected a string"},
      {R"(["S3",5])", "invalid type: integer `5`, expected a string"},
      {R"({"format":"CSV","type":"Stream"})", "unknown variant `CSV`, expected " + formats},
  };
  for (const auto& c : cases) {
    auto r = read_buffered_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
    // Read directly from text the same fault is reported, perhaps with its
    // position; read from MessagePack it is the same text.
    auto direct = DataRef::from_json(c.json);
    ASSERT_FALSE(direct.ok()) << c.json;
    // A match from rfind at position 0 means the direct message starts with the buffered one, so a
    // position suffix after it is allowed.
    EXPECT_EQ(direct.error().rfind(c.error, 0), 0u) << c.json << " -> " << direct.error();
  }
}

// Direct text reading adds where the fault was found. For "{}" column 2 is the closing brace, for
// "null" column 4 is its last letter, and text after a complete value is reported as trailing
// characters.
TEST(DataRef, DirectJsonFaultsCarryPositions) {
  struct Case {
    std::string json, error;
  };
  std::vector<Case> cases = {
      {"{}", "missing field `type` at line 1 column 2"},
      {"null", "invalid type: null, expected internally tagged enum DataRef at line 1 column 4"},
      {"{\n\"type\":\"Nope\"}", "unknown variant `Nope`, expected one of `Local`, `S3`, `Cached`, `Stream`, "
                                "`Inline`, `Zarr` at line 2 column 13"},
      {R"({"type":"Local","path":"a"} x)", "trailing characters at line 1 column 29"},
  };
  for (const auto& c : cases) {
    auto r = DataRef::from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace vela::core
