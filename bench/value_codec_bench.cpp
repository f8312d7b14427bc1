// Value wire forms on a tensor of 1,000,000 floats: JSON text and
// MessagePack, writing and reading. bench/value_codec_vs_python.py runs this
// beside orjson and msgpack and prints the ratios.
#include <random>

#include "bench_main.h"
#include "core/value.h"

using vela::core::Value;

namespace {

const Value& sample() {
  static const Value v = [] {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<double> xs(1000000);
    for (double& x : xs) x = dist(rng);
    return Value::tensor(std::move(xs), {1000, 1000});
  }();
  return v;
}

// The tensor is made before the timed loops; each read is checked.
void BM_JsonWrite(benchmark::State& st) {
  const Value& v = sample();
  for (auto _ : st) {
    std::string s = v.to_json();
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_JsonRead(benchmark::State& st) {
  std::string text = sample().to_json();
  for (auto _ : st) {
    auto v = Value::from_json(text);
    if (!v.ok()) return st.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v.ok());
  }
}

void BM_MsgPackWrite(benchmark::State& st) {
  const Value& v = sample();
  for (auto _ : st) {
    std::string s = v.to_msgpack();
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_MsgPackRead(benchmark::State& st) {
  std::string bytes = sample().to_msgpack();
  for (auto _ : st) {
    auto v = Value::from_msgpack(bytes);
    if (!v.ok()) return st.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v.ok());
  }
}

}  // namespace

// Written and read on several threads: CPU time counts them all.
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_MsgPackWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MsgPackRead)->Unit(benchmark::kMillisecond);
VELA_BENCH_MAIN()
