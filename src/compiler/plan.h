// The execution plan: the compiled form of a graph as a tree of steps, with
// the queries that count and list its nodes, its renderings (indented text
// and Mermaid) and its JSON and MessagePack forms.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cache_key.h"
#include "core/encoding.h"
#include "core/event.h"
#include "core/filter.h"

namespace vela::compiler {

class ExecutionPlan;

// An owning pointer with value semantics: copies copy the pointee.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v);  // NOLINT: implicit, like the value it holds
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  // Null only once moved from.
  T* get() { return p_.get(); }
  bool operator==(const Box& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

namespace plan {

// Steps that run one after another.
struct Sequence {
  std::vector<ExecutionPlan> steps;
  bool operator==(const Sequence&) const;
};
// Independent branches that may run side by side.
struct Parallel {
  std::vector<ExecutionPlan> branches;
  bool operator==(const Parallel&) const;
};
// Run one node's filter.
struct Execute {
  std::string node_id;
  bool operator==(const Execute&) const = default;
};
// Take the node's output from the cache under `key`.
struct Cached {
  std::string node_id;
  core::CacheKey key;
  bool operator==(const Cached&) const = default;
};
// A loop node with the plan of its body.
struct Loop {
  std::string node_id;
  Box<ExecutionPlan> body;
  std::optional<uint64_t> max_iterations;
  bool operator==(const Loop&) const;
};
struct Arm;
// A branch node with one labelled arm per outgoing edge.
struct Branch {
  std::string node_id;
  std::vector<Arm> arms;
  bool operator==(const Branch&) const;
};
// Run the inner plan on a worker chosen by `target`.
struct Remote {
  std::string node_id;
  core::RemoteTarget target;
  Box<ExecutionPlan> plan;
  bool operator==(const Remote&) const;
};
// Consecutive differentiable nodes handled as one unit.
struct Composite {
  std::vector<std::string> node_ids;
  bool operator==(const Composite&) const = default;
};
// The listed nodes run over the input cut into chunks of `chunk_size` rows.
struct Stream {
  std::vector<std::string> node_ids;
  uint64_t chunk_size = 0;
  bool operator==(const Stream&) const = default;
};
// Nothing to do.
struct Empty {
  bool operator==(const Empty&) const = default;
};

}  // namespace plan

class ExecutionPlan {
 public:
  // The alternatives' order is the variant index of the serialised forms.
  using Variant = std::variant<plan::Sequence, plan::Parallel, plan::Execute, plan::Cached, plan::Loop, plan::Branch,
                               plan::Remote, plan::Composite, plan::Stream, plan::Empty>;
  static const std::string_view kNames[10];

  // The bodies of the constructors and shorthands follow the definition of
  // plan::Arm: they need every alternative complete.
  //
  // Copies, comparisons, destruction and every walk below keep their own
  // stack instead of recursing, so a plan nested any number of levels deep
  // cannot overflow the thread's stack.
  ExecutionPlan();
  ExecutionPlan(const ExecutionPlan& o);
  ExecutionPlan(ExecutionPlan&& o) noexcept;
  ExecutionPlan& operator=(const ExecutionPlan& o);
  ExecutionPlan& operator=(ExecutionPlan&& o) noexcept;
  ~ExecutionPlan();
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, ExecutionPlan>>>
  ExecutionPlan(T&& step);  // NOLINT: every step is a plan

  // Shorthands.
  static ExecutionPlan sequence(std::vector<ExecutionPlan> steps);
  static ExecutionPlan parallel(std::vector<ExecutionPlan> branches);
  static ExecutionPlan execute(std::string node_id);
  static ExecutionPlan empty();

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  size_t index() const { return v_.index(); }
  std::string_view name() const { return kNames[v_.index()]; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }
  bool is_empty() const { return std::holds_alternative<plan::Empty>(v_); }

  // ------------------------------------------------ queries

  // The number of nested levels: 1 for a step without nested plans.
  uint64_t depth() const;
  // Node steps in the plan (a Remote adds nothing of its own).
  uint64_t node_count() const;
  uint64_t cached_count() const;
  // Branches of parallel steps reached through sequences and parallels.
  uint64_t parallel_branch_count() const;
  // The node the plan starts with; none for Parallel and Empty.
  std::optional<std::string_view> first_node_id() const;
  core::PlanSummary summary() const;
  // Every node id in pre-order; the views borrow the plan's own texts.
  std::vector<std::string_view> node_ids() const;
  // Drops Empty children of sequences and parallels and unwraps those left
  // with one child; never looks into loops, branches or remote steps.
  static ExecutionPlan simplify(ExecutionPlan plan);

  // ------------------------------------------------ renderings

  // The indented outline at `depth`; false once a write to `out` fails (the
  // lines written before stay).
  bool fmt_indent(std::ostream& out, size_t depth) const;
  // The standard text form: the outline at depth 0.
  std::string to_string() const;
  // A Mermaid flowchart ("graph TD" and one line per node and edge).
  std::string to_mermaid() const;
  // Appends the lines of one step; `counter` numbers fork and arm nodes.
  static void mermaid_nodes(const ExecutionPlan& step, std::string& out, uint64_t& counter,
                            std::optional<std::string_view> parent);

  // ------------------------------------------------ serialised forms

  // {"Execute":{"node_id":"a"}}, "Empty", ...
  void write_json(std::string& out) const;
  std::string to_json() const;
  // A one-entry map from the variant name to the members as a positional
  // array; Empty is the bare name.
  void write_msgpack(core::MpWriter& w) const;
  std::string to_msgpack() const;
  // Reads a plan from a parsed tree: names or positions for the variant,
  // members named or positional. Throws DeError.
  static ExecutionPlan read(const core::De& de, uint32_t i);
  // Parse and read; the JSON texts carry no positions.
  static core::Result<ExecutionPlan, std::string> from_json(std::string_view text);
  static core::Result<ExecutionPlan, std::string> from_msgpack(std::string_view bytes);

  bool operator==(const ExecutionPlan& o) const;

 private:
  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const ExecutionPlan& plan);

namespace plan {
// One labelled arm of a Branch.
struct Arm {
  std::string label;
  ExecutionPlan plan;
  bool operator==(const Arm&) const = default;
};
}  // namespace plan

template <class T>
Box<T>::Box(T v) : p_(std::make_unique<T>(std::move(v))) {}

inline ExecutionPlan::ExecutionPlan() : v_(plan::Empty{}) {}
inline ExecutionPlan::ExecutionPlan(ExecutionPlan&& o) noexcept = default;
inline ExecutionPlan& ExecutionPlan::operator=(ExecutionPlan&& o) noexcept = default;
template <class T, class>
ExecutionPlan::ExecutionPlan(T&& step) : v_(std::forward<T>(step)) {}
inline ExecutionPlan ExecutionPlan::sequence(std::vector<ExecutionPlan> steps) {
  return plan::Sequence{std::move(steps)};
}
inline ExecutionPlan ExecutionPlan::parallel(std::vector<ExecutionPlan> branches) {
  return plan::Parallel{std::move(branches)};
}
inline ExecutionPlan ExecutionPlan::execute(std::string node_id) { return plan::Execute{std::move(node_id)}; }
inline ExecutionPlan ExecutionPlan::empty() { return plan::Empty{}; }

}  // namespace vela::compiler
