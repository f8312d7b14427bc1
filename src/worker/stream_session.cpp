#include "worker/stream_session.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/executor.h"
#include "runtime/local_runner.h"

namespace vela::worker {

using protocol::StreamMessage;

namespace {

// A stream runs the plan's nodes one after the other, each on the previous
// node's output; a plan with side-by-side branches would give a different
// result that way, so it is refused rather than run.
core::Status check_chain(const compiler::ExecutionPlan& plan) {
  const uint64_t branches = plan.parallel_branch_count();
  if (branches == 0) return {};
  return core::VelaError::other("a streamed forward runs the nodes as one chain, but the plan has " +
                                std::to_string(branches) + " parallel branches; run it with stream=False");
}

// The chain of the plan's nodes over what the worker's library holds for
// them; a node without a registered filter is skipped.
std::vector<runtime::FittedFilter> fitted_filters(const compiler::ExecutionPlan& plan,
                                                  const runtime::FilterLibrary& library) {
  std::vector<runtime::FittedFilter> out;
  for (std::string_view id : runtime::chain_node_ids(plan)) {
    core::FilterPtr filter = library.get(id);
    if (!filter) continue;
    std::shared_ptr<const core::Value> state = library.get_state(id);
    if (!state) state = std::make_shared<const core::Value>();
    out.push_back(runtime::FittedFilter{std::string(id), std::move(filter), std::move(state)});
  }
  return out;
}

// Runs one step of a session; a filter that throws fails the step instead
// of unwinding into the connection.
template <class F>
core::Result<std::optional<core::Value>> guarded(F&& step) {
  std::string panic;
  auto outcome = runtime::catch_panic(std::forward<F>(step), panic);
  if (!outcome) return core::VelaError::other("filter panicked: " + panic);
  return std::move(*outcome);
}

uint64_t elapsed_ms(StreamSession::Clock::time_point since) {
  const auto d = StreamSession::Clock::now() - since;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

bool ChunkPump::push(StreamMessage::ChunkData chunk, Reply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Item{std::move(chunk.stream_id), chunk.chunk_index, std::move(chunk.value), std::move(reply)});
  return !std::exchange(running_, true);
}

void ChunkPump::answer(Item& item, core::Result<std::optional<core::Value>> processed) {
  if (!processed.ok()) failed_ = true;
  std::optional<StreamMessage> reply =
      protocol::chunk_reply(std::move(item.stream_id), item.chunk_index, std::move(processed));
  // A chain's chunk always has an output or an error.
  if (reply) item.reply(std::move(*reply));
}

void ChunkPump::run() {
  std::deque<Item> taken;  // handed to the chain, not yet answered
  const auto next = [&]() -> std::optional<core::Value> {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    taken.push_back(std::move(queue_.front()));
    queue_.pop_front();
    return std::move(taken.back().value);
  };
  const auto done = [&](core::Result<core::Value> out) {
    Item item = std::move(taken.front());
    taken.pop_front();
    if (!out.ok()) return answer(item, std::move(out).error());
    answer(item, std::optional<core::Value>(std::move(out).value()));
  };
  for (;;) {
    std::string panic;
    if (!runtime::catch_panic([&] { return (chain_.forward_each(next, done), true); }, panic)) {
      // As on its own: the chunk being forwarded fails with the panic, which
      // poisoned the child's lock, and the ones handed over after it go
      // round again, to be refused by that lock.
      if (!taken.empty()) {
        Item item = std::move(taken.front());
        taken.pop_front();
        try {
          answer(item, core::VelaError::other("filter panicked: " + panic));
        } catch (...) {
        }
      }
      std::lock_guard lock(mutex_);
      for (; !taken.empty(); taken.pop_back()) queue_.push_front(std::move(taken.back()));
      continue;
    }
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      running_ = false;
      return;
    }
  }
}

StreamSessions::StreamSessions(std::string python) : python_(std::move(python)) {}

StreamSessions::~StreamSessions() = default;

size_t StreamSessions::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::optional<StreamMessage> StreamSessions::handle(ConnectionId conn, StreamMessage msg, std::mutex& worker_mutex,
                                                    Worker& worker, ConnectionChildren* children) {
  switch (msg.kind()) {
    case StreamMessage::Kind::StreamBegin:
      begin(conn, *msg.as<StreamMessage::StreamBegin>(), worker_mutex, worker, children);
      return std::nullopt;
    case StreamMessage::Kind::ChunkData:
      return chunk(conn, *msg.as<StreamMessage::ChunkData>());
    case StreamMessage::Kind::StreamEnd:
      return end(conn, *msg.as<StreamMessage::StreamEnd>());
    case StreamMessage::Kind::ChunkResult:
    case StreamMessage::Kind::StreamComplete:
      break;  // replies of a worker; nothing to do when a driver sends them
  }
  return std::nullopt;
}

void StreamSessions::begin(ConnectionId conn, StreamMessage::StreamBegin& msg, std::mutex& worker_mutex,
                           Worker& worker, ConnectionChildren* children) {
  const protocol::SerializedPlan& plan = *msg.plan;
  auto session = std::make_unique<StreamSession>();
  std::unique_ptr<StreamSession> replaced;
  {
    std::lock_guard worker_lock(worker_mutex);
    try {
      core::Status started = check_chain(plan.plan);
      if (started.ok() && !plan.filters.empty()) {
        // One child for all of the stream's filters, loaded once here. No
        // environment is prepared for a stream: requirements are ignored.
        auto spawned = worker.start_process(python_);
        if (!spawned.ok()) {
          started = std::move(spawned).error();
        } else {
          std::unique_ptr<PythonProcess> child = std::move(spawned).value();
          if (children != nullptr) session->child = children->hold(child->signaller(), "stream " + msg.stream_id);
          started = child->load(load_list(plan.filters));
          if (started.ok()) worker.register_filters(std::make_shared<SharedProcess>(std::move(child)), plan.filters);
        }
      }
      if (started.ok()) {
        std::vector<runtime::FittedFilter> filters = fitted_filters(plan.plan, worker.filter_library());
        session->chain = SubprocessChain::of(filters);
        if (session->chain) session->pump = std::make_shared<ChunkPump>(*session->chain);
        session->executor.emplace(std::move(filters));
      } else {
        session->start_error = started.error().display();
      }
    } catch (const std::exception& e) {
      session->executor.reset();
      session->chain.reset();
      session->start_error = std::string("stream start failed: ") + e.what();
    }
    session->started = StreamSession::Clock::now();
    std::lock_guard lock(mutex_);
    auto& slot = sessions_[Key{conn, msg.stream_id}];
    replaced = std::move(slot);
    slot = std::move(session);
  }
  // `replaced` (an earlier session under the same id) is released here,
  // outside both locks.
}

std::optional<StreamMessage> StreamSessions::chunk(ConnectionId conn, StreamMessage::ChunkData& msg) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(Key{conn, msg.stream_id});
  if (it == sessions_.end() || !it->second->executor) return protocol::unknown_stream_reply(std::move(msg.stream_id));
  StreamSession& session = *it->second;
  auto processed = guarded([&]() -> core::Result<std::optional<core::Value>> {
    if (!session.chain) return session.executor->process_chunk(std::move(msg.value));
    VELA_ASSIGN_OR_RETURN(core::Value out, session.chain->forward(std::move(msg.value)));
    return std::optional<core::Value>(std::move(out));
  });
  if (!processed.ok()) session.failed = true;
  return protocol::chunk_reply(std::move(msg.stream_id), msg.chunk_index, std::move(processed));
}

