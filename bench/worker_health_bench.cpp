// "/health" under load while a plan holds the worker: 8 clients (by default)
// each send GET "/health" on one kept-alive connection, as fast as answers
// come, while another thread holds the worker lock and keeps a processor
// busy, and a status request waits for the lock on the blocking pool.
// Prints the requests per second and the latency percentiles; the goal is
// a 99th percentile under 10 ms.
//
//   worker_health_bench [--seconds S] [--clients N]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "worker/server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  double seconds = 3;
  int clients = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
  }
  std::string tmp = (std::filesystem::temp_directory_path() / "vela-health-bench-XXXXXX").string();
  if (::mkdtemp(tmp.data()) == nullptr) return 1;
  ::setenv("TMPDIR", tmp.c_str(), 1);

  vela::worker::ServeConfig config;
  config.options.envs_dir = std::filesystem::path(tmp) / "envs";
  config.options.work_dir = std::filesystem::path(tmp) / "work";
  auto started = vela::worker::Server::start(vela::worker::Worker("bench", {}), config);
  if (!started.ok()) {
    std::fprintf(stderr, "start: %s\n", started.error().c_str());
    return 1;
  }
  auto& server = *started;
  const uint16_t port = server->port();

  // The "plan": the worker lock held, one processor busy.
  std::atomic<bool> done{false};
  std::unique_lock plan(server->state()->worker_mutex);
  std::thread busy([&] {
    volatile uint64_t x = 0;
    while (!done.load(std::memory_order_relaxed)) x = x + 1;
  });
  // A status request that waits for the plan on the blocking pool.
  asio::io_context ws_ioc;
  beast::websocket::stream<tcp::socket> ws(ws_ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1", "/ws");
  ws.write(asio::buffer(std::string(R"({"type":"StatusRequest"})")));

  std::mutex mu;
  std::vector<double> latencies_ms;
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      asio::io_context ioc;
      tcp::socket sock(ioc);
      sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      sock.set_option(tcp::no_delay(true));
      http::request<http::empty_body> req(http::verb::get, "/health", 11);
      req.set(http::field::host, "127.0.0.1");
      beast::flat_buffer buf;
      std::vector<double> mine;
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        http::write(sock, req);
        http::response<http::string_body> res;
        http::read(sock, buf, res);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (res.body() != "ok") std::abort();
      }
      std::lock_guard lock(mu);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  busy.join();
  plan.unlock();
  beast::flat_buffer reply;
  ws.read(reply);  // the status request's answer, once the "plan" ended

  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto pct = [&](double p) { return latencies_ms[static_cast<size_t>(p * (latencies_ms.size() - 1))]; };
  const double p99 = pct(0.99);
  std::printf("/health while a plan holds the worker: %d clients, %.1f s\n", clients, seconds);
  std::printf("  requests per second: %.0f\n", latencies_ms.size() / seconds);
  std::printf("  latency ms: p50 %.3f  p99 %.3f  max %.3f\n", pct(0.5), p99, latencies_ms.back());
  std::printf("  goal p99 < 10 ms: %s (%.1fx under the goal)\n", p99 < 10 ? "met" : "MISSED", 10 / p99);
  server->stop();
  std::filesystem::remove_all(tmp);
  return 0;
}
