#include "worker/job_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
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

// A job's directory, made afresh in the work directory and held open from
// then on: its files are written, and at the end removed, through that
// descriptor, so no link and no directory of the same name made meanwhile
// (another job's) is followed or touched.
class JobDir {
 public:
  JobDir(JobDir&&) = default;
  JobDir& operator=(JobDir&&) = delete;
  ~JobDir() { remove(); }

  // Never one that exists already, whoever made it: another job with this
  // id may be running in it, or it was left behind with anything in it.
  static core::Result<JobDir, std::string> create(const std::filesystem::path& work_dir, const std::string& name) {
    // The work directory lies in a shared place and the job's files are
    // run: it must be ours alone.
    auto work = core::open_private_dir(work_dir, core::PrivateDirRule::NarrowOurs);
    if (!work.ok()) return std::move(work).error().text;
    const std::filesystem::path path = work_dir / name;
    if (::mkdirat(work->get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST)
        return "directory " + core::path_text(path) +
               " exists already: a job with this id is running, or one left it behind (remove it to reuse the id)";
      return "directory " + core::path_text(path) + ": " + std::strerror(errno);
    }
    const int fd = core::store_io::open_dir_at(work->get(), name.c_str(), false, 0);
    if (fd < 0) return "directory " + core::path_text(path) + ": " + std::strerror(-fd);
    return JobDir(std::move(work).value(), core::store_io::Fd(fd), name, path);
  }

  const std::filesystem::path& path() const { return path_; }

  // Writes one of the job's files, its directories made on the way, each
  // reached from the one above. Returns the errno, or 0.
  int write(std::string_view rel, std::string_view content) const {
    core::store_io::Fd held;
    int at = dir_.get();
    size_t start = 0;
    for (size_t slash; (slash = rel.find('/', start)) != std::string_view::npos; start = slash + 1) {
      const std::string part(rel.substr(start, slash - start));
      if (part.empty() || part == ".") continue;
      const int fd = core::store_io::open_dir_at(at, part.c_str(), true, 0700);
      if (fd < 0) return -fd;
      held = core::store_io::Fd(fd);
      at = held.get();
    }
    const std::string leaf(rel.substr(start));
    if (leaf.empty() || leaf == ".") return EISDIR;  // names a directory, as "pkg/" does
    return core::store_io::write_file_at_errno(at, leaf.c_str(), content, false, O_NOFOLLOW);
  }

  // Removes what the job left in its directory, then the directory, as long
  // as its name still stands for it. A failure leaves it behind.
  void remove() {
    if (dir_.get() < 0) return;
    core::store_io::empty_dir_at(dir_.get());
    struct stat held {}, named {};
    if (::fstat(dir_.get(), &held) == 0 &&
        ::fstatat(work_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      ::unlinkat(work_.get(), name_.c_str(), AT_REMOVEDIR);
    dir_ = core::store_io::Fd();
  }

 private:
  JobDir(core::store_io::Fd work, core::store_io::Fd dir, std::string name, std::filesystem::path path)
      : work_(std::move(work)), dir_(std::move(dir)), name_(std::move(name)), path_(std::move(path)) {}

  core::store_io::Fd work_, dir_;
  std::string name_;
  std::filesystem::path path_;
};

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

  auto job_dir = JobDir::create(work_dir, "job-" + job.job_id);
  if (!job_dir.ok()) return messages.failure("Failed to create work dir: " + job_dir.error());

  // A job that misses a file would not run as it was written.
  for (const protocol::PipelineFile& f : job.files) {
    if (int e = job_dir->write(f.path, f.content); e != 0) {
      const std::string why = "Failed to write " + f.path + ": " + std::strerror(e);
      VELA_LOG(Error, kServerLogTarget, "Job " + job.job_id + " failed: " + why, {});
      job_dir->remove();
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
  cmd.env = {{"PYTHONPATH", job_dir->path().string()}};
  cmd.cwd = job_dir->path();
  // What the script starts goes with it when the worker stops.
  auto ran = run_held(std::move(cmd), held, "job " + job.job_id);
  const uint64_t duration_ms = core::elapsed_ms(start);
  // A stop ends every job it finds running: whatever the script did then,
  // a handler of SIGTERM that saves partial metrics and exits 0 included,
  // the job did not finish, and its output is not the job's result.
  const bool ended_by_stop = stopped();

  job_dir->remove();
  messages.progress(4);

  if (ended_by_stop) return worker_stopped(duration_ms);
  if (!ran.ok()) return messages.result(false, core::Doc::object(), "Failed to execute: " + ran.error(), duration_ms);

  std::string out = core::text::lossy_utf8(ran->out);
  core::Doc metrics = job_metrics(out);
  const bool success = ran->success();
  if (!success) {
    VELA_LOG(Warn, kServerLogTarget,
             "Job " + job.job_id + " failed: " + std::string(first_chars(ran->failure(), kStderrShown)), {});
    out = "STDERR:\n" + core::text::lossy_utf8(ran->err) + "\nSTDOUT:\n" + out;
    // A script ended by a signal may have written nothing of why.
    if (!ran->status.exited) out += "\nSTATUS:\n" + ran->status.text() + "\n";
  }
  return messages.result(success, std::move(metrics), std::move(out), duration_ms);
}

}  // namespace vela::worker
