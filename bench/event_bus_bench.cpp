// Emitting events: into a bus nobody listens to (dropped at once), and into
// one with two subscribers, idle (every emit replaces the oldest event) or
// draining on their own threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/event_bus.h"

namespace {

using namespace vela;

core::Event sample() { return core::NodeStarted{"graph_run_1", "node", core::FilterKind::Trainable}; }

void BM_EmitNoSubscriber(benchmark::State& state) {
  runtime::EventBus bus;
  const core::Event e = sample();
  for (auto _ : state) benchmark::DoNotOptimize(bus.emit(e));
}
BENCHMARK(BM_EmitNoSubscriber);

void BM_EmitTwoIdleSubscribers(benchmark::State& state) {
  runtime::EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  const core::Event e = sample();
  for (auto _ : state) benchmark::DoNotOptimize(bus.emit(e));
}
BENCHMARK(BM_EmitTwoIdleSubscribers);

void BM_EmitTwoDrainingSubscribers(benchmark::State& state) {
  auto bus = std::make_unique<runtime::EventBus>();
  std::vector<std::thread> readers;
  for (int k = 0; k < 2; ++k)
    readers.emplace_back([rx = bus->subscribe()]() mutable {
      while (rx.recv().status != runtime::Received::Status::Closed) {
      }
    });
  const core::Event e = sample();
  for (auto _ : state) benchmark::DoNotOptimize(bus->emit(e));
  bus.reset();
  for (auto& t : readers) t.join();
}
BENCHMARK(BM_EmitTwoDrainingSubscribers);

}  // namespace

BENCHMARK_MAIN();
