// Stream sessions against real child processes: the conversation of one
// stream, the answers to ids that are not open, which connection a session
// belongs to, starts that fail, and what a dropped connection releases.
#include "worker/stream_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "python_child_support.h"
#include "tool_support.h"

namespace vela::worker {
namespace {

using compiler::ExecutionPlan;
using core::Value;
using protocol::PlanResult;
using protocol::SerializedFilter;
using protocol::SerializedPlan;
using protocol::StreamMessage;
using testing::pickles;
using testing::rows;

using Begin = StreamMessage::StreamBegin;
using Chunk = StreamMessage::ChunkData;
using End = StreamMessage::StreamEnd;
using Result = StreamMessage::ChunkResult;
using Complete = StreamMessage::StreamComplete;

constexpr ConnectionId kConn = 1;
constexpr ConnectionId kOther = 2;

// (node id, name of the pickled test filter)
using Shipped = std::vector<std::pair<std::string, std::string>>;

SerializedFilter shipped(const std::string& node_id, const std::string& pickle) {
  SerializedFilter f;
  f.node_id = node_id;
  // "junk": bytes that are no pickle, which the child refuses to load.
  f.pickled_filter = pickle == "junk" ? std::vector<uint8_t>{'n', 'o', 'p', 'e'} : pickles()[pickle];
  f.requirements = {"a-package-that-is-never-installed==0.0"};  // a stream prepares no environment
  f.trainable = false;
  return f;
}

ExecutionPlan chain(const std::vector<std::string>& ids) {
  std::vector<ExecutionPlan> steps;
  for (const auto& id : ids) steps.push_back(ExecutionPlan::execute(id));
  return ExecutionPlan::sequence(std::move(steps));
}

StreamMessage begin(const std::string& stream_id, ExecutionPlan plan, const Shipped& filters) {
  SerializedPlan p;
  p.plan_id = stream_id;
  p.plan = std::move(plan);
  for (const auto& [id, pickle] : filters) p.filters.push_back(shipped(id, pickle));
  return Begin(stream_id, stream_id, 3, std::move(p));
}

Value rows2(double a, double b) { return rows({a, b}, 1, 2); }

StreamMessage chunk(const std::string& id, uint64_t index, Value v) { return Chunk{id, index, std::move(v)}; }
StreamMessage result(const std::string& id, uint64_t index, Value v) { return Result{id, index, std::move(v)}; }
StreamMessage failed(const std::string& id, const std::string& error) {
  return Complete{id, PlanResult::failed(error, 0)};
}

// The pid of the child behind the subprocess filter registered under `id`.
pid_t child_of(const Worker& worker, std::string_view id) {
  auto filter = std::dynamic_pointer_cast<const SubprocessFilter>(worker.filter_library().get(id));
  if (!filter) return -1;
  auto guard = filter->process()->lock();
  return guard.ok() ? (*guard)->pid() : -1;
}

// The worker's directories in a private temporary directory, and the test
// interpreter first on the search path as "python3", the name streams run.
class StreamSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELA_REQUIRE_PYTHON_FILTERS();
    env_.set("TMPDIR", tmp_.path().string());
    env_.path_first(std::filesystem::path(testing::test_python()).parent_path());
    worker_.emplace("w1", protocol::Capabilities{});
  }

  std::optional<StreamMessage> send(ConnectionId conn, StreamMessage msg, ConnectionChildren* children = nullptr) {
    return sessions.handle(conn, std::move(msg), worker_mutex, *worker_, children);
  }

  testing_support::TempDir tmp_{"vela-stream-test"};
  testing_support::ScopedEnv env_;
  std::mutex worker_mutex;
  std::optional<Worker> worker_;
  Worker& worker() { return *worker_; }
  StreamSessions sessions;
};

