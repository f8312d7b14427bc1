// The worker's state and its plan execution, run against real child Python
// processes holding real cloudpickled filters (numpy and scikit-learn ones
// among them).
#include "worker/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "python_child_support.h"
#include "runtime/local_runner.h"
#include "tool_support.h"
#include "worker/connection_children.h"
#include "worker/lockfile.h"

namespace vela::worker {
namespace {

namespace fs = std::filesystem;
using compiler::ExecutionPlan;
using core::Value;
using protocol::ExecutionMode;
using protocol::InputSource;
using protocol::OutputDelivery;
using protocol::PlanResult;
using protocol::SerializedFilter;
using protocol::SerializedPlan;
using testing::rows;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace wt = vela::worker::testing;

// Every event of the worker's target: level, message and fields.
struct Logged {
  core::log::Level level;
  std::string message;
  std::map<std::string, std::string> fields;
};

class WorkerLog final : public core::log::Sink {
 public:
  bool enabled(core::log::Level, std::string_view target) const override { return target == kWorkerLogTarget; }
  void event(const core::log::Event& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    Logged l{e.level, e.message, {}};
    for (const auto& f : e.fields) l.fields[f.name] = f.value;
    events_.push_back(std::move(l));
  }
  void enter_span(core::log::Level, std::string_view name, const std::vector<core::log::LogField>& fields) override {
    std::lock_guard<std::mutex> lock(mu_);
    Logged l{core::log::Level::Info, "span " + std::string(name), {}};
    for (const auto& f : fields) l.fields[f.name] = f.value;
    events_.push_back(std::move(l));
  }
  std::vector<Logged> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(events_, {});
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& e : take()) out.push_back(e.message);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Logged> events_;
};

protocol::Capabilities caps() {
  protocol::Capabilities c;
  c.cpu_cores = 4;
  c.ram_bytes = 8ull << 30;
  c.gpus = {{"Test GPU", 1ull << 30}};
  c.python_envs = {"Python 3.13.0 (/usr/bin/python3)"};
  c.tags = {"gpu", "cpu"};
  return c;
}

SerializedFilter filter(const std::string& node_id, const std::string& pickle_name,
                        std::optional<Value> state = std::nullopt, std::vector<std::string> requirements = {}) {
  SerializedFilter f;
  f.node_id = node_id;
  f.pickled_filter = wt::pickles()[pickle_name];
  f.state = std::move(state);
  f.requirements = std::move(requirements);
  f.trainable = true;
  return f;
}

ExecutionPlan chain(const std::vector<std::string>& ids) {
  std::vector<ExecutionPlan> steps;
  for (const auto& id : ids) steps.push_back(ExecutionPlan::execute(id));
  return steps.size() == 1 ? std::move(steps.front()) : ExecutionPlan::sequence(std::move(steps));
}

SerializedPlan plan_of(std::string plan_id, ExecutionPlan p, std::vector<SerializedFilter> filters, Value input,
                       ExecutionMode mode = ExecutionMode::forward()) {
  SerializedPlan s;
  s.plan_id = std::move(plan_id);
  s.plan = std::move(p);
  s.input = InputSource::inline_value(std::move(input));
  s.filters = std::move(filters);
  s.mode = std::move(mode);
  return s;
}

std::string describe(const PlanResult& r) { return r.debug(); }

const Value& inline_output(const PlanResult& r) {
  static const Value none;
  const auto* s = r.as_success();
  if (s == nullptr) return none;
  const auto* in = s->output.as<OutputDelivery::Inline>();
  return in != nullptr ? in->value : none;
}

pid_t child_pid(const Worker& w, const std::string& node_id) {
  core::FilterPtr f = w.filter_library().get(node_id);
  const auto* sub = dynamic_cast<const SubprocessFilter*>(f.get());
  if (sub == nullptr) return -1;
  auto guard = sub->process()->lock();
  return guard.ok() ? (*guard.value()).pid() : -1;
}

// A private temporary directory for the worker's directories, the project's
// interpreter first on the search path (as "python3"), and a log sink.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELA_REQUIRE_PYTHON_FILTERS();
    env_.set("TMPDIR", tmp_.path().string());
    // "python3" of the test interpreter's directory, when it names one.
    if (const fs::path dir = fs::path(wt::test_python()).parent_path(); !dir.empty()) env_.path_first(dir);
    core::log::set_sink(log_, core::log::Level::Info);
  }
  void TearDown() override { core::log::set_sink(nullptr); }

  TempDir tmp_{"vela-worker-test"};
  ScopedEnv env_;
  std::shared_ptr<WorkerLog> log_ = std::make_shared<WorkerLog>();
};

