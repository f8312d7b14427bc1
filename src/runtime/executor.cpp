#include "runtime/executor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "compiler/visit.h"
#include "core/event.h"
#include "core/log.h"
#include "runtime/stream_executor.h"

namespace vela::runtime {

using core::Status;
using core::Value;
using core::VelaError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kDefaultMaxIterations = 100;

void emit(const Context& ctx, core::Event event) {
  if (const auto& bus = ctx.event_bus()) bus->emit(std::move(event));
}

core::Duration since(Clock::time_point start) { return core::Duration::from(Clock::now() - start); }

}  // namespace

// ---------------------------------------------------------------- waiting

namespace {
std::atomic<void* (*)()> g_before_wait{nullptr};
std::atomic<void (*)(void*)> g_after_wait{nullptr};
}  // namespace

void set_blocking_hooks(BlockingHooks hooks) {
  g_before_wait.store(hooks.before_wait, std::memory_order_release);
  g_after_wait.store(hooks.after_wait, std::memory_order_release);
}

BlockingHooks blocking_hooks() {
  return {g_before_wait.load(std::memory_order_acquire), g_after_wait.load(std::memory_order_acquire)};
}

namespace {
std::atomic<void* (*)()> g_capture{nullptr};
std::atomic<void (*)(void*)> g_adopt{nullptr};
std::atomic<void (*)(void*)> g_release{nullptr};
}  // namespace

void set_branch_hooks(BranchHooks hooks) {
  g_capture.store(hooks.capture, std::memory_order_release);
  g_adopt.store(hooks.adopt, std::memory_order_release);
  g_release.store(hooks.release, std::memory_order_release);
}

BranchHooks branch_hooks() {
  return {g_capture.load(std::memory_order_acquire), g_adopt.load(std::memory_order_acquire),
          g_release.load(std::memory_order_acquire)};
}

namespace {
std::atomic<InterruptPoll> g_interrupt_poll{nullptr};
}  // namespace

void set_interrupt_poll(InterruptPoll poll) { g_interrupt_poll.store(poll, std::memory_order_release); }

std::optional<core::VelaError> poll_interrupt() {
  InterruptPoll poll = g_interrupt_poll.load(std::memory_order_acquire);
  return poll != nullptr ? poll() : std::nullopt;
}

std::optional<core::VelaError> run_interruptibly(const std::function<void(const std::atomic<bool>& stop)>& work) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    work(stop);
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::optional<core::VelaError> interrupted;
  try {
    for (;;) {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, kInterruptPollPeriod, [&] { return done; })) break;
      lock.unlock();
      if (!interrupted && (interrupted = poll_interrupt())) stop = true;
    }
  } catch (...) {
    // The host's poll failed (out of memory, a host going away): the work
    // is stopped and its thread joined before the failure goes on, never
    // left running with this frame's state.
    stop = true;
    t.join();
    throw;
  }
  t.join();
  return interrupted;
}

namespace {
thread_local int t_caller_reports = 0;
}  // namespace

CallerReportsFailures::CallerReportsFailures() { ++t_caller_reports; }
CallerReportsFailures::~CallerReportsFailures() { --t_caller_reports; }
bool CallerReportsFailures::active() { return t_caller_reports > 0; }

BlockingRegion::BlockingRegion() {
  BlockingHooks h = blocking_hooks();
  after_ = h.after_wait;
  if (h.before_wait != nullptr) token_ = h.before_wait();
}

BlockingRegion::~BlockingRegion() noexcept(false) {
  if (after_ != nullptr) after_(token_);
}

// ---------------------------------------------------------------- nodes

std::optional<Value> resolve_value(const core::VirtualValue& slot) {
  if (!slot.is_materialized()) return std::nullopt;
  return slot.value();
}

namespace {
Value value_or_empty(const core::VirtualValue* slot) {
  if (slot == nullptr) return Value();
  std::optional<Value> v = resolve_value(*slot);
  return v ? std::move(*v) : Value();
}
}  // namespace

