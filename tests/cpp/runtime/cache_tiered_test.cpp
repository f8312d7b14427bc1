#include "runtime/cache_tiered.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "../core/store_support.h"
#include "runtime/cache_local.h"
#include "runtime/cache_memory.h"

namespace vela::runtime {
namespace {

using core::CacheKey;
using core::EntryMeta;
using core::Result;
using core::Status;
using core::Value;
using core::VelaError;
namespace fs = std::filesystem;

// Wraps a cache, counts the calls that reach it and fails on request.
class Probe final : public core::CacheStore {
 public:
  explicit Probe(std::unique_ptr<core::CacheStore> inner) : inner_(std::move(inner)) {}
  Result<std::optional<Value>> get(const CacheKey& k) const override {
    ++gets;
    if (fail_get) return VelaError::io(EIO, "get failed");
    return inner_->get(k);
  }
  Status put(const CacheKey& k, const Value& v) const override {
    ++puts;
    if (fail_put) return VelaError::io(EIO, "put failed");
    return inner_->put(k, v);
  }
  Result<bool> exists(const CacheKey& k) const override { return inner_->exists(k); }
  Status remove(const CacheKey& k) const override {
    if (fail_remove) return VelaError::io(EIO, "remove failed");
    return inner_->remove(k);
  }
  Result<std::optional<EntryMeta>> metadata(const CacheKey& k) const override { return inner_->metadata(k); }

  mutable std::atomic<int> gets{0}, puts{0};
  std::atomic<bool> fail_get{false}, fail_put{false}, fail_remove{false};

 private:
  std::unique_ptr<core::CacheStore> inner_;
};

class TieredCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "cache";
    auto local = LocalCache::create(dir_);
    ASSERT_TRUE(local.ok());
    auto m = std::make_unique<Probe>(std::make_unique<MemoryCache>(100));
    auto l = std::make_unique<Probe>(std::make_unique<LocalCache>(std::move(local).value()));
    mem_ = m.get();
    local_ = l.get();
    cache_ = std::make_unique<TieredCache>(TieredCache::memory_and_local(std::move(m), std::move(l)));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fresh directory of the test's own: a name in the shared temporary
  // directory is one another local user may make first.
  core::testing_support::TempDir tmp_{"vela-tiered"};
  fs::path dir_;
  Probe* mem_ = nullptr;
  Probe* local_ = nullptr;
  std::unique_ptr<TieredCache> cache_;
};

const CacheKey kA = CacheKey::hash_data("a");
const Value kV = Value::tensor({1, 2, 3, 4}, {4});  // 40 bytes in memory

TEST_F(TieredCacheTest, TiersAreLabelledFastestFirst) {
  ASSERT_EQ(cache_->tiers().size(), 2u);
  EXPECT_EQ(cache_->tiers()[0].first, core::CacheTier::Memory);
  EXPECT_EQ(cache_->tiers()[1].first, core::CacheTier::Local);
}

TEST_F(TieredCacheTest, SlowerHitIsPromoted) {
  ASSERT_TRUE(local_->put(kA, kV).ok());
  // exists and metadata answer from the slower tier without copying.
  EXPECT_TRUE(cache_->exists(kA).value());
  EXPECT_EQ(cache_->metadata(kA).value().value().size_bytes, kV.to_json().size());
  EXPECT_FALSE(mem_->exists(kA).value());

  const auto before = core::UtcTime::now();
  EXPECT_EQ(cache_->get(kA).value().value(), kV);
  auto mem_meta = mem_->metadata(kA).value();
  ASSERT_TRUE(mem_meta.has_value());
  EXPECT_GE(mem_meta->created_at, before);

  const int local_gets = local_->gets;
  EXPECT_EQ(cache_->get(kA).value().value(), kV);
  EXPECT_EQ(local_->gets, local_gets);
  // Both tiers hold it: the memory tier's record, by its own measure.
  EXPECT_EQ(cache_->metadata(kA).value().value().size_bytes, 40u);

  // Evicted from memory, found in the local tier and promoted again.
  ASSERT_TRUE(mem_->put(CacheKey::hash_data("big"), Value::bytes(std::vector<uint8_t>(100))).ok());
  EXPECT_FALSE(mem_->exists(kA).value());
  EXPECT_EQ(cache_->get(kA).value().value(), kV);
  EXPECT_TRUE(mem_->exists(kA).value());
}

TEST_F(TieredCacheTest, WritesAndRemovalsGoThroughEveryTier) {
  ASSERT_TRUE(cache_->put(kA, kV).ok());
  EXPECT_TRUE(mem_->exists(kA).value());
  EXPECT_TRUE(local_->exists(kA).value());
  ASSERT_TRUE(cache_->remove(kA).ok());
  EXPECT_FALSE(cache_->exists(kA).value());
  EXPECT_FALSE(local_->exists(kA).value());
  EXPECT_FALSE(cache_->get(kA).value().has_value());
}

TEST_F(TieredCacheTest, TierFailures) {
  // A failing slower tier: put reports it, the faster tier keeps the value.
  local_->fail_put = true;
  auto p = cache_->put(kA, kV);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().display(), "io error: put failed");
  EXPECT_EQ(cache_->get(kA).value().value(), kV);