TEST_F(WorkerTest, NewWorkerHasPrivateDirectoriesAndRegistersAsGiven) {
  Worker w("w1", caps());
  for (const char* name : {"vela-uploads-w1", "vela-envs-w1"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((tmp_.path() / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
  }
  EXPECT_EQ(w.local_store()->root(), tmp_.path() / "vela-uploads-w1");
  EXPECT_EQ(w.env_manager().base_dir(), tmp_.path() / "vela-envs-w1");
  EXPECT_EQ(w.filter_library().get("anything"), nullptr);
  EXPECT_TRUE(w.check_upload_dir().ok());

  // The server takes the state over by moving it.
  const Worker moved = std::move(w);
  const auto msg = moved.registration_message();
  const auto* reg = msg.get_if<protocol::WorkerToCoordinator::Register>();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->worker_id, "w1");
  EXPECT_EQ(reg->capabilities, caps());
  EXPECT_THAT(msg.to_json(), StartsWith("{\"type\":\"Register\",\"worker_id\":\"w1\",\"capabilities\":{"));
}

// The upload directory lies in a shared place; one planted there as a link
// is never written through nor read from.
TEST_F(WorkerTest, PlantedUploadDirectoryIsRefused) {
  TempDir elsewhere("vela-worker-elsewhere");
  fs::create_directory_symlink(elsewhere.path(), tmp_.path() / "vela-uploads-w1");
  Worker w("w1", caps());
  EXPECT_THAT(w.check_upload_dir().error(), HasSubstr("is a symbolic link"));

  const Value big = Value::json(core::Doc::str(std::string(kInlineOutputLimit, 'a')));
  EXPECT_EQ(w.wrap_output(big).kind(), OutputDelivery::Kind::Inline);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  SerializedPlan p = plan_of("p", ExecutionPlan::empty(), {}, Value());
  p.input = InputSource::reference(core::DataRef::Local{(elsewhere.path() / "x").string()});
  const PlanResult r = w.execute_plan(p);
  ASSERT_EQ(r.kind(), PlanResult::Kind::Failed) << describe(r);
  EXPECT_THAT(r.as_failed()->error, HasSubstr("is a symbolic link"));

  // An input that lies elsewhere, in a data store of the driver's on this
  // machine, is no upload: it is read as in process.
  TempDir store_dir("vela-worker-store");
  const auto in_store = core::LocalDataStore(store_dir.path()).put_stored(rows({1, 2}, 1, 2).to_json());
  ASSERT_TRUE(in_store.ok());
  SerializedPlan q = plan_of("q", chain({"a"}), {filter("a", "add1")}, Value());
  q.input = InputSource::reference(*in_store);
  const PlanResult done = w.execute_plan(q);
  ASSERT_EQ(done.kind(), PlanResult::Kind::Success) << describe(done);
  EXPECT_EQ(inline_output(done), rows({2, 3}, 1, 2));
}

TEST_F(WorkerTest, OutputsGoInlineUpToTheLimitAndByReferenceFromIt) {
  Worker w("w1", caps());
  // The JSON text of a Json string value is its characters and a fixed frame.
  const size_t frame = Value::json(core::Doc::str("")).to_json().size();
  struct Case {
    size_t json_bytes;
    OutputDelivery::Kind kind;
  };
  for (const Case& c : {Case{100, OutputDelivery::Kind::Inline}, Case{10'485'759, OutputDelivery::Kind::Inline},
                        Case{10'485'760, OutputDelivery::Kind::Reference},
                        Case{10'485'761, OutputDelivery::Kind::Reference}}) {
    const Value v = Value::json(core::Doc::str(std::string(c.json_bytes - frame, 'x')));
    ASSERT_EQ(v.to_json().size(), c.json_bytes);
    const OutputDelivery d = w.wrap_output(v);
    ASSERT_EQ(d.kind(), c.kind) << c.json_bytes;
    if (c.kind == OutputDelivery::Kind::Inline) {
      EXPECT_EQ(d.as<OutputDelivery::Inline>()->value, v);
      continue;
    }
    const core::DataRef& ref = d.as<OutputDelivery::Reference>()->data_ref;
    const auto* local = ref.as<core::DataRef::Local>();
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(fs::path(local->path).filename(), core::CacheKey::hash_data(v.to_json()).to_hex())
        << "stored under the hash of its JSON text";
    EXPECT_EQ(w.local_store()->get(ref).value(), v);
  }
}

// A plan whose input is the latest upload takes the value read from it
// once; a later plan reads the stored file.
TEST_F(WorkerTest, ThePlanAfterAnUploadTakesItsValueOnce) {
  Worker w("w1", caps());
  const Value stored = rows({1, 2}, 1, 2);
  const auto ref = w.local_store()->put_stored(stored.to_json());
  ASSERT_TRUE(ref.ok());
  // A different value kept for the file shows which one the plan read.
  w.kept_upload()->keep(fs::canonical(ref->as<core::DataRef::Local>()->path).string(), rows({5, 6}, 1, 2));
  SerializedPlan p = plan_of("p1", chain({"a"}), {filter("a", "add1")}, Value());
  p.input = InputSource::reference(*ref);
  for (const Value& expected : {rows({6, 7}, 1, 2), rows({2, 3}, 1, 2)}) {
    const PlanResult r = w.execute_plan(p);
    ASSERT_EQ(r.kind(), PlanResult::Kind::Success) << describe(r);
    EXPECT_EQ(inline_output(r), expected);
  }
}

TEST_F(WorkerTest, ForwardRunsTheShippedFiltersInOneChild) {
  Worker w("w1", caps());
  const PlanResult r = w.execute_plan(plan_of("p1", chain({"a", "b"}), {filter("a", "add1"), filter("b", "add10")},
                                              rows({1, 2, 3, 4}, 2, 2)));
  ASSERT_EQ(r.kind(), PlanResult::Kind::Success) << describe(r);
  EXPECT_EQ(inline_output(r), rows({12, 13, 14, 15}, 2, 2));
  EXPECT_TRUE(r.as_success()->states.empty());
  EXPECT_EQ(child_pid(w, "a"), child_pid(w, "b")) << "one child for the plan";

  auto events = log_->take();
  std::vector<std::string> messages;
  for (const auto& e : events) messages.push_back(e.message);
  EXPECT_THAT(messages, ElementsAre("span execute_plan", "Plan received: 2 filters, mode=Forward",
                                    "Spawning Python process for 2 filters", "Filters registered, Python process ready",
                                    "Plan completed successfully"));
  EXPECT_EQ(events[0].fields, (std::map<std::string, std::string>{
                                  {"plan_id", "p1"}, {"n_filters", "2"}, {"mode", "Forward"}}));
  EXPECT_EQ(events[2].fields.at("python"), "python3") << "no requirements, no environment";
  EXPECT_EQ(events[2].fields.at("filters"), "[\"a\", \"b\"]");
  EXPECT_EQ(events[4].fields.at("n_states"), "0");
}

// Fit on numpy and scikit-learn filters reports their states; a later plan
// without filters runs on what the fit left registered, and a fresh worker
// given those states answers the same.
TEST_F(WorkerTest, FitReportsStatesThatLaterPlansUse) {
  Worker w("w1", caps());
  const Value train = rows({1, 10, 3, 30, 5, 50}, 3, 2);
  const std::vector<SerializedFilter> filters = {filter("center", "mean_center"), filter("scale", "scaler")};
  const PlanResult fit = w.execute_plan(plan_of("fit", chain({"center", "scale"}), filters, train,
                                                ExecutionMode::fit(std::nullopt, std::nullopt)));
  ASSERT_EQ(fit.kind(), PlanResult::Kind::Success) << describe(fit);
  const core::StateMap& states = fit.as_success()->states;
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states.count("center"), 1u);
  EXPECT_EQ(states.count("scale"), 1u);
  const Value scaled = rows({-1.224744871391589, -1.224744871391589, 0, 0, 1.224744871391589, 1.224744871391589}, 3, 2);
  const Value& fitted_out = inline_output(fit);
  ASSERT_TRUE(fitted_out.is_tensor()) << fitted_out.debug();
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(fitted_out.values()[i], scaled.values()[i], 1e-9);
  for (const auto& [id, s] : states) EXPECT_EQ(*w.filter_library().get_state(id), s) << id;
  const auto fit_log = log_->messages();
  EXPECT_EQ(fit_log[1], "Plan received: 2 filters, mode=Fit { y: None, batch_size: None }");

  const Value fresh = rows({3, 30}, 1, 2);
  const PlanResult again = w.execute_plan(plan_of("fwd", chain({"center", "scale"}), {}, fresh));
  ASSERT_EQ(again.kind(), PlanResult::Kind::Success) << describe(again);
  ASSERT_TRUE(inline_output(again).is_tensor());
  EXPECT_NEAR(inline_output(again).values()[0], 0.0, 1e-9);
  EXPECT_THAT(log_->messages(), ElementsAre("span execute_plan", "Plan received: 0 filters, mode=Forward",
                                            "Plan completed successfully"))
      << "no child for a plan without filters";

  // The states travel as JSON documents, which reach their filters with
  // every call: nothing is loaded into the child, and nothing is refused.
  Worker other("w2", caps());
  std::vector<SerializedFilter> shipped = filters;
  for (auto& f : shipped) f.state = states.at(f.node_id);
  const PlanResult elsewhere = other.execute_plan(plan_of("fwd2", chain({"center", "scale"}), shipped, fresh));
  ASSERT_EQ(elsewhere.kind(), PlanResult::Kind::Success) << describe(elsewhere);
  EXPECT_EQ(inline_output(elsewhere), inline_output(again));
  std::vector<Logged> loading;
  for (auto& e : log_->take())
    if (e.message.starts_with("Loading") || e.message.starts_with("Failed to load")) loading.push_back(e);
  ASSERT_EQ(loading.size(), 2u);
  EXPECT_EQ(loading[0].fields, (std::map<std::string, std::string>{{"node_id", "center"}, {"size_bytes", "0"}}));
  EXPECT_EQ(loading[1].fields, (std::map<std::string, std::string>{{"node_id", "scale"}, {"size_bytes", "0"}}));
  for (const auto& e : loading) EXPECT_EQ(e.level, core::log::Level::Info) << e.message;
}

// A Bytes state is handed to the child, which takes it as the node's object.
TEST_F(WorkerTest, BytesStatesReplaceTheChildsObject) {
  Worker w("w1", caps());
  const auto& add10 = wt::pickles()["add10"];
  const PlanResult r = w.execute_plan(plan_of(
      "p", chain({"a"}), {filter("a", "add1", Value::bytes(add10))}, rows({1, 2}, 1, 2)));
  ASSERT_EQ(r.kind(), PlanResult::Kind::Success) << describe(r);
  EXPECT_EQ(inline_output(r), rows({11, 12}, 1, 2));
  bool logged = false;
  for (const auto& e : log_->take())
    if (e.message == "Loading trained state from previous epoch")
      logged = e.fields.at("size_bytes") == std::to_string(add10.size());
  EXPECT_TRUE(logged);
}

TEST_F(WorkerTest, BatchedFitHandsTheWholeFitToTheChild) {
  Worker w("w1", caps());
  // counter counts its fits: five rows in batches of two are three fits.
  const PlanResult r =
      w.execute_plan(plan_of("b", chain({"c"}), {filter("c", "counter")}, rows({1, 2, 3, 4, 5}, 5, 1),
                             ExecutionMode::fit(rows({0, 1, 0, 1, 1}, 5, 1), 2)));
  ASSERT_EQ(r.kind(), PlanResult::Kind::Success) << describe(r);
  const Value& state = r.as_success()->states.at("c");
  EXPECT_EQ(state.to_json(), Value::json(core::Doc::from_json(R"({"calls":3,"labels":1,"rows":1})").value()).to_json());
  EXPECT_EQ(*w.filter_library().get_state("c"), state);
  EXPECT_EQ(inline_output(r), rows({5}, 1, 1)) << "the last batch's output";
  bool logged = false;
  for (const auto& e : log_->take())
    if (e.message == "Using batched fit") logged = e.fields.at("batch_size") == "2";
  EXPECT_TRUE(logged);

  // A remote step names its node twice; the child still fits it once per batch.
  const PlanResult remote = w.execute_plan(plan_of(
      "b2", compiler::plan::Remote{"c", core::RemoteTarget::tag("gpu"), chain({"c"})}, {filter("c", "counter")},
      rows({1, 2, 3, 4, 5}, 5, 1), ExecutionMode::fit(std::nullopt, 5)));
  ASSERT_EQ(remote.kind(), PlanResult::Kind::Success) << describe(remote);
  EXPECT_THAT(remote.as_success()->states.at("c").to_json(), HasSubstr("\"calls\":1,"));
}

class InProcessFilter final : public core::Filter {
 public:
  core::CacheKey config_hash() const override { return core::CacheKey::hash_data("in-process"); }
  core::Result<Value> fit(const Value&, const std::optional<Value>&) const override { return Value(); }
  core::Result<Value> forward(const Value& x, const std::optional<Value>&) const override { return x; }
  core::FilterMeta meta() const override { return {}; }
};

TEST_F(WorkerTest, FailuresAreFailedResults) {
  Worker w("w1", caps());
  w.filter_library().register_filter("native", std::make_shared<InProcessFilter>());
  const Value x = rows({1, 2}, 1, 2);
  const ExecutionMode batched = ExecutionMode::fit(std::nullopt, 2);
  struct Case {
    std::string name;
    SerializedPlan plan;
    std::string error_start;
  };
  SerializedFilter garbage = filter("g", "identity");
  garbage.pickled_filter = {1, 2, 3};
  SerializedPlan lost = plan_of("lost", chain({"native"}), {}, x);
  lost.input = InputSource::reference(core::DataRef::Local{(tmp_.path() / "vela-uploads-w1" / "gone").string()});
  const std::vector<Case> cases = {
      {"filter raises", plan_of("f", chain({"f"}), {filter("f", "fail")}, x), "Python error: bad input\n"},
      {"filter raises in fit", plan_of("f", chain({"f"}), {filter("f", "fail")}, x, ExecutionMode::fit(x, {})),
       "Python error: bad labels\n"},
      {"child crashes", plan_of("c", chain({"c"}), {filter("c", "crash")}, x), "python process closed stdout (crashed?)"},
      {"pickle cannot load", plan_of("g", chain({"g"}), {garbage}, x), "LOAD failed: "},
      {"unknown node", plan_of("u", chain({"nowhere"}), {}, x), "node `nowhere` not found in graph"},
      {"batched fit, no nodes", plan_of("n", ExecutionPlan::empty(), {}, x, batched), "no filters found"},
      {"batched fit, unknown first node", plan_of("n", chain({"nowhere"}), {}, x, batched),
       "no filters found"},
      {"batched fit, in-process filter", plan_of("n", chain({"native"}), {}, x, batched),
       "batched_fit requires SubprocessFilter"},
      // Lost input is an error, not a run on nothing.
      {"input reference lost", lost, "data store error: "},
  };
  for (const Case& c : cases) {
    const PlanResult r = w.execute_plan(c.plan);
    ASSERT_EQ(r.kind(), PlanResult::Kind::Failed) << c.name << ": " << describe(r);
    EXPECT_THAT(r.as_failed()->error, StartsWith(c.error_start)) << c.name;
    const auto events = log_->take();
    ASSERT_FALSE(events.empty());
    const Logged& last = events.back();
    EXPECT_EQ(last.level, core::log::Level::Error) << c.name;
    if (c.name == "pickle cannot load") {
      EXPECT_EQ(last.message, "Failed to spawn Python process: " + r.as_failed()->error);
    } else {
      EXPECT_EQ(last.message, "Plan failed") << c.name;
      EXPECT_EQ(last.fields.at("error"), r.as_failed()->error);
      EXPECT_EQ(last.fields.at("duration_ms"), std::to_string(r.duration_ms()));
    }
  }

  // The worker goes on after a crashed child.
  const PlanResult ok = w.execute_plan(plan_of("ok", chain({"c"}), {filter("c", "identity")}, x));
  ASSERT_EQ(ok.kind(), PlanResult::Kind::Success) << describe(ok);
  EXPECT_EQ(inline_output(ok), x);
}

TEST_F(WorkerTest, ChildThatCannotStartFailsThePlan) {
  TempDir empty("vela-worker-nopath");
  env_.set("PATH", empty.path().string());
  Worker w("w1", caps());
  const PlanResult r = w.execute_plan(plan_of("p", chain({"a"}), {filter("a", "identity")}, rows({1}, 1, 1)));
  ASSERT_EQ(r.kind(), PlanResult::Kind::Failed);
  EXPECT_THAT(r.as_failed()->error, StartsWith("failed to spawn python: "));
  EXPECT_EQ(w.filter_library().get("a"), nullptr) << "nothing registered";
}

TEST_F(WorkerTest, OutputsFromTenMebibytesComeBackByReference) {
  Worker w("w1", caps());
  std::vector<double> values(1'200'000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) + 0.25;
  const Value big = Value::tensor(std::move(values), {1'200'000});
  ASSERT_GE(big.to_json().size(), 10'485'760u);
  const PlanResult r = w.execute_plan(plan_of("big", chain({"i"}), {filter("i", "identity")}, big));
  ASSERT_EQ(r.kind(), PlanResult::Kind::Success) << r.as_failed()->error;
  const auto* ref = r.as_success()->output.as<OutputDelivery::Reference>();
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(w.local_store()->get(ref->data_ref).value(), big);

  // And a reference into the store is resolved as the next plan's input.
  SerializedPlan p = plan_of("again", chain({"i"}), {}, Value());
  p.input = InputSource::reference(ref->data_ref);
  const PlanResult again = w.execute_plan(p);
  ASSERT_EQ(again.kind(), PlanResult::Kind::Success);
  EXPECT_EQ(again.as_success()->output.kind(), OutputDelivery::Kind::Reference);
}

TEST_F(WorkerTest, ReplacedFiltersEndTheirChild) {
  Worker w("w1", caps());
  const Value x = rows({1}, 1, 1);
  ASSERT_EQ(w.execute_plan(plan_of("1", chain({"a"}), {filter("a", "add1")}, x)).kind(), PlanResult::Kind::Success);
  const pid_t first = child_pid(w, "a");
  ASSERT_GT(first, 0);
  const PlanResult r = w.execute_plan(plan_of("2", chain({"a"}), {filter("a", "add10")}, x));
  EXPECT_EQ(inline_output(r), rows({11}, 1, 1)) << "the second plan's filter";
  EXPECT_NE(child_pid(w, "a"), first);
  EXPECT_TRUE(wt::reaped_soon(first));
}

// A plan's environment is keyed by its requirements: plans with other ids
// and the same requirements share it, and no plan id names a directory.
// Pins the worker's own interpreter holds need no environment at all.
TEST_F(WorkerTest, PlanInterpretersFollowTheRequirements) {
  Worker w("w1", caps());
  // The interpreter and the messages between the plan's arrival and its child.
  auto run_plan = [&](const std::string& plan_id, std::vector<std::string> requirements) {
    const PlanResult r = w.execute_plan(plan_of(plan_id, chain({"a", "b"}),
                                                {filter("a", "add1", std::nullopt, requirements),
                                                 filter("b", "identity", std::nullopt, requirements)},
                                                rows({1, 2, 3, 4}, 2, 2)));
    EXPECT_EQ(r.kind(), PlanResult::Kind::Success) << describe(r);
    std::vector<std::string> between;
    std::string python;
    for (const Logged& e : log_->take()) {
      if (e.message.starts_with("Spawning")) python = e.fields.at("python");
      if (python.empty() && e.message != "span execute_plan" && !e.message.starts_with("Plan received"))
        between.push_back(e.message);
    }
    return std::pair{python, between};
  };

  // The worker's own cloudpickle, pinned as a driver pins it.
  auto version = run({{"python3", "-c", "from importlib.metadata import version; print(version('cloudpickle'))"}});
  ASSERT_TRUE(version.ok() && version->success());
  const std::string own = "cloudpickle==" + std::string(core::text::trim_white_space(version->out));
  EXPECT_EQ(run_plan("p0", {own, "vela==0.2.5"}),
            std::pair(std::string("python3"),
                      std::vector<std::string>{"Requirements of plan p0 are met by the worker's own interpreter"}));
  EXPECT_EQ(run_plan("p0b", {own}), std::pair(std::string("python3"), std::vector<std::string>{}));

  const std::string requirements = "numpy";
  const std::string key = "plan-" + requirements_hash(requirements);
  const fs::path dir = w.env_manager().base_dir() / ("env-" + key);
  // A prepared environment: its interpreter starts the project's.
  testing_support::write_script(dir / "bin" / "python", "exec '" + wt::test_python() + "' \"$@\"\n");
  ASSERT_TRUE(write_lockfile(EnvType::Venv, dir / "lockfile.json", requirements, requirements_hash(requirements)).ok());
  for (const std::string plan_id : {"p1", "../p2"}) {
    // Two filters share the line; it is asked for once. This system's own
    // package is never asked for: the index's project of that name is
    // another one.
    auto [python, messages] = run_plan(plan_id, {"numpy", "vela"});
    EXPECT_EQ(python, (dir / "bin" / "python").string());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Using venv for plan " + plan_id + ": \"" + (dir / "bin" / "python").string() + "\"");
  }
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(w.env_manager().base_dir())) entries.push_back(e.path().filename());
  // Beside it, the locks of the builds: one for that environment.
  EXPECT_THAT(entries, UnorderedElementsAre("env-" + key, ".locks"));
  EXPECT_TRUE(fs::exists(w.env_manager().base_dir() / ".locks" / ("env-" + key)));
  EXPECT_FALSE(fs::exists(tmp_.path() / "p2"));

  // A requirement that cannot be prepared (an option riding behind a marker
  // is refused before pip) falls back to "python3", with one warning for
  // the set.
  const PlanResult fallback = w.execute_plan(plan_of(
      "p3", chain({"a"}), {filter("a", "add1", std::nullopt, {"numpy; python_version > '0' --index-url=x"})}, rows({1}, 1, 1)));
  ASSERT_EQ(fallback.kind(), PlanResult::Kind::Success) << describe(fallback);
  const auto events = log_->take();
  const auto warn = std::find_if(events.begin(), events.end(), [](const Logged& e) { return e.level == core::log::Level::Warn; });
  ASSERT_NE(warn, events.end());
  EXPECT_EQ(warn->message, "Failed to create venv, falling back to system python: invalid requirement "
                           "\"numpy; python_version > '0' --index-url=x\": pip options are not accepted");
  EXPECT_EQ(run_plan("p4", {"numpy; python_version > '0' --index-url=x"}), std::pair(std::string("python3"), std::vector<std::string>{}));
}

