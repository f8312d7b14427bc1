// The worker's routes and WebSocket loop: request handling as plain
// functions, then a served worker on 127.0.0.1 reached with a Beast client,
// every wait bounded.
#include "worker/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "core/doc.h"
#include "core/value.h"
#include "hang_bound.h"
#include "protocol/message.h"
#include "protocol/stream.h"
#include "tool_support.h"
#include "worker/ws_client.h"
#include "worker/ws_loop.h"

namespace vela::worker {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing_support::CaptureLog;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// How long a request, a connection or a child of these tests is waited for:
// only a hang takes longer.
constexpr auto kWait = vela::testing_support::kHang;

// ------------------------------------------------------------ queries and tokens

TEST(ServerQuery, TokenParamsDecodeAndRefuseRepeats) {
  struct Case {
    std::string query;
    std::optional<std::string> token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, ""},
      {"token=abc", "abc", ""},
      {"token=", "", ""},
      {"token", "", ""},
      {"token=a+b", "a b", ""},
      {"token=a%2Bb%20c", "a+b c", ""},
      {"token=%zz%4", "%zz%4", ""},
      {"x=1&token=t&y", "t", ""},
      {"x=1&x=2", std::nullopt, ""},
      {"token=a&token=a", std::nullopt, "duplicate field `token`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = read_ws_params(c.query);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->token, c.token);
  }
}

TEST(ServerQuery, DownloadParamsNeedOneRef) {
  auto ok = read_download_params("ref=%7B%22type%22%3A%22Empty%22%7D&extra=1&token=t");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->ref, R"({"type":"Empty"})");
  EXPECT_EQ(ok->token, "t");

  struct Case {
    std::string query, error;
  };
  for (const Case& c : std::vector<Case>{{"token=t", "missing field `ref`"},
                                         {"", "missing field `ref`"},
                                         {"ref=a&token=1&token=2", "duplicate field `token`"},
                                         {"ref=a&ref=b", "duplicate field `ref`"}}) {
    SCOPED_TRACE(c.query);
    auto got = read_download_params(c.query);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_EQ(query_rejection("missing field `ref`"),
            Reply::text(400, "Failed to deserialize query string: missing field `ref`"));
}

TEST(ServerToken, ComparedWholeAndExactly) {
  struct Case {
    std::optional<std::string> expected, given;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, "anything", true},
      {"secret", "secret", true},
      {"secret", std::nullopt, false},
      {"secret", "secreT", false},
      {"secret", "SECRET", false},
      {"secret", "secret ", false},
      {"secret", "secre", false},
      {"secret", "", false},
      {"", "", true},
      {"", std::nullopt, false},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.value_or("<none>") + " / " + c.given.value_or("<none>"));
    EXPECT_EQ(token_accepted(c.expected, c.given), c.accepted);
  }
  EXPECT_TRUE(tokens_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(tokens_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(ServerUpgrade, RefusalsInTheirOrder) {
  UpgradeRequest good;
  good.method = "GET";
  good.connection = "keep-alive, Upgrade";
  good.upgrade = "WebSocket";
  good.key = "dGhlIHNhbXBsZSBub25jZQ==";
  good.ws_version = "13";
  EXPECT_EQ(upgrade_rejection(good), std::nullopt);

  struct Case {
    std::string name;
    UpgradeRequest req;
    unsigned status;
    std::string body;
  };
  auto with = [&](auto change) {
    UpgradeRequest r = good;
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"method", with([](auto& r) { r.method = "POST"; r.connection.reset(); }), 405, "Request method must be `GET`"},
      {"no headers", with([](auto& r) { r.connection.reset(); r.upgrade.reset(); r.key.reset(); }), 400,
       "Connection header did not include 'upgrade'"},
      {"connection", with([](auto& r) { r.connection = "keep-alive"; }), 400,
       "Connection header did not include 'upgrade'"},
      // Read as the handshake reads them: tokens of a list, ASCII case.
      {"upgrade inside a token", with([](auto& r) { r.connection = "keep-alive, NoUpgrade"; }), 400,
       "Connection header did not include 'upgrade'"},
      {"upgrade", with([](auto& r) { r.upgrade = "h2c"; }), 400, "`Upgrade` header did not include 'websocket'"},
      {"upgrade with a Kelvin sign", with([](auto& r) { r.upgrade = "websoc\u212Aet"; }), 400,
       "`Upgrade` header did not include 'websocket'"},
      {"key", with([](auto& r) { r.key.reset(); r.ws_version = "8"; }), 400, "`Sec-WebSocket-Key` header missing"},
      {"version", with([](auto& r) { r.ws_version = "8"; }), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"http/1.0", with([](auto& r) { r.version = 10; }), 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = upgrade_rejection(c.req);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, Reply::text(c.status, c.body));
  }
}

// Only "chunked", once and last, frames a body this server reads; anything
// else would leave the body on the connection as the next request.
TEST(ServerFraming, TransferCodings) {
  struct Case {
    std::vector<std::string_view> values;
    std::optional<unsigned> status;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"chunked"}, std::nullopt},
      {{" Chunked "}, std::nullopt},
      {{"xchunked"}, 400},
      {{"chunked, identity"}, 400},
      {{"gzip"}, 400},
      {{""}, 400},
      {{"chunked, chunked"}, 400},
      {{"chunked", "chunked"}, 400},
      {{"gzip, chunked"}, 501},
      {{"gzip", "chunked"}, 501},
      {{"chunked", "gzip"}, 400},
      // Only spaces and tabs surround a coding; any other byte, an empty
      // element or a parameter is no coding read the same by every reader.
      {{"\tchunked\t"}, std::nullopt},
      {{"\xc2\xa0" "chunked"}, 400},
      {{"chunked\u3000"}, 400},
      {{"\u2028chunked"}, 400},
      {{"\xc2\x85" "chunked"}, 400},
      {{"\vchunked"}, 400},
      {{"chunked\r"}, 400},
      {{"chun\u212Aed"}, 400},
      {{"chunked,"}, 400},
      {{", chunked"}, 400},
      {{"chunked x"}, 400},
      {{"gzip;q=1, chunked"}, 400},
      {{"chunked", ""}, 400},
  };
  for (const auto& c : cases) {
    std::string name;
    for (auto v : c.values) name += "[" + std::string(v) + "]";
    SCOPED_TRACE(name);
    auto got = transfer_coding_rejection(c.values);
    if (!c.status) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, Reply::empty(*c.status));
    }
  }
}

TEST(ServerBrowsers, HostAndOriginRules) {
  // Without a token only loopback names are served; with one, any name.
  const std::vector<std::pair<std::optional<std::string_view>, bool>> hosts = {
      {"127.0.0.1", true},       {"127.0.0.1:8080", true}, {"localhost", true},   {"LocalHost:1", true},
      {"[::1]", true},           {"[::1]:8080", true},     {"localhost:", true},  {"evil.example", false},
      {"evil.example:8080", false}, {"127.0.0.1.evil.example", false}, {"localhost.", false},
      {"[::1]x", false},         {"127.0.0.1:80x", false}, {"", false},           {std::nullopt, false},
  };
  for (const auto& [host, loopback] : hosts) {
    SCOPED_TRACE(host.value_or("(none)"));
    std::vector<std::string_view> values;
    if (host) values.push_back(*host);
    EXPECT_EQ(host_rejection(std::nullopt, values), loopback ? std::nullopt : std::optional(Reply::empty(403)));
    EXPECT_EQ(host_rejection(std::string("t"), values), std::nullopt);
  }
  // Two Hosts name no one request, whatever the token.
  for (const auto& token : {std::optional<std::string>(), std::optional<std::string>("t")})
    EXPECT_EQ(host_rejection(token, {"127.0.0.1", "127.0.0.1"}), std::optional(Reply::empty(400)));

  // An Origin must be the worker's own: http, the Host's name and port.
  struct Case {
    std::vector<std::string_view> origins;
    std::optional<std::string_view> host;
    bool own;
  };
  const std::vector<Case> cases = {
      {{}, "127.0.0.1:8080", true},
      {{}, std::nullopt, true},
      {{"http://127.0.0.1:8080"}, "127.0.0.1:8080", true},
      {{"HTTP://LocalHost:8080"}, "localhost:8080", true},
      {{"http://worker-host"}, "worker-host:80", true},
      {{"http://[::1]:9"}, "[::1]:9", true},
      {{"https://evil.example"}, "127.0.0.1:8080", false},
      {{"http://evil.example:8080"}, "evil.example:8081", false},
      {{"https://127.0.0.1:8080"}, "127.0.0.1:8080", false},
      {{"http://127.0.0.1:8081"}, "127.0.0.1:8080", false},
      {{"http://127.0.0.1"}, "127.0.0.1:8080", false},
      {{"null"}, "127.0.0.1:8080", false},
      {{""}, "127.0.0.1:8080", false},
      {{"http://127.0.0.1:8080"}, std::nullopt, false},
      // Names differ unless they differ in ASCII case only.
      {{"http://\u212A.example"}, "k.example", false},
      // A second Origin, even the own one twice.
      {{"http://127.0.0.1:8080", "https://evil.example"}, "127.0.0.1:8080", false},
      {{"http://127.0.0.1:8080", "http://127.0.0.1:8080"}, "127.0.0.1:8080", false},
  };
  for (const auto& c : cases) {
    std::string name;
    for (auto o : c.origins) name += "[" + std::string(o) + "]";
    SCOPED_TRACE(name + " / " + std::string(c.host.value_or("(none)")));
    EXPECT_EQ(origin_rejection(c.origins, c.host), c.own ? std::nullopt : std::optional(Reply::empty(403)));
  }
}

