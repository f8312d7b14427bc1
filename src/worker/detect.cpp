/*
 * Gathers what a host offers a worker. Processor and memory figures are parsed from the text of
 * /proc/stat and /proc/meminfo. GPUs, Python interpreters and conda environments come from the
 * output of nvidia-smi, python, which and conda. Every external program goes through probe(),
 * which runs it under a 10-second limit, in its own process group held by the given record, and
 * runs nothing once that record has gone; any failure counts as absence. with_limits() then caps
 * the figures, and summary() writes them on one line.
 */
#include "worker/detect.h"

#include <cstdio>
#include <limits>

#include "core/doc.h"
#include "core/store.h"
#include "core/text.h"
#include "worker/command.h"
#include "worker/connection_children.h"

namespace vela::worker {

namespace {

using core::text::trim_white_space;

// How long one probe may run: a tool that hangs (a GPU driver that does not
// answer) is taken as absent instead of holding up the worker's start. The
// probe runs in a process group of its own, ended whole at the limit, so a
// tool that is a wrapper script leaves none of its children behind.
constexpr std::chrono::seconds kProbeTime{10};

// Callers here always pass a non-empty argv, whose first word names the probe in the log.
core::Result<CommandOutput, std::string> probe(std::vector<std::string> argv, ConnectionChildren* held) {
  if (held != nullptr && held->gone()) return std::string("not run: the start was stopped");
  const std::string what = "capability probe " + argv.front();
  return run_held(Command{std::move(argv)}, held, what, kProbeTime);
}

// Output of a program that ran and exited with 0 in time, as lossy UTF-8.
std::optional<std::string> output_of(std::vector<std::string> argv, ConnectionChildren* held) {
  auto r = probe(std::move(argv), held);
  // A run error or an unsuccessful result both give nullopt, so the caller cannot tell a missing
  // program from a failing one.
  if (!r.ok() || !r->success()) return std::nullopt;
  return core::text::lossy_utf8(r->out);
}

bool all_digits(std::string_view s) {
  // An empty view is not all digits, so an empty field reads as 0 in read_mib.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "+"? digits, fitting 64 bits; anything else is 0.
uint64_t read_mib(std::string_view s) {
  // One leading plus sign is allowed: "+12" reads as 12, while "-1", "1.5" and "" all read as 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return 0;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // This checks, before multiplying, that v*10+d still fits. Tracing "18446744073709551616": at
    // the last digit v is 1844674407370955161 and d is 6. (max-6)/10 is 1844674407370955160, which
    // v exceeds, so the result is 0.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// The last component of a path, as a file name: trailing separators and
// "." steps ignored; none for the root, an empty path or a final "..".
std::optional<std::string> last_component(std::string_view path) {
  // Keeps the last part that is neither empty nor ".". For example, "/opt/conda/envs/ml/" gives
  // "ml", "a/./" gives "a", "/" gives none, and "a/.." ends on "..", which is refused.
  std::string_view last;
  size_t start = 0;
  // Using <= visits the part after the final slash, even when it is empty; start then becomes
  // size+1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

// Lines split at LF with a CR before it dropped; no empty line after a final LF.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // For example, "a\r\nb\n" gives "a" and "b", and "a\n\nb" gives "a", "", "b". A final "a\r" with
  // no LF after it keeps its CR.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    start = end + 1;
  }
}

std::string gib_one_decimal(uint64_t bytes) {
  char buf[64];
  // 0x1p-30 is 2^-30, turning bytes into GiB: 17179869184 bytes prints as "16.0".
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) * 0x1p-30);
  return buf;
}

std::string debug_list(const std::vector<std::string>& items) {
  return core::text::debug_list(items, [](const std::string& s) { return core::text::debug_str(s); });
}

}  // namespace

// Only lines where "cpu" is directly followed by digits are counted. "cpu0 ..." adds 1, while the
// aggregate "cpu  ..." line has an empty rest and adds 0; the bool from all_digits is added as 0
// or 1.
uint64_t count_online_cpus(std::string_view proc_stat) {
  uint64_t n = 0;
  for_each_line(proc_stat, [&](std::string_view line) {
    if (line.starts_with("cpu")) {
      std::string_view rest = line.substr(3);
      rest = rest.substr(0, rest.find_first_of(" \t"));
      n += all_digits(rest);
    }
  });
  return n;
}

// Every MemTotal line overwrites the figure, so the last one wins. For example, "MemTotal:  16384
// kB" gives 16384 KiB, that is 16777216 bytes; a product that would overflow saturates at the
// maximum.
uint64_t mem_total_bytes(std::string_view proc_meminfo) {
  uint64_t kib = 0;
  for_each_line(proc_meminfo, [&](std::string_view line) {
    if (!line.starts_with("MemTotal:")) return;
    std::string_view v = trim_white_space(line.substr(9));
    v = v.substr(0, v.find_first_of(" \t"));
    kib = read_mib(v);  // the same plain unsigned reading
  });
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return kib > kMax / 1024 ? kMax : kib * 1024;
}

