// The bounded broadcast bus that carries events from emitters to listeners.
//
// The bus holds the only sending end of a queue of the most recent events;
// every subscriber holds a receiving end of its own. Emitting never waits for
// anyone: an event nobody listens to is dropped, and a subscriber that falls
// more than `capacity` events behind loses the oldest ones and is told how
// many. Receivers keep the queue (not the bus) alive, so dropping the last
// holder of the bus closes the queue and wakes every waiting receiver.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/event.h"

namespace vela::runtime {

namespace detail {
class EventQueue;
}

// What one receive gave.
struct Received {
  enum class Status : uint8_t {
    Event,   // `event` holds the subscriber's copy
    Lagged,  // `lagged` events were lost; the next receive gives the oldest kept one
    Closed,  // the bus is gone and everything stored for this subscriber was read
    Empty,   // nothing new yet (try_recv, or a timed receive that timed out)
  };
  Status status = Status::Empty;
  std::optional<core::Event> event;
  uint64_t lagged = 0;

  bool is_event() const { return status == Status::Event; }
};

// A subscriber's receiving end. Move-only; used by one thread at a time.
// Dropping it stops the queue from keeping events for it.
class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // Waits for the next event, a lag report or the closed report.
  Received recv();
  // Never waits: Empty when nothing new has been emitted.
  Received try_recv();
  // Waits at most `timeout`: Empty when it passes with nothing new. Lets a
  // listener thread wake periodically.
  Received recv_for(std::chrono::nanoseconds timeout);
  // Waits for the next event like recv, but a lag does not end the wait: the
  // number of missed events is logged as a warning and the oldest kept event
  // comes next. Gives an Event or Closed.
  Received recv_past_lag();

 private:
  friend class EventBus;
  EventReceiver(std::shared_ptr<detail::EventQueue> q, uint64_t next) : q_(std::move(q)), next_(next) {}
  Received receive(const std::chrono::steady_clock::time_point* deadline, bool wait);

  std::shared_ptr<detail::EventQueue> q_;
  uint64_t next_ = 0;  // position of the next event this subscriber receives
};

// Shared by pointer among its owners; the queue closes when the last one
// releases it.
class EventBus {
 public:
  static constexpr size_t kCapacity = 256;

  // `capacity` must be at least 1.
  explicit EventBus(size_t capacity = kCapacity);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Offers the event to every current subscriber and returns their number;
  // with none the event is dropped and 0 is returned. Never blocks.
  size_t emit(core::Event event);
  // A subscriber whose first event is the first one emitted after this call.
  EventReceiver subscribe();

 private:
  std::shared_ptr<detail::EventQueue> q_;
};

}  // namespace vela::runtime
