// The child processes that the running plans and open streams of one
// WebSocket connection use, ended when the connection goes before their
// results are sent: nobody waits for those results any more (the driver was
// interrupted, killed or lost), and a plan running on regardless would hold
// the worker and its lock to the end. A server that stops ends those of
// every connection the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "worker/command.h"
#include "worker/supervisor/start_report.h"

namespace vela::worker {

// Whether the worker stops, for a child that ended unasked. A signal sent to
// the worker's whole process group (a terminal's Ctrl-C, `kill -- -<pgid>`)
// reaches the children of its plans and streams as well, which share the
// group, and a child may end of it before the worker has taken it and begun
// its stop: such an end is told for the stop once whoever takes the
// process's stop signals (serve()) has looked at those taken by then.
// Thread-safe.
class StopLook {
 public:
  // How long a look is waited for at most: only a hang takes that long.
  static constexpr std::chrono::seconds kWait{5};

  // Asks for a look at the stop signals taken by now and waits until one
  // that began after the ask has ended, the worker stops, or nobody looks.
  void look();

  // The looker's side. `wake` is how it is asked (null: nobody looks any
  // more, and every wait ends); it is called without this record's lock.
  void set_looker(std::function<void()> wake);
  // The asks made so far, read as a look begins.
  uint64_t asks() const;
  // The look that began when `asks` had been made ended, and the worker
  // goes on.
  void looked(uint64_t asks);
  // The worker stops: every wait ends, and no look is waited for again.
  void stopped();

 private:
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::function<void()> wake_;
  uint64_t asks_ = 0;
  uint64_t looked_ = 0;
  bool stopped_ = false;
};

// Thread-safe. Made with std::make_shared: what it holds refers back to it.
class ConnectionChildren : public std::enable_shared_from_this<ConnectionChildren> {
 public:
  // `look`, when given, tells a child's end from the stop of the worker
  // (see StopLook) before it is taken for a crash.
  explicit ConnectionChildren(std::shared_ptr<StopLook> look = nullptr) : look_(std::move(look)) {}

  // How long a child told to end (SIGTERM) has before it is killed, with
  // everything below it: its supervisor kills it then itself, and so does
  // this, should the supervisor not have done it (see spawn). A group's
  // leader has as long; the rest of its group, and what left it, is killed
  // as soon as the leader has ended (see ChildProcess).
  static constexpr std::chrono::milliseconds kGrace{VELA_STOP_GRACE_MS};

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
  // ended at once. An end it comes to unasked while held is the worker's
  // stop when the worker stops meanwhile (see StopLook).
  [[nodiscard]] Hold hold(ChildProcess::Signaller child, std::string what);

  // The connection has gone: every child held now is told to end, and
  // killed when it has not ended after kGrace; each is logged (WARN). Does
  // not wait. Later calls, and those of worker_stopping(), do nothing.
  void connection_gone();
  // The same for a worker that stops, logged at INFO: nothing went wrong.
  void worker_stopping();
  // Whether either has been called.
  bool gone() const;
  // Whether worker_stopping() has been called.
  bool stopping() const;
  // A failure's text as the driver reads it: once the worker stops, led by
  // "worker stopped: ", since the stop is what ended the work that failed.
  std::string told(std::string error) const;
  // What the connection does when the worker stops, besides ending its
  // children: called once, by worker_stopping() (outside its lock), or at
  // once when the worker stopped already. Only the last one set is kept.
  void on_stopping(std::function<void()> then);

 private:
  struct Held {
    ChildProcess::Signaller child;
    std::string what;
  };
  void end_all(bool stopping);
  // Tells each to end and has the stragglers killed after the grace.
  static void end(std::vector<Held> children, bool stopping);
  // Whether the worker stops, once the stop signals it took by now have
  // been looked at.
  bool stops_now();

  const std::shared_ptr<StopLook> look_;
  mutable std::mutex mu_;
  bool gone_ = false;
  bool stopping_ = false;
  std::function<void()> on_stopping_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Held> held_;
};

// Runs `cmd` to its end as run() does (within `limit`, when given); with
// `held`, as the leader of a process group of its own that `held` holds (as
// `what`) while it runs, so that a worker that stops ends it and whatever it
// started, and the run returns within the grace, whatever holds its
// outputs.
core::Result<CommandOutput, std::string> run_held(Command cmd, ConnectionChildren* held, const std::string& what,
                                                  std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The children of every WebSocket connection of one server, and those of
// its Python pipeline jobs, so that a server that stops ends what its
// plans, streams and jobs run. It also counts the requests being answered,
// so that a stopping worker can send the answers of what it ended before
// its connections close. Thread-safe.
class ServedChildren {
 public:
  // How long a stopping worker waits for the answers of what it ended.
  static constexpr std::chrono::milliseconds kAnswersWait{5000};

  ServedChildren();

  // The record of a new connection; once the worker stops, a child held
  // there is ended at once.
  std::shared_ptr<ConnectionChildren> connection();
  // Where processes that no connection owns are held (leaders of groups of
  // their own): jobs, which go on when their connection goes, and the
  // checks and builds of environments, which plans of several connections
  // may wait for. They are ended only when the worker stops.
  ConnectionChildren& until_stop() { return *until_stop_; }
  // Ends the children of every connection and every job, as
  // worker_stopping() does, and those of any held later. Does not wait.
  void stop();
  // stop(), then waits until no request is being answered, or `limit`
  // has passed; true when none is.
  bool stop_and_wait(std::chrono::milliseconds limit);
  // What tells the ends of the connections' children from the worker's stop
  // (see StopLook); its looker is whoever takes the process's stop signals.
  const std::shared_ptr<StopLook>& stop_look() const { return look_; }

  // One request being answered (its answer not yet sent), counted for as
  // long as the token lives.
  using Busy = std::shared_ptr<void>;
  [[nodiscard]] Busy busy();

 private:
  // Shared with the tokens, which may outlive this record.
  struct Requests {
    std::mutex mu;
    std::condition_variable idle;
    size_t busy = 0;
  };
  std::mutex mu_;
  bool stopped_ = false;
  const std::shared_ptr<StopLook> look_ = std::make_shared<StopLook>();
  std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();
  std::vector<std::weak_ptr<ConnectionChildren>> connections_;
  std::shared_ptr<ConnectionChildren> until_stop_;
  // The records of closed connections are dropped when there are this many.
  size_t prune_at_ = 64;
};

}  // namespace vela::worker
