/*
 * Exercises EventBus, a publish/subscribe channel where emit() copies an event to every current
 * subscriber and reports how many it reached, and each EventReceiver reads its own bounded queue.
 * Receivers read in four ways: try_recv polls, recv blocks, recv_for waits with a limit, and
 * recv_past_lag skips over losses while logging a warning. A receiver that falls more than the
 * capacity behind first gets a Lagged result with the count it lost. Destroying the bus still lets
 * receivers drain what they hold, and then they see Closed. The events are ParetoUpdated values
 * whose front_size carries a sequence number and whose study_id names the emitter.
 */
#include "runtime/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "hang_bound.h"

namespace vela::runtime {
namespace {

using Status = Received::Status;
using namespace std::chrono_literals;

// An event that carries its emitter and sequence number.
core::Event numbered(uint64_t n, std::string from = "t") { return core::ParetoUpdated{std::move(from), n}; }

// Recovers the sequence number that numbered() stored in front_size, and records a test failure
// when the receive did not yield an event.
uint64_t number_of(const Received& r) {
  EXPECT_EQ(r.status, Status::Event);
  return r.event->get_if<core::ParetoUpdated>()->front_size;
}

// emit returns the number of receivers it reached, so 0 here means the first event was discarded
// and not kept for a later subscriber.
TEST(EventBus, WithoutSubscriberEventsAreDropped) {
  EventBus bus;
  EXPECT_EQ(bus.emit(numbered(0)), 0u);
  auto rx = bus.subscribe();
  EXPECT_EQ(rx.try_recv().status, Status::Empty);
  EXPECT_EQ(bus.emit(numbered(1)), 1u);
  EXPECT_EQ(number_of(rx.try_recv()), 1u);
}

// Each receiver has its own queue, so reading all five from `a` does not consume them for `b`.
TEST(EventBus, EverySubscriberGetsItsOwnCopyInOrder) {
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  for (uint64_t n = 0; n < 5; ++n) EXPECT_EQ(bus.emit(numbered(n)), 2u);
  for (auto* rx : {&a, &b}) {
    for (uint64_t n = 0; n < 5; ++n) EXPECT_EQ(number_of(rx->recv()), n);
    EXPECT_EQ(rx->try_recv().status, Status::Empty);
  }
  // Dropping one subscriber leaves the other one counted alone.
  { auto gone = std::move(b); }
  EXPECT_EQ(bus.emit(numbered(5)), 1u);
  EXPECT_EQ(number_of(a.recv()), 5u);
}

// A subscriber that never reads while `emitted` events go by, then reads:
// it is told how many it lost and continues at the oldest kept event.
TEST(EventBus, SlowSubscriberLosesTheOldest) {
  struct Case {
    uint64_t emitted;
    uint64_t lost;
  };
  // The default capacity appears to be 256 kept events: 256 emitted lose nothing, 257 lose 1, and
  // 600 lose 600 - 256 = 344, so reading resumes at event 344.
  for (Case c : {Case{1, 0}, Case{256, 0}, Case{257, 1}, Case{600, 344}}) {
    SCOPED_TRACE(c.emitted);
    EventBus bus;
    auto rx = bus.subscribe();
    for (uint64_t n = 0; n < c.emitted; ++n) bus.emit(numbered(n));
    // The loss is reported once, as its own result, before the first surviving event.
    if (c.lost) {
      Received r = rx.recv();
      ASSERT_EQ(r.status, Status::Lagged);
      EXPECT_EQ(r.lagged, c.lost);
    }
    for (uint64_t n = c.lost; n < c.emitted; ++n) ASSERT_EQ(number_of(rx.recv()), n);
    EXPECT_EQ(rx.try_recv().status, Status::Empty);
  }
}

// Keeps the warnings logged while it is installed.
class Warnings final : public core::log::Sink {
 public:
  // Accepting every level sends every event to event(), which then keeps only warnings.
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void event(const core::log::Event& e) override {
    if (e.level != core::log::Level::Warn) return;
    std::string line = std::string(e.target) + ": " + e.message;
    for (const auto& f : e.fields) line += " " + f.name + "=" + f.value;
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

TEST(EventBus, AListenerPastALagGoesOnAndWarns) {
  auto sink = std::make_shared<Warnings>();
  core::log::set_sink(sink);
  EventBus bus;
  auto rx = bus.subscribe();
  // After 300 events with room for 256, events 0 to 43 are gone, so 44 are missed and the first
  // event returned is 44.
  for (uint64_t n = 0; n < 300; ++n) bus.emit(numbered(n));
  EXPECT_EQ(number_of(rx.recv_past_lag()), 44u) << "the oldest kept event";
  EXPECT_EQ(number_of(rx.recv_past_lag()), 45u);
  // Events 46 to 299 are still unread, and 600 more arrive, so only the newest 256 (644 to 899)
  // survive: 644 - 46 = 598 are missed.
  for (uint64_t n = 300; n < 900; ++n) bus.emit(numbered(n));
  EXPECT_EQ(number_of(rx.recv_past_lag()), 644u) << "a second lag is skipped too";
  for (uint64_t n = 645; n < 900; ++n) ASSERT_EQ(number_of(rx.recv_past_lag()), n);
  bus.emit(numbered(900));
  EXPECT_EQ(number_of(rx.recv_past_lag()), 900u);
  // The sink is removed before the comparison so that nothing logged afterwards lands in `lines`.
  core::log::set_sink(nullptr);
  EXPECT_EQ(sink->lines, (std::vector<std::string>{
                             "vela::runtime::event_bus: event listener fell behind; the missed events are skipped "
                             "missed=44",
                             "vela::runtime::event_bus: event listener fell behind; the missed events are skipped "
                             "missed=598",
                         }));

  auto late = std::make_unique<EventBus>();
  auto rx2 = late->subscribe();
  late.reset();
  // When the bus is gone and nothing was stored, recv_past_lag reports Closed rather than waiting.
  EXPECT_EQ(rx2.recv_past_lag().status, Status::Closed);
}

TEST(EventBus, CapacityIsAParameter) {
  // With capacity 2, three emits drop event 0, so the receiver reads Lagged(1) and then events 1
  // and 2.
  EventBus bus(2);
  auto rx = bus.subscribe();
  for (uint64_t n = 0; n < 3; ++n) bus.emit(numbered(n));
  EXPECT_EQ(rx.recv().lagged, 1u);
  EXPECT_EQ(number_of(rx.recv()), 1u);
  EXPECT_EQ(number_of(rx.recv()), 2u);
}

TEST(EventBus, LateSubscriberSeesOnlyLaterEvents) {
  EventBus bus;
  auto early = bus.subscribe();
  for (uint64_t n = 0; n < 10; ++n) bus.emit(numbered(n));
  // A new receiver starts after everything already emitted, while `early` still has its ten events
  // queued from 0.
  auto late = bus.subscribe();
  EXPECT_EQ(late.try_recv().status, Status::Empty);
  EXPECT_EQ(bus.emit(numbered(10)), 2u);
  EXPECT_EQ(number_of(late.recv()), 10u);
  EXPECT_EQ(number_of(early.recv()), 0u);
}

TEST(EventBus, DroppingTheBusDeliversWhatIsStoredThenCloses) {
  auto bus = std::make_shared<EventBus>();
  auto rx = bus->subscribe();
  bus->emit(numbered(0));
  bus->emit(numbered(1));
  bus.reset();
  // Queued events survive the bus's destruction, and Closed comes only once they have been read.
  EXPECT_EQ(number_of(rx.recv()), 0u);
  EXPECT_EQ(number_of(rx.recv()), 1u);
  EXPECT_EQ(rx.recv().status, Status::Closed);
  EXPECT_EQ(rx.try_recv().status, Status::Closed);
  EXPECT_EQ(rx.recv_for(1s).status, Status::Closed);
}

TEST(EventBus, DroppingTheBusWakesEveryWaiter) {
  auto bus = std::make_shared<EventBus>();
  std::vector<EventReceiver> receivers;
  for (int k = 0; k < 3; ++k) receivers.push_back(bus->subscribe());
  std::atomic<int> closed{0};
  std::vector<std::thread> waiters;
  for (size_t k = 0; k < receivers.size(); ++k)
    waiters.emplace_back([&, k] {
      // Blocking and timed waits both end at the close.
      Received r = k == 0 ? receivers[k].recv() : receivers[k].recv_for(vela::testing_support::kHang);
      // The counter is atomic because three threads increment it at the same time.
      if (r.status == Status::Closed) ++closed;
    });
  std::this_thread::sleep_for(20ms);  // let them block; the close must wake them either way
  bus.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(closed.load(), 3);
}

TEST(EventBus, TimedReceive) {
  EventBus bus;
  auto rx = bus.subscribe();
  auto start = std::chrono::steady_clock::now();
  // With nothing to read, the timed wait returns Empty, and only after the whole 10ms.
  EXPECT_EQ(rx.recv_for(10ms).status, Status::Empty);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  std::thread emitter([&] {
    std::this_thread::sleep_for(10ms);
    bus.emit(numbered(7));
  });
  // The long bound only keeps a broken bus from hanging the test; the wait ends as soon as the
  // emitter's event arrives.
  Received r = rx.recv_for(vela::testing_support::kHang);
  emitter.join();
  EXPECT_EQ(number_of(r), 7u);
}

// Several emitters and readers at once (also run under ThreadSanitizer):
// every reader sees each emitter's events in order, and what it received
// plus what it was told it lost is everything emitted.
TEST(EventBus, ConcurrentEmittersAndReaders) {
  constexpr int kEmitters = 4;
  constexpr uint64_t kPerEmitter = 5000;
  auto bus = std::make_shared<EventBus>();
  std::vector<EventReceiver> receivers;
  for (int k = 0; k < 3; ++k) receivers.push_back(bus->subscribe());

  struct Tally {
    uint64_t received = 0, lost = 0;
    bool in_order = true;
  };
  std::vector<Tally> tallies(receivers.size());
  std::vector<std::thread> readers;
  for (size_t k = 0; k < receivers.size(); ++k)
    readers.emplace_back([&, k] {
      // Starting at -1 lets each emitter's first event, number 0, count as in order.
      std::vector<int64_t> last(kEmitters, -1);
      for (;;) {
        // The first reader also polls, the second waits with a timeout.
        Received r = k == 0 ? receivers[k].recv() : k == 1 ? receivers[k].recv_for(1ms) : receivers[k].try_recv();
        if (r.status == Status::Closed) break;
        if (r.status == Status::Empty) continue;
        if (r.status == Status::Lagged) {
          tallies[k].lost += r.lagged;
          continue;
        }
        const auto* e = r.event->get_if<core::ParetoUpdated>();
        // Each emitter sets study_id to its index as text, which selects its slot in `last`.
        int from = std::stoi(e->study_id);
        // Lost events leave gaps, but the numbers from any one emitter must still strictly
        // increase.
        if (static_cast<int64_t>(e->front_size) <= last[from]) tallies[k].in_order = false;
        last[from] = static_cast<int64_t>(e->front_size);
        ++tallies[k].received;
      }
    });
  std::vector<std::thread> emitters;
  for (int t = 0; t < kEmitters; ++t)
    emitters.emplace_back([&, t] {
      for (uint64_t n = 0; n < kPerEmitter; ++n) bus->emit(numbered(n, std::to_string(t)));
    });
  for (auto& t : emitters) t.join();
  // Destroying the bus only after every emitter has joined means the readers drain everything and
  // then get Closed, which ends their loops.
  bus.reset();
  for (auto& t : readers) t.join();
  for (const Tally& t : tallies) {
    EXPECT_TRUE(t.in_order);
    // Received plus lost must equal 4 * 5000 = 20000 for every reader, whatever its way of
    // reading.
    EXPECT_EQ(t.received + t.lost, kEmitters * kPerEmitter);
  }
}

}  // namespace
}  // namespace vela::runtime