// ------------------------------------------------------------ fixed replies

TEST(WsReplies, FixedTextsByteForByte) {
  EXPECT_EQ(kPongReply, R"({"type":"Pong"})");
  EXPECT_EQ(kPongReply.size(), 15u);
  EXPECT_EQ(kShutdownAckReply, R"({"type":"ShutdownAck"})");
  EXPECT_EQ(kShutdownAckReply.size(), 22u);
  EXPECT_EQ(kCancelNotImplementedReply, R"({"status": "cancel_not_implemented"})");
  EXPECT_EQ(kCancelNotImplementedReply.size(), 36u);
  EXPECT_EQ(kStateNotImplementedReply.size(), 102u);
  EXPECT_EQ(kStateNotImplementedReply,
            "{\"error\":\"get_state/set_state/get_gradients/apply_gradients not yet implemented for "
            "SubprocessFilter\"}");
}

TEST(WsReplies, InvalidMessageEscapesTheReaderText) {
  EXPECT_EQ(invalid_message_reply("expected value at line 1 column 1"),
            R"({"error": "invalid message: expected value at line 1 column 1"})");
  const std::string nasty = "unknown variant `a\"b\\c\n`";
  const std::string reply = invalid_message_reply(nasty);
  EXPECT_EQ(reply.size(), 30 + std::string(R"(unknown variant `a\"b\\c\n`)").size());
  auto doc = core::Doc::from_json(reply);
  ASSERT_TRUE(doc.ok()) << reply;
  ASSERT_EQ(doc->kind(), core::Doc::Kind::Object);
  ASSERT_EQ(doc->as_object().size(), 1u);
  EXPECT_EQ(doc->as_object()[0].first, "error");
  EXPECT_EQ(doc->as_object()[0].second.as_str(), "invalid message: " + nasty);
}

// ------------------------------------------------------------ handlers on a state

protocol::Capabilities small_caps() {
  protocol::Capabilities caps;
  caps.cpu_cores = 4;
  caps.ram_bytes = 1 << 30;
  caps.python_envs = {"Python 3.13.0 (/usr/bin/python3)"};
  caps.tags = {"cpu"};
  return caps;
}

// A worker whose directories live in a temporary directory of the test.
class ServerStateTest : public ::testing::Test {
 protected:
  ServerStateTest() {
    env_.set("TMPDIR", tmp_.path().string());
    options_.envs_dir = tmp_.path() / "envs";
    options_.work_dir = tmp_.path() / "work";
  }
  std::shared_ptr<ServerState> make_state(std::optional<std::string> token = std::nullopt) {
    return std::make_shared<ServerState>(Worker("w1", small_caps()), std::move(token), options_);
  }
  std::filesystem::path upload_dir() const { return tmp_.path() / "vela-uploads-w1"; }

  TempDir tmp_{"vela-server-test"};
  ScopedEnv env_;
  ServerOptions options_;
};

TEST_F(ServerStateTest, TextFramesAnswerByVariant) {
  auto state = make_state();
  const std::string invalid_prefix = R"({"error": "invalid message: )";
  struct Case {
    std::string frame;
    std::vector<std::string> replies;  // a single entry ending in "*" matches by prefix
  };
  const std::vector<Case> cases = {
      {R"({"type":"Ping"})", {std::string(kPongReply)}},
      {R"({"type":"Ping","extra":[1,2]})", {std::string(kPongReply)}},
      {R"({"type":"Registered","worker_id":"other"})", {}},
      {R"({"type":"CancelPlan","plan_id":"p1"})", {std::string(kCancelNotImplementedReply)}},
      {R"({"type":"CancelPlan"})", {invalid_prefix + "missing field `plan_id`\"}"}},
      {"hello", {invalid_prefix + "expected value at line 1 column 1\"}"}},
      {R"({"type":"Nope"})", {invalid_prefix + "unknown variant `Nope`*"}},
      {R"({"type":"GetState","plan_id":"","node_ids":["a"]})", {std::string(kStateNotImplementedReply)}},
      {R"({"type":"SetState","plan_id":"","states":{}})", {std::string(kStateNotImplementedReply)}},
      {R"({"type":"GetGradients","plan_id":"","node_ids":[]})", {std::string(kStateNotImplementedReply)}},
      {R"({"type":"ApplyGradients","plan_id":"","gradients":{}})", {std::string(kStateNotImplementedReply)}},
      {R"({"type":"StatusRequest"})",
       {R"({"type":"Register","worker_id":"w1","capabilities":{"cpu_cores":4,"ram_bytes":1073741824,"gpus":[],)"
        R"j("python_envs":["Python 3.13.0 (/usr/bin/python3)"],"tags":["cpu"]}})j"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    TextOutcome out = handle_text_frame(*state, c.frame);
    EXPECT_FALSE(out.shutdown_reason.has_value());
    ASSERT_EQ(out.frames.size(), c.replies.size());
    if (c.replies.size() == 1 && c.replies[0].ends_with("*")) {
      EXPECT_TRUE(out.frames[0].starts_with(c.replies[0].substr(0, c.replies[0].size() - 1))) << out.frames[0];
    } else {
      EXPECT_EQ(out.frames, c.replies);
    }
  }

  TextOutcome down = handle_text_frame(*state, R"({"type":"Shutdown","reason":"maintenance"})");
  EXPECT_EQ(down.shutdown_reason, "maintenance");
  EXPECT_EQ(down.frames, std::vector<std::string>{std::string(kShutdownAckReply)});
}

TEST_F(ServerStateTest, FailedPlanIsAnsweredWithItsResult) {
  auto state = make_state();
  // No filter is registered under "missing": the plan fails inside the run.
  const std::string frame =
      R"({"type":"AssignPlan","plan":{"plan_id":"p7","plan":{"Execute":{"node_id":"missing"}},)"
      R"("input":{"source":"Inline","value":{"type":"Empty"}},"filters":[],"mode":"Forward","metadata":{}}})";
  TextOutcome out = handle_text_frame(*state, frame);
  ASSERT_EQ(out.frames.size(), 1u);
  auto reply = protocol::WorkerToCoordinator::from_json(out.frames[0]);
  ASSERT_TRUE(reply.ok()) << reply.error();
  auto* result = reply->get_if<protocol::WorkerToCoordinator::PlanResult>();
  ASSERT_NE(result, nullptr) << out.frames[0];
  EXPECT_EQ(result->worker_id, "w1");
  EXPECT_EQ(result->plan_id, "p7");
  EXPECT_NE(result->result.as_failed(), nullptr) << out.frames[0];
  // The lock is usable again.
  EXPECT_TRUE(state->worker_mutex.try_lock());
  state->worker_mutex.unlock();
}

TEST_F(ServerStateTest, BinaryFramesGoToTheStreamHandler) {
  std::vector<std::string> seen;
  options_.stream_handler = [&seen](protocol::StreamMessage msg,
                                    ServerState&) -> std::optional<protocol::StreamMessage> {
    seen.push_back(msg.stream_id());
    if (msg.as<protocol::StreamMessage::StreamEnd>() == nullptr) return std::nullopt;
    return protocol::StreamMessage(protocol::StreamMessage::StreamComplete{
        msg.stream_id(), protocol::PlanResult::failed("unknown stream_id", 0)});
  };
  auto state = make_state();
  EXPECT_EQ(handle_binary_frame(*state, "\xc1\xff garbage"), std::nullopt);
  EXPECT_EQ(handle_binary_frame(*state, ""), std::nullopt);
  EXPECT_TRUE(seen.empty());

  const protocol::StreamMessage end(protocol::StreamMessage::StreamEnd{"s1"});
  auto reply = handle_binary_frame(*state, end.to_msgpack() + "trailing bytes");
  ASSERT_TRUE(reply.has_value());
  auto decoded = protocol::StreamMessage::from_msgpack(*reply);
  ASSERT_TRUE(decoded.ok());
  EXPECT_NE(decoded->as<protocol::StreamMessage::StreamComplete>(), nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"s1"});

  // Without a handler stream messages are dropped.
  options_.stream_handler = nullptr;
  EXPECT_EQ(handle_binary_frame(*make_state(), end.to_msgpack()), std::nullopt);
}

