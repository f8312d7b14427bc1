// The served side of one TCP connection, whose writes must keep moving: a
// peer that reads nothing (its window stays shut) would otherwise hold a
// connection, and with it an open file, for as long as it likes. Every
// write to the socket goes through here, whoever makes it (an HTTP answer,
// a WebSocket handshake, message, ping or pong); when one makes no progress
// for the limit, the socket is closed, so that write and any pending read
// end with an error, and the connection with them. Progress is any byte the
// peer takes: a write that completes, or more of our bytes acknowledged by
// the peer's kernel, which happens only as its program reads. A completed
// write alone would not do: with a send buffer of megabytes, a writer is
// woken only after a third of it drained, which a slow but steady reader
// may take longer than the limit to do. A connection with nothing to write
// (a driver waiting for its plan's result) is not affected. Reads pass
// through untouched.
#pragma once

#include <chrono>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "worker/tcp_activity.h"

namespace vela::worker {

class WatchedStream {
 public:
  using Clock = std::chrono::steady_clock;
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  // A zero limit watches nothing.
  WatchedStream(boost::asio::ip::tcp::socket socket, Clock::duration limit)
      : watch_(std::make_shared<Watch>(std::move(socket), limit)) {}

  executor_type get_executor() noexcept { return watch_->stream.get_executor(); }
  next_layer_type& next_layer() noexcept { return watch_->stream; }
  const next_layer_type& next_layer() const noexcept { return watch_->stream; }
  boost::asio::ip::tcp::socket& socket() noexcept { return watch_->stream.socket(); }

  // Read deadlines, as the TCP stream keeps them.
  template <class Duration>
  void expires_after(Duration d) {
    watch_->stream.expires_after(d);
  }
  void expires_never() { watch_->stream.expires_never(); }

  // From now on a write that makes no progress for `limit` (when shorter
  // than the stream's own) ends the connection, the pending one's time
  // counted from now. On the stream's executor.
  void hurry(Clock::duration limit) { watch_->hurry(limit); }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return watch_->stream.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::beast::error_code, std::size_t)>(
        [](auto handler, const std::shared_ptr<Watch>& watch, const ConstBufferSequence& b) {
          watch->began();
          auto& stream = watch->stream;
          stream.async_write_some(b, Written<decltype(handler)>{watch, std::move(handler)});
        },
        token, watch_, buffers);
  }

 private:
  // Shared with the pending writes and, weakly, with the timer's wait, so
  // that moving the stream (into a WebSocket) moves nothing they use.
  struct Watch : std::enable_shared_from_this<Watch> {
    Watch(boost::asio::ip::tcp::socket socket, Clock::duration l)
        : stream(std::move(socket)), timer(stream.get_executor()), limit(l) {}

    void began() {
      writing = true;
      since = Clock::now();
      if (armed || limit <= Clock::duration::zero()) return;
      acked = bytes_acked();
      arm(since + step());
    }
    void ended() { writing = false; }

    void hurry(Clock::duration l) {
      if (l <= Clock::duration::zero() || (limit > Clock::duration::zero() && limit <= l)) return;
      limit = l;
      if (!writing) return;
      since = Clock::now();
      acked = bytes_acked();
      arm(since + step());
    }

    // One wait at a time, however many writes there are; while a write is
    // pending it looks every tenth of the limit for bytes the peer took. A
    // wait armed anew takes the place of the one before.
    void arm(Clock::time_point at) {
      armed = true;
      const uint64_t mine = ++armed_times;
      timer.expires_at(at);
      timer.async_wait([weak = weak_from_this(), mine](boost::beast::error_code ec) {
        auto self = weak.lock();
        if (!self || mine != self->armed_times) return;
        self->armed = false;
        if (ec || !self->writing) return;
        const auto now = Clock::now();
        if (const uint64_t taken = self->bytes_acked(); taken != self->acked) {
          self->acked = taken;
          self->since = now;
        }
        const auto due = self->since + self->limit;
        if (now < due) return self->arm(std::min(due, now + self->step()));
        boost::beast::error_code ignored;
        self->stream.socket().close(ignored);
      });
    }

    Clock::duration step() const { return limit / 10; }
    // Our bytes the peer has acknowledged; 0 when the kernel cannot tell,
    // and then only completed writes count.
    uint64_t bytes_acked() {
      auto activity = tcp_activity(stream.socket().native_handle());
      return activity ? activity->bytes_acked : 0;
    }

    next_layer_type stream;
    boost::asio::steady_timer timer;
    Clock::duration limit;
    // When the pending write began or, later, last saw the peer take a byte.
    Clock::time_point since{};
    // The acknowledged bytes when last looked at.
    uint64_t acked = 0;
    bool writing = false;
    bool armed = false;
    // Which wait is the armed one.
    uint64_t armed_times = 0;
  };

  // Notes the end of a write, then completes the caller's handler, on the
  // handler's own executor.
  template <class Handler>
  struct Written {
    std::shared_ptr<Watch> watch;
    Handler handler;

    using executor_type = boost::asio::associated_executor_t<Handler, WatchedStream::executor_type>;
    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(handler, watch->stream.get_executor());
    }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler); }

    void operator()(boost::beast::error_code ec, std::size_t n) {
      watch->ended();
      std::move(handler)(ec, n);
    }
  };

  std::shared_ptr<Watch> watch_;
};

// The WebSocket closing handshake ends the connection below the watch.
inline void teardown(boost::beast::role_type role, WatchedStream& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, WatchedStream& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace vela::worker
