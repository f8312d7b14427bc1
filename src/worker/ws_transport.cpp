/*
 * Carries out the driver's side of remote execution. Each request opens a WebSocket connection
 * through the ws_client helpers and sends one text frame. Unless the request is send-only, it then
 * reads frames until one of three things happens: a message passes the AwaitRule, a refusal or an
 * unreadable answer ends the wait, or the watchdog stops the read. Outputs held by reference are
 * fetched with one blocking libcurl GET, run through runtime::run_interruptibly, with one time
 * limit for the reply's head and another for its body. Both the exchange and the download run
 * inside a runtime::BlockingRegion, and every error text passes through redact_token before it is
 * returned.
 */
#include "worker/ws_transport.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

#include "core/curl_support.h"
#include "core/doc.h"
#include "core/s3_sign.h"
#include "core/text.h"
#include "core/util.h"
#include "protocol/payload.h"
#include "runtime/executor.h"
#include "worker/ws_client.h"

namespace vela::worker {

using core::Result;
using core::Value;
using core::VelaError;
using protocol::CoordinatorToWorker;
using protocol::WorkerToCoordinator;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using ws_client::run_step;
using ws_client::Step;
using ws_client::WsUrl;

// Starting value of send_with's result, always replaced by what exchange returns; it matches
// AwaitRule's default closed_text.
constexpr std::string_view kClosedWithoutResponse = "worker closed without response";
// Stands in for the token's value, both in redact_token's output and in the download URL quoted in
// errors.
constexpr std::string_view kRedacted = "***";

// ---------------------------------------------------------------- answers

// What a text that does not read as a message says about the request: an
// object with a text "error" member and no "type" is the worker's refusal;
// a text that is no JSON, or names a message variant that does not read, is
// an answer this side cannot take (a bare NaN in a result, for one). All end
// the wait, which would otherwise last as long as the worker answers pings.
// Other JSON (a message of no interest here) is skipped.
std::optional<VelaError> answer_ending_the_wait(std::string_view text, const std::string& reader_error) {
  // A text that is no JSON at all ends the wait with the message reader's error, not the JSON
  // parser's.
  auto doc = core::Doc::from_json(text);
  if (!doc) return VelaError::other("invalid response: " + reader_error);
  const core::Doc* tag = nullptr;
  if (doc->kind() == core::Doc::Kind::Object) {
    // An object names its variant in "type"; without "type", only a string "error" member counts
    // as a refusal, and an "error" of any other kind is skipped.
    tag = doc->get("type");
    if (tag == nullptr) {
      const core::Doc* error = doc->get("error");
      if (error != nullptr && error->kind() == core::Doc::Kind::Str) return VelaError::other(error->as_str());
      return std::nullopt;
    }
  } else if (doc->kind() == core::Doc::Kind::Array && !doc->as_array().empty()) {
    // The array form carries the variant name as its first element; an empty array or a scalar
    // leaves tag null, so the text is skipped.
    tag = &doc->as_array().front();
  }
  if (tag == nullptr || tag->kind() != core::Doc::Kind::Str) return std::nullopt;
  const auto& names = WorkerToCoordinator::kNames;
  // A name that is not a known variant is an unrelated message and is skipped. A known name that
  // failed to read (a "PlanResult" carrying a bare NaN, say) is an answer this side cannot take.
  if (std::find(names.begin(), names.end(), tag->as_str()) == names.end()) return std::nullopt;
  return VelaError::other("invalid response: " + reader_error);
}

// A reply of another kind than expected, as an error text shows it.
std::string shown(const WorkerToCoordinator& reply) { return core::text::cut(reply.debug(), core::text::kReplyShown); }

// ---------------------------------------------------------------- the exchange

template <class Ws>
class Exchange {
 public:
  // Holds references only, so every argument must outlive run; exchange builds one per connection
  // inside with_stream.
  Exchange(asio::io_context& ioc, Ws& ws, const WsUrl& url, const std::string& address,
           const WsTransportOptions& options, const AwaitRule* rule)
      : ioc_(ioc), ws_(ws), url_(url), address_(address), options_(options), rule_(rule) {}