TEST_F(StreamSessionsTest, ChunksAreAnsweredInOrderAndTheEndCompletesWithEmpty) {
  EXPECT_EQ(send(kConn, begin("s", chain({"add1", "add10"}), {{"add1", "add1"}, {"add10", "add10"}})), std::nullopt);
  const auto opened = std::chrono::steady_clock::now();

  // Chunk indexes are echoed, not counted.
  const std::vector<std::pair<uint64_t, Value>> chunks = {{7, rows2(1, 2)}, {0, rows2(3, 4)}, {7, rows({5, 6, 7, 8}, 2, 2)}};
  const std::vector<Value> outputs = {rows2(12, 13), rows2(14, 15), rows({16, 17, 18, 19}, 2, 2)};
  for (size_t k = 0; k < chunks.size(); ++k) {
    EXPECT_EQ(send(kConn, chunk("s", chunks[k].first, chunks[k].second)), result("s", chunks[k].first, outputs[k]))
        << "chunk " << k;
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto reply = send(kConn, End{"s"});
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(reply);
  const auto* complete = reply->as<Complete>();
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(complete->stream_id, "s");
  const auto* success = complete->result.as_success();
  ASSERT_NE(success, nullptr) << complete->result.as_failed()->error;
  EXPECT_EQ(success->output, protocol::OutputDelivery::inline_value(Value()));
  EXPECT_TRUE(success->states.empty());
  EXPECT_GE(success->duration_ms, 30u);
  EXPECT_LE(success->duration_ms,
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - opened).count()) + 1);

  // Ended: its id is unknown again, and a second end has no answer.
  EXPECT_EQ(send(kConn, chunk("s", 3, rows2(1, 2))), failed("s", "unknown stream_id"));
  EXPECT_EQ(send(kConn, End{"s"}), std::nullopt);
  EXPECT_EQ(sessions.size(), 0u);
}

// Chunks handed to a session's pump are answered in the order they came,
// each as handle() answers it, a failing one included; chunks the pump does
// not take are left for handle().
TEST_F(StreamSessionsTest, SubmittedChunksAreAnsweredInOrderAsHandledOnes) {
  ASSERT_EQ(send(kConn, begin("s", chain({"add1", "add10"}), {{"add1", "add1"}, {"add10", "add10"}})), std::nullopt);
  ASSERT_EQ(send(kOther, begin("s", chain({"add1", "add10"}), {{"add1", "add1"}, {"add10", "add10"}})), std::nullopt);
  const std::vector<StreamMessage> chunks = {chunk("s", 4, rows2(1, 2)), chunk("s", 5, Value::tensor({1, 2}, {2})),
                                             chunk("s", 6, rows({5, 6, 7, 8}, 2, 2))};
  std::vector<StreamMessage> replies;
  std::shared_ptr<ChunkPump> pump;
  for (const StreamMessage& c : chunks) {
    Chunk msg = *c.as<Chunk>();
    auto taken = sessions.submit(kConn, msg, [&](StreamMessage r) { replies.push_back(std::move(r)); });
    ASSERT_TRUE(taken);
    // Only the first finds no run in progress; it is run once all are queued.
    EXPECT_EQ(*taken != nullptr, pump == nullptr);
    if (*taken) pump = *taken;
  }
  pump->run();
  ASSERT_EQ(replies.size(), chunks.size());
  for (size_t k = 0; k < chunks.size(); ++k) EXPECT_EQ(replies[k], send(kOther, chunks[k])) << "chunk " << k;

  Chunk unknown{"never", 0, rows2(1, 2)};
  EXPECT_FALSE(sessions.submit(kConn, unknown, [](StreamMessage) {}));
  Chunk foreign{"s", 0, rows2(1, 2)};
  EXPECT_FALSE(sessions.submit(3, foreign, [](StreamMessage) {}));
  EXPECT_EQ(foreign, (Chunk{"s", 0, rows2(1, 2)})) << "a chunk not taken is left as it was";
}

