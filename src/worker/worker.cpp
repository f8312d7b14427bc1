#include "worker/worker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/cache_key.h"
#include "core/log.h"
#include "core/private_dir.h"
#include "core/text.h"
#include "core/util.h"
#include "runtime/cache_memory.h"
#include "runtime/executor.h"
#include "runtime/local_runner.h"
#include "worker/connection_children.h"

namespace vela::worker {

using core::Result;
using core::Value;
using core::VelaError;
using protocol::PlanResult;
using protocol::SerializedFilter;
using protocol::SerializedPlan;

namespace {

using Clock = std::chrono::steady_clock;
using core::log::LogField;

// The platform's temporary directory: $TMPDIR when set, else /tmp.
std::filesystem::path system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

std::filesystem::path upload_dir_of(std::string_view id) {
  return system_temp_dir() / ("vela-uploads-" + std::string(id));
}

// The upload directory holds values that plans later read and unpickle, so
// it must be ours alone; a refusal is logged and shows again at first use.
std::shared_ptr<core::LocalDataStore> make_local_store(std::string_view id) {
  const std::filesystem::path dir = upload_dir_of(id);
  if (auto ok = core::prepare_private_dir(dir); !ok.ok())
    VELA_LOG(Warn, kWorkerLogTarget, "Upload directory refused: " + ok.error(), {});
  return std::make_shared<core::LocalDataStore>(dir);
}

std::string ids_debug(std::span<const SerializedFilter> filters) {
  std::vector<std::string> ids;
  ids.reserve(filters.size());
  for (const auto& f : filters) ids.push_back(f.node_id);
  return core::text::debug_list(ids, [](const std::string& s) { return core::text::debug_str(s); });
}

// Whether a start failed for want of a file descriptor, for the process
// (EMFILE) or the system (ENFILE).
bool out_of_descriptors(const VelaError& e) {
  const std::string text = e.display();
  return text.find(std::strerror(EMFILE)) != std::string::npos || text.find(std::strerror(ENFILE)) != std::string::npos;
}

// The end of a released child (a shutdown, then the exit of an interpreter
// with its libraries loaded) takes tens of milliseconds: it happens on a
// thread of its own, not in a plan's time.
void release_in_background(std::vector<core::FilterPtr> released) {
  if (released.empty()) return;
  try {
    std::thread([old = std::move(released)]() mutable { old.clear(); }).detach();
  } catch (const std::system_error&) {
    // No thread: released here.
  }
}

// Whether the library holds, under `id`, a filter over `process`.
bool registered_over(const runtime::FilterLibrary& library, const std::string& id, const SharedProcess* process) {
  const core::FilterPtr f = library.get(id);
  const auto* sub = dynamic_cast<const SubprocessFilter*>(f.get());
  return sub != nullptr && sub->process().get() == process;
}

}  // namespace

std::optional<StoreTimes::Clock::time_point> StoreTimes::stamp(const core::CacheKey& key, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = at_.try_emplace(key, at);
  if (fresh) return std::nullopt;
  return std::exchange(it->second, at);
}

void StoreTimes::adopt(const core::CacheKey& key, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  at_.try_emplace(key, at);
}

std::optional<StoreTimes::Clock::time_point> StoreTimes::earliest() const {
  std::lock_guard lock(mutex_);
  std::optional<Clock::time_point> first;
  const auto sooner = [&first](Clock::time_point at) {
    if (!first || at < *first) first = at;
  };
  for (const auto& [key, at] : at_) sooner(at);
  for (const auto& [name, at] : partial_at_) sooner(at);
  return first;
}

void StoreTimes::adopt_partial(std::string name, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  partial_at_.try_emplace(std::move(name), at);
}

std::vector<std::string> StoreTimes::expire_partial(Clock::time_point cutoff) {
  std::vector<std::string> gone;
  std::lock_guard lock(mutex_);
  std::erase_if(partial_at_, [&](const auto& entry) {
    if (entry.second >= cutoff) return false;
    gone.push_back(entry.first);
    return true;
  });
  return gone;
}

void StoreTimes::unstamp(const core::CacheKey& key, Clock::time_point at, std::optional<Clock::time_point> before) {
  std::lock_guard lock(mutex_);
  auto it = at_.find(key);
  if (it == at_.end() || it->second != at) return;
  if (before) {
    it->second = *before;
  } else {
    at_.erase(it);
  }
}

std::vector<core::CacheKey> StoreTimes::expire(Clock::time_point cutoff,
                                               const std::function<void(const core::CacheKey&)>& remove) {
  std::vector<core::CacheKey> gone;
  std::lock_guard lock(mutex_);
  for (auto it = at_.begin(); it != at_.end();) {
    if (it->second >= cutoff) {
      ++it;
      continue;
    }
    remove(it->first);
    gone.push_back(it->first);
    it = at_.erase(it);
  }
  return gone;
}

StoreTimes::Table StoreTimes::snapshot() const {
  std::lock_guard lock(mutex_);
  return at_;
}

std::vector<FilterLoad> load_list(std::span<const SerializedFilter> filters) {
  std::vector<FilterLoad> loads;
  loads.reserve(filters.size());
  for (const auto& f : filters) loads.push_back(FilterLoad{f.node_id, f.pickled_filter, f.trainable});
  return loads;
}

Worker::Worker(std::string id, protocol::Capabilities capabilities, size_t children_ahead)
    : id_(std::move(id)),
      capabilities_(std::move(capabilities)),
      event_bus_(std::make_shared<runtime::EventBus>(runtime::EventBus::kCapacity)),
      cache_(std::make_shared<runtime::MemoryCache>()),
      local_store_(make_local_store(id_)),
      plan_envs_(std::make_shared<PlanEnvironments>(EnvManager(system_temp_dir() / ("vela-envs-" + id_), EnvType::Venv))),
      children_ahead_(children_ahead) {}

core::Result<void, std::string> Worker::check_upload_dir() const {
  return core::prepare_private_dir(local_store_->root());
}

protocol::WorkerToCoordinator Worker::registration_message() const {
  return protocol::WorkerToCoordinator::Register{id_, capabilities_};
}

protocol::OutputDelivery Worker::wrap_output(Value output) const {
  // NaN and the infinities have no JSON form: such an output is stored,
  // whatever its size, and "/download" serves it as MessagePack.
  kept_output_->clear();
  const bool finite = output.all_finite();
  std::string text = finite ? output.to_json() : output.to_msgpack();
  if (finite && text.size() <= kInlineOutputLimit) return protocol::OutputDelivery::inline_value(std::move(output));
  // The store's directory lies in a shared place: never write through a
  // directory that is not ours.
  if (auto dir = check_upload_dir(); !dir.ok()) {
    VELA_LOG(Warn, kWorkerLogTarget, "Large output sent inline: " + dir.error(), {});
    return protocol::OutputDelivery::inline_value(std::move(output));
  }
  // Timed as an upload is, before the file takes its name: an expiry pass
  // meanwhile then spares it, rather than deleting it as the same bytes
  // stored over its time to live ago.
  const auto now = StoreTimes::Clock::now();
  std::optional<core::CacheKey> key;
  std::optional<StoreTimes::Clock::time_point> before;
  auto stored = local_store_->put_stored(text, [&](const core::CacheKey& k) {
    key = k;
    before = store_times_->stamp(k, now);
  });
  if (!stored.ok()) {
    if (key) store_times_->unstamp(*key, now, before);
    return protocol::OutputDelivery::inline_value(std::move(output));
  }
  // The stored bytes are what "/download" serves for this file: JSON text
  // and MessagePack both read back as the same value and format again to
  // the same bytes.
  std::error_code ec;
  auto file = std::filesystem::canonical(stored->as<core::DataRef::Local>()->path, ec);
  if (!ec) {
    kept_output_->keep(file.string(), KeptBody{finite ? "application/json" : "application/msgpack",
                                                       std::move(text)});
  }
  return protocol::OutputDelivery::reference(std::move(stored).value());
}

void Worker::register_filters(const std::shared_ptr<SharedProcess>& process,
                              std::span<const SerializedFilter> filters) {
  // A replaced filter may hold the last reference to an earlier plan's child.
  std::vector<core::FilterPtr> released;
  Registration registration{process, {}};
  for (const SerializedFilter& f : filters) {
    if (core::FilterPtr old = filter_library_.get(f.node_id)) released.push_back(std::move(old));
  }
  for (const SerializedFilter& f : filters) {
    filter_library_.register_filter(
        f.node_id, std::make_shared<SubprocessFilter>(f.node_id, process, f.trainable, f.pickled_filter));
    // A node gets the state its plan shipped or none, as in process.
    if (f.state) {
      filter_library_.set_state(f.node_id, *f.state);
    } else {
      filter_library_.remove_state(f.node_id);
    }
    registration.node_ids.push_back(f.node_id);
  }
  registrations_.push_back(std::move(registration));
  const size_t keep = children_ahead_ < kMaxIdleChildren ? kMaxIdleChildren - children_ahead_ : 1;
  release_registrations(keep, released);
  release_in_background(std::move(released));
}

void Worker::unregister(const Registration& r, std::vector<core::FilterPtr>& released) {
  const std::shared_ptr<SharedProcess> process = r.process.lock();
  if (process == nullptr) return;
  for (const std::string& id : r.node_ids) {
    if (registered_over(filter_library_, id, process.get())) released.push_back(filter_library_.remove(id));
  }
}

void Worker::release_registrations(size_t keep, std::vector<core::FilterPtr>& released) {
  std::erase_if(registrations_, [&](const Registration& r) {
    const std::shared_ptr<SharedProcess> process = r.process.lock();
    if (process == nullptr) return true;
    if (process->ended()) {
      unregister(r, released);
      return true;
    }
    return std::none_of(r.node_ids.begin(), r.node_ids.end(),
                        [&](const std::string& id) { return registered_over(filter_library_, id, process.get()); });
  });
  for (; registrations_.size() > keep; registrations_.pop_front()) unregister(registrations_.front(), released);
}

void Worker::release_registration(const std::shared_ptr<SharedProcess>& process) {
  std::vector<core::FilterPtr> released;
  std::erase_if(registrations_, [&](const Registration& r) {
    if (r.process.lock() != process) return false;
    unregister(r, released);
    return true;
  });
}

void Worker::release_idle_children() {
  if (warm_ != nullptr) {
    const std::string python = warm_->python();
    warm_.reset();
    warm_ = std::make_unique<WarmPython>(python, children_ahead_);
  }
  std::vector<core::FilterPtr> released;
  release_registrations(0, released);
}

Result<std::unique_ptr<PythonProcess>> Worker::start_process(const std::string& python) {
  auto started = PythonProcess::start(python);
  if (started.ok() || !out_of_descriptors(started.error())) return started;
  VELA_LOG(Warn, kWorkerLogTarget,
           "Out of file descriptors: releasing idle child processes and starting again: " + started.error().display(),
           {});
  release_idle_children();
  return PythonProcess::start(python);
}

Result<Value> Worker::resolve_input(const SerializedPlan& plan) const {
  if (!plan.input) return Value();
  if (const auto* ref = plan.input->as<protocol::InputSource::Reference>()) {
    // Nothing is read from an upload directory that is refused; a file
    // elsewhere (a local data store's, on this machine) is read as the
    // driver would read it, whatever becomes of that directory.
    const auto* local = ref->data_ref.as<core::DataRef::Local>();
    const std::optional<std::filesystem::path> upload = local ? local_store_->file_inside(local->path) : std::nullopt;
    if (upload || ref->data_ref.kind() == core::DataRef::Kind::Cached) {
      if (auto dir = check_upload_dir(); !dir.ok()) return VelaError::data_store(dir.error());
    }
    // The upload just received, as it was read then.
    if (upload) {
      if (auto kept = kept_upload_->take(upload->string())) return std::move(*kept);
    }
  }
  return plan.input->resolve(*local_store_);
}

Result<Value> Worker::run(const SerializedPlan& plan, const Value& input, core::StateMap& states) {
  // execute_plan logs how the plan ended.
  const runtime::CallerReportsFailures reported;
  const runtime::LocalRunner runner;
  const protocol::ExecutionMode::Fit* fit = plan.mode.as_fit();
  if (fit == nullptr) return runner.forward(plan.plan, filter_library_, *cache_, event_bus_, input);

  if (fit->batch_size) {
    VELA_LOG(Info, kWorkerLogTarget, "Using batched fit", {{"batch_size", std::to_string(*fit->batch_size)}});
    // A remote step names its node twice; the child fits each node once.
    std::vector<std::string> ids;
    for (std::string_view id : runtime::chain_node_ids(plan.plan)) ids.emplace_back(id);
    core::FilterPtr first = ids.empty() ? nullptr : filter_library_.get(ids.front());
    if (!first) return VelaError::other("no filters found");
    const auto* sub = dynamic_cast<const SubprocessFilter*>(first.get());
    if (sub == nullptr) return VelaError::other("batched_fit requires SubprocessFilter");
    Result<core::CompositeFitOutput> out = [&]() -> Result<core::CompositeFitOutput> {
      auto guard = sub->process()->lock();
      if (!guard.ok()) return VelaError::other("mutex: " + guard.error());
      return (*guard.value()).batched_fit(ids, input, fit->y, *fit->batch_size);
    }();
    if (!out.ok()) return std::move(out).error();
    for (const auto& [id, state] : out->states) filter_library_.set_state(id, state);
    states = std::move(out->states);
    return std::move(out->output);
  }

  VELA_ASSIGN_OR_RETURN(runtime::FitResult r,
                        runner.fit(plan.plan, filter_library_, *cache_, event_bus_, input, fit->y));
  for (auto& [name, value] : r.fit_map) {
    if (!name.starts_with(runtime::kStateKeyPrefix)) continue;
    std::string node = name.substr(runtime::kStateKeyPrefix.size());
    filter_library_.set_state(node, value);
    states.insert_or_assign(std::move(node), std::move(value));
  }
  return std::move(r.output);
}

Result<std::unique_ptr<PythonProcess>> Worker::spawn_child(const std::string& python,
                                                          std::span<const FilterLoad> loads,
                                                          const std::function<void(PythonProcess&)>& started) {
  // Children are kept ahead for the interpreter of the latest plan only: a
  // plan in another environment releases those of the previous one.
  if (warm_ == nullptr || warm_->python() != python) {
    warm_.reset();
    warm_ = std::make_unique<WarmPython>(python, children_ahead_);
  }
  std::unique_ptr<PythonProcess> child = warm_->take();
  if (child == nullptr) {
    VELA_ASSIGN_OR_RETURN(child, start_process(python));
  }
  started(*child);
  VELA_TRY(child->load(loads));
  // The interpreter works as it is now: the next plan's child starts ahead.
  warm_->start_next();
  return child;
}

void Worker::learn_modules(const SharedProcess& process, const std::string& python) {
  if (warm_ == nullptr || warm_->python() != python) return;
  auto guard = process.lock();
  if (!guard.ok()) return;
  if (auto modules = (*guard.value()).loaded_modules(); modules.ok()) warm_->learn(std::move(*modules));
}

PlanResult Worker::execute_plan(const SerializedPlan& plan, std::optional<std::string> chosen,
                                ConnectionChildren* connection) {
  const Clock::time_point start = Clock::now();
  const std::string mode = plan.mode.log_text();
  const core::log::Span span(core::log::Level::Info, kWorkerLogTarget, "execute_plan",
                             {{"plan_id", plan.plan_id},
                              {"n_filters", std::to_string(plan.filters.size())},
                              {"mode", mode}});
  VELA_LOG(Info, kWorkerLogTarget,
           "Plan received: " + std::to_string(plan.filters.size()) + " filters, mode=" + mode, {});

  const std::string python = chosen ? std::move(*chosen) : plan_envs_->interpreter_for(plan.plan_id, plan.filters);

  // A plan whose child the worker ended with its connection (or because it
  // stops) did not fail: what happened was logged when the child was ended.
  const auto abandoned = [&] { return connection != nullptr && connection->gone(); };
  auto failed = [&](const VelaError& e) {
    const uint64_t ms = core::elapsed_ms(start);
    // The driver learns why its plan's child was ended.
    const std::string text = connection != nullptr ? connection->told(e.display()) : e.display();
    if (abandoned()) {
      VELA_LOG(Info, kWorkerLogTarget, "Plan ended without its result being sent",
               {{"duration_ms", std::to_string(ms)}, {"error", text}});
    } else {
      VELA_LOG(Error, kWorkerLogTarget, "Plan failed", {{"duration_ms", std::to_string(ms)}, {"error", text}});
    }
    return PlanResult::failed(text, ms);
  };

  // Nobody waits for the result of a plan whose connection has gone.
  if (abandoned()) {
    if (connection->stopping()) {
      VELA_LOG(Info, kWorkerLogTarget, "Plan not run: the worker stops", {{"plan_id", plan.plan_id}});
      return PlanResult::failed(std::string(kWorkerStoppedPlan), core::elapsed_ms(start));
    }
    VELA_LOG(Warn, kWorkerLogTarget, "Plan not run: its connection closed before it started",
             {{"plan_id", plan.plan_id}});
    return PlanResult::failed("connection closed before the plan started", core::elapsed_ms(start));
  }
  ConnectionChildren::Hold held;
  auto hold = [&](PythonProcess& child) {
    if (connection != nullptr) held = connection->hold(child.signaller(), "plan " + plan.plan_id);
  };

  std::shared_ptr<SharedProcess> process;
  if (!plan.filters.empty()) {
    const std::vector<FilterLoad> loads = load_list(plan.filters);
    VELA_LOG(Info, kWorkerLogTarget, "Spawning Python process for " + std::to_string(plan.filters.size()) + " filters",
             {{"python", python}, {"filters", ids_debug(plan.filters)}});
    auto spawned = spawn_child(python, loads, hold);
    if (!spawned.ok()) {
      const std::string text = spawned.error().display();
      if (abandoned()) return failed(spawned.error());
      VELA_LOG(Error, kWorkerLogTarget, "Failed to spawn Python process: " + text, {});
      return PlanResult::failed(text, core::elapsed_ms(start));
    }
    std::unique_ptr<PythonProcess> child = std::move(spawned).value();
    for (const SerializedFilter& f : plan.filters) {
      if (!f.state) continue;
      const uint64_t size = f.state->kind() == Value::Kind::Bytes ? f.state->data().size() : 0;
      VELA_LOG(Info, kWorkerLogTarget, "Loading trained state from previous epoch",
               {{"node_id", f.node_id}, {"size_bytes", std::to_string(size)}});
      // Only a Bytes state is loaded into the child's object; any other
      // state reaches its filter with every call.
      if (f.state->kind() != Value::Kind::Bytes) continue;
      if (auto set = child->set_state(f.node_id, *f.state); !set.ok())
        VELA_LOG(Warn, kWorkerLogTarget, "Failed to load state (will use fresh weights)",
                 {{"node_id", f.node_id}, {"error", set.error().display()}});
    }
    // The registered filters keep the child alive from here on.
    process = std::make_shared<SharedProcess>(std::move(child));
    register_filters(process, plan.filters);
    VELA_LOG(Info, kWorkerLogTarget, "Filters registered, Python process ready", {});
  }

  // Lost input fails the plan: running on nothing would report a result
  // computed from no data as a success.
  Result<Value> input = resolve_input(plan);
  if (!input.ok()) return failed(input.error());

  core::StateMap states;
  Result<Value> output = run(plan, input.value(), states);
  if (abandoned() && process != nullptr) {
    // The child was ended with the connection: its filters go now, and the
    // child is reaped before the worker takes the next plan.
    release_registration(process);
    process.reset();
  }
  if (process != nullptr) learn_modules(*process, python);
  if (!output.ok()) return failed(output.error());
  const uint64_t ms = core::elapsed_ms(start);
  VELA_LOG(Info, kWorkerLogTarget, "Plan completed successfully",
           {{"duration_ms", std::to_string(ms)}, {"n_states", std::to_string(states.size())}});
  return PlanResult::success(wrap_output(std::move(output).value()), ms, std::move(states));
}

}  // namespace vela::worker