Value resolve_input(std::string_view node_id, const Context& ctx) {
  const std::vector<std::string>& preds = ctx.graph_info().predecessors(node_id);
  if (preds.empty()) return value_or_empty(ctx.last_completed());
  if (preds.size() == 1) return value_or_empty(ctx.slot(preds.front()));
  core::Doc::Object members;
  members.reserve(preds.size());
  for (const std::string& p : preds) {
    const core::VirtualValue* slot = ctx.slot(p);
    if (slot == nullptr) continue;
    // NaN and the infinities stay floats, so that the filter gets the
    // numbers a chain would give it.
    if (std::optional<Value> v = resolve_value(*slot)) members.emplace_back(p, v->to_exact_doc());
  }
  // The document sorts the members by name and keeps a repeated one once.
  return Value::json(core::Doc::object(std::move(members)));
}

Status execute_node(std::string_view node_id, Context& ctx, const FilterLibrary& library) {
  const Clock::time_point start = Clock::now();
  core::FilterPtr filter;
  Value input;
  std::optional<Value> state;
  std::optional<core::log::Span> span;
  {
    // The library is the caller's: an abandoned branch must not reach it.
    RunGate::Pass pass = ctx.enter_gate();
    if (!pass) return RunGate::abandoned();
    filter = library.get(node_id);
    if (!filter) return VelaError::node_not_found(std::string(node_id));

    emit(ctx, core::NodeStarted{ctx.run_id(), std::string(node_id), filter->meta().kind});
    if (core::log::enabled(core::log::Level::Info, kExecutorLogTarget)) {
      span.emplace(core::log::Level::Info, kExecutorLogTarget, "execute_node",
                   std::vector<core::log::LogField>{{"node_id", std::string(node_id)}});
    }
    input = resolve_input(node_id, ctx);
    std::shared_ptr<const Value> stored = library.get_state(node_id);
    state = stored ? *stored : Value();
  }

  std::string panic;
  std::optional<core::Result<Value>> outcome = catch_panic([&] { return filter->forward(input, state); }, panic);

  // Nothing of a run given up on while the filter ran is stored or reported.
  RunGate::Pass pass = ctx.enter_gate();
  if (!pass) return RunGate::abandoned();

  if (outcome && outcome->ok()) {
    Value output = std::move(*outcome).value();
    const core::Duration elapsed = since(start);
    std::string summary = output.display();
    ctx.set(node_id, std::move(output));
    emit(ctx, core::NodeCompleted{ctx.run_id(), std::string(node_id), elapsed, std::move(summary)});
    return {};
  }

  if (!outcome) {
    VELA_LOG(Error, kExecutorLogTarget, "filter panicked: " + panic, {{"node_id", std::string(node_id)}});
  }
  VelaError error = outcome ? std::move(*outcome).error()
                            : VelaError::execution(std::string(node_id), "filter panicked: " + panic);
  std::string text = error.display();
  if (CallerReportsFailures::active()) {
    VELA_LOG(Debug, kExecutorLogTarget, "node execution failed", {{"node_id", std::string(node_id)}, {"error", text}});
  } else {
    VELA_LOG(Error, kExecutorLogTarget, "node execution failed", {{"node_id", std::string(node_id)}, {"error", text}});
  }
  emit(ctx, core::NodeFailed{ctx.run_id(), std::string(node_id), std::move(text)});
  return error;
}

// ---------------------------------------------------------------- plans