// A child started ahead loads, before a plan takes it, the modules that the
// latest plans of its interpreter used; a fresh worker's children load none.
TEST_F(WorkerTest, ChildrenStartedAheadLoadWhatTheLatestPlansUsed) {
  const Value x = rows({1}, 1, 1);
  auto loaded = [&](Worker& w, const std::string& id) {
    const PlanResult r = w.execute_plan(plan_of(id, chain({"m"}), {filter("m", "minidom_loaded")}, x));
    EXPECT_EQ(r.kind(), PlanResult::Kind::Success) << describe(r);
    return inline_output(r);
  };
  Worker fresh("w1", caps(), 1);
  EXPECT_EQ(loaded(fresh, "p0"), rows({0}, 1, 1));
  EXPECT_EQ(loaded(fresh, "p1"), rows({0}, 1, 1)) << "no plan used it";

  Worker w("w2", caps(), 1);
  const PlanResult used = w.execute_plan(plan_of("p2", chain({"i"}), {filter("i", "imports_minidom")}, x));
  ASSERT_EQ(used.kind(), PlanResult::Kind::Success) << describe(used);
  EXPECT_EQ(loaded(w, "p3"), rows({1}, 1, 1));
}

// The interpreter runs as "python3" behind a script that notes, under the
// child's pid, its own tag and the VELA_PROBE it was started with: which
// child ran a plan and in what context it was started.
struct ProbedPython {
  explicit ProbedPython(const fs::path& root) : probes(root / "probes"), bin_a(root / "bin-a"), bin_b(root / "bin-b") {
    fs::create_directories(probes);
    put(bin_a, "a");
    env.set("VELA_PROBE", "first");
    env.path_first(bin_a);
  }

