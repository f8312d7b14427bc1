#include "runtime/event_bus.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace vela::runtime {
namespace detail {

// The ring of stored events. Every field below `mu` is guarded by it. While
// `mu` is held nothing else is locked and no event is copied or destroyed:
// receivers copy outside, and replaced or fully read events are released
// after unlocking, so a listener holding another lock (the interpreter's)
// while it waits here can never deadlock against an emitter.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : slots(capacity) {}

  struct Slot {
    uint64_t pos = 0;
    std::shared_ptr<const core::Event> event;  // null once every reader took it
    size_t unread = 0;                         // subscribers still to read it
  };

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Slot> slots;
  uint64_t next = 0;     // position the next emitted event takes
  size_t receivers = 0;  // live subscribers
  size_t waiting = 0;    // receivers blocked in a wait
  bool closed = false;
  // Mirror of `receivers` read without the lock, so that emitting into a bus
  // nobody listens to costs one atomic load.
  std::atomic<size_t> receivers_hint{0};

  size_t capacity() const { return slots.size(); }
  uint64_t oldest() const { return next > capacity() ? next - capacity() : 0; }

  // Marks the event at `pos` read by one subscriber; hands back the event to
  // release outside the lock when it was the last reader.
  std::shared_ptr<const core::Event> mark_read(uint64_t pos) {
    Slot& s = slots[pos % capacity()];
    if (s.pos != pos || !s.event) return nullptr;
    if (--s.unread == 0) return std::move(s.event);
    return nullptr;
  }
};

}  // namespace detail

EventBus::EventBus(size_t capacity) {
  assert(capacity >= 1 && "an event bus needs room for at least one event");
  q_ = std::make_shared<detail::EventQueue>(capacity);
}

EventBus::~EventBus() {
  {
    std::lock_guard lock(q_->mu);
    q_->closed = true;
  }
  q_->cv.notify_all();
}

size_t EventBus::emit(core::Event event) {
  if (q_->receivers_hint.load(std::memory_order_acquire) == 0) return 0;
  auto stored = std::make_shared<const core::Event>(std::move(event));
  std::shared_ptr<const core::Event> replaced;
  size_t n;
  bool wake;
  {
    std::lock_guard lock(q_->mu);
    n = q_->receivers;
    if (n == 0) return 0;
    auto& slot = q_->slots[q_->next % q_->capacity()];
    replaced = std::move(slot.event);
    slot.pos = q_->next;
    slot.event = std::move(stored);
    slot.unread = n;
    ++q_->next;
    wake = q_->waiting > 0;
  }
  if (wake) q_->cv.notify_all();
  return n;
}

EventReceiver EventBus::subscribe() {
  std::lock_guard lock(q_->mu);
  ++q_->receivers;
  q_->receivers_hint.store(q_->receivers, std::memory_order_release);
  return EventReceiver(q_, q_->next);
}

EventReceiver::EventReceiver(EventReceiver&& o) noexcept : q_(std::move(o.q_)), next_(o.next_) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& o) noexcept {
  if (this != &o) {
    EventReceiver gone(std::move(*this));
    q_ = std::move(o.q_);
    next_ = o.next_;
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (!q_) return;
  std::vector<std::shared_ptr<const core::Event>> released;
  {
    std::lock_guard lock(q_->mu);
    --q_->receivers;
    q_->receivers_hint.store(q_->receivers, std::memory_order_release);
    // The events this subscriber never read stop waiting for it.
    for (uint64_t p = std::max(next_, q_->oldest()); p < q_->next; ++p)
      if (auto e = q_->mark_read(p)) released.push_back(std::move(e));
  }
}

Received EventReceiver::recv() { return receive(nullptr, true); }

Received EventReceiver::try_recv() { return receive(nullptr, false); }

Received EventReceiver::recv_for(std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  return receive(&deadline, true);
}

Received EventReceiver::recv_past_lag() {
  for (;;) {
    Received r = recv();
    if (r.status != Received::Status::Lagged) return r;
    VELA_LOG(Warn, "vela::runtime::event_bus", "event listener fell behind; the missed events are skipped",
             {{"missed", std::to_string(r.lagged)}});
  }
}

Received EventReceiver::receive(const std::chrono::steady_clock::time_point* deadline, bool wait) {
  Received r;
  std::shared_ptr<const core::Event> event;
  std::shared_ptr<const core::Event> released;
  {
    std::unique_lock lock(q_->mu);
    while (next_ == q_->next) {
      if (q_->closed) {
        r.status = Received::Status::Closed;
        return r;
      }
      if (!wait) return r;
      ++q_->waiting;
      bool timed_out = false;
      if (deadline)
        timed_out = q_->cv.wait_until(lock, *deadline) == std::cv_status::timeout;
      else
        q_->cv.wait(lock);
      --q_->waiting;
      if (timed_out && next_ == q_->next && !q_->closed) return r;
    }
    uint64_t oldest = q_->oldest();
    if (next_ < oldest) {
      r.status = Received::Status::Lagged;
      r.lagged = oldest - next_;
      next_ = oldest;
      return r;
    }
    event = q_->slots[next_ % q_->capacity()].event;
    assert(event && "a stored event waits for every subscriber that existed at its emission");
    released = q_->mark_read(next_);
    ++next_;
  }
  // Copied outside the lock: one copy per subscriber and event.
  r.status = Received::Status::Event;
  r.event.emplace(*event);
  return r;
}

}  // namespace vela::runtime
