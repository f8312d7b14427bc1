// The child processes that the running plans and open streams of one
// WebSocket connection use, ended when the connection goes before their
// results are sent: nobody waits for those results any more (the driver was
// interrupted, killed or lost), and a plan running on regardless would hold
// the worker and its lock to the end. A server that stops ends those of
// every connection the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "worker/command.h"

namespace vela::worker {

// Thread-safe. Made with std::make_shared: what it holds refers back to it.
class ConnectionChildren : public std::enable_shared_from_this<ConnectionChildren> {
 public:
  // How long a child told to end (SIGTERM) has before it is killed.
  static constexpr std::chrono::milliseconds kGrace{500};

  // One child held for as long as this lives.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : owner_(std::move(o.owner_)), id_(std::exchange(o.id_, 0)) {}
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { release(); }

   private:
    friend class ConnectionChildren;
    Hold(std::shared_ptr<ConnectionChildren> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    void release();
    std::shared_ptr<ConnectionChildren> owner_;
    uint64_t id_ = 0;
  };

  // Holds the child that `what` (such as "plan p1", for the log) runs in
  // until the Hold is dropped. A child held once the connection has gone is
  // ended at once.
  [[nodiscard]] Hold hold(ChildProcess::Signaller child, std::string what);

  // The connection has gone: every child held now is told to end, and
  // killed when it has not ended after kGrace; each is logged (WARN). Does
  // not wait. Later calls, and those of worker_stopping(), do nothing.
  void connection_gone();
  // The same for a worker that stops, logged at INFO: nothing went wrong.
  void worker_stopping();
  // Whether either has been called.
  bool gone() const;

 private:
  struct Held {
    ChildProcess::Signaller child;
    std::string what;
  };
  void end_all(bool stopping);
  // Tells each to end and has the stragglers killed after the grace.
  static void end(std::vector<Held> children, bool stopping);

  mutable std::mutex mu_;
  bool gone_ = false;
  bool stopping_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Held> held_;
};

// The children of every WebSocket connection of one server, so that a
// server that stops ends what its plans and streams run. Thread-safe.
class ServedChildren {
 public:
  // The record of a new connection; once the worker stops, a child held
  // there is ended at once.
  std::shared_ptr<ConnectionChildren> connection();
  // Ends the children of every connection, as worker_stopping() does, and
  // those of any connection made later. Does not wait.
  void stop();

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<ConnectionChildren>> connections_;
  // The records of closed connections are dropped when there are this many.
  size_t prune_at_ = 64;
};

}  // namespace vela::worker
