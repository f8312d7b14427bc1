// A plan assignment carrying a 1,000,000-float inline tensor (what a driver
// sends a worker when the input is under the inline limit): the whole
// message's JSON text, and the plan's JSON text and MessagePack, writing and
// reading. bench/assign_plan_vs_python.py runs this beside orjson on the same
// texts and prints the ratios.
//
//   assign_plan_bench [--dump PATH] [benchmark flags]
// --dump writes the message text the reads use to PATH, and the plan's text
// to PATH.plan, first.
#include <cstring>
#include <fstream>
#include <random>

#include "bench_main.h"
#include "protocol/message.h"
#include "protocol/payload.h"

using vela::core::Value;
using vela::protocol::CoordinatorToWorker;
using vela::protocol::InputSource;
using vela::protocol::SerializedFilter;
using vela::protocol::SerializedPlan;

namespace {

const SerializedPlan& sample() {
  static const SerializedPlan p = [] {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<double> xs(1000000);
    for (double& x : xs) x = dist(rng);
    SerializedPlan s;
    s.plan_id = "remote_plan_188f2a0c4d1e7b90";
    s.plan = vela::compiler::ExecutionPlan::sequence(
        {vela::compiler::ExecutionPlan::execute("scale"), vela::compiler::ExecutionPlan::execute("model")});
    s.input = InputSource::inline_value(Value::tensor(std::move(xs), {1000, 1000}));
    SerializedFilter f;
    f.node_id = "scale";
    f.pickled_filter.assign(2048, 0x5a);
    f.requirements = {"numpy"};
    f.trainable = true;
    s.filters = {f};
    f.node_id = "model";
    s.filters.push_back(f);
    return s;
  }();
  return p;
}

const CoordinatorToWorker& message() {
  static const CoordinatorToWorker m(CoordinatorToWorker::AssignPlan{sample()});
  return m;
}

// The message and plan are built before the timed loops.
void BM_MessageJsonWrite(benchmark::State& st) {
  const CoordinatorToWorker& m = message();
  for (auto _ : st) {
    std::string s = m.to_json();
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_MessageJsonRead(benchmark::State& st) {
  const std::string text = message().to_json();
  for (auto _ : st) {
    auto m = CoordinatorToWorker::from_json(text);
    if (!m.ok()) return st.SkipWithError(m.error().c_str());
    benchmark::DoNotOptimize(m.ok());
  }
}

void BM_JsonWrite(benchmark::State& st) {
  const SerializedPlan& p = sample();
  for (auto _ : st) {
    std::string s = p.to_json();
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_JsonRead(benchmark::State& st) {
  const std::string text = sample().to_json();
  for (auto _ : st) {
    auto p = SerializedPlan::from_json(text);
    if (!p.ok()) return st.SkipWithError(p.error().c_str());
    benchmark::DoNotOptimize(p.ok());
  }
}

void BM_MsgPackWrite(benchmark::State& st) {
  const SerializedPlan& p = sample();
  for (auto _ : st) {
    std::string s = p.to_msgpack();
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_MsgPackRead(benchmark::State& st) {
  const std::string bytes = sample().to_msgpack();
  for (auto _ : st) {
    auto p = SerializedPlan::from_msgpack(bytes);
    if (!p.ok()) return st.SkipWithError(p.error().c_str());
    benchmark::DoNotOptimize(p.ok());
  }
}

}  // namespace

BENCHMARK(BM_MessageJsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageJsonRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MsgPackWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MsgPackRead)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int k = 0; k < argc; ++k) {
    if (std::strcmp(argv[k], "--dump") == 0 && k + 1 < argc) {
      const std::string path = argv[++k];
      std::ofstream(path, std::ios::binary) << message().to_json();
      std::ofstream(path + ".plan", std::ios::binary) << sample().to_json();
      continue;
    }
    args.push_back(argv[k]);
  }
  vela::bench::run_benchmarks(static_cast<int>(args.size()), args.data());
  return vela::bench::finish();
}
