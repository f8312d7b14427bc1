#include "python/graph_remote.h"

#include <boost/beast/http/status.hpp>

#include <atomic>
#include <exception>
#include <optional>
#include <system_error>

#include "compiler/compiler.h"
#include "core/cache_key.h"
#include "core/curl_support.h"
#include "core/s3_store.h"
#include "core/text.h"
#include "core/util.h"
#include "protocol/message.h"
#include "python/capture.h"
#include "python/convert.h"
#include "python/filter_bridge.h"
#include "runtime/executor.h"
#include "worker/ws_client.h"
#include "worker/ws_transport.h"

namespace vela::python {

using core::Result;
using core::Value;
using core::VelaError;
using protocol::CoordinatorToWorker;
using protocol::InputSource;
using protocol::WorkerToCoordinator;

namespace {

// ---------------------------------------------------------------- addresses

// The host part of a "ws://host:port/..." address, brackets removed.
std::string host_of(std::string_view address) {
  const size_t sep = address.find("://");
  std::string_view rest = sep == std::string_view::npos ? address : address.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.rfind(':')));
}

// A worker reached through a loopback address shares this machine's files.
bool on_this_machine(std::string_view address) {
  const std::string host = core::text::to_lower(host_of(address));
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// A worker reads references from its local store only: a directory of this
// machine's is out of its reach when it runs on another machine, and an
// object store always is.
bool worker_reads_store(const core::DataStore& store, std::string_view address) {
  if (dynamic_cast<const core::LocalDataStore*>(&store) == nullptr) return false;
  return on_this_machine(address);
}

worker::WsTransport transport_for(const WorkerEntry& w) { return worker::WsTransport(w.address, w.token); }

// ---------------------------------------------------------------- transfers

Result<core::DataRef> http_upload(const WorkerEntry& w, const std::string& body, std::string_view content_type,
                                  const std::atomic<bool>& stop) {
  const std::string base = worker::http_base_address(w.address) + "/upload";
  const bool has = w.token.has_value();
  HttpRequest req;
  req.url = with_token(base, has ? worker::encode_query_value(*w.token) : "", has);
  req.shown_url = with_token(base, "***", has);
  req.post_body = body;
  req.content_type = std::string(content_type);
  req.stop = &stop;
  auto reply = http_request(req);
  if (!reply) return VelaError::other("HTTP upload: " + worker::redact_token(reply.error(), w.token));
  if (reply->status < 200 || reply->status > 299) {
    return VelaError::other("HTTP upload failed: " + status_line(reply->status));
  }
  auto ref = core::DataRef::from_json(reply->body);
  if (!ref) return VelaError::other("parse upload response: " + ref.error());
  return std::move(*ref);
}

Result<Value> http_download(const WorkerEntry& w, const std::string& ref_json, const std::atomic<bool>& stop) {
  const std::string base =
      worker::http_base_address(w.address) + "/download?ref=" + worker::encode_query_value(ref_json);
  const bool has = w.token.has_value();
  HttpRequest req;
  req.url = with_token(base, has ? worker::encode_query_value(*w.token) : "", has);
  req.shown_url = with_token(base, "***", has);
  req.stop = &stop;
  // The worker ends a connection that reads nothing for a while, a
  // download's included: a driver paused that long loses the result.
  req.cut_short_note = worker::ws_client::closed_while_receiving("the result");
  auto reply = http_request(req);
  if (!reply) return VelaError::other("HTTP download: " + worker::redact_token(reply.error(), w.token));
  if (reply->status < 200 || reply->status > 299) {
    return VelaError::other("HTTP download failed: " + status_line(reply->status));
  }
  auto v = Value::from_stored(reply->body);
  if (!v) return VelaError::other("deserialize download: " + v.error());
  return std::move(*v);
}

Result<Value> resolve_output(const protocol::OutputDelivery& output, const WorkerEntry& w) {
  if (const auto* in = output.as<protocol::OutputDelivery::Inline>()) return in->value;
  const std::string ref_json = output.as<protocol::OutputDelivery::Reference>()->data_ref.to_json();
  return on_own_thread<Value>("HTTP download thread panicked", "HTTP download",
                              [&](const std::atomic<bool>& stop) { return http_download(w, ref_json, stop); });
}

}  // namespace

// ---------------------------------------------------------------- choices