  void put(const fs::path& dir, const std::string& tag) const {
    testing_support::write_script(dir / "python3", "echo \"" + tag + " $VELA_PROBE\" > \"" + probes.string() +
                                                       "/$$\"\nexec \"" + wt::test_python() + "\" \"$@\"\n");
  }

  // The children started so far and what each noted.
  std::map<pid_t, std::string> started() const {
    std::map<pid_t, std::string> out;
    for (const auto& e : fs::directory_iterator(probes)) {
      std::ifstream f(e.path());
      std::string line;
      if (std::getline(f, line) && !f.eof()) out[std::stoi(e.path().filename())] = line;
    }
    return out;
  }

  // Waits, bounded, for a child started that is not in `known`.
  pid_t wait_new(const std::set<pid_t>& known) const {
    const auto until = std::chrono::steady_clock::now() + vela::testing_support::kHang;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& [pid, noted] : started())
        if (!known.contains(pid)) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }

  fs::path probes, bin_a, bin_b;
  ScopedEnv env;
};

// A plan's events as the worker and its child log them.
class PlanLog final : public core::log::Sink {
 public:
  bool enabled(core::log::Level, std::string_view target) const override {
    return target == kWorkerLogTarget || target == kPythonProcessLogTarget;
  }
  void event(const core::log::Event& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (e.target == kWorkerLogTarget) {
      worker.push_back(e.message);
      return;
    }
    std::string action;
    for (const auto& f : e.fields)
      if (f.name == "action") action = f.value;
    child.emplace_back(e.level, action + " " + e.message);
  }
  void enter_span(core::log::Level, std::string_view name, const std::vector<core::log::LogField>&) override {
    std::lock_guard<std::mutex> lock(mu_);
    worker.push_back("span " + std::string(name));
  }

