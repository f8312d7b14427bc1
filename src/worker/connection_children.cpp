/*
 * Keeps, for each connection, the child processes its work runs in, and ends them (SIGTERM, then
 * SIGKILL after kGrace on a detached thread) when the connection goes or the worker stops. hold()
 * files a child's signaller under a fresh id in held_ and returns a Hold whose destruction removes
 * that entry again; end_all() sets gone_ once and passes copies of what is held to end(). StopLook
 * lets the end of a child that stopped unasked wait for a look at the stop signals before the stop
 * flag is read. ServedChildren keeps weak references to every connection's record, plus one record
 * that lasts until the stop, stops them all in one pass, and counts the requests still being
 * answered.
 */
#include "worker/connection_children.h"

#include <signal.h>

#include <algorithm>
#include <thread>

#include "core/log.h"
#include "worker/worker.h"

namespace vela::worker {

// The current hold is released first, so the child it held leaves held_ before this Hold takes
// another; the self-check keeps a self-move from releasing the very hold it would then keep.
ConnectionChildren::Hold& ConnectionChildren::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    // The moved-from Hold is left with a null owner and id 0, so its own destructor's release()
    // does nothing.
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void ConnectionChildren::Hold::release() {
  // A default Hold, a moved-from one, or the empty Hold returned once the connection had gone has
  // no owner and nothing to release.
  if (owner_ == nullptr) return;
  // The signaller is taken out of held_ under mu_ and told afterwards, so on_unasked_end never
  // runs while mu_ is held. When the id is no longer in held_, child stays empty and nothing is
  // told.
  std::optional<ChildProcess::Signaller> child;
  {
    std::lock_guard lock(owner_->mu_);
    if (auto it = owner_->held_.find(id_); it != owner_->held_.end()) {
      child = std::move(it->second.child);
      owner_->held_.erase(it);
    }
  }
  // Its end is no more this connection's to tell.
  if (child) child->on_unasked_end(nullptr);
  // With owner_ cleared, a second release(), such as the destructor's after operator=, does
  // nothing.
  owner_.reset();
  id_ = 0;
}

// The callback is set before the child is filed. It holds only a weak pointer, so a child's
// signaller never keeps this record alive, and a child whose record is gone counts as not
// stopping. Once the connection has gone, the child is ended at once, logged by the reason
// recorded, and an empty Hold is returned.
ConnectionChildren::Hold ConnectionChildren::hold(ChildProcess::Signaller child, std::string what) {
  // weak_from_this() only works when the record is owned by a shared_ptr, which is why it must be
  // made with std::make_shared.
  child.on_unasked_end([weak = weak_from_this()] {
    auto self = weak.lock();
    return self != nullptr && self->stops_now();
  });
  bool stopping = false;
  {
    std::lock_guard lock(mu_);
    if (!gone_) {
      // Ids start at 1 and only grow, so 0 never names a held child and can mark an empty Hold.
      const uint64_t id = next_id_++;
      held_.emplace(id, Held{std::move(child), std::move(what)});
      return Hold(shared_from_this(), id);
    }
    // The stop flag is read under the same lock as gone_, so the late child is logged for the
    // reason the record was actually closed.
    stopping = stopping_;
  }
  std::vector<Held> late;
  late.push_back(Held{std::move(child), std::move(what)});
  end(std::move(late), stopping);
  return Hold();
}

void ConnectionChildren::connection_gone() { end_all(false); }

void ConnectionChildren::worker_stopping() { end_all(true); }

// The exchange lets only the first call, of connection_gone() or worker_stopping(), do anything.
// Entries are copied rather than moved, so each Hold still finds and removes its own entry on
// release. Ending the children and running the stop callback both happen outside mu_.
void ConnectionChildren::end_all(bool stopping) {
  std::vector<Held> running;
  std::function<void()> then;
  {
    std::lock_guard lock(mu_);
    if (std::exchange(gone_, true)) return;
    stopping_ = stopping;
    for (const auto& [id, held] : held_) running.push_back(held);
    // Moving the callback out leaves on_stopping_ empty, so it runs at most once.
    if (stopping) then = std::move(on_stopping_);
  }
  end(std::move(running), stopping);
  if (then) then();
}

// Three cases: while the record is open, the callback is stored, replacing any earlier one; after
// connection_gone() alone, it is dropped; once the worker is stopping, it is called now, outside
// the lock.
void ConnectionChildren::on_stopping(std::function<void()> then) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      // Gone with its connection: the worker's stop has nothing more to tell it.
      if (!gone_) on_stopping_ = std::move(then);
      return;
    }
  }
  then();
}

// For example, once worker_stopping() has been called, "exit 1" becomes kWorkerStoppedPlan
// followed by ": exit 1"; before that, the text is returned unchanged.
std::string ConnectionChildren::told(std::string error) const {
  if (!stopping()) return error;
  return std::string(kWorkerStoppedPlan) + ": " + std::move(error);
}

// The look is asked for only while no stop has been recorded and a StopLook was given; it may
// block for up to StopLook::kWait. Afterwards, stopping() is read again, because
// ServedChildren::stop() marks every record stopping before it calls look_->stopped().
bool ConnectionChildren::stops_now() {
  if (!stopping() && look_ != nullptr) look_->look();
  return stopping();
}

bool ConnectionChildren::gone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

bool ConnectionChildren::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