// Each line is split at its first comma, name before and MiB after; lines without a comma are
// skipped, and an unreadable number gives 0. For example, "X, 8192" gives 8192 << 20 = 8589934592
// bytes.
std::vector<protocol::GpuInfo> gpus_from_output(std::string_view out) {
  std::vector<protocol::GpuInfo> gpus;
  for_each_line(out, [&](std::string_view line) {
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos) return;
    protocol::GpuInfo gpu;
    gpu.name = std::string(trim_white_space(line.substr(0, comma)));
    gpu.memory_bytes = read_mib(trim_white_space(line.substr(comma + 1))) << 20;
    gpus.push_back(std::move(gpu));
  });
  return gpus;
}

std::vector<protocol::GpuInfo> detect_gpus(ConnectionChildren* held) {
  auto out = output_of({"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"}, held);
  return out ? gpus_from_output(*out) : std::vector<protocol::GpuInfo>{};
}

std::vector<std::string> detect_python_envs(ConnectionChildren* held) {
  std::vector<std::string> envs;
  // Both names are tried and each one that answers is listed, even when both lead to the same
  // interpreter.
  for (const char* name : {"python3", "python"}) {
    auto version = output_of({name, "--version"}, held);
    if (!version) continue;
    std::string entry(trim_white_space(*version));
    auto which = probe({"which", name}, held);
    // The path is appended only when which ran without timing out; its exit status is not checked.
    if (which.ok() && !which->timed_out) entry += " (" + std::string(trim_white_space(core::text::lossy_utf8(which->out))) + ")";
    envs.push_back(std::move(entry));
  }
  // The listing must be a JSON object whose "envs" member is an array. Any other shape ends the
  // search with what was found so far, and items that are not text are skipped.
  auto listing = output_of({"conda", "env", "list", "--json"}, held);
  if (!listing) return envs;
  auto doc = core::Doc::from_json(*listing);
  if (!doc.ok() || doc->kind() != core::Doc::Kind::Object) return envs;
  const core::Doc* list = doc->get("envs");
  if (!list || list->kind() != core::Doc::Kind::Array) return envs;
  for (const core::Doc& e : list->as_array()) {
    if (e.kind() != core::Doc::Kind::Str) continue;
    if (auto name = last_component(e.as_str())) envs.push_back("conda:" + *name);
  }
  return envs;
}

protocol::Capabilities detect_capabilities(ConnectionChildren* held) {
  protocol::Capabilities caps;
  std::string text;
  // read_file_errno returns 0 on success. A file that cannot be read leaves its figure as
  // protocol::Capabilities starts it.
  if (core::store_io::read_file_errno("/proc/stat", text) == 0) caps.cpu_cores = count_online_cpus(text);
  text.clear();
  if (core::store_io::read_file_errno("/proc/meminfo", text) == 0) caps.ram_bytes = mem_total_bytes(text);
  caps.gpus = detect_gpus(held);
  caps.python_envs = detect_python_envs(held);
  if (!caps.gpus.empty()) caps.tags.push_back("gpu");
  // "cpu" is always added, after "gpu" when that tag is present.
  caps.tags.push_back("cpu");
  return caps;
}

protocol::Capabilities with_limits(protocol::Capabilities caps, const CapabilityLimits& limits) {
  if (limits.cpus) caps.cpu_cores = std::min(caps.cpu_cores, *limits.cpus);
  if (limits.memory_bytes) caps.ram_bytes = std::min(caps.ram_bytes, *limits.memory_bytes);
  // The list is only ever shortened: 4 GPUs with a limit of 2 keep the first 2, while 1 GPU with a
  // limit of 2 stays as it is.
  if (limits.gpus && caps.gpus.size() >= *limits.gpus) caps.gpus.resize(*limits.gpus);
  return caps;
}

std::string summary(const protocol::Capabilities& caps) {
  // For example: "8 CPUs, 16.0 GB RAM, GPUs: none, Python: [...], tags: [...]", with each GPU
  // written as its name followed by its size.
  std::string out = std::to_string(caps.cpu_cores) + " CPUs, " + gib_one_decimal(caps.ram_bytes) + " GB RAM, GPUs: ";
  if (caps.gpus.empty()) out += "none";
  for (size_t i = 0; i < caps.gpus.size(); ++i) {
    if (i) out += ", ";
    out += caps.gpus[i].name + " (" + gib_one_decimal(caps.gpus[i].memory_bytes) + " GB)";
  }
  return out + ", Python: " + debug_list(caps.python_envs) + ", tags: " + debug_list(caps.tags);
}

}  // namespace vela::worker
