#include "core/curl_support.h"

#include <sys/socket.h>

#include <mutex>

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
  try {
    if (s->body.empty()) {
      curl_off_t len = -1;
      if (curl_easy_getinfo(s->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len > 0 &&
          len <= (curl_off_t{1} << 32))
        s->body.reserve(static_cast<size_t>(len));
    }
    s->body.append(p, size * n);
  } catch (...) {
    return 0;  // aborts the transfer
  }
  return size * n;
}

std::string curl_error_text(CURLcode rc, const char* errbuf) {
  std::string e = curl_easy_strerror(rc);
  if (errbuf != nullptr && errbuf[0] != '\0') e += std::string(": ") + errbuf;
  return e;
}

}  // namespace vela::core
