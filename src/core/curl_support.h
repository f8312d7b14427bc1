// What every libcurl user in the system shares: the one-time global set-up,
// a reply-body collector, the text of a failed transfer, and transfers that
// end when their caller gives up waiting.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vela::core {

// libcurl's process-wide initialisation, done once before the first handle.
void curl_init_once();

// A new handle (the initialisation done), or null. Its sockets are
// close-on-exec from their creation, so that no program started meanwhile
// holds a connection; after curl_easy_reset, call curl_cloexec_sockets again.
CURL* curl_handle();
void curl_cloexec_sockets(CURL* h);

// Collects a reply's body; reserves what the server announces (within
// reason, and never past `limit`) before the first bytes. A body that would
// grow past `limit` ends the transfer (CURLE_WRITE_ERROR) with `over` set,
// so a peer cannot fill memory with an answer that never ends. Use with
// CURLOPT_WRITEFUNCTION = write and CURLOPT_WRITEDATA = the sink.
struct CurlBodySink {
  CURL* handle = nullptr;
  std::string body;
  size_t limit = SIZE_MAX;
  bool over = false;
  static size_t write(char* p, size_t size, size_t n, void* sink) noexcept;
};

// curl_easy_strerror's text, followed by ": " and the error buffer's detail
// when it holds one.
std::string curl_error_text(CURLcode rc, const char* errbuf);

// While one lives on a thread, the transfers curl_perform runs on that thread
// end soon after `stop` is set: whoever waits for them has given up (its
// user pressed Ctrl-C), and a peer that stalls must not hold the thread.
// The innermost one counts.
class CurlStopScope {
 public:
  explicit CurlStopScope(const std::atomic<bool>& stop);
  ~CurlStopScope();
  CurlStopScope(const CurlStopScope&) = delete;
  CurlStopScope& operator=(const CurlStopScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};

// Bytes a second below which a transfer to a peer counts as stalled when it
// stays below for the transfer's stall time: far below any real transfer,
// so a peer that trickles its answer ends the transfer as a silent one does.
inline constexpr long kCurlStallFloor = 1024;

// How long a transfer may go on after its CurlStopScope's flag is set.
inline constexpr std::chrono::milliseconds kCurlStopPeriod{50};

// Runs the transfer `h` is set up for, as curl_easy_perform does, on
// `multi`, which keeps the connection open for its next transfer. A transfer
// stopped by the thread's CurlStopScope ends with CURLE_ABORTED_BY_CALLBACK.
CURLcode curl_perform(CURLM* multi, CURL* h);

}  // namespace vela::core
