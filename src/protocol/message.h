// The control messages of the worker protocol: what a driver or coordinator
// sends a worker (CoordinatorToWorker) and what a worker sends back
// (WorkerToCoordinator), one JSON object per WebSocket text frame, tagged by
// its "type" member.
//
// Writers produce compact JSON in one pass into one buffer. Readers scan the
// frame once; the tag is checked as soon as it is met (wherever it stands),
// the variant's members are then read from the scanned content without
// positions, and text after the message is reported last. A plan or job
// carried by a message is handed to its own reader as scanned, so a large
// inline tensor is not rebuilt as a generic document on the way.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/doc.h"
#include "core/error.h"
#include "core/event.h"
#include "core/field_table.h"
#include "core/filter.h"
#include "protocol/capabilities.h"
#include "protocol/job.h"
#include "protocol/payload.h"
#include "protocol/plan_result.h"

namespace vela::protocol {

// The largest WebSocket message either side reads by default: what a driver
// legitimately sends in one frame (a plan with its fitted states inline;
// inputs of 10 MiB and more go through "/upload", whose limit this equals).
inline constexpr uint64_t kMaxMessageBytes = uint64_t{1} << 30;

// How long a worker lets a write to a connection make no progress (its peer
// reading nothing) before it ends the connection: a driver that reads
// nothing for this long while a result arrives loses it, and says why.
inline constexpr std::chrono::milliseconds kWriteStallLimit{30'000};
// The same once the worker stops: an answer its driver does not read (a
// driver suspended, say) holds the stop no longer than this.
inline constexpr std::chrono::milliseconds kStopWriteStallLimit{1'000};

// Holds one alternative of `V`; the alternatives' order is the variant
// index (the worker's dispatch order and the order of names in errors).
template <class V>
class MessageUnion {
 public:
  using Variant = V;
  static constexpr size_t kVariantCount = std::variant_size_v<V>;
  // The alternatives' names ("Registered", ..., "ApplyGradients") in variant order.
  static constexpr std::array<std::string_view, kVariantCount> kNames =
      []<size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, kVariantCount>{std::variant_alternative_t<I, V>::kName...};
      }(std::make_index_sequence<kVariantCount>());

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_base_of_v<MessageUnion, std::decay_t<T>>>>
  MessageUnion(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: every alternative is a message

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  size_t index() const { return v_.index(); }
  std::string_view name() const {
    return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::kName; }, v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }

  // "type" first, then the members in declaration order:
  // {"type":"GetState","plan_id":"p1","node_ids":["a","b"]}; a variant
  // without members is {"type":"Ping"}.
  void write_json(std::string& out) const;
  std::string to_json() const { return core::to_json_text(*this); }

  bool operator==(const MessageUnion&) const = default;

 protected:
  Variant v_;
};

#define VELA_MESSAGE(Name, ...)                                       \
  static constexpr std::string_view kName = #Name;                    \
  static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); } \
  bool operator==(const Name&) const = default;

namespace c2w {
struct Registered {
  std::string worker_id;
  VELA_MESSAGE(Registered, core::field("worker_id", &Registered::worker_id))
};
struct AssignPlan {
  SerializedPlan plan;
  VELA_MESSAGE(AssignPlan, core::field("plan", &AssignPlan::plan))
};
struct AssignPythonJob {
  PythonPipelineJob job;
  VELA_MESSAGE(AssignPythonJob, core::field("job", &AssignPythonJob::job))
};
struct CancelPlan {
  std::string plan_id;
  VELA_MESSAGE(CancelPlan, core::field("plan_id", &CancelPlan::plan_id))
};
struct StatusRequest {
  VELA_MESSAGE(StatusRequest, )
};
struct Ping {
  VELA_MESSAGE(Ping, )
};
struct Shutdown {
  std::string reason;
  VELA_MESSAGE(Shutdown, core::field("reason", &Shutdown::reason))
};
struct GetState {
  std::string plan_id;
  std::vector<std::string> node_ids;
  VELA_MESSAGE(GetState, core::field("plan_id", &GetState::plan_id), core::field("node_ids", &GetState::node_ids))
};
struct SetState {
  std::string plan_id;
  core::StateMap states;
  VELA_MESSAGE(SetState, core::field("plan_id", &SetState::plan_id), core::field("states", &SetState::states))
};
struct GetGradients {
  std::string plan_id;
  std::vector<std::string> node_ids;
  VELA_MESSAGE(GetGradients, core::field("plan_id", &GetGradients::plan_id),
               core::field("node_ids", &GetGradients::node_ids))
};
struct ApplyGradients {
  std::string plan_id;
  core::StateMap gradients;
  VELA_MESSAGE(ApplyGradients, core::field("plan_id", &ApplyGradients::plan_id),
               core::field("gradients", &ApplyGradients::gradients))
};
}  // namespace c2w