core::Result<WorkerEntry> choose_worker(const PyGraph& g) {
  std::string target = "default";
  for (const core::Node& n : g.graph.nodes()) {
    if (n.target) {
      target = *n.target;
      break;
    }
  }
  if (g.workers.empty()) return VelaError::other("no workers available");
  if (target != "default") {
    for (const WorkerEntry& w : g.workers) {
      for (const std::string& tag : w.tags) {
        if (tag == target) return w;
      }
    }
  }
  return g.workers.front();
}

namespace {

// The filter as it is when the plan is sent, so that a setting changed since
// `node` reaches the worker as it does the fit in process.
Result<std::vector<uint8_t>> pickled_now(const PyGraph& g, const std::string& id) {
  const core::FilterPtr filter = g.library.get(id);
  const auto* bridge = dynamic_cast<const PyFilterBridge*>(filter.get());
  if (bridge == nullptr) return VelaError::other("filter not found: " + id);
  return with_gil([&]() -> Result<std::vector<uint8_t>> {
    try {
      return cloudpickled(bridge->object());
    } catch (const PyErrorSet&) {
      return VelaError::other("cannot pickle the filter of node `" + id + "`: " + take_exception_text());
    }
  });
}

}  // namespace

Result<std::vector<protocol::SerializedFilter>> serialized_filters(const PyGraph& g) {
  std::vector<protocol::SerializedFilter> out;
  for (const core::Node& n : g.graph.nodes()) {
    auto p = g.payloads.find(n.id);
    if (p == g.payloads.end()) continue;
    protocol::SerializedFilter f;
    f.node_id = n.id;
    VELA_ASSIGN_OR_RETURN(f.pickled_filter, pickled_now(g, n.id));
    if (auto state = g.library.get_state(n.id)) {
      VELA_ASSIGN_OR_RETURN(f.state, state_for_worker(*state));
    }
    f.requirements = p->second.requirements;
    auto s = g.stateful.find(n.id);
    f.trainable = s == g.stateful.end() || s->second;
    out.push_back(std::move(f));
  }
  return out;
}

bool has_local_node(const PyGraph& g) {
  for (const core::Node& n : g.graph.nodes()) {
    if (n.target && *n.target == "local") return true;
  }
  return false;
}

core::Result<InputSource> input_for(const PyGraph& g, const WorkerEntry& worker, const Value& x) {
  // JSON text, or MessagePack for NaN and the infinities, which have no JSON
  // form: the upload route and the stores read both.
  const bool finite = x.all_finite();
  const std::string body = x.to_stored();
  if (g.data_store) {
    // The input is kept in the graph's store either way; the reference is
    // sent only where the worker can follow it, otherwise it would run on
    // nothing, and the input travels as if there were no store.
    // A local store writes the bytes made above rather than making them again;
    // a put over the network ends at Ctrl-C as the other transfers do.
    const auto* local = dynamic_cast<const core::LocalDataStore*>(g.data_store.get());
    VELA_ASSIGN_OR_RETURN(core::DataRef ref,
                          local != nullptr ? local->put_stored(body)
                                           : on_own_thread<core::DataRef>(
                                                 "data store put thread panicked", "data store put",
                                                 [&](const std::atomic<bool>& stop) {
                                                   core::CurlStopScope stopped_by(stop);
                                                   return g.data_store->put(core::CacheKey::hash_data(body), x);
                                                 }));
    if (worker_reads_store(*g.data_store, worker.address)) return InputSource::reference(std::move(ref));
  }
  // Inline only as text: an input JSON cannot carry is uploaded, whatever
  // its size.
  if (finite && body.size() < kInlineLimit) return InputSource::inline_value(x);
  const std::string_view type = finite ? "application/json" : "application/msgpack";
  VELA_ASSIGN_OR_RETURN(core::DataRef ref,
                        on_own_thread<core::DataRef>(
                            "HTTP upload thread panicked", "HTTP upload",
                            [&](const std::atomic<bool>& stop) { return http_upload(worker, body, type, stop); }));
  return InputSource::reference(std::move(ref));
}

// ---------------------------------------------------------------- dispatch