TEST_F(ServerStateTest, InfoListsMembersInNameOrder) {
  auto state = make_state();
  Reply r = info_reply(*state);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            R"j({"capabilities":{"cpu_cores":4,"gpus":[],"python_envs":["Python 3.13.0 (/usr/bin/python3)"],)j"
            R"("ram_bytes":1073741824,"tags":["cpu"]},"type":"Register","worker_id":"w1"})");
}

TEST_F(ServerStateTest, UploadsAreStoredByTheirBytes) {
  CaptureLog log{std::string(kServerLogTarget)};
  auto state = make_state();
  const std::string body = R"({"type":"Tensor","data":{"values":[1.0,2.5],"shape":[2]}})";
  Reply first = upload_reply(*state, body);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.content_type, "application/json");
  const std::string hex = core::CacheKey::hash_data(body).to_hex();
  const std::string path = (upload_dir() / hex).string();
  EXPECT_EQ(first.body, R"({"path":")" + path + R"(","type":"Local"})");
  EXPECT_EQ(upload_reply(*state, body), first);
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(upload_dir())) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(state->store_times->snapshot().size(), 1u);
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Uploaded " + std::to_string(body.size()) + " bytes → Local { path: \"" + path + "\" }");

  // The same value as MessagePack is a second key and file.
  const core::Value v = core::Value::tensor({1.0, 2.5}, {2});
  Reply packed = upload_reply(*state, v.to_msgpack());
  ASSERT_EQ(packed.status, 200u);
  EXPECT_NE(packed.body, first.body);

  for (const std::string bad : {"", "{}", "[1,2", "\xc1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(upload_reply(*state, bad), Reply::empty(400));
  }

  // A value that cannot be stored: 500, and the table is as it was.
  const std::string blocked = R"({"type":"Json","data":"blocked"})";
  std::filesystem::create_directory(upload_dir() / core::CacheKey::hash_data(blocked).to_hex());
  const auto table = state->store_times->snapshot();
  EXPECT_EQ(upload_reply(*state, blocked), Reply::empty(500));
  EXPECT_EQ(state->store_times->snapshot(), table);

  // An upload directory swapped for a link to elsewhere is refused, and
  // nothing is written through the link.
  const auto elsewhere = tmp_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::remove_all(upload_dir());
  std::filesystem::create_directory_symlink(elsewhere, upload_dir());
  const size_t known = state->store_times->snapshot().size();
  EXPECT_EQ(upload_reply(*state, R"({"type":"Json","data":"x"})"), Reply::empty(500));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_EQ(state->store_times->snapshot().size(), known);
}

