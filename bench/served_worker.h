// A worker served in this process for the benches that time one: on
// 127.0.0.1, on the port the system gives it, with a token made for it
// (every local user reaches 127.0.0.1, and a worker runs the code of whoever
// reaches it), its environments, jobs and TMPDIR in a temporary directory of
// its own; stopped, and the directory removed, when this ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "../tests/cpp/worker/token_support.h"
#include "bench_main.h"
#include "worker/server.h"

namespace vela::bench {

class ServedWorker {
 public:
  explicit ServedWorker(std::string_view prefix, unsigned io_threads = 0) {
    tmp_ = fresh_dir(prefix, error_);
    if (tmp_.empty()) return;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    vela::worker::ServeConfig config;
    config.token = token_;
    config.bind_address = "127.0.0.1";
    config.port = 0;
    config.options.envs_dir = tmp_ / "envs";
    config.options.work_dir = tmp_ / "work";
    config.options.io_threads = io_threads;
    auto started = vela::worker::Server::start(vela::worker::Worker("bench", {}), config);
    if (!started.ok()) {
      error_ = "starting the worker: " + started.error();
      return;
    }
    server_ = std::move(*started);
  }
  ~ServedWorker() {
    if (server_) server_->stop();
    std::error_code ec;
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
  }
  ServedWorker(const ServedWorker&) = delete;
  ServedWorker& operator=(const ServedWorker&) = delete;

  // Empty once started.
  const std::string& error() const { return error_; }
  vela::worker::Server& server() { return *server_; }
  // What "/ws" and "/upload" take in their query as token=.
  const std::string& token() const { return token_; }
  // The WebSocket route's target with the token.
  std::string ws_target() const { return "/ws?token=" + token_; }

 private:
  std::string token_ = vela::worker::testing_support::fresh_token();
  std::filesystem::path tmp_;
  std::unique_ptr<vela::worker::Server> server_;
  std::string error_;
};

}  // namespace vela::bench
