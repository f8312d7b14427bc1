// Engine overhead of the plan interpreter per node: a 1,000-node chain and a
// 100-wide parallel step of trivial C++ filters. The "filter_calls" baseline
// is the filters' own work; the per-node figures minus it are the engine's.
#include <memory>
#include <string>
#include <vector>

#include "bench_main.h"
#include "compiler/plan.h"
#include "runtime/cache_memory.h"
#include "runtime/context.h"
#include "runtime/executor.h"
#include "runtime/filter_library.h"
#include "runtime/local_runner.h"

namespace {

using namespace vela;

class Identity final : public core::Filter {
 public:
  core::CacheKey config_hash() const override { return {}; }
  core::Result<core::Value> fit(const core::Value&, const std::optional<core::Value>&) const override {
    return core::Value();
  }
  core::Result<core::Value> forward(const core::Value& x, const std::optional<core::Value>&) const override {
    return x;
  }
  core::FilterMeta meta() const override { return {}; }
};

struct Setup {
  std::vector<std::string> ids;
  runtime::FilterLibrary library;
  runtime::MemoryCache cache;
  std::shared_ptr<runtime::EventBus> bus = std::make_shared<runtime::EventBus>();
  compiler::ExecutionPlan chain;
  compiler::ExecutionPlan parallel;
  core::Value input = core::Value::tensor({1, 2, 3, 4}, {2, 2});

  explicit Setup(size_t n) {
    std::vector<compiler::ExecutionPlan> steps;
    for (size_t i = 0; i < n; ++i) {
      ids.push_back("node_" + std::to_string(i));
      library.register_filter(ids.back(), std::make_shared<Identity>());
      steps.push_back(compiler::ExecutionPlan::execute(ids.back()));
    }
    chain = compiler::ExecutionPlan::sequence(steps);
    parallel = compiler::ExecutionPlan::parallel(steps);
  }
};

void per_node(benchmark::State& state, size_t nodes) {
  state.counters["per_node"] = benchmark::Counter(static_cast<double>(state.iterations() * nodes),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The filters' own work: every forward called directly, once per node.
void BM_FilterCalls(benchmark::State& state) {
  Setup s(1000);
  std::vector<core::FilterPtr> filters;
  for (const auto& id : s.ids) filters.push_back(s.library.get(id));
  for (auto _ : state) {
    core::Value v = s.input;
    for (const auto& f : filters) v = f->forward(v, core::Value()).value();
    benchmark::DoNotOptimize(v);
  }
  per_node(state, 1000);
}
BENCHMARK(BM_FilterCalls)->Unit(benchmark::kMicrosecond);

// The interpreter alone over a chain; the run's context is made outside the timing.
void BM_Chain1000(benchmark::State& state) {
  Setup s(1000);
  const runtime::GraphInfo table = runtime::GraphInfo::for_linear(s.ids);
  for (auto _ : state) {
    state.PauseTiming();
    runtime::Context ctx = runtime::Context(s.bus, "bench").with_graph_info(table);
    ctx.set("__input__", s.input);
    state.ResumeTiming();
    auto st = runtime::execute(s.chain, ctx, s.library, s.cache);
    if (!st.ok()) return state.SkipWithError(st.error().display().c_str());
  }
  per_node(state, 1000);
}
BENCHMARK(BM_Chain1000)->Unit(benchmark::kMicrosecond);

// The whole local forward: chain table, context, inputs, interpreter.
void BM_Chain1000_LocalForward(benchmark::State& state) {
  Setup s(1000);
  runtime::LocalRunner runner;
  for (auto _ : state) {
    auto out = runner.forward(s.chain, s.library, s.cache, s.bus, s.input);
    if (!out.ok()) return state.SkipWithError(out.error().display().c_str());
    benchmark::DoNotOptimize(out);
  }
  per_node(state, 1000);
}
BENCHMARK(BM_Chain1000_LocalForward)->Unit(benchmark::kMicrosecond);

// One parallel step of 100 branches, one thread each.
void BM_Parallel100(benchmark::State& state) {
  Setup s(100);
  for (auto _ : state) {
    state.PauseTiming();
    runtime::Context ctx(s.bus, "bench");
    ctx.set("__input__", s.input);
    state.ResumeTiming();
    auto st = runtime::execute(s.parallel, ctx, s.library, s.cache);
    if (!st.ok()) return state.SkipWithError(st.error().display().c_str());
  }
  per_node(state, 100);
}
BENCHMARK(BM_Parallel100)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

VELA_BENCH_MAIN()
