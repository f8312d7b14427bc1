// Content keys: hash_data over 100 MB (compare with Python's hashlib through
// bench/cache_key_vs_hashlib.py), and the small derived keys that name every
// fitted state and cached output.
#include <benchmark/benchmark.h>

#include <string>

#include "core/cache_key.h"

namespace {

using vela::core::CacheKey;

void BM_HashData100MB(benchmark::State& state) {
  const std::string data(100u * 1000 * 1000, '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(CacheKey::hash_data(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_HashData100MB)->Unit(benchmark::kMillisecond);

void BM_ForState(benchmark::State& state) {
  const CacheKey a = CacheKey::hash_data("config"), b = CacheKey::hash_data("input");
  for (auto _ : state) benchmark::DoNotOptimize(CacheKey::for_state(a, b));
}
BENCHMARK(BM_ForState);

}  // namespace

BENCHMARK_MAIN();