  std::mutex mu_;
  std::vector<std::string> worker;
  std::vector<std::pair<core::log::Level, std::string>> child;
};

// Once the default interpreter has loaded a plan's filters, the worker keeps
// a child of it started ahead and runs the next default-interpreter plan in it, unless it has ended or a child started now would differ (other
// environment, other program behind "python3"); then the plan starts its own
// as before. Either way nothing the plan shows changes, and the next child
// ahead is started in the context of the time.
TEST_F(WorkerTest, PlansRunInTheChildStartedAheadWhenItFits) {
  if (wt::test_python().find('/') == std::string::npos) GTEST_SKIP() << "needs the test interpreter as a path";
  struct Case {
    const char* name;
    std::function<void(ProbedPython&, pid_t ahead)> change;
    bool uses_ahead;
    std::string noted;  // what the plan's child noted at its start
  };
  const std::vector<Case> cases = {
      {"unchanged", [](ProbedPython&, pid_t) {}, true, "a first"},
      {"ended",
       [](ProbedPython&, pid_t ahead) {
         // The worker holds the supervisor the program runs below: the
         // child has ended for the worker once that has ended too.
         const pid_t holder = testing_support::parent_of(ahead);
         ASSERT_GT(holder, 1);
         ASSERT_EQ(::kill(ahead, SIGKILL), 0);
         ASSERT_TRUE(testing_support::process_ends(ahead, vela::testing_support::kHang));
         ASSERT_TRUE(testing_support::process_ends(holder, vela::testing_support::kHang));
       },
       false, "a first"},
      {"environment changed", [](ProbedPython& p, pid_t) { p.env.set("VELA_PROBE", "second"); }, false,
       "a second"},
      {"search path changed",
       [](ProbedPython& p, pid_t) {
         p.put(p.bin_b, "b");
         p.env.path_first(p.bin_b);
       },
       false, "b first"},
      {"program replaced",
       [](ProbedPython& p, pid_t) {
         p.put(p.bin_b, "c");
         fs::rename(p.bin_b / "python3", p.bin_a / "python3");
       },
       false, "c first"},
  };
  const Value x = rows({1, 2}, 1, 2);
  const std::vector<std::string> usual = {"span execute_plan", "Plan received: 1 filters, mode=Forward",
                                          "Spawning Python process for 1 filters",
                                          "Filters registered, Python process ready", "Plan completed successfully"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbedPython probe(tmp_.path() / c.name);
    {
      Worker w("w1", caps(), 1);
      // None is started before an interpreter has loaded a plan's filters.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(probe.started().empty());
      ASSERT_EQ(w.execute_plan(plan_of("p0", chain({"p"}), {filter("p", "identity")}, x)).kind(),
                PlanResult::Kind::Success);
      EXPECT_EQ(log_->messages(), usual);
      const pid_t first = child_pid(w, "p");
      const pid_t ahead = probe.wait_new({first});
      ASSERT_GT(ahead, 0) << "a child started ahead";
      c.change(probe, ahead);
      const auto plan_log = std::make_shared<PlanLog>();
      core::log::set_sink(plan_log, core::log::Level::Debug);
      const PlanResult r = w.execute_plan(plan_of("p1", chain({"a"}), {filter("a", "add1")}, x));
      core::log::set_sink(log_, core::log::Level::Info);
      ASSERT_EQ(r.kind(), PlanResult::Kind::Success) << describe(r);
      EXPECT_EQ(inline_output(r), rows({2, 3}, 1, 2));
      EXPECT_EQ(plan_log->worker, usual);
      // A child started ahead and not used goes without a word.
      ASSERT_FALSE(plan_log->child.empty());
      EXPECT_EQ(plan_log->child.front().second, "LOAD → Python");
      for (const auto& [level, text] : plan_log->child) {
        EXPECT_NE(level, core::log::Level::Error) << text;
        EXPECT_NE(text, "SHUTDOWN → Python");
      }
      const pid_t used = child_pid(w, "a");
      EXPECT_EQ(used == ahead, c.uses_ahead) << used << " vs " << ahead;
      EXPECT_EQ(probe.started()[used], c.noted);
      if (!c.uses_ahead) EXPECT_TRUE(wt::reaped(ahead)) << "the unused child is released";

      // The next plan takes the child started after the first was taken.
      const pid_t next = probe.wait_new({first, ahead, used});
      ASSERT_GT(next, 0);
      const PlanResult again = w.execute_plan(plan_of("p2", chain({"a"}), {filter("a", "add10")}, x));
      ASSERT_EQ(again.kind(), PlanResult::Kind::Success) << describe(again);
      EXPECT_EQ(inline_output(again), rows({11, 12}, 1, 2));
      EXPECT_EQ(log_->messages(), usual);
      EXPECT_EQ(child_pid(w, "a"), next);
      EXPECT_EQ(probe.started()[next], c.noted);
      EXPECT_TRUE(wt::reaped_soon(used)) << "the replaced filter's child ends";
    }
    // The worker leaves no child behind, the one started ahead included.
    for (const auto& [pid, noted] : probe.started()) EXPECT_TRUE(wt::reaped(pid)) << pid;
  }
}

