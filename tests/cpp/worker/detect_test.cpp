/*
 * Tests the worker's capability detection: the parsers of GPU query output, `/proc/stat` and
 * `/proc/meminfo` text, the probes that run outside programs, the limits that cap detected figures
 * and the one-line summary. The parser tests feed text straight in. The probe tests write shell
 * scripts into a temporary `bin` directory that the fixture makes the whole search path, so each
 * probe finds only what a case wrote. One probe test runs detection on another thread while a
 * `ConnectionChildren` holds its probes, then stops the worker mid-probe. Every wait is bounded by
 * `kHang`, so a probe that never returns fails the test instead of hanging it.
 */
#include "worker/detect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "hang_bound.h"
#include "tool_support.h"
#include "worker/connection_children.h"

namespace vela::worker {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using protocol::Capabilities;
using protocol::GpuInfo;
using ::testing::ElementsAre;

// GPU memory is reported in MiB and stored in bytes; for example 81920 MiB is 80 GiB.
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(GpuOutput, OneRecordPerLineWithAComma) {
  // A line with no comma, or a blank line, gives no record. A value that is not a plain unsigned
  // integer gives a record of 0 bytes: "[N/A]", "-1", "1.5", an overflowing number, or the text
  // after the first comma of "Name, with comma, 123". A leading plus is accepted, and names lose
  // surrounding spaces, tabs and the carriage return.
  const std::string out =
      "NVIDIA A100-SXM4-80GB, 81920\n"
      "  Tesla T4 \t, 15360 \r\n"
      "RTX, [N/A]\n"
      "Neg,-1\n"
      "no comma here\n"
      "\n"
      "Plus, +24576\n"
      "Huge, 99999999999999999999\n"
      "Frac, 1.5\n"
      "Name, with comma, 123\n"
      "Wrap, 17592186044417\n"  // 2^44 + 1 MiB: the bits above 64 are lost
      "Last,1";
  // Records keep the order of their lines. For Wrap, (2^44 + 1) MiB is 2^64 + 2^20 bytes, which
  // wraps to 2^20, one MiB.
  const std::vector<GpuInfo> want = {
      {"NVIDIA A100-SXM4-80GB", 80 * kGiB}, {"Tesla T4", 15360 * kMiB}, {"RTX", 0},       {"Neg", 0},
      {"Plus", 24576 * kMiB},               {"Huge", 0},                {"Frac", 0},      {"Name", 0},
      {"Wrap", kMiB},                       {"Last", kMiB},
  };
  EXPECT_EQ(gpus_from_output(out), want);
  EXPECT_TRUE(gpus_from_output("").empty());
  EXPECT_TRUE(gpus_from_output("\n\r\n").empty());
}

TEST(HostFigures, ProcessorLinesAndTotalMemory) {
  // Only "cpu" followed by digits counts: cpu0, cpu1, cpu12 and the unterminated last cpu3 make 4.
  // The aggregate "cpu " line, "cpux" and "intr" are not counted.
  EXPECT_EQ(count_online_cpus("cpu  1 2 3\ncpu0 1 2\ncpu1 1 2\ncpu12 4\ncpux 1\nintr 5\ncpu3"), 4u);
  EXPECT_EQ(count_online_cpus(""), 0u);
  struct Case {
    const char* text;
    uint64_t bytes;
  };
  // MemTotal is read in kB and multiplied by 1024. A missing or non-numeric MemTotal gives 0, and
  // a product past 64 bits is held at UINT64_MAX.
  const Case cases[] = {
      {"MemTotal:       16384000 kB\nMemFree: 1 kB\n", 16384000ull * 1024},
      {"MemFree: 1 kB\n", 0},
      {"MemTotal: lots kB\n", 0},
      {"MemTotal: 18446744073709551615 kB\n", UINT64_MAX},  // saturates
  };
  for (const auto& c : cases) EXPECT_EQ(mem_total_bytes(c.text), c.bytes) << c.text;

  // The real host, against the C library's own figures.
  struct sysinfo si {};
  ASSERT_EQ(::sysinfo(&si), 0);
  const std::string meminfo = slurp("/proc/meminfo");
  EXPECT_EQ(count_online_cpus(slurp("/proc/stat")), static_cast<uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  // The two readings may differ by up to 1 MiB and still pass.
  EXPECT_NEAR(static_cast<double>(mem_total_bytes(meminfo)), static_cast<double>(si.totalram) * si.mem_unit, 1024.0 * 1024);
}

// Probes run against fake programs; the search path holds nothing else.
class DetectWithFakeProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.path() / "bin";
    fs::create_directories(bin_);
    // With only this directory on PATH, a probe finds nothing but the scripts that `tool` writes.
    env_.set("PATH", bin_.string());
  }
  void tool(const std::string& name, const std::string& body) { write_script(bin_ / name, body); }