TEST_F(ServerStateTest, DownloadsServeOnlyTheStore) {
  auto state = make_state();
  const std::string body = R"({"type":"Json","data":{"a":1}})";
  Reply up = upload_reply(*state, body);
  ASSERT_EQ(up.status, 200u);
  auto ref = core::DataRef::from_json(up.body);
  ASSERT_TRUE(ref.ok());
  const std::string stored = ref->as<core::DataRef::Local>()->path;

  // A value file outside the store, and ways of pointing at it from inside.
  const auto outside = tmp_.path() / "outside.json";
  testing_support::write_text(outside, body);
  std::filesystem::create_symlink(outside, upload_dir() / "link");
  auto local = [](const std::string& p) { return core::DataRef(core::DataRef::Local{p}).to_json(); };
  // A FIFO named as a key would block a reader that opened it to wait.
  const core::CacheKey fifo = core::CacheKey::hash_data("fifo");
  ASSERT_EQ(::mkfifo((upload_dir() / fifo.to_hex()).c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string ref;
    Reply expected;
  };
  const std::vector<Case> cases = {
      {"stored", up.body, Reply::json(body)},
      {"cached key", core::DataRef(core::DataRef::Cached{core::CacheKey::hash_data(body)}).to_json(),
       Reply::json(body)},
      {"inline", R"({"type":"Inline","value":{"type":"Bytes","data":[1,2]}})",
       Reply::json(R"({"type":"Bytes","data":[1,2]})")},
      {"not json", "nope", Reply::empty(400)},
      {"missing file", local((upload_dir() / std::string(64, 'a')).string()), Reply::empty(404)},
      {"s3", R"({"type":"S3","bucket":"b","key":"k","region":null})", Reply::empty(404)},
      {"outside", local(outside.string()), Reply::empty(404)},
      {"dot-dot", local((upload_dir() / ".." / "outside.json").string()), Reply::empty(404)},
      {"link out", local((upload_dir() / "link").string()), Reply::empty(404)},
      {"the store itself", local(upload_dir().string()), Reply::empty(404)},
      {"system file", local("/etc/passwd"), Reply::empty(404)},
      {"stored, then a NUL", local(stored + std::string("\0/x", 3)), Reply::empty(404)},
      {"a FIFO by its key", core::DataRef(core::DataRef::Cached{fifo}).to_json(), Reply::empty(404)},
      {"a FIFO by its path", local((upload_dir() / fifo.to_hex()).string()), Reply::empty(404)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(download_reply(*state, c.ref), c.expected);
  }
  EXPECT_TRUE(std::filesystem::exists(stored));
  // The upload's value waits, read once, for the plan that names it.
  EXPECT_EQ(state->kept_upload->take(std::filesystem::canonical(stored).string()),
            core::Value::from_json(body).value());
}

// A large output's first download serves the bytes kept from storing it,
// later ones the stored file: the same reply either way. The next output,
// even an inline one, releases what was kept.
TEST_F(ServerStateTest, LargeOutputsDownloadTheSameFromMemoryAndFromTheirFile) {
  auto state = make_state();
  // More than kInlineOutputLimit bytes of JSON text in each.
  std::vector<double> numbers;
  for (int k = 0; k < 1'200'000; ++k) numbers.push_back(k % 7 == 0 ? -0.0 : 0.1 * k + (k % 3 == 0 ? 1e300 : 5e-324));
  std::vector<double> odd = numbers;
  odd[1] = std::nan("");
  odd[2] = -std::numeric_limits<double>::infinity();
  core::Doc::Array mixed;
  for (int k = 0; k < 1'500'000; ++k) {
    mixed.push_back(k % 3 == 0 ? core::Doc::i64(-k) : k % 3 == 1 ? core::Doc::f64(k + 0.5) : core::Doc::str("é\"x\u2028\x01"));
  }
  struct Case {
    std::string name;
    core::Value value;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"matrix", core::Value::tensor(numbers, {600'000, 2}), "application/json"},
      {"vector with NaN", core::Value::tensor(odd, {1'200'000}), "application/msgpack"},
      {"json", core::Value::json(core::Doc::array(std::move(mixed))), "application/json"},
  };
  auto kept_path = [](const protocol::OutputDelivery& d) {
    return std::filesystem::canonical(d.as<protocol::OutputDelivery::Reference>()->data_ref.as<core::DataRef::Local>()->path)
        .string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const protocol::OutputDelivery d = state->worker.wrap_output(c.value);
    ASSERT_EQ(d.kind(), protocol::OutputDelivery::Kind::Reference);
    auto kept = state->kept_output->take(kept_path(d));
    ASSERT_TRUE(kept.has_value());
    const Reply stored = download_reply(*state, d.as<protocol::OutputDelivery::Reference>()->data_ref.to_json());
    EXPECT_EQ(stored.status, 200u);
    EXPECT_EQ(stored.content_type, c.content_type);
    EXPECT_EQ(kept->content_type, c.content_type);
    EXPECT_TRUE(kept->bytes == stored.body) << "sizes " << kept->bytes.size() << " and " << stored.body.size();
  }
  // Downloaded: released.
  const protocol::OutputDelivery first = state->worker.wrap_output(cases[0].value);
  EXPECT_EQ(download_reply(*state, first.as<protocol::OutputDelivery::Reference>()->data_ref.to_json()).status, 200u);
  EXPECT_FALSE(state->kept_output->take(kept_path(first)).has_value());
  // Replaced by an inline output: released.
  const protocol::OutputDelivery second = state->worker.wrap_output(cases[0].value);
  EXPECT_EQ(state->worker.wrap_output(core::Value::json(core::Doc::u64(1))).kind(),
            protocol::OutputDelivery::Kind::Inline);
  EXPECT_FALSE(state->kept_output->take(kept_path(second)).has_value());
}

// Uploads and outputs sent by reference share the store and its keys: a
// file goes with the first expiry pass after its latest store, either way,
// is older than the time to live, together with what is kept in memory for
// it, and a download of it then answers 404. The same bytes stored again
// start their time anew.
TEST_F(ServerStateTest, ExpiryDeletesWhatWasStoredLongAgo) {
  options_.upload_ttl = 3600s;
  // Each case on a state of its own, so that its times are the only ones.
  std::shared_ptr<ServerState> state;
  using Clock = ServerState::Clock;
  // Sent by reference for its NaN whatever its size, and for its size.
  const core::Value odd = core::Value::tensor({std::nan(""), 1.0}, {2});
  const core::Value large = core::Value::json(core::Doc::str(std::string(kInlineOutputLimit, 'x')));
  const auto upload = [&](const std::string& body) {
    Reply r = upload_reply(*state, body);
    EXPECT_EQ(r.status, 200u);
    return std::pair{core::CacheKey::hash_data(body), r.body};
  };
  const auto output = [&](const core::Value& v, const std::string& stored) {
    const protocol::OutputDelivery d = state->worker.wrap_output(v);
    EXPECT_EQ(d.kind(), protocol::OutputDelivery::Kind::Reference);
    const core::CacheKey key = core::CacheKey::hash_data(stored);
    EXPECT_TRUE(state->store_times->snapshot().contains(key));
    return std::pair{key, d.as<protocol::OutputDelivery::Reference>()->data_ref.to_json()};
  };
  struct Case {
    std::string name;
    std::function<std::pair<core::CacheKey, std::string>()> store;  // its key and reference
    std::optional<std::chrono::seconds> age;  // nothing: as it was stored
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"an old upload", [&] { return upload(R"({"type":"Json","data":1})"); }, 3601s, true},
      {"an upload at its time to live", [&] { return upload(R"({"type":"Json","data":2})"); }, 3600s, false},
      {"a fresh upload", [&] { return upload(R"({"type":"Json","data":3})"); }, std::nullopt, false},
      {"an old output with NaN", [&] { return output(odd, odd.to_msgpack()); }, 3601s, true},
      {"an old large output", [&] { return output(large, large.to_json()); }, 7200s, true},
      {"a large output at its time to live", [&] { return output(large, large.to_json()); }, 3600s, false},
      // An old upload whose bytes a plan gives back as its output.
      {"an old upload output again",
       [&] {
         const auto [key, ref] = upload(odd.to_msgpack());
         state->store_times->stamp(key, Clock::now() - 7200s);
         return output(odd, odd.to_msgpack());
       },
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = make_state();
    const auto [key, ref] = c.store();
    const auto ref_path = core::DataRef::from_json(ref).value().as<core::DataRef::Local>()->path;
    const std::string file = std::filesystem::canonical(ref_path).string();
    const auto now = Clock::now();
    if (c.age) state->store_times->stamp(key, now - *c.age);

    CaptureLog log{std::string(kServerLogTarget)};
    EXPECT_EQ(expire_uploads(*state, now), c.deleted ? 1u : 0u);
    EXPECT_EQ(log.take(), c.deleted ? std::vector<std::string>{"Cleaned up 1 expired temp uploads"}
                                    : std::vector<std::string>{});
    EXPECT_EQ(std::filesystem::exists(file), !c.deleted);
    EXPECT_EQ(state->store_times->snapshot().contains(key), !c.deleted);
    if (c.deleted) {
      EXPECT_FALSE(state->kept_output->take(file).has_value());
      EXPECT_FALSE(state->kept_upload->take(file).has_value());
      EXPECT_EQ(download_reply(*state, ref), Reply::empty(404));
    } else {
      EXPECT_EQ(download_reply(*state, ref).status, 200u);
    }
  }
}

// A worker that starts again takes what an earlier run left in its store
// as stored when each file was last written: past the time to live it goes
// at once and its download answers 404; a younger one is served, and goes
// with the first expiry pass after its time, as does one that was still
// being written. Only files of the store's own naming are looked at.
TEST_F(ServerStateTest, AStartTakesOverWhatAnEarlierRunStored) {
  options_.upload_ttl = 3600s;
  using Clock = ServerState::Clock;
  const auto wall_now = std::chrono::system_clock::now();
  const auto dated = [&](const std::filesystem::path& file, std::chrono::seconds age) {
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>((wall_now - age).time_since_epoch());
    const timespec t{static_cast<time_t>(at.count() / 1'000'000'000), static_cast<long>(at.count() % 1'000'000'000)};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
  };
  // Stored by the earlier run: each upload's key and reference.
  std::vector<std::pair<core::CacheKey, std::string>> stored;
  {
    auto earlier = make_state();
    for (const std::string body : {R"({"type":"Json","data":1})", R"({"type":"Json","data":2})"}) {
      const Reply r = upload_reply(*earlier, body);
      ASSERT_EQ(r.status, 200u);
      stored.emplace_back(core::CacheKey::hash_data(body), r.body);
    }
  }
  const auto file_of = [&](const core::CacheKey& key) { return upload_dir() / key.to_hex(); };
  const std::string hex = core::CacheKey::hash_data("other").to_hex();
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;  // in the store's directory
    std::chrono::seconds age;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {stored[0].first.to_hex(), 7200s, true},
      {stored[1].first.to_hex(), 1800s, false},
      // Being written when the earlier run ended.
      {".put.0123456789abcdef.tmp", 7200s, true},
      {"." + hex + ".0123456789abcdef.tmp", 3601s, true},
      {".put.0123456789abcdef.tmp.x", 7200s, false},
      {".put.fedcba9876543210.tmp", 0s, false},
      {".put.0123456789abcdee.tmp", 3590s, false},
      // Not of the store's naming.
      {"notes.txt", 7200s, false},
      {upper, 7200s, false},
      {hex + ".json", 7200s, false},
  };
  for (const Case& c : cases) {
    if (!std::filesystem::exists(upload_dir() / c.name)) testing_support::write_text(upload_dir() / c.name, "{}");
    dated(upload_dir() / c.name, c.age);
  }
  // A directory and a link named as a key are no files of the store.
  const std::string dir_name = core::CacheKey::hash_data("dir").to_hex();
  const std::string link_name = core::CacheKey::hash_data("link").to_hex();
  std::filesystem::create_directory(upload_dir() / dir_name);
  std::filesystem::create_symlink(file_of(stored[0].first), upload_dir() / link_name);
  dated(upload_dir() / dir_name, 7200s);
  dated(upload_dir() / link_name, 7200s);

  auto state = make_state();
  const auto now = Clock::now();
  CaptureLog log{std::string(kServerLogTarget)};
  EXPECT_EQ(adopt_stored_files(*state, now, wall_now), 3u);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"Found 6 stored files of an earlier run; deleted 3 past their time to live"});
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(upload_dir() / c.name), !c.deleted) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(upload_dir() / dir_name));
  EXPECT_TRUE(std::filesystem::is_symlink(upload_dir() / link_name));
  EXPECT_EQ(download_reply(*state, stored[0].second), Reply::empty(404));
  EXPECT_EQ(download_reply(*state, stored[1].second).status, 200u);

  // The younger upload keeps the time it was written, and goes when it is due.
  EXPECT_EQ(state->store_times->snapshot(), (StoreTimes::Table{{stored[1].first, now - 1800s}}));
  // Partial files, never served, go when due too.
  EXPECT_EQ(state->store_times->earliest(), now - 3590s);
  EXPECT_EQ(expire_uploads(*state, now + 10s), 0u);
  EXPECT_TRUE(std::filesystem::exists(upload_dir() / ".put.0123456789abcdee.tmp"));
  EXPECT_EQ(expire_uploads(*state, now + 11s), 1u);
  EXPECT_FALSE(std::filesystem::exists(upload_dir() / ".put.0123456789abcdee.tmp"));
  EXPECT_EQ(state->store_times->earliest(), now - 1800s);
  EXPECT_EQ(expire_uploads(*state, now + 1800s), 0u);
  EXPECT_EQ(download_reply(*state, stored[1].second).status, 200u);
  EXPECT_EQ(expire_uploads(*state, now + 1801s), 1u);
  EXPECT_FALSE(std::filesystem::exists(file_of(stored[1].first)));
  EXPECT_EQ(download_reply(*state, stored[1].second), Reply::empty(404));
  EXPECT_EQ(state->store_times->earliest(), now);
  EXPECT_EQ(expire_uploads(*state, now + 3600s), 0u);
  EXPECT_EQ(expire_uploads(*state, now + 3601s), 1u);
  EXPECT_FALSE(std::filesystem::exists(upload_dir() / ".put.fedcba9876543210.tmp"));
  EXPECT_EQ(state->store_times->earliest(), std::nullopt);
}

// ------------------------------------------------------------ a served worker

struct HttpResult {
  unsigned status = 0;
  std::string body;
  std::string content_type;
};

