// Parallel plan steps: branch threads, the merge and its failure rules, the
// hook that lets the waiting thread give up a lock the branches need, the
// hook that carries the caller's per-thread state into the branches, and a
// wait given up at an interrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <mutex>

#include "runtime/cache_memory.h"
#include "runtime/executor.h"
#include "hang_bound.h"
#include "runtime_support.h"

namespace vela::runtime {
namespace {

using namespace testing;
using compiler::ExecutionPlan;
using Strings = std::vector<std::string>;
namespace plan = compiler::plan;

// The plan rig with five constant filters, each answering its own id.
struct Rig : PlanRig {
  Rig() {
    for (const char* id : {"a", "b", "c", "d", "e"}) library.register_filter(id, constant(jstr(id)));
  }
};

TEST(Parallel, MergesBranchesInBranchOrderAndEachInCompletionOrder) {
  Rig r;
  r.ctx.set("__input__", jstr("in"));
  // Branch 0 completes c, then b twice: b is handed back once, after c.
  ASSERT_TRUE(r.go(par({seq({exec("c"), exec("b"), exec("b")}), exec("a")})).ok());
  EXPECT_EQ(r.ctx.completion_order(), (Strings{"__input__", "c", "b", "a"}));
  EXPECT_EQ(r.at("a"), jstr("a"));
  EXPECT_EQ(r.at("b"), jstr("b"));
  EXPECT_EQ(r.events.take().size(), 8u) << "node events reach the bus from the branches";
}

TEST(Parallel, TheLastCompletedValueIsTheBranchsLastNode) {
  Rig r;
  r.library.register_filter("pass", make_filter());
  r.ctx.set("__input__", jstr("in"));
  // A root after the step reads the last completed value: branch 1's last node.
  ASSERT_TRUE(r.go(seq({par({exec("a"), seq({exec("b"), exec("c")})}), exec("pass")})).ok());
  EXPECT_EQ(r.ctx.completion_order(), (Strings{"__input__", "a", "b", "c", "pass"}));
  EXPECT_EQ(r.at("pass"), jstr("c"));
}

TEST(Parallel, KeysThatExistedBeforeTheStepKeepTheirValues) {
  Rig r;
  r.ctx.set("a", jstr("before"));
  ASSERT_TRUE(r.go(par({exec("a"), exec("b")})).ok());
  EXPECT_EQ(r.at("a"), jstr("before"));
  EXPECT_EQ(r.ctx.completion_order(), (Strings{"a", "b"}));
}

TEST(Parallel, TwoBranchesAddingOneKeyLeaveTheLaterBranchsValue) {
  Rig r;
  r.library.register_filter("x", constant(jstr("second")));
  const core::CacheKey key = core::CacheKey::hash_data("k");
  ASSERT_TRUE(r.cache.put(key, jstr("first")).ok());
  ASSERT_TRUE(r.go(par({plan::Cached{"x", key}, exec("x")})).ok());
  EXPECT_EQ(r.at("x"), jstr("second"));
  EXPECT_EQ(r.ctx.completion_order(), (Strings{"x", "x"}));
}

TEST(Parallel, FailureRules) {
  struct Case {
    const char* name;
    bool fail0, fail1;
    Strings merged;
  };
  const Case cases[] = {
      {"branch 0 fails", true, false, {}},
      {"branch 1 fails", false, true, {"a", "b"}},
      {"both fail: branch 0's error", true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.library.register_filter("bad0", erroring(VelaError::other("zero")));
    r.library.register_filter("bad1", erroring(VelaError::other("one")));
    auto done = std::make_shared<std::atomic<bool>>(false);
    r.library.register_filter("slow", slow(std::chrono::milliseconds(20), done));
    auto b0 = c.fail0 ? seq({exec("a"), exec("bad0")}) : seq({exec("a"), exec("b")});
    auto b1 = c.fail1 ? seq({exec("c"), exec("bad1")}) : seq({exec("c"), exec("slow")});
    auto st = r.go(par({b0, b1}));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), VelaError::other(c.fail0 ? "zero" : "one"));
    EXPECT_EQ(r.ctx.completion_order(), c.merged);
    if (!c.fail1) {
      EXPECT_TRUE(done->load()) << "every branch runs to its end";
    }
  }
}

TEST(Parallel, AnEscapedExceptionIsRethrownAfterEveryBranchEndedWithNothingMerged) {
  Rig r;
  auto broken = make_filter();
  broken->on_meta = [] { throw std::logic_error("meta exploded"); };  // outside forward: not a filter panic
  r.library.register_filter("broken", broken);
  auto done = std::make_shared<std::atomic<bool>>(false);
  r.library.register_filter("slow", slow(std::chrono::milliseconds(30), done));

  EXPECT_THROW((void)r.go(par({exec("a"), exec("broken"), exec("slow")})), std::logic_error);
  EXPECT_TRUE(done->load());
  EXPECT_TRUE(r.ctx.completion_order().empty());
}

TEST(Parallel, BranchesRunAtTheSameTime) {
  Rig r;
  std::latch all_arrived(3);
  auto meet = make_filter();
  meet->on_forward = [&](const Value& x, const std::optional<Value>&) -> core::Result<Value> {
    all_arrived.count_down();
    // Would wait forever if the branches ran one after another.
    if (!all_arrived.try_wait()) all_arrived.wait();
    return x;
  };
  for (const char* id : {"m0", "m1", "m2"}) r.library.register_filter(id, meet);
  ASSERT_TRUE(r.go(par({exec("m0"), exec("m1"), exec("m2")})).ok());
  EXPECT_EQ(r.ctx.completion_order(), (Strings{"m0", "m1", "m2"}));
}

TEST(Parallel, NestedStepsMergeIntoTheirBranch) {
  Rig r;
  ASSERT_TRUE(r.go(par({seq({exec("a"), par({exec("b"), exec("c")})}), exec("d"), par({})})).ok());
  EXPECT_EQ(r.ctx.completion_order(), (Strings{"a", "b", "c", "d"}));
}

// A stand-in for the interpreter lock: the calling thread holds it while it
// runs the plan, and filters on branch threads must take it for each call.
std::mutex g_lock;
std::atomic<int> g_released{0};
std::atomic<int> g_retaken{0};
void* release_lock() {
  g_lock.unlock();
  ++g_released;
  return &g_lock;
}
void retake_lock(void* token) {
  static_cast<std::mutex*>(token)->lock();
  ++g_retaken;
}

TEST(Parallel, TheWaitingThreadCanGiveUpALockTheBranchesNeed) {
  Rig r;
  auto locked = make_filter();
  locked->on_forward = [](const Value& x, const std::optional<Value>&) -> core::Result<Value> {
    std::lock_guard lk(g_lock);
    return x;
  };
  r.library.register_filter("l0", locked);
  r.library.register_filter("l1", locked);

  g_released = 0;
  g_retaken = 0;
  set_blocking_hooks({release_lock, retake_lock});
  g_lock.lock();
  auto st = r.go(par({exec("l0"), exec("l1")}));
  g_lock.unlock();
  set_blocking_hooks({});

  ASSERT_TRUE(st.ok());
  EXPECT_EQ(g_released.load(), 1);
  EXPECT_EQ(g_retaken.load(), 1) << "taken back once the branches ended";
  EXPECT_EQ(r.ctx.completion_order(), (Strings{"l0", "l1"}));
}

// The caller's per-thread state: which call a filter runs for.
thread_local const char* t_call = nullptr;
void* capture_call() { return const_cast<char*>(t_call); }
void adopt_call(void* token) { t_call = static_cast<const char*>(token); }
std::atomic<int> g_released_tokens{0};
void release_call(void*) { ++g_released_tokens; }

TEST(Parallel, BranchThreadsAdoptTheCallersState) {
  Rig r;
  std::mutex mu;
  Strings seen;
  auto recorder = make_filter();
  recorder->on_forward = [&](const Value& x, const std::optional<Value>&) -> core::Result<Value> {
    std::lock_guard lk(mu);
    seen.push_back(t_call != nullptr ? t_call : "none");
    return x;
  };
  for (const char* id : {"r0", "r1", "r2"}) r.library.register_filter(id, recorder);
  const ExecutionPlan plan = par({exec("r0"), seq({exec("r1"), par({exec("r2"), exec("a")})})});

  ASSERT_TRUE(r.go(plan).ok());
  EXPECT_EQ(seen, (Strings{"none", "none", "none"})) << "without hooks branches start with nothing";

  seen.clear();
  set_branch_hooks({capture_call, adopt_call, release_call});
  g_released_tokens = 0;
  t_call = "call-1";
  auto st = r.go(plan);
  t_call = nullptr;
  set_branch_hooks({});
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(seen, (Strings{"call-1", "call-1", "call-1"})) << "nested steps pass it on too";
  EXPECT_EQ(g_released_tokens.load(), 2) << "each step's token is released once";
}

// Blocks each call until the test releases it; counts who entered and who left.
struct Blocker {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  std::shared_ptr<TestFilter> filter() {
    auto f = make_filter();
    f->on_forward = [this](const Value& x, const std::optional<Value>&) -> core::Result<Value> {
      ++entered;
      released.wait();
      ++left;
      return x;
    };
    return f;
  }
};

// The host's answer while a step waits: an interrupt once both blocked
// branches are inside their filters.
Blocker* g_blocker = nullptr;
std::optional<VelaError> interrupt_when_blocked() {
  if (g_blocker != nullptr && g_blocker->entered.load() == 2) return VelaError::other("interrupted: Ctrl-C");
  return std::nullopt;
}

TEST(Parallel, AnInterruptEndsTheWaitAndTheBranchesEndAloneTouchingNothing) {
  Blocker blocker;
  auto blocked = blocker.filter();
  auto after = make_filter();
  auto rig = std::make_unique<Rig>();
  for (const char* id : {"x0", "x1"}) rig->library.register_filter(id, blocked);
  rig->library.register_filter("after", after);
  for (const char* id : {"after0", "after1"}) rig->library.register_filter(id, after);
  std::shared_ptr<EventBus> bus = rig->events.bus();
  EventReceiver rx = bus->subscribe();
  // Branch 1 holds a nested step, whose own waiter must give up too.
  const ExecutionPlan plan = seq({exec("a"), par({seq({exec("x0"), exec("after0")}),
                                                  seq({par({exec("x1"), exec("b")}), exec("after1")})}),
                                  exec("after")});

  g_blocker = &blocker;
  set_interrupt_poll(interrupt_when_blocked);
  auto st = rig->go(plan);
  set_interrupt_poll(nullptr);
  g_blocker = nullptr;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), VelaError::other("interrupted: Ctrl-C"));
  EXPECT_EQ(rig->ctx.completion_order(), (Strings{"a"})) << "nothing of the branches is merged";

  // The caller's library, cache and context go away while the branches still
  // run; then they are let go.
  rig.reset();
  Strings before_release;
  for (auto r = rx.try_recv(); r.is_event(); r = rx.try_recv()) before_release.emplace_back(r.event->name());
  blocker.release.set_value();
  // Each branch lets its filter go once it has left the node.
  for (const auto until = std::chrono::steady_clock::now() + vela::testing_support::kHang;
       blocked.use_count() > 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(blocked.use_count(), 1) << "the branches did not end";
  EXPECT_EQ(blocker.left.load(), 2);
  EXPECT_EQ(after->forwards.load(), 0) << "no node starts after the interrupt";
  EXPECT_EQ(rx.try_recv().status, Received::Status::Empty) << "nothing is reported after the call returned";
  EXPECT_EQ(std::count(before_release.begin(), before_release.end(), "NodeStarted"), 4);  // a, x0, x1, b
}

}  // namespace
}  // namespace vela::runtime
