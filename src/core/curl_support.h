// What every libcurl user in the system shares: the one-time global set-up,
// a reply-body collector and the text of a failed transfer.
#pragma once

#include <curl/curl.h>

#include <cstddef>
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
// reason) before the first bytes. Use with CURLOPT_WRITEFUNCTION = write and
// CURLOPT_WRITEDATA = the sink.
struct CurlBodySink {
  CURL* handle = nullptr;
  std::string body;
  static size_t write(char* p, size_t size, size_t n, void* sink) noexcept;
};

// curl_easy_strerror's text, followed by ": " and the error buffer's detail
// when it holds one.
std::string curl_error_text(CURLcode rc, const char* errbuf);

}  // namespace vela::core