// One HTTP exchange on a fresh connection, bounded in time.
HttpResult http_request(uint16_t port, http::verb verb, const std::string& target, const std::string& body = {},
                        const std::vector<std::pair<http::field, std::string>>& headers = {},
                        const std::string& address = "127.0.0.1") {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  HttpResult out;
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [f, v] : headers) req.set(f, v);
  req.body() = body;
  req.prepare_payload();
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  // An interim "100 Continue" is passed over.
  std::function<void()> read_final = [&] {
    stream.expires_after(kWait);
    res = {};
    http::async_read(stream, buf, res, [&](beast::error_code ec, size_t) {
      if (ec) return;
      if (res.result() == http::status::continue_) return read_final();
      out.status = res.result_int();
      out.body = res.body();
      out.content_type = std::string(res[http::field::content_type]);
    });
  };
  stream.expires_after(kWait);
  stream.async_connect(tcp::endpoint(asio::ip::make_address(address), port), [&](beast::error_code ec) {
    if (ec) return;
    stream.expires_after(kWait);
    http::async_write(stream, req, [&](beast::error_code ec2, size_t) {
      if (ec2) return;
      read_final();
    });
  });
  ioc.run();
  return out;
}

// A WebSocket client whose every operation is bounded in time.
class WsClient {
 public:
  // Empty when the handshake was refused; `status` then holds the answer.
  bool open(uint16_t port, const std::string& target, unsigned* status = nullptr) {
    websocket::response_type res;
    bool ok = false;
    bool done = false;
    run(done, [&] {
      beast::get_lowest_layer(ws_).async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
            if (ec) return finished_();
            ws_.async_handshake(res, "127.0.0.1", target, [&](beast::error_code ec2) {
              ok = !ec2;
              finished_();
            });
          });
    });
    if (status) *status = res.result_int();
    return ok;
  }
  bool send_text(const std::string& text) { return send(text, false); }
  bool send_binary(const std::string& bytes) { return send(bytes, true); }
  // The next frame; nothing when the connection ended or the wait ran out.
  std::optional<std::string> read(bool* binary = nullptr) {
    beast::flat_buffer buf;
    bool ok = false;
    bool done = false;
    run(done, [&] { ws_.async_read(buf, [&](beast::error_code ec, size_t) { ok = !ec; done = true; }); });
    if (!ok) return std::nullopt;
    if (binary) *binary = ws_.got_binary();
    return beast::buffers_to_string(buf.data());
  }
  std::optional<std::string> ask(const std::string& text) {
    if (!send_text(text)) return std::nullopt;
    return read();
  }
  websocket::stream<beast::tcp_stream>& stream() { return ws_; }

 private:
  bool send(const std::string& data, bool binary) {
    bool ok = false;
    bool done = false;
    ws_.binary(binary);
    run(done, [&] {
      ws_.async_write(asio::buffer(data), [&](beast::error_code ec, size_t) { ok = !ec; done = true; });
    });
    return ok;
  }
  // Starts an operation and runs the context until it is done, at most
  // kWait; an operation still pending then is ended by closing the socket.
  template <class Start>
  void run(bool& done, Start start) {
    finished_ = [&done] { done = true; };
    start();
    ioc_.restart();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done && std::chrono::steady_clock::now() < deadline) ioc_.run_one_until(deadline);
    if (!done) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      while (!done && ioc_.run_one_for(1s)) {
      }
    }
  }
  std::function<void()> finished_;
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
};

// Every byte but letters and digits as "%XX".
std::string url_encoded(std::string_view text) {
  std::string encoded;
  for (unsigned char c : text) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  return encoded;
}

class ServedWorkerTest : public ServerStateTest {
 protected:
  void serve(std::optional<std::string> token, uint64_t max_upload = uint64_t{1} << 30) {
    ServeConfig config;
    config.token = std::move(token);
    config.bind_address = "127.0.0.1";
    config.options = options_;
    config.options.io_threads = 2;
    config.options.blocking_threads = 4;
    config.options.max_upload_bytes = max_upload;
    auto started = Server::start(Worker("w1", small_caps()), std::move(config));
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(*started);
  }
  void TearDown() override {
    if (server_) server_->stop();
  }
  uint16_t port() const { return server_->port(); }

  std::unique_ptr<Server> server_;
};

TEST_F(ServedWorkerTest, RoutesWithATokenSet) {
  const std::string token = testing_support::fresh_token("k");
  serve(token);
  const std::string q = "token=" + token;
  const std::string value = R"({"type":"Json","data":[1,2,3]})";
  struct Case {
    std::string name;
    http::verb verb;
    std::string target;
    std::string body;
    unsigned status;
    std::string reply;  // "*": not compared
  };
  const std::vector<Case> cases = {
      {"health", http::verb::get, "/health", "", 200, "ok"},
      {"health with a wrong token", http::verb::get, "/health?token=x", "", 200, "ok"},
      {"info without token", http::verb::get, "/info", "", 200, "*"},
      {"upload without token", http::verb::post, "/upload", value, 401, ""},
      {"upload, token one byte off", http::verb::post, "/upload?token=K" + token.substr(1), value, 401, ""},
      {"upload, token repeated", http::verb::post, "/upload?" + q + "&" + q, value, 400,
       "Failed to deserialize query string: duplicate field `token`"},
      {"upload, not a value", http::verb::post, "/upload?" + q, "{}", 400, ""},
      {"download without ref", http::verb::get, "/download?" + q, "", 400,
       "Failed to deserialize query string: missing field `ref`"},
      {"download without token", http::verb::get, "/download?ref=x", "", 401, ""},
      {"download, ref not json", http::verb::get, "/download?ref=x&" + q, "", 400, ""},
      {"ws without upgrade, no token", http::verb::get, "/ws", "", 400,
       "Connection header did not include 'upgrade'"},
      {"unknown path", http::verb::get, "/nope", "", 404, ""},
      {"wrong method", http::verb::post, "/health", "", 405, ""},
      {"upload by GET", http::verb::get, "/upload?" + q, "", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = http_request(port(), c.verb, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.reply != "*") EXPECT_EQ(r.body, c.reply);
  }

  HttpResult up = http_request(port(), http::verb::post, "/upload?" + q, value);
  ASSERT_EQ(up.status, 200u);
  EXPECT_EQ(up.content_type, "application/json");
  HttpResult down = http_request(port(), http::verb::get, "/download?" + q + "&ref=" + url_encoded(up.body));
  EXPECT_EQ(down.status, 200u);
  EXPECT_EQ(down.body, value);
  EXPECT_EQ(down.content_type, "application/json");
}

// A served worker deletes at its start what an earlier run stored over the
// time to live ago, and serves a younger file until it falls due, when it
// goes, long before the period of the expiry passes ends; so does a file the
// earlier run was still writing.
TEST_F(ServedWorkerTest, StoredFilesOfAnEarlierRunGoWhenDue) {
  options_.upload_ttl = 20s;
  options_.expiry_period = 3600s;
  struct Left {
    std::string body;
    std::chrono::seconds age;
    std::string ref = {};
  };
  std::vector<Left> left = {{R"({"type":"Json","data":"old"})", 30s}, {R"({"type":"Json","data":"young"})", 15s}};
  {
    auto earlier = make_state();
    for (Left& l : left) {
      const Reply r = upload_reply(*earlier, l.body);
      ASSERT_EQ(r.status, 200u);
      l.ref = "/download?ref=" + url_encoded(r.body);
      const auto file = upload_dir() / core::CacheKey::hash_data(l.body).to_hex();
      std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - l.age);
    }
  }
  const auto young = upload_dir() / core::CacheKey::hash_data(left[1].body).to_hex();
  const auto young_due = std::filesystem::last_write_time(young) + options_.upload_ttl;
  const auto partial = upload_dir() / ".put.0123456789abcdef.tmp";
  testing_support::write_text(partial, R"({"type":"Json",)");
  std::filesystem::last_write_time(partial, std::filesystem::last_write_time(partial) - 15s);
  // Without a token: served where no other local user reaches it.
  VELA_IN_PRIVATE_NETWORK();
  // Its worker sweeps its upload folder: one it trusts.
  VELA_WITH_TRUSTED_FOLDERS();
  serve(std::nullopt);
  EXPECT_EQ(http_request(port(), http::verb::get, left[0].ref).status, 404u);
  // Served until it falls due (a busy machine may have taken that long to
  // get here).
  if (http_request(port(), http::verb::get, left[1].ref).status != 200u)
    EXPECT_GE(std::filesystem::file_time_type::clock::now(), young_due) << "the younger file went before it was due";
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  unsigned status = 200;
  while ((status != 404 || std::filesystem::exists(partial)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    status = http_request(port(), http::verb::get, left[1].ref).status;
  }
  EXPECT_EQ(status, 404u) << "the younger file outlived its time to live";
  EXPECT_FALSE(std::filesystem::exists(young));
  EXPECT_FALSE(std::filesystem::exists(partial)) << "the partial file outlived its time to live";
}

TEST_F(ServedWorkerTest, UploadsAboveTheLimitAreRefusedUnread) {
  // Without a token: served where no other local user reaches it.
  VELA_IN_PRIVATE_NETWORK();
  // It uploads: its worker needs an upload folder it trusts.
  VELA_WITH_TRUSTED_FOLDERS();
  serve(std::nullopt, 64);
  const std::string small = R"({"type":"Json","data":1})";
  EXPECT_EQ(http_request(port(), http::verb::post, "/upload", small).status, 200u);
  const std::string large = R"({"type":"Json","data":")" + std::string(200, 'x') + "\"}";
  EXPECT_EQ(http_request(port(), http::verb::post, "/upload", large).status, 413u);
  // A peer that waits for "100 Continue" is answered at once.
  EXPECT_EQ(http_request(port(), http::verb::post, "/upload", large, {{http::field::expect, "100-continue"}}).status,
            413u);
  EXPECT_EQ(http_request(port(), http::verb::post, "/upload", small, {{http::field::expect, "100-continue"}}).status,
            200u);
}

