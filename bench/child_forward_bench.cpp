// FORWARD of a 1000 x 100 tensor through one filter in a worker's child
// Python process, against calling the same filter in process: directly, and
// through a local vela Graph (which converts the value both ways).
//
//   VELA_TEST_PYTHON=.venv/bin/python build/bench/child_forward_bench
//
// Reports the child's overhead per call and per MB of JSON, and the JSON
// throughput of the pipe round trip (command and reply bytes over the time
// of a call). Goal: at least 200 MB/s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_main.h"
#include "core/doc.h"
#include "worker/command.h"
#include "worker/python_process.h"

namespace {

using vela::core::Doc;
using vela::core::Value;
using vela::worker::PythonProcess;

constexpr uint64_t kRows = 1000, kCols = 100;

std::string python() {
  const char* e = std::getenv("VELA_TEST_PYTHON");
  return e && *e ? e : "python3";
}

// The filter, defined in __main__ so cloudpickle ships it by value, and the
// in-process timings of the same call.
constexpr const char* kScript = R"PY(
import json, sys, time
import cloudpickle


class Scale:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        if isinstance(x, str):
            # A filter returns text as JSON text; plain text is refused.
            return json.dumps(x)
        return [[v * 0.5 for v in row] for row in x]


def best_ms(fn, repeat=15):
    fn()
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best * 1e3


f = Scale()
x = [[float(r * 100 + c) for c in range(100)] for r in range(1000)]
out = {"pickle": cloudpickle.dumps(f).hex(), "direct_ms": best_ms(lambda: f.forward(x, None))}
try:
    import vela
except ImportError as e:
    out["graph_missing"] = str(e)
else:
    try:
        g = vela.Graph()
        g.node(f)
        g.fit(x)
        if g.forward(x) != f.forward(x, None):
            raise RuntimeError("the graph's forward differs from the filter's")
        out["graph_ms"] = best_ms(lambda: g.forward(x))
    except Exception as e:
        out["graph_error"] = repr(e)
print(json.dumps(out))
)PY";

struct Baseline {
  std::vector<uint8_t> pickle;
  double direct_ms = 0;
  double graph_ms = -1;
  std::string error;
};

const Baseline& baseline() {
  static const Baseline b = [] {
    Baseline b;
    auto out = vela::worker::run({{python(), "-c", kScript}, {}, {}}, std::chrono::minutes(5));
    if (!out.ok() || !out.value().success()) {
      b.error = "cannot run " + python() + ": " + (out.ok() ? out.value().err : out.error());
      return b;
    }
    auto doc = Doc::from_json(out.value().out);
    if (!doc.ok()) {
      b.error = "bad baseline output: " + out.value().out;
      return b;
    }
    const std::string& hex = doc.value().get("pickle")->as_str();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      b.pickle.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    b.direct_ms = doc.value().get("direct_ms")->number();
    if (const Doc* e = doc.value().get("graph_error")) b.error = "the in-process vela Graph failed: " + e->as_str();
    if (const Doc* e = doc.value().get("graph_missing"))
      std::printf("no vela in %s (%s): the in-process Graph is left out\n", python().c_str(), e->as_str().c_str());
    if (const Doc* g = doc.value().get("graph_ms")) b.graph_ms = g->number();
    return b;
  }();
  return b;
}

Value input() {
  std::vector<double> v(kRows * kCols);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
  return Value::tensor(std::move(v), {kRows, kCols});
}

// A text of the tensor's JSON size: what the pipe and the line framing cost
// without formatting or parsing numbers.
Value text_input() { return Value::json(Doc::str(std::string(input().to_json().size(), 'x'))); }

struct Measured {
  double ms_per_call = 0;
  double json_bytes = 0;  // command and reply
};
Measured g_forward, g_text;

