// Every cache is shared between the calling thread and parallel branches:
// eight threads put, get, test, remove and read metadata of overlapping keys
// at once. Each key always carries the same content, so any answer other than
// that content or a miss is a fault (a torn file, a lost update).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../core/store_support.h"
#include "runtime/cache_local.h"
#include "runtime/cache_memory.h"
#include "runtime/cache_tiered.h"

namespace vela::runtime {
namespace {

using core::CacheKey;
using core::Value;
namespace fs = std::filesystem;

constexpr int kThreads = 8;
constexpr int kKeys = 12;

CacheKey key(int k) { return CacheKey::hash_data("key" + std::to_string(k)); }

// Large enough that a file write takes several system calls.
Value content(int k) { return Value::tensor(std::vector<double>(2000 + 100 * k, k + 0.25), {2000u + 100u * k}); }

void hammer(const core::CacheStore& cache, int rounds) {
  std::vector<Value> contents;
  for (int k = 0; k < kKeys; ++k) contents.push_back(content(k));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        const int k = (r * 7 + t) % kKeys;
        switch ((r + t) % 6) {
          case 0:
          case 1: ASSERT_TRUE(cache.put(key(k), contents[k]).ok()); break;
          case 2:
          case 3: {
            auto got = cache.get(key(k));
            ASSERT_TRUE(got.ok()) << got.error().display();
            if (got.value()) ASSERT_EQ(*got.value(), contents[k]);
            break;
          }
          case 4: {
            ASSERT_TRUE(cache.exists(key(k)).ok());
            auto m = cache.metadata(key(k));
            ASSERT_TRUE(m.ok()) << m.error().display();
            if (m.value()) ASSERT_EQ(m.value()->key, key(k));
            break;
          }
          case 5: ASSERT_TRUE(cache.remove(key(k)).ok()); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(CacheConcurrencyTest, MemoryCache) {
  // A budget of a few entries keeps eviction busy.
  MemoryCache cache(4 * 8 * 2500);
  hammer(cache, 4000);
  uint64_t sum = 0;
  for (int k = 0; k < kKeys; ++k)
    if (auto m = cache.metadata(key(k)).value()) sum += m->size_bytes;
  EXPECT_EQ(cache.current_bytes(), sum);
}

TEST(CacheConcurrencyTest, LocalCache) {
  const core::testing_support::TempDir tmp("vela-conc-local");
  const fs::path root = tmp.path() / "cache";
  auto cache = LocalCache::create(root);
  ASSERT_TRUE(cache.ok());
  hammer(cache.value(), 300);
  // No temporary file outlives its put.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(CacheConcurrencyTest, TieredCache) {
  const core::testing_support::TempDir tmp("vela-conc-tiered");
  auto local = LocalCache::create(tmp.path() / "cache");
  ASSERT_TRUE(local.ok());
  TieredCache cache = TieredCache::memory_and_local(std::make_unique<MemoryCache>(3 * 8 * 2500),
                                                    std::make_unique<LocalCache>(std::move(local).value()));
  hammer(cache, 300);
}

}  // namespace
}  // namespace vela::runtime
