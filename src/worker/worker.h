// The state with which one worker process runs the plans it is sent: its
// identity and capabilities, and what every plan on it shares (an event bus,
// a memory cache, the filter library, the store for uploads and large
// results, and the environment manager for the plans' Python environments).
// The server keeps it behind one lock; every operation here needs that lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cache.h"
#include "core/cache_key.h"
#include "core/error.h"
#include "core/store.h"
#include "core/value.h"
#include "protocol/capabilities.h"
#include "protocol/io_records.h"
#include "protocol/message.h"
#include "protocol/payload.h"
#include "protocol/plan_result.h"
#include "runtime/event_bus.h"
#include "runtime/filter_library.h"
#include "worker/env_manager.h"
#include "worker/job_runner.h"
#include "worker/plan_env.h"
#include "worker/python_process.h"
#include "worker/subprocess_filter.h"
#include "worker/warm_python.h"

namespace vela::worker {

inline constexpr std::string_view kWorkerLogTarget = "vela::worker::worker";

// The longest JSON text of an output that travels back inline; a longer one
// (10 MiB or more) is stored and sent as a reference.
inline constexpr size_t kInlineOutputLimit = 10'485'759;

// How many children of the latest plan's interpreter wait, started, for the next
// plans: enough that plans sent back to back find one ready, few enough that
// idle interpreters cost little.
inline constexpr size_t kChildrenAhead = 4;

// How many idle children a worker keeps in all: those started ahead, and
// those of the latest plans and streams, whose filters stay registered for
// plans that ship none. Older registrations are released, and with them
// their children.
inline constexpr size_t kMaxIdleChildren = 8;

class ConnectionChildren;

// What a plan's failure says when the worker stopped while it ran or waited.
inline constexpr std::string_view kWorkerStoppedPlan = "worker stopped";

// The child's load list for shipped filters, in their order; the entries
// borrow the filters' pickled bytes.
std::vector<FilterLoad> load_list(std::span<const protocol::SerializedFilter> filters);

// One item kept in memory for the stored file it came from, for the reader
// that usually comes next: handing it over spares reading and parsing the
// file again. Taken once; keeping another replaces it. Thread-safe.
template <class T>
class KeptByPath {
 public:
  // Keeps `item` for the file at `path` (resolved), replacing what was kept.
  void keep(std::string path, T item) {
    std::optional<T> old;
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    old = std::exchange(item_, std::move(item));
  }  // A large item is freed after the lock is released.
  // Drops what is kept.
  void clear() {
    std::optional<T> old;
    std::lock_guard lock(mutex_);
    old = std::exchange(item_, std::nullopt);
    path_.clear();
  }
  // The item kept for the file at `path` (resolved), taken out; nothing for
  // any other file.
  std::optional<T> take(std::string_view path) {
    std::lock_guard lock(mutex_);
    if (!item_ || path != path_) return std::nullopt;
    path_.clear();
    return std::exchange(item_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::string path_;
  std::optional<T> item_;
};

// The stored bytes of the latest output sent by reference, as "/download"
// serves them.
struct KeptBody {
  std::string content_type;
  std::string bytes;
};
using KeptOutput = KeptByPath<KeptBody>;
// The value of the latest upload, for the plan that names it as input.
using KeptUpload = KeptByPath<core::Value>;

// When each file of the worker's store was last stored, by its key: uploads
// and outputs sent by reference share the directory and its keys, so one
// table times both, and the server's expiry pass deletes what was stored too
// long ago. A key stored again starts its time anew, whichever way it came.
// Thread-safe. Its lock is taken alone or under the worker lock (an output
// stored by a plan), and no other lock is taken while it is held.
class StoreTimes {
 public:
  using Clock = std::chrono::steady_clock;

  // Records `key` as stored at `at`; gives the time it replaces, if any.
  std::optional<Clock::time_point> stamp(const core::CacheKey& key, Clock::time_point at);
  // Records `key` as stored at `at` unless it is recorded already: a file
  // an earlier run left, timed from when it was last written.
  void adopt(const core::CacheKey& key, Clock::time_point at);
  // The earliest time recorded, if any: when the next file falls due.
  std::optional<Clock::time_point> earliest() const;
  // Takes back a stamp(key, at) that gave `before`, for a store that failed,
  // unless the key was stamped again since.
  void unstamp(const core::CacheKey& key, Clock::time_point at, std::optional<Clock::time_point> before);
  // Forgets every key stored before `cutoff`, calling `remove` for each with
  // the lock held, so that a key stamped meanwhile is either spared or
  // stored again after its file is gone. Gives the keys forgotten.
  std::vector<core::CacheKey> expire(Clock::time_point cutoff,
                                     const std::function<void(const core::CacheKey&)>& remove);
  using Table = std::unordered_map<core::CacheKey, Clock::time_point, core::CacheKeyHash>;
  // A copy of the table as it is now.
  Table snapshot() const;

  // A file an earlier run was still writing when it ended, by its name in
  // the store's directory, timed from when it was last written: never named
  // nor served, it is only deleted once due. earliest() counts it too.
  void adopt_partial(std::string name, Clock::time_point at);
  // Forgets every such file written before `cutoff`; gives their names.
  std::vector<std::string> expire_partial(Clock::time_point cutoff);

 private:
  mutable std::mutex mutex_;
  Table at_;
  std::unordered_map<std::string, Clock::time_point> partial_at_;
};

class Worker {
 public:
  // Directories under the system temporary directory ($TMPDIR, else /tmp):
  // "vela-uploads-{id}" (the local store) and "vela-envs-{id}" (the plans'
  // environments), both private to this user. Never fails: a directory that
  // cannot be prepared is logged and its use fails later. `children_ahead`
  // children of the latest plan's interpreter are kept started for coming
  // plans.
  Worker(std::string id, protocol::Capabilities capabilities, size_t children_ahead = kChildrenAhead);

  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&&) noexcept = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs one shipped plan to its end: environment, child process, filters,
  // input, then the run by mode. Never fails as a call: every failure is a
  // Failed result with the error's text. `python`, when given, is the
  // interpreter already chosen for the plan by plan_environments(), which
  // the server asks before it takes the worker lock. `connection`, when
  // given, holds the plan's child for as long as it runs: when the
  // connection goes, the child is ended, the plan fails, and its filters
  // are released before this returns; a plan whose connection has gone
  // before it starts is not run.
  protocol::PlanResult execute_plan(const protocol::SerializedPlan& plan,
                                    std::optional<std::string> python = std::nullopt,
                                    ConnectionChildren* connection = nullptr);

  // Inline when the value's JSON text is at most kInlineOutputLimit bytes
  // and carries it exactly (no NaN or infinity); otherwise stored in the
  // local store under the hash of its stored form, timed in store_times()
  // as an upload is, and sent by reference (inline again when it cannot be
  // stored). A stored one's bytes are kept in kept_output() in the form
  // "/download" serves, replacing those of the previous output.
  protocol::OutputDelivery wrap_output(core::Value output) const;

  // Register { worker_id, capabilities }, both copied.
  protocol::WorkerToCoordinator registration_message() const;

  // Registers one SubprocessFilter per shipped filter over the shared child
  // (replacing what was registered under each node id) with the state it
  // was shipped with, or none: a state recorded before under the same id
  // (another plan's, perhaps another driver's) is dropped. Beyond the
  // latest registrations (kMaxIdleChildren less the children started
  // ahead), the oldest are released, and so are those whose child has ended.
  void register_filters(const std::shared_ptr<SharedProcess>& process,
                        std::span<const protocol::SerializedFilter> filters);

  // Starts a child of `python` with nothing loaded. A start that finds no
  // file descriptor free first releases the idle children (those started
  // ahead and every registration), then tries once more.
  core::Result<std::unique_ptr<PythonProcess>> start_process(const std::string& python);

  const std::string& id() const { return id_; }
  const protocol::Capabilities& capabilities() const { return capabilities_; }
  const std::shared_ptr<runtime::EventBus>& event_bus() const { return event_bus_; }
  const std::shared_ptr<core::CacheStore>& cache() const { return cache_; }
  runtime::FilterLibrary& filter_library() { return filter_library_; }
  const runtime::FilterLibrary& filter_library() const { return filter_library_; }
  const std::shared_ptr<core::LocalDataStore>& local_store() const { return local_store_; }
  const EnvManager& env_manager() const { return plan_envs_->manager(); }
  // Thread-safe: usable without the worker lock.
  const std::shared_ptr<PlanEnvironments>& plan_environments() const { return plan_envs_; }
  const std::shared_ptr<KeptOutput>& kept_output() const { return kept_output_; }
  const std::shared_ptr<KeptUpload>& kept_upload() const { return kept_upload_; }
  // Thread-safe: usable without the worker lock.
  const std::shared_ptr<StoreTimes>& store_times() const { return store_times_; }

  // The local store's directory, checked again before each use (it lies in
  // a shared place): the error says why it is refused.
  core::Result<void, std::string> check_upload_dir() const;

 private:
  core::Result<core::Value> resolve_input(const protocol::SerializedPlan& plan) const;
  core::Result<core::Value> run(const protocol::SerializedPlan& plan, const core::Value& input,
                                core::StateMap& states);
  // The plan's child with its filters loaded: the one started ahead when it
  // fits, else a fresh one. `started` sees it before it loads them.
  core::Result<std::unique_ptr<PythonProcess>> spawn_child(const std::string& python,
                                                           std::span<const FilterLoad> loads,
                                                           const std::function<void(PythonProcess&)>& started);
  // Unregisters the filters still registered over the child of `r` (and
  // their states), handing them to `released`.
  struct Registration;
  void unregister(const Registration& r, std::vector<core::FilterPtr>& released);
  // Releases registrations, oldest first, until `keep` remain; those whose
  // child has ended or whose filters are all replaced go first.
  void release_registrations(size_t keep, std::vector<core::FilterPtr>& released);
  // Releases the registration of `process` now, on this thread.
  void release_registration(const std::shared_ptr<SharedProcess>& process);
  // Ends the children started ahead and every registration's child that
  // nothing else uses, on this thread.
  void release_idle_children();
  // Tells the children started ahead for `python` which modules the plan
  // run in `process` used, for them to load before they are taken.
  void learn_modules(const SharedProcess& process, const std::string& python);

  std::string id_;
  protocol::Capabilities capabilities_;
  std::shared_ptr<runtime::EventBus> event_bus_;
  std::shared_ptr<core::CacheStore> cache_;
  runtime::FilterLibrary filter_library_;
  std::shared_ptr<core::LocalDataStore> local_store_;
  std::shared_ptr<PlanEnvironments> plan_envs_;
  std::shared_ptr<KeptOutput> kept_output_ = std::make_shared<KeptOutput>();
  std::shared_ptr<KeptUpload> kept_upload_ = std::make_shared<KeptUpload>();
  std::shared_ptr<StoreTimes> store_times_ = std::make_shared<StoreTimes>();
  // Children of the latest plan's interpreter started ahead of the next plans.
  size_t children_ahead_;
  std::unique_ptr<WarmPython> warm_;
  // The node ids that each plan or stream registered over its child, oldest
  // first.
  struct Registration {
    std::weak_ptr<SharedProcess> process;
    std::vector<std::string> node_ids;
  };
  std::deque<Registration> registrations_;
};

}  // namespace vela::worker