// Sends raw request bytes and gives the status line of the answer; the
// connection stays open from our side, so an answer proves that the server
// did not wait for a body.
std::string raw_status_line(uint16_t port, const std::string& request) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  std::string got;
  std::string received;
  stream.expires_after(kWait);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return;
    asio::async_write(stream, asio::buffer(request), [&](beast::error_code ec2, size_t) {
      if (ec2) return;
      asio::async_read_until(stream, asio::dynamic_buffer(received), "\r\n", [&](beast::error_code ec3, size_t n) {
        if (!ec3) got = received.substr(0, n - 2);
      });
    });
  });
  ioc.run();
  return got;
}

TEST_F(ServedWorkerTest, UploadRefusalsComeBeforeTheBody) {
  const std::string token = testing_support::fresh_token("t");
  serve(token, 1 << 20);
  const std::string head = "POST /upload{} HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n";
  auto with = [&](const std::string& query) { return std::string(head).replace(head.find("{}"), 2, query); };
  EXPECT_EQ(raw_status_line(port(), with("")), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(raw_status_line(port(), with("?token=T" + token.substr(1))), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(raw_status_line(port(), with("?token=" + token)), "HTTP/1.1 413 Payload Too Large");
  // Chunked: the limit applies while the body is read.
  std::string chunked = "POST /upload?token=" + token + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1 << 16, 'x');
  for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + chunk + "\r\n";
  EXPECT_EQ(raw_status_line(port(), chunked), "HTTP/1.1 413 Payload Too Large");
  // A chunk-size line past its limit is refused even when it comes whole.
  const std::string upload_head = "POST /upload?token=" + token + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(raw_status_line(port(), upload_head + "1;" + std::string(8192, 'e') + "\r\nx\r\n0\r\n\r\n"),
            "HTTP/1.1 400 Bad Request");
  // A header beyond its limit is answered, not dropped in silence.
  EXPECT_EQ(raw_status_line(port(), "GET /download?ref=" + std::string(2 << 20, 'x') + " HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(raw_status_line(port(), "GET /" + std::string(2 << 20, 'x')),
            "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(http_request(port(), http::verb::get, "/health").body, "ok");
}

TEST_F(ServedWorkerTest, BindsLoopbackWithoutAToken) {
  VELA_IN_PRIVATE_NETWORK();
  EXPECT_EQ(default_bind_address(std::nullopt), "127.0.0.1");
  EXPECT_EQ(default_bind_address(std::string("t")), "0.0.0.0");
  ServeConfig config;
  config.options = options_;
  config.options.io_threads = 1;
  config.options.blocking_threads = 1;
  auto open = Server::start(Worker("w1", small_caps()), config);
  ASSERT_TRUE(open.ok()) << open.error();
  EXPECT_EQ((*open)->address(), "127.0.0.1:" + std::to_string((*open)->port()));
  // The port is taken: a second bind fails with an error, not a crash.
  config.port = (*open)->port();
  auto again = Server::start(Worker("w1", small_caps()), config);
  EXPECT_FALSE(again.ok());
  config.bind_address = "not an address";
  EXPECT_FALSE(Server::start(Worker("w1", small_caps()), config).ok());
}

// Listens on `ip` at `port` as another program might, IPv6 for IPv6 alone.
beast::error_code listen_on(tcp::acceptor& acceptor, const std::string& ip, uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::make_address(ip), port);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

// The default address holds its port in IPv6 too, so that nobody else
// listens there for a driver whose host name resolves to IPv6 first, and
// connections come from both families.
TEST_F(ServedWorkerTest, HoldsTheDefaultPortInBothFamilies) {
  VELA_IN_PRIVATE_NETWORK();
  asio::io_context ioc;
  {
    tcp::acceptor probe(ioc);
    if (const auto ec = listen_on(probe, "::1", 0))
      GTEST_SKIP() << "no IPv6 loopback to listen on here: " << ec.message();
  }
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("t")}) {
    SCOPED_TRACE(token ? "with a token" : "without a token");
    ServeConfig config;
    config.token = token;
    config.options = options_;
    config.options.io_threads = 1;
    config.options.blocking_threads = 1;
    auto served = Server::start(Worker("w1", small_caps()), config);
    ASSERT_TRUE(served.ok()) << served.error();
    const uint16_t port = (*served)->port();
    for (const char* ip : {"::1", "::"}) {
      tcp::acceptor other(ioc);
      EXPECT_EQ(listen_on(other, ip, port), asio::error::address_in_use) << ip;
    }
    EXPECT_EQ(http_request(port, http::verb::get, "/health", {}, {}, "::1").body, "ok");
    EXPECT_EQ(http_request(port, http::verb::get, "/health").body, "ok");
    (*served)->stop();

    // A port another socket holds in IPv6 alone is not taken in IPv4 only.
    tcp::acceptor held(ioc);
    ASSERT_FALSE(listen_on(held, "::1", 0));
    config.port = held.local_endpoint().port();
    auto refused = Server::start(Worker("w1", small_caps()), config);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), std::string("failed to bind [") + (token ? "::" : "::1") + "]:" +
                                   std::to_string(config.port) + ": Address already in use");
  }
}

TEST_F(ServedWorkerTest, WebSocketTokenRule) {
  const std::string token = testing_support::fresh_token("tok en");
  const std::string rest = token.substr(6);
  serve(token);
  for (const std::string& target : {std::string("/ws"), std::string("/ws?token=tok"), "/ws?token=TOK+EN" + rest}) {
    SCOPED_TRACE(target);
    WsClient c;
    unsigned status = 0;
    EXPECT_FALSE(c.open(port(), target, &status));
    EXPECT_EQ(status, 401u);
  }
  for (const std::string& target : {"/ws?token=tok+en" + rest, "/ws?token=tok%20en" + rest + "&other=1"}) {
    SCOPED_TRACE(target);
    WsClient c;
    ASSERT_TRUE(c.open(port(), target));
    EXPECT_EQ(c.ask(R"({"type":"Ping"})"), std::string(kPongReply));
  }
}

TEST_F(ServedWorkerTest, LoopAnswersInOrderAndSurvivesBadFrames) {
  // Without a token: served where no other local user reaches it.
  VELA_IN_PRIVATE_NETWORK();
  serve(std::nullopt);
  WsClient c;
  ASSERT_TRUE(c.open(port(), "/ws"));
  // Garbage and a frame with no reply first: the first frame back is the pong.
  ASSERT_TRUE(c.send_binary(std::string("\x00\xff\x13 not msgpack", 15)));
  ASSERT_TRUE(c.send_text(R"({"type":"Registered","worker_id":"x"})"));
  ASSERT_TRUE(c.send_text("hello"));
  ASSERT_TRUE(c.send_text(R"({"type":"Ping"})"));
  ASSERT_TRUE(c.send_text(R"({"type":"StatusRequest"})"));
  ASSERT_TRUE(c.send_text(R"({"type":"CancelPlan","plan_id":"p1"})"));
  bool binary = true;
  EXPECT_EQ(c.read(&binary), R"({"error": "invalid message: expected value at line 1 column 1"})");
  EXPECT_FALSE(binary);
  EXPECT_EQ(c.read(), std::string(kPongReply));
  auto status = c.read();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with(R"({"type":"Register","worker_id":"w1",)")) << *status;
  EXPECT_EQ(c.read(), std::string(kCancelNotImplementedReply));

  // A ping frame is the WebSocket layer's business; the loop goes on.
  bool pinged = false;
  c.stream().async_ping({}, [&](beast::error_code ec) { pinged = !ec; });
  EXPECT_EQ(c.ask(R"({"type":"Ping"})"), std::string(kPongReply));
  EXPECT_TRUE(pinged);

  // Invalid UTF-8 in a text frame is a receive error: the connection ends.
  ASSERT_TRUE(c.send_text("\xff\xfe"));
  EXPECT_EQ(c.read(), std::nullopt);
}