  // Without a rule: send only, and drop the connection at once.
  Result<std::optional<WorkerToCoordinator>> run(const std::string& text) {
    // The connect timeout covers resolution, TCP, TLS and the WebSocket handshake together.
    if (auto failure = ws_client::connect(ioc_, ws_, url_, options_.connect_timeout))
      return VelaError::other("WS connect: " + *failure);
    if (auto failure = send(text)) return VelaError::other("WS send: " + *failure);
    // Send-only: the stream is dropped without a close frame and nothing is read.
    if (rule_ == nullptr) {
      ws_client::drop(ws_);
      return std::optional<WorkerToCoordinator>();
    }
    // The watchdog is created only after the send has succeeded and is passed to every read of the
    // answer.
    ws_client::Watchdog watch(ioc_, ws_, options_.silence_limit, address_);
    VELA_ASSIGN_OR_RETURN(WorkerToCoordinator reply, await_answer(watch));
    // After the answer, the close handshake is bounded by the connect timeout.
    ws_client::close_watched(ioc_, ws_, watch, options_.connect_timeout);
    return std::optional<WorkerToCoordinator>(std::move(reply));
  }

 private:
  // Given to run_step as the way to abandon a pending operation: it drops the stream.
  auto aborter() {
    return [this] { ws_client::drop(ws_); };
  }

  std::optional<std::string> send(const std::string& text) {
    // The worker takes control messages only from text frames, so the request must be marked as
    // text.
    ws_.text(true);
    Step s = run_step(
        ioc_, Clock::now() + options_.send_timeout,
        [&](auto handler) { ws_.async_write(asio::buffer(text), std::move(handler)); }, aborter());
    // A host interrupt is reported before a timeout, and a timeout before a plain I/O error.
    if (s.stopped) return s.stopped->text();
    if (s.timed_out) return std::string("timed out");
    if (s.ec) return s.ec.message();
    return std::nullopt;
  }

  // Waits for as long as the worker shows signs of life.
  Result<WorkerToCoordinator> await_answer(ws_client::Watchdog<Ws>& watch) {
    beast::flat_buffer buf;
    for (;;) {
      // Cleared on each pass so that every frame is read alone and the text holds exactly one
      // message.
      buf.clear();
      // Pings and pongs are handled inside the read and never reach here.
      Step s = run_step(
          ioc_, Clock::time_point::max(), [&](auto handler) { ws_.async_read(buf, std::move(handler)); }, aborter(),
          [&watch] { return watch(); });
      if (s.stopped) return std::move(*s.stopped);
      ws_client::note_read_failure(s.ec);
      // A connection that ended in the middle of a frame gets the longer text, which names
      // rule_->awaited and the reason.
      if (ws_client::ended_mid_message(ws_, s.ec))
        return VelaError::other(std::string(rule_->closed_text) + ": " +
                                ws_client::closed_while_receiving(rule_->awaited));
      // Any other read error, or a binary frame, ends the wait with the rule's closed_text.
      if (s.ec || !ws_.got_text()) return VelaError::other(std::string(rule_->closed_text));
      const std::string text = beast::buffers_to_string(buf.data());
      auto msg = WorkerToCoordinator::from_json(text);
      // With no wanted predicate, the first text that reads as a message is the answer.
      if (msg && (!rule_->wanted || rule_->wanted(*msg))) return std::move(*msg);
      // The text read fine but is not the wanted message, so the next frame is read.
      if (msg) continue;
      // Unreadable texts either end the wait or, when answer_ending_the_wait gives nothing, are
      // skipped.
      if (auto end = answer_ending_the_wait(text, msg.error())) return std::move(*end);
    }
  }

