// The kernel's full tcp_info (with tcpi_bytes_acked) is declared by
// <linux/tcp.h>, which clashes with the C library's <netinet/tcp.h> that
// the network headers pull in: hence a file of its own.
#include "worker/tcp_activity.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace vela::worker {

std::optional<TcpActivity> tcp_activity(int fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return std::nullopt;
  return TcpActivity{std::chrono::milliseconds(info.tcpi_last_data_recv), info.tcpi_bytes_acked};
}

}  // namespace vela::worker