TEST_F(StreamSessionsTest, MessagesWithoutAnOpenSessionOfTheirConnection) {
  ASSERT_EQ(send(kConn, begin("open", chain({"add1"}), {{"add1", "add1"}})), std::nullopt);

  struct Case {
    const char* what;
    ConnectionId conn;
    StreamMessage msg;
    std::optional<StreamMessage> reply;
  };
  const Case cases[] = {
      {"chunk of a never opened id", kConn, chunk("never", 0, rows2(1, 2)), failed("never", "unknown stream_id")},
      {"end of a never opened id", kConn, End{"never"}, std::nullopt},
      {"chunk of another connection's session", kOther, chunk("open", 0, rows2(1, 2)), failed("open", "unknown stream_id")},
      {"end of another connection's session", kOther, End{"open"}, std::nullopt},
      {"a worker's chunk result sent by a driver", kConn, result("open", 0, rows2(1, 2)), std::nullopt},
      {"a worker's completion sent by a driver", kConn, failed("open", "x"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(send(c.conn, c.msg), c.reply) << c.what;

  // None of them touched the open session.
  EXPECT_EQ(send(kConn, chunk("open", 1, rows2(1, 2))), result("open", 1, rows2(2, 3)));
  EXPECT_EQ(sessions.size(), 1u);
}

TEST_F(StreamSessionsTest, SameIdOnTwoConnectionsGivesTwoSessions) {
  ASSERT_EQ(send(kConn, begin("s", chain({"one"}), {{"one", "add1"}})), std::nullopt);
  ASSERT_EQ(send(kOther, begin("s", chain({"ten"}), {{"ten", "add10"}})), std::nullopt);
  EXPECT_EQ(send(kConn, chunk("s", 0, rows2(0, 0))), result("s", 0, rows2(1, 1)));
  EXPECT_EQ(send(kOther, chunk("s", 0, rows2(0, 0))), result("s", 0, rows2(10, 10)));
  EXPECT_EQ(sessions.size(), 2u);
}

TEST_F(StreamSessionsTest, AFailingChunkLeavesTheSessionOpen) {
  ASSERT_EQ(send(kConn, begin("s", chain({"add1"}), {{"add1", "add1"}})), std::nullopt);
  // A row of plain numbers is not a list of rows: the filter raises.
  auto bad = send(kConn, chunk("s", 0, Value::tensor({1, 2}, {2})));
  ASSERT_TRUE(bad);
  const auto* complete = bad->as<Complete>();
  ASSERT_NE(complete, nullptr);
  const auto* f = complete->result.as_failed();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->duration_ms, 0u);
  EXPECT_NE(f->error.find("Python error: "), std::string::npos) << f->error;
  EXPECT_NE(f->error.find("TypeError"), std::string::npos) << f->error;

  EXPECT_EQ(send(kConn, chunk("s", 1, rows2(1, 2))), result("s", 1, rows2(2, 3)));
  auto end = send(kConn, End{"s"});
  ASSERT_TRUE(end && end->as<Complete>());
  EXPECT_NE(end->as<Complete>()->result.as_success(), nullptr);
}

// The session runs a chunk through its filters in one exchange with their
// child where it can; its replies are those of running each filter in turn,
// a failing filter's error text and traceback included.
TEST_F(StreamSessionsTest, RepliesAreThoseOfEachFilterInTurn) {
  ASSERT_EQ(send(kConn, begin("s", chain({"add1", "fail", "add10"}), {{"add1", "add1"}, {"fail", "fail"}, {"add10", "add10"}})),
            std::nullopt);
  std::vector<runtime::FittedFilter> each;
  for (const char* id : {"add1", "fail", "add10"}) {
    each.push_back({id, worker().filter_library().get(id), std::make_shared<const Value>()});
  }
  runtime::StreamExecutor one_by_one(std::move(each));
  auto expected = one_by_one.process_chunk(rows2(1, 2));
  ASSERT_FALSE(expected.ok());
  EXPECT_NE(expected.error().display().find("bad input"), std::string::npos) << expected.error().display();
  EXPECT_NE(expected.error().display().find("Traceback"), std::string::npos) << expected.error().display();
  EXPECT_EQ(send(kConn, chunk("s", 4, rows2(1, 2))), failed("s", expected.error().display()));

  ASSERT_EQ(send(kConn, begin("t", chain({"add1", "add10"}), {{"add1", "add1"}, {"add10", "add10"}})), std::nullopt);
  EXPECT_EQ(send(kConn, chunk("t", 5, rows({1, 2, 3, 4}, 2, 2))), result("t", 5, rows({12, 13, 14, 15}, 2, 2)));
}

TEST_F(StreamSessionsTest, ABeginWithoutFiltersUsesWhatTheWorkerHolds) {
  // An earlier stream left its filters registered under their node ids.
  ASSERT_EQ(send(kConn, begin("first", chain({"add1"}), {{"add1", "add1"}})), std::nullopt);
  ASSERT_TRUE(send(kConn, End{"first"}));
  const pid_t child = child_of(worker(), "add1");
  ASSERT_GT(child, 0);

  // "missing" has no filter on this worker and is skipped.
  ASSERT_EQ(send(kConn, begin("second", chain({"missing", "add1", "missing"}), {})), std::nullopt);
  EXPECT_EQ(send(kConn, chunk("second", 0, rows2(1, 2))), result("second", 0, rows2(2, 3)));
  EXPECT_EQ(child_of(worker(), "add1"), child) << "no child process is started for a stream without filters";

  // A plan none of whose nodes the worker holds passes the chunks unchanged.
  ASSERT_EQ(send(kConn, begin("third", chain({"missing"}), {})), std::nullopt);
  EXPECT_EQ(send(kConn, chunk("third", 0, rows2(1, 2))), result("third", 0, rows2(1, 2)));
}

TEST_F(StreamSessionsTest, ARemoteStepRunsItsNodeOnce) {
  // A remote step names its node and its inner plan names it again; on the
  // worker that node is one step of the chain.
  std::vector<ExecutionPlan> steps;
  steps.push_back(ExecutionPlan::execute("add1"));
  steps.push_back(compiler::plan::Remote{"add10", core::RemoteTarget::tag("gpu"), ExecutionPlan::execute("add10")});
  ASSERT_EQ(send(kConn, begin("r", ExecutionPlan::sequence(std::move(steps)), {{"add1", "add1"}, {"add10", "add10"}})),
            std::nullopt);
  EXPECT_EQ(send(kConn, chunk("r", 0, rows2(1, 2))), result("r", 0, rows2(12, 13)));
}

TEST_F(StreamSessionsTest, ASecondBeginUnderAnOpenIdReplacesTheSession) {
  ASSERT_EQ(send(kConn, begin("s", chain({"n"}), {{"n", "add1"}})), std::nullopt);
  const pid_t first_child = child_of(worker(), "n");
  ASSERT_EQ(send(kConn, begin("s", chain({"n"}), {{"n", "add10"}})), std::nullopt);
  EXPECT_EQ(send(kConn, chunk("s", 0, rows2(0, 0))), result("s", 0, rows2(10, 10)));
  EXPECT_EQ(sessions.size(), 1u);
  // Neither the library nor a session holds the first child any more.
  EXPECT_TRUE(testing::reaped_soon(first_child));
}

TEST_F(StreamSessionsTest, StartsThatFailAnswerTheEndWithTheReason) {
  struct Case {
    const char* what;
    std::string python;
    ExecutionPlan plan;
    Shipped filters;
    std::string error_part;
  };
  const Case cases[] = {
      {"the interpreter cannot be started", "/nonexistent/python3", chain({"add1"}), {{"add1", "add1"}},
       "failed to spawn python: "},
      {"the child refuses the filter", testing::test_python(), chain({"bad"}), {{"bad", "junk"}},
       "LOAD failed: "},
      {"the plan is not one chain", testing::test_python(),
       ExecutionPlan::sequence({ExecutionPlan::parallel({ExecutionPlan::execute("a"), ExecutionPlan::execute("b")}),
                                ExecutionPlan::execute("c")}),
       {{"a", "add1"}, {"b", "add1"}, {"c", "add1"}},
       "a streamed forward runs the nodes as one chain, but the plan has 2 parallel branches; run it with "
       "stream=False"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamSessions table(c.python);
    EXPECT_EQ(table.handle(kConn, begin("s", c.plan, c.filters), worker_mutex, worker()), std::nullopt);
    ASSERT_TRUE(worker_mutex.try_lock()) << "the worker lock is released after a failed start";
    worker_mutex.unlock();

    EXPECT_EQ(table.handle(kConn, chunk("s", 0, rows2(1, 2)), worker_mutex, worker()), failed("s", "unknown stream_id"));
    auto end = table.handle(kConn, End{"s"}, worker_mutex, worker());
    ASSERT_TRUE(end && end->as<Complete>());
    const auto* f = end->as<Complete>()->result.as_failed();
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->error.find(c.error_part), std::string::npos) << f->error;
    EXPECT_EQ(f->duration_ms, 0u);
    EXPECT_EQ(table.handle(kConn, End{"s"}, worker_mutex, worker()), std::nullopt) << "answered once";
    for (const auto& [id, pickle] : c.filters) EXPECT_EQ(worker().filter_library().get(id), nullptr) << id;
  }
}

TEST_F(StreamSessionsTest, ADroppedConnectionTakesItsSessionsAndTheirChildren) {
  ASSERT_EQ(send(kConn, begin("a", chain({"n"}), {{"n", "add1"}})), std::nullopt);
  const pid_t held_only_by_session = child_of(worker(), "n");
  // Another connection's stream registers its own filter under the same id:
  // from now on only the first session keeps the first child.
  ASSERT_EQ(send(kOther, begin("b", chain({"n"}), {{"n", "add10"}})), std::nullopt);
  ASSERT_EQ(send(kConn, begin("failed", chain({"x"}), {{"x", "junk"}})), std::nullopt);
  EXPECT_EQ(sessions.size(), 3u);
  EXPECT_FALSE(testing::reaped(held_only_by_session));

  sessions.drop_connection(kConn);
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(testing::reaped(held_only_by_session));
  EXPECT_EQ(send(kConn, chunk("a", 0, rows2(0, 0))), failed("a", "unknown stream_id"));
  EXPECT_EQ(send(kConn, End{"failed"}), std::nullopt);
  EXPECT_EQ(send(kOther, chunk("b", 0, rows2(0, 0))), result("b", 0, rows2(10, 10)));
}

// A stream's node gets the state its stream shipped, or none: never one an
// earlier plan or stream left under the same id.
TEST_F(StreamSessionsTest, ANodeStreamsWithOnlyTheStateItsStreamShipped) {
  const auto seen = [&](const std::string& stream_id, std::optional<Value> state) {
    StreamMessage b = begin(stream_id, chain({"n"}), {{"n", "describe"}});
    b.as<Begin>()->plan->filters.front().state = std::move(state);
    EXPECT_EQ(send(kConn, std::move(b)), std::nullopt);
    auto reply = send(kConn, chunk(stream_id, 0, rows2(1, 2)));
    send(kConn, End{stream_id});
    const auto* r = reply ? reply->as<Result>() : nullptr;
    if (r == nullptr || r->value.kind() != Value::Kind::Json) return std::string("no result");
    const core::Doc* state_name = r->value.doc().get("state");
    return state_name != nullptr ? state_name->as_str() : r->value.debug();
  };
  worker().filter_library().set_state("n", Value::json(core::Doc::object({{"secret", core::Doc::str("x")}})));
  EXPECT_EQ(seen("a", std::nullopt), "NoneType");
  EXPECT_EQ(seen("b", Value::json(core::Doc::object({{"mine", core::Doc::u64(1)}}))), "dict");
  EXPECT_EQ(seen("c", std::nullopt), "NoneType");
}

// The child of a stream left open ends when its connection goes, and the
// chunk it was running fails without waiting for it (its nap outlasts every
// wait of the test); a stream that has ended keeps its child (registered
// for later plans).
TEST_F(StreamSessionsTest, AnOpenStreamsChildEndsWhenItsConnectionGoes) {
  auto children = std::make_shared<ConnectionChildren>();
  ASSERT_EQ(send(kConn, begin("done", chain({"add1"}), {{"add1", "add1"}}), children.get()), std::nullopt);
  ASSERT_TRUE(send(kConn, End{"done"}, children.get()));
  const pid_t kept = child_of(worker(), "add1");
  ASSERT_EQ(send(kConn, begin("open", chain({"z"}), {{"z", "nap"}}), children.get()), std::nullopt);
  const pid_t open = child_of(worker(), "z");
  ASSERT_GT(open, 0);

  auto running =
      std::async(std::launch::async, [&] { return send(kConn, chunk("open", 0, rows2(1200, 0)), children.get()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  children->connection_gone();
  const bool ended = running.wait_for(vela::testing_support::kHang) == std::future_status::ready;
  if (!ended) ::kill(open, SIGKILL);
  const std::optional<StreamMessage> reply = running.get();
  EXPECT_TRUE(ended) << "the chunk waited for its child";
  ASSERT_TRUE(reply && reply->as<Complete>()) << "the chunk fails";
  EXPECT_TRUE(testing::reaped_soon(open));
  EXPECT_FALSE(testing::reaped(kept));
}

TEST_F(StreamSessionsTest, ABeginWaitsForTheWorkerLockWhileChunksDoNot) {
  ASSERT_EQ(send(kConn, begin("s", chain({"add1"}), {{"add1", "add1"}})), std::nullopt);
  std::atomic<bool> begun{false};
  std::thread starter;
  {
    std::lock_guard plan_running(worker_mutex);
    starter = std::thread([&] {
      send(kOther, begin("t", chain({"add1"}), {}));
      begun = true;
    });
    // A plan holds the worker: chunks still run, the begin waits.
    EXPECT_EQ(send(kConn, chunk("s", 0, rows2(1, 2))), result("s", 0, rows2(2, 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(begun);
  }
  starter.join();
  EXPECT_TRUE(begun);
  EXPECT_EQ(send(kOther, chunk("t", 0, rows2(1, 2))), result("t", 0, rows2(2, 3)));
}

}  // namespace
}  // namespace vela::worker
