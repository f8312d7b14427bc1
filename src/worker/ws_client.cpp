/*
 * Helpers for the worker's WebSocket client. parse_ws_url splits a ws or wss URL into the host to
 * connect to, the port, the Host header and the request target. open_cloexec gives a socket its
 * descriptor. The text helpers word the log line and the error for a connection that closed while
 * a message was arriving. close_frame builds the masked, empty close frame a client sends.
 */
#include "worker/ws_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include <boost/asio/ip/address.hpp>

#include "core/log.h"
#include "core/text.h"

namespace vela::worker::ws_client {

using core::Result;

// True for IPv4 or IPv6 text that asio parses; a host name gives false.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

Result<WsUrl, std::string> parse_ws_url(std::string_view url) {
  // Any control character, space or DEL anywhere in the URL is refused before it is split.
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return std::string("HTTP format error: invalid character in the URL");
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string("HTTP format error: invalid URL, no scheme");
  const std::string scheme = core::text::to_lower(url.substr(0, sep));
  WsUrl out;
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return std::string("URL error: URL scheme not supported");
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Userinfo is dropped at the last '@': "u:p@h:9" leaves "h:9".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host keeps its inner colons: "[::1]:8080" gives host "::1" and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string("HTTP format error: invalid IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::string("HTTP format error: invalid authority");
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::string("URL error: No host name in the URL");
  if (!port.empty()) {
    uint32_t n = 0;
    // Each digit is checked as it is added, so the value never passes 65535: "65536" fails on its
    // last digit, and "0" fails after the loop.
    for (char c : port) {
      if (c < '0' || c > '9' || (n = n * 10 + static_cast<uint32_t>(c - '0')) > 65535)
        return std::string("HTTP format error: invalid port");
    }
    if (n == 0) return std::string("HTTP format error: invalid port");
  }
  out.host = std::string(host);
  out.port = port.empty() ? std::string(out.tls ? "443" : "80") : std::string(port);
  // The Host header keeps the authority as written, brackets and port included, without the
  // userinfo.
  out.host_header = std::string(authority);
  if (const size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // The fragment is dropped; an empty path becomes "/", and a bare query "?a=1" becomes "/?a=1".
  out.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

beast::error_code open_cloexec(tcp::socket& socket, const tcp& protocol) {
  beast::error_code ec;
  // The descriptor carries close-on-exec from its creation, so no program the worker executes
  // inherits it.
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return beast::error_code(errno, boost::system::system_category());
  socket.assign(protocol, fd, ec);
  // The socket does not own a descriptor it failed to take, so it is closed here.
  if (ec) ::close(fd);
  return ec;
}

void note_read_failure(const beast::error_code& ec) {
  if (ec == websocket::error::message_too_big)
    VELA_LOG(Warn, "vela::worker::ws_client",
             "Worker's message over " + std::to_string(protocol::kMaxMessageBytes) + " bytes: connection closed (1009)",
             {});
}

std::string span_text(std::chrono::milliseconds span) {
  const auto ms = span.count();
  // Whole seconds are shown in s, so 30000 gives "30 s" and 1500 gives "1500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string closed_while_receiving(std::string_view what) {
  return "the connection closed while " + std::string(what) +
         " was being received; the worker ends a connection that reads nothing for " +
         span_text(protocol::kWriteStallLimit) + ", and for " + span_text(protocol::kStopWriteStallLimit) +
         " once it stops";
}

// FIN + opcode 8, mask bit + length 0, then the masking key.
std::array<unsigned char, 6> close_frame() {
  // Client frames must be masked; a fresh random key fills bytes 2 to 5, most significant byte
  // first.
  std::random_device rd;
  const uint32_t key = rd();
  return {0x88, 0x80, static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
          static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
}

}  // namespace vela::worker::ws_client
