// The driver's side of remote execution: the runtime's Transport over one
// worker's "/ws" route, one fresh WebSocket connection per request, and the
// download of outputs the worker kept in its store from its "/download"
// route.
//
// Every wait ends: connecting, sending and the download have time limits,
// the answer ends when the worker goes silent, and the host's interrupt
// ends any of them on the WebSocket connection. The calling thread gives up
// the host's lock (the Python interpreter's) while it waits on the network. The token never appears in an error text:
// wherever a URL is quoted, its value reads "***".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_ref.h"
#include "core/error.h"
#include "core/value.h"
#include "protocol/io_records.h"
#include "protocol/message.h"
#include "runtime/transport.h"

namespace vela::worker {

struct WsTransportOptions {
  // Resolution, TCP connection, TLS and WebSocket handshakes together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Writing the request.
  std::chrono::milliseconds send_timeout{std::chrono::minutes(5)};
  // Waiting for the answer has no limit of its own: a worker answers a plan
  // only once it has run it, which may take hours. A worker from which
  // nothing comes for this long, answers to pings included, is taken for
  // gone; only the driver's own waiting counts (not a pause of its process).
  // Users cannot change it; tests shorten it.
  std::chrono::milliseconds silence_limit{std::chrono::seconds(30)};
  // A download's wait for the reply's head, then again for its body.
  std::chrono::milliseconds download_reply_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds download_body_timeout{std::chrono::seconds(30)};
  // Certificates trusted for "wss" and "https" besides the system's roots
  // (a private certificate authority).
  std::optional<std::filesystem::path> ca_file;
};

// Percent-encodes a query value: every byte but A-Z a-z 0-9 - . _ ~, so
// that a form decoder gets the value back exactly.
std::string encode_query_value(std::string_view value);

// The address with every "ws://" replaced by "http://", then every "wss://"
// by "https://".
std::string http_base_address(std::string_view address);

// Hides the value of every "token" member of a query string (a URL's or a
// bare one) in `text` behind "***", whether it holds the token as given, as
// percent-encoded or anything else; the rest of the text is left whole, so
// that a short token does not garble words holding its letters.
std::string redact_token(std::string text, const std::optional<std::string>& token);

// How one request waits for its answer.
struct AwaitRule {
  // Messages for which this is false are skipped; empty: the first message
  // is the answer.
  std::function<bool(const protocol::WorkerToCoordinator&)> wanted;
  // The error when anything but text comes before the answer.
  std::string_view closed_text = "worker closed without response";
  // The answer as that error names it when the connection ended in the
  // middle of a message ("{closed_text}: the connection closed while
  // {awaited} was being received; ...", with the reason).
  std::string_view awaited = "the response";
};

class WsTransport final : public runtime::Transport {
 public:
  // `address`: "ws://host:port" or "wss://host:port", used as given.
  WsTransport(std::string address, std::optional<std::string> token, WsTransportOptions options = {});

  const std::string& address() const { return address_; }
  const std::optional<std::string>& token() const { return token_; }
  const WsTransportOptions& options() const { return options_; }

  // "{address}/ws", with "?token={token}" (encoded) when there is a token.
  std::string ws_url() const;
  // "{http base}/download?ref={ref}" and "&token={token}", both encoded.
  std::string download_url(std::string_view ref_json) const;

  // One request on a connection of its own: connects, sends `msg` as one
  // text frame and returns the first text that reads as a worker's message,
  // whatever its variant. Other texts are skipped, except two that answer
  // the request for good: an object whose only say is an "error" member
  // (the worker could not serve the request) ends the call with that text,
  // and a text that is no JSON or names a message variant that does not
  // read ends it with "invalid response: {}". Anything but a text before the
  // answer gives "worker closed without response", followed by the reason
  // when the connection ended in the middle of a message (a worker ends a
  // connection that reads nothing for 30 s). A worker silent for the
  // silence limit gives "the worker at {address} has not answered for {}";
  // the host's interrupt ends the call at once with its error.
  core::Result<protocol::WorkerToCoordinator> send_msg(const protocol::CoordinatorToWorker& msg) const;
  // The same, waiting as `rule` says.
  core::Result<protocol::WorkerToCoordinator> send_msg(const protocol::CoordinatorToWorker& msg,
                                                       const AwaitRule& rule) const;
  // Connects and sends `msg`, then drops the connection without a close
  // frame and without reading anything.
  core::Status send_only(const protocol::CoordinatorToWorker& msg) const;

  // An inline output's value, or the value the worker's "/download" route
  // serves for a reference (fetched on a thread of its own, joined at once).
  core::Result<core::Value> resolve_output(const protocol::OutputDelivery& output) const;

  // Transport: each sends one message through send_msg.
  core::Result<runtime::RemoteOutput> execute(const compiler::ExecutionPlan& plan,
                                              const runtime::FilterLibrary& library, const core::Value& input,
                                              const std::optional<core::Value>& y, bool train) const override;
  core::Result<core::StateMap> get_state(const std::vector<std::string>& node_ids) const override;
  core::Status set_state(const core::StateMap& states) const override;
  core::Result<core::StateMap> get_gradients(const std::vector<std::string>& node_ids) const override;
  core::Status apply_gradients(const core::StateMap& gradients) const override;

 private:
  std::string ws_url_with(std::string_view token_text) const;
  std::string download_url_with(std::string_view ref_json, std::string_view token_text) const;
  core::Result<core::Value> download(const core::DataRef& ref) const;
  // `rule` null: send only.
  core::Result<std::optional<protocol::WorkerToCoordinator>> send_with(const protocol::CoordinatorToWorker& msg,
                                                                       const AwaitRule* rule) const;

  std::string address_;
  std::optional<std::string> token_;
  WsTransportOptions options_;
};

}  // namespace vela::worker
