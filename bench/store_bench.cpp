// Put and get of a 100 MB tensor (13,107,200 doubles) through the local data
// store and the S3 store; throughput is counted in tensor bytes.
//
// The S3 benchmarks need a server: bench/store_bench_s3.py starts the local
// test server and runs this program with VELA_BENCH_S3_ENDPOINT, _BUCKET,
// _CA_FILE, _ACCESS_KEY and _SECRET_KEY set; without them they are skipped.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/s3_store.h"
#include "core/store.h"

namespace {

using namespace vela::core;
namespace fs = std::filesystem;

constexpr uint64_t kRows = 102400;
constexpr uint64_t kCols = 128;  // 8 bytes each: 100 MiB in all

const Value& big_tensor() {
  static const Value v = [] {
    std::vector<double> values(kRows * kCols);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 100000) * 0.25;
    return Value::tensor(std::move(values), {kRows, kCols});
  }();
  return v;
}

const CacheKey& big_key() {
  static const CacheKey k = CacheKey::hash_data("store_bench");
  return k;
}

fs::path scratch() {
  static const fs::path p = [] {
    std::string t = (fs::temp_directory_path() / "vela-store-bench-XXXXXX").string();
    return fs::path(::mkdtemp(t.data()));
  }();
  return p;
}

void count(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * kCols * sizeof(double)));
}

void BM_LocalPut(benchmark::State& state) {
  LocalDataStore store(scratch() / "local");
  for (auto _ : state) {
    auto r = store.put(big_key(), big_tensor());
    if (!r.ok()) state.SkipWithError(r.error().display().c_str());
  }
  count(state);
}

// Through a store opened as a graph's (Graph.set_data_store): each put
// first checks the path that a worker reads its references by. `range(0)`
// is 1 for the 100 MiB tensor, 0 for a value of 64 numbers, where that
// check weighs most.
void BM_LocalPutOpened(benchmark::State& state) {
  auto opened = LocalDataStore::open(scratch() / "opened");
  if (!opened.ok()) return state.SkipWithError(opened.error().display().c_str());
  const Value small = Value::tensor(std::vector<double>(64, 0.5), {8, 8});
  const bool big = state.range(0) == 1;
  for (auto _ : state) {
    auto r = opened.value()->put(big_key(), big ? big_tensor() : small);
    if (!r.ok()) state.SkipWithError(r.error().display().c_str());
  }
  if (big) count(state);
}

void BM_LocalGet(benchmark::State& state) {
  LocalDataStore store(scratch() / "local");
  auto ref = store.put(big_key(), big_tensor());
  if (!ref.ok()) return state.SkipWithError(ref.error().display().c_str());
  for (auto _ : state) {
    auto v = store.get(ref.value());
    if (!v.ok()) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  count(state);
}

// A store without local copies, so every get downloads.
std::shared_ptr<S3DataStore> s3_store(benchmark::State& state) {
  auto env = [](const char* k) -> std::string {
    const char* v = std::getenv(k);
    return v ? v : "";
  };
  std::string endpoint = env("VELA_BENCH_S3_ENDPOINT");
  if (endpoint.empty()) {
    state.SkipWithError("VELA_BENCH_S3_ENDPOINT not set (run bench/store_bench_s3.py)");
    return nullptr;
  }
  S3DataStore::Tls tls;
  if (!env("VELA_BENCH_S3_CA_FILE").empty()) tls.ca_file = env("VELA_BENCH_S3_CA_FILE");
  auto r = S3DataStore::create(env("VELA_BENCH_S3_BUCKET"), "bench/", endpoint, env("VELA_BENCH_S3_ACCESS_KEY"),
                               env("VELA_BENCH_S3_SECRET_KEY"), fs::path(), tls);
  if (!r.ok()) {
    state.SkipWithError(r.error().display().c_str());
    return nullptr;
  }
  return r.value();
}

void BM_S3Put(benchmark::State& state) {
  auto store = s3_store(state);
  if (!store) return;
  for (auto _ : state) {
    auto r = store->put(big_key(), big_tensor());
    if (!r.ok()) state.SkipWithError(r.error().display().c_str());
  }
  count(state);
}

void BM_S3Get(benchmark::State& state) {
  auto store = s3_store(state);
  if (!store) return;
  auto ref = store->put(big_key(), big_tensor());
  if (!ref.ok()) return state.SkipWithError(ref.error().display().c_str());
  for (auto _ : state) {
    auto v = store->get(ref.value());
    if (!v.ok()) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  count(state);
}

BENCHMARK(BM_LocalPut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LocalPutOpened)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LocalPutOpened)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LocalGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_S3Put)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_S3Get)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
