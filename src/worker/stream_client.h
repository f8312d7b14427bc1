// The driver's side of a stream session on one worker: the stream's plan,
// its chunks and its end go out as MessagePack binary frames on a WebSocket
// connection of its own, and the worker's replies are read all the while.
//
// The worker reads at most a few frames ahead of its answers, so a driver
// that stopped reading while it sends would, once the frames outgrow the
// sockets' buffers, wait on a worker that waits on it. Here a read is always
// pending beside the write in progress, whatever the stream's size.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "protocol/payload.h"
#include "worker/ws_transport.h"

namespace vela::worker {

// Runs one stream session on the worker `worker` names (its address, token
// and time limits): StreamBegin with `plan` and the chunk count, one
// ChunkData per chunk in order, StreamEnd, then reading until the worker
// completes the stream. Returns the values of the result in arrival order:
// every chunk result, then the completion's output (downloaded when the
// worker sent a reference) unless it is Empty. The caller joins them
// (runtime::join_stream_outputs). `held_back` says that a barrier in the
// chain holds every chunk, so that no chunk has a result of its own;
// otherwise each has exactly one, in order, before the completion.
//
// Each frame's write is bounded by the send time limit; the session lasts
// as long as the worker shows signs of life (the silence limit), and the
// host's interrupt ends it at once. Gives up the host's lock (the Python
// interpreter's) while it waits on the network.
//
// Failures: "WS connect: {}"; "WS send: {}", "WS send chunk: {}" and
// "WS send end: {}" for a frame that cannot be written; "stream error: {}"
// for a failed completion, whenever it arrives (the session ends there,
// except that a chunk answered as for a stream the worker did not open
// stops the chunks and sends the end, whose answer gives the reason when
// the worker has one, else "stream error: unknown stream_id");
// "invalid response: {}" (the reader's error) for a reply, binary or text,
// that does not read as a stream message, at once, and likewise for a reply
// out of turn (protocol::StreamReplies);
// "worker closed before the stream completed" (with the read error's text
// when there was one, or, when it ended in the middle of a message, "the
// connection closed while a result was being received" and the reason) when
// the connection ends first; "the worker at {} has
// not answered for {}"; the interrupt's error; the download's failures. The token never appears
// in an error text.
core::Result<std::vector<core::Value>> run_stream(const WsTransport& worker, const std::string& stream_id,
                                                  protocol::SerializedPlan plan, std::vector<core::Value> chunks,
                                                  bool held_back);

}  // namespace vela::worker
