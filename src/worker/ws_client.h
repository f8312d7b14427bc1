// The client side of one WebSocket connection to a worker, shared by the
// request transport and the stream client: URL parsing, bounded steps on a
// current-thread I/O context that an interrupt can end, the watch on a
// worker that is waited for, connecting (TCP, TLS with certificate and name
// checks, the WebSocket handshake) and saying goodbye.
//
// Failure texts read as the WebSocket client's own descriptions; callers put
// their prefix ("WS connect: ", ...) in front.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/error.h"
#include "protocol/message.h"
#include "runtime/executor.h"
#include "worker/tcp_activity.h"

namespace vela::worker::ws_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct WsUrl {
  bool tls = false;
  std::string host;         // without brackets: what the resolver and TLS get
  std::string port;
  std::string host_header;  // host as written, with ":port" when given
  std::string target;       // path and query
};

// The parts of a "ws://" or "wss://" URL.
core::Result<WsUrl, std::string> parse_ws_url(std::string_view url);

bool is_ip_literal(const std::string& host);

// A masked close frame without a status code or reason.
std::array<unsigned char, 6> close_frame();

// Opens `socket` for `protocol` close-on-exec from its creation, so that no
// program started meanwhile holds the connection.
beast::error_code open_cloexec(tcp::socket& socket, const tcp& protocol);

// Logs a read that failed on a message over the limit; the stream has then
// closed the connection with status 1009.
void note_read_failure(const beast::error_code& ec);

// A span as error texts give it: "30 s", or "1500 ms" when not whole seconds.
std::string span_text(std::chrono::milliseconds span);

// Whether a read that failed with `ec` found the connection ended with part
// of a message received: the worker ends a connection whose writes make no
// progress (its peer reading nothing) whatever it was sending. A message
// this side refused for its size is no such end.
template <class Ws>
bool ended_mid_message(const Ws& ws, const beast::error_code& ec) {
  return ec && ec != websocket::error::message_too_big && !ws.is_message_done();
}

// What a driver adds to its error for such an end, `what` naming the message
// ("the result"): a driver stopped, or kept from reading, that long is the
// usual cause, or for a moment while the worker stops.
std::string closed_while_receiving(std::string_view what);

// ---------------------------------------------------------------- bounded steps

struct Step {
  beast::error_code ec;
  bool timed_out = false;
  // Set when the step's watch ended it first: an interrupt, a silent worker.
  std::optional<core::VelaError> stopped;
  bool failed() const { return ec || timed_out || stopped; }
};

// The watch of a step that waits on nothing but its operation: the host's
// interrupt alone.
struct InterruptOnly {
  std::optional<core::VelaError> operator()() const { return runtime::poll_interrupt(); }
};

// Starts one asynchronous operation (`start` gets its completion handler)
// and runs the loop on this thread until it completes. When `deadline`
// passes first, or `watch` (looked at every kInterruptPollPeriod) gives the
// error that ends the wait, `abort` makes the pending operation complete
// with an error and the loop runs until it has, so nothing outlives the step.
template <class Start, class Abort, class Watch = InterruptOnly>
Step run_step(asio::io_context& ioc, Clock::time_point deadline, Start&& start, Abort&& abort, Watch&& watch = {}) {
  Step r;
  bool done = false;
  start([&](beast::error_code ec, auto&&...) {
    r.ec = ec;
    done = true;
  });
  auto abandon = [&] {
    abort();
    ioc.restart();
    while (!done && ioc.run_one() != 0) {
    }
  };
  ioc.restart();
  Clock::time_point next_look = Clock::now() + runtime::kInterruptPollPeriod;
  while (!done) {
    const size_t ran = ioc.run_one_until(std::min(deadline, next_look));
    if (done) break;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      r.timed_out = true;
      abandon();
      break;
    }
    // Looked at by the clock, not only when the loop idles: a busy
    // connection must not hide an interrupt.
    if (now >= next_look) {
      next_look = now + runtime::kInterruptPollPeriod;
      auto stop = watch();
      // A watch that gives up may first have taken what had arrived.
      if (done) break;
      if (stop) {
        r.stopped = std::move(stop);
        abandon();
        break;
      }
    }
    if (ran == 0 && ioc.stopped()) {
      r.ec = asio::error::operation_aborted;
      break;
    }
  }
  return r;
}

