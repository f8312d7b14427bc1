// "/health" under load while a plan holds the worker: 8 clients (by default)
// each send GET "/health" on one kept-alive connection, as fast as answers
// come, while another thread holds the worker lock and keeps a processor
// busy, and a status request waits for the lock on the blocking pool.
// Prints the requests per second and the latency percentiles; the goal is
// a 99th percentile under 10 ms.
//
//   worker_health_bench [--seconds S] [--clients N]
// In smoke mode (VELA_BENCH_SMOKE=1) the defaults are 0.2 s and 2 clients.
// The time starts once every client has connected, and each client sends at
// least one request: a busy machine stretches the run, never empties it. A
// request that fails or is answered otherwise ends the bench with status 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_main.h"
#include "served_worker.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The "plan": the worker lock held and one processor busy until released,
// which also happens when the bench fails, before the server is stopped
// (stopping waits for the status request queued behind that lock).
class HeldWorker {
 public:
  explicit HeldWorker(std::mutex& worker_mutex) : lock_(worker_mutex), busy_([this] {
    volatile uint64_t x = 0;
    while (!done_.load(std::memory_order_relaxed)) x = x + 1;
  }) {}
  ~HeldWorker() { release(); }
  void release() {
    if (!busy_.joinable()) return;
    done_ = true;
    busy_.join();
    lock_.unlock();
  }

 private:
  std::atomic<bool> done_{false};
  std::unique_lock<std::mutex> lock_;
  std::thread busy_;
};

// How long the clients may take to connect, however busy the machine.
constexpr auto kReadyLimit = std::chrono::seconds(60);

// Runs the clients and the status request against `port`; an error text
// when a request failed or was answered otherwise. `elapsed` is the time
// the clients were timed for.
std::string measure(vela::worker::Server& server, const std::string& ws_target, double seconds, int clients,
                    std::vector<double>& latencies_ms, double& elapsed) {
  const uint16_t port = server.port();
  HeldWorker plan(server.state()->worker_mutex);
  // A status request that waits for the plan on the blocking pool.
  asio::io_context ws_ioc;
  beast::websocket::stream<tcp::socket> ws(ws_ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1", ws_target);
  ws.write(asio::buffer(std::string(R"({"type":"StatusRequest"})")));

  std::mutex mu;
  std::condition_variable cv;
  std::string error;
  int ready = 0;  // clients connected, or failed before
  std::optional<Clock::time_point> start, end;  // set once every client is ready
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      std::string failed;
      bool counted = false;
      auto count_ready = [&] {
        std::unique_lock lock(mu);
        counted = true;
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return end.has_value(); });
        return *end;
      };
      try {
        asio::io_context ioc;
        tcp::socket sock(ioc);
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        sock.set_option(tcp::no_delay(true));
        http::request<http::empty_body> req(http::verb::get, "/health", 11);
        req.set(http::field::host, "127.0.0.1");
        beast::flat_buffer buf;
        const auto until = count_ready();
        do {
          const auto t0 = Clock::now();
          http::write(sock, req);
          http::response<http::string_body> res;
          http::read(sock, buf, res);
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          if (res.result() != http::status::ok || res.body() != "ok") {
            failed = "/health answered " + std::to_string(res.result_int()) + ": " + res.body();
            break;
          }
        } while (Clock::now() < until);
      } catch (const std::exception& e) {
        failed = std::string("a /health client: ") + e.what();
      }
      if (!counted) count_ready();
      std::lock_guard lock(mu);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
      if (error.empty()) error = failed;
    });
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kReadyLimit, [&] { return ready == clients; }) && error.empty())
      error = "the /health clients did not connect within " + std::to_string(kReadyLimit.count()) + " s";
    start = Clock::now();
    end = *start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    cv.notify_all();
  }
  for (auto& t : threads) t.join();
  elapsed = std::chrono::duration<double>(Clock::now() - *start).count();
  plan.release();
  beast::flat_buffer reply;
  ws.read(reply);  // the status request's answer, once the "plan" ended
  const std::string status = beast::buffers_to_string(reply.data());
  if (error.empty() && status.find("\"bench\"") == std::string::npos)
    error = "the status request was answered: " + status;
  if (error.empty() && latencies_ms.empty()) error = "no /health request was answered";
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = vela::bench::smoke();
  double seconds = smoke ? 0.2 : 3;
  int clients = smoke ? 2 : 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
  }
  std::vector<double> latencies_ms;
  std::string error;
  double elapsed = seconds;
  {
    vela::bench::ServedWorker worker("vela-health-bench");
    error = worker.error();
    if (error.empty()) {
      try {
        error = measure(worker.server(), worker.ws_target(), seconds, clients, latencies_ms, elapsed);
      } catch (const std::exception& e) {
        error = std::string("the status request: ") + e.what();
      }
    }
  }
  if (!error.empty()) {
    vela::bench::fail(error);
    return vela::bench::finish();
  }

  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto pct = [&](double p) { return latencies_ms[static_cast<size_t>(p * (latencies_ms.size() - 1))]; };
  const double p99 = pct(0.99);
  std::printf("/health while a plan holds the worker: %d clients, %.1f s\n", clients, elapsed);
  std::printf("  requests per second: %.0f\n", latencies_ms.size() / elapsed);
  std::printf("  latency ms: p50 %.3f  p99 %.3f  max %.3f\n", pct(0.5), p99, latencies_ms.back());
  std::printf("  goal p99 < 10 ms: %s (%.1fx under the goal)\n", p99 < 10 ? "met" : "MISSED", 10 / p99);
  return vela::bench::finish();
}
