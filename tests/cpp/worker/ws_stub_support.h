// A stand-in for a worker on 127.0.0.1 for client tests: it speaks
// WebSocket on "/ws" (a script per test) and plain HTTP on "/download", over
// TCP or TLS, and shuts its sockets down when it goes.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "hang_bound.h"
#include "runtime/executor.h"
#include "token_support.h"
#include "worker/server.h"
#include "worker/ws_transport.h"

namespace vela::worker::testing_support {

namespace stub_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
}  // namespace stub_detail
using namespace stub_detail;

// The stub's side of one accepted WebSocket connection.
class Peer {
 public:
  virtual ~Peer() = default;
  // The next message's text; nothing once the connection has ended.
  virtual std::optional<std::string> read() = 0;
  virtual void text(const std::string& t) = 0;
  virtual void binary(const std::string& b) = 0;
  virtual void ping() = 0;
  // Bytes as they are, past the WebSocket layer (a frame written by hand).
  virtual void raw(const std::string& bytes) = 0;
  // Closes with a close frame of its own.
  virtual void close() = 0;
  // Reads until the client's close frame: its code (0 for none), or nothing
  // when the connection ended without one.
  virtual std::optional<int> close_code() = 0;
};

template <class Ws>
class PeerOn final : public Peer {
 public:
  explicit PeerOn(Ws& ws) : ws_(ws) {}
  std::optional<std::string> read() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }
  void text(const std::string& t) override { write(t, false); }
  void binary(const std::string& b) override { write(b, true); }
  void ping() override {
    beast::error_code ec;
    ws_.ping({}, ec);
  }
  void raw(const std::string& bytes) override {
    beast::error_code ec;
    asio::write(ws_.next_layer(), asio::buffer(bytes), ec);
  }
  void close() override {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  std::optional<int> close_code() override {
    // Seen as it arrives: the client drops the connection right after it, so
    // the read may end with the failed reply rather than with the close.
    std::optional<int> code;
    ws_.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) code = static_cast<int>(ws_.reason().code);
    });
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) break;
    }
    ws_.control_callback();
    return code;
  }

 private:
  void write(const std::string& data, bool is_binary) {
    beast::error_code ec;
    ws_.binary(is_binary);
    ws_.write(asio::buffer(data), ec);
  }
  Ws& ws_;
};

// An answer of "/download": the head after `head_delay`; with `stall`, only
// half the body, then nothing until the stub goes.
struct HttpAnswer {
  unsigned status = 200;
  std::string body;
  std::chrono::milliseconds head_delay{0};
  bool stall = false;
};

using Script = std::function<void(Peer&)>;

// Serves one port on 127.0.0.1: "/ws" upgrades run `script` (none: the
// upgrade is refused with 401), "/download" gets `download`'s answer. Any
// other request is one the client never makes (another process's probe of
// "/health", say, on a shared machine): answered 404, neither recorded nor
// given to the script. Every local user reaches 127.0.0.1: as a worker
// does, the stub takes "/ws" and "/download" only from its own driver, with
// its `token` (one made fresh for it unless the test chose one) once in the
// query; any other is answered 401, neither recorded nor given to the
// script. Each connection has a thread of its own; the destructor shuts
// every socket down, which ends any blocked read, and joins them.
class Stub {
 public:
  explicit Stub(Script script, std::function<HttpAnswer()> download = {}, ssl::context* tls = nullptr,
                std::string token = fresh_token())
      : script_(std::move(script)), download_(std::move(download)), tls_(tls), token_(std::move(token)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~Stub() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    for (auto& t : threads_) t.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // What its driver sends as the token.
  const std::string& token() const { return token_; }
  std::string ws_address() const { return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()); }
  // Targets of the client's requests ("/ws" upgrades and "/download"s) in
  // arrival order.
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }

  // Sleeps for `d`, or less when the stub goes.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, d, [this] { return stopping_; });
  }

 private:
  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      std::lock_guard<std::mutex> lock(mu_);
      if (ec || stopping_) return;
      fds_.push_back(socket.native_handle());
      threads_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    if (tls_ == nullptr) return serve_on(socket);
    beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls_);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) serve_on(stream);
  }

  template <class Stream>
  void serve_on(Stream& stream) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(stream, buf, req, ec);
    if (ec) return;
    const std::string target(req.target());
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    const bool upgrade = websocket::is_upgrade(req);
    if (upgrade ? path != "/ws" : path != "/download" || req.method() != http::verb::get)
      return write_raw(stream, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    if (!from_driver(target))
      return write_raw(stream, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    {
      std::lock_guard<std::mutex> lock(mu_);
      targets_.emplace_back(target);
    }
    if (upgrade) {
      if (!script_) return write_raw(stream, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
      websocket::stream<Stream&> ws(stream);
      ws.read_message_max(0);
      ws.accept(req, ec);
      if (ec) return;
      PeerOn<websocket::stream<Stream&>> peer(ws);
      script_(peer);
      return;
    }
    const HttpAnswer a = download_ ? download_() : HttpAnswer{404, "no download here"};
    pause(a.head_delay);
    const std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                             std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!a.stall) return write_raw(stream, head + a.body);
    write_raw(stream, head + a.body.substr(0, a.body.size() / 2));
    pause(1h);
  }

  // Whether the target's query holds the stub's token, once.
  bool from_driver(const std::string& target) const {
    const size_t q = target.find('?');
    if (q == std::string::npos) return false;
    int given = 0;
    bool ours = false;
    for (const auto& [key, value] : parse_query(std::string_view(target).substr(q + 1))) {
      if (key != "token") continue;
      ++given;
      ours = value == token_;
    }
    return given == 1 && ours;
  }

  template <class Stream>
  static void write_raw(Stream& stream, const std::string& bytes) {
    beast::error_code ec;
    asio::write(stream, asio::buffer(bytes), ec);
  }

  Script script_;
  std::function<HttpAnswer()> download_;
  ssl::context* tls_;
  std::string token_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<std::string> targets_;
};

