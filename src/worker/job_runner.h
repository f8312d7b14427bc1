// Python pipeline jobs: a whole Python program (its source files, its
// requirements and the script to start) run on a worker in a job directory
// of its own, reported as one progress message per phase reached and one
// final result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/doc.h"
#include "protocol/job.h"
#include "worker/connection_children.h"
#include "worker/env_manager.h"

namespace vela::worker {

inline constexpr std::string_view kServerLogTarget = "vela::worker::server";

// The phases of a job, in order; a phase's step is its place (from 1).
inline constexpr std::string_view kJobPhases[] = {"environment", "write_files", "execute", "collect_results"};

// Runs the job to its end and returns the JSON texts of its messages in the
// order they are to be sent: a JobProgress per phase reached, then exactly
// one JobResult, which carries every failure. `worker_id` is asked once,
// after the start time is taken (the caller locks the worker inside it).
// The job's environment comes from `env_manager` under its pipeline id; its
// files go into "job-{job_id}" under `work_dir` (private to this user),
// made afresh for this job and removed at the end; a job whose directory
// exists already (another job's of that id, or one left behind) fails
// without touching it, and a file that cannot be written fails the job.
// A job id or file path that would leave that directory, and an entry point
// that is not one of the job's files or starts with '-', are refused before
// anything is touched. The script, and the commands that build its
// environment, run as leaders of process groups of their own, held in
// `held` when given: a worker that stops ends them there, and the job then
// fails with kWorkerStoppedJob however its script exits (one that handles
// SIGTERM and exits 0 did not finish either), its directory removed all
// the same.
std::vector<std::string> execute_python_job_with_progress(const std::function<std::string()>& worker_id,
                                                          const EnvManager& env_manager,
                                                          const std::filesystem::path& work_dir,
                                                          const protocol::PythonPipelineJob& job,
                                                          ConnectionChildren* held = nullptr);

// The output of a job that the worker ended because it stopped.
inline constexpr std::string_view kWorkerStoppedJob = "Worker stopped: the job was ended before it finished";

// A job's metrics: the last line of its standard output that is one whole
// JSON value (lines split at "\n", a "\r" before it dropped); an empty
// object when no line is.
core::Doc job_metrics(std::string_view stdout_text);

}  // namespace vela::worker
