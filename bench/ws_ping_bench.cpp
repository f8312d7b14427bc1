// Ping round trips on one WebSocket connection: the client sends
// {"type":"Ping"} and waits for {"type":"Pong"}, one at a time. Without
// --connect it serves a worker in this process and pings it; with --connect
// it pings another server the same way (bench/ws_ping_vs_python.py passes a
// minimal Python `websockets` server and prints the ratio).
//
//   ws_ping_bench [--seconds S] [--connect PORT] [--io-threads N]
// Prints {"round_trips_per_s": N} on its last line.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "worker/server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  double seconds = 3;
  int connect_port = 0;
  unsigned io_threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--connect") == 0) connect_port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--io-threads") == 0) io_threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  std::unique_ptr<vela::worker::Server> server;
  std::string tmp;
  uint16_t port = static_cast<uint16_t>(connect_port);
  if (connect_port == 0) {
    tmp = (std::filesystem::temp_directory_path() / "vela-ping-bench-XXXXXX").string();
    if (::mkdtemp(tmp.data()) == nullptr) return 1;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    vela::worker::ServeConfig config;
    config.options.envs_dir = std::filesystem::path(tmp) / "envs";
    config.options.work_dir = std::filesystem::path(tmp) / "work";
    config.options.io_threads = io_threads;
    auto started = vela::worker::Server::start(vela::worker::Worker("bench", {}), config);
    if (!started.ok()) {
      std::fprintf(stderr, "start: %s\n", started.error().c_str());
      return 1;
    }
    server = std::move(*started);
    port = server->port();
  }

  asio::io_context ioc;
  beast::websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/ws");
  ws.text(true);
  const std::string ping = R"({"type":"Ping"})";
  beast::flat_buffer buf;
  uint64_t n = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    ws.write(asio::buffer(ping));
    buf.clear();
    ws.read(buf);
    if (beast::buffers_to_string(buf.data()) != R"({"type":"Pong"})") {
      std::fprintf(stderr, "unexpected reply\n");
      return 1;
    }
    ++n;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  beast::error_code ignored;
  ws.close(beast::websocket::close_code::normal, ignored);
  if (server) server->stop();
  if (!tmp.empty()) std::filesystem::remove_all(tmp);
  std::printf("{\"round_trips_per_s\": %.0f}\n", n / elapsed);
  return 0;
}
