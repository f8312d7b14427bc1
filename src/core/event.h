// The typed events that runs, trials, studies and generations report, and the
// two small records they carry (plan summaries and metric records).
//
// Each record and event variant describes its fields once, in `fields()`: a
// table of (name, member) pairs in declaration order. The JSON writer, the
// generic-document writer, the reader and the debug form are all driven from
// that table, so a field is added or renamed in one place.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/cache.h"
#include "core/cache_key.h"
#include "core/datetime.h"
#include "core/doc.h"
#include "core/encoding.h"
#include "core/field_table.h"
#include "core/filter.h"

namespace vela::core {

// A non-negative span of time as events carry it: whole seconds and the
// nanoseconds below one second. Written as whole milliseconds, the rest cut.
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  static Duration from_millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000u};
  }
  static Duration from_nanos(uint64_t ns) {
    return {ns / 1'000'000'000u, static_cast<uint32_t>(ns % 1'000'000'000u)};
  }
  // Negative spans count as zero.
  template <class Rep, class Period>
  static Duration from(std::chrono::duration<Rep, Period> d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return from_nanos(ns < 0 ? 0 : static_cast<uint64_t>(ns));
  }
  uint64_t as_millis() const { return secs * 1000 + nanos / 1'000'000u; }

  bool operator==(const Duration&) const = default;
};

// ---------------------------------------------------------------- records

// The size of a compiled plan.
struct PlanSummary {
  static constexpr std::string_view kName = "PlanSummary";
  uint64_t total_nodes = 0;
  uint64_t cached_nodes = 0;
  uint64_t parallel_branches = 0;

  static constexpr auto fields() {
    return std::make_tuple(field("total_nodes", &PlanSummary::total_nodes),
                           field("cached_nodes", &PlanSummary::cached_nodes),
                           field("parallel_branches", &PlanSummary::parallel_branches));
  }

  void write_json(std::string& out) const;
  std::string to_json() const;
  Doc to_doc() const;
  std::string debug() const;
  // An object (named members) or an array (positional); throws DeError.
  static PlanSummary read(const De& de, uint32_t i);

  bool operator==(const PlanSummary&) const = default;
};

// One named measurement of a study trial.
struct MetricRecord {
  static constexpr std::string_view kName = "MetricRecord";
  std::string name;
  double value = 0.0;
  uint64_t step = 0;
  UtcTime timestamp;

  static constexpr auto fields() {
    return std::make_tuple(field("name", &MetricRecord::name), field("value", &MetricRecord::value),
                           field("step", &MetricRecord::step), field("timestamp", &MetricRecord::timestamp));
  }

  void write_json(std::string& out) const;
  std::string to_json() const;
  Doc to_doc() const;
  std::string debug() const;
  static MetricRecord read(const De& de, uint32_t i);

  bool operator==(const MetricRecord&) const = default;
};

// A list of records from a JSON array; throws DeError.
std::vector<MetricRecord> read_metric_records(const De& de, uint32_t i);

// ---------------------------------------------------------------- events

#define VELA_EVENT_FIELDS(...)                   \
  static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); }

struct RunStarted {
  static constexpr std::string_view kName = "RunStarted";
  std::string run_id;
  PlanSummary plan_summary;
  VELA_EVENT_FIELDS(field("run_id", &RunStarted::run_id), field("plan_summary", &RunStarted::plan_summary))
  bool operator==(const RunStarted&) const = default;
};

struct NodeStarted {
  static constexpr std::string_view kName = "NodeStarted";
  std::string run_id;
  std::string node_id;
  FilterKind kind = FilterKind::Stateless;
  VELA_EVENT_FIELDS(field("run_id", &NodeStarted::run_id), field("node_id", &NodeStarted::node_id),
                    field("kind", &NodeStarted::kind))
  bool operator==(const NodeStarted&) const = default;
};

struct NodeProgress {
  static constexpr std::string_view kName = "NodeProgress";
  std::string run_id;
  std::string node_id;
  float progress = 0.0f;
  VELA_EVENT_FIELDS(field("run_id", &NodeProgress::run_id), field("node_id", &NodeProgress::node_id),
                    field("progress", &NodeProgress::progress))
  bool operator==(const NodeProgress&) const = default;
};

struct NodeCacheHit {
  static constexpr std::string_view kName = "NodeCacheHit";
  std::string run_id;
  std::string node_id;
  CacheKey key;
  CacheTier tier = CacheTier::Memory;
  Duration load_time;
  VELA_EVENT_FIELDS(field("run_id", &NodeCacheHit::run_id), field("node_id", &NodeCacheHit::node_id),
                    field("key", &NodeCacheHit::key), field("tier", &NodeCacheHit::tier),
                    field("load_time", &NodeCacheHit::load_time))
  bool operator==(const NodeCacheHit&) const = default;
};

