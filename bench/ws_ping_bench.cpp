// Ping round trips on one WebSocket connection: the client sends
// {"type":"Ping"} and waits for {"type":"Pong"}, one at a time. Without
// --connect it serves a worker in this process and pings it; with --connect
// it pings another server the same way (bench/ws_ping_vs_python.py passes a
// minimal Python `websockets` server and a served worker, each with the
// token made for it in VELA_TOKEN, never on the command line, and prints
// the ratio).
//
//   ws_ping_bench [--seconds S] [--connect PORT] [--io-threads N]
// Prints {"round_trips_per_s": N} on its last line. In smoke mode
// (VELA_BENCH_SMOKE=1) the default is 0.2 s. A failed connection or another
// reply than Pong ends it with status 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_main.h"
#include "served_worker.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Round trips on one connection to `port` for `seconds`; an error text when
// the connection failed or a reply was not Pong.
std::string ping(uint16_t port, const std::string& target, double seconds, uint64_t& n, double& elapsed) {
  try {
    asio::io_context ioc;
    beast::websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", target);
    ws.text(true);
    const std::string ping = R"({"type":"Ping"})";
    beast::flat_buffer buf;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    // At least one round trip, however late a busy machine ran this thread.
    do {
      ws.write(asio::buffer(ping));
      buf.clear();
      ws.read(buf);
      if (const std::string reply = beast::buffers_to_string(buf.data()); reply != R"({"type":"Pong"})")
        return "unexpected reply to a ping: " + reply;
      ++n;
    } while (Clock::now() < end);
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    beast::error_code ignored;
    ws.close(beast::websocket::close_code::normal, ignored);
    return n == 0 ? "no ping was answered" : "";
  } catch (const std::exception& e) {
    return std::string("the ping connection: ") + e.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = vela::bench::smoke() ? 0.2 : 3;
  int connect_port = 0;
  unsigned io_threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--connect") == 0) connect_port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--io-threads") == 0) io_threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  // Served here unless another server is given.
  std::unique_ptr<vela::bench::ServedWorker> worker;
  uint16_t port = static_cast<uint16_t>(connect_port);
  std::string target = "/ws";
  if (const char* token = std::getenv("VELA_TOKEN"); connect_port != 0 && token != nullptr && *token != '\0')
    target += std::string("?token=") + token;
  if (connect_port == 0) {
    worker = std::make_unique<vela::bench::ServedWorker>("vela-ping-bench", io_threads);
    if (!worker->error().empty()) {
      vela::bench::fail(worker->error());
      worker.reset();
      return vela::bench::finish();
    }
    port = worker->server().port();
    target = worker->ws_target();
  }

  uint64_t n = 0;
  double elapsed = 0;
  const std::string error = ping(port, target, seconds, n, elapsed);
  worker.reset();
  if (!error.empty()) {
    vela::bench::fail(error);
    return vela::bench::finish();
  }
  std::printf("{\"round_trips_per_s\": %.0f}\n", n / elapsed);
  return vela::bench::finish();
}
