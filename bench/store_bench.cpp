// Put and get of a 100 MB tensor (13,107,200 doubles) through the local data
// store and the S3 store; throughput is counted in tensor bytes.
//
// The S3 benchmarks need a server: bench/store_bench_s3.py starts the local
// test server and runs this program with VELA_BENCH_S3_ENDPOINT, _BUCKET,
// _CA_FILE, _ACCESS_KEY and _SECRET_KEY set; without them they are left out.
// The tensor is made before any timing, and each get is checked to give it
// back whole.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench_main.h"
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

fs::path scratch() { return vela::bench::scratch_dir("vela-store-bench"); }

void count(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * kCols * sizeof(double)));
}

// Whether the first of a run's gets gave the tensor back, compared outside
// the timing.
void check_first(benchmark::State& state, bool& checked, const Value& got) {
  if (checked) return;
  checked = true;
  state.PauseTiming();
  if (!(got == big_tensor())) state.SkipWithError("get gave back another value than the tensor put");
  state.ResumeTiming();
}

void BM_LocalPut(benchmark::State& state) {
  LocalDataStore store(scratch() / "local");
  const Value& tensor = big_tensor();
  for (auto _ : state) {
    auto r = store.put(big_key(), tensor);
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
  const Value& value = big ? big_tensor() : small;
  for (auto _ : state) {
    auto r = opened.value()->put(big_key(), value);
    if (!r.ok()) state.SkipWithError(r.error().display().c_str());
  }
  if (big) count(state);
}

void BM_LocalGet(benchmark::State& state) {
  LocalDataStore store(scratch() / "local");
  auto ref = store.put(big_key(), big_tensor());
  if (!ref.ok()) return state.SkipWithError(ref.error().display().c_str());
  bool checked = false;
  for (auto _ : state) {
    auto v = store.get(ref.value());
    if (!v.ok()) return state.SkipWithError(v.error().display().c_str());
    check_first(state, checked, v.value());
    benchmark::DoNotOptimize(v);
  }
  count(state);
}

std::string env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

// A store without local copies, so every get downloads.
std::shared_ptr<S3DataStore> s3_store(benchmark::State& state) {
  const std::string endpoint = env("VELA_BENCH_S3_ENDPOINT");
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
  const Value& tensor = big_tensor();
  for (auto _ : state) {
    auto r = store->put(big_key(), tensor);
    if (!r.ok()) state.SkipWithError(r.error().display().c_str());
  }
  count(state);
}

void BM_S3Get(benchmark::State& state) {
  auto store = s3_store(state);
  if (!store) return;
  auto ref = store->put(big_key(), big_tensor());
  if (!ref.ok()) return state.SkipWithError(ref.error().display().c_str());
  bool checked = false;
  for (auto _ : state) {
    auto v = store->get(ref.value());
    if (!v.ok()) return state.SkipWithError(v.error().display().c_str());
    check_first(state, checked, v.value());
    benchmark::DoNotOptimize(v);
  }
  count(state);
}

BENCHMARK(BM_LocalPut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(vela::bench::iterations(5));
BENCHMARK(BM_LocalPutOpened)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(vela::bench::iterations(5));
BENCHMARK(BM_LocalPutOpened)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LocalGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(vela::bench::iterations(5));

}  // namespace

int main(int argc, char** argv) {
  if (env("VELA_BENCH_S3_ENDPOINT").empty()) {
    std::printf("S3 benchmarks left out: VELA_BENCH_S3_ENDPOINT is not set (bench/store_bench_s3.py sets it)\n");
  } else {
    for (auto [name, fn] : {std::pair{"BM_S3Put", &BM_S3Put}, std::pair{"BM_S3Get", &BM_S3Get}}) {
      benchmark::RegisterBenchmark(name, fn)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(vela::bench::iterations(3));
    }
  }
  vela::bench::run_benchmarks(argc, argv);
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return vela::bench::finish();
}