namespace {

// A loop stops once the last stored value says it is finished.
bool loop_should_stop(const core::VirtualValue* slot) {
  if (slot == nullptr || !slot->is_materialized()) return false;
  const Value& v = slot->value();
  if (v.is_empty()) return true;
  if (v.kind() != Value::Kind::Json) return false;
  const core::Doc& d = v.doc();
  switch (d.kind()) {
    case core::Doc::Kind::Str: return d.as_str() == "done" || d.as_str() == "stop";
    case core::Doc::Kind::Bool: return d.as_bool();
    case core::Doc::Kind::Object: {
      const core::Doc* done = d.get("done");
      return done != nullptr && done->kind() == core::Doc::Kind::Bool && done->as_bool();
    }
    default: return false;
  }
}

// The label a branch selector's JSON output names.
std::string branch_label(const core::Doc& d) {
  switch (d.kind()) {
    case core::Doc::Kind::Str: return d.as_str();
    case core::Doc::Kind::Bool: return d.as_bool() ? "true" : "false";
    case core::Doc::Kind::Object: {
      const core::Doc* b = d.get("branch");
      if (b != nullptr && b->kind() == core::Doc::Kind::Str) return b->as_str();
      return "true";
    }
    default: return "true";
  }
}

const compiler::plan::Arm& choose_arm(const std::vector<compiler::plan::Arm>& arms, const Value& selected) {
  if (selected.kind() != Value::Kind::Json) return arms.front();
  const std::string label = branch_label(selected.doc());
  for (const auto& arm : arms) {
    if (arm.label == label) return arm;
  }
  for (const auto& arm : arms) {
    if (arm.label == "else" || arm.label == "default") return arm;
  }
  return arms.front();
}

// execute_parallel without the depth check: the branches were checked with
// the plan they belong to.
Status run_parallel(const std::vector<compiler::ExecutionPlan>& branches, Context& ctx, const FilterLibrary& library,
                    const core::CacheStore& cache);

struct Interpreter {
  Context& ctx;
  const FilterLibrary& library;
  const core::CacheStore& cache;

  Status run(const compiler::ExecutionPlan& plan) {
    return std::visit(
        compiler::Overloaded{
            [&](const compiler::plan::Sequence& s) -> Status {
              for (const auto& step : s.steps) VELA_TRY(run(step));
              return {};
            },
            [&](const compiler::plan::Parallel& p) -> Status {
              return run_parallel(p.branches, ctx, library, cache);
            },
            [&](const compiler::plan::Execute& e) -> Status { return execute_node(e.node_id, ctx, library); },
            [&](const compiler::plan::Composite& c) -> Status {
              for (const auto& id : c.node_ids) VELA_TRY(execute_node(id, ctx, library));
              return {};
            },
            [&](const compiler::plan::Cached& c) -> Status { return cached(c); },
            [&](const compiler::plan::Loop& l) -> Status { return loop(l); },
            [&](const compiler::plan::Branch& b) -> Status { return branch(b); },
            [&](const compiler::plan::Remote& r) -> Status { return remote(r); },
            [&](const compiler::plan::Stream& s) -> Status {
              return execute_stream(s.node_ids, s.chunk_size, ctx, library);
            },
            [&](const compiler::plan::Empty&) -> Status { return {}; },
        },
        plan.variant());
  }

  Status cached(const compiler::plan::Cached& c) {
    const Clock::time_point start = Clock::now();
    RunGate::Pass pass = ctx.enter_gate();  // the cache is the caller's
    if (!pass) return RunGate::abandoned();
    VELA_ASSIGN_OR_RETURN(std::optional<Value> hit, cache.get(c.key));
    if (!hit) return VelaError::cache("expected cached value for node `" + c.node_id + "` not found");
    ctx.set(c.node_id, std::move(*hit));
    // Whichever tier answered, the runtime reports the memory tier.
    emit(ctx, core::NodeCacheHit{ctx.run_id(), c.node_id, c.key, core::CacheTier::Memory, since(start)});
    return {};
  }

  Status loop(const compiler::plan::Loop& l) {
    const uint64_t max = l.max_iterations.value_or(kDefaultMaxIterations);
    if (max == 0) return {};
    for (uint64_t i = 1;; ++i) {
      VELA_TRY(run(*l.body));
      if (loop_should_stop(ctx.last_completed())) {
        emit(ctx, core::NodeCompleted{ctx.run_id(), l.node_id, core::Duration{},
                                      "Loop terminated at iteration " + std::to_string(i)});
        return {};
      }
      if (i == max) return {};
    }
  }

  Status branch(const compiler::plan::Branch& b) {
    VELA_TRY(execute_node(b.node_id, ctx, library));
    if (b.arms.empty()) return {};
    const Value selected = value_or_empty(ctx.slot(b.node_id));
    const compiler::plan::Arm& arm = choose_arm(b.arms, selected);
    emit(ctx, core::NodeCompleted{ctx.run_id(), b.node_id, core::Duration{}, "Branch selected: " + arm.label});
    return run(arm.plan);
  }

