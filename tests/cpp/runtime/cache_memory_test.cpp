/*
 * These tests check how MemoryCache charges bytes per value kind, the order in which it evicts
 * entries under a byte budget, what it records in each entry's metadata, and how it treats tensors
 * whose values do not fill their shape. The eviction test drives the cache through small scripts
 * of operations, then checks which keys remain and the total bytes charged.
 */
#include "runtime/cache_memory.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vela::runtime {
namespace {

using core::CacheKey;
using core::Doc;
using core::Value;

// The same name hashes to the same key on every call, so a script can name a key again and reach
// the same entry.
CacheKey K(const std::string& name) { return CacheKey::hash_data(name); }
// Bytes values are charged by their length (see SizeMeasure), so "put k 40" charges exactly 40
// bytes.
Value sized(uint64_t n) { return Value::bytes(std::vector<uint8_t>(n, 1)); }

TEST(MemoryCacheTest, SizeMeasure) {
  struct Case {
    const char* name;
    Value v;
    uint64_t size;
  };
  // The two tensor sizes fit 8 bytes per number plus 8 per dimension: 4*8+1*8 = 40 and 6*8+2*8 =
  // 64. The JSON size of 7 equals the length of the text {"a":1}.
  const Case cases[] = {
      {"tensor 4 values shape [4]", Value::tensor({1, 2, 3, 4}, {4}), 40},
      {"tensor 6 values shape [2,3]", Value::tensor({1, 2, 3, 4, 5, 6}, {2, 3}), 64},
      {"json {\"a\":1}", Value::json(Doc::object({{"a", Doc::u64(1)}})), 7},
      {"bytes", Value::bytes(std::vector<uint8_t>(10)), 10},
      {"object", Value::object(std::vector<uint8_t>(3)), 3},
      {"empty", Value(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MemoryCache::size_of(c.v), c.size) << c.name;
  // 1073741824 is 2^30 bytes, the budget a default-built cache gets.
  EXPECT_EQ(MemoryCache().max_bytes(), 1073741824u);
}

// Runs a script of operations ("put k 40", "get k", "exists k", "meta k",
// "remove k") and checks which keys remain and the byte count.
TEST(MemoryCacheTest, EvictionOrder) {
  struct Case {
    const char* name;
    uint64_t budget;
    const char* script;
    std::vector<std::string> present, absent;
    uint64_t bytes;
  };
  // Trace of "a hit refreshes": k1 and k2 make 80 bytes, and get k1 moves k1 behind k2. Adding k3
  // would make 120, over the budget of 100, so k2, now the oldest, is evicted, leaving 80.
  const Case cases[] = {
      {"oldest goes first", 100, "put k1 40;put k2 40;put k3 40", {"k2", "k3"}, {"k1"}, 80},
      {"a hit refreshes", 100, "put k1 40;put k2 40;get k1;put k3 40", {"k1", "k3"}, {"k2"}, 80},
      {"exists and metadata do not refresh", 100, "put k1 40;put k2 40;exists k1;meta k1;put k3 40",
       {"k2", "k3"}, {"k1"}, 80},
      {"exactly full evicts nothing", 100, "put k1 40;put k2 60", {"k1", "k2"}, {}, 100},
      {"oversize empties the cache and stays", 100, "put k1 40;put k2 40;put big 150", {"big"}, {"k1", "k2"}, 150},
      {"oversize leaves at the next put", 100, "put big 150;put k1 1", {"k1"}, {"big"}, 1},
      {"replacing counts the new size only", 100, "put k1 40;put k2 40;put k1 10;put k3 50", {"k1", "k2", "k3"}, {}, 100},
      {"replacing moves to the back", 100, "put k1 40;put k2 40;put k1 40;put k3 40", {"k1", "k3"}, {"k2"}, 80},
      {"remove frees its bytes", 100, "put k1 40;put k2 40;remove k1;remove nope;put k3 60", {"k2", "k3"}, {"k1"}, 100},
      {"budget 0 keeps the latest", 0, "put k1 5;put k2 5", {"k2"}, {"k1"}, 5},
      {"budget 0 keeps empty values", 0, "put e1 0;put e2 0", {"e1", "e2"}, {}, 0},
      {"budget 0: a non-empty value evicts empties", 0, "put e1 0;put k1 3", {"k1"}, {"e1"}, 3},
  };
  for (const Case& c : cases) {
    MemoryCache cache(c.budget);
    std::stringstream script(c.script);
    std::string step;
    while (std::getline(script, step, ';')) {
      std::stringstream words(step);
      std::string op, key;
      uint64_t n = 0;
      // Steps without a number, such as "get k1", leave n at 0, and n is not used for them.
      words >> op >> key >> n;
      // An ASSERT here ends the whole test at the first failed step, not just the current case.
      if (op == "put") ASSERT_TRUE(cache.put(K(key), sized(n)).ok());
      if (op == "get") ASSERT_TRUE(cache.get(K(key)).ok());
      if (op == "exists") ASSERT_TRUE(cache.exists(K(key)).ok());
      if (op == "meta") ASSERT_TRUE(cache.metadata(K(key)).ok());
      if (op == "remove") ASSERT_TRUE(cache.remove(K(key)).ok());
    }
    // exists is used for the final checks because the "exists and metadata do not refresh" case
    // shows it does not reorder entries.
    for (const auto& k : c.present) EXPECT_TRUE(cache.exists(K(k)).value()) << c.name << ": " << k;
    for (const auto& k : c.absent) EXPECT_FALSE(cache.exists(K(k)).value()) << c.name << ": " << k;
    EXPECT_EQ(cache.current_bytes(), c.bytes) << c.name;
  }
}

TEST(MemoryCacheTest, ValuesAndMetadata) {
  MemoryCache cache;
  const Value t = Value::tensor({1, 2, 3}, {3});
  // A miss is a successful result holding an empty optional, not an error.
  EXPECT_FALSE(cache.get(K("a")).value().has_value());
  EXPECT_FALSE(cache.metadata(K("a")).value().has_value());

  ASSERT_TRUE(cache.put(K("a"), t).ok());
  auto got = cache.get(K("a")).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, t);
  // Payloads are shared, never copied.
  EXPECT_EQ(got->shared_values(), t.shared_values());

  ASSERT_TRUE(cache.put(K("m"), t).ok());
  auto m1 = cache.metadata(K("m")).value().value();
  EXPECT_EQ(m1.key, K("m"));
  // 32 = 3 numbers * 8 + 1 dimension * 8, the same measure as in SizeMeasure.
  EXPECT_EQ(m1.size_bytes, 32u);
  EXPECT_EQ(m1.created_at, m1.last_accessed);
  EXPECT_FALSE(m1.ttl.has_value());
  EXPECT_EQ(m1.origin, core::Origin::computed("", ""));

  // The pause makes last_accessed measurably later even on a coarse clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  (void)cache.get(K("m"));
  auto m2 = cache.metadata(K("m")).value().value();
  EXPECT_EQ(m2.created_at, m1.created_at);
  EXPECT_GT(m2.last_accessed, m1.last_accessed);
  (void)cache.get(K("absent"));
  EXPECT_EQ(cache.metadata(K("m")).value().value(), m2);

  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(cache.put(K("m"), Value()).ok());
  auto m3 = cache.metadata(K("m")).value().value();
  // Replacing an entry gives it a new created_at rather than keeping the first one.
  EXPECT_GT(m3.created_at, m1.created_at);
  EXPECT_EQ(m3.size_bytes, 0u);
  EXPECT_EQ(cache.get(K("m")).value().value(), Value());
}

// A tensor whose numbers do not fill its shape stands for no value: it is
// never served, and the entry it was to replace goes too, so the caller
// computes the value again.
TEST(MemoryCacheTest, ATensorThatDoesNotFillItsShapeIsNotKept) {
  MemoryCache cache;
  const Value good = Value::tensor({1, 2, 3, 4}, {2, 2});
  // The bad shapes hold too few values, too many, one value where the shape has room for none, and
  // a shape whose element count overflows 64 bits.
  for (const Value& bad : {Value::tensor({1, 2, 3}, {2, 2}), Value::tensor({1, 2, 3, 4, 5}, {2, 2}),
                           Value::tensor({1}, {0, 3}), Value::tensor({}, {UINT64_MAX, 2})}) {
    // The good value is stored first in each round, so the test also sees that the bad put removes
    // the entry it replaces.
    ASSERT_TRUE(cache.put(K("a"), good).ok());
    ASSERT_TRUE(cache.put(K("a"), bad).ok());
    EXPECT_FALSE(cache.get(K("a")).value().has_value()) << bad.debug();
    EXPECT_FALSE(cache.exists(K("a")).value()) << bad.debug();
    EXPECT_EQ(cache.current_bytes(), 0u) << bad.debug();
  }
  // An empty shape with three values is kept, and so are zero-sized shapes with no values.
  for (const Value& fine : {Value::tensor({1, 2, 3}, {}), Value::tensor({}, {0, 3}), Value::tensor({}, {4, 0})}) {
    ASSERT_TRUE(cache.put(K("b"), fine).ok());
    EXPECT_EQ(cache.get(K("b")).value().value(), fine) << fine.debug();
  }
}

}  // namespace
}  // namespace vela::runtime