struct NodeCompleted {
  static constexpr std::string_view kName = "NodeCompleted";
  std::string run_id;
  std::string node_id;
  Duration duration;
  std::string output_summary;
  VELA_EVENT_FIELDS(field("run_id", &NodeCompleted::run_id), field("node_id", &NodeCompleted::node_id),
                    field("duration", &NodeCompleted::duration),
                    field("output_summary", &NodeCompleted::output_summary))
  bool operator==(const NodeCompleted&) const = default;
};

struct NodeFailed {
  static constexpr std::string_view kName = "NodeFailed";
  std::string run_id;
  std::string node_id;
  std::string error;
  VELA_EVENT_FIELDS(field("run_id", &NodeFailed::run_id), field("node_id", &NodeFailed::node_id),
                    field("error", &NodeFailed::error))
  bool operator==(const NodeFailed&) const = default;
};

struct RunCompleted {
  static constexpr std::string_view kName = "RunCompleted";
  std::string run_id;
  Duration duration;
  VELA_EVENT_FIELDS(field("run_id", &RunCompleted::run_id), field("duration", &RunCompleted::duration))
  bool operator==(const RunCompleted&) const = default;
};

struct RunFailed {
  static constexpr std::string_view kName = "RunFailed";
  std::string run_id;
  std::string error;
  VELA_EVENT_FIELDS(field("run_id", &RunFailed::run_id), field("error", &RunFailed::error))
  bool operator==(const RunFailed&) const = default;
};

struct TrialStarted {
  static constexpr std::string_view kName = "TrialStarted";
  std::string study_id;
  std::string trial_id;
  Doc params;
  VELA_EVENT_FIELDS(field("study_id", &TrialStarted::study_id), field("trial_id", &TrialStarted::trial_id),
                    field("params", &TrialStarted::params))
  bool operator==(const TrialStarted&) const = default;
};

struct TrialMetric {
  static constexpr std::string_view kName = "TrialMetric";
  std::string study_id;
  std::string trial_id;
  MetricRecord metric;
  VELA_EVENT_FIELDS(field("study_id", &TrialMetric::study_id), field("trial_id", &TrialMetric::trial_id),
                    field("metric", &TrialMetric::metric))
  bool operator==(const TrialMetric&) const = default;
};

struct TrialPruned {
  static constexpr std::string_view kName = "TrialPruned";
  std::string study_id;
  std::string trial_id;
  uint64_t step = 0;
  std::string reason;
  VELA_EVENT_FIELDS(field("study_id", &TrialPruned::study_id), field("trial_id", &TrialPruned::trial_id),
                    field("step", &TrialPruned::step), field("reason", &TrialPruned::reason))
  bool operator==(const TrialPruned&) const = default;
};

struct TrialCompleted {
  static constexpr std::string_view kName = "TrialCompleted";
  std::string study_id;
  std::string trial_id;
  std::vector<MetricRecord> final_metrics;
  VELA_EVENT_FIELDS(field("study_id", &TrialCompleted::study_id), field("trial_id", &TrialCompleted::trial_id),
                    field("final_metrics", &TrialCompleted::final_metrics))
  bool operator==(const TrialCompleted&) const = default;
};

struct TrialFailed {
  static constexpr std::string_view kName = "TrialFailed";
  std::string study_id;
  std::string trial_id;
  std::string error;
  VELA_EVENT_FIELDS(field("study_id", &TrialFailed::study_id), field("trial_id", &TrialFailed::trial_id),
                    field("error", &TrialFailed::error))
  bool operator==(const TrialFailed&) const = default;
};

struct StudyStarted {
  static constexpr std::string_view kName = "StudyStarted";
  std::string study_id;
  std::string name;
  uint64_t total_trials = 0;
  VELA_EVENT_FIELDS(field("study_id", &StudyStarted::study_id), field("name", &StudyStarted::name),
                    field("total_trials", &StudyStarted::total_trials))
  bool operator==(const StudyStarted&) const = default;
};

struct StudyProgress {
  static constexpr std::string_view kName = "StudyProgress";
  std::string study_id;
  uint64_t completed = 0;
  uint64_t total = 0;
  double best_value = 0.0;  // NaN while no trial is best
  VELA_EVENT_FIELDS(field("study_id", &StudyProgress::study_id), field("completed", &StudyProgress::completed),
                    field("total", &StudyProgress::total), field("best_value", &StudyProgress::best_value))
  bool operator==(const StudyProgress&) const = default;
};

