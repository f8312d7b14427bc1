// The child processes that the running plans and open streams of one
// WebSocket connection use, ended when the connection goes before their
// results are sent: nobody waits for those results any more (the driver was
// interrupted, killed or lost), and a plan running on regardless would hold
// the worker and its lock to the end.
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
  // not wait. Later calls do nothing.
  void connection_gone();
  bool gone() const;

 private:
  struct Held {
    ChildProcess::Signaller child;
    std::string what;
  };
  // Tells each to end and has the stragglers killed after the grace.
  static void end(std::vector<Held> children);

  mutable std::mutex mu_;
  bool gone_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Held> held_;
};

}  // namespace vela::worker
