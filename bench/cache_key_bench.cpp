// Content keys: hash_data over 100 MB (compare with Python's hashlib through
// bench/cache_key_vs_hashlib.py), the small derived keys that name every
// fitted state and cached output, and the data key of a fitted state on a
// 10,000 x 50 tensor: the JSON text's slices fed to the digest against the
// whole text written first and then hashed.
#include <random>
#include <string>

#include "bench_main.h"
#include "core/cache_key.h"
#include "core/value.h"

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

const vela::core::Value& tensor_10000x50() {
  static const vela::core::Value v = [] {
    std::mt19937_64 rng(0);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<double> xs(10000 * 50);
    for (double& x : xs) x = dist(rng);
    return vela::core::Value::tensor(std::move(xs), {10000, 50});
  }();
  return v;
}

// Both key the same text: checked once, outside the timing, with the tensor
// made there too.
void BM_StateDataKeyStreamed(benchmark::State& state) {
  const vela::core::Value& t = tensor_10000x50();
  if (!(t.json_key() == CacheKey::hash_data(t.to_json())))
    return state.SkipWithError("the streamed key differs from the whole text's");
  for (auto _ : state) benchmark::DoNotOptimize(t.json_key());
}
BENCHMARK(BM_StateDataKeyStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StateDataKeyWholeText(benchmark::State& state) {
  const vela::core::Value& t = tensor_10000x50();
  for (auto _ : state) benchmark::DoNotOptimize(CacheKey::hash_data(t.to_json()));
}
BENCHMARK(BM_StateDataKeyWholeText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VELA_BENCH_MAIN()