namespace w2c {
struct Register {
  std::string worker_id;
  Capabilities capabilities;
  VELA_MESSAGE(Register, core::field("worker_id", &Register::worker_id),
               core::field("capabilities", &Register::capabilities))
};
struct Heartbeat {
  std::string worker_id;
  LoadMetrics load;
  VELA_MESSAGE(Heartbeat, core::field("worker_id", &Heartbeat::worker_id), core::field("load", &Heartbeat::load))
};
struct Event {
  std::string worker_id;
  std::string plan_id;
  core::Event event = core::RunFailed{};
  VELA_MESSAGE(Event, core::field("worker_id", &Event::worker_id), core::field("plan_id", &Event::plan_id),
               core::field("event", &Event::event))
};
struct PlanResult {
  std::string worker_id;
  std::string plan_id;
  protocol::PlanResult result = protocol::PlanResult::failed("", 0);
  VELA_MESSAGE(PlanResult, core::field("worker_id", &PlanResult::worker_id),
               core::field("plan_id", &PlanResult::plan_id), core::field("result", &PlanResult::result))
};
struct JobProgress {
  std::string worker_id;
  std::string job_id;
  std::string phase;
  uint32_t step = 0;
  uint32_t total = 0;
  core::Doc metrics = core::Doc::object();
  VELA_MESSAGE(JobProgress, core::field("worker_id", &JobProgress::worker_id),
               core::field("job_id", &JobProgress::job_id), core::field("phase", &JobProgress::phase),
               core::field("step", &JobProgress::step), core::field("total", &JobProgress::total),
               core::field("metrics", &JobProgress::metrics))
};
struct JobResult {
  std::string worker_id;
  std::string job_id;
  bool success = false;
  core::Doc metrics = core::Doc::object();
  std::string output;
  uint64_t duration_ms = 0;
  VELA_MESSAGE(JobResult, core::field("worker_id", &JobResult::worker_id), core::field("job_id", &JobResult::job_id),
               core::field("success", &JobResult::success), core::field("metrics", &JobResult::metrics),
               core::field("output", &JobResult::output), core::field("duration_ms", &JobResult::duration_ms))
};
struct StateResult {
  std::string worker_id;
  std::string plan_id;
  core::StateMap states;
  VELA_MESSAGE(StateResult, core::field("worker_id", &StateResult::worker_id),
               core::field("plan_id", &StateResult::plan_id), core::field("states", &StateResult::states))
};
struct GradientsResult {
  std::string worker_id;
  std::string plan_id;
  core::StateMap gradients;
  VELA_MESSAGE(GradientsResult, core::field("worker_id", &GradientsResult::worker_id),
               core::field("plan_id", &GradientsResult::plan_id),
               core::field("gradients", &GradientsResult::gradients))
};
}  // namespace w2c

#undef VELA_MESSAGE

// A message that reaches a worker.
class CoordinatorToWorker
    : public MessageUnion<std::variant<c2w::Registered, c2w::AssignPlan, c2w::AssignPythonJob, c2w::CancelPlan,
                                       c2w::StatusRequest, c2w::Ping, c2w::Shutdown, c2w::GetState, c2w::SetState,
                                       c2w::GetGradients, c2w::ApplyGradients>> {
 public:
  using Registered = c2w::Registered;
  using AssignPlan = c2w::AssignPlan;
  using AssignPythonJob = c2w::AssignPythonJob;
  using CancelPlan = c2w::CancelPlan;
  using StatusRequest = c2w::StatusRequest;
  using Ping = c2w::Ping;
  using Shutdown = c2w::Shutdown;
  using GetState = c2w::GetState;
  using SetState = c2w::SetState;
  using GetGradients = c2w::GetGradients;
  using ApplyGradients = c2w::ApplyGradients;

  using MessageUnion::MessageUnion;

  // The whole payload of one text frame.
  static core::Result<CoordinatorToWorker, std::string> from_json(std::string_view text);
};

// A message that a worker sends.
class WorkerToCoordinator
    : public MessageUnion<std::variant<w2c::Register, w2c::Heartbeat, w2c::Event, w2c::PlanResult, w2c::JobProgress,
                                       w2c::JobResult, w2c::StateResult, w2c::GradientsResult>> {
 public:
  using Register = w2c::Register;
  using Heartbeat = w2c::Heartbeat;
  using Event = w2c::Event;
  using PlanResult = w2c::PlanResult;
  using JobProgress = w2c::JobProgress;
  using JobResult = w2c::JobResult;
  using StateResult = w2c::StateResult;
  using GradientsResult = w2c::GradientsResult;

  using MessageUnion::MessageUnion;

  // The same members as a document: sorted by name at every depth, the tag
  // among them.
  core::Doc to_doc() const;
  // JobProgress { worker_id: "w1", job_id: "j1", phase: "execute", step: 3, total: 4, metrics: Object {} }
  std::string debug() const;
  static core::Result<WorkerToCoordinator, std::string> from_json(std::string_view text);
};

}  // namespace vela::protocol
