#include "worker/job_runner.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/private_dir.h"
#include "core/store.h"
#include "core/text.h"
#include "core/util.h"
#include "protocol/message.h"
#include "worker/command.h"
#include "worker/safe_name.h"

namespace vela::worker {

namespace {

using Clock = std::chrono::steady_clock;
using protocol::WorkerToCoordinator;

constexpr uint32_t kTotalSteps = static_cast<uint32_t>(std::size(kJobPhases));
constexpr size_t kStderrShown = 200;  // characters of standard error in the failure log

// The first `n` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) return s.substr(0, i);
  }
  return s;
}

// The job's id and its file paths come from a peer and become paths under
// the work directory: anything that could reach outside it is refused. The
// entry point is given to the interpreter, so it must name one of the
// job's own files, and never read as an option.
std::optional<std::string> check_job(const protocol::PythonPipelineJob& job) {
  if (auto bad = check_safe_name(job.job_id, "job id")) return bad;
  for (const protocol::PipelineFile& f : job.files) {
    if (auto bad = check_relative_path(f.path, "job file path")) return bad;
  }
  const std::string what = "entry point";
  if (auto bad = check_relative_path(job.entry_point, what)) return bad;
  const auto refused = [&](std::string_view why) {
    return "invalid " + what + " " + core::text::debug_str(job.entry_point) + ": " + std::string(why);
  };
  if (job.entry_point.starts_with('-')) return refused("must not start with '-'");
  const std::filesystem::path entry = std::filesystem::path(job.entry_point).lexically_normal();
  const bool shipped = std::any_of(job.files.begin(), job.files.end(), [&](const protocol::PipelineFile& f) {
    return std::filesystem::path(f.path).lexically_normal() == entry;
  });
  if (!shipped) return refused("must be one of the job's files");
  return std::nullopt;
}

class JobMessages {
 public:
  JobMessages(std::string worker_id, const std::string& job_id, Clock::time_point start)
      : worker_id_(std::move(worker_id)), job_id_(job_id), start_(start) {}

  void progress(uint32_t step) {
    texts_.push_back(WorkerToCoordinator(WorkerToCoordinator::JobProgress{
                                             worker_id_, job_id_, std::string(kJobPhases[step - 1]), step,
                                             kTotalSteps, core::Doc::object()})
                         .to_json());
  }

  std::vector<std::string> result(bool success, core::Doc metrics, std::string output, uint64_t duration_ms) {
    texts_.push_back(WorkerToCoordinator(WorkerToCoordinator::JobResult{worker_id_, job_id_, success,
                                                                        std::move(metrics), std::move(output),
                                                                        duration_ms})
                         .to_json());
    return std::move(texts_);
  }

  // A failure before the script ran: no metrics, the time so far.
  std::vector<std::string> failure(std::string output) {
    return result(false, core::Doc::object(), std::move(output), core::elapsed_ms(start_));
  }

 private:
  std::string worker_id_;
  const std::string& job_id_;
  Clock::time_point start_;
  std::vector<std::string> texts_;
};

}  // namespace

core::Doc job_metrics(std::string_view out) {
  size_t end = out.size();
  for (;;) {
    const size_t nl = end == 0 ? std::string_view::npos : out.rfind('\n', end - 1);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = out.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto doc = core::Doc::from_json(line); doc.ok()) return std::move(doc).value();
    if (nl == std::string_view::npos) return core::Doc::object();
    end = nl;
  }
}

std::vector<std::string> execute_python_job_with_progress(const std::function<std::string()>& worker_id,
                                                          const EnvManager& env_manager,
                                                          const std::filesystem::path& work_dir,
                                                          const protocol::PythonPipelineJob& job,
                                                          ConnectionChildren* held) {
  const Clock::time_point start = Clock::now();
  JobMessages messages(worker_id(), job.job_id, start);
  messages.progress(1);

  if (auto refused = check_job(job)) {
    VELA_LOG(Error, kServerLogTarget, "Job refused: " + *refused, {});
    return messages.failure("Job refused: " + *refused);
  }

  const auto stopped = [held] { return held != nullptr && held->stopping(); };
  const auto worker_stopped = [&](uint64_t duration_ms) {
    VELA_LOG(Info, kServerLogTarget, "Job " + job.job_id + " ended: the worker stopped", {});
    return messages.result(false, core::Doc::object(), std::string(kWorkerStoppedJob), duration_ms);
  };

  auto python = env_manager.ensure_env(job.pipeline_id, job.requirements, held);
  // A build the worker ended is no failure of the job's requirements.
  if (!python.ok() && stopped()) return worker_stopped(core::elapsed_ms(start));
  if (!python.ok()) {
    VELA_LOG(Error, kServerLogTarget,
             "Failed to create env for pipeline " + job.pipeline_id + ": " + python.error(), {});
    return messages.failure("Environment setup failed: " + python.error());
  }
  messages.progress(2);

  // The work directory lies in a shared place and the job's files are run:
  // it must be ours alone.
  const std::filesystem::path job_dir = work_dir / ("job-" + job.job_id);
  std::error_code ec;
  if (auto private_dir = core::prepare_private_dir(work_dir); !private_dir.ok())
    return messages.failure("Failed to create work dir: " + private_dir.error());
  std::filesystem::create_directories(job_dir, ec);
  if (ec) return messages.failure("Failed to create work dir: " + ec.message());

  // A job that misses a file would not run as it was written.
  for (const protocol::PipelineFile& f : job.files) {
    const std::filesystem::path target = job_dir / f.path;
    std::filesystem::create_directories(target.parent_path(), ec);  // the write reports a failure
    if (int e = core::store_io::write_file_errno(target, f.content); e != 0) {
      const std::string why = "Failed to write " + f.path + ": " + std::strerror(e);
      VELA_LOG(Error, kServerLogTarget, "Job " + job.job_id + " failed: " + why, {});
      std::filesystem::remove_all(job_dir, ec);  // a failure leaves it behind
      return messages.failure(why);
    }
  }
  messages.progress(3);

  VELA_LOG(Info, kServerLogTarget, "Executing job " + job.job_id + " with python: " + python.value(), {});
  Command cmd;
  // Whatever follows "--" is the script, never an option.
  cmd.argv = {python.value(), "--", job.entry_point};
  // The job's own files are meant to be importable: unlike the worker's own
  // interpreters it runs without safe_python(), in its own directory, where
  // the worker's working directory plays no part.
  cmd.env = {{"PYTHONPATH", job_dir.string()}};
  cmd.cwd = job_dir;
  // What the script starts goes with it when the worker stops.
  auto ran = run_held(std::move(cmd), held, "job " + job.job_id);
  const uint64_t duration_ms = core::elapsed_ms(start);

  std::filesystem::remove_all(job_dir, ec);  // a failure leaves it behind
  messages.progress(4);

  if (!ran.ok()) return messages.result(false, core::Doc::object(), "Failed to execute: " + ran.error(), duration_ms);
  // Ended by the worker, not by itself: its output is not the job's result.
  if (stopped() && !ran->status.exited) return worker_stopped(duration_ms);

  std::string out = core::text::lossy_utf8(ran->out);
  const std::string err = core::text::lossy_utf8(ran->err);
  core::Doc metrics = job_metrics(out);
  const bool success = ran->success();
  if (!success) {
    VELA_LOG(Warn, kServerLogTarget,
             "Job " + job.job_id + " failed: " + std::string(first_chars(err, kStderrShown)), {});
    out = "STDERR:\n" + err + "\nSTDOUT:\n" + out;
  }
  return messages.result(success, std::move(metrics), std::move(out), duration_ms);
}

}  // namespace vela::worker
