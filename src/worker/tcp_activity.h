// What the kernel knows of a TCP connection's recent traffic: the signs of
// life a driver reads from a worker it waits on, whatever the WebSocket
// layer above is doing (a long frame moving in either direction included).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vela::worker {

struct TcpActivity {
  // Since data (not a bare acknowledgement) last arrived from the peer.
  std::chrono::milliseconds since_data_received{0};
  // Bytes of ours the peer has acknowledged so far: it grows only while the
  // peer's program keeps reading, once its receive buffer is full.
  uint64_t bytes_acked = 0;
};

// Nothing when the socket `fd` cannot tell (not a connected TCP socket).
std::optional<TcpActivity> tcp_activity(int fd);

}  // namespace vela::worker
