// One stream chunk of 1,000,000 floats as the driver sends it: the
// MessagePack ChunkData message, writing and reading.
// bench/chunk_data_vs_msgpack.py runs this beside msgpack on the same bytes
// and prints the ratios.
//
//   chunk_data_bench [--dump PATH] [benchmark flags]
// --dump writes the bytes the reads use to PATH first.
#include <cstring>
#include <fstream>
#include <random>

#include "bench_main.h"
#include "protocol/stream.h"

using vela::core::Value;
using vela::protocol::StreamMessage;

namespace {

const StreamMessage& sample() {
  static const StreamMessage m = [] {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<double> xs(1000000);
    for (double& x : xs) x = dist(rng);
    return StreamMessage(StreamMessage::ChunkData{"stream_188f2a0c4d1e7b90", 3, Value::tensor(std::move(xs), {1000, 1000})});
  }();
  return m;
}

// The chunk is built before the timed loop.
void BM_ChunkDataWrite(benchmark::State& st) {
  const StreamMessage& m = sample();
  for (auto _ : st) {
    std::string s = m.to_msgpack();
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_ChunkDataRead(benchmark::State& st) {
  const std::string bytes = sample().to_msgpack();
  for (auto _ : st) {
    auto m = StreamMessage::from_msgpack(bytes);
    if (!m.ok()) return st.SkipWithError(m.error().c_str());
    benchmark::DoNotOptimize(m.ok());
  }
}

}  // namespace

BENCHMARK(BM_ChunkDataWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkDataRead)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  for (int k = 1; k + 1 < argc; ++k) {
    if (std::strcmp(argv[k], "--dump") != 0) continue;
    std::ofstream(argv[k + 1], std::ios::binary) << sample().to_msgpack();
    for (int j = k; j + 2 < argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    break;
  }
  vela::bench::run_benchmarks(argc, argv);
  return vela::bench::finish();
}
