// EnvManager::ensure_env when the environment is already there: a second call
// with equal requirements (here in another order, with a comment) must start
// no child process and take well under 20 ms. The named peer is the cost of
// starting one trivial child process ("true"), which the reuse path avoids.
//
// The environment is made once by fake "python3" and "pip" scripts put first
// on the search path. They follow the command lines the manager runs
// (`python3 -m venv --clear --without-pip DIR`, then the new interpreter's
// `-m ensurepip`, the seed's cloudpickle version, `pip install`) and refuse
// any other, so a change there fails this bench instead of timing failures.
// Each logs its calls, so the program can show that the reuse calls started
// none.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bench_main.h"
#include "worker/command.h"
#include "worker/env_manager.h"

namespace {

namespace fs = std::filesystem;
using vela::worker::EnvManager;
using vela::worker::EnvType;

fs::path scratch() { return vela::bench::scratch_dir("vela-ensure-env-bench"); }

void script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

fs::path tool_log() { return scratch() / "tools.log"; }

size_t tool_calls() {
  std::ifstream f(tool_log());
  size_t n = 0;
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}

// Twenty pinned packages, and the same set reordered with a comment.
std::string requirements(bool reordered) {
  std::ostringstream s;
  if (reordered) s << "# same packages, other order\n";
  for (int i = 0; i < 20; ++i) {
    const int k = reordered ? 19 - i : i;
    s << "package-" << k << "==1." << k << "\n";
  }
  return s.str();
}

// The fake tools. The environment's interpreter is a copy of the fake
// python3, which tells the two apart by its own path.
void write_tools(const fs::path& bin) {
  script(bin / "fake-pip",
         "echo \"pip $*\" >> \"$VELA_TOOL_LOG\"\n"
         "case \"$1\" in install|uninstall) exit 0;; esac\n"
         "echo \"fake pip: unexpected command line: $*\" >&2; exit 2\n");
  script(bin / "python3",
         "echo \"python3 $*\" >> \"$VELA_TOOL_LOG\"\n"
         "here=$(dirname \"$0\")\n"
         "if [ \"$1\" = -c ]; then echo 3.0.0; exit 0; fi\n"
         "if [ \"$1 $2 $3 $4\" = \"-m venv --clear --without-pip\" ] && [ $# -eq 5 ] && [ \"$here\" = \"$VELA_TOOL_DIR\" ]; then\n"
         "  mkdir -p \"$5/bin\" && cp \"$0\" \"$5/bin/python\" && exit 0\n"
         "fi\n"
         "if [ \"$1 $2\" = \"-m ensurepip\" ] && [ \"$here\" != \"$VELA_TOOL_DIR\" ]; then\n"
         "  cp \"$VELA_TOOL_DIR/fake-pip\" \"$here/pip\" && exit 0\n"
         "fi\n"
         "echo \"fake python3 ($0): unexpected command line: $*\" >&2; exit 2\n");
}

struct Made {
  std::unique_ptr<EnvManager> manager;
  std::string error;  // empty when the environment was made and is reused
};

// Makes the environment, then checks that it is there and that a reuse
// call answers with its interpreter and starts nothing.
const Made& made() {
  static const Made m = [] {
    Made m;
    const fs::path bin = scratch() / "bin";
    write_tools(bin);
    ::setenv("PATH", (bin.string() + ":" + ::getenv("PATH")).c_str(), 1);
    ::setenv("VELA_TOOL_LOG", tool_log().c_str(), 1);
    ::setenv("VELA_TOOL_DIR", bin.c_str(), 1);
    m.manager = std::make_unique<EnvManager>(scratch() / "envs", EnvType::Venv);
    auto first = m.manager->ensure_env("bench", requirements(false));
    if (!first.ok()) {
      m.error = "creating the environment: " + first.error();
      return m;
    }
    const fs::path python = m.manager->env_dir("bench") / "bin" / "python";
    if (first.value() != python.string() || !fs::exists(python) || !fs::exists(python.parent_path() / "pip")) {
      m.error = "the environment was not made: " + first.value() + " (" + python.string() + " with pip expected)";
      return m;
    }
    const size_t before = tool_calls();
    auto again = m.manager->ensure_env("bench", requirements(true));
    if (!again.ok() || again.value() != first.value()) {
      m.error = "the first reuse call: " + (again.ok() ? "answered " + again.value() : again.error());
    } else if (tool_calls() != before) {
      m.error = "the first reuse call started a tool: " + std::to_string(tool_calls() - before) + " call(s) in " +
                tool_log().string();
    }
    return m;
  }();
  return m;
}

void BM_EnsureEnvReuse(benchmark::State& state) {
  if (!made().error.empty()) return state.SkipWithError(made().error.c_str());
  const EnvManager& m = *made().manager;
  const std::string reqs = requirements(true);
  for (auto _ : state) {
    auto r = m.ensure_env("bench", reqs);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EnsureEnvReuse)->Unit(benchmark::kMicrosecond);

void BM_PeerStartOneChild(benchmark::State& state) {
  for (auto _ : state) {
    auto r = vela::worker::run({{"true"}});
    if (!r.ok() || !r->success()) state.SkipWithError(r.ok() ? "true failed" : r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PeerStartOneChild)->Unit(benchmark::kMicrosecond);

// Mean microseconds per call over `n` calls; false once one failed.
template <class F>
double mean_us(int n, F&& f, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) ok = f() && ok;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const Made& m = made();
  if (!m.error.empty()) vela::bench::fail(m.error);
  // The reuse calls' figures mean nothing once the environment is missing.
  if (m.error.empty()) {
    const size_t calls_before = tool_calls();
    vela::bench::run_benchmarks(argc, argv);

    const std::string reqs = requirements(true);
    bool reused = true, started_true = true;
    const double reuse = mean_us(vela::bench::rounds(200), [&] { return m.manager->ensure_env("bench", reqs).ok(); },
                                 reused);
    const double child = mean_us(vela::bench::rounds(50), [] {
      auto r = vela::worker::run({{"true"}});
      return r.ok() && r->success();
    }, started_true);
    const size_t started = tool_calls() - calls_before;
    if (!reused) vela::bench::fail("a reuse call failed");
    if (!started_true) vela::bench::fail("the peer's child process (true) failed");
    std::printf("\nensure_env reuse: %.1f us per call (goal: under 20000 us) -> %s\n", reuse,
                reuse < 20000.0 ? "met" : "MISSED");
    std::printf("child processes started by the reuse calls: %zu (goal: 0) -> %s\n", started,
                started == 0 ? "met" : "MISSED");
    std::printf("peer, one child process start (true): %.1f us; reuse / peer = %.3f\n", child, reuse / child);
  }

  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return vela::bench::finish();
}
