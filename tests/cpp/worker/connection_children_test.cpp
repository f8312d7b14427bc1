// The children of a connection's running plans and open streams: ended when
// the connection goes (told first, killed after a grace when they stay),
// left alone once their plan or stream has let them go.
#include "worker/connection_children.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "hang_bound.h"
#include "tool_support.h"
#include "worker/worker.h"

namespace vela::worker {
namespace {

using Clock = std::chrono::steady_clock;
using vela::testing_support::kHang;

// A child that sleeps for longer than any wait of these tests, so that only
// a signal ends it; with `ignore_term`, SIGTERM does not. It is returned once
// it says so, its trap set.
ChildProcess sleeper(bool ignore_term = false) {
  const std::string script = std::string(ignore_term ? "trap '' TERM; " : "") + "echo ready; exec sleep 1200";
  auto started = spawn(Command{{"sh", "-c", script}, {}, {}}, Stdio::Null, Stdio::Pipe, Stdio::Null);
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
  ChildProcess child = std::move(started).value();
  EXPECT_EQ(testing_support::line_within(child.stdout_fd(), kHang), "ready");
  return child;
}

// How long the child took to end, up to `limit`; nothing if it did not.
std::optional<Clock::duration> ended_within(ChildProcess& child, Clock::duration limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (child.try_wait()) return Clock::now() - start;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(ConnectionChildren, HeldChildrenEndWhenTheConnectionGoes) {
  // How it ended tells which way it was ended: at SIGTERM, or killed once
  // the grace had passed (never sooner).
  struct Case {
    const char* what;
    bool ignore_term;
    Clock::duration earliest;
  };
  const Case cases[] = {
      {"ends when told", false, Clock::duration::zero()},
      {"killed after the grace", true, ConnectionChildren::kGrace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto connection = std::make_shared<ConnectionChildren>();
    ChildProcess child = sleeper(c.ignore_term);
    ConnectionChildren::Hold held = connection->hold(child.signaller(), "plan p");
    EXPECT_FALSE(connection->gone());
    const auto gone_at = Clock::now();
    connection->connection_gone();
    EXPECT_TRUE(connection->gone());
    ASSERT_TRUE(ended_within(child, kHang).has_value());
    EXPECT_GE(Clock::now() - gone_at, c.earliest);
    const ExitStatus status = child.wait();
    EXPECT_EQ(status.signal, c.ignore_term ? SIGKILL : SIGTERM);
  }
}

TEST(ConnectionChildren, OnlyChildrenStillHeldAreEnded) {
  auto connection = std::make_shared<ConnectionChildren>();
  ChildProcess let_go = sleeper();
  ChildProcess moved = sleeper();
  {
    ConnectionChildren::Hold held = connection->hold(let_go.signaller(), "plan done");
  }
  ConnectionChildren::Hold kept;
  kept = connection->hold(moved.signaller(), "stream s");
  connection->connection_gone();
  EXPECT_TRUE(ended_within(moved, kHang).has_value());
  // Only a signal could end it this soon.
  EXPECT_FALSE(let_go.signaller().told_to_end()) << "its plan had let it go";
  EXPECT_FALSE(ended_within(let_go, std::chrono::milliseconds(800)).has_value()) << "its plan had let it go";

  // A child held once the connection has gone is ended at once.
  ChildProcess late = sleeper();
  ConnectionChildren::Hold late_hold = connection->hold(late.signaller(), "plan late");
  EXPECT_TRUE(ended_within(late, kHang).has_value());
  // Reaped children are never signalled again: their numbers may be reused.
  EXPECT_FALSE(late.signaller().send(SIGTERM));
  connection->connection_gone();  // a second time: nothing
}

// A worker that stops ends what every connection holds, and what any
// connection holds later, as a matter of course: logged at INFO, and each
// child knows it was told to end (its end is no crash).
TEST(ServedChildren, AStoppingWorkerEndsEveryConnectionsChildren) {
  using core::log::Level;
  auto log = std::make_shared<testing_support::LevelledLog>(kWorkerLogTarget);
  core::log::set_sink(log, Level::Info);
  ServedChildren served;
  auto first = served.connection();
  auto second = served.connection();
  ChildProcess a = sleeper(), b = sleeper(), spared = sleeper();
  ConnectionChildren::Hold held_a = first->hold(a.signaller(), "plan a");
  ConnectionChildren::Hold held_b = second->hold(b.signaller(), "stream b");
  {
    auto closed = served.connection();  // a connection that has gone already
  }
  EXPECT_FALSE(spared.signaller().told_to_end());

  served.stop();
  EXPECT_TRUE(first->gone() && second->gone());
  for (ChildProcess* c : {&a, &b}) {
    EXPECT_TRUE(ended_within(*c, kHang).has_value());
    EXPECT_TRUE(c->signaller().told_to_end());
  }
  EXPECT_FALSE(spared.signaller().told_to_end());
  auto lines = log->take();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::pair<Level, std::string>>{
                       {Level::Info, "Worker stopping: ending the child process of plan a"},
                       {Level::Info, "Worker stopping: ending the child process of stream b"}}));

  // The connections going afterwards say nothing more; one made now is
  // ended with the worker.
  first->connection_gone();
  auto later = served.connection();
  EXPECT_TRUE(later->gone());
  ChildProcess late = sleeper();
  ConnectionChildren::Hold held_late = later->hold(late.signaller(), "plan late");
  EXPECT_TRUE(ended_within(late, kHang).has_value());
  EXPECT_EQ(log->take(), (std::vector<std::pair<Level, std::string>>{
                             {Level::Info, "Worker stopping: ending the child process of plan late"}}));
  core::log::set_sink(nullptr);
}

// Jobs hold their processes apart from any connection: a connection that
// goes leaves them running, a worker that stops ends them.
TEST(ServedChildren, JobsEndOnlyWithTheWorker) {
  ServedChildren served;
  auto connection = served.connection();
  ChildProcess job = sleeper();
  ConnectionChildren::Hold held = served.until_stop().hold(job.signaller(), "job j");
  connection->connection_gone();
  EXPECT_FALSE(job.signaller().told_to_end());
  EXPECT_FALSE(ended_within(job, std::chrono::milliseconds(300)).has_value());
  EXPECT_FALSE(served.until_stop().stopping());
  served.stop();
  EXPECT_TRUE(served.until_stop().stopping());
  EXPECT_TRUE(ended_within(job, kHang).has_value());
  EXPECT_TRUE(job.signaller().told_to_end());
}

// A held group (a job's, a build's) ends whole once the worker stops,
// however its processes take SIGTERM, and the run waiting on it returns
// without waiting on any of them: also when a process that left the group
// holds the run's outputs, and when the leader waits with its own outputs
// closed.
TEST(ServedChildren, AStoppingWorkerEndsAHeldGroupAndItsRunWhateverHoldsIt) {
  using namespace std::chrono_literals;
  // Ignores SIGTERM, keeps the outputs it was given, and then writes its
  // number to "$D/stray". It sleeps past every wait of the test: a stop or
  // a run that waited on it would be seen to hang.
  const std::string stubborn =
      "trap '' TERM; echo $$ > \"$D/part\"; mv \"$D/part\" \"$D/stray\"; exec sleep 1200";
  struct Case {
    const char* what;
    std::string script;
    bool stray_ends;  // whether what it leaves is found and ended
  };
  const Case cases[] = {
      {"the leader ignores SIGTERM", stubborn, true},
      {"the leader ignores SIGTERM with its outputs closed", "exec >/dev/null 2>&1; " + stubborn, true},
      {"a member ignores SIGTERM", "sh -c \"$S\" & wait", true},
      {"a process in a session of its own ignores SIGTERM", "setsid sh -c \"$S\" & wait", true},
      {"the leader has ended, a member ignores SIGTERM", "sh -c \"$S\" &", true},
      // Reparented before the stop: nothing ties it to the run any more.
      {"the leader has ended, a process in a session of its own holds the outputs", "setsid sh -c \"$S\" &",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir("vela-held-group");
    const std::filesystem::path stray_file = dir.path() / "stray";
    ServedChildren served;
    const Command cmd{{"sh", "-c", c.script}, {{"D", dir.path().string()}, {"S", stubborn}}, {}};
    auto ran = std::async(std::launch::async, [&] { return run_held(cmd, &served.until_stop(), "job j"); });
    const auto deadline = Clock::now() + kHang;
    while (!std::filesystem::exists(stray_file) && Clock::now() < deadline &&
           ran.wait_for(10ms) != std::future_status::ready) {
    }
    pid_t stray = 0;
    std::ifstream(stray_file) >> stray;
    EXPECT_GT(stray, 0) << "it did not start";

    auto stopping = std::async(std::launch::async, [&] { served.stop(); });
    const bool stopped = stopping.wait_for(kHang) == std::future_status::ready;
    const bool returned = ran.wait_for(kHang) == std::future_status::ready;
    if (stray > 0 && c.stray_ends) EXPECT_TRUE(testing_support::process_ends(stray, kHang));
    // Nothing is left to hold what follows, whatever failed.
    if (stray > 0 && !testing_support::process_ends(stray, 0ms)) ::kill(stray, SIGKILL);
    EXPECT_TRUE(stopped) << "the stop waited on what it ends";
    EXPECT_TRUE(returned) << "the run waited on what it ends";
    auto result = ran.get();
    ASSERT_TRUE(result.ok()) << result.error();
  }
}

// A stopping worker waits for the answers of the requests in flight, and no
// longer than its bound.
TEST(ServedChildren, StopAndWaitWaitsForTheAnswersInFlight) {
  ServedChildren served;
  EXPECT_TRUE(served.stop_and_wait(std::chrono::milliseconds(0))) << "nothing in flight";

  ServedChildren answering;
  ServedChildren::Busy busy = answering.busy();
  ServedChildren::Busy copy = busy;  // one request, however often it is passed on
  const auto start = Clock::now();
  std::thread sender([b = std::exchange(busy, nullptr), c = std::exchange(copy, nullptr)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    b.reset();
    c.reset();
  });
  EXPECT_TRUE(answering.stop_and_wait(kHang));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  sender.join();

  ServedChildren stuck;
  ServedChildren::Busy never = stuck.busy();
  EXPECT_FALSE(stuck.stop_and_wait(std::chrono::milliseconds(100)));
}

// A held child that ends unasked (a signal to the worker's whole process
// group may end it before the worker has taken the same signal) is told
// ended by the worker only when the look at the stop signals, asked for
// then, finds the worker stopping; nobody looking, nothing is waited for.
TEST(ServedChildren, AnEndUnaskedIsTheStopOnlyWhenTheLookFindsOne) {
  enum class Look { None, Stops, GoesOn };
  struct Case {
    const char* what;
    Look look;
    bool stop;
  };
  const Case cases[] = {
      {"nobody looks", Look::None, false},
      {"the look finds the stop", Look::Stops, true},
      {"the look finds none", Look::GoesOn, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServedChildren served;
    auto connection = served.connection();
    ChildProcess child = sleeper();
    ConnectionChildren::Hold held = connection->hold(child.signaller(), "plan p");
    struct Looker {
      std::mutex mu;
      std::condition_variable cv;
      bool asked = false;
      bool done = false;
    };
    auto looker = std::make_shared<Looker>();
    std::thread looking;
    if (c.look != Look::None) {
      served.stop_look()->set_looker([looker] {
        std::lock_guard lock(looker->mu);
        looker->asked = true;
        looker->cv.notify_all();
      });
      // The stop comes only from the look: an end told for it was waited for.
      looking = std::thread([&served, looker, look = c.look] {
        std::unique_lock lock(looker->mu);
        looker->cv.wait_for(lock, kHang, [&] { return looker->asked || looker->done; });
        if (!looker->asked) return;
        lock.unlock();
        const uint64_t asks = served.stop_look()->asks();
        if (look == Look::Stops) {
          served.stop();
        } else {
          served.stop_look()->looked(asks);
        }
      });
    }
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    EXPECT_EQ(child.ended_by_owner(), c.stop);
    EXPECT_EQ(connection->stopping(), c.stop);
    EXPECT_EQ(child.wait().signal, SIGTERM);
    {
      std::lock_guard lock(looker->mu);
      EXPECT_EQ(looker->asked, c.look != Look::None);
      looker->done = true;
      looker->cv.notify_all();
    }
    if (looking.joinable()) looking.join();
  }
}

}  // namespace
}  // namespace vela::worker