  // A miss in memory and a failing local tier: the local error.
  ASSERT_TRUE(mem_->remove(kA).ok());
  local_->fail_get = true;
  auto g = cache_->get(kA);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().display(), "io error: get failed");
  local_->fail_get = false;
  local_->fail_put = false;

  // A failing memory tier ends the search at once.
  mem_->fail_get = true;
  const int local_gets = local_->gets;
  EXPECT_FALSE(cache_->get(kA).ok());
  EXPECT_EQ(local_->gets, local_gets);
  mem_->fail_get = false;

  // A failed promotion is dropped and the value still returned.
  ASSERT_TRUE(local_->put(kA, kV).ok());
  mem_->fail_put = true;
  auto promoted = cache_->get(kA);
  ASSERT_TRUE(promoted.ok());
  EXPECT_EQ(promoted.value().value(), kV);
  mem_->fail_put = false;

  // A remove that fails in the memory tier leaves the local tier untouched.
  ASSERT_TRUE(cache_->put(kA, kV).ok());
  mem_->fail_remove = true;
  EXPECT_FALSE(cache_->remove(kA).ok());
  EXPECT_TRUE(local_->exists(kA).value());
}

TEST_F(TieredCacheTest, NonFiniteTensorIsServedFromMemoryOnly) {
  const Value bad = Value::tensor({std::numeric_limits<double>::quiet_NaN()}, {1});
  ASSERT_TRUE(cache_->put(kA, bad).ok());
  EXPECT_FALSE(local_->exists(kA).value());
  auto got = cache_->get(kA);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value()->shared_values(), bad.shared_values());
  // Once the memory tier has let it go, a miss (never an error) follows.
  ASSERT_TRUE(mem_->remove(kA).ok());
  got = cache_->get(kA);
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_FALSE(got.value().has_value());
}

// A tensor that does not fill its shape is kept by neither tier as a value:
// the memory tier drops it and the local tier reports its file damaged.
TEST_F(TieredCacheTest, ATensorThatDoesNotFillItsShapeIsNeverServed) {
  ASSERT_TRUE(cache_->put(kA, kV).ok());
  ASSERT_TRUE(cache_->put(kA, Value::tensor({1, 2, 3}, {2, 2})).ok());
  auto got = cache_->get(kA);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "cache error: deserialize error: a tensor of shape [2, 2] holding 3 values");
  // The value computed again replaces it in both tiers.
  ASSERT_TRUE(cache_->put(kA, kV).ok());
  EXPECT_EQ(mem_->get(kA).value().value(), kV);
  EXPECT_EQ(local_->get(kA).value().value(), kV);
}

}  // namespace
}  // namespace vela::runtime