// Closes the socket under `ws`: every pending operation completes with an
// error.
template <class Ws>
void drop(Ws& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// Keeps watch on a worker while the driver waits for it to answer. First the
// host's interrupt; then the worker's signs of life, read from the kernel's
// counts for the socket, so that a long frame moving either way counts as it
// moves: the worker is heard from while data comes from it or, while a frame
// of ours is being written, it takes that frame's bytes (a stopped worker's
// kernel takes them only until its buffer is full; pings, which it takes
// whether its program runs or not, do not count).
// Silence is counted only while the driver waits: each look adds the time
// since the one before, at most kLongestStep, so that a pause of the
// driver's own process (a laptop that sleeps) or a stall of its thread
// counts as one step, not as the worker's silence; data that arrived
// meanwhile counts as the worker answering when it did.
// After a sixth of the silence limit without a sign, a ping goes out, which a
// live worker answers even while it runs a plan; after the whole limit the
// loop first takes whatever has arrived (the caller's operation may complete
// there), then the wait ends with an error naming the worker's address (as
// given: callers keep the token out of it).
template <class Ws>
class Watchdog {
 public:
  // Looks come every kInterruptPollPeriod; a gap well beyond that is the
  // driver's own, not the worker's.
  static constexpr std::chrono::milliseconds kLongestStep{1000};

  Watchdog(asio::io_context& ioc, Ws& ws, std::chrono::milliseconds silence_limit, std::string address)
      : ioc_(ioc), ws_(ws), limit_(silence_limit), address_(std::move(address)) {
    if (auto seen = activity()) acked_ = seen->bytes_acked;
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Nothing while the wait may go on, else the error that ends it; the
  // caller looks first whether its operation completed meanwhile.
  // `writing`: a frame of the caller's is being written.
  std::optional<core::VelaError> operator()(bool writing = false) {
    if (auto stop = runtime::poll_interrupt()) return stop;
    const Clock::time_point now = Clock::now();
    const auto step = std::min<Clock::duration>(now - looked_, kLongestStep);
    looked_ = now;
    silence_ += step;
    since_ping_ += step;
    if (auto seen = activity()) {
      silence_ = std::min<Clock::duration>(silence_, seen->since_data_received);
      if (writing && seen->bytes_acked != acked_) silence_ = Clock::duration::zero();
      acked_ = seen->bytes_acked;
    }
    if (silence_ >= limit_) {
      // What has arrived is taken before the worker is given up on: the
      // socket's and the TLS layer's bytes, a message already whole.
      ioc_.restart();
      ioc_.poll();
      return core::VelaError::other(silence_text());
    }
    const auto ping_after = limit_ / 6;
    if (!*pinging_ && silence_ >= ping_after && since_ping_ >= ping_after) {
      *pinging_ = true;
      since_ping_ = Clock::duration::zero();
      ws_.async_ping({}, [pinging = pinging_](beast::error_code) { *pinging = false; });
    }
    return std::nullopt;
  }

  // Lets a ping still being written finish (at most until `deadline`), so
  // that nothing written to the socket directly lands in its middle.
  void settle(Clock::time_point deadline) {
    ioc_.restart();
    while (*pinging_ && ioc_.run_one_until(deadline) != 0) {
    }
  }

 private:
  std::optional<TcpActivity> activity() const {
    return tcp_activity(beast::get_lowest_layer(ws_).socket().native_handle());
  }

  std::string silence_text() const {
    return "the worker at " + address_ + " has not answered for " + span_text(limit_);
  }

  asio::io_context& ioc_;
  Ws& ws_;
  const std::chrono::milliseconds limit_;
  const std::string address_;
  Clock::time_point looked_ = Clock::now();
  // The driver's own waiting since the worker was last heard from, and since
  // the last ping went out.
  Clock::duration silence_{};
  Clock::duration since_ping_{};
  uint64_t acked_ = 0;
  // Shared with the ping's handler, which an abandoned loop may never run.
  std::shared_ptr<bool> pinging_ = std::make_shared<bool>(false);
};

// Resolves, connects, runs the TLS handshake for "wss" (peer certificate and
// host name verified; names get SNI) and the WebSocket handshake, all within
// `timeout`. Messages up to the protocol's limit are read; messages are
// written as single frames. Nothing on success, else the failure's text.
template <class Ws>
std::optional<std::string> connect(asio::io_context& ioc, Ws& ws, const WsUrl& url, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  auto aborter = [&ws] { drop(ws); };
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  Step s = run_step(
      ioc, deadline,
      [&](auto handler) {
        resolver.async_resolve(url.host, url.port,
                               [&endpoints, h = std::move(handler)](beast::error_code ec,
                                                                    tcp::resolver::results_type r) mutable {
                                 endpoints = std::move(r);
                                 h(ec);
                               });
      },
      [&] { resolver.cancel(); });
  if (s.stopped) return s.stopped->text();
  if (s.timed_out) return std::string("IO error: timed out resolving the host");
  if (s.ec) return "IO error: " + s.ec.message();
  if (endpoints.empty()) return std::string("IO error: could not resolve to any address");

  // The addresses in turn, each on a fresh socket; the last failure is told.
  beast::error_code failed;
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    drop(ws);
    if ((failed = open_cloexec(beast::get_lowest_layer(ws).socket(), endpoint.protocol()))) continue;
    s = run_step(
        ioc, deadline, [&](auto handler) { beast::get_lowest_layer(ws).async_connect(endpoint, std::move(handler)); },
        aborter);
    if (s.stopped) {
      drop(ws);
      return s.stopped->text();
    }
    if (s.timed_out) return std::string("IO error: timed out connecting");
    failed = s.ec;
    if (!failed) break;
  }
  if (failed) {
    drop(ws);
    return "IO error: " + failed.message();
  }
  // A message's last segment must not wait for the worker's delayed
  // acknowledgement of the ones before (about 40 ms a plan).
  beast::error_code no_delay_ignored;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), no_delay_ignored);

  if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
    auto& tls = ws.next_layer();
    // Names get SNI; addresses are checked against the certificate's
    // address entries instead.
    if (!is_ip_literal(url.host) && SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()) != 1)
      return std::string("TLS error: cannot set the server name");
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(url.host));
    s = run_step(
        ioc, deadline, [&](auto handler) { tls.async_handshake(ssl::stream_base::client, std::move(handler)); },
        aborter);
    if (s.stopped) return s.stopped->text();
    if (s.timed_out) return std::string("TLS error: timed out in the handshake");
    if (s.ec) return "TLS error: " + s.ec.message();
  }

  // A worker's answer is bounded as a driver's message is on the worker.
  ws.read_message_max(static_cast<size_t>(protocol::kMaxMessageBytes));
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  websocket::response_type res;
  s = run_step(
      ioc, deadline, [&](auto handler) { ws.async_handshake(res, url.host_header, url.target, std::move(handler)); },
      aborter);
  if (s.stopped) return s.stopped->text();
  if (s.timed_out) return std::string("IO error: timed out in the WebSocket handshake");
  if (s.ec == websocket::error::upgrade_declined) {
    std::string reason(res.reason());
    return "HTTP error: " + std::to_string(res.result_int()) + (reason.empty() ? "" : " " + reason);
  }
  if (s.ec) return "IO error: " + s.ec.message();
  return std::nullopt;
}

