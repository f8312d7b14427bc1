// The client transport against stand-ins for a worker on 127.0.0.1: a stub
// that speaks WebSocket on "/ws" (a script per test) and plain HTTP on
// "/download", over TCP or TLS; then one served worker. Every wait in these
// tests is bounded by the transport's own time limits, and the stub shuts
// its sockets down when it goes.
#include "worker/ws_transport.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "compiler/plan.h"
#include "core/data_ref.h"
#include "core/value.h"
#include "hang_bound.h"
#include "protocol/message.h"
#include "runtime/executor.h"
#include "tool_support.h"
#include "worker/server.h"
#include "worker/ws_client.h"
#include "ws_stub_support.h"

namespace vela::worker {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using core::Value;
using protocol::CoordinatorToWorker;
using protocol::WorkerToCoordinator;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::hang_limits;
using testing_support::HttpAnswer;
using testing_support::Peer;
using testing_support::Script;
using testing_support::Stub;
using Clock = std::chrono::steady_clock;
using vela::testing_support::kHang;
using vela::testing_support::within_hang;

constexpr std::string_view kSpecialToken = "a+b&c%d #e/=?\xc3\xa9";
constexpr std::string_view kClosedMidAnswer =
    "the connection closed while the response was being received; the worker ends a connection that reads nothing "
    "for 30 s, and for 1 s once it stops";

std::string reply_text(WorkerToCoordinator msg) { return msg.to_json(); }

WorkerToCoordinator plan_result(protocol::PlanResult r) {
  return WorkerToCoordinator::PlanResult{"w1", "p1", std::move(r)};
}

// Answers the request with `replies` in order, then waits for the client
// to close; what it read is kept in `request`, the close code in `close`.
struct Recorded {
  std::mutex mu;
  std::string request;
  std::optional<int> close;
};
Script answer_with(std::vector<std::string> replies, std::shared_ptr<Recorded> rec = nullptr) {
  return [replies = std::move(replies), rec](Peer& p) {
    auto request = p.read();
    if (rec && request) {
      std::lock_guard<std::mutex> lock(rec->mu);
      rec->request = *request;
    }
    for (const auto& r : replies) p.text(r);
    auto code = p.close_code();
    if (rec) {
      std::lock_guard<std::mutex> lock(rec->mu);
      rec->close = code;
    }
  };
}

// Clears proxy settings a developer's shell may carry, so that requests to
// 127.0.0.1 go there directly.
class WsTransportTest : public ::testing::Test {
 protected:
  WsTransportTest() {
    env_.set("NO_PROXY", "127.0.0.1,localhost");
    env_.set("no_proxy", "127.0.0.1,localhost");
  }
  ScopedEnv env_;
};

std::string outcome(const core::Status& s) { return s.ok() ? "ok" : "error: " + s.error().text(); }
template <class T, class F>
std::string outcome(const core::Result<T>& r, F&& show) {
  return r.ok() ? show(*r) : "error: " + r.error().text();
}
std::string show_states(const core::StateMap& m) { return protocol::state_map_debug(m); }

// `want` whole, or its start when it ends in "*".
void expect_matches(const std::string& got, const std::string& want) {
  if (!want.empty() && want.back() == '*') {
    EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// ------------------------------------------------------------ URLs and texts

TEST(WsTransportUrls, TokenEncodedInBothUrls) {
  const std::string ref = R"({"type":"Local","path":"/x y"})";
  const std::string ref_enc = "%7B%22type%22%3A%22Local%22%2C%22path%22%3A%22%2Fx%20y%22%7D";
  struct Case {
    std::string address;
    std::optional<std::string> token;
    std::string ws;
    std::string download;
  };
  const std::vector<Case> cases = {
      {"ws://h:1", std::nullopt, "ws://h:1/ws", "http://h:1/download?ref=" + ref_enc},
      {"ws://h:1", "", "ws://h:1/ws?token=", "http://h:1/download?ref=" + ref_enc + "&token="},
      {"ws://h:1", "s3cr3t-._~", "ws://h:1/ws?token=s3cr3t-._~",
       "http://h:1/download?ref=" + ref_enc + "&token=s3cr3t-._~"},
      {"wss://h", std::string(kSpecialToken), "wss://h/ws?token=a%2Bb%26c%25d%20%23e%2F%3D%3F%C3%A9",
       "https://h/download?ref=" + ref_enc + "&token=a%2Bb%26c%25d%20%23e%2F%3D%3F%C3%A9"},
      // Nothing is trimmed.
      {"ws://h:1/", std::nullopt, "ws://h:1//ws", "http://h:1//download?ref=" + ref_enc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.token.value_or("<none>"));
    WsTransport t(c.address, c.token);
    EXPECT_EQ(t.ws_url(), c.ws);
    EXPECT_EQ(t.download_url(ref), c.download);
  }
  // What the worker's own query reader makes of the encoded token.
  auto params = read_ws_params("token=" + encode_query_value(kSpecialToken));
  ASSERT_TRUE(params.ok());
  EXPECT_EQ(params->token, std::string(kSpecialToken));
}

TEST(WsTransportUrls, HttpBaseAndRedaction) {
  EXPECT_EQ(http_base_address("ws://h:1"), "http://h:1");
  EXPECT_EQ(http_base_address("wss://h:1"), "https://h:1");
  EXPECT_EQ(http_base_address("tcp://h:1"), "tcp://h:1");

  struct Case {
    std::string text;
    std::optional<std::string> token;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"url (http://h/download?ref=r&token=tok1)", "tok1", "url (http://h/download?ref=r&token=***)"},
      // only query members are hidden: the same letters elsewhere stay
      {"token=a%2Bb and a+b", "a+b", "token=*** and a+b"},
      {"worker closed without result", "k", "worker closed without result"},
      {"ws://k:1/ws?token=k failed: token=k", "k", "ws://k:1/ws?token=*** failed: token=k"},
      // as given (even holding a delimiter), as encoded, or any other value
      {"ws://h/ws?token=a&b&x=1", "a&b", "ws://h/ws?token=***&x=1"},
      {"ws://h/ws?x=1&token=a%26b#f", "a&b", "ws://h/ws?x=1&token=***#f"},
      {"(http://h/ws?token=other) and ?token=", "a&b", "(http://h/ws?token=***) and ?token="},
      {"nothing to hide", std::nullopt, "nothing to hide"},
      {"an empty token hides nothing", "", "an empty token hides nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_token(c.text, c.token), c.want);
}

TEST_F(WsTransportTest, BadAddressesFailToConnect) {
  struct Case {
    std::string address;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1", "WS connect: URL error: URL scheme not supported"},
      {"ws://:80", "WS connect: URL error: No host name in the URL"},
      {"127.0.0.1:1", "WS connect: HTTP format error: invalid URL, no scheme"},
      {"ws://127.0.0.1:99999", "WS connect: HTTP format error: invalid port"},
      {"ws://127.0.0.1 :1", "WS connect: HTTP format error: invalid character in the URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = WsTransport(c.address, std::nullopt, hang_limits()).send_msg(CoordinatorToWorker::Ping{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().kind(), core::VelaError::Kind::Other);
  }
}

// ------------------------------------------------------------ operations

TEST_F(WsTransportTest, EveryOperationSendsItsMessageAndTakesItsReply) {
  const Value out = Value::tensor({1.5, 2.5}, {2});
  const core::StateMap states = {{"a", Value::tensor({7}, {1})}, {"b", Value()}};
  const std::string registered = reply_text(WorkerToCoordinator::Register{"w9", {}});
  using Call = std::function<std::string(const WsTransport&)>;
  const compiler::ExecutionPlan plan = compiler::ExecutionPlan::execute("n1");
  struct Case {
    std::string name;
    Call call;
    std::string reply;
    std::string want_request;  // the request's JSON, or a prefix ending in "*"
    std::string want;
  };
  auto run = [&](bool train, std::optional<Value> y) -> Call {
    return [&plan, train, y](const WsTransport& t) {
      return outcome(t.execute(plan, runtime::FilterLibrary(), Value::tensor({3}, {1}), y, train),
                     [](const runtime::RemoteOutput& o) { return o.output.to_json() + " " + show_states(o.states); });
    };
  };
  const std::string success = reply_text(plan_result(protocol::PlanResult::success(
      protocol::OutputDelivery::inline_value(out), 4, states)));
  const std::vector<Case> cases = {
      {"forward", run(false, std::nullopt), success, R"({"type":"AssignPlan","plan":{"plan_id":"remote_*)",
       out.to_json() + " " + show_states(states)},
      {"fit with labels", run(true, Value::tensor({1}, {1})), success, "*", out.to_json() + " " + show_states(states)},
      {"failed plan", run(false, std::nullopt),
       reply_text(plan_result(protocol::PlanResult::failed("boom at node `n1`", 2))), "*",
       "error: remote: boom at node `n1`"},
      {"other message for a plan", run(false, std::nullopt), registered, "*",
       "error: expected PlanResult, got: " + WorkerToCoordinator(WorkerToCoordinator::Register{"w9", {}}).debug()},
      {"execute_node", [](const WsTransport& t) {
         return outcome(t.execute_node("n1", std::nullopt), [](const Value& v) { return v.to_json(); });
       }, success, "*", out.to_json()},
      {"get_state", [](const WsTransport& t) {
         return outcome(t.get_state({"a", "b"}), show_states);
       }, reply_text(WorkerToCoordinator::StateResult{"w1", "", states}),
       R"({"type":"GetState","plan_id":"","node_ids":["a","b"]})", show_states(states)},
      {"get_state given a plan result", [](const WsTransport& t) {
         return outcome(t.get_state({"a"}), show_states);
       }, success, "*", "error: expected StateResult, got: *"},
      {"set_state takes any message", [&](const WsTransport& t) { return outcome(t.set_state(states)); }, registered,
       R"({"type":"SetState","plan_id":"","states":{"a":)" + states.at("a").to_json() + R"(,"b":{"type":"Empty"}}})",
       "ok"},
      {"get_gradients", [](const WsTransport& t) {
         return outcome(t.get_gradients({"g"}), show_states);
       }, reply_text(WorkerToCoordinator::GradientsResult{"w1", "", states}),
       R"({"type":"GetGradients","plan_id":"","node_ids":["g"]})", show_states(states)},
      {"get_gradients given a state result", [](const WsTransport& t) {
         return outcome(t.get_gradients({"g"}), show_states);
       }, reply_text(WorkerToCoordinator::StateResult{"w1", "", {}}), "*", "error: expected GradientsResult, got: *"},
      {"apply_gradients takes any message", [&](const WsTransport& t) { return outcome(t.apply_gradients(states)); },
       registered, R"({"type":"ApplyGradients","plan_id":"","gradients":*)", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorded>();
    std::string got;
    {
      Stub stub(answer_with({c.reply}, rec));
      got = c.call(WsTransport(stub.ws_address(), stub.token(), hang_limits()));
      EXPECT_EQ(stub.targets(), std::vector<std::string>{"/ws?token=" + stub.token()});
    }
    expect_matches(got, c.want);
    std::lock_guard<std::mutex> lock(rec->mu);
    ASSERT_TRUE(CoordinatorToWorker::from_json(rec->request).ok()) << rec->request;
    expect_matches(rec->request, c.want_request);
    // An answered request ends with a close frame that carries no code.
    EXPECT_EQ(rec->close, 0);
  }
}

TEST_F(WsTransportTest, ShippedPlanCarriesTheInputModeAndNoFilters) {
  struct Case {
    bool train;
    std::optional<Value> y;
    protocol::ExecutionMode mode;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, protocol::ExecutionMode::forward()},
      {true, std::nullopt, protocol::ExecutionMode::fit(std::nullopt, std::nullopt)},
      {true, Value::tensor({0, 1}, {2}), protocol::ExecutionMode::fit(Value::tensor({0, 1}, {2}), std::nullopt)},
  };
  const compiler::ExecutionPlan plan = compiler::ExecutionPlan::execute("n1");
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorded>();
    {
      Stub stub(answer_with({reply_text(plan_result(protocol::PlanResult::success(
                                protocol::OutputDelivery::inline_value(Value()), 1)))},
                            rec));
      auto r = WsTransport(stub.ws_address(), stub.token(), hang_limits())
                   .execute(plan, runtime::FilterLibrary(), Value::tensor({3, 4}, {1, 2}), c.y, c.train);
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
    std::lock_guard<std::mutex> lock(rec->mu);
    auto msg = CoordinatorToWorker::from_json(rec->request);
    ASSERT_TRUE(msg.ok()) << msg.error();
    const auto* assign = msg->get_if<CoordinatorToWorker::AssignPlan>();
    ASSERT_NE(assign, nullptr);
    const protocol::SerializedPlan& sp = assign->plan;
    EXPECT_EQ(sp.plan_id.rfind("remote_", 0), 0u) << sp.plan_id;
    EXPECT_EQ(sp.plan, plan);
    ASSERT_TRUE(sp.input.has_value());
    EXPECT_EQ(*sp.input, protocol::InputSource::inline_value(Value::tensor({3, 4}, {1, 2})));
    EXPECT_TRUE(sp.filters.empty());
    EXPECT_EQ(sp.mode, c.mode);
    EXPECT_EQ(sp.metadata, core::Doc::object());
  }
}

TEST_F(WsTransportTest, ConcurrentCallsOnOneTransportAreIndependent) {
  // Each connection gets the node id it asked for back as its output, after
  // a pause that keeps the calls overlapping.
  Stub stub([](Peer& p) {
    auto request = p.read();
    if (!request) return;
    auto msg = CoordinatorToWorker::from_json(*request);
    if (!msg) return;
    const auto& plan = msg->get_if<CoordinatorToWorker::AssignPlan>()->plan.plan;
    std::this_thread::sleep_for(50ms);
    p.text(reply_text(plan_result(protocol::PlanResult::success(
        protocol::OutputDelivery::inline_value(Value::json(core::Doc::str(plan.to_json()))), 1))));
    p.close_code();
  });
  // Another process's probe on the shared machine is no call of the test's,
  // and neither is its upgrade (a web page's, with an Origin of its own) or
  // download without the stub's token: refused, and not recorded.
  EXPECT_EQ(testing_support::stray_probe(stub.port()), "HTTP/1.1 404 Not Found");
  const std::string upgrade =
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: http://page.example\r\n\r\n";
  for (const std::string& head :
       {"GET /ws" + upgrade, "GET /ws?token=guessed" + upgrade, "GET /ws?token=" + stub.token() + "&token=x" + upgrade,
        std::string("GET /download?ref=r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")})
    EXPECT_EQ(testing_support::stray_request(stub.port(), head), "HTTP/1.1 401 Unauthorized") << head;
  const WsTransport t(stub.ws_address(), stub.token(), hang_limits());
  constexpr int kCalls = 8;
  std::vector<std::string> got(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      auto r = t.execute_node("n" + std::to_string(i), std::nullopt);
      got[i] = r.ok() ? r->doc().as_str() : "error: " + r.error().text();
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(got[i], compiler::ExecutionPlan::execute("n" + std::to_string(i)).to_json());
  }
  EXPECT_EQ(stub.targets(), std::vector<std::string>(kCalls, "/ws?token=" + stub.token()));
}

// ------------------------------------------------------------ how a wait ends

TEST_F(WsTransportTest, RepliesThatAreNoMessageAreSkippedOrEndTheWait) {
  const Value out = Value::tensor({1}, {1});
  const std::string success =
      reply_text(plan_result(protocol::PlanResult::success(protocol::OutputDelivery::inline_value(out), 1)));
  // A tensor element that no reader takes: null.
  std::string unreadable = reply_text(plan_result(
      protocol::PlanResult::success(protocol::OutputDelivery::inline_value(Value::tensor({1.5}, {1})), 1)));
  unreadable.replace(unreadable.find("1.5"), 3, "null");
  // No JSON at all: a bare NaN, as JSON's own readers reject it.
  std::string bare_nan = unreadable;
  bare_nan.replace(bare_nan.find("null"), 4, "NaN");
  const std::string not_implemented =
      R"({"error":"get_state/set_state/get_gradients/apply_gradients not yet implemented for SubprocessFilter"})";
  struct Case {
    std::string name;
    Script script;
    std::string want;  // a prefix when it ends in "*"
  };
  const std::vector<Case> cases = {
      {"texts that are no message are skipped",
       answer_with({R"({"type":"Pong"})", R"({"status": "cancel_not_implemented"})", R"({"type":"Nope","error":"x"})",
                    "[]", success}),
       out.to_json()},
      {"a text that is no JSON ends the wait", answer_with({"not json at all", success}),
       "error: invalid response: expected ident at line 1 column 2"},
      {"a result holding a bare NaN", answer_with({bare_nan, success}), "error: invalid response: *"},
      {"pings are answered and skipped",
       [&](Peer& p) {
         p.read();
         p.ping();
         p.text(success);
         p.close_code();
       },
       out.to_json()},
      {"the worker's refusal ends the wait with its text", answer_with({not_implemented, success}),
       "error: get_state/set_state/get_gradients/apply_gradients not yet implemented for SubprocessFilter"},
      {"a refusal of an unreadable request", answer_with({R"({"error":"invalid message: missing field `plan`"})"}),
       "error: invalid message: missing field `plan`"},
      {"a result that does not read", answer_with({unreadable, success}), "error: invalid response: *"},
      {"an array form that does not read", answer_with({R"(["PlanResult","w1"])", success}),
       "error: invalid response: *"},
      {"binary before the answer",
       [&](Peer& p) {
         p.read();
         p.binary("\x01\x02");
         p.text(success);
         p.close_code();
       },
       "error: worker closed without response"},
      {"closed without an answer",
       [](Peer& p) {
         p.read();
         p.close();
       },
       "error: worker closed without response"},
      {"connection dropped without an answer", [](Peer& p) { p.read(); }, "error: worker closed without response"},
      // A text frame of 256 bytes, of which 100 come before the end.
      {"connection dropped in the middle of the answer",
       [](Peer& p) {
         p.read();
         p.raw(std::string("\x81\x7e\x01\x00", 4) + std::string(100, 'x'));
       },
       "error: worker closed without response: " + std::string(kClosedMidAnswer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub stub(c.script);
    // Every limit lies past every wait: what ends a case is the reply, as
    // its text says.
    auto r = WsTransport(stub.ws_address(), stub.token(), hang_limits())
                 .execute(compiler::ExecutionPlan::execute("n1"), runtime::FilterLibrary(), Value(), std::nullopt,
                          false);
    const std::string got = outcome(r, [](const runtime::RemoteOutput& o) { return o.output.to_json(); });
    expect_matches(got, c.want);
  }
}

TEST_F(WsTransportTest, AnAnswerOverTheLimitIsRefusedWith1009) {
  auto rec = std::make_shared<Recorded>();
  {
    Stub huge([rec](Peer& p) {
      p.read();
      // A binary frame declaring 2^40 bytes, and a few of them.
      p.raw(std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00" "abc", 13));
      auto code = p.close_code();
      std::lock_guard<std::mutex> lock(rec->mu);
      rec->close = code;
    });
    auto r = WsTransport(huge.ws_address(), huge.token(), hang_limits()).send_msg(CoordinatorToWorker::Ping{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "worker closed without response");
  }
  std::lock_guard<std::mutex> lock(rec->mu);
  EXPECT_EQ(rec->close, 1009);
}

TEST_F(WsTransportTest, EveryWaitIsBounded) {
  // A worker that takes the request and then neither answers nor reads, so
  // that no ping of the client's is answered either: gone, as far as the
  // client can tell. The token stays out of the text.
  {
    WsTransportOptions o = hang_limits();
    o.silence_limit = 300ms;
    std::promise<void> finished;
    std::shared_future<void> client_done = finished.get_future().share();
    Stub stub([client_done](Peer& p) {
      p.read();
      client_done.wait_for(kHang);
    });
    const auto started = Clock::now();
    auto r = WsTransport(stub.ws_address(), stub.token(), o).send_msg(CoordinatorToWorker::Ping{});
    finished.set_value();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "the worker at " + stub.ws_address() + " has not answered for 300 ms");
    EXPECT_GE(Clock::now() - started, 300ms);
  }
  // A worker that keeps showing signs of life is waited for however long it
  // takes: here its own pings, far more often than the silence limit, until
  // three times that limit have passed.
  {
    constexpr auto kLimit = 2s;
    WsTransportOptions o = hang_limits();
    o.silence_limit = kLimit;
    const auto lively_for = 3 * kLimit;
    Stub stub([lively_for](Peer& p) {
      p.read();
      for (const auto end = Clock::now() + lively_for; Clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
        p.ping();
      }
      p.text(reply_text(plan_result(protocol::PlanResult::success(
          protocol::OutputDelivery::inline_value(Value::tensor({1}, {1})), 1))));
      p.close_code();
    });
    auto r = WsTransport(stub.ws_address(), stub.token(), o).send_msg(CoordinatorToWorker::Ping{});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_NE(r->get_if<protocol::WorkerToCoordinator::PlanResult>(), nullptr);
  }
  // A port that accepts connections but never answers the handshake.
  {
    WsTransportOptions o = hang_limits();
    o.connect_timeout = 300ms;
    asio::io_context ioc;
    tcp::acceptor silent(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto started = Clock::now();
    auto r = WsTransport("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), std::nullopt, o)
                 .send_msg(CoordinatorToWorker::Ping{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "WS connect: IO error: timed out in the WebSocket handshake");
    EXPECT_GE(Clock::now() - started, 300ms);
  }
}

// Only the driver's own waiting counts as the worker's silence: a stall of
// the driver's thread (its process stopped, a laptop asleep) counts as one
// step, and a message that arrived meanwhile is taken, even by a watch that
// then gives up.
TEST_F(WsTransportTest, TheDriversOwnStallIsNotTheWorkersSilence) {
  std::promise<void> finished;
  std::shared_future<void> client_done = finished.get_future().share();
  Stub stub([client_done](Peer& p) {
    p.text("arrived");
    client_done.wait_for(kHang);
  });
  asio::io_context ioc(1);
  ws_client::PlainWs ws(ioc);
  auto url = ws_client::parse_ws_url(stub.ws_address() + "/ws?token=" + stub.token());
  ASSERT_TRUE(url.ok());
  ASSERT_EQ(ws_client::connect(ioc, ws, *url, kHang), std::nullopt);
  ws_client::Watchdog watch(ioc, ws, 1500ms, "ws://w");

  std::this_thread::sleep_for(2500ms);  // the stall; the message arrives
  // What the watch counts from here on is waited here.
  const auto started = Clock::now();
  const auto early = watch();
  EXPECT_FALSE(early) << early->text();

  // Looks without reading in between: once the limit is reached, the watch
  // reads what is waiting before it gives up.
  beast::flat_buffer buf;
  bool read = false;
  ws.async_read(buf, [&](beast::error_code ec, size_t) { read = !ec; });
  std::optional<core::VelaError> stop;
  while (!stop && Clock::now() - started < kHang) {
    std::this_thread::sleep_for(runtime::kInterruptPollPeriod);
    stop = watch();
  }
  finished.set_value();
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->text(), "the worker at ws://w has not answered for 1500 ms");
  // The stall counted one step of at most a second; the rest was waited.
  EXPECT_GE(Clock::now() - started, 400ms);
  EXPECT_TRUE(read);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "arrived");
  ws_client::drop(ws);
  ioc.restart();
  ioc.run_for(1s);
}

// ------------------------------------------------------------ downloads

protocol::OutputDelivery by_reference() {
  return protocol::OutputDelivery::reference(core::DataRef(core::DataRef::Local{"/tmp/vela-uploads-w1/abc"}));
}

TEST_F(WsTransportTest, DownloadsReadTheBodyWhateverTheStatus) {
  const Value v = Value::tensor({1, 2, 3, 4}, {2, 2});
  struct Case {
    std::string name;
    HttpAnswer answer;
    std::string want;  // a prefix when it ends in "*"
  };
  const std::vector<Case> cases = {
      {"a value", {200, v.to_json()}, v.to_json()},
      {"a value under an error status", {500, v.to_json()}, v.to_json()},
      {"an error status with text", {404, "not found"}, "error: deserialize: *"},
      {"an empty body", {401, ""}, "error: deserialize: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub stub(nullptr, [&] { return c.answer; });
    WsTransport t(stub.ws_address(), stub.token(), hang_limits());
    const std::string got = outcome(t.resolve_output(by_reference()), [](const Value& x) { return x.to_json(); });
    expect_matches(got, c.want);
    const std::string ref_json = by_reference().as<protocol::OutputDelivery::Reference>()->data_ref.to_json();
    EXPECT_EQ(stub.targets(),
              std::vector<std::string>{"/download?ref=" + encode_query_value(ref_json) + "&token=" + stub.token()});
  }
  // An inline output never reaches the network.
  WsTransport nowhere("ws://127.0.0.1:1", std::nullopt, hang_limits());
  auto r = nowhere.resolve_output(protocol::OutputDelivery::inline_value(v));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, v);
}

TEST_F(WsTransportTest, PlanOutputByReferenceIsDownloadedWithTheStates) {
  const Value v = Value::tensor({9, 8}, {2});
  const core::StateMap states = {{"n1", Value::tensor({1}, {1})}};
  const std::string reply = reply_text(plan_result(protocol::PlanResult::success(by_reference(), 3, states)));
  Stub stub(answer_with({reply}), [&] { return HttpAnswer{200, v.to_json()}; });
  auto r = WsTransport(stub.ws_address(), stub.token(), hang_limits())
               .execute(compiler::ExecutionPlan::execute("n1"), runtime::FilterLibrary(), Value(), std::nullopt, true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->output, v);
  EXPECT_EQ(r->states, states);
  const auto targets = stub.targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/ws?token=" + stub.token());
  EXPECT_EQ(targets[1].rfind("/download?ref=", 0), 0u);
  EXPECT_TRUE(targets[1].ends_with("&token=" + stub.token())) << targets[1];
}

// The stub answers only when it goes: a download that waited for it would
// hang.
TEST_F(WsTransportTest, DownloadWaitsAreBoundedAndNamed) {
  const Value v = Value::tensor({1, 2, 3, 4, 5, 6}, {6});
  // Each case shortens the limit it tests; the other lies past every wait.
  WsTransportOptions quick_reply = hang_limits();
  quick_reply.download_reply_timeout = 300ms;
  WsTransportOptions quick_body = hang_limits();
  quick_body.download_body_timeout = 300ms;
  struct Case {
    std::string name;
    HttpAnswer answer;
    const WsTransportOptions& options;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"no reply", {200, v.to_json(), 2 * kHang, false}, quick_reply,
       "HTTP download: error sending request for url (http://"},
      {"a body that stalls", {200, v.to_json(), 0ms, true}, quick_body, "read response: timed out reading the body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Stub> stub(std::in_place, nullptr, [&] { return c.answer; });
    const WsTransport t(stub->ws_address(), stub->token(), c.options);
    auto r = within_hang([&] { return t.resolve_output(by_reference()); }, [&] { stub.reset(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().substr(0, c.want_prefix.size()), c.want_prefix) << r.error().text();
  }
}

// ------------------------------------------------------------ the token

TEST_F(WsTransportTest, TokenWithSpecialCharactersArrivesIntact) {
  const Value v = Value::tensor({5}, {1});
  const std::string reply = reply_text(plan_result(protocol::PlanResult::success(by_reference(), 1)));
  const std::string token = testing_support::fresh_token(kSpecialToken);
  Stub stub(answer_with({reply}), [&] { return HttpAnswer{200, v.to_json()}; }, nullptr, token);
  auto r = WsTransport(stub.ws_address(), token, hang_limits())
               .execute(compiler::ExecutionPlan::execute("n1"), runtime::FilterLibrary(), Value(), std::nullopt, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->output, v);
  const auto targets = stub.targets();
  ASSERT_EQ(targets.size(), 2u);
  auto ws = read_ws_params(targets[0].substr(targets[0].find('?') + 1));
  ASSERT_TRUE(ws.ok()) << ws.error();
  EXPECT_EQ(ws->token, token);
  auto dl = read_download_params(targets[1].substr(targets[1].find('?') + 1));
  ASSERT_TRUE(dl.ok()) << dl.error();
  EXPECT_EQ(dl->token, token);
  EXPECT_EQ(dl->ref, by_reference().as<protocol::OutputDelivery::Reference>()->data_ref.to_json());
}

TEST_F(WsTransportTest, ErrorTextsNeverShowTheToken) {
  const std::string token = testing_support::fresh_token("tok-Sekret+/%");
  // A port with nothing behind it: bound and never listened on, so that no
  // other process is given it while the test runs.
  asio::io_context ioc;
  tcp::socket held(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string closed = "ws://127.0.0.1:" + std::to_string(held.local_endpoint().port());
  Stub refusing(nullptr, {}, nullptr, token);  // refuses the upgrade with 401

  std::vector<std::string> texts;
  auto keep = [&](const auto& r) {
    ASSERT_FALSE(r.ok());
    texts.push_back(r.error().text());
  };
  keep(WsTransport(closed, token, hang_limits()).send_msg(CoordinatorToWorker::Ping{}));
  keep(WsTransport(closed, token, hang_limits()).resolve_output(by_reference()));
  keep(WsTransport(refusing.ws_address(), token, hang_limits()).send_msg(CoordinatorToWorker::Ping{}));
  keep(WsTransport("ws://:1", token, hang_limits()).send_msg(CoordinatorToWorker::Ping{}));
  // A worker whose refusal quotes a URL with the token.
  Stub echoing([&](Peer& p) {
    p.read();
    p.text(R"({"error":"bad token in ws://h/ws?token=)" + token + R"("})");
    p.close_code();
  }, {}, nullptr, token);
  keep(WsTransport(echoing.ws_address(), token, hang_limits()).get_state({"a"}));

  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0].rfind("WS connect: IO error: ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1].rfind("HTTP download: error sending request for url (http://127.0.0.1:", 0), 0u) << texts[1];
  EXPECT_NE(texts[1].find("&token=***)"), std::string::npos) << texts[1];
  EXPECT_EQ(texts[2], "WS connect: HTTP error: 401 Unauthorized");
  EXPECT_EQ(texts[4], "bad token in ws://h/ws?token=***");
  for (const auto& t : texts) {
    EXPECT_EQ(t.find("Sekret"), std::string::npos) << t;
  }
}

// ------------------------------------------------------------ TLS

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate for the name `dns`, made afresh.
TestCert make_cert(const std::string& dns) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")},
                            std::pair{NID_subject_alt_name, "DNS:" + dns}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCert c;
  c.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

TEST_F(WsTransportTest, SecureAddressesVerifyTheCertificateAndTheName) {
  const TestCert cert = make_cert("localhost");
  TempDir tmp("vela-ws-tls");
  const auto ca_file = tmp.path() / "ca.pem";
  testing_support::write_text(ca_file, cert.cert_pem);
  ssl::context server_tls(ssl::context::tls_server);
  server_tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  server_tls.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);

  const Value v = Value::tensor({2, 4}, {2});
  const std::string reply = reply_text(plan_result(protocol::PlanResult::success(by_reference(), 1)));
  Stub stub(answer_with({reply}), [&] { return HttpAnswer{200, v.to_json()}; }, &server_tls);
  const std::string port = std::to_string(stub.port());

  WsTransportOptions trusted = hang_limits();
  trusted.ca_file = ca_file;
  // The name the certificate holds, with its issuer trusted: the plan goes
  // over "wss" and its output comes from "https".
  auto ok = WsTransport("wss://localhost:" + port, stub.token(), trusted)
                .execute(compiler::ExecutionPlan::execute("n1"), runtime::FilterLibrary(), Value(), std::nullopt,
                         false);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->output, v);

  struct Case {
    std::string name;
    std::string address;
    WsTransportOptions options;
  };
  const std::vector<Case> refused = {
      {"issuer not trusted", "wss://localhost:" + port, hang_limits()},
      {"another name", "wss://127.0.0.1:" + port, trusted},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = WsTransport(c.address, stub.token(), c.options).send_msg(CoordinatorToWorker::Ping{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind("WS connect: TLS error: ", 0), 0u) << r.error().text();
  }
  // The download checks the same way.
  auto r = WsTransport("wss://localhost:" + port, stub.token(), hang_limits()).resolve_output(by_reference());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("HTTP download: error sending request for url (https://localhost:", 0), 0u)
      << r.error().text();
}

// ------------------------------------------------------------ the host's lock

TEST_F(WsTransportTest, NetworkWaitsGiveUpTheHostLock) {
  const Value v = Value::tensor({1}, {1});
  const std::string reply = reply_text(plan_result(protocol::PlanResult::success(by_reference(), 1)));
  Stub stub(answer_with({reply}), [&] { return HttpAnswer{200, v.to_json()}; });
  testing_support::CountedLockHooks lock;
  auto r = WsTransport(stub.ws_address(), stub.token(), hang_limits()).execute_node("n1", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Once for the exchange, once for the download.
  EXPECT_EQ(lock.released().load(), 2);
  EXPECT_EQ(lock.retaken().load(), 2);
}

// ------------------------------------------------------------ a served worker

TEST_F(WsTransportTest, ServedWorkerAnswersThroughTheTransport) {
  TempDir tmp("vela-ws-served");
  env_.set("TMPDIR", tmp.path().string());
  const std::string token = testing_support::fresh_token(kSpecialToken);
  auto started = Server::start(Worker("w1", testing_support::small_caps()),
                               testing_support::local_serve_config(tmp.path(), token));
  ASSERT_TRUE(started.ok()) << started.error();
  std::unique_ptr<Server> server = std::move(*started);
  const std::string address = "ws://127.0.0.1:" + std::to_string(server->port());

  // The token, special characters and all, is accepted.
  WsTransport t(address, token, hang_limits());
  auto status = t.send_msg(CoordinatorToWorker::StatusRequest{});
  ASSERT_TRUE(status.ok()) << status.error().text();
  const auto* reg = status->get_if<WorkerToCoordinator::Register>();
  ASSERT_NE(reg, nullptr) << status->debug();
  EXPECT_EQ(reg->worker_id, "w1");

  // The worker cannot serve state requests; the call ends with its reason
  // instead of waiting out the silence limit, here longer than any wait.
  WsTransportOptions patient = hang_limits();
  patient.silence_limit = 2 * kHang;
  const WsTransport asking(address, token, patient);
  auto state = within_hang([&] { return asking.get_state({"n1"}); }, [&] { server->stop(); });
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().text(),
            "get_state/set_state/get_gradients/apply_gradients not yet implemented for SubprocessFilter");

  // A wrong token is refused at the handshake.
  auto refused = WsTransport(address, std::string("wrong"), hang_limits()).send_msg(CoordinatorToWorker::StatusRequest{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "WS connect: HTTP error: 401 Unauthorized");
  server->stop();
}

// Answers every forward with `answer`, once the driver's thread is held.
class AnswerWhenHeld final : public core::Filter {
 public:
  explicit AnswerWhenHeld(Value answer) : answer_(std::move(answer)) {}
  core::CacheKey config_hash() const override { return core::CacheKey::hash_data("answer-when-held"); }
  core::Result<Value> fit(const Value&, const std::optional<Value>&) const override { return Value(); }
  core::Result<Value> forward(const Value&, const std::optional<Value>&) const override {
    if (!testing_support::HeldDriver::answer_ready()) return core::VelaError::other("the driver was never held");
    return answer_;
  }
  core::FilterMeta meta() const override { return {}; }

 private:
  Value answer_;
};

// The worker ends a connection whose writes make no progress for its stall
// limit, a result being sent included: a driver kept from reading that long
// while its result arrives loses it, and its error says so and why.
TEST_F(WsTransportTest, AResultLostToTheWorkersStallLimitIsExplained) {
  TempDir tmp("vela-ws-held");
  env_.set("TMPDIR", tmp.path().string());
  const std::string token = testing_support::fresh_token();
  ServeConfig config = testing_support::local_serve_config(tmp.path(), token);
  config.options.write_stall_limit = 500ms;
  auto started = Server::start(Worker("w1", testing_support::small_caps()), std::move(config));
  ASSERT_TRUE(started.ok()) << started.error();
  std::unique_ptr<Server> server = std::move(*started);
  // Inline, and more than the sockets' buffers hold.
  const Value big = Value::json(core::Doc::str(std::string(9 << 20, 'x')));
  {
    std::lock_guard lock(server->state()->worker_mutex);
    server->state()->worker.filter_library().register_filter("big", std::make_shared<AnswerWhenHeld>(big));
  }
  // Held until the worker has let the connection go.
  testing_support::HeldDriver held([&] { return server->state()->connections == 0; });
  auto r = WsTransport("ws://127.0.0.1:" + std::to_string(server->port()), token, hang_limits())
               .execute(compiler::ExecutionPlan::execute("big"), runtime::FilterLibrary(), Value(), std::nullopt,
                        false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "worker closed without response: " + std::string(kClosedMidAnswer));
  server->stop();
}

// The interrupt the host asks for, as the Python module's poll would give it.
std::atomic<bool> g_interrupt{false};
std::optional<core::VelaError> test_interrupt() {
  if (!g_interrupt.load()) return std::nullopt;
  return core::VelaError::other("interrupted: KeyboardInterrupt");
}

// A request waits for a busy worker far longer than the silence limit while
// the worker answers pings on that same connection; an interrupt ends the
// wait at once, and the worker serves the next request.
TEST_F(WsTransportTest, WaitsLastWhileTheWorkerLivesAndEndAtAnInterrupt) {
  TempDir tmp("vela-ws-busy");
  env_.set("TMPDIR", tmp.path().string());
  const std::string token = testing_support::fresh_token();
  auto started = Server::start(Worker("w1", testing_support::small_caps()),
                               testing_support::local_serve_config(tmp.path(), token));
  ASSERT_TRUE(started.ok()) << started.error();
  std::unique_ptr<Server> server = std::move(*started);
  // The pings the client sends after a sixth of the limit are answered far
  // sooner than the rest of it.
  constexpr auto kLimit = 2s;
  WsTransportOptions o = hang_limits();
  o.silence_limit = kLimit;
  const WsTransport t("ws://127.0.0.1:" + std::to_string(server->port()), token, o);

  // The worker lock held as by a plan (locked and unlocked on one thread),
  // for three times the limit: the status request waits for it.
  {
    std::promise<void> locked;
    Clock::time_point released;
    auto plan = std::async(std::launch::async, [&] {
      std::lock_guard hold(server->state()->worker_mutex);
      locked.set_value();
      std::this_thread::sleep_for(3 * kLimit);
      released = Clock::now();
    });
    locked.get_future().wait();
    auto status = t.send_msg(CoordinatorToWorker::StatusRequest{});
    const auto answered = Clock::now();
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_NE(status->get_if<WorkerToCoordinator::Register>(), nullptr);
    plan.wait();
    EXPECT_GE(answered, released) << "answered while the lock was held";
  }

  // Held until the interrupt has ended the wait: without it, the wait would
  // never end.
  runtime::set_interrupt_poll(test_interrupt);
  {
    std::unique_lock plan(server->state()->worker_mutex);
    auto interrupt = std::async(std::launch::async, [] {
      std::this_thread::sleep_for(300ms);
      g_interrupt = true;
    });
    auto status = within_hang([&] { return t.send_msg(CoordinatorToWorker::StatusRequest{}); },
                              [&] { plan.unlock(); });
    g_interrupt = false;
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), "interrupted: KeyboardInterrupt");
  }
  runtime::set_interrupt_poll(nullptr);
  auto again = t.send_msg(CoordinatorToWorker::StatusRequest{});
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_NE(again->get_if<WorkerToCoordinator::Register>(), nullptr);
  server->stop();
}

// A download runs on a thread of its own; an interrupt ends the wait for it
// before its own time limits or the stub's answer would: here neither comes
// within any wait of the test.
TEST_F(WsTransportTest, ADownloadEndsAtAnInterrupt) {
  const Value v = Value::tensor({1}, {1});
  std::optional<Stub> stub(std::in_place, nullptr, [&] { return HttpAnswer{200, v.to_json(), 2 * kHang, false}; });
  WsTransportOptions o = hang_limits();
  o.download_reply_timeout = 2 * kHang;
  o.download_body_timeout = 2 * kHang;
  const WsTransport t(stub->ws_address(), stub->token(), o);
  runtime::set_interrupt_poll(test_interrupt);
  auto interrupt = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(300ms);
    g_interrupt = true;
  });
  auto r = within_hang([&] { return t.resolve_output(by_reference()); }, [&] { stub.reset(); });
  g_interrupt = false;
  runtime::set_interrupt_poll(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "interrupted: KeyboardInterrupt");
}

}  // namespace
}  // namespace vela::worker
