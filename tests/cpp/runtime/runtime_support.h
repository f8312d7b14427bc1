// Filters written in C++ and a capturing event bus for the runtime's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compiler/plan.h"
#include "core/cache.h"
#include "core/doc.h"
#include "core/event.h"
#include "core/filter.h"
#include "core/graph.h"
#include "core/value.h"
#include "runtime/cache_memory.h"
#include "runtime/context.h"
#include "runtime/event_bus.h"
#include "runtime/executor.h"
#include "runtime/filter_library.h"
#include "runtime/transport.h"

namespace vela::runtime::testing {

using core::Value;
using core::VelaError;

// Builds a tensor value from flat numbers and a shape.
inline Value tensor(std::vector<double> v, std::vector<uint64_t> shape) {
  return Value::tensor(std::move(v), std::move(shape));
}
inline Value jstr(std::string s) { return Value::json(core::Doc::str(std::move(s))); }
// Parses the JSON text into a Doc and wraps it as a JSON value.
inline Value jdoc(std::string_view json) { return Value::json(core::Doc::from_json(json).value()); }

// Short builders for the plan forms the tests use most.
inline compiler::ExecutionPlan exec(std::string id) { return compiler::ExecutionPlan::execute(std::move(id)); }
inline compiler::ExecutionPlan seq(std::vector<compiler::ExecutionPlan> s) {
  return compiler::ExecutionPlan::sequence(std::move(s));
}
inline compiler::ExecutionPlan par(std::vector<compiler::ExecutionPlan> s) {
  return compiler::ExecutionPlan::parallel(std::move(s));
}

// `levels` levels of Loop (one iteration each) or Branch (one arm "go"), or
// of Sequence, around exec(leaf); built without recursion.
enum class Nest { Loop, Branch, Sequence };
// The leaf counts as the first level, because the loop starts at 1. Thus `levels` 0 or 1 yields a
// bare `exec(leaf)`, and Sequence with 3 gives `seq({seq({exec(leaf)})})`. Each pass moves the
// plan built so far into a new outer node.
inline compiler::ExecutionPlan nested(Nest kind, size_t levels, std::string leaf = "leaf") {
  compiler::ExecutionPlan p = exec(std::move(leaf));
  for (size_t k = 1; k < levels; ++k) {
    if (kind == Nest::Loop) {
      p = compiler::plan::Loop{"loop", std::move(p), 1};
    } else if (kind == Nest::Branch) {
      std::vector<compiler::plan::Arm> arms;
      arms.push_back(compiler::plan::Arm{"go", std::move(p)});
      p = compiler::plan::Branch{"branch", std::move(arms)};
    } else {
      std::vector<compiler::ExecutionPlan> steps;
      steps.push_back(std::move(p));
      p = seq(std::move(steps));
    }
  }
  return p;
}

inline core::Edge edge(std::string id, std::string source, std::string target) {
  core::Edge e;
  e.id = std::move(id);
  e.source = std::move(source);
  e.target = std::move(target);
  return e;
}

// A filter whose every operation is a function the test gives; it counts its
// calls and remembers the states forward received.
class TestFilter final : public core::Filter {
 public:
  using Fn = std::function<core::Result<Value>(const Value&, const std::optional<Value>&)>;
  using CompositeFn = std::function<std::optional<core::Result<core::CompositeFitOutput>>(
      const std::vector<std::string>&, const Value&, const std::optional<Value>&)>;

  // `meta()` returns this value; `make_filter` sets its kind.
  core::FilterMeta meta_value;
  // `config_hash` hashes only this string, so two TestFilters that keep the default config get the
  // same state key for the same input and labels.
  std::string config = "config";
  // By default forward echoes its input and fit returns the JSON string "state".
  Fn on_forward = [](const Value& x, const std::optional<Value>&) -> core::Result<Value> { return x; };
  Fn on_fit = [](const Value&, const std::optional<Value>&) -> core::Result<Value> { return jstr("state"); };
  // Left empty, `composite_fit` defers to the base Filter's.
  CompositeFn on_composite;
  // Called before every `meta()` answer, so a test can make reading the metadata throw.
  std::function<void()> on_meta;

  // Mutable atomics, because the counting methods are const and may run on several branch threads
  // at once.
  mutable std::atomic<int> fits{0};
  mutable std::atomic<int> forwards{0};
  mutable std::atomic<int> composites{0};