// Children that SIGTERM could not be sent to are dropped, so they are neither logged nor killed
// later. The rest are polled every 10 ms until all have ended or kGrace has passed, then each one
// is sent SIGKILL.
void ConnectionChildren::end(std::vector<Held> children, bool stopping) {
  std::erase_if(children, [](const Held& h) { return !h.child.send(SIGTERM); });
  if (children.empty()) return;
  for (const Held& h : children) {
    if (stopping) {
      VELA_LOG(Info, kWorkerLogTarget, "Worker stopping: ending the child process of " + h.what, {});
    } else {
      VELA_LOG(Warn, kWorkerLogTarget,
               "Connection closed before the result of " + h.what + " was sent: ending its child process", {});
    }
  }
  // The plan's thread waits on the child, so the grace is waited out here,
  // on a thread of its own.
  auto ending = std::make_shared<const std::vector<Held>>(std::move(children));
  // The lambda captures nothing, so it can be copied into the thread and still be used in the
  // catch when no thread could be made.
  auto kill_all = [](const std::vector<Held>& all) {
    for (const Held& h : all) h.child.send(SIGKILL);
  };
  try {
    std::thread([ending, kill_all] {
      // The grace is counted from when the new thread starts, not from when SIGTERM was sent.
      const auto until = std::chrono::steady_clock::now() + kGrace;
      auto all_ended = [&] {
        return std::all_of(ending->begin(), ending->end(), [](const Held& h) { return h.child.ended(); });
      };
      while (!all_ended() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Every child is sent SIGKILL, including those already seen to have ended.
      kill_all(*ending);
    }).detach();
  } catch (...) {
    kill_all(*ending);  // no thread: no grace
  }
}

// Each ask gets a number, and the wait is satisfied only by looked(n) with n at least that number,
// meaning a look that read asks() after this ask. For example, with asks_ at 3 this ask is 4, so a
// looked(3) from an earlier look does not end the wait but looked(4) does. wake is called without
// the lock, so the looker can call asks() and looked() from it.
void StopLook::look() {
  std::unique_lock lock(mu_);
  if (!wake_ || stopped_) return;
  const uint64_t ask = ++asks_;
  const std::function<void()> wake = wake_;
  lock.unlock();
  wake();
  lock.lock();
  // Besides a completed look, the wait also ends on stopped(), on the looker being cleared, or
  // after kWait.
  done_.wait_for(lock, kWait, [&] { return stopped_ || looked_ >= ask || !wake_; });
}

// Waiters are woken so that their predicate sees a cleared looker and stops waiting.
void StopLook::set_looker(std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }
  done_.notify_all();
}

uint64_t StopLook::asks() const {
  std::lock_guard lock(mu_);
  return asks_;
}

void StopLook::looked(uint64_t asks) {
  {
    std::lock_guard lock(mu_);
    // max keeps looked_ from moving back when looks end out of order.
    looked_ = std::max(looked_, asks);
  }
  done_.notify_all();
}

void StopLook::stopped() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  done_.notify_all();
}

// Jobs, builds and checks lead groups of their own, which a signal to the
// worker's group does not reach: their ends need no look.
ServedChildren::ServedChildren() : until_stop_(std::make_shared<ConnectionChildren>()) {}

// Without held, this is a plain run(). With held, the command leads its own process group, so the
// whole group can be signalled, and the child is filed in held from inside run()'s callback.
core::Result<CommandOutput, std::string> run_held(Command cmd, ConnectionChildren* held, const std::string& what,
                                                  std::optional<std::chrono::milliseconds> limit) {
  if (held == nullptr) return run(cmd, limit);
  cmd.own_group = true;
  // Declared outside the callback so the Hold outlives it and releases the child only when run()
  // has returned.
  ConnectionChildren::Hold hold;
  return run(cmd, limit, [&](ChildProcess::Signaller child) { hold = held->hold(std::move(child), what); });
}

// The record is made before taking the lock. Pruning is amortised: when the list reaches
// prune_at_, expired entries are erased and the threshold becomes max(64, twice the survivors).
// For example, 64 entries with 40 still alive leaves 40 entries and a threshold of 80.
std::shared_ptr<ConnectionChildren> ServedChildren::connection() {
  auto made = std::make_shared<ConnectionChildren>(look_);
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      if (connections_.size() >= prune_at_) {
        std::erase_if(connections_, [](const std::weak_ptr<ConnectionChildren>& c) { return c.expired(); });
        prune_at_ = std::max<size_t>(64, 2 * connections_.size());
      }
      connections_.push_back(made);
      return made;
    }
  }
  // Once the server has stopped, a new record is stopped at once, outside mu_, so anything later
  // held there is ended immediately.
  made->worker_stopping();
  return made;
}

void ServedChildren::stop() {
  std::vector<std::shared_ptr<ConnectionChildren>> open;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The list is emptied, so a second stop() finds no connections, and the until_stop record's
    // end_all() does nothing the second time.
    for (const auto& weak : std::exchange(connections_, {})) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (const auto& c : open) c->worker_stopping();
  until_stop_->worker_stopping();
  // Only now: a child's end waiting for a look is told for the stop once
  // its connection knows of it.
  look_->stopped();
}

bool ServedChildren::stop_and_wait(std::chrono::milliseconds limit) {
  stop();
  std::unique_lock lock(requests_->mu);
  // Returns true at once when no request is counted; otherwise it waits until the last token is
  // released or the limit passes.
  return requests_->idle.wait_for(lock, limit, [this] { return requests_->busy == 0; });
}

ServedChildren::Busy ServedChildren::busy() {
  {
    std::lock_guard lock(requests_->mu);
    ++requests_->busy;
  }
  // The token carries the raw Requests pointer only as its value. Its deleter holds its own
  // shared_ptr, so the count survives this object; copies of one token share a single decrement,
  // and the count reaching 0 wakes stop_and_wait().
  return Busy(requests_.get(), [requests = requests_](void*) {
    std::lock_guard lock(requests->mu);
    if (--requests->busy == 0) requests->idle.notify_all();
  });
}

}  // namespace vela::worker
