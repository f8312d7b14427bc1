// What every bench program shares: the smoke mode, and an exit status that
// says whether everything it timed succeeded.
//
// VELA_BENCH_SMOKE=1 (scripts/test.sh sets it) runs each benchmark once at
// its smallest size: it shows that the program still works, and no figure
// means anything then. A failed setup or timed operation ends the program
// with status 1 and a line naming it on standard error; a speed goal missed
// is only printed as missed.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vela::bench {

inline bool smoke() {
  const char* v = std::getenv("VELA_BENCH_SMOKE");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

// A benchmark's fixed iteration count, one in smoke mode.
inline benchmark::IterationCount iterations(benchmark::IterationCount n) { return smoke() ? 1 : n; }

// Repetitions of a measurement a program makes itself, one in smoke mode.
inline int rounds(int n) { return smoke() ? 1 : n; }

inline bool& failed_flag() {
  static bool failed = false;
  return failed;
}

// A setup or operation that failed outside the timed runs.
inline void fail(std::string_view what) {
  std::fprintf(stderr, "bench failed: %.*s\n", static_cast<int>(what.size()), what.data());
  failed_flag() = true;
}

// A new directory under the temporary directory (mkdtemp: 0700, a fresh
// name starting with `prefix`), or the reason none could be made.
inline std::filesystem::path fresh_dir(std::string_view prefix, std::string& failure) {
  std::string t = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(t.data()) != nullptr) return t;
  failure = "cannot make a directory " + t + ": " + std::strerror(errno);
  return {};
}

// The program's own such directory, made once. The program ends, status 1,
// when none can be made: every path below it would be wrong.
inline const std::filesystem::path& scratch_dir(const char* prefix) {
  static const std::filesystem::path dir = [prefix] {
    std::string failure;
    std::filesystem::path made = fresh_dir(prefix, failure);
    if (made.empty()) {
      std::fprintf(stderr, "bench failed: %s\n", failure.c_str());
      std::exit(1);
    }
    return made;
  }();
  return dir;
}

// The display reporter the flags ask for, noting every run that failed
// (SkipWithError) so that the program's status shows it.
class FailureNoting final : public benchmark::BenchmarkReporter {
 public:
  explicit FailureNoting(std::unique_ptr<benchmark::BenchmarkReporter> inner) : inner_(std::move(inner)) {}
  bool ReportContext(const Context& context) override { return inner_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) fail(r.benchmark_name() + ": " + r.error_message);
    }
    inner_->ReportRuns(runs);
  }
  void Finalize() override { inner_->Finalize(); }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> inner_;
};

// JSON or the console's (the library's CSV reporter is on its way out).
inline std::unique_ptr<benchmark::BenchmarkReporter> reporter_for(std::string_view format) {
  if (format == "json") return std::make_unique<benchmark::JSONReporter>();
  return std::make_unique<benchmark::ConsoleReporter>(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                                              : benchmark::ConsoleReporter::OO_None);
}

// Takes the benchmark flags (the program's own taken out first), with one
// iteration and no warm-up in smoke mode unless the flags say otherwise,
// then runs the benchmarks they select. False when a flag is unknown or a
// run failed.
inline bool run_benchmarks(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char min_time[] = "--benchmark_min_time=0", warm_up[] = "--benchmark_min_warmup_time=0";
  if (smoke()) args.insert(args.begin() + 1, {min_time, warm_up});
  std::string format = "console";
  for (char* a : args) {
    if (std::strncmp(a, "--benchmark_format=", 19) == 0) format = a + 19;
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) {
    failed_flag() = true;
    return false;
  }
  FailureNoting display(reporter_for(format));
  benchmark::RunSpecifiedBenchmarks(&display);
  return !failed_flag();
}

// The program's exit status: 1 once anything failed.
inline int finish() {
  benchmark::Shutdown();
  return failed_flag() ? 1 : 0;
}

}  // namespace vela::bench

// For a program that only runs its registered benchmarks.
#define VELA_BENCH_MAIN()                               \
  int main(int argc, char** argv) {                     \
    ::vela::bench::run_benchmarks(argc, argv);          \
    return ::vela::bench::finish();                     \
  }