  Status remote(const compiler::plan::Remote& r) {
    // Without a transport the inner plan runs here, as if it stood in place
    // of the remote step.
    if (!ctx.transport()) return run(*r.plan);
    std::optional<Value> input;
    const std::vector<std::string>& preds = ctx.graph_info().predecessors(r.node_id);
    if (!preds.empty()) {
      if (const core::VirtualValue* slot = ctx.slot(preds.front())) input = resolve_value(*slot);
    }
    VELA_ASSIGN_OR_RETURN(Value out, ctx.transport()->execute_node(r.node_id, input));
    ctx.set(r.node_id, std::move(out));
    return {};
  }
};

}  // namespace

Status check_plan_depth(const compiler::ExecutionPlan& plan) {
  const uint64_t depth = plan.depth();
  if (depth <= kMaxPlanDepth) return {};
  return VelaError::other("plan nests " + std::to_string(depth) + " levels deep; at most " +
                          std::to_string(kMaxPlanDepth) + " can run");
}

Status execute(const compiler::ExecutionPlan& plan, Context& ctx, const FilterLibrary& library,
               const core::CacheStore& cache) {
  VELA_TRY(check_plan_depth(plan));
  return Interpreter{ctx, library, cache}.run(plan);
}

// ---------------------------------------------------------------- parallel

namespace {

using PriorKeys = std::unordered_set<std::string, detail::TextHash, std::equal_to<>>;

struct BranchOutcome {
  std::vector<std::pair<std::string, core::VirtualValue>> entries;
  std::optional<VelaError> error;
  std::exception_ptr panic;
};

// What a parallel step's branch threads share with the thread that waits for
// them. Owned by all of them together: branches the waiting thread gave up
// on (its call was interrupted) end in the background with their own plans
// and keys, after the caller's have gone.
struct ParallelStep {
  std::vector<compiler::ExecutionPlan> branches;
  PriorKeys prior;  // the keys present when the step started
  std::vector<BranchOutcome> outcomes;
  std::mutex mu;
  std::condition_variable ended;
  size_t running = 0;  // guarded by mu
  BranchHooks hooks;
  void* token = nullptr;

