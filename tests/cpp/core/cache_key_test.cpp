/*
 * Tests CacheKey, a 32-byte SHA-256 result, against a reference built with OpenSSL's SHA256 over
 * length-prefixed parts. Because of the prefix, different splits of the same bytes give different
 * keys. The tests cover fixed digests, incremental feeding through KeyHasher, keys derived from
 * other keys, hex and debug text, and JSON and MessagePack round trips with their error messages.
 * They also check that std::hash depends on the last byte.
 */
#include "core/cache_key.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <unordered_set>
#include <vector>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vela::core {
namespace {

// The definition spelled out: SHA-256 of each part's 8-byte little-endian
// length followed by the part, concatenated.
std::string reference_hex(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    uint64_t n = p.size();
    // Byte k of the length is the value shifted right by 8*k, so the lowest byte comes first:
    // length 2 gives 02 followed by seven zero bytes.
    for (int k = 0; k < 8; ++k) joined.push_back(static_cast<char>(n >> (8 * k)));
    joined += p;
  }
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), d);
  // std::to_array turns the C array into the std::array CacheKey takes, so the reference hex comes
  // from the same to_hex as the key under test.
  return CacheKey(std::to_array(d)).to_hex();
}

CacheKey key_of(const std::vector<std::string>& parts) {
  // from_parts takes views, which borrow from parts for the length of the call.
  std::vector<std::string_view> views(parts.begin(), parts.end());
  return CacheKey::from_parts(views);
}

