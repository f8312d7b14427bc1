// Runs compiled plans in process: one node at a time with its events and the
// capture of a filter's panic, the plan interpreter over every step kind, and
// the parallel branches on threads of their own.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/plan.h"
#include "core/cache.h"
#include "core/error.h"
#include "core/value.h"
#include "core/virtual_value.h"
#include "runtime/context.h"
#include "runtime/filter_library.h"

namespace vela::runtime {

// Target of the runtime's log events.
inline constexpr std::string_view kExecutorLogTarget = "vela::runtime::executor";

// ---------------------------------------------------------------- panics

// A filter that throws has panicked: a std::exception is known by its what(),
// a thrown text by that text, anything else as "unknown panic".
template <class F>
auto catch_panic(F&& call, std::string& panic) -> std::optional<decltype(call())> {
  try {
    return call();
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (const std::string& text) {
    panic = text;
  } catch (const char* text) {
    panic = text != nullptr ? text : "unknown panic";
  } catch (abi::__forced_unwind&) {
    throw;  // a thread being ended is no panic, and must keep unwinding
  } catch (...) {
    panic = "unknown panic";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- waiting

// The thread that waits for a parallel step's branches may hold a lock the
// branches need (the Python interpreter lock). `before_wait` runs on that
// thread just before it blocks and returns a token; `after_wait` gets the
// token back once every branch has ended. Process-wide, set once by the host
// before it runs plans; null pointers mean nothing to do.
struct BlockingHooks {
  void* (*before_wait)() = nullptr;
  void (*after_wait)(void* token) = nullptr;
};
void set_blocking_hooks(BlockingHooks hooks);
BlockingHooks blocking_hooks();

// A host may keep per-thread state that belongs to the call that started a
// run (the Python module keeps there what must end the whole call). `capture`
// runs on the thread that starts a parallel step and returns a token; each
// branch thread hands it to `adopt` before it runs its branch; `release`
// gets it once the step and all its branches are done with it, which may be
// after the call returned (an interrupted call leaves its branches running).
// Process-wide, set once by the host before it runs plans; null pointers
// mean nothing to do.
struct BranchHooks {
  void* (*capture)() = nullptr;
  void (*adopt)(void* token) = nullptr;
  void (*release)(void* token) = nullptr;
};
void set_branch_hooks(BranchHooks hooks);
BranchHooks branch_hooks();

// A thread that waits on another process (a worker) asks the host, at least
// every kInterruptPollPeriod, whether its user wants the call to stop
// (Ctrl-C): the answer is the error that ends the wait, and the host keeps
// whatever it raises once the call has unwound. Process-wide, set once by
// the host; null means never.
using InterruptPoll = std::optional<core::VelaError> (*)();
void set_interrupt_poll(InterruptPoll poll);
std::optional<core::VelaError> poll_interrupt();
inline constexpr std::chrono::milliseconds kInterruptPollPeriod{100};

// Runs `work` on a thread of its own and waits for it, asking the host for an
// interrupt meanwhile. At one, `stop` is set for `work` to heed soon (a
// transfer's progress callback does), and the thread is still waited for.
// `work` must not throw. The interrupt's error when there was one. Throws
// std::system_error when the thread cannot be started.
std::optional<core::VelaError> run_interruptibly(const std::function<void(const std::atomic<bool>& stop)>& work);

// Calls the hooks around a scope in which the thread blocks.
class BlockingRegion {
 public:
  BlockingRegion();
  // May unwind: retaking a lock can end the thread (an interpreter that
  // finalizes ends threads that way).
  ~BlockingRegion() noexcept(false);
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  void (*after_)(void*) = nullptr;
  void* token_ = nullptr;
};

// While one lives on a thread, a node failure of a run on that thread is
// logged at DEBUG only, not as an error: the run's owner (a worker running a
// plan) reports the outcome itself, at the level its cause deserves (a
// child it ended on purpose is no error).
class CallerReportsFailures {
 public:
  CallerReportsFailures();
  ~CallerReportsFailures();
  CallerReportsFailures(const CallerReportsFailures&) = delete;
  CallerReportsFailures& operator=(const CallerReportsFailures&) = delete;
  static bool active();
};

// ---------------------------------------------------------------- nodes

// Runs one filter node: NodeStarted, forward with the node's input and fitted
// state (Empty when it has none), then either the output stored under the
// node id with NodeCompleted, or NodeFailed and the error. A panic of the
// filter becomes Execution "filter panicked: {}". An unknown node is
// NodeNotFound, with no event.
core::Status execute_node(std::string_view node_id, Context& ctx, const FilterLibrary& library);

// One predecessor: its stored value (Empty when none). Several: a JSON object
// of the stored ones by id, each in the value's JSON form with a tensor's NaN
// and infinities kept as floats. None: the value under the last completed key
// (Empty when nothing was stored).
core::Value resolve_input(std::string_view node_id, const Context& ctx);

// A materialised slot's value (payload shared); nothing for other forms.
std::optional<core::Value> resolve_value(const core::VirtualValue& slot);

// ---------------------------------------------------------------- plans

// The interpreter follows a plan's nesting on the thread's stack, so plans
// nested deeper than this are refused before anything runs. Every plan the
// MessagePack reader accepts is within it (two of its 1023 levels per plan
// level), and so is every plan the JSON reader accepts.
inline constexpr uint64_t kMaxPlanDepth = 512;
// Other "plan nests {depth} levels deep; at most {kMaxPlanDepth} can run".
core::Status check_plan_depth(const compiler::ExecutionPlan& plan);

// Runs `plan` against the run's context; the first failure ends the run and
// is returned. `cache` serves Cached steps. A plan deeper than
// kMaxPlanDepth fails with check_plan_depth's error.
core::Status execute(const compiler::ExecutionPlan& plan, Context& ctx, const FilterLibrary& library,
                     const core::CacheStore& cache);

// Runs each branch on its own thread against a snapshot of `ctx`, then merges
// the keys each branch added, branch by branch in branch order and within a
// branch in the order it completed them. The first failed branch (in branch
// order) ends the merge with its error. A branch whose thread ended by an
// exception makes this call rethrow it once every branch has ended, with
// nothing merged. A branch deeper than kMaxPlanDepth fails the call before
// any branch starts. While it waits, the host is asked for an interrupt (see
// poll_interrupt): at one, the run's gate is closed and the interrupt's error
// returned at once, without waiting; the branches still running end in the
// background, start no further node, and reach neither `library`, `cache`
// nor `ctx` again.
core::Status execute_parallel(const std::vector<compiler::ExecutionPlan>& branches, Context& ctx,
                              const FilterLibrary& library, const core::CacheStore& cache);

}  // namespace vela::runtime
