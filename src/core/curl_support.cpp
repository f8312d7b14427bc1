/*
 * Shared libcurl plumbing: one-time global set-up, handles whose sockets are close-on-exec, a
 * size-capped body collector, and curl_perform, which runs one easy handle on a caller's multi
 * handle. CurlStopScope stores the thread's stop flag in a thread-local pointer, which
 * curl_perform reads once when it starts.
 */
#include "core/curl_support.h"

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace vela::core {

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

void curl_cloexec_sockets(CURL* h) {
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
}

CURL* curl_handle() {
  curl_init_once();
  CURL* h = curl_easy_init();
  if (h != nullptr) curl_cloexec_sockets(h);
  return h;
}

size_t CurlBodySink::write(char* p, size_t size, size_t n, void* sink) noexcept {
  auto* s = static_cast<CurlBodySink*>(sink);
  // The check is written as a subtraction so that body.size() plus the chunk cannot wrap.
  // Returning anything but size * n makes libcurl end the transfer. Example: with limit 100 and 90
  // bytes held, a 20-byte chunk exceeds the 10 left and sets over.
  if (size * n > s->limit - s->body.size()) {
    s->over = true;
    return 0;  // aborts the transfer
  }
  try {
    if (s->body.empty()) {
      curl_off_t len = -1;
      // The reservation happens only before the first chunk, only for an announced length up to
      // 2^32, and never past limit.
      if (curl_easy_getinfo(s->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len > 0 &&
          len <= (curl_off_t{1} << 32))
        s->body.reserve(std::min(static_cast<size_t>(len), s->limit));
    }
    s->body.append(p, size * n);
  } catch (...) {
    return 0;  // aborts the transfer
  }
  return size * n;
}

namespace {
thread_local const std::atomic<bool>* t_stop = nullptr;
}  // namespace

// Saving the previous pointer and restoring it in the destructor lets scopes nest.
CurlStopScope::CurlStopScope(const std::atomic<bool>& stop) : outer_(t_stop) { t_stop = &stop; }
CurlStopScope::~CurlStopScope() { t_stop = outer_; }

CURLcode curl_perform(CURLM* multi, CURL* h) {
  const std::atomic<bool>* stop = t_stop;
  // As curl_easy_perform reports a failure of its own multi handle.
  auto failed = [](CURLMcode mc) { return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT; };
  if (CURLMcode mc = curl_multi_add_handle(multi, h); mc != CURLM_OK) return failed(mc);
  // Without a stop to look at, the wait is curl_easy_perform's own.
  const int wait_ms = stop != nullptr ? static_cast<int>(kCurlStopPeriod.count()) : 1000;
  std::optional<CURLcode> rc;
  while (!rc) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    int left = 0;
    // Messages for other easy handles on the shared multi handle are read and dropped.
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == h) rc = m->data.result;
    }
    if (rc) break;
    if (mc == CURLM_OK && stop != nullptr && stop->load()) rc = CURLE_ABORTED_BY_CALLBACK;
    if (mc == CURLM_OK && !rc) mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) rc = failed(mc);
  }
  // A transfer cut short closes its connection rather than leaving it to the next.
  curl_multi_remove_handle(multi, h);
  return *rc;
}

std::string curl_error_text(CURLcode rc, const char* errbuf) {
  std::string e = curl_easy_strerror(rc);
  if (errbuf != nullptr && errbuf[0] != '\0') e += std::string(": ") + errbuf;
  return e;
}

}  // namespace vela::core
