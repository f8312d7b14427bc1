// Worker::execute_plan end to end on a plan with one trivial filter (it
// returns its input): child start with the filter loaded, the forward
// exchange, the release of the previous plan's child, and what the worker
// itself adds around them. The goal is that everything the worker adds stays
// under 10% of the child start. After its first plan the worker keeps a child
// started ahead: in the interleaved rounds, where each plan follows a pause,
// the plan finds it past its start-up (whole plan / child start well under
// 1); back to back (BM_ExecutePlanOneFilter) a plan still waits for the rest
// of that start-up.
//
// Runs the interpreter "python3" from the search path, which needs
// cloudpickle (put the project's .venv/bin first).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_main.h"
#include "core/log.h"
#include "worker/command.h"
#include "worker/python_process.h"
#include "worker/worker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vela::core::Value;
using vela::protocol::InputSource;
using vela::protocol::PlanResult;
using vela::protocol::SerializedFilter;
using vela::protocol::SerializedPlan;
using vela::worker::FilterLoad;
using vela::worker::PythonProcess;
using vela::worker::Worker;

const char* kMakeFilter = R"PY(
import cloudpickle

class Identity:
    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return x

print(cloudpickle.dumps(Identity()).hex())
)PY";

std::vector<uint8_t> identity_pickle() {
  auto out = vela::worker::run({{"python3", "-c", kMakeFilter}});
  if (!out.ok() || !out->success()) {
    std::fprintf(stderr, "python3 with cloudpickle is needed on the search path\n");
    std::exit(1);
  }
  std::vector<uint8_t> bytes;
  const std::string& hex = out->out;
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

fs::path scratch() { return vela::bench::scratch_dir("vela-execute-plan-bench"); }

SerializedPlan one_filter_plan(const std::vector<uint8_t>& pickle) {
  SerializedPlan p;
  p.plan_id = "bench";
  p.plan = vela::compiler::ExecutionPlan::execute("f");
  p.input = InputSource::inline_value(Value::tensor({1, 2, 3, 4}, {2, 2}));
  SerializedFilter f;
  f.node_id = "f";
  f.pickled_filter = pickle;
  f.trainable = false;
  p.filters.push_back(std::move(f));
  return p;
}

struct Fixture {
  std::vector<uint8_t> pickle = identity_pickle();
  SerializedPlan plan = one_filter_plan(pickle);
  std::vector<FilterLoad> loads = {FilterLoad{"f", pickle, false}};
  std::unique_ptr<Worker> worker;

  Fixture() {
    ::setenv("TMPDIR", scratch().c_str(), 1);
    worker = std::make_unique<Worker>("bench", vela::protocol::Capabilities{});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string plan_failure(const PlanResult& r) {
  if (r.kind() == PlanResult::Kind::Success) return {};
  if (const auto* failed = r.as_failed()) return "the plan failed: " + failed->error;
  return "the plan did not succeed";
}

void BM_ExecutePlanOneFilter(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    PlanResult r = f.worker->execute_plan(f.plan);
    if (r.kind() != PlanResult::Kind::Success) return state.SkipWithError(plan_failure(r).c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExecutePlanOneFilter)->Unit(benchmark::kMillisecond);

// The floor: the child started and its filter loaded, then released.
void BM_PeerChildStartAndRelease(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto p = PythonProcess::spawn("python3", f.loads);
    if (!p.ok()) return state.SkipWithError(p.error().display().c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PeerChildStartAndRelease)->Unit(benchmark::kMillisecond);

template <class F>
double mean_ms(int n, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

// Notes when each of the worker's log events of one plan happens, which
// splits a plan into its steps.
class StepClock final : public vela::core::log::Sink {
 public:
  bool enabled(vela::core::log::Level, std::string_view target) const override {
    return target == vela::worker::kWorkerLogTarget;
  }
  void event(const vela::core::log::Event& e) override { marks.emplace_back(e.message, Clock::now()); }
  void enter_span(vela::core::log::Level, std::string_view, const std::vector<vela::core::log::LogField>&) override {
    marks.clear();
    marks.emplace_back("start", Clock::now());
  }
  // Milliseconds from the mark starting with `from` to the one starting with `to`.
  double between(std::string_view from, std::string_view to) const {
    Clock::time_point a{}, b{};
    for (const auto& [m, t] : marks) {
      if (m.starts_with(from)) a = t;
      if (m.starts_with(to)) b = t;
    }
    return std::chrono::duration<double, std::milli>(b - a).count();
  }
  std::vector<std::pair<std::string, Clock::time_point>> marks;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Fixture& f = fixture();
  if (!vela::bench::run_benchmarks(argc, argv)) {
    f.worker.reset();
    std::error_code ec;
    fs::remove_all(scratch(), ec);
    return vela::bench::finish();
  }

  // Rounds alternate between the parts and the whole so that a busy machine
  // weighs on both alike; medians keep single stalls out.
  const int kRounds = vela::bench::rounds(40);
  bool ok = true;
  auto check = [&](bool good, const std::string& what) {
    if (!good && ok) vela::bench::fail(what);
    ok = ok && good;
  };
  const Value input = Value::tensor({1, 2, 3, 4}, {2, 2});
  std::vector<double> spawns, releases, totals, in_spawn, in_register, in_run, in_before, in_after;
  auto steps = std::make_shared<StepClock>();
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    Clock::time_point t1;
    std::string spawn_error;
    {
      auto p = PythonProcess::spawn("python3", f.loads);
      t1 = Clock::now();
      if (!p.ok()) spawn_error = p.error().display();
    }
    const auto t2 = Clock::now();
    vela::core::log::set_sink(steps, vela::core::log::Level::Info);
    const PlanResult r = f.worker->execute_plan(f.plan);
    const auto t3 = Clock::now();
    vela::core::log::set_sink(nullptr);
    check(spawn_error.empty(), "a child start: " + spawn_error);
    check(r.kind() == PlanResult::Kind::Success, plan_failure(r));
    check(!steps->marks.empty(), "the worker logged nothing for a plan");
    if (!ok) break;
    in_before.push_back(steps->between("start", "Spawning"));
    in_spawn.push_back(steps->between("Spawning", "Filters registered") );
    in_run.push_back(steps->between("Filters registered", "Plan completed"));
    in_after.push_back(std::chrono::duration<double, std::milli>(t3 - steps->marks.back().second).count());
    spawns.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    releases.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    totals.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  if (!ok) {
    f.worker.reset();
    std::error_code ec;
    fs::remove_all(scratch(), ec);
    return vela::bench::finish();
  }
  const double spawn = median(spawns), release = median(releases), total = median(totals);
  auto live = PythonProcess::spawn("python3", f.loads);
  check(live.ok(), "a child start: " + (live.ok() ? std::string() : live.error().display()));
  const double exchange = mean_ms(vela::bench::rounds(200), [&] {
    if (!live.ok()) return;
    auto out = live.value()->forward("f", input, Value());
    check(out.ok() && out.value() == input, "a forward exchange with the child");
  });
  // The worker's own work measured apart: the same plan without filters runs
  // on the filter already registered, so it is one exchange and the rest
  // (each on other input, so no output comes from the worker's cache).
  std::vector<SerializedPlan> registered(static_cast<size_t>(vela::bench::rounds(400)), f.plan);
  for (size_t i = 0; i < registered.size(); ++i) {
    registered[i].filters.clear();
    registered[i].input = InputSource::inline_value(Value::tensor({1, 2, 3, static_cast<double>(i)}, {2, 2}));
  }
  std::vector<double> reruns;
  for (const SerializedPlan& p : registered)
    reruns.push_back(mean_ms(1, [&] {
      check(f.worker->execute_plan(p).kind() == PlanResult::Kind::Success, "a plan on the registered filter");
    }));
  const double worker_own = std::max(0.0, median(reruns) - exchange);

  std::printf("\ninside execute_plan (medians): before the child %.3f ms; child start, load, release of the "
              "previous child and registration %.3f ms; input and run %.3f ms; result %.3f ms\n",
              median(in_before), median(in_spawn), median(in_run), median(in_after));
  std::printf("execute_plan, one trivial filter: %.3f ms per plan (medians)\n", total);
  std::printf("  child start with the filter loaded (floor): %.3f ms\n", spawn);
  std::printf("  release of the previous plan's child:       %.3f ms\n", release);
  std::printf("  one forward exchange with the child:        %.3f ms\n", exchange);
  std::printf("  a plan on the registered filter:            %.3f ms\n", median(reruns));
  std::printf("  the worker's own work (that less one exchange): %.3f ms\n", worker_own);
  const double rest = release + exchange + worker_own;
  std::printf("everything but the child start / child start = %.3f (goal: under 0.10) -> %s\n", rest / spawn,
              rest / spawn < 0.10 ? "met" : "MISSED");
  std::printf("the worker's own work / child start = %.4f\n", worker_own / spawn);
  std::printf("whole plan / child start (both medians, interleaved) = %.3f\n", total / spawn);

  f.worker.reset();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return vela::bench::finish();
}
