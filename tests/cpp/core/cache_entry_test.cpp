/*
 * Tests the RFC 3339 time writer and reader, the JSON form of cache entry metadata, and the JSON
 * form of cache tiers. Writer cases must round-trip through the reader. Reader cases pair each
 * lenient input with either its UTC text or the reader's error message. The EntryMeta tests build
 * every value from sample() and test_key(). They check the exact JSON text, round-trip each Origin
 * variant with and without a ttl, accept reordered, positional and nested-array shapes, and
 * compare error messages after the reader's position suffix is removed.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/cache.h"
#include "core/datetime.h"

namespace vela::core {
namespace {

// 2026-03-05T07:08:09Z
constexpr int64_t kT = 1772694489;

// Each case pins the writer's exact text and then parses it back to the same UtcTime. Fraction
// digits come in groups of three: 120 ms writes as .120 rather than .12, 5000 ns as .000005, and 1
// ns needs all nine. A seconds value of -1 with 999999999 nanos is one nanosecond before the
// epoch. Years before 0001 carry a minus sign and four digits, and years past 9999 carry a plus
// sign.
TEST(DateTimeTest, WriterPicksTheShortestExactFraction) {
  struct Case {
    UtcTime t;
    const char* text;
  };
  const Case cases[] = {
      {{kT, 0}, "2026-03-05T07:08:09Z"},
      {{kT, 123'000'000}, "2026-03-05T07:08:09.123Z"},
      {{kT, 120'000'000}, "2026-03-05T07:08:09.120Z"},
      {{kT, 5'000}, "2026-03-05T07:08:09.000005Z"},
      {{kT, 1}, "2026-03-05T07:08:09.000000001Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 999'999'999}, "1969-12-31T23:59:59.999999999Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_rfc3339(c.t), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error();
    EXPECT_EQ(back.value(), c.t) << c.text;
  }
}

// The expected string is the UTC rendering on success and the error text on failure, so one
// comparison covers both. Offsets are subtracted: 12:00+02:00 is 10:00Z, 12:00-0130 is 13:30Z, and
// 00:30+01:00 falls back to the previous day. The reader accepts lower-case t and z, a space
// separator, UTC with a trailing space, and offsets without a colon. It cuts a tenth fraction
// digit rather than rounding it.
TEST(DateTimeTest, ReaderIsLenientAndConvertsToUtc) {
  struct Case {
    const char* text;
    const char* result;  // the UTC text, or the parser's reason
  };
  const Case cases[] = {
      {"2026-03-05T12:00:00+02:00", "2026-03-05T10:00:00Z"},
      {"2026-03-05t12:00:00-0130", "2026-03-05T13:30:00Z"},
      {"2026-03-05 14:00:00 +02:00", "2026-03-05T12:00:00Z"},
      {"2026-03-05T07:08:09.5z", "2026-03-05T07:08:09.500Z"},
      {"2026-03-05T07:08:09.1234567891UTC ", "2026-03-05T07:08:09.123456789Z"},
      {"2026-03-05T07:08:09 utc", "2026-03-05T07:08:09Z"},
      {"2026-03-05T00:30:00+01:00", "2026-03-04T23:30:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2026-03-05", "premature end of input"},
      {"2026-03-05T07:08:09", "premature end of input"},
      {"2026-03-05T07:08", "premature end of input"},
      {"2026-03-05X07:08:09Z", "input contains invalid characters"},
      {"2026-3-05T07:08:09Z", "input contains invalid characters"},
      {"2026-03-05T07:08:09Q", "input contains invalid characters"},
      {"2026-03-05T07:08:09Zjunk", "trailing input"},
      {"2026-13-05T07:08:09Z", "input is out of range"},
      {"2026-02-29T07:08:09Z", "input is out of range"},
      {"2026-03-05T24:00:00Z", "input is out of range"},
      {"2026-03-05T07:08:09+24:00", "input is out of range"},
  };
  for (const Case& c : cases) {
    auto r = parse_rfc3339(c.text);
    // Folding both outcomes into one string means a success where a failure was expected, or the
    // reverse, shows up as a text mismatch.
    EXPECT_EQ(r.ok() ? to_rfc3339(r.value()) : r.error(), c.result) << c.text;
  }
}

// A fixed key lets the expected JSON be built from key_json() instead of spelling out 32 byte
// values.
CacheKey test_key() { return CacheKey::hash_data("abc"); }

// The two times differ by one nanosecond. The writer then needs three fraction digits for
// created_at and nine for last_accessed.
EntryMeta sample(std::optional<TtlDuration> ttl = std::nullopt) {
  return EntryMeta{test_key(), 42, UtcTime{kT, 123'000'000}, UtcTime{kT, 123'000'001}, ttl, Origin::computed("", "")};
}

std::string key_json() {
  std::string s;
  test_key().write_json(s);
  return s;
}

TEST(EntryMetaTest, WritesEveryMemberInOrder) {
  // The expected text fixes the member order and writes an absent ttl as null. Origin is an object
  // keyed by the variant name.
  EXPECT_EQ(sample().to_json(), "{\"key\":" + key_json() +
                                    ",\"size_bytes\":42,\"created_at\":\"2026-03-05T07:08:09.123Z\","
                                    "\"last_accessed\":\"2026-03-05T07:08:09.123000001Z\",\"ttl\":null,"
                                    "\"origin\":{\"Computed\":{\"node_id\":\"\",\"run_id\":\"\"}}}");
  // A present ttl is written as secs and nanos members; only that fragment is checked.
  EXPECT_EQ(sample(TtlDuration{5, 7}).to_json().find("\"ttl\":{\"secs\":5,\"nanos\":7}") != std::string::npos, true);
}

TEST(EntryMetaTest, RoundTripsEveryOrigin) {
  const Origin origins[] = {
      Origin::computed("node \"1\"", "run_1"),
      Origin::ingested("s3://bucket/x"),
      Origin::streamed(UtcTime{kT, 1}, UtcTime{kT + 60, 0}),
  };
  for (const Origin& o : origins) {
    // 999999999 nanos is the largest value that does not carry into secs, so the round trip covers
    // that edge.
    for (auto ttl : {std::optional<TtlDuration>(), std::optional<TtlDuration>(TtlDuration{3, 999'999'999})}) {
      EntryMeta m = sample(ttl);
      m.origin = o;
      auto back = EntryMeta::from_json(m.to_json());
      ASSERT_TRUE(back.ok()) << m.to_json() << ": " << back.error();
      // Equality covers all six members, so each Origin variant must read back exactly as written.
      EXPECT_EQ(back.value(), m) << m.to_json();
    }
  }
}

TEST(EntryMetaTest, ReaderAcceptsOtherShapes) {
  const std::string k = key_json();
  const std::string origin = R"({"Computed":{"run_id":"r","node_id":"n"}})";
  struct Case {
    const char* name;
    std::string json;
  };
  // All three shapes must equal want. The first reverses the members and skips an unknown one with
  // nested content. Its ttl of secs 1 and nanos 1000000001 carries to secs 2 and nanos 1. Its
  // created_at of 09:08:09+02:00 is 07:08:09Z. The array form is positional, with ttl as [secs,
  // nanos]. The third gives the Computed fields as [node_id, run_id].
  const Case cases[] = {
      {"reversed with an unknown member",
       "{\"origin\":" + origin + ",\"extra\":[1,{\"a\":null}],\"ttl\":{\"nanos\":1000000001,\"secs\":1}," +
           "\"last_accessed\":\"2026-03-05T07:08:10+00:00\",\"created_at\":\"2026-03-05T09:08:09+02:00\"," +
           "\"size_bytes\":9,\"key\":" + k + "}"},
      {"array form", "[" + k + ",9,\"2026-03-05T07:08:09Z\",\"2026-03-05T07:08:10Z\",[2,1]," + origin + "]"},
      {"origin fields as array",
       "{\"key\":" + k + ",\"size_bytes\":9,\"created_at\":\"2026-03-05T07:08:09Z\",\"last_accessed\":" +
           "\"2026-03-05T07:08:10Z\",\"ttl\":{\"secs\":2,\"nanos\":1},\"origin\":{\"Computed\":[\"n\",\"r\"]}}"},
  };
  const EntryMeta want{test_key(), 9, UtcTime{kT, 0}, UtcTime{kT + 1, 0}, TtlDuration{2, 1},
                       Origin::computed("n", "r")};
  for (const Case& c : cases) {
    auto r = EntryMeta::from_json(c.json);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value(), want) << c.name;
  }
  // A missing ttl and a null ttl both read as absent.
  auto no_ttl = EntryMeta::from_json("{\"key\":" + k +
                                     ",\"size_bytes\":1,\"created_at\":\"2026-03-05T07:08:09Z\","
                                     "\"last_accessed\":\"2026-03-05T07:08:09Z\",\"origin\":" + origin + "}");
  ASSERT_TRUE(no_ttl.ok()) << no_ttl.error();
  EXPECT_FALSE(no_ttl.value().ttl.has_value());
}

// Strips the JSON reader's position suffix: the positions are the reader's
// own business, the messages are fixed.
std::string message(const Result<EntryMeta, std::string>& r) {
  if (r.ok()) return "ok";
  std::string e = r.error();
  // Only the text from the first " at line " is cut; a message without it is returned whole.
  auto p = e.find(" at line ");
  return p == std::string::npos ? e : e.substr(0, p);
}

// Cases cover missing, duplicate and unknown members; wrong JSON types and array lengths; a
// negative or quoted size; and an undated time. They also cover a Duration whose nanos would carry
// past the largest u64 secs, and each Origin variant's shape errors. A unit variant name is
// rejected where a struct variant is required.
TEST(EntryMetaTest, ReaderErrors) {
  const std::string k = key_json();
  const std::string times = R"("created_at":"2026-03-05T07:08:09Z","last_accessed":"2026-03-05T07:08:09Z")";
  const std::string origin = R"("origin":{"Computed":{"node_id":"","run_id":""}})";
  auto obj = [&](const std::string& members) { return "{" + members + "}"; };
  auto with = [&](const std::string& ttl, const std::string& org) {
    return obj("\"key\":" + k + ",\"size_bytes\":1," + times + ",\"ttl\":" + ttl + "," + org);
  };
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {obj("\"key\":" + k + ",\"size_bytes\":1," + times), "missing field `origin`"},
      {obj("\"size_bytes\":1," + times), "missing field `key`"},
      {obj("\"key\":" + k + ",\"key\":" + k + ",\"size_bytes\":1," + times + "," + origin), "duplicate field `key`"},
      {"5", "invalid type: integer `5`, expected struct EntryMeta"},
      {"[" + k + ",1]", "invalid length 2, expected struct EntryMeta with 6 elements"},
      {obj("\"key\":" + k + ",\"size_bytes\":-1," + times + "," + origin), "invalid value: integer `-1`, expected u64"},
      {obj("\"key\":" + k + ",\"size_bytes\":\"1\"," + times + "," + origin),
       "invalid type: string \"1\", expected u64"},
      {obj("\"key\":" + k + ",\"size_bytes\":1,\"created_at\":5,\"last_accessed\":\"x\"," + origin),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {obj("\"key\":" + k + ",\"size_bytes\":1,\"created_at\":\"2026-03-05\",\"last_accessed\":\"x\"," + origin),
       "premature end of input"},
      {with("{\"secs\":1,\"nanos\":2,\"millis\":3}", origin), "unknown field `millis`, expected `secs` or `nanos`"},
      {with("{\"secs\":1}", origin), "missing field `nanos`"},
      {with("[1]", origin), "invalid length 1, expected struct Duration"},
      {with("{\"secs\":18446744073709551615,\"nanos\":1000000000}", origin), "overflow deserializing Duration"},
      {with("null", R"("origin":"Computed")"), "invalid type: unit variant, expected struct variant"},
      {with("null", R"("origin":{"Computed":{"node_id":""}})"), "missing field `run_id`"},
      {with("null", R"("origin":{"Ingested":[]})"),
       "invalid length 0, expected struct variant Origin::Ingested with 1 element"},
      {with("null", R"("origin":{"Streamed":5})"), "invalid type: integer `5`, expected struct variant Origin::Streamed"},
      {with("null", R"("origin":{"Moved":{}})"), "unknown variant `Moved`, expected one of `Computed`, `Ingested`, `Streamed`"},
      // Members are read where they stand: a bad value met first is the
      // fault reported, before a later duplicate or a missing member.
      {obj("\"key\":\"x\"," + times + "," + origin),
       "invalid type: string \"x\", expected an array of length 32"},
      {obj("\"key\":" + k + ",\"size_bytes\":-1,\"size_bytes\":1," + times + "," + origin),
       "invalid value: integer `-1`, expected u64"},
      {obj(R"("origin":{"Moved":{}},"size_bytes":1)"),
       "unknown variant `Moved`, expected one of `Computed`, `Ingested`, `Streamed`"},
      {"[" + k + ",\"1\"]", "invalid type: string \"1\", expected u64"},
      {with("null", R"("origin":{"Computed":{"node_id":5}})"), "invalid type: integer `5`, expected a string"},
      {with("null", R"("origin":{"Streamed":["x"]})"), "input contains invalid characters"},
  };
  // Each message is compared after message() strips the position, so these cases do not depend on
  // where the reader stops.
  for (const Case& c : cases) EXPECT_EQ(message(EntryMeta::from_json(c.json)), c.error) << c.json;
}

// Each tier writes as its quoted name, gives the same text through to_doc, and reads back. The
// reader also accepts a map keyed by the variant with an empty object. It matches names
// case-sensitively and rejects input that is neither a string nor a map.
TEST(CacheTierTest, FormsAndErrors) {
  for (CacheTier t : {CacheTier::Memory, CacheTier::Local, CacheTier::Remote}) {
    std::string s;
    write_json(s, t);
    EXPECT_EQ(s, "\"" + std::string(name(t)) + "\"");
    EXPECT_EQ(to_doc(t).to_json(), s);
    EXPECT_EQ(cache_tier_from_json(s).value(), t);
  }
  EXPECT_EQ(cache_tier_from_json(R"({"Local":{}})").value(), CacheTier::Local);
  EXPECT_EQ(cache_tier_from_json("\"memory\"").error(),
            "unknown variant `memory`, expected one of `Memory`, `Local`, `Remote`");
  EXPECT_EQ(cache_tier_from_json("true").error(), "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(cache_tier_from_json(R"({"Local":"x"})").error(), "invalid type: string \"x\", expected unit");
}

}  // namespace
}  // namespace vela::core