  TempDir tmp_{"vela-detect-test"};
  fs::path bin_;
  ScopedEnv env_;
};

TEST_F(DetectWithFakeProbes, GpusFromTheQueryTool) {
  EXPECT_TRUE(detect_gpus().empty());  // no tool at all
  // The script exits 9 unless it gets exactly the query and format arguments, so the probe must
  // pass both.
  tool("nvidia-smi",
       "[ \"$1 $2\" = '--query-gpu=name,memory.total --format=csv,noheader,nounits' ] || exit 9\n"
       "echo 'A100, 81920'\necho 'T4, 15360'\n");
  EXPECT_EQ(detect_gpus(), (std::vector<GpuInfo>{{"A100", 80 * kGiB}, {"T4", 15360 * kMiB}}));
  tool("nvidia-smi", "echo 'A100, 81920'\nexit 1\n");  // output of a failed run is not read
  EXPECT_TRUE(detect_gpus().empty());
  // A tool that never answers counts as absent once its time is up, and
  // leaves nothing running: a wrapper script's own child ends with it. The
  // child sleeps past every wait of the test: a wait for it would hang.
  const fs::path child_pid = tmp_.path() / "child.pid";
  // The script prints a valid record, then waits on a background sleep. A probe that read to end
  // of file or waited for every process would hang.
  tool("nvidia-smi", "echo 'A100, 81920'\n/bin/sleep 1200 &\necho $! > '" + child_pid.string() + "'\nwait\n");
  // A probe that waited for the tool ends only once the child is killed.
  EXPECT_TRUE(vela::testing_support::within_hang([] { return detect_gpus(); }, [&] {
                // If the probe hangs, killing the recorded child lets it return, so the test fails
                // without hanging.
                if (const std::string pid = slurp(child_pid); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
              }).empty());
  const pid_t child = std::stoi(slurp(child_pid));
  EXPECT_TRUE(process_ends(child, vela::testing_support::kHang));
  // This kill is only a cleanup, for when the probe left the child running.
  if (!process_ends(child, std::chrono::milliseconds(0))) ::kill(child, SIGKILL);
}

TEST_F(DetectWithFakeProbes, InterpretersAndCondaEnvironments) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> tools;
    std::vector<std::string> envs;
  };
  const std::string which = "echo \"/fake/bin/$1\"\n";
  // Only entries that name an environment count: "/opt/conda" gives conda, a trailing slash is
  // dropped for ml, and "envs/./dev/." gives dev. Numbers, null, "/", "", and "/x/.." give
  // nothing.
  const std::string conda_ok =
      "[ \"$*\" = 'env list --json' ] || exit 9\n"
      "echo '{\"envs\": [\"/opt/conda\", \"/opt/conda/envs/ml/\", 5, null, \"/\", \"\", \"/x/..\", \"envs/./dev/.\"]}'\n";
  // When python3 prints only to standard error, its run still counts and gives an empty entry. A
  // failing python is skipped, and without a `which` program no parentheses are added. Output from
  // a failing conda is ignored even when it is valid.
  const Case cases[] = {
      {"nothing installed", {}, {}},
      {"both interpreters, a path lookup, conda",
       {{"python3", "echo 'Python 3.13.0'"}, {"python", "echo 'Python 3.13.0'"}, {"which", which}, {"conda", conda_ok}},
       {"Python 3.13.0 (/fake/bin/python3)", "Python 3.13.0 (/fake/bin/python)", "conda:conda", "conda:ml", "conda:dev"}},
      {"version on standard error only, no path lookup program",
       {{"python3", "echo 'Python 2.7.18' >&2"}, {"python", "exit 1"}},
       {""}},
      {"a failing path lookup gives empty parentheses",
       {{"python", "printf '  Python 3.12.1 \\r\\n'"}, {"which", "exit 1"}},
       {"Python 3.12.1 ()"}},
      {"conda output that is not JSON", {{"python3", "echo P3"}, {"conda", "echo 'not json'"}}, {"P3"}},
      {"conda envs that is not a list", {{"conda", "echo '{\"envs\": \"/opt/conda\"}'"}}, {}},
      {"conda failing", {{"conda", conda_ok + "exit 1\n"}}, {}},
  };
  for (const auto& c : cases) {
    // Emptying the directory keeps tools from one case out of the next.
    for (const auto& e : fs::directory_iterator(bin_)) fs::remove(e.path());
    for (const auto& [name, body] : c.tools) tool(name, body + "\n");
    EXPECT_EQ(detect_python_envs(), c.envs) << c.what;
  }
}