// What any other process on the machine may send to a test's port: the
// request `head` (through its blank line). The answer's status line, waited
// for at most 10 s.
inline std::string stray_request(uint16_t port, const std::string& head) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return "connect: " + ec.message();
  const timeval limit{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(s, asio::buffer(head), ec);
  std::string got;
  asio::read_until(s, asio::dynamic_buffer(got), "\r\n", ec);
  return got.substr(0, got.find("\r\n"));
}

// A probe of "/health", as any other process on the machine may send.
inline std::string stray_probe(uint16_t port) {
  return stray_request(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Limits that only a hang reaches: no test waits one out, and a busy
// machine's slow answer is not taken for a dead worker. A test of a limit
// sets its own.
inline WsTransportOptions hang_limits() {
  WsTransportOptions o;
  o.connect_timeout = vela::testing_support::kHang;
  o.send_timeout = vela::testing_support::kHang;
  o.silence_limit = vela::testing_support::kHang;
  o.download_reply_timeout = vela::testing_support::kHang;
  o.download_body_timeout = vela::testing_support::kHang;
  return o;
}

// Settings for a worker served on 127.0.0.1 by a client test, with its
// directories under `dir`, and the capabilities it reports.
inline ServeConfig local_serve_config(const std::filesystem::path& dir, std::optional<std::string> token = {}) {
  ServeConfig config;
  config.token = std::move(token);
  config.bind_address = "127.0.0.1";
  config.options.envs_dir = dir / "envs";
  config.options.work_dir = dir / "work";
  config.options.io_threads = 2;
  config.options.blocking_threads = 2;
  return config;
}
inline protocol::Capabilities small_caps() {
  protocol::Capabilities caps;
  caps.cpu_cores = 2;
  caps.ram_bytes = 1 << 30;
  caps.tags = {"cpu"};
  return caps;
}

// Keeps a driver's thread from reading until `let_go` holds (the worker
// has given up on the connection, say), as another thread of a driver's
// process that holds the interpreter's lock does (a driver looks for an
// interrupt under that lock): the worker's side calls answer_ready() before
// it answers, which returns once the driver's thread is held, so that the
// whole answer meets a driver that reads nothing. One at a time; it is the
// runtime's interrupt poll for its life. A hold, and the wait for one, ends
// after kHang whatever happens.
class HeldDriver {
 public:
  explicit HeldDriver(std::function<bool()> let_go) {
    state().let_go = std::move(let_go);
    state().ready = false;
    state().holding = false;
    runtime::set_interrupt_poll(&poll);
  }
  ~HeldDriver() {
    runtime::set_interrupt_poll(nullptr);
    state().let_go = nullptr;
  }
  HeldDriver(const HeldDriver&) = delete;
  HeldDriver& operator=(const HeldDriver&) = delete;

  // Waits until the driver's thread is held; false when it never was.
  static bool answer_ready() {
    state().ready = true;
    const auto until = std::chrono::steady_clock::now() + vela::testing_support::kHang;
    while (!state().holding && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return state().holding;
  }

 private:
  struct State {
    std::function<bool()> let_go;  // set before the poll is, and cleared after
    std::atomic<bool> ready{false};
    std::atomic<bool> holding{false};
  };
  static State& state() {
    static State s;
    return s;
  }
  static std::optional<core::VelaError> poll() {
    if (state().ready && !state().holding.exchange(true)) {
      const auto until = std::chrono::steady_clock::now() + vela::testing_support::kHang;
      while (!state().let_go() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
};

// Counts how often the calling code gives up the host's lock and takes it
// back, through the runtime's blocking hooks, for the life of the object.
class CountedLockHooks {
 public:
  CountedLockHooks() : saved_(runtime::blocking_hooks()) {
    released() = 0;
    retaken() = 0;
    runtime::set_blocking_hooks({&release, &retake});
  }
  ~CountedLockHooks() { runtime::set_blocking_hooks(saved_); }
  CountedLockHooks(const CountedLockHooks&) = delete;
  CountedLockHooks& operator=(const CountedLockHooks&) = delete;

  static std::atomic<int>& released() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& retaken() {
    static std::atomic<int> n{0};
    return n;
  }

 private:
  static void* release() {
    ++released();
    return &released();
  }
  static void retake(void* token) {
    if (token == &released()) ++retaken();
  }
  runtime::BlockingHooks saved_;
};

}  // namespace vela::worker::testing_support