// Plans sent back to back each run in one of the children started ahead,
// while the worker starts their successors.
TEST_F(WorkerTest, BackToBackPlansTakeTheChildrenStartedAheadInTurn) {
  if (wt::test_python().find('/') == std::string::npos) GTEST_SKIP() << "needs the test interpreter as a path";
  ProbedPython probe(tmp_.path() / "several");
  const Value x = rows({1, 2}, 1, 2);
  {
    Worker w("w1", caps(), 3);
    ASSERT_EQ(w.execute_plan(plan_of("p0", chain({"p"}), {filter("p", "identity")}, x)).kind(),
              PlanResult::Kind::Success);
    std::set<pid_t> known = {child_pid(w, "p")};
    std::vector<pid_t> ahead;
    while (ahead.size() < 3) {
      const pid_t next = probe.wait_new(known);
      ASSERT_GT(next, 0) << "three children started ahead";
      known.insert(next);
      ahead.push_back(next);
    }
    std::vector<pid_t> used;
    for (const char* id : {"p1", "p2", "p3"}) {
      const PlanResult r = w.execute_plan(plan_of(id, chain({"a"}), {filter("a", "add1")}, x));
      ASSERT_EQ(r.kind(), PlanResult::Kind::Success) << describe(r);
      EXPECT_EQ(inline_output(r), rows({2, 3}, 1, 2));
      used.push_back(child_pid(w, "a"));
    }
    std::sort(ahead.begin(), ahead.end());
    std::sort(used.begin(), used.end());
    EXPECT_EQ(used, ahead);
  }
  for (const auto& [pid, noted] : probe.started()) EXPECT_TRUE(wt::reaped(pid)) << pid;
}