  asio::io_context& ioc_;
  Ws& ws_;
  const WsUrl& url_;
  const std::string& address_;
  const WsTransportOptions& options_;
  const AwaitRule* rule_;
};

Result<std::optional<WorkerToCoordinator>> exchange(const WsUrl& url, const std::string& address,
                                                    const std::string& text, const WsTransportOptions& options,
                                                    const AwaitRule* rule) {
  return ws_client::with_stream(url, options.ca_file, [&](asio::io_context& ioc, auto& ws) {
    return Exchange(ioc, ws, url, address, options, rule).run(text);
  });
}

// ---------------------------------------------------------------- the download

struct DownloadClock {
  // Measured from when the clock is built, just before the transfer starts; reply_timeout applies
  // from here until the head ends.
  Clock::time_point start = Clock::now();
  // Set when the blank line that ends the head arrives; from then on the body limit applies.
  std::optional<Clock::time_point> head_at;
  std::chrono::milliseconds reply_timeout;
  std::chrono::milliseconds body_timeout;
  // Set when the host interrupts the wait: the transfer is abandoned.
  const std::atomic<bool>* stop = nullptr;
  // Records that on_progress aborted the transfer for a time limit, so fetch can tell a timeout
  // from other curl errors.
  bool expired = false;

  static size_t on_header(char*, size_t size, size_t n, void* ud) noexcept {
    auto* c = static_cast<DownloadClock*>(ud);
    // The blank line ends the head; the body's own time starts there.
    if (size * n <= 2) c->head_at = Clock::now();
    // Returning anything but the full size would make curl abort the transfer.
    return size * n;
  }
  static int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* c = static_cast<DownloadClock*>(ud);
    const Clock::time_point now = Clock::now();
    // Before the head, the whole time since start counts against reply_timeout; after it, only the
    // time since head_at counts against body_timeout. With 30 s limits and a head at 5 s, the body
    // may run until 35 s.
    c->expired = c->head_at ? now - *c->head_at > c->body_timeout : now - c->start > c->reply_timeout;
    // A non-zero return aborts the transfer; stop is always set by fetch, so the load never
    // touches null.
    return c->expired || c->stop->load() ? 1 : 0;
  }
};

// One blocking GET on a handle of its own. `shown_url` is the URL quoted in
// texts (its token replaced).
Result<Value> fetch(const std::string& url, const std::string& shown_url, const WsTransportOptions& options,
                    const std::atomic<bool>& stop) {
  // Each fetch uses its own handle, so concurrent downloads share no curl state.
  CURL* h = core::curl_handle();
  if (h == nullptr) return VelaError::other("HTTP download: cannot create an HTTP handle");
  char errbuf[CURL_ERROR_SIZE] = {0};
  core::CurlBodySink sink{h, {}};
  DownloadClock clock{Clock::now(), std::nullopt, options.download_reply_timeout, options.download_body_timeout,
                      &stop};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Only http and https are allowed, including on any redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which matters when the transfer runs off the
  // main thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  // The connect phase shares the reply limit, so it alone cannot exceed the wait for the head.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.download_reply_timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &core::CurlBodySink::write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &DownloadClock::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &clock);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &DownloadClock::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &clock);
  // Turns on the progress callback; without it neither the time limits nor the stop flag would be
  // checked.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(h);
  // The handle is freed before the result is examined; errbuf is a local array, so it stays
  // readable afterwards.
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) {
    // A failure after the head began is reported as a body read; one before it quotes the shown
    // URL, which has the token hidden.
    if (clock.head_at) {
      const std::string why = clock.expired ? "timed out reading the body after " +
                                                  std::to_string(options.download_body_timeout.count()) + " ms"
                                            : core::curl_error_text(rc, errbuf);
      return VelaError::other("read response: " + why);
    }
    const std::string why = clock.expired ? "no reply within " +
                                                std::to_string(options.download_reply_timeout.count()) + " ms"
                                          : core::curl_error_text(rc, errbuf);
    return VelaError::other("HTTP download: error sending request for url (" + shown_url + "): " + why);
  }
  // The body is the stored form of a Value; failing to decode it is a deserialize error, not a
  // transfer error.
  auto value = Value::from_stored(sink.body);
  if (!value) return VelaError::other("deserialize: " + value.error());
  return std::move(*value);
}