TEST_F(ServedWorkerTest, StreamRepliesAndAFailingHandlerEndOnlyItsConnection) {
  options_.stream_handler = [](protocol::StreamMessage msg, ServerState&) -> std::optional<protocol::StreamMessage> {
    if (msg.stream_id() == "boom") throw std::runtime_error("handler failed");
    if (msg.as<protocol::StreamMessage::StreamEnd>() == nullptr) return std::nullopt;
    return protocol::StreamMessage(protocol::StreamMessage::StreamComplete{
        msg.stream_id(), protocol::PlanResult::failed("unknown stream_id", 0)});
  };
  // Without a token: served where no other local user reaches it.
  VELA_IN_PRIVATE_NETWORK();
  serve(std::nullopt);
  WsClient c;
  ASSERT_TRUE(c.open(port(), "/ws"));
  using SM = protocol::StreamMessage;
  ASSERT_TRUE(c.send_binary(SM(SM::ChunkResult{"s1", 0, core::Value()}).to_msgpack()));
  ASSERT_TRUE(c.send_binary(SM(SM::StreamEnd{"s1"}).to_msgpack()));
  bool binary = false;
  auto reply = c.read(&binary);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(binary);
  auto decoded = SM::from_msgpack(*reply);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->stream_id(), "s1");
  EXPECT_NE(decoded->as<SM::StreamComplete>(), nullptr);

  ASSERT_TRUE(c.send_binary(SM(SM::StreamEnd{"boom"}).to_msgpack()));
  EXPECT_EQ(c.read(), std::nullopt);
  WsClient other;
  ASSERT_TRUE(other.open(port(), "/ws"));
  EXPECT_EQ(other.ask(R"({"type":"Ping"})"), std::string(kPongReply));
}

TEST_F(ServedWorkerTest, MessageOverTheLimitClosesOnlyItsConnection) {
  options_.max_message_bytes = 1024;
  // Without a token: served where no other local user reaches it.
  VELA_IN_PRIVATE_NETWORK();
  serve(std::nullopt);
  CaptureLog log{std::string(kServerLogTarget)};
  struct Case {
    const char* what;
    std::vector<std::string> fragments;  // one frame each, the last ends the message
  };
  const std::vector<Case> cases = {
      {"one text frame", {std::string(1025, ' ')}},
      {"fragments growing past it", {std::string(600, ' '), std::string(600, ' ')}},
  };
  for (const Case& c : cases) {
    WsClient big;
    ASSERT_TRUE(big.open(port(), "/ws"));
    big.stream().text(true);
    bool sent = true;
    for (size_t i = 0; i < c.fragments.size() && sent; ++i)
      sent = big.stream().write_some(i + 1 == c.fragments.size(), asio::buffer(c.fragments[i])) > 0;
    EXPECT_EQ(big.read(), std::nullopt) << c.what;
    EXPECT_EQ(big.stream().reason().code, websocket::close_code::too_big) << c.what;
    // A message up to the limit, and another connection, are served.
    WsClient other;
    ASSERT_TRUE(other.open(port(), "/ws"));
    EXPECT_EQ(other.ask(R"({"type":"Ping"} )" + std::string(1024 - 16, ' ')), std::string(kPongReply)) << c.what;
  }
  const auto lines = log.take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WebSocket message over 1024 bytes: connection closed (1009)"), 2)
      << ::testing::PrintToString(lines);
}

// Nothing a started program could inherit: every socket of the process, the
// listening one, an accepted one and the client's, closes on exec.
TEST_F(ServedWorkerTest, EverySocketIsCloseOnExec) {
  // Without a token: served where no other local user reaches it.
  VELA_IN_PRIVATE_NETWORK();
  serve(std::nullopt);
  auto url = ws_client::parse_ws_url("ws://127.0.0.1:" + std::to_string(port()) + "/ws");
  ASSERT_TRUE(url.ok());
  asio::io_context ioc;
  ws_client::PlainWs client(ioc);
  ASSERT_EQ(ws_client::connect(ioc, client, *url, kWait), std::nullopt);
  size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
  }
  EXPECT_GE(sockets, 3u);
  ws_client::drop(client);
}

TEST_F(ServedWorkerTest, HealthAndInfoAnswerWhileThePlanLockIsHeld) {
  // Without a token: served where no other local user reaches it.
  VELA_IN_PRIVATE_NETWORK();
  // It uploads: its worker needs an upload folder it trusts.
  VELA_WITH_TRUSTED_FOLDERS();
  serve(std::nullopt);
  const std::string before = http_request(port(), http::verb::get, "/info").body;
  std::unique_lock plan(server_->state()->worker_mutex);
  // A plan holds the worker: "/health", "/info" and pings still answer, and
  // a crowd of "/info" requests (more than the blocking threads) holds up
  // nothing: an upload goes through meanwhile.
  EXPECT_EQ(http_request(port(), http::verb::get, "/health").body, "ok");
  std::vector<std::future<HttpResult>> infos;
  for (int i = 0; i < 12; ++i)
    infos.push_back(std::async(std::launch::async, [&] { return http_request(port(), http::verb::get, "/info"); }));
  WsClient c;
  ASSERT_TRUE(c.open(port(), "/ws"));
  EXPECT_EQ(c.ask(R"({"type":"Ping"})"), std::string(kPongReply));
  EXPECT_EQ(http_request(port(), http::verb::post, "/upload", R"({"type":"Json","data":1})").status, 200u);
  for (auto& info : infos) {
    ASSERT_EQ(info.wait_for(kWait), std::future_status::ready);
    HttpResult r = info.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, before);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(http_request(port(), http::verb::get, "/health").status, 200u);
  plan.unlock();
  EXPECT_EQ(http_request(port(), http::verb::get, "/info").body, before);
}

// Whether the server still holds a connection; waits up to kWait for it to
// reach `want` open connections.
bool connections_reach(const ServerState& state, size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (state.connections.load() != want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return state.connections.load() == want;
}

// A blocking socket connected to the server, with a small receive buffer so
// that what it has not read holds the server's writes back at once; -1 when
// it could not connect.
int connect_small_window(uint16_t port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// A stream message of the stream "big" is answered with `bytes` bytes; any
// other with nothing.
StreamHandler big_answers(size_t bytes) {
  return [bytes](protocol::StreamMessage msg, ServerState&) -> std::optional<protocol::StreamMessage> {
    if (msg.stream_id() != "big") return std::nullopt;
    return protocol::StreamMessage(protocol::StreamMessage::StreamComplete{
        "big", protocol::PlanResult::failed(std::string(bytes, 'x'), 0)});
  };
}

// A peer that sends pipelined requests as fast as the server takes them and
// reads nothing; returns once the server has taken nothing for a while (its
// answers stuck). Its receive buffer is small, so that happens soon.
int pipeline_without_reading(uint16_t port, const std::string& request) {
  const int fd = connect_small_window(port, 4096);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string batch;
  while (batch.size() < 64 * 1024) batch += request;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) return fd;  // the server takes no more
    if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) break;
  }
  ::close(fd);
  return -1;
}

// A peer that reads nothing holds its connection only while its answers
// move: once a write has made no progress for the limit, the connection is
// closed, on any route; meanwhile others are served, and a WebSocket that
// waits longer than the limit for a reply it will read is left alone.
TEST_F(ServedWorkerTest, PeersThatReadNothingAreLetGo) {
  constexpr auto kLimit = 1s;
  options_.write_stall_limit = kLimit;
  options_.stream_handler = big_answers(32 << 20);
  // Without a token: served where no other local user reaches it.
  VELA_IN_PRIVATE_NETWORK();
  serve(std::nullopt);
  const ServerState& state = *server_->state();
  using SM = protocol::StreamMessage;

  struct Case {
    const char* what;
    // Starts the peer; it is held until the case ends.
    std::function<std::function<void()>()> start;
  };
  const std::vector<Case> cases = {
      {"pipelined requests, answers never read",
       [&]() -> std::function<void()> {
         const int fd = pipeline_without_reading(port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
         if (fd < 0) return nullptr;
         return [fd] { ::close(fd); };
       }},
      {"a WebSocket reply never read",
       [&]() -> std::function<void()> {
         auto c = std::make_shared<WsClient>();
         if (!c->open(port(), "/ws") || !c->send_binary(SM(SM::StreamEnd{"big"}).to_msgpack())) return nullptr;
         return [c] {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(connections_reach(state, 0));
    const auto start = std::chrono::steady_clock::now();
    std::function<void()> held = c.start();
    ASSERT_TRUE(held);
    EXPECT_EQ(http_request(port(), http::verb::get, "/health").body, "ok");
    EXPECT_TRUE(connections_reach(state, 0));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
    held();
  }

  // Waiting on the worker for longer than the limit writes nothing: the
  // reply comes when the worker is free.
  WsClient waiting;
  ASSERT_TRUE(waiting.open(port(), "/ws"));
  {
    std::lock_guard plan(server_->state()->worker_mutex);
    ASSERT_TRUE(waiting.send_text(R"({"type":"StatusRequest"})"));
    std::this_thread::sleep_for(kLimit * 2);
  }
  auto status = waiting.read();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with(R"({"type":"Register")")) << *status;
}

// Reads at most `pace.first` bytes after each pause of `pace.second`, until
// `bytes` came or the connection ended (or the hang bound passed); gives
// the bytes read. Reading `bytes` takes at least bytes / pace.first pauses,
// however soon the server sends.
size_t read_slowly(int fd, size_t bytes, std::pair<size_t, std::chrono::milliseconds> pace) {
  std::vector<char> buf(pace.first);
  size_t total = 0;
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (total < bytes && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(pace.second);
    const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), bytes - total), MSG_DONTWAIT);
    if (n > 0) total += static_cast<size_t>(n);
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
  }
  return total;
}

