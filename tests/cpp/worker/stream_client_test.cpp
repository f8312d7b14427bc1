// The stream client against a stub worker on 127.0.0.1 that answers frame by
// frame as a script says, and against a served worker whose connection loop
// answers each frame before it reads the next. Every wait is bounded by the
// client's own time limits.
#include "worker/stream_client.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "hang_bound.h"
#include "protocol/stream.h"
#include "tool_support.h"
#include "worker/server.h"
#include "ws_stub_support.h"

namespace vela::worker {
namespace {

using namespace std::chrono_literals;
using core::Value;
using protocol::OutputDelivery;
using protocol::PlanResult;
using protocol::StreamMessage;
using testing_support::Peer;
using testing_support::hang_limits;
using testing_support::Stub;
using testing_support::TempDir;
using Msg = StreamMessage;

Value rows(uint64_t n, uint64_t width) {
  std::vector<double> xs(n * width);
  for (size_t k = 0; k < xs.size(); ++k) xs[k] = static_cast<double>(k) * 0.5;
  return Value::tensor(std::move(xs), {n, width});
}

std::vector<Value> chunks_of(const Value& v, uint64_t size) {
  auto chunks = protocol::cut_into_chunks(v, size);
  EXPECT_TRUE(chunks.ok());
  return chunks.ok() ? chunks.value() : std::vector<Value>{};
}

protocol::SerializedPlan empty_plan(const std::string& id) {
  protocol::SerializedPlan p;
  p.plan_id = id;
  p.plan = compiler::ExecutionPlan::empty();
  p.mode = protocol::ExecutionMode::forward();
  return p;
}

std::string frame(const Msg& m) { return m.to_msgpack(); }
std::string done(Value output = Value(), std::string stream_id = "s") {
  return frame(Msg::StreamComplete{std::move(stream_id),
                                   PlanResult::success(OutputDelivery::inline_value(std::move(output)), 3)});
}
std::string failed(const std::string& error) { return frame(Msg::StreamComplete{"s", PlanResult::failed(error, 0)}); }

// What a stub worker was sent, decoded.
struct Seen {
  std::mutex mu;
  std::vector<Msg> messages;
};

// A worker as a function of each message it reads: the frames it answers
// with, binary ones unless `as_text`. It reads until the connection ends, or
// until `close_after_end` and the end has been answered.
using Answer = std::function<std::vector<std::string>(const Msg&)>;
testing_support::Script worker_script(Answer answer, std::shared_ptr<Seen> seen, bool close_after_end = false,
                                      bool as_text = false) {
  return [answer = std::move(answer), seen, close_after_end, as_text](Peer& p) {
    while (auto bytes = p.read()) {
      auto msg = Msg::from_msgpack(*bytes);
      if (!msg.ok()) continue;
      {
        std::lock_guard lock(seen->mu);
        seen->messages.push_back(*msg);
      }
      for (const auto& f : answer(*msg)) as_text ? p.text(f) : p.binary(f);
      if (close_after_end && msg->as<Msg::StreamEnd>() != nullptr) return p.close();
    }
  };
}

// Echoes each chunk, completes the end with `output`.
Answer echo(Value output = Value()) {
  return [output](const Msg& m) -> std::vector<std::string> {
    if (const auto* c = m.as<Msg::ChunkData>())
      return {frame(Msg::ChunkResult{c->stream_id, c->chunk_index, c->value})};
    if (const auto* e = m.as<Msg::StreamEnd>()) return {done(output, e->stream_id)};
    return {};
  };
}

TEST(StreamClient, SendsTheSessionInOrderAndJoinsNothingItself) {
  const Value input = rows(10, 3);
  const std::vector<Value> chunks = chunks_of(input, 4);
  auto seen = std::make_shared<Seen>();
  // Noise the client passes over: messages of the driver's own kinds.
  Answer noisy = [&](const Msg& m) -> std::vector<std::string> {
    std::vector<std::string> out = echo()(m);
    if (m.as<Msg::StreamBegin>() != nullptr) out = {frame(Msg::StreamEnd{"s"})};
    return out;
  };
  Stub stub(worker_script(noisy, seen), {}, nullptr, testing_support::fresh_token("t&k"));
  std::optional<testing_support::CountedLockHooks> hooks(std::in_place);
  auto r = run_stream(WsTransport(stub.ws_address(), stub.token(), hang_limits()), "stream_1", empty_plan("stream_1"),
                      chunks, false);
  hooks.reset();
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The chunk results come back as they are, for the caller to join.
  EXPECT_EQ(*r, chunks);
  // The network waits gave the host's lock up and took it back.
  EXPECT_GE(testing_support::CountedLockHooks::released().load(), 1);
  EXPECT_EQ(testing_support::CountedLockHooks::retaken().load(), testing_support::CountedLockHooks::released().load());

  EXPECT_EQ(stub.targets(), std::vector<std::string>{"/ws?token=t%26k" + stub.token().substr(3)});
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->messages.size(), 5u);
  const auto* begin = seen->messages[0].as<Msg::StreamBegin>();
  ASSERT_NE(begin, nullptr);
  EXPECT_EQ(begin->stream_id, "stream_1");
  EXPECT_EQ(begin->plan_id, "stream_1");
  EXPECT_EQ(begin->total_chunks, 3u);
  EXPECT_EQ(*begin->plan, empty_plan("stream_1"));
  for (uint64_t k = 0; k < 3; ++k) {
    EXPECT_EQ(seen->messages[1 + k], Msg(Msg::ChunkData{"stream_1", k, chunks[k]})) << k;
  }
  EXPECT_EQ(seen->messages[4], Msg(Msg::StreamEnd{"stream_1"}));
}

TEST(StreamClient, TheResultIsTheChunkResultsThenAnOutputThatIsNotEmpty) {
  const Value a = Value::tensor({1, 2}, {1, 2});
  const Value out = Value::tensor({7}, {1});
  // A barrier holds every chunk back: only the completion answers.
  const auto completing_with = [](Value output) -> Answer {
    return [output](const Msg& m) -> std::vector<std::string> {
      if (m.as<Msg::StreamEnd>() != nullptr) return {done(output)};
      return {};
    };
  };
  struct Case {
    const char* name;
    Answer answer;
    bool held_back;
    std::vector<Value> want;
  };
  const std::vector<Case> cases = {
      {"chunk results only", echo(), false, {a, a}},
      {"chunk results and a final value", echo(out), false, {a, a, out}},
      {"a final value only (a barrier holds every chunk back)", completing_with(out), true, {out}},
      {"nothing at all (a barrier that gave nothing)", completing_with(Value()), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub stub(worker_script(c.answer, std::make_shared<Seen>()));
    auto r = run_stream(WsTransport(stub.ws_address(), stub.token(), hang_limits()), "s", empty_plan("s"), {a, a},
                        c.held_back);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

// A stream has a result only once the worker completed it: a chunk the
// worker failed, a stream it does not know, a connection that ends first and
// a worker that never completes all end the call with their reason, never
// with the rows gathered so far.
TEST(StreamClient, AStreamThatDoesNotCompleteFailsWithItsReason) {
  const std::vector<Value> chunks = chunks_of(rows(40, 2), 4);
  // Fails chunk 1 as the worker does (the stream stays open and later
  // chunks go through), so only the failure tells the result is short.
  Answer failing_chunk = [](const Msg& m) -> std::vector<std::string> {
    if (const auto* c = m.as<Msg::ChunkData>(); c != nullptr && c->chunk_index == 1)
      return {failed("execution error at node `f`: boom")};
    return echo()(m);
  };
  // A worker that could not open the stream answers its chunks as unknown
  // and, when it has a reason, gives it at the end.
  Answer not_open = [](const Msg& m) -> std::vector<std::string> {
    if (m.as<Msg::ChunkData>() != nullptr) return {failed("unknown stream_id")};
    if (m.as<Msg::StreamEnd>() != nullptr) return {failed("could not start")};
    return {};
  };
  Answer unknown = [](const Msg& m) -> std::vector<std::string> {
    if (m.as<Msg::ChunkData>() != nullptr) return {failed("unknown stream_id")};
    return {};
  };
  Answer results_only = [](const Msg& m) -> std::vector<std::string> {
    if (m.as<Msg::StreamEnd>() != nullptr) return {};
    return echo()(m);
  };
  // A chunk result this side cannot read: its rows would go missing.
  Answer unreadable_result = [](const Msg& m) -> std::vector<std::string> {
    if (const auto* c = m.as<Msg::ChunkData>(); c != nullptr && c->chunk_index == 1) {
      std::string bytes;
      core::MpWriter w(bytes);
      w.array(2);
      w.str("ChunkResult");
      w.str("s");
      return {bytes};
    }
    return echo()(m);
  };
  // Replies that are no stream message at all, from a peer that answers
  // pings all the while: only reading them can end the wait.
  const auto answering_chunks_with = [](std::string reply) -> Answer {
    return [reply](const Msg& m) -> std::vector<std::string> {
      if (m.as<Msg::ChunkData>() != nullptr) return {reply};
      return {};
    };
  };
  const std::string not_json = "this is not JSON";
  struct Case {
    const char* name;
    Answer answer;
    bool close_after_end;
    std::string error;  // a prefix when it ends in "*"
    bool as_text = false;
    // Also bounds the wait for the reason of a stream the worker did not
    // open: shortened where no reason comes.
    std::chrono::milliseconds silence_limit = vela::testing_support::kHang;
  };
  const std::vector<Case> cases = {
      {"a failing chunk", failing_chunk, false, "stream error: execution error at node `f`: boom"},
      {"a stream the worker could not open", not_open, false, "stream error: could not start"},
      {"a stream the worker does not know", unknown, false, "stream error: unknown stream_id", false, 500ms},
      {"closed after the end without a completion", results_only, true, "worker closed before the stream completed*"},
      {"a chunk result that does not read", unreadable_result, false, "invalid response: *"},
      {"bytes that are no MessagePack", answering_chunks_with("\xc1\xc1"), false,
       "invalid response: " + Msg::from_msgpack("\xc1\xc1").error()},
      {"text that is no stream message", answering_chunks_with(not_json), false,
       "invalid response: " + Msg::from_msgpack(not_json).error(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub stub(worker_script(c.answer, std::make_shared<Seen>(), c.close_after_end, c.as_text));
    WsTransportOptions options = hang_limits();
    options.silence_limit = c.silence_limit;
    auto r = run_stream(WsTransport(stub.ws_address(), stub.token(), options), "s", empty_plan("s"), chunks, false);
    ASSERT_FALSE(r.ok());
    if (c.error.back() == '*') {
      EXPECT_EQ(r.error().text().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1))
          << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }

  // A worker that never completes and goes silent after the end, not even
  // answering pings, is taken for gone once the silence limit has passed.
  {
    std::promise<void> finished;
    std::shared_future<void> client_done = finished.get_future().share();
    Stub silent([client_done, results_only](Peer& p) {
      while (auto bytes = p.read()) {
        auto msg = Msg::from_msgpack(*bytes);
        if (!msg.ok()) continue;
        for (const auto& f : results_only(*msg)) p.binary(f);
        if (msg->as<Msg::StreamEnd>() != nullptr) {
          client_done.wait_for(vela::testing_support::kHang);
          return;
        }
      }
    });
    WsTransportOptions options = hang_limits();
    options.silence_limit = 500ms;
    auto r = run_stream(WsTransport(silent.ws_address(), silent.token(), options), "s", empty_plan("s"), chunks, false);
    finished.set_value();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "the worker at " + silent.ws_address() + " has not answered for 500 ms");
  }

  // A failure that can only be seen while chunks are still being sent: the
  // worker answers the first chunk with it and reads nothing more, so the
  // client's writes stall with the sockets' buffers full and the end is
  // never sent.
  {
    std::promise<void> finished;
    std::shared_future<void> client_done = finished.get_future().share();
    Stub stalled([client_done](Peer& p) {
      p.read();  // the begin
      p.read();  // the first chunk
      p.binary(failed("boom"));
      client_done.wait_for(vela::testing_support::kHang);
    });
    std::vector<Value> big = chunks_of(rows(1'000'000, 4), 100'000);  // frames of about 3.6 MB
    // A client that waited out its stalled writes would end when the stub
    // does, with another error.
    WsTransportOptions options = hang_limits();
    options.send_timeout = 2 * vela::testing_support::kHang;
    auto r = run_stream(WsTransport(stalled.ws_address(), stalled.token(), options), "s", empty_plan("s"), big, false);
    finished.set_value();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "stream error: boom");
  }

  // A refused upgrade never starts the stream; the token is not shown.
  Stub refusing(nullptr);
  auto r = run_stream(WsTransport(refusing.ws_address(), refusing.token(), hang_limits()), "s", empty_plan("s"),
                      chunks, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "WS connect: HTTP error: 401 Unauthorized");
}

// A worker owes each chunk one result, in the order sent, before the
// completion (none when a barrier holds every chunk back). Replies that
// depart from that would give rows missing, doubled or misplaced; they fail
// the stream at once, whatever the phase.
TEST(StreamClient, RepliesOutOfTurnFailTheStream) {
  const std::vector<Value> chunks = chunks_of(rows(8, 2), 2);  // 4 chunks
  const auto result = [](uint64_t k, const std::string& id = "s") {
    return frame(Msg::ChunkResult{id, k, Value::tensor({double(k)}, {1, 1})});
  };
  // Answers chunk k with what `of` gives for it, and the end with `at_end`
  // and a completion.
  const auto answering = [](std::function<std::vector<std::string>(uint64_t)> of,
                            std::vector<std::string> at_end = {}) -> Answer {
    return [of, at_end](const Msg& m) -> std::vector<std::string> {
      if (const auto* c = m.as<Msg::ChunkData>()) return of(c->chunk_index);
      if (m.as<Msg::StreamEnd>() != nullptr) {
        std::vector<std::string> out = at_end;
        out.push_back(done());
        return out;
      }
      return {};
    };
  };
  // Every chunk's own result but the `dropped` one's.
  const auto all_but = [&](uint64_t dropped) {
    return answering([=](uint64_t k) { return k == dropped ? std::vector<std::string>{} : std::vector{result(k)}; });
  };
  struct Case {
    const char* name;
    Answer answer;
    bool held_back;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a result dropped", all_but(1), false, "chunk 2 was answered before chunk 1"},
      {"the last result dropped", all_but(3), false, "the stream completed with 3 of 4 chunk results"},
      {"every result duplicated", answering([&](uint64_t k) { return std::vector{result(k), result(k)}; }), false,
       "chunk 0 was answered twice"},
      {"a result repeated after the end", answering([&](uint64_t k) { return std::vector{result(k)}; }, {result(3)}),
       false, "chunk 3 was answered twice"},
      {"results withheld (the completion only)", answering([](uint64_t) { return std::vector<std::string>{}; }),
       false, "the stream completed with 0 of 4 chunk results"},
      {"results out of order", answering([&](uint64_t k) { return std::vector{result(k ^ 1)}; }), false,
       "chunk 1 was answered before chunk 0"},
      {"a result for a chunk never sent", answering([&](uint64_t k) { return std::vector{result(k + 4)}; }), false,
       "a result for chunk 4 of a stream of 4 chunks"},
      {"a result of another stream", answering([&](uint64_t k) { return std::vector{result(k, "other")}; }), false,
       "a chunk result names another stream"},
      {"a result though a barrier holds the chunks", answering([&](uint64_t k) { return std::vector{result(k)}; }),
       true, "a result for chunk 0, though a barrier holds every chunk until the end"},
      {"a completion of another stream", [](const Msg& m) -> std::vector<std::string> {
         if (m.as<Msg::StreamEnd>() != nullptr) return {done(Value(), "other")};
         return {};
       },
       true, "the completion names another stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub stub(worker_script(c.answer, std::make_shared<Seen>()));
    auto r = run_stream(WsTransport(stub.ws_address(), stub.token(), hang_limits()), "s", empty_plan("s"), chunks,
                        c.held_back);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid response: " + c.error);
  }
}

// ------------------------------------------------------------ a served worker

// The served worker's own connection loop, which answers every frame before
// it reads the next, and its stream sessions; a plan without filters streams
// each chunk back as it came.
class ServedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TMPDIR", tmp_.path().string());
    auto started = Server::start(Worker("w1", testing_support::small_caps()),
                                 testing_support::local_serve_config(tmp_.path(), token_));
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(*started);
  }
  std::string address() const { return "ws://127.0.0.1:" + std::to_string(server_->port()); }

  TempDir tmp_{"vela-stream-served"};
  const std::string token_ = testing_support::fresh_token();
  testing_support::ScopedEnv env_;
  std::unique_ptr<Server> server_;
};

// Frames far larger than the sockets' buffers in both directions: the
// worker blocks writing a result until the client reads it, so a client that
// stopped reading while it sends would never finish; the time limits turn
// that into a failure instead of a hang.
TEST_F(ServedStreamTest, ALargeStreamCompletesWhateverTheFrameSize) {
  struct Case {
    uint64_t rows, width, chunk;
  };
  for (const Case& c : {Case{2500, 4, 1024}, Case{200000, 10, 50000}}) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows in chunks of " + std::to_string(c.chunk));
    const Value input = rows(c.rows, c.width);
    const std::vector<Value> chunks = chunks_of(input, c.chunk);
    WsTransportOptions options = hang_limits();
    options.send_timeout = vela::testing_support::kHang;
    auto r = run_stream(WsTransport(address(), token_, options), "big", empty_plan("big"), chunks, false);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, chunks);
  }
}

// The worker ends a connection whose writes make no progress for its stall
// limit: a driver kept from reading that long while a result of its stream
// arrives loses the stream, and its error says so and why.
TEST(StreamClient, AResultLostToTheWorkersStallLimitIsExplained) {
  TempDir tmp("vela-stream-held");
  testing_support::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());
  const std::string token = testing_support::fresh_token();
  ServeConfig config = testing_support::local_serve_config(tmp.path(), token);
  config.options.write_stall_limit = 500ms;
  // More than the sockets' buffers hold, once the driver's thread is held.
  const Value big = rows(150'000, 8);
  config.options.stream_handler = [big](Msg msg, ServerState&) -> std::optional<Msg> {
    if (const auto* c = msg.as<Msg::ChunkData>()) {
      if (!testing_support::HeldDriver::answer_ready()) return std::nullopt;
      return Msg(Msg::ChunkResult{c->stream_id, c->chunk_index, big});
    }
    if (msg.as<Msg::StreamEnd>() != nullptr) return Msg::from_msgpack(done(Value(), msg.stream_id())).value();
    return std::nullopt;
  };
  auto started = Server::start(Worker("w1", testing_support::small_caps()), std::move(config));
  ASSERT_TRUE(started.ok()) << started.error();
  std::unique_ptr<Server> server = std::move(*started);
  // Held until the worker has let the connection go.
  testing_support::HeldDriver held([&] { return server->state()->connections == 0; });
  auto r = run_stream(WsTransport("ws://127.0.0.1:" + std::to_string(server->port()), token, hang_limits()), "s",
                      empty_plan("s"), chunks_of(rows(4, 2), 4), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "worker closed before the stream completed: the connection closed while a result was being received; the "
            "worker ends a connection that reads nothing for 30 s, and for 1 s once it stops");
  server->stop();
}

// A stream the worker cannot start is answered at its end with the reason.
TEST_F(ServedStreamTest, AStreamTheWorkerRefusesFailsWithItsReason) {
  protocol::SerializedPlan plan = empty_plan("s");
  plan.plan = compiler::ExecutionPlan::parallel(
      {compiler::ExecutionPlan::execute("a"), compiler::ExecutionPlan::execute("b")});
  auto r = run_stream(WsTransport(address(), token_, hang_limits()), "s", std::move(plan), chunks_of(rows(10, 2), 4),
                      false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "stream error: a streamed forward runs the nodes as one chain, but the plan has 2 parallel branches; run "
            "it with stream=False");
}

}  // namespace
}  // namespace vela::worker