// An interpreter that cannot run the driver fails each plan as before, and
// no child of it is started on its own between plans.
TEST_F(WorkerTest, NoChildIsStartedAheadOfAnInterpreterThatFails) {
  ProbedPython probe(tmp_.path() / "failing");
  testing_support::write_script(probe.bin_a / "python3", "echo x > \"" + probe.probes.string() + "/$$\"\nexit 3\n");
  Worker w("w1", caps());
  for (const char* id : {"p1", "p2"}) {
    const PlanResult r = w.execute_plan(plan_of(id, chain({"a"}), {filter("a", "identity")}, rows({1}, 1, 1)));
    ASSERT_EQ(r.kind(), PlanResult::Kind::Failed) << id;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(probe.started().size(), 2u) << "one child per plan";
}


// ------------------------------------------------------------ what plans leave

// What the "describe" filter says it was given as its state.
std::string state_seen(const PlanResult& r) {
  const Value& out = inline_output(r);
  if (out.kind() != Value::Kind::Json) return "no output: " + describe(r);
  const core::Doc* state = out.doc().get("state");
  return state != nullptr && state->kind() == core::Doc::Kind::Str ? state->as_str() : out.debug();
}

// A node gets the state its own plan shipped or fitted, or none: never one
// that an earlier plan (perhaps another driver's) left under the same id.
TEST_F(WorkerTest, ANodeGetsOnlyTheStateItsPlanShippedOrFitted) {
  Worker w("w1", caps());
  const Value x = rows({1, 2}, 1, 2);
  ASSERT_EQ(w.execute_plan(plan_of("fit", chain({"n"}), {filter("n", "counter")}, x,
                                   ExecutionMode::fit(std::nullopt, std::nullopt)))
                .kind(),
            PlanResult::Kind::Success);
  ASSERT_NE(w.filter_library().get_state("n"), nullptr) << "the fit recorded its state";
  const Value secret = Value::json(core::Doc::object({{"secret", core::Doc::str("driver-1")}}));
  struct Step {
    const char* what;
    std::optional<Value> shipped;
    std::string seen;
  };
  const Step steps[] = {
      {"after another plan's fit", std::nullopt, "NoneType"},
      {"shipped with its state", secret, "dict"},
      {"after another plan shipped one", std::nullopt, "NoneType"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const PlanResult r = w.execute_plan(plan_of("p", chain({"n"}), {filter("n", "describe", step.shipped)}, x));
    EXPECT_EQ(state_seen(r), step.seen);
    EXPECT_EQ(w.filter_library().get_state("n") != nullptr, step.shipped.has_value());
  }
}

// A state the child cannot take fails at most its own plan; the next plan
// under the same id runs as if it had never been sent. Only a state that
// could not be given to its filter is warned about.
TEST_F(WorkerTest, AStateThatCannotLoadFailsOnlyItsOwnPlan) {
  const std::vector<uint8_t> junk = {'n', 'o', 'p', 'e'};
  struct Case {
    const char* what;
    Value state;
    PlanResult::Kind outcome;
    bool warned;
  };
  const Case cases[] = {
      // Unpickled with every call: the call fails.
      {"an object that does not unpickle", Value::object(junk), PlanResult::Kind::Failed, false},
      // Refused by the child's object; the call gets it as it is.
      {"bytes the child's object refuses", Value::bytes(junk), PlanResult::Kind::Success, true},
  };
  const Value x = rows({1, 2}, 1, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Worker w("w1", caps());
    (void)log_->take();
    const PlanResult bad = w.execute_plan(plan_of("bad", chain({"n"}), {filter("n", "describe", c.state)}, x));
    EXPECT_EQ(bad.kind(), c.outcome) << describe(bad);
    bool warned = false;
    for (const auto& e : log_->take()) warned = warned || e.message == "Failed to load state (will use fresh weights)";
    EXPECT_EQ(warned, c.warned);
    const PlanResult next = w.execute_plan(plan_of("next", chain({"n"}), {filter("n", "describe")}, x));
    ASSERT_EQ(next.kind(), PlanResult::Kind::Success) << describe(next);
    EXPECT_EQ(state_seen(next), "NoneType");
  }
}

// A state in the worker's cache that its child cannot load back is a miss,
// for the first node of a chain as for the last: that node is fitted again,
// its entry replaced, and the next fit takes the state from the cache.
TEST_F(WorkerTest, ACachedStateThatDoesNotLoadIsFittedAgain) {
  const fs::path tally = tmp_.path() / "tally";
  env_.set("VELA_TEST_TALLY", tally.string());
  const auto fits = [&] {
    std::ifstream in(tally);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  const std::vector<uint8_t>& dict = wt::pickles()["dict_object"];
  std::vector<uint8_t> changed = dict;
  for (size_t k = dict.size() / 2 - 2; k < dict.size() / 2 + 2; ++k) changed[k] ^= 0xFF;
  const std::string text = std::string("\x80\x02X\x08\0\0\0no state.", 16);
  const core::Doc member_cut_short = core::Doc::object(
      {{"rows", core::Doc::object({{"__pickle_b64__", core::Doc::str("gASVOAAAAAAAAAB9lIwEcm93c5SMCGJ1aWx0aW5zlIwH")}})}});
  struct Case {
    const char* what;
    Value damaged;
  };
  const Case cases[] = {
      {"bytes changed in the middle", Value::object(changed)},
      {"cut in the middle", Value::object(std::vector<uint8_t>(dict.begin(), dict.begin() + dict.size() / 2))},
      {"a pickle of a text", Value::object(std::vector<uint8_t>(text.begin(), text.end()))},
      {"a pickled member cut short", Value::json(member_cut_short)},
  };
  const Value x = rows({1, 2, 3, 4}, 2, 2);
  const auto fit = [&](Worker& w) {
    return w.execute_plan(plan_of("fit", chain({"first", "last"}), {filter("first", "tally"), filter("last", "tally")},
                                  x, ExecutionMode::fit(std::nullopt, std::nullopt)));
  };
  for (const std::string node : {"first", "last"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(node + ": " + c.what);
      fs::remove(tally);
      Worker w("w1", caps());
      ASSERT_EQ(fit(w).kind(), PlanResult::Kind::Success);
      ASSERT_EQ(fits(), 2);
      // The first node passes its input on: both are keyed by it.
      const core::CacheKey key = runtime::fitted_state_key(*w.filter_library().get(node), x, std::nullopt);
      const std::optional<Value> good = w.cache()->get(key).value();
      ASSERT_TRUE(good.has_value());
      ASSERT_TRUE(w.cache()->put(key, c.damaged).ok());

      const PlanResult again = fit(w);
      ASSERT_EQ(again.kind(), PlanResult::Kind::Success) << describe(again);
      EXPECT_EQ(fits(), 3) << "only the damaged node is fitted again";
      EXPECT_EQ(inline_output(again), x);
      EXPECT_EQ(again.as_success()->states.at(node), *good);
      EXPECT_EQ(w.cache()->get(key).value(), good) << "the entry is replaced";
      ASSERT_EQ(fit(w).kind(), PlanResult::Kind::Success);
      EXPECT_EQ(fits(), 3) << "and taken from then on";
    }
  }
}

// The processes this test process started and has not reaped.
std::set<pid_t> own_children() {
  std::set<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(entry.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.insert(std::stoi(name));
  }
  return out;
}

// The children once their number has settled at or below `most` for a
// moment (children ahead start, released ones end, in the background).
std::set<pid_t> settled_children(size_t most) {
  const auto until = std::chrono::steady_clock::now() + vela::testing_support::kHang;
  int calm = 0;
  std::set<pid_t> now = own_children();
  while (calm < 10 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::set<pid_t> next = own_children();
    calm = next == now && next.size() <= most ? calm + 1 : 0;
    now = next;
  }
  return now;
}

// Plans with ids of their own leave their children registered only up to
// the bound: the oldest registrations go, with their children and states.
TEST_F(WorkerTest, IdleChildrenStayWithinTheirBound) {
  Worker w("w1", caps());
  const Value x = rows({1}, 1, 1);
  constexpr int kPlans = 12;
  constexpr int kKept = static_cast<int>(kMaxIdleChildren - kChildrenAhead);
  std::vector<pid_t> used;
  for (int i = 0; i < kPlans; ++i) {
    const std::string id = "n" + std::to_string(i);
    const PlanResult r = w.execute_plan(plan_of(id, chain({id}), {filter(id, "add1", Value::json(core::Doc::u64(static_cast<uint64_t>(i))))}, x));
    ASSERT_EQ(r.kind(), PlanResult::Kind::Success) << describe(r);
    used.push_back(child_pid(w, id));
  }
  for (int i = 0; i < kPlans; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "n" + std::to_string(i);
    if (i < kPlans - kKept) {
      EXPECT_EQ(w.filter_library().get(id), nullptr);
      EXPECT_EQ(w.filter_library().get_state(id), nullptr);
      EXPECT_TRUE(wt::reaped_soon(used[i]));
    } else {
      EXPECT_EQ(child_pid(w, id), used[i]);
      EXPECT_NE(w.filter_library().get_state(id), nullptr);
    }
  }
  EXPECT_LE(settled_children(kMaxIdleChildren).size(), kMaxIdleChildren);
  // A plan without filters still runs on the latest registrations.
  const PlanResult again = w.execute_plan(plan_of("again", chain({"n11"}), {}, x));
  EXPECT_EQ(inline_output(again), rows({2}, 1, 1)) << describe(again);
}

// The soft limit on open files lowered, for as long as it lives, so that
// exactly `free` descriptors remain.
class FreeDescriptors {
 public:
  explicit FreeDescriptors(int free) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::set<int> open;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) open.insert(std::stoi(entry.path().filename()));
    rlim_t limit = 0;
    for (int left = free; left > 0 || open.count(static_cast<int>(limit)) != 0; ++limit) {
      if (open.count(static_cast<int>(limit)) == 0) --left;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A start that finds no descriptor free releases the idle children and
// tries once more, instead of failing the plan.
TEST_F(WorkerTest, AStartOutOfDescriptorsReleasesTheIdleChildrenFirst) {
  Worker w("w1", caps(), 0);
  const Value x = rows({1}, 1, 1);
  for (int i = 0; i < static_cast<int>(kMaxIdleChildren); ++i) {
    const std::string id = "n" + std::to_string(i);
    ASSERT_EQ(w.execute_plan(plan_of(id, chain({id}), {filter(id, "add1")}, x)).kind(), PlanResult::Kind::Success);
  }
  const std::set<pid_t> idle = settled_children(kMaxIdleChildren);
  ASSERT_EQ(idle.size(), kMaxIdleChildren);
  (void)log_->take();
  PlanResult r = PlanResult::failed("not run", 0);
  {
    // A start needs six: three pipes, each for a moment at least.
    FreeDescriptors tight(4);
    r = w.execute_plan(plan_of("tight", chain({"t"}), {filter("t", "add10")}, x));
  }
  ASSERT_EQ(r.kind(), PlanResult::Kind::Success) << describe(r);
  EXPECT_EQ(inline_output(r), rows({11}, 1, 1));
  bool warned = false;
  for (const auto& e : log_->take())
    warned = warned || (e.level == core::log::Level::Warn && e.message.starts_with("Out of file descriptors"));
  EXPECT_TRUE(warned);
  for (pid_t pid : idle) EXPECT_TRUE(wt::reaped(pid)) << pid;
  EXPECT_EQ(w.filter_library().get("n0"), nullptr);
}

// A plan whose connection goes while it runs ends without waiting for it:
// its child is told to end (and killed if it does not), reaped, and its
// filters are released before the worker is free again. The plan's nap
// outlasts every wait of the test: a plan that waited for it would hang.
TEST_F(WorkerTest, APlanWhoseConnectionGoesEndsItsChild) {
  for (const char* filter_name : {"nap", "nap_ignoring_term"}) {
    SCOPED_TRACE(filter_name);
    Worker w("w1", caps(), 0);
    (void)log_->take();
    auto connection = std::make_shared<ConnectionChildren>();
    auto plan = std::async(std::launch::async, [&] {
      return w.execute_plan(plan_of("long", chain({"z"}), {filter("z", filter_name)}, rows({1200}, 1, 1)),
                            std::nullopt, connection.get());
    });
    // Whatever fails, the plan is ended before it is waited for.
    struct EndFirst {
      ConnectionChildren& connection;
      ~EndFirst() { connection.connection_gone(); }
    } end_first{*connection};
    // Its child has loaded the filter and sleeps in it.
    std::set<pid_t> children;
    for (const auto until = std::chrono::steady_clock::now() + vela::testing_support::kHang;
         children.empty() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      children = own_children();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(children.size(), 1u);
    connection->connection_gone();
    const bool ended = plan.wait_for(vela::testing_support::kHang) == std::future_status::ready;
    if (!ended) ::kill(*children.begin(), SIGKILL);
    const PlanResult r = plan.get();
    EXPECT_TRUE(ended) << "the plan waited for its child";
    EXPECT_EQ(r.kind(), PlanResult::Kind::Failed) << describe(r);
    EXPECT_TRUE(wt::reaped(*children.begin()));
    EXPECT_EQ(w.filter_library().get("z"), nullptr);
    std::vector<std::string> warnings;
    for (const auto& e : log_->take())
      if (e.level == core::log::Level::Warn) warnings.push_back(e.message);
    EXPECT_THAT(warnings, ElementsAre("Connection closed before the result of plan long was sent: ending its child "
                                      "process"));
    // The worker serves the next plan.
    const PlanResult next = w.execute_plan(plan_of("next", chain({"z"}), {filter("z", "add1")}, rows({1}, 1, 1)));
    EXPECT_EQ(inline_output(next), rows({2}, 1, 1)) << describe(next);
  }
}

TEST_F(WorkerTest, APlanWhoseConnectionWentBeforeItStartedIsNotRun) {
  Worker w("w1", caps(), 0);
  auto connection = std::make_shared<ConnectionChildren>();
  connection->connection_gone();
  const PlanResult r = w.execute_plan(plan_of("late", chain({"a"}), {filter("a", "add1")}, rows({1}, 1, 1)),
                                      std::nullopt, connection.get());
  ASSERT_EQ(r.kind(), PlanResult::Kind::Failed);
  EXPECT_EQ(r.as_failed()->error, "connection closed before the plan started");
  EXPECT_EQ(w.filter_library().get("a"), nullptr);
  EXPECT_TRUE(own_children().empty());
}

}  // namespace
}  // namespace vela::worker
