// The memory cache under eight threads at once: mostly hits, and a put-heavy
// mix that keeps eviction busy (a budget of a quarter of the key space).
#include <memory>
#include <vector>

#include "bench_main.h"
#include "runtime/cache_memory.h"

namespace {

using vela::core::CacheKey;
using vela::core::Value;
using vela::runtime::MemoryCache;

constexpr int kKeys = 4096;

const std::vector<CacheKey>& keys() {
  static const std::vector<CacheKey> k = [] {
    std::vector<CacheKey> out;
    for (int i = 0; i < kKeys; ++i) out.push_back(CacheKey::hash_data(std::to_string(i)));
    return out;
  }();
  return k;
}

const Value& value() {
  static const Value v = Value::tensor(std::vector<double>(16, 1.0), {16});  // 136 bytes
  return v;
}

std::unique_ptr<MemoryCache> g_cache;

void Setup(uint64_t budget) {
  g_cache = std::make_unique<MemoryCache>(budget);
  for (const CacheKey& k : keys()) (void)g_cache->put(k, value());
}

// puts_per_16: how many of every 16 operations are puts; the rest are gets.
void Run(benchmark::State& state, int puts_per_16) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const CacheKey& k = keys()[i % kKeys];
    if (static_cast<int>(i % 16) < puts_per_16) {
      if (auto put = g_cache->put(k, value()); !put.ok()) return state.SkipWithError(put.error().display().c_str());
    } else if (auto got = g_cache->get(k); !got.ok()) {
      return state.SkipWithError(got.error().display().c_str());
    } else {
      benchmark::DoNotOptimize(got);
    }
    i += 13;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MostlyGets(benchmark::State& state) { Run(state, 1); }
BENCHMARK(BM_MostlyGets)
    ->Threads(8)
    ->UseRealTime()
    ->Setup([](const benchmark::State&) { Setup(MemoryCache::kDefaultMaxBytes); });

void BM_PutsEvicting(benchmark::State& state) { Run(state, 8); }
BENCHMARK(BM_PutsEvicting)
    ->Threads(8)
    ->UseRealTime()
    ->Setup([](const benchmark::State&) { Setup(kKeys / 4 * 136); });

}  // namespace

VELA_BENCH_MAIN()