  ParallelStep(const std::vector<compiler::ExecutionPlan>& plans, const Context& ctx)
      : branches(plans), outcomes(plans.size()), hooks(branch_hooks()) {
    prior.reserve(ctx.values().size());
    for (const auto& entry : ctx.values()) prior.insert(entry.first);
    if (hooks.capture != nullptr) token = hooks.capture();
  }
  ~ParallelStep() {
    if (hooks.release != nullptr) hooks.release(token);
  }
  ParallelStep(const ParallelStep&) = delete;
  ParallelStep& operator=(const ParallelStep&) = delete;
};

// The keys the branch added, each once with its latest slot, in the order
// the branch last completed them, so that the merged context's last
// completed key is the one the branch completed last.
void hand_back(Context snapshot, const PriorKeys& prior, BranchOutcome& out) {
  std::vector<std::string> order;
  {
    std::unordered_set<std::string_view> seen;
    const auto& completed = snapshot.completion_order();
    for (auto it = completed.rbegin(); it != completed.rend(); ++it) {
      if (prior.contains(*it) || !seen.insert(*it).second) continue;
      order.push_back(*it);
    }
  }
  std::reverse(order.begin(), order.end());
  Context::Values values = std::move(snapshot).take_values();
  out.entries.reserve(order.size());
  for (std::string& key : order) {
    auto node = values.extract(key);
    if (node.empty()) continue;
    out.entries.emplace_back(std::move(key), std::move(node.mapped()));
  }
}

// `library` and `cache` are the caller's: the interpreter reaches them only
// through the run's gate.
void run_branch(const std::shared_ptr<ParallelStep>& step, size_t i, Context snapshot, const FilterLibrary& library,
                const core::CacheStore& cache) {
  // Counted out however the thread ends, a thread ended by the interpreter's
  // finalization included.
  struct Ended {
    ParallelStep& step;
    ~Ended() {
      std::lock_guard lock(step.mu);
      if (--step.running == 0) step.ended.notify_all();
    }
  } ended{*step};
  BranchOutcome out;
  try {
    if (step->hooks.adopt != nullptr) step->hooks.adopt(step->token);
    // Checked for depth with the plan it belongs to.
    Status st = Interpreter{snapshot, library, cache}.run(step->branches[i]);
    if (st.ok()) {
      hand_back(std::move(snapshot), step->prior, out);
    } else {
      out.error = std::move(st).error();
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    out.panic = std::current_exception();
  }
  std::lock_guard lock(step->mu);
  step->outcomes[i] = std::move(out);
}

// Waits until every branch has ended, or until the run is given up: when
// the host reports an interrupt, or another waiter of the run (a nested
// step's) gave up; either way the interrupt's error is returned. The gate is
// closed before this returns, so the branches left running touch nothing of
// the caller's.
std::optional<VelaError> wait_for_branches(ParallelStep& step, RunGate& gate) {
  BlockingRegion waiting;
  std::unique_lock lock(step.mu);
  for (;;) {
    if (step.ended.wait_for(lock, kInterruptPollPeriod, [&] { return step.running == 0; })) return std::nullopt;
    lock.unlock();
    if (std::optional<VelaError> given_up = gate.closed()) return given_up;
    if (std::optional<VelaError> stop = poll_interrupt()) {
      gate.close(*stop);
      return stop;
    }
    lock.lock();
  }
}

// The branch threads of one step. Those not joined when the step ends, by an
// interrupt or by unwinding (the interpreter ends a thread that takes its
// lock while it finalizes), are left to end alone, behind the closed gate.
struct BranchThreads {
  std::vector<std::thread> threads;
  RunGate& gate;

  ~BranchThreads() {
    if (std::none_of(threads.begin(), threads.end(), [](const std::thread& t) { return t.joinable(); })) return;
    gate.close(RunGate::abandoned());
    for (std::thread& t : threads) {
      if (t.joinable()) t.detach();
    }
  }
};

Status run_parallel(const std::vector<compiler::ExecutionPlan>& branches, Context& ctx, const FilterLibrary& library,
                    const core::CacheStore& cache) {
  if (branches.empty()) return {};
  ctx.open_gate();
  RunGate& gate = *ctx.gate();
  auto step = std::make_shared<ParallelStep>(branches, ctx);

  BranchThreads started{{}, gate};
  std::vector<std::thread>& threads = started.threads;
  threads.reserve(branches.size());
  std::optional<std::string> spawn_failure;
  for (size_t i = 0; i < branches.size(); ++i) {
    try {
      {
        std::lock_guard lock(step->mu);
        ++step->running;
      }
      threads.emplace_back(run_branch, step, i, ctx.snapshot(), std::cref(library), std::cref(cache));
    } catch (const std::system_error& e) {
      std::lock_guard lock(step->mu);
      --step->running;
      spawn_failure = e.what();
      break;
    }
  }
  if (std::optional<VelaError> stop = wait_for_branches(*step, gate)) return std::move(*stop);
  for (std::thread& t : threads) t.join();
  // A nested step's waiter may have given the run up just before the end.
  if (std::optional<VelaError> given_up = gate.closed()) return std::move(*given_up);
  if (spawn_failure) return VelaError::other("failed to start a parallel branch thread: " + *spawn_failure);

  for (BranchOutcome& o : step->outcomes) {
    if (o.panic) std::rethrow_exception(o.panic);
  }
  for (BranchOutcome& o : step->outcomes) {
    if (o.error) return std::move(*o.error);
    for (auto& [key, slot] : o.entries) ctx.store_slot(std::move(key), std::move(slot));
  }
  return {};
}

}  // namespace

Status execute_parallel(const std::vector<compiler::ExecutionPlan>& branches, Context& ctx,
                        const FilterLibrary& library, const core::CacheStore& cache) {
  for (const auto& b : branches) VELA_TRY(check_plan_depth(b));
  return run_parallel(branches, ctx, library, cache);
}

}  // namespace vela::runtime