TEST(CacheKeyTest, KnownDigests) {
  struct Case {
    const char* name;
    CacheKey key;
    const char* hex;
  };
  // With no parts the hash input is empty. One empty part still contributes its eight zero length
  // bytes, so the two keys differ.
  const Case cases[] = {
      {"hash_data abc", CacheKey::hash_data("abc"), "ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391"},
      {"no parts", CacheKey::from_parts({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"one empty part", CacheKey::from_parts({""}),
       "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc"},
      // The plain digest of abc, which the length prefix must change.
  };
  for (const Case& c : cases) EXPECT_EQ(c.key.to_hex(), c.hex) << c.name;
  EXPECT_NE(CacheKey::hash_data("abc").to_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CacheKeyTest, MatchesTheConcatenatedDefinition) {
  // The lengths sit near the 64-byte block size. A 55-byte part plus its 8-byte prefix is 63
  // bytes. A 56-byte part plus prefix fills exactly 64, so the next prefix starts a new block.
  const std::vector<std::vector<std::string>> cases = {
      {"a", "bc"},
      {"ab", "c"},
      {"", "", ""},
      // A 50-byte first part puts the second length prefix across the
      // 64-byte block boundary.
      {std::string(50, 'x'), "tail"},
      {std::string(56, 'y'), std::string(64, 'z'), std::string(1000, 'w')},
      {std::string(55, 'q')},
  };
  for (const auto& parts : cases) EXPECT_EQ(key_of(parts).to_hex(), reference_hex(parts));
  // Both splits join to the bytes abc, and only the length prefixes keep their keys apart.
  EXPECT_NE(key_of({"a", "bc"}), key_of({"ab", "c"}));
}

// Parts fed in pieces of any size give the key of the whole parts.
TEST(CacheKeyTest, PiecewiseFeedingMatchesWholeParts) {
  const std::vector<std::string> parts = {std::string(50, 'x'), "", std::string(1000, 'w'), "abc"};
  // The piece sizes include updates smaller than a block, equal to one, larger than one, and
  // larger than every part. substr clamps the last piece. The empty part gets begin_part(0) and no
  // update at all.
  for (size_t piece : {1, 7, 64, 100, 5000}) {
    KeyHasher h;
    for (const auto& p : parts) {
      h.begin_part(p.size());
      for (size_t at = 0; at < p.size(); at += piece) h.update(std::string_view(p).substr(at, piece));
    }
    EXPECT_EQ(h.finish().to_hex(), reference_hex(parts)) << piece;
  }
}

TEST(CacheKeyTest, DerivedKeys) {
  CacheKey a = CacheKey::hash_data("a"), b = CacheKey::hash_data("b"), c = CacheKey::hash_data("c");
  EXPECT_EQ(CacheKey::for_state(a, b), CacheKey::from_parts({a.view(), b.view()}));
  // for_state depends on the order of its two keys.
  EXPECT_NE(CacheKey::for_state(a, b), CacheKey::for_state(b, a));
  EXPECT_EQ(CacheKey::for_output(a, b, c), CacheKey::from_parts({a.view(), b.view(), c.view()}));
  // The embedded NUL is hashed, because the length comes from the string rather than from a
  // terminator. hash_data therefore matches a one-part from_parts.
  EXPECT_EQ(CacheKey::hash_data(std::string("x\0y", 3)), CacheKey::from_parts({std::string_view("x\0y", 3)}));
}

TEST(CacheKeyTest, TextForms) {
  CacheKey k = CacheKey::hash_data("abc");
  // display() is the first 16 hex digits. debug() wraps the first 12 in CacheKey(...), which is 9
  // + 12 + 3 + 1 = 25 characters.
  EXPECT_EQ(k.display(), "ce91dc5eec0139ad");
  EXPECT_EQ(k.debug(), "CacheKey(ce91dc5eec01...)");
  std::string j;
  k.write_json(j);
  // JSON writes the bytes as a decimal array. 206 and 145 are the ce and 91 that begin the hex.
  EXPECT_EQ(j.substr(0, 30), "[206,145,220,94,236,1,57,173,2");
  EXPECT_EQ(j.substr(j.size() - 16), ",213,93,211,145]");
  EXPECT_EQ(k.to_doc().to_json(), j);

  CacheKey::Bytes b{};
  b[1] = 0x0a;
  b[31] = 0xff;
  CacheKey z(b);
  // Each byte gives two hex digits with the leading zero kept. Byte 1 is 0a, bytes 2 to 30 give 58
  // zeros, and byte 31 is ff.
  EXPECT_EQ(z.to_hex(), "000a" + std::string(58, '0') + "ff");
  EXPECT_EQ(z.to_hex().size(), 64u);
  EXPECT_EQ(z.display().size(), 16u);
  EXPECT_EQ(z.debug().size(), 25u);
}

TEST(CacheKeyTest, RoundTripsThroughBothFormats) {
  CacheKey::Bytes low{}, high{};
  for (size_t k = 0; k < 32; ++k) {
    low[k] = static_cast<uint8_t>(k);
    high[k] = static_cast<uint8_t>(128 + k);
  }
  struct Case {
    CacheKey key;
    size_t msgpack_len;
  };
  // The array16 header takes 3 bytes. Bytes 0 to 31 are one-byte fixints, giving 3 + 32 = 35.
  // Bytes 128 to 159 each need a uint8 tag byte, giving 3 + 64 = 67. The hashed key's mix has no
  // fixed size, so its 0 skips the length check.
  const Case cases[] = {{CacheKey(low), 35}, {CacheKey(high), 67}, {CacheKey::hash_data("abc"), 0}};
  for (const Case& c : cases) {
    std::string j;
    c.key.write_json(j);
    auto rj = CacheKey::from_json(j);
    ASSERT_TRUE(rj.ok()) << rj.error();
    EXPECT_EQ(rj.value(), c.key);

    std::string m;
    MpWriter w(m);
    c.key.write_msgpack(w);
    EXPECT_EQ(static_cast<uint8_t>(m[0]), 0xdc);
    // The element count 32 follows in big-endian 16-bit form.
    EXPECT_EQ(m.substr(1, 2), std::string("\x00\x20", 2));
    if (c.msgpack_len) EXPECT_EQ(m.size(), c.msgpack_len);
    auto rm = CacheKey::from_msgpack(m);
    ASSERT_TRUE(rm.ok()) << rm.error();
    EXPECT_EQ(rm.value(), c.key);
  }
}

// Builds n sevens separated by commas; when last is given, it replaces the final element.
std::string json_array(size_t n, const std::string& last = "") {
  std::string s = "[";
  for (size_t k = 0; k < n; ++k) {
    if (k) s += ",";
    s += (k + 1 == n && !last.empty()) ? last : "7";
  }
  return s + "]";
}

TEST(CacheKeyTest, ReaderErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Columns count from 1 and mark the last character read. The 31-element array ends at column 63,
  // its closing bracket. A 32nd element of 256 ends at column 66, and -1 ends at 65. In the
  // 33-element array, the extra 7 sits at column 66.
  const Case cases[] = {
      {json_array(31), "invalid length 31, expected an array of length 32 at line 1 column 63"},
      {json_array(32, "256"), "invalid value: integer `256`, expected u8 at line 1 column 66"},
      {json_array(32, "-1"), "invalid value: integer `-1`, expected u8 at line 1 column 65"},
      {json_array(32, "1.5"), "invalid type: floating point `1.5`, expected u8 at line 1 column 66"},
      {json_array(33), "trailing characters at line 1 column 66"},
      {"\"" + std::string(64, 'a') + "\"", "invalid type: string \"" + std::string(64, 'a') +
                                               "\", expected an array of length 32 at line 1 column 66"},
      {"{}", "invalid type: map, expected an array of length 32 at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto r = CacheKey::from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }

  // MessagePack: a binary string is no key; surplus elements are a length error.
  std::string bin = "\xc4\x20" + std::string(32, '\x01');
  // 0xc4 starts a bin8 byte string of 32 bytes, which is rejected by type even though the length
  // is right.
  EXPECT_EQ(CacheKey::from_msgpack(bin).error(), "invalid type: byte array, expected an array of length 32");
  // 0xdc with count 33 is an array16 of 33 elements, which fails on length rather than as trailing
  // data.
  std::string longer = "\xdc" + std::string("\x00\x21", 2) + std::string(33, '\x01');
  EXPECT_EQ(CacheKey::from_msgpack(longer).error(), "invalid length 33, expected 32 elements in sequence");
}

TEST(CacheKeyTest, HashUsesAllBytes) {
  // Each key sets a different single byte. The set size only shows the 32 keys compare unequal;
  // the hash itself is checked below.
  std::unordered_set<CacheKey> set;
  for (int k = 0; k < 32; ++k) {
    CacheKey::Bytes b{};
    b[k] = 1;
    set.insert(CacheKey(b));
  }
  EXPECT_EQ(set.size(), 32u);
  // A key that differs from the all-zero key only in its last byte must hash differently, so
  // std::hash cannot ignore the final byte.
  EXPECT_NE(std::hash<CacheKey>{}(CacheKey()), std::hash<CacheKey>{}([] {
              CacheKey::Bytes b{};
              b[31] = 1;
              return CacheKey(b);
            }()));
}

}  // namespace
}  // namespace vela::core
