// A worker served in this process for the benches that time one: on
// 127.0.0.1, on the port the system gives it, with its environments, jobs
// and TMPDIR in a temporary directory of its own; stopped, and the
// directory removed, when this ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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

 private:
  std::filesystem::path tmp_;
  std::unique_ptr<vela::worker::Server> server_;
  std::string error_;
};

}  // namespace vela::bench
