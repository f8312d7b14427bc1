// What the machine offers a worker: logical processors, memory, GPUs (from
// "nvidia-smi") and Python interpreters and conda environments, capped by
// the user's limits and summed up in one line. Detection never fails: what
// cannot be found is reported as 0 or left out, and so is a program that
// does not answer within 10 seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/capabilities.h"

namespace vela::worker {

class ConnectionChildren;

// Takes the figures afresh: processors, memory, GPUs, Python environments,
// and the tags "gpu" (when a GPU was found) and "cpu". With `held`, each
// program it runs is held there while it runs, so that a start that is
// stopped ends it at once; once `held` has gone, no more are run.
protocol::Capabilities detect_capabilities(ConnectionChildren* held = nullptr);

// The user's caps; an absent one leaves its figure alone.
struct CapabilityLimits {
  std::optional<uint64_t> cpus;
  std::optional<uint64_t> memory_bytes;
  std::optional<uint64_t> gpus;
};
// Lowers processors and memory to their limits and keeps the first GPUs;
// `python_envs` and `tags` stay as they are.
protocol::Capabilities with_limits(protocol::Capabilities caps, const CapabilityLimits& limits);

// "8 CPUs, 16.0 GB RAM, GPUs: none, Python: [..], tags: [..]".
std::string summary(const protocol::Capabilities& caps);

// The GPUs "nvidia-smi" lists; empty when it is missing or fails.
std::vector<protocol::GpuInfo> detect_gpus(ConnectionChildren* held = nullptr);
// One GPU per "name, MiB" line of the query's output.
std::vector<protocol::GpuInfo> gpus_from_output(std::string_view out);

// "python3" then "python" as "{version} ({path})", then "conda:{name}" per
// conda environment.
std::vector<std::string> detect_python_envs(ConnectionChildren* held = nullptr);

// Host figures, from the texts of /proc/stat and /proc/meminfo.
uint64_t count_online_cpus(std::string_view proc_stat);
uint64_t mem_total_bytes(std::string_view proc_meminfo);

}  // namespace vela::worker