std::optional<std::shared_ptr<ChunkPump>> StreamSessions::submit(ConnectionId conn, StreamMessage::ChunkData& msg,
                                                                  ChunkPump::Reply reply) {
  std::shared_ptr<ChunkPump> pump;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(Key{conn, msg.stream_id});
    if (it == sessions_.end() || !it->second->executor || !it->second->pump) return std::nullopt;
    pump = it->second->pump;
  }
  if (!pump->push(std::move(msg), std::move(reply))) pump.reset();
  return pump;
}

std::optional<StreamMessage> StreamSessions::end(ConnectionId conn, StreamMessage::StreamEnd& msg) {
  std::unique_ptr<StreamSession> session;
  std::optional<StreamMessage> reply;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(Key{conn, msg.stream_id});
    if (it == sessions_.end()) return std::nullopt;
    session = std::move(it->second);
    sessions_.erase(it);
    if (!session->executor) {
      reply = StreamMessage::StreamComplete{std::move(msg.stream_id),
                                            protocol::PlanResult::failed(session->start_error, 0)};
    } else {
      const uint64_t duration_ms = elapsed_ms(session->started);
      auto flushed = guarded([&] { return session->executor->flush(); });
      reply = protocol::end_reply(std::move(msg.stream_id), std::move(flushed), duration_ms);
    }
  }
  // The session, and with it perhaps its child process, goes outside the lock.
  return reply;
}

std::vector<StreamMessage> StreamSessions::stopped(ConnectionId conn) {
  std::vector<StreamMessage> out;
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.lower_bound(Key{conn, std::string()}); it != sessions_.end() && it->first.first == conn;
       ++it) {
    StreamSession& session = *it->second;
    if (session.failed || (session.pump && session.pump->failed())) continue;
    session.failed = true;
    // One that never started says why as well.
    std::string why(kWorkerStoppedPlan);
    if (!session.executor) why += ": " + session.start_error;
    out.emplace_back(StreamMessage::StreamComplete{it->first.second, protocol::PlanResult::failed(std::move(why), 0)});
  }
  return out;
}

void StreamSessions::drop_connection(ConnectionId conn) {
  std::vector<std::unique_ptr<StreamSession>> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.lower_bound(Key{conn, std::string()});
    while (it != sessions_.end() && it->first.first == conn) {
      dropped.push_back(std::move(it->second));
      it = sessions_.erase(it);
    }
  }
}

}  // namespace vela::worker