core::Result<std::pair<Value, core::StateMap>> dispatch_to_worker(const PyGraph& g, const Value& x,
                                                                  protocol::ExecutionMode mode) {
  const compiler::CompileMode compile_mode = mode.as_fit() != nullptr ? compiler::CompileMode::NoCache
                                                                      : compiler::CompileMode::Inference;
  VELA_ASSIGN_OR_RETURN(compiler::CompileResult compiled,
                        compiler::compile(g.graph, g.library, compile_mode, g.cache.get()));
  // The worker walks the plan as one chain; a joined graph would run there on
  // the wrong inputs and still report success.
  VELA_TRY(compiler::check_chain(g.graph, "a fit or forward on a worker",
                                 "run it in process by giving a node the target \"local\""));
  VELA_ASSIGN_OR_RETURN(WorkerEntry worker, choose_worker(g));

  protocol::SerializedPlan plan;
  VELA_ASSIGN_OR_RETURN(plan.filters, serialized_filters(g));
  VELA_ASSIGN_OR_RETURN(InputSource input, input_for(g, worker, x));
  plan.input = std::move(input);
  plan.plan_id = core::timestamp_id("remote_plan");
  plan.plan = std::move(compiled.plan);
  plan.mode = std::move(mode);

  static const worker::AwaitRule until_result{
      [](const WorkerToCoordinator& m) { return m.get_if<WorkerToCoordinator::PlanResult>() != nullptr; },
      "worker closed without result", "the result"};
  VELA_ASSIGN_OR_RETURN(WorkerToCoordinator reply, transport_for(worker).send_msg(
                                                       CoordinatorToWorker::AssignPlan{std::move(plan)}, until_result));
  const auto& result = reply.get_if<WorkerToCoordinator::PlanResult>()->result;
  if (const auto* failed = result.as_failed()) return VelaError::other("remote: " + failed->error);
  const auto* success = result.as_success();
  VELA_ASSIGN_OR_RETURN(Value output, resolve_output(success->output, worker));
  return std::make_pair(std::move(output), success->states);
}

core::Result<Value> worker_output(const PyGraph& g, Value output) {
  // A plan on a worker is a chain: its one leaf gives the output.
  const std::vector<std::string_view> leaves = g.graph.leaves();
  return worker_result(std::move(output), leaves.empty() ? "" : leaves.front());
}

runtime::TransportPtr make_transport(const PyGraph& g) {
  if (g.workers.empty()) return nullptr;
  return std::make_shared<worker::WsTransport>(g.workers.front().address, g.workers.front().token);
}

core::Status send_shutdown(const std::string& address, const std::optional<std::string>& token,
                           const std::string& reason) {
  return worker::WsTransport(address, token).send_only(CoordinatorToWorker::Shutdown{reason});
}

// ---------------------------------------------------------------- HTTP

std::string status_line(long status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::to_string(status) + " " + (reason == "<unknown-status>" ? "<unknown status code>" : std::string(reason));
}

std::string with_token(std::string url, std::string_view token_text, bool has_token) {
  if (!has_token) return url;
  url += url.find('?') == std::string::npos ? "?token=" : "&token=";
  url += token_text;
  return url;
}

core::Result<HttpReply, std::string> http_request(const HttpRequest& req) {
  CURL* h = core::curl_handle();
  CURLM* multi = curl_multi_init();
  if (h == nullptr || multi == nullptr) {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (h != nullptr) curl_easy_cleanup(h);
    return std::string("cannot create an HTTP handle");
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  core::CurlBodySink sink{h, {}};
  if (req.max_body) sink.limit = *req.max_body;
  curl_slist* headers = nullptr;
  if (req.content_type) headers = curl_slist_append(headers, ("Content-Type: " + *req.content_type).c_str());
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &core::CurlBodySink::write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.total_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout->count()));
  // A peer silent, or trickling, for the stall time ends the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, core::kCurlStallFloor);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(req.stall_timeout).count()));
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (req.post_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.post_body->size()));
  }
  // A set stop flag ends the transfer soon after, stalled or not.
  std::optional<core::CurlStopScope> stopped_by;
  if (req.stop != nullptr) stopped_by.emplace(*req.stop);
  const CURLcode rc = core::curl_perform(multi, h);
  stopped_by.reset();
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);  // 0 until a head arrived
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(h);
  if (sink.over) {
    return "the answer from " + req.shown_url + " is longer than " + std::to_string(sink.limit) + " bytes";
  }
  if (rc != CURLE_OK) {
    std::string text = "error sending request for url (" + req.shown_url + "): " + core::curl_error_text(rc, errbuf);
    if (req.cut_short_note && status != 0 && rc != CURLE_ABORTED_BY_CALLBACK) text += "; " + *req.cut_short_note;
    return text;
  }
  return HttpReply{status, std::move(sink.body)};
}

}  // namespace vela::python
