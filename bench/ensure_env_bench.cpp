// EnvManager::ensure_env when the environment is already there: a second call
// with equal requirements (here in another order, with a comment) must start
// no child process and take well under 20 ms. The named peer is the cost of
// starting one trivial child process ("true"), which the reuse path avoids.
//
// The environment is made once by fake "python3" and "pip" scripts put first
// on the search path; each logs its calls, so the program can show that the
// reuse calls started none.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "worker/command.h"
#include "worker/env_manager.h"

namespace {

namespace fs = std::filesystem;
using vela::worker::EnvManager;
using vela::worker::EnvType;

fs::path scratch() {
  static const fs::path p = [] {
    std::string t = (fs::temp_directory_path() / "vela-ensure-env-bench-XXXXXX").string();
    return fs::path(::mkdtemp(t.data()));
  }();
  return p;
}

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

const EnvManager& manager() {
  static const EnvManager m = [] {
    const fs::path bin = scratch() / "bin";
    script(bin / "fake-pip", "echo \"pip $*\" >> \"$VELA_TOOL_LOG\"\n");
    script(bin / "python3",
           "echo \"python3 $*\" >> \"$VELA_TOOL_LOG\"\n"
           "case \"$1\" in -c) echo 3.0.0; exit 0;; esac\n"
           "mkdir -p \"$3/bin\" && cp \"$(dirname \"$0\")/fake-pip\" \"$3/bin/pip\" && "
           "printf '#!/bin/sh\\n' > \"$3/bin/python\" && chmod +x \"$3/bin/python\"\n");
    ::setenv("PATH", (bin.string() + ":" + ::getenv("PATH")).c_str(), 1);
    ::setenv("VELA_TOOL_LOG", tool_log().c_str(), 1);
    EnvManager made(scratch() / "envs", EnvType::Venv);
    auto first = made.ensure_env("bench", requirements(false));
    if (!first.ok()) std::fprintf(stderr, "creation failed: %s\n", first.error().c_str());
    return made;
  }();
  return m;
}

void BM_EnsureEnvReuse(benchmark::State& state) {
  const EnvManager& m = manager();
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
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PeerStartOneChild)->Unit(benchmark::kMicrosecond);

// Mean microseconds per call over `n` calls.
template <class F>
double mean_us(int n, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const EnvManager& m = manager();
  const size_t calls_after_creation = tool_calls();
  benchmark::RunSpecifiedBenchmarks();

  const std::string reqs = requirements(true);
  const double reuse = mean_us(200, [&] { (void)m.ensure_env("bench", reqs); });
  const double child = mean_us(50, [] { (void)vela::worker::run({{"true"}}); });
  const size_t started = tool_calls() - calls_after_creation;
  std::printf("\nensure_env reuse: %.1f us per call (goal: under 20000 us) -> %s\n", reuse,
              reuse < 20000.0 ? "met" : "MISSED");
  std::printf("child processes started by the reuse calls: %zu (goal: 0) -> %s\n", started,
              started == 0 ? "met" : "MISSED");
  std::printf("peer, one child process start (true): %.1f us; reuse / peer = %.3f\n", child, reuse / child);

  std::error_code ec;
  fs::remove_all(scratch(), ec);
  benchmark::Shutdown();
  return 0;
}