// The best call through the child; the scale filter returns a new tensor of
// the same shape, and the text back as the JSON text of itself. The first
// answer is compared with `expected`, when given, outside the timing.
void child_forward(benchmark::State& state, const Value& x, const std::optional<Value>& expected, Measured& into) {
  const Baseline& b = baseline();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const vela::worker::FilterLoad load[] = {{"scale", b.pickle, false}};
  auto process = PythonProcess::spawn(python(), load);
  if (!process.ok()) return state.SkipWithError(process.error().display().c_str());
  const double json_bytes = static_cast<double>(x.to_json().size() * 2);
  double best = 1e300;
  bool checked = !expected;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    auto out = process.value()->forward("scale", x, Value::empty());
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    if (!out.ok()) return state.SkipWithError(out.error().display().c_str());
    if (!checked) {
      state.PauseTiming();
      checked = true;
      if (!(out.value() == *expected)) return state.SkipWithError("the child's answer is not the scaled tensor");
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(out);
  }
  into = {best, json_bytes};
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json_bytes));
}

Value scaled_input() {
  std::vector<double> v(kRows * kCols);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) * 0.5;
  return Value::tensor(std::move(v), {kRows, kCols});
}

void BM_ChildForward(benchmark::State& state) { child_forward(state, input(), scaled_input(), g_forward); }
void BM_ChildForwardText(benchmark::State& state) { child_forward(state, text_input(), std::nullopt, g_text); }

// The worker's own share of a call: writing the command's value and reading
// the reply into a tensor.
void BM_WriteCommandValue(benchmark::State& state) {
  const Value x = input();
  for (auto _ : state) {
    std::string out;
    x.write_json(out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_ReadReply(benchmark::State& state) {
  const Value x = input();
  std::string reply = "{\"ok\":true,\"result\":[";
  for (uint64_t r = 0; r < kRows; ++r) {
    if (r) reply += ',';
    reply += '[';
    for (uint64_t c = 0; c < kCols; ++c) {
      if (c) reply += ',';
      reply += std::to_string(x.values()[r * kCols + c] * 0.5);
    }
    reply += ']';
  }
  reply += "]}";
  for (auto _ : state) {
    auto doc = Doc::from_json(reply);
    if (!doc.ok()) return state.SkipWithError(doc.error().c_str());
    auto v = PythonProcess::response_to_value(doc.value());
    if (!v.ok()) return state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

BENCHMARK(BM_WriteCommandValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChildForward)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(vela::bench::iterations(20));
BENCHMARK(BM_ChildForwardText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(vela::bench::iterations(20));

}  // namespace

int main(int argc, char** argv) {
  const Baseline& b = baseline();
  if (!b.error.empty()) {
    vela::bench::fail(b.error);
    return vela::bench::finish();
  }
  vela::bench::run_benchmarks(argc, argv);
  // Nothing to sum up when the child's run failed or was not selected.
  if (g_forward.ms_per_call == 0) return vela::bench::finish();
  const double mb = g_forward.json_bytes / 1e6;
  const double child = g_forward.ms_per_call;
  std::printf("\nFORWARD of a %llux%llu tensor (%.2f MB of JSON each way), best call:\n",
              static_cast<unsigned long long>(kRows), static_cast<unsigned long long>(kCols), mb / 2);
  std::printf("  child process         %8.2f ms\n", child);
  std::printf("  in process, direct    %8.2f ms  -> child overhead %.2f ms per call, %.2f ms per MB\n", b.direct_ms,
              child - b.direct_ms, (child - b.direct_ms) / mb);
  if (b.graph_ms >= 0) {
    std::printf("  in process, vela Graph %7.2f ms  -> child is %.2fx the local road\n", b.graph_ms,
                child / b.graph_ms);
  }
  const double rate = mb / ((child - b.direct_ms) / 1e3);
  std::printf("  round trip, tensor    %8.1f MB/s of JSON above the filter's own time (goal >= 200) -> %s\n", rate,
              rate >= 200 ? "met" : "MISSED");
  if (g_text.ms_per_call > 0) {
    std::printf("  round trip, text      %8.1f MB/s of JSON (%.2f ms per call: pipe and framing alone)\n",
                g_text.json_bytes / 1e6 / (g_text.ms_per_call / 1e3), g_text.ms_per_call);
  }
  return vela::bench::finish();
}
