// One WebSocket connection of a served worker: control messages in text
// frames, stream messages in binary frames, handled one frame at a time,
// each frame's replies sent before the next frame is handled. Reading goes
// on meanwhile, within bounds, so that the driver's pings are answered while
// a plan runs; frames read ahead wait their turn. The one overlap: chunks of
// a stream whose filters all run in one child are queued to it while
// earlier ones run, their replies sent in order; any other frame waits until
// those are answered.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "protocol/message.h"
#include "protocol/stream.h"
#include "worker/connection_children.h"
#include "worker/server.h"
#include "worker/watched_stream.h"

namespace vela::worker {

// Fixed replies, sent byte for byte (their spacing differs on purpose: peers
// compare them as they stand).
inline constexpr std::string_view kCancelNotImplementedReply = R"({"status": "cancel_not_implemented"})";
inline constexpr std::string_view kPongReply = R"({"type":"Pong"})";
inline constexpr std::string_view kShutdownAckReply = R"({"type":"ShutdownAck"})";
inline constexpr std::string_view kStateNotImplementedReply =
    R"({"error":"get_state/set_state/get_gradients/apply_gradients not yet implemented for SubprocessFilter"})";

// {"error": "invalid message: {}"} with the reader's error escaped as JSON
// string content, so the reply is always one JSON object.
std::string invalid_message_reply(std::string_view reader_error);

// What one text frame asks of its connection.
struct TextOutcome {
  // Sent in order. All but the last are a job's progress texts: when one of
  // them cannot be sent the rest are skipped, and the last is still sent.
  // A failure to send the last ends the connection. Empty: no reply.
  std::vector<std::string> frames;
  // Set for Shutdown (frames then holds the acknowledgement): after the
  // acknowledgement the process ends.
  std::optional<std::string> shutdown_reason;
};

// Whether handling the message blocks (waits for the worker lock, runs a
// plan or a job), so that it must leave the I/O threads.
bool message_blocks(const protocol::CoordinatorToWorker& msg);

// Acts on one control message and gives its replies. A plan's child is held
// by `children`, when given: the connection's, which end it when they go.
TextOutcome handle_message(ServerState& state, protocol::CoordinatorToWorker msg,
                           ConnectionChildren* children = nullptr);

// Reads one text frame and acts on it; an unreadable one gives the invalid
// message reply.
TextOutcome handle_text_frame(ServerState& state, std::string_view text, ConnectionChildren* children = nullptr);

// Reads one binary frame as a stream message and hands it to the state's
// stream handler when one is set, else to its stream sessions as a message
// of connection `conn`; undecodable frames and messages without a reply
// give nothing. The reply comes back as MessagePack.
std::optional<std::string> handle_binary_frame(ServerState& state, std::string_view bytes, ConnectionId conn = 0);
// The same for a decoded message.
std::optional<std::string> handle_stream_message(ServerState& state, protocol::StreamMessage msg, ConnectionId conn,
                                                 ConnectionChildren* children = nullptr);

using WsStream = boost::beast::websocket::stream<WatchedStream>;

// Runs the loop of an accepted connection until it ends; blocking work goes
// to `pool` (a context the server's threads for blocking work run), which
// must outlive the connection's I/O context.
void start_ws_loop(WsStream ws, std::shared_ptr<ServerState> state, boost::asio::io_context& pool);

}  // namespace vela::worker