// Says goodbye with a close frame, waiting at most `timeout` for it to be
// written but not for the worker's own close frame, which would only delay
// the caller; then drops the connection.
template <class Ws>
void close(asio::io_context& ioc, Ws& ws, std::chrono::milliseconds timeout) {
  const auto frame = close_frame();
  run_step(
      ioc, Clock::now() + timeout,
      [&](auto handler) {
        asio::async_write(ws.next_layer(), asio::buffer(frame),
                          [h = std::move(handler)](beast::error_code ec, size_t) mutable { h(ec); });
      },
      [&ws] { drop(ws); });
  drop(ws);
}

// The close frame after an answer is only worth a short wait.
inline constexpr std::chrono::milliseconds kCloseWait{5000};

// Ends a watched exchange: a ping still being written finishes, then the
// close frame goes, each within the shorter of `connect_timeout` and
// kCloseWait.
template <class Ws>
void close_watched(asio::io_context& ioc, Ws& ws, Watchdog<Ws>& watch, std::chrono::milliseconds connect_timeout) {
  const auto close_wait = std::min<std::chrono::milliseconds>(connect_timeout, kCloseWait);
  watch.settle(Clock::now() + close_wait);
  close(ioc, ws, close_wait);
}

// Runs `session(ioc, ws)` on a fresh current-thread I/O context and a plain or
// TLS WebSocket stream, as the URL's scheme says; "wss" trusts the system's
// roots and `ca_file` when given. `session` returns a core::Result.
template <class Session>
auto with_stream(const WsUrl& url, const std::optional<std::filesystem::path>& ca_file, Session&& session)
    -> decltype(session(std::declval<asio::io_context&>(), std::declval<PlainWs&>())) {
  std::optional<asio::io_context> ioc;
  try {
    ioc.emplace(1);
  } catch (const std::exception& e) {
    return core::VelaError::other(std::string("I/O context: ") + e.what());
  }
  if (!url.tls) {
    PlainWs ws(*ioc);
    return session(*ioc, ws);
  }
  std::optional<ssl::context> ctx;
  try {
    ctx.emplace(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    if (ca_file) ctx->load_verify_file(ca_file->string());
  } catch (const std::exception& e) {
    return core::VelaError::other(std::string("WS connect: TLS error: ") + e.what());
  }
  TlsWs ws(*ioc, *ctx);
  return session(*ioc, ws);
}

}  // namespace vela::worker::ws_client
