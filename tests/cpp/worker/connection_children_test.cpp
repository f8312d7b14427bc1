// The children of a connection's running plans and open streams: ended when
// the connection goes (told first, killed after a grace when they stay),
// left alone once their plan or stream has let them go.
#include "worker/connection_children.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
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

// A child that sleeps for a minute; with `ignore_term`, SIGTERM does not end it.
ChildProcess sleeper(bool ignore_term = false) {
  const std::string script = ignore_term ? "trap '' TERM; exec sleep 60" : "exec sleep 60";
  auto started = spawn(Command{{"sh", "-c", script}, {}, {}}, Stdio::Null, Stdio::Null, Stdio::Null);
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
  // The shell has set its trap once it is sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return std::move(started).value();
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
  struct Case {
    const char* what;
    bool ignore_term;
    Clock::duration earliest, latest;
  };
  const Case cases[] = {
      {"ends when told", false, Clock::duration::zero(), std::chrono::milliseconds(300)},
      {"killed after the grace", true, ConnectionChildren::kGrace - std::chrono::milliseconds(50),
       ConnectionChildren::kGrace + std::chrono::milliseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto connection = std::make_shared<ConnectionChildren>();
    ChildProcess child = sleeper(c.ignore_term);
    ConnectionChildren::Hold held = connection->hold(child.signaller(), "plan p");
    EXPECT_FALSE(connection->gone());
    connection->connection_gone();
    EXPECT_TRUE(connection->gone());
    const auto took = ended_within(child, std::chrono::seconds(3));
    ASSERT_TRUE(took.has_value());
    EXPECT_GE(*took, c.earliest);
    EXPECT_LE(*took, c.latest);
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
  EXPECT_TRUE(ended_within(moved, vela::testing_support::kHang).has_value());
  EXPECT_FALSE(ended_within(let_go, std::chrono::milliseconds(800)).has_value()) << "its plan had let it go";

  // A child held once the connection has gone is ended at once.
  ChildProcess late = sleeper();
  ConnectionChildren::Hold late_hold = connection->hold(late.signaller(), "plan late");
  EXPECT_TRUE(ended_within(late, vela::testing_support::kHang).has_value());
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
    EXPECT_TRUE(ended_within(*c, vela::testing_support::kHang).has_value());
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
  EXPECT_TRUE(ended_within(late, vela::testing_support::kHang).has_value());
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
  EXPECT_FALSE(ended_within(job, std::chrono::milliseconds(300)).has_value());
  EXPECT_FALSE(served.until_stop().stopping());
  served.stop();
  EXPECT_TRUE(served.until_stop().stopping());
  EXPECT_TRUE(ended_within(job, vela::testing_support::kHang).has_value());
  EXPECT_TRUE(job.signaller().told_to_end());
}

// A held group (a job's, a build's) ends whole soon after the worker stops,
// however its processes take SIGTERM, and the run waiting on it returns
// within the grace: also when a process that left the group holds the run's
// outputs, and when the leader waits with its own outputs closed.
TEST(ServedChildren, AStoppingWorkerEndsAHeldGroupAndItsRunWhateverHoldsIt) {
  using namespace std::chrono_literals;
  // Ignores SIGTERM, keeps the outputs it was given, and then writes its
  // number to "$D/stray".
  const std::string stubborn = "trap '' TERM; echo $$ > \"$D/part\"; mv \"$D/part\" \"$D/stray\"; exec sleep 60";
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
    const auto deadline = Clock::now() + 10s;
    while (!std::filesystem::exists(stray_file) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    pid_t stray = 0;
    std::ifstream(stray_file) >> stray;
    EXPECT_GT(stray, 0) << "it did not start";

    const auto start = Clock::now();
    auto stopping = std::async(std::launch::async, [&] { served.stop(); });
    const bool stopped = stopping.wait_for(3s) == std::future_status::ready;
    const bool returned = ran.wait_for(ConnectionChildren::kGrace + 2s) == std::future_status::ready;
    const auto took = Clock::now() - start;
    if (stray > 0 && c.stray_ends) EXPECT_TRUE(testing_support::process_ends(stray, 3s));
    // Nothing is left to hold what follows, whatever failed.
    if (stray > 0) ::kill(stray, SIGKILL);
    EXPECT_TRUE(stopped) << "the stop waited on what it ends";
    EXPECT_TRUE(returned) << "the run waited on what it ends";
    EXPECT_LT(took, ConnectionChildren::kGrace + 1500ms);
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
  std::thread sender([b = std::exchange(busy, nullptr), c = std::exchange(copy, nullptr)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    b.reset();
    c.reset();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(answering.stop_and_wait(std::chrono::seconds(10)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  sender.join();

  ServedChildren stuck;
  ServedChildren::Busy never = stuck.busy();
  EXPECT_FALSE(stuck.stop_and_wait(std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace vela::worker
