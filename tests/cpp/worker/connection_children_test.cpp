// The children of a connection's running plans and open streams: ended when
// the connection goes (told first, killed after a grace when they stay),
// left alone once their plan or stream has let them go.
#include "worker/connection_children.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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
  EXPECT_TRUE(ended_within(moved, std::chrono::seconds(3)).has_value());
  EXPECT_FALSE(ended_within(let_go, std::chrono::milliseconds(800)).has_value()) << "its plan had let it go";

  // A child held once the connection has gone is ended at once.
  ChildProcess late = sleeper();
  ConnectionChildren::Hold late_hold = connection->hold(late.signaller(), "plan late");
  EXPECT_TRUE(ended_within(late, std::chrono::seconds(3)).has_value());
  // Reaped children are never signalled again: their numbers may be reused.
  EXPECT_FALSE(late.signaller().send(SIGTERM));
  connection->connection_gone();  // a second time: nothing
}

}  // namespace
}  // namespace vela::worker
