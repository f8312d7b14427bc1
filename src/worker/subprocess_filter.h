// The filter of one Python node on a worker: each call sends one command for
// its node to the child process that the plan's subprocess filters share.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/cache_key.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/value.h"
#include "runtime/stream_executor.h"
#include "worker/python_process.h"

namespace vela::worker {

// The child of one plan or stream behind the mutex that its subprocess
// filters (and a batched fit) share, so its commands never interleave. An
// exception that escapes while the lock is held poisons it: the exchange it
// interrupted may have left a reply unread, so no later caller may use the
// child. The child is released with the last holder.
class SharedProcess {
 public:
  explicit SharedProcess(std::unique_ptr<PythonProcess> process)
      : signaller_(process->signaller()), process_(std::move(process)) {}

  // Whether the child has ended (crashed, or been ended); without the lock.
  bool ended() const { return signaller_.ended(); }

  // What the child said of its filters when it loaded them; fixed from
  // then on, so it is read without the lock.
  core::StreamMode stream_mode(const std::string& node_id) const { return process_->stream_mode(node_id); }

  class Guard {
   public:
    PythonProcess& operator*() const { return *owner_->process_; }
    PythonProcess* operator->() const { return owner_->process_.get(); }
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;

   private:
    friend class SharedProcess;
    Guard(const SharedProcess* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    const SharedProcess* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Waits for the lock; fails with the poison text once the lock is poisoned.
  core::Result<Guard, std::string> lock() const;

  static constexpr std::string_view kPoisonText = "poisoned lock: another task failed inside";

 private:
  ChildProcess::Signaller signaller_;
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  std::unique_ptr<PythonProcess> process_;
};

class SubprocessFilter final : public core::Filter {
 public:
  // `pickled` is the object the child loaded under `node_id`; it is part of
  // the configuration key, so another object under the same id never shares
  // this one's cached states or outputs.
  SubprocessFilter(std::string node_id, std::shared_ptr<SharedProcess> process, bool trainable,
                   std::span<const uint8_t> pickled);

  core::CacheKey config_hash() const override { return config_hash_; }
  core::Result<core::Value> fit(const core::Value& x, const std::optional<core::Value>& y) const override;
  // An absent state is sent as the Empty value.
  core::Result<core::Value> forward(const core::Value& x, const std::optional<core::Value>& state) const override;
  // The child loads the state first; one it cannot load is reported.
  core::CachedForward forward_cached(const core::Value& x, const core::Value& state) const override;
  core::FilterMeta meta() const override;
  // Fits the whole chain `node_ids` in the child in one exchange; always
  // supported.
  std::optional<core::Result<core::CompositeFitOutput>> composite_fit(const std::vector<std::string>& node_ids,
                                                                      const core::Value& x,
                                                                      const std::optional<core::Value>& y) const override;

  const std::string& node_id() const { return node_id_; }
  bool trainable() const { return trainable_; }
  const std::shared_ptr<SharedProcess>& process() const { return process_; }

 private:
  std::string node_id_;
  std::shared_ptr<SharedProcess> process_;
  bool trainable_;
  core::StreamMode stream_mode_;
  core::CacheKey config_hash_;
};

// A chain of subprocess filters of one child, each run on its own fitted
// state, that forwards a value through all of them in as few exchanges as
// their outputs allow, with the same outcome as forwarding it through each
// filter in turn.
class SubprocessChain {
 public:
  // The chain of `filters` when there is at least one and every one is a
  // subprocess filter that runs each chunk on its own, all of one child;
  // nothing otherwise.
  static std::optional<SubprocessChain> of(std::span<const runtime::FittedFilter> filters);

  core::Result<core::Value> forward(core::Value x) const;

  // Forwards the values that `next` hands out, in order, with the same
  // outcomes as forward() on each in turn, given to `done` in the same
  // order. The next value is written to the child while it still runs the
  // one before, so that neither side waits on the other. Returns once
  // `next` has nothing more and every outcome is given; holds the child
  // all the while.
  void forward_each(const std::function<std::optional<core::Value>()>& next,
                    const std::function<void(core::Result<core::Value>)>& done) const;

 private:
  // The outcome of a value whose first exchange gave `step`: the rest of
  // the chain is sent until it has run through.
  core::Result<core::Value> finish(PythonProcess& p, core::Result<PythonProcess::ChainStep> step) const;

  std::shared_ptr<SharedProcess> process_;
  std::vector<std::string> node_ids_;
  std::vector<std::shared_ptr<const core::Value>> states_;  // keeps `state_ptrs_` valid
  std::vector<const core::Value*> state_ptrs_;
};

}  // namespace vela::worker