VelaError redacted(const VelaError& e, const std::optional<std::string>& token) {
  return VelaError::other(redact_token(e.text(), token));
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string encode_query_value(std::string_view value) { return core::s3::uri_encode(value, false); }

std::string http_base_address(std::string_view address) {
  std::string base = core::text::replace_all(address, "ws://", "http://");
  return core::text::replace_all(base, "wss://", "https://");
}

std::string redact_token(std::string text, const std::optional<std::string>& token) {
  if (!token || token->empty()) return text;
  static constexpr std::string_view kName = "token=";
  const std::string encoded = encode_query_value(*token);
  std::string out;
  size_t from = 0;
  // The search restarts one past each match, or right after each replaced value because of the
  // line that resets at.
  for (size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at + 1)) {
    // Only a query member: at the start of a query string or after its '?'
    // or '&'. The same letters elsewhere are left alone.
    if (at != 0 && text[at - 1] != '?' && text[at - 1] != '&') continue;
    const size_t value = at + kName.size();
    // The token as given or as encoded (the longer when both stand there),
    // else whatever value the member has.
    size_t len = 0;
    // Both the raw and the percent-encoded form are tried, and the longer one that matches wins.
    for (const std::string* form : {&*token, &encoded})
      if (form->size() > len && text.compare(value, form->size(), *form) == 0) len = form->size();
    if (len == 0) {
      // When neither form matches, the value runs to the next delimiter or to the end of the text.
      const size_t end = text.find_first_of("&# \t\r\n\"'()<>", value);
      len = (end == std::string::npos ? text.size() : end) - value;
    }
    // An empty value ("token=&") is left as it stands.
    if (len == 0) continue;
    out.append(text, from, value - from);
    out += kRedacted;
    from = value + len;
    // Resetting at here makes the next search begin just past the replaced value.
    at = from - 1;
  }
  // Nothing was replaced: from is still 0, because any replacement moves it past "token=".
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

// ---------------------------------------------------------------- WsTransport

WsTransport::WsTransport(std::string address, std::optional<std::string> token, WsTransportOptions options)
    : address_(std::move(address)), token_(std::move(token)), options_(std::move(options)) {}

// Takes the token text ready-made, so the same builder serves the real URL and the one shown in
// errors.
std::string WsTransport::ws_url_with(std::string_view token_text) const {
  if (!token_) return address_ + "/ws";
  return address_ + "/ws?token=" + std::string(token_text);
}

std::string WsTransport::download_url_with(std::string_view ref_json, std::string_view token_text) const {
  std::string url = http_base_address(address_) + "/download?ref=" + encode_query_value(ref_json);
  if (token_) url += "&token=" + std::string(token_text);
  return url;
}

// When there is no token, the empty text passed here is never used.
std::string WsTransport::ws_url() const { return ws_url_with(token_ ? encode_query_value(*token_) : ""); }

std::string WsTransport::download_url(std::string_view ref_json) const {
  return download_url_with(ref_json, token_ ? encode_query_value(*token_) : "");
}

Result<WorkerToCoordinator> WsTransport::send_msg(const CoordinatorToWorker& msg) const {
  // A default rule: wanted is empty, so the first readable message is the answer.
  static const AwaitRule first_message;
  return send_msg(msg, first_message);
}

Result<WorkerToCoordinator> WsTransport::send_msg(const CoordinatorToWorker& msg, const AwaitRule& rule) const {
  VELA_ASSIGN_OR_RETURN(std::optional<WorkerToCoordinator> reply, send_with(msg, &rule));
  // With a non-null rule, run returns either an error or a message, so the optional holds a value
  // here.
  return std::move(*reply);
}

core::Status WsTransport::send_only(const CoordinatorToWorker& msg) const {
  VELA_TRY(send_with(msg, nullptr));
  return {};
}

Result<std::optional<WorkerToCoordinator>> WsTransport::send_with(const CoordinatorToWorker& msg,
                                                                  const AwaitRule* rule) const {
  auto url = ws_client::parse_ws_url(ws_url());
  // The parser's error may quote the URL, token included, so it is redacted too.
  if (!url) return VelaError::other("WS connect: " + redact_token(url.error(), token_));
  const std::string text = msg.to_json();
  Result<std::optional<WorkerToCoordinator>> out = VelaError::other(std::string(kClosedWithoutResponse));
  {
    // Only the exchange runs inside the blocking region; building the URL and the JSON stays
    // outside it.
    runtime::BlockingRegion waiting;
    out = exchange(*url, address_, text, options_, rule);
  }
  // Every error from the exchange passes through redaction before it is returned.
  if (!out) return redacted(out.error(), token_);
  return out;
}

Result<Value> WsTransport::resolve_output(const protocol::OutputDelivery& output) const {
  if (const auto* inline_value = output.as<protocol::OutputDelivery::Inline>()) return inline_value->value;
  // Any output that is not inline is taken to be a reference.
  return download(output.as<protocol::OutputDelivery::Reference>()->data_ref);
}

Result<Value> WsTransport::download(const core::DataRef& ref) const {
  const std::string ref_json = ref.to_json();
  const std::string url = download_url(ref_json);
  // The same URL with "***" in the token's place, quoted only in error texts.
  const std::string shown = download_url_with(ref_json, kRedacted);
  // Kept only if nothing below assigns out.
  Result<Value> out = VelaError::other("download thread panicked");
  {
    runtime::BlockingRegion waiting;
    try {
      // Exceptions from fetch are caught inside the callback and become its result; a non-empty
      // return means the host interrupted, and that error replaces out.
      auto interrupted = runtime::run_interruptibly([&](const std::atomic<bool>& stop) {
        try {
          out = fetch(url, shown, options_, stop);
        } catch (...) {
          out = VelaError::other("download thread panicked");
        }
      });
      if (interrupted) out = std::move(*interrupted);
    } catch (const std::system_error& e) {
      out = VelaError::other(std::string("download thread: ") + e.what());
    }
  }
  if (!out) return redacted(out.error(), token_);
  return out;
}

Result<runtime::RemoteOutput> WsTransport::execute(const compiler::ExecutionPlan& plan,
                                                   const runtime::FilterLibrary& /*library*/, const Value& input,
                                                   const std::optional<Value>& y, bool train) const {
  protocol::SerializedPlan shipped;
  shipped.plan_id = core::timestamp_id("remote");
  shipped.plan = plan;
  shipped.input = protocol::InputSource::inline_value(input);
  // Training ships y in fit mode; otherwise the plan runs forward only.
  shipped.mode = train ? protocol::ExecutionMode::fit(y, std::nullopt) : protocol::ExecutionMode::forward();
  VELA_ASSIGN_OR_RETURN(WorkerToCoordinator reply,
                        send_msg(CoordinatorToWorker::AssignPlan{std::move(shipped)}));
  const auto* result = reply.get_if<WorkerToCoordinator::PlanResult>();
  // Any other reply variant is an error that quotes the reply, cut to the shown length.
  if (result == nullptr) return VelaError::other("expected PlanResult, got: " + shown(reply));
  if (const auto* failed = result->result.as_failed()) return VelaError::other("remote: " + failed->error);
  const auto* success = result->result.as_success();
  // A reference output costs a second request: a download from the worker's store.
  VELA_ASSIGN_OR_RETURN(Value output, resolve_output(success->output));
  return runtime::RemoteOutput{std::move(output), success->states};
}

Result<core::StateMap> WsTransport::get_state(const std::vector<std::string>& node_ids) const {
  VELA_ASSIGN_OR_RETURN(WorkerToCoordinator reply, send_msg(CoordinatorToWorker::GetState{"", node_ids}));
  auto* result = reply.get_if<WorkerToCoordinator::StateResult>();
  if (result == nullptr) return VelaError::other("expected StateResult, got: " + shown(reply));
  return std::move(result->states);
}

core::Status WsTransport::set_state(const core::StateMap& states) const {
  // Only an error matters here; whatever message answers is discarded.
  VELA_TRY(send_msg(CoordinatorToWorker::SetState{"", states}));
  return {};
}

Result<core::StateMap> WsTransport::get_gradients(const std::vector<std::string>& node_ids) const {
  VELA_ASSIGN_OR_RETURN(WorkerToCoordinator reply, send_msg(CoordinatorToWorker::GetGradients{"", node_ids}));
  auto* result = reply.get_if<WorkerToCoordinator::GradientsResult>();
  if (result == nullptr) return VelaError::other("expected GradientsResult, got: " + shown(reply));
  return std::move(result->gradients);
}

core::Status WsTransport::apply_gradients(const core::StateMap& gradients) const {
  // As with set_state, any readable reply counts as success.
  VELA_TRY(send_msg(CoordinatorToWorker::ApplyGradients{"", gradients}));
  return {};
}

}  // namespace vela::worker
