// Emitting events: into a bus nobody listens to (dropped at once), and into
// one with two subscribers, idle (every emit replaces the oldest event) or
// draining on their own threads.
#include <atomic>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "runtime/event_bus.h"

namespace {

using namespace vela;

core::Event sample() { return core::NodeStarted{"graph_run_1", "node", core::FilterKind::Trainable}; }

// Each emit reaches the subscribers it should (emit returns their number).
void emit_to(benchmark::State& state, runtime::EventBus& bus, size_t subscribers) {
  const core::Event e = sample();
  for (auto _ : state) {
    if (bus.emit(e) != subscribers) return state.SkipWithError("an emit reached another number of subscribers");
  }
}

void BM_EmitNoSubscriber(benchmark::State& state) {
  runtime::EventBus bus;
  emit_to(state, bus, 0);
}
BENCHMARK(BM_EmitNoSubscriber);

void BM_EmitTwoIdleSubscribers(benchmark::State& state) {
  runtime::EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  emit_to(state, bus, 2);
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
  emit_to(state, *bus, 2);
  bus.reset();
  for (auto& t : readers) t.join();
}
BENCHMARK(BM_EmitTwoDrainingSubscribers);

}  // namespace

VELA_BENCH_MAIN()