  core::CacheKey config_hash() const override { return core::CacheKey::hash_data(config); }
  core::Result<Value> fit(const Value& x, const std::optional<Value>& y) const override {
    // The count is taken before the callback, so a fit that throws or errs is still counted.
    ++fits;
    return on_fit(x, y);
  }
  core::Result<Value> forward(const Value& x, const std::optional<Value>& state) const override {
    ++forwards;
    {
      // The state is recorded before `on_forward` runs, so the call is recorded even if the
      // callback throws.
      std::lock_guard lk(mu_);
      states_.push_back(state);
    }
    return on_forward(x, state);
  }
  core::FilterMeta meta() const override {
    if (on_meta) on_meta();
    return meta_value;
  }
  std::optional<core::Result<core::CompositeFitOutput>> composite_fit(const std::vector<std::string>& ids,
                                                                      const Value& x,
                                                                      const std::optional<Value>& y) const override {
    ++composites;
    if (on_composite) return on_composite(ids, x, y);
    return Filter::composite_fit(ids, x, y);
  }

  // Returns a copy taken under the lock, safe to read while other threads call forward.
  std::vector<std::optional<Value>> states_seen() const {
    std::lock_guard lk(mu_);
    return states_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::optional<Value>> states_;
};

// Every helper below starts from this, so each gets the default config and callbacks unless it
// replaces them.
inline std::shared_ptr<TestFilter> make_filter(core::FilterKind kind = core::FilterKind::Stateless) {
  auto f = std::make_shared<TestFilter>();
  f->meta_value.kind = kind;
  return f;
}

// Stateless: answers with a fixed value.
inline std::shared_ptr<TestFilter> constant(Value v) {
  auto f = make_filter();
  f->on_forward = [v](const Value&, const std::optional<Value>&) -> core::Result<Value> { return v; };
  return f;
}

// Stateless: adds `k` to every number of a tensor.
inline std::shared_ptr<TestFilter> adder(double k) {
  auto f = make_filter();
  f->on_forward = [k](const Value& x, const std::optional<Value>&) -> core::Result<Value> {
    // A non-tensor input gives an error; a tensor keeps its shape.
    if (!x.is_tensor()) return VelaError::other("adder needs a tensor");
    std::vector<double> out = x.values();
    for (double& d : out) d += k;
    return Value::tensor(std::move(out), x.shape());
  };
  return f;
}

// Trainable: the state is the sum of the input's numbers (and of the
// labels'); forward adds the state's first number to every input number.
inline std::shared_ptr<TestFilter> trainable_adder() {
  auto f = make_filter(core::FilterKind::Trainable);
  // Non-tensor input or labels add nothing; for example, input [1, 2] with labels [10] gives state
  // [13].
  f->on_fit = [](const Value& x, const std::optional<Value>& y) -> core::Result<Value> {
    double s = 0;
    if (x.is_tensor())
      for (double d : x.values()) s += d;
    if (y && y->is_tensor())
      for (double d : y->values()) s += d;
    return Value::tensor({s}, {1});
  };
  f->on_forward = [](const Value& x, const std::optional<Value>& state) -> core::Result<Value> {
    // With no tensor state, or an empty one, it adds 0; a non-tensor input gives an empty tensor
    // of shape {0}.
    double k = state && state->is_tensor() && !state->values().empty() ? state->values()[0] : 0;
    std::vector<double> out = x.is_tensor() ? x.values() : std::vector<double>{};
    for (double& d : out) d += k;
    return Value::tensor(std::move(out), x.is_tensor() ? x.shape() : std::vector<uint64_t>{0});
  };
  return f;
}

// forward throws a std::exception with `what`, or an int when `what` is empty.
inline std::shared_ptr<TestFilter> throwing(std::string what, core::FilterKind kind = core::FilterKind::Stateless) {
  auto f = make_filter(kind);
  auto thrower = [what](const Value&, const std::optional<Value>&) -> core::Result<Value> {
    if (what.empty()) throw 42;
    throw std::runtime_error(what);
  };
  f->on_forward = thrower;
  // The same thrower serves fit and forward, so a trainable one fails in whichever runs first.
  f->on_fit = thrower;
  return f;
}

inline std::shared_ptr<TestFilter> erroring(VelaError e) {
  auto f = make_filter();
  // Only forward errs; fit keeps the default "state".
  f->on_forward = [e](const Value&, const std::optional<Value>&) -> core::Result<Value> { return e; };
  return f;
}

// Sleeps, then marks `done` and passes its input on.
inline std::shared_ptr<TestFilter> slow(std::chrono::milliseconds d, std::shared_ptr<std::atomic<bool>> done = nullptr) {
  auto f = make_filter();
  // `done` is set only after the sleep, so a test that sees it true knows the call ran to its end.
  f->on_forward = [d, done](const Value& x, const std::optional<Value>&) -> core::Result<Value> {
    std::this_thread::sleep_for(d);
    if (done) done->store(true);
    return x;
  };
  return f;
}

// An event bus whose every event is kept for the test to read.
class CapturingBus {
 public:
  // `bus_` is declared before `rx_`, so it exists when `rx_` subscribes. Subscribing in the
  // constructor means every event emitted after construction is kept.
  CapturingBus() : bus_(std::make_shared<EventBus>(1 << 14)), rx_(bus_->subscribe()) {}