// Progress is counted in bytes: a peer that keeps reading, however slowly
// against the size of the server's send buffer, keeps its connection on any
// route, long past the limit.
TEST_F(ServedWorkerTest, SlowReadersKeepTheirConnection) {
  // The reader's pauses are far shorter than the limit, and its slow
  // reading lasts two limits at the least.
  constexpr auto kLimit = 3s;
  constexpr std::pair<size_t, std::chrono::milliseconds> kPace = {4096, 50ms};
  constexpr size_t kSlowBytes = kPace.first * static_cast<size_t>(2 * kLimit / kPace.second);
  options_.write_stall_limit = kLimit;
  options_.stream_handler = big_answers(16 << 20);
  // Without a token: served where no other local user reaches it.
  VELA_IN_PRIVATE_NETWORK();
  // It uploads: its worker needs an upload folder it trusts.
  VELA_WITH_TRUSTED_FOLDERS();
  serve(std::nullopt);
  const ServerState& state = *server_->state();
  HttpResult up = http_request(port(), http::verb::post, "/upload",
                               R"({"type":"Json","data":")" + std::string(16 << 20, 'y') + "\"}");
  ASSERT_EQ(up.status, 200u);

  // Each case's request, sent on a fresh connection; its answer is 16 MiB.
  const std::string stream_end = protocol::StreamMessage(protocol::StreamMessage::StreamEnd{"big"}).to_msgpack();
  std::string frame = {'\x82', static_cast<char>(0x80 | stream_end.size()), 0, 0, 0, 0};
  frame += stream_end;
  struct Case {
    const char* what;
    // Sent in turn, each after the answer to the one before has begun.
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {"an HTTP download", {"GET /download?ref=" + url_encoded(up.body) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}},
      {"a WebSocket message",
       {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        frame}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(connections_reach(state, 0));
    const int fd = connect_small_window(port(), 16 * 1024);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < c.requests.size(); ++i) {
      const std::string& r = c.requests[i];
      ASSERT_EQ(::send(fd, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
      // The handshake's answer, read whole.
      for (std::string head; i + 1 < c.requests.size() && !head.ends_with("\r\n\r\n");) {
        char ch = 0;
        ASSERT_EQ(::recv(fd, &ch, 1, 0), 1);
        head += ch;
      }
    }
    // 80 KiB/s at most: the server's writes complete far more rarely than
    // the limit.
    size_t got = read_slowly(fd, kSlowBytes, kPace);
    EXPECT_EQ(got, kSlowBytes) << "the connection ended while it was read slowly";
    // Kept: the rest of the answer comes whole when read at speed (a
    // connection dropped at the limit loses what the server had not written;
    // the server's count of connections may include another process's).
    const timeval wait{kWait.count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<char> buf(1 << 16);
    while (got < (size_t{16} << 20)) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_GE(got, size_t{16} << 20);
    ::close(fd);
  }
}

// A connection whose request waits for the worker still reads: its ping
// frames are answered at once, and a message sent after the request is
// answered after it.
TEST_F(ServedWorkerTest, PingsAreAnsweredWhileARequestWaitsForTheWorker) {
  // Without a token: served where no other local user reaches it.
  VELA_IN_PRIVATE_NETWORK();
  serve(std::nullopt);
  std::promise<void> locked;
  std::promise<void> pong_seen;
  std::chrono::steady_clock::time_point released;
  // The worker held as by a plan, locked and unlocked on one thread, until
  // the pong came (or a hang's time passed).
  auto plan = std::async(std::launch::async, [&, go_on = pong_seen.get_future()] {
    std::lock_guard hold(server_->state()->worker_mutex);
    locked.set_value();
    go_on.wait_for(kWait);
    released = std::chrono::steady_clock::now();
  });
  locked.get_future().wait();
  WsClient c;
  ASSERT_TRUE(c.open(port(), "/ws"));
  ASSERT_TRUE(c.send_text(R"({"type":"StatusRequest"})"));
  ASSERT_TRUE(c.send_text(R"({"type":"Ping"})"));
  std::optional<std::chrono::steady_clock::time_point> ponged;
  c.stream().control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong || ponged) return;
    ponged = std::chrono::steady_clock::now();
    pong_seen.set_value();
  });
  bool pinged = false;
  c.stream().async_ping({}, [&](beast::error_code ec) { pinged = !ec; });
  auto status = c.read();
  plan.get();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with(R"({"type":"Register")")) << *status;
  EXPECT_TRUE(pinged);
  ASSERT_TRUE(ponged.has_value());
  EXPECT_LT(*ponged, released);
  EXPECT_EQ(c.read(), std::string(kPongReply));
}

TEST_F(ServedWorkerTest, ClientGoneMidPlanLeavesTheServerServing) {
  // Without a token: served where no other local user reaches it.
  VELA_IN_PRIVATE_NETWORK();
  serve(std::nullopt);
  {
    std::unique_lock plan(server_->state()->worker_mutex);
    WsClient c;
    ASSERT_TRUE(c.open(port(), "/ws"));
    ASSERT_TRUE(c.send_text(R"({"type":"StatusRequest"})"));
    std::this_thread::sleep_for(50ms);
    // The client leaves while its request waits for the worker.
  }
  std::this_thread::sleep_for(50ms);
  WsClient again;
  ASSERT_TRUE(again.open(port(), "/ws"));
  auto status = again.ask(R"({"type":"StatusRequest"})");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with(R"({"type":"Register")"));
}

// ------------------------------------------------------------ shutdown

// Waits for a child to end, at most `limit`; kills it when it does not.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// Writes the log lines of the server's target to a file, through a buffer
// that only a flush empties.
class FileSink final : public core::log::Sink {
 public:
  explicit FileSink(FILE* f) : f_(f) {}
  bool enabled(core::log::Level, std::string_view target) const override { return target == kServerLogTarget; }
  void event(const core::log::Event& e) override { std::fprintf(f_, "%s\n", e.message.c_str()); }

 private:
  FILE* f_;
};

TEST_F(ServerStateTest, ShutdownAcknowledgesAndEndsTheProcess) {
  // The child serves without a token: both are where no other local user reaches.
  VELA_IN_PRIVATE_NETWORK();
  const auto log_path = tmp_.path() / "log.txt";
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ports[0]);
    FILE* log = std::fopen(log_path.c_str(), "w");
    static char buffer[1 << 16];
    std::setvbuf(log, buffer, _IOFBF, sizeof buffer);
    core::log::set_sink(std::make_shared<FileSink>(log), core::log::Level::Info);
    ServeConfig config;
    config.options = options_;
    config.options.io_threads = 2;
    config.options.blocking_threads = 2;
    auto server = Server::start(Worker("w1", small_caps()), config);
    if (!server.ok()) ::_exit(3);
    const uint16_t port = (*server)->port();
    (void)!::write(ports[1], &port, sizeof port);
    std::this_thread::sleep_for(2 * kWait);
    ::_exit(4);
  }
  ::close(ports[1]);
  pollfd pfd{ports[0], POLLIN, 0};
  uint16_t port = 0;
  const bool ready = ::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) == 1 &&
                     ::read(ports[0], &port, sizeof port) == sizeof port;
  ::close(ports[0]);
  if (!ready) {
    wait_child(pid, 0ms);
    FAIL() << "the child did not start serving";
  }
  std::optional<std::string> ack;
  {
    WsClient c;
    if (c.open(port, "/ws")) ack = c.ask(R"({"type":"Shutdown","reason":"maintenance"})");
  }
  auto status = wait_child(pid, kWait);
  EXPECT_EQ(ack, std::string(kShutdownAckReply));
  ASSERT_TRUE(status.has_value()) << "the worker did not end";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string log = testing_support::slurp(log_path);
  EXPECT_NE(log.find("Shutdown requested: maintenance\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace vela::worker