struct BestUpdated {
  static constexpr std::string_view kName = "BestUpdated";
  std::string study_id;
  std::string trial_id;
  double value = 0.0;
  Doc params;
  VELA_EVENT_FIELDS(field("study_id", &BestUpdated::study_id), field("trial_id", &BestUpdated::trial_id),
                    field("value", &BestUpdated::value), field("params", &BestUpdated::params))
  bool operator==(const BestUpdated&) const = default;
};

struct ParetoUpdated {
  static constexpr std::string_view kName = "ParetoUpdated";
  std::string study_id;
  uint64_t front_size = 0;
  VELA_EVENT_FIELDS(field("study_id", &ParetoUpdated::study_id), field("front_size", &ParetoUpdated::front_size))
  bool operator==(const ParetoUpdated&) const = default;
};

struct StudyCompleted {
  static constexpr std::string_view kName = "StudyCompleted";
  std::string study_id;
  std::string best_trial_id;  // empty without a best trial
  double best_value = 0.0;    // NaN without a best trial
  VELA_EVENT_FIELDS(field("study_id", &StudyCompleted::study_id),
                    field("best_trial_id", &StudyCompleted::best_trial_id),
                    field("best_value", &StudyCompleted::best_value))
  bool operator==(const StudyCompleted&) const = default;
};

struct GenerationStarted {
  static constexpr std::string_view kName = "GenerationStarted";
  std::string study_id;
  uint64_t generation = 0;
  uint64_t population_size = 0;
  VELA_EVENT_FIELDS(field("study_id", &GenerationStarted::study_id),
                    field("generation", &GenerationStarted::generation),
                    field("population_size", &GenerationStarted::population_size))
  bool operator==(const GenerationStarted&) const = default;
};

struct GenerationCompleted {
  static constexpr std::string_view kName = "GenerationCompleted";
  std::string study_id;
  uint64_t generation = 0;
  double best_fitness = 0.0;
  double mean_fitness = 0.0;
  VELA_EVENT_FIELDS(field("study_id", &GenerationCompleted::study_id),
                    field("generation", &GenerationCompleted::generation),
                    field("best_fitness", &GenerationCompleted::best_fitness),
                    field("mean_fitness", &GenerationCompleted::mean_fitness))
  bool operator==(const GenerationCompleted&) const = default;
};

struct MemberExploited {
  static constexpr std::string_view kName = "MemberExploited";
  std::string study_id;
  uint64_t generation = 0;
  std::string replaced_id;
  std::string donor_id;
  VELA_EVENT_FIELDS(field("study_id", &MemberExploited::study_id),
                    field("generation", &MemberExploited::generation),
                    field("replaced_id", &MemberExploited::replaced_id),
                    field("donor_id", &MemberExploited::donor_id))
  bool operator==(const MemberExploited&) const = default;
};

#undef VELA_EVENT_FIELDS

// The system's one notification type. The alternatives' order is the
// variant index the reader accepts in place of a name.
class Event {
 public:
  using Variant = std::variant<RunStarted, NodeStarted, NodeProgress, NodeCacheHit, NodeCompleted, NodeFailed,
                               RunCompleted, RunFailed, TrialStarted, TrialMetric, TrialPruned, TrialCompleted,
                               TrialFailed, StudyStarted, StudyProgress, BestUpdated, ParetoUpdated,
                               StudyCompleted, GenerationStarted, GenerationCompleted, MemberExploited>;
  static constexpr size_t kVariantCount = std::variant_size_v<Variant>;
  // "RunStarted", ..., "MemberExploited" in variant order.
  static const std::array<std::string_view, kVariantCount> kNames;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, Event>>>
  Event(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: every variant is an event

  const Variant& variant() const { return v_; }
  size_t index() const { return v_.index(); }
  std::string_view name() const { return kNames[v_.index()]; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // Compact JSON: "event_type" with the variant name first, then every field
  // in declaration order. Never fails.
  void write_json(std::string& out) const;
  std::string to_json() const;
  // A document object: the same members, sorted by key ("event_type" among
  // them); 32-bit floats widened to 64 bits.
  Doc to_doc() const;
  // NodeStarted { run_id: "r", node_id: "n", kind: Stateless }
  std::string debug() const;

  // Reads a parsed event: an object tagged by "event_type" anywhere among its
  // members, or an array whose first element is the variant. Throws DeError.
  static Event read(const De& de, uint32_t i);
  // Parses JSON text and reads it as a document tree (no positions in the
  // messages, null described as null).
  static Result<Event, std::string> from_json(std::string_view text);

  bool operator==(const Event&) const = default;

 private:
  Variant v_;
};

}  // namespace vela::core