  const std::shared_ptr<EventBus>& bus() const { return bus_; }

  // Every event emitted since the last call.
  std::vector<core::Event> take() {
    // Drains the receiver until `try_recv` yields no event, so a second call returns only newer
    // events.
    std::vector<core::Event> out;
    for (;;) {
      Received r = rx_.try_recv();
      if (!r.is_event()) break;
      out.push_back(std::move(*r.event));
    }
    return out;
  }

  // One short line per event: "Started a Trainable", "Completed a Json(1)",
  // "Failed a: ...", "CacheHit a".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const core::Event& e : take()) out.push_back(line(e));
    return out;
  }

  static std::string line(const core::Event& e) {
    if (auto* s = e.get_if<core::NodeStarted>()) return "Started " + s->node_id + " " + std::string(core::name(s->kind));
    if (auto* c = e.get_if<core::NodeCompleted>()) return "Completed " + c->node_id + " " + c->output_summary;
    if (auto* f = e.get_if<core::NodeFailed>()) return "Failed " + f->node_id + ": " + f->error;
    if (auto* h = e.get_if<core::NodeCacheHit>()) return "CacheHit " + h->node_id;
    // Event kinds not listed above appear by their name alone.
    return std::string(e.name());
  }

 private:
  std::shared_ptr<EventBus> bus_;
  EventReceiver rx_;
};

// A cache that fails every call, or only its puts.
class FailingCache final : public core::CacheStore {
 public:
  // With `only_puts` set, get reports a miss instead of an error; puts always fail and are
  // counted.
  explicit FailingCache(bool only_puts = false) : only_puts_(only_puts) {}
  mutable std::atomic<int> puts{0};
  core::Result<std::optional<Value>> get(const core::CacheKey&) const override {
    if (only_puts_) return std::optional<Value>();
    return VelaError::cache("disk gone");
  }
  core::Status put(const core::CacheKey&, const Value&) const override {
    ++puts;
    return VelaError::cache("disk full");
  }
  // The remaining calls succeed with a negative or empty answer.
  core::Result<bool> exists(const core::CacheKey&) const override { return false; }
  core::Status remove(const core::CacheKey&) const override { return {}; }
  core::Result<std::optional<core::EntryMeta>> metadata(const core::CacheKey&) const override {
    return std::optional<core::EntryMeta>();
  }

 private:
  bool only_puts_;
};

// A transport that records every execute call and answers with `answer`.
class RecordingTransport final : public Transport {
 public:
  // One record per execute call: the plan as JSON, whether the library held `probe_id`, the input,
  // the labels and the train flag.
  struct Call {
    std::string plan_json;
    bool library_has_node = false;
    Value input;
    std::optional<Value> y;
    bool train = false;
  };

  // By default, every call answers with the JSON string "remote" as output and a state "state" for
  // node "n".
  core::Result<RemoteOutput> answer = RemoteOutput{jstr("remote"), {{"n", jstr("state")}}};
  std::string probe_id;  // whose presence in the given library is recorded

  core::Result<RemoteOutput> execute(const compiler::ExecutionPlan& plan, const FilterLibrary& library,
                                     const Value& input, const std::optional<Value>& y, bool train) const override {
    std::lock_guard lk(mu_);
    // Records under the lock so branch threads can call concurrently, then returns the fixed
    // answer.
    calls_.push_back(Call{plan.to_json(), library.get(probe_id) != nullptr, input, y, train});
    return answer;
  }
  core::Result<core::StateMap> get_state(const std::vector<std::string>&) const override { return core::StateMap{}; }
  core::Status set_state(const core::StateMap&) const override { return {}; }
  core::Result<core::StateMap> get_gradients(const std::vector<std::string>&) const override {
    return core::StateMap{};
  }
  core::Status apply_gradients(const core::StateMap&) const override { return {}; }

  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

// A run context, filter library and memory cache to execute plans against.
struct PlanRig {
  CapturingBus events;
  FilterLibrary library;
  MemoryCache cache;
  // `events` is declared first, so its bus exists when the context is built from it.
  Context ctx{events.bus(), "run_1"};

  core::Status go(const compiler::ExecutionPlan& p) { return execute(p, ctx, library, cache); }
  Value at(std::string_view key) const {
    // Returns an empty Value when the context has no slot for the key.
    const core::VirtualValue* s = ctx.slot(key);
    return s ? s->value() : Value();
  }
};

}  // namespace vela::runtime::testing