TEST_F(DetectWithFakeProbes, DetectedCapabilitiesAndTheirTags) {
  Capabilities caps = detect_capabilities();
  EXPECT_EQ(caps.cpu_cores, static_cast<uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GT(caps.ram_bytes, 0u);
  EXPECT_TRUE(caps.gpus.empty());
  EXPECT_TRUE(caps.python_envs.empty());
  EXPECT_THAT(caps.tags, ElementsAre("cpu"));
  EXPECT_THAT(summary(caps), ::testing::EndsWith(" GB RAM, GPUs: none, Python: [], tags: [\"cpu\"]"));

  tool("nvidia-smi", "echo 'A100, 81920'\n");
  tool("python3", "echo 'Python 3.13.0'\n");
  caps = detect_capabilities();
  EXPECT_EQ(caps.gpus, (std::vector<GpuInfo>{{"A100", 80 * kGiB}}));
  EXPECT_THAT(caps.python_envs, ElementsAre("Python 3.13.0"));
  // A detected GPU puts the "gpu" tag before "cpu".
  EXPECT_THAT(caps.tags, ElementsAre("gpu", "cpu"));
}

TEST_F(DetectWithFakeProbes, AStoppedStartEndsItsProbeAndRunsNoMore) {
  // A GPU tool that never answers, nor ends at SIGTERM, but notes it (the
  // stop's; its time limit would kill it unwarned); an interpreter that
  // notes that it was asked.
  const fs::path tool_pid = tmp_.path() / "tool.pid";
  const fs::path termed = tmp_.path() / "termed";
  const fs::path asked = tmp_.path() / "asked";
  // The trap only creates the `termed` file, and the loop goes back to waiting, so SIGTERM alone
  // never ends the tool. The pid is written to a `.part` file and renamed, so the test never reads
  // a half-written pid.
  tool("nvidia-smi", "trap \": > '" + termed.string() + "'\" TERM\necho $$ > '" + tool_pid.string() +
                         ".part'\n/bin/mv '" + tool_pid.string() + ".part' '" + tool_pid.string() +
                         "'\n/bin/sleep 1200 &\nwhile :; do wait; done\n");
  tool("python3", ": > '" + asked.string() + "'\necho 'Python 3.13.0'\n");
  auto held = std::make_shared<ConnectionChildren>();
  auto detected = std::async(std::launch::async, [&] { return detect_capabilities(held.get()); });
  const auto deadline = std::chrono::steady_clock::now() + vela::testing_support::kHang;
  // The loop also ends if detection has already returned or the deadline has passed; the next
  // assert then reports that the tool never started.
  while (!fs::exists(tool_pid) && detected.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(fs::exists(tool_pid));
  held->worker_stopping();
  ASSERT_EQ(detected.wait_for(vela::testing_support::kHang), std::future_status::ready);
  const Capabilities caps = detected.get();
  EXPECT_TRUE(caps.gpus.empty());
  EXPECT_TRUE(caps.python_envs.empty());
  // The `termed` file shows that the stop sent SIGTERM, which the tool's own time limit would not
  // have done.
  EXPECT_TRUE(fs::exists(termed)) << "the probe was not ended by the stop";
  // The python3 probe comes after the GPU probe, so its missing mark shows that detection stopped
  // running probes.
  EXPECT_FALSE(fs::exists(asked)) << "a probe ran after the stop";
  EXPECT_TRUE(process_ends(std::stoi(slurp(tool_pid)), vela::testing_support::kHang));
}

TEST(CapabilityDetection, LimitsCapTheFigures) {
  const Capabilities machine{8, 16 * kGiB, {{"A", 1}, {"B", 2}}, {"py"}, {"gpu", "cpu"}};
  struct Case {
    CapabilityLimits limits;
    uint64_t cpus;
    uint64_t ram;
    size_t gpus;
  };
  // Each limit takes the smaller of itself and the detected figure, and an absent limit leaves the
  // figure as it is: a limit of 16 against 8 CPUs gives 8. A GPU limit keeps the first GPUs in
  // order, so "A" stays.
  const Case cases[] = {
      {{}, 8, 16 * kGiB, 2},
      {{4, std::nullopt, std::nullopt}, 4, 16 * kGiB, 2},
      {{16, std::nullopt, std::nullopt}, 8, 16 * kGiB, 2},
      {{std::nullopt, kGiB, std::nullopt}, 8, kGiB, 2},
      {{std::nullopt, 32 * kGiB, std::nullopt}, 8, 16 * kGiB, 2},
      {{std::nullopt, std::nullopt, 1}, 8, 16 * kGiB, 1},
      {{std::nullopt, std::nullopt, 3}, 8, 16 * kGiB, 2},
      {{0, 0, 0}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const Capabilities got = with_limits(machine, c.limits);
    EXPECT_EQ(got.cpu_cores, c.cpus);
    EXPECT_EQ(got.ram_bytes, c.ram);
    ASSERT_EQ(got.gpus.size(), c.gpus);
    if (c.gpus) EXPECT_EQ(got.gpus.front().name, "A");
    // Neither the environments nor the tags change, not even with no GPU left.
    EXPECT_EQ(got.python_envs, machine.python_envs);
    EXPECT_EQ(got.tags, machine.tags);
  }
}

TEST(CapabilityDetection, SummaryLine) {
  struct Case {
    Capabilities caps;
    std::string line;
  };
  // RAM is shown as bytes / 2^30 with one decimal: 1.25 becomes 1.2, 1.75 becomes 1.8, and
  // UINT64_MAX becomes 17179869184.0. Strings are quoted, with quote, backslash, tab and newline
  // escaped.
  const Case cases[] = {
      {{8, 16 * kGiB, {}, {}, {"cpu"}}, "8 CPUs, 16.0 GB RAM, GPUs: none, Python: [], tags: [\"cpu\"]"},
      // Exact ties go to the even digit.
      {{1, kGiB + kGiB / 4, {}, {}, {}}, "1 CPUs, 1.2 GB RAM, GPUs: none, Python: [], tags: []"},
      {{1, kGiB + 3 * kGiB / 4, {}, {}, {}}, "1 CPUs, 1.8 GB RAM, GPUs: none, Python: [], tags: []"},
      {{0, 0, {}, {}, {}}, "0 CPUs, 0.0 GB RAM, GPUs: none, Python: [], tags: []"},
      {{64, UINT64_MAX, {{"A100", 80 * kGiB}, {"T4", 15360 * kMiB}}, {"Python 3.13.0 (/usr/bin/python3)", "conda:ml"},
        {"gpu", "cpu"}},
       "64 CPUs, 17179869184.0 GB RAM, GPUs: A100 (80.0 GB), T4 (15.0 GB), "
       "Python: [\"Python 3.13.0 (/usr/bin/python3)\", \"conda:ml\"], tags: [\"gpu\", \"cpu\"]"},
      {{2, kGiB, {}, {"a\"b\\c\td\ne"}, {"x"}},
       "2 CPUs, 1.0 GB RAM, GPUs: none, Python: [\"a\\\"b\\\\c\\td\\ne\"], tags: [\"x\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c.caps), c.line);
}

}  // namespace
}  // namespace vela::worker
