#include "python/study.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "core/study.h"
#include "core/text.h"
#include "python/convert.h"
#include "runtime/event_bus.h"
#include "runtime/sampler.h"
#include "runtime/study_runner.h"

namespace vela::python {
namespace {

using core::Doc;
using core::ParamMap;
using core::SearchDimension;

// The native state behind one Python `Study`.
struct PyStudy {
  core::Study study;
};

[[noreturn]] void cannot_convert(PyObject* obj, std::string_view expected) {
  raise(PyExc_TypeError, "'" + type_name(obj) + "' object cannot be converted to '" + std::string(expected) + "'");
}

// ---------------------------------------------------------------- values

// Names whose every dimension is categorical: their values reach the
// executor as the choices were given. Other values are numbers drawn from a
// range, which reach it as floats.
using Names = std::set<std::string, std::less<>>;

Names categorical_names(const core::SearchSpace& space) {
  Names out;
  for (const auto& d : space.dimensions()) {
    if (d.get_if<SearchDimension::Categorical>()) out.insert(d.name());
  }
  for (const auto& d : space.dimensions()) {
    if (!d.get_if<SearchDimension::Categorical>()) out.erase(d.name());
  }
  return out;
}

// A sampled value as the executor sees it: a drawn number as a float, a
// choice as the JSON value it was given as (an int stays an int; null, lists
// and objects are themselves, never their text).
Ref param_to_py(const Doc& v, bool as_given) {
  switch (v.kind()) {
    case Doc::Kind::Null:
      return Ref::borrow(Py_None);
    case Doc::Kind::Bool:
      return Ref::borrow(v.as_bool() ? Py_True : Py_False);
    case Doc::Kind::U64:
      if (as_given) return Ref::steal(PyLong_FromUnsignedLongLong(v.as_u64()));
      return Ref::steal(PyFloat_FromDouble(v.number()));
    case Doc::Kind::I64:
      if (as_given) return Ref::steal(PyLong_FromLongLong(v.as_i64()));
      return Ref::steal(PyFloat_FromDouble(v.number()));
    case Doc::Kind::F64:
      return Ref::steal(PyFloat_FromDouble(v.number()));
    case Doc::Kind::Str:
      return to_str(v.as_str());
    default:
      return value_to_py(core::Value::json(v));
  }
}

Ref params_to_py(const ParamMap& params, const Names& as_given) {
  Ref dict = Ref::steal(PyDict_New());
  for (const auto& [name, value] : params) {
    Ref key = to_str(name);
    Ref item = param_to_py(value, as_given.contains(name));
    if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) throw_py();
  }
  return dict;
}

// A choice as a JSON value: str, bool, None, a 64-bit integer, a float
// (non-finite as null), a list or tuple of such values, a dict of them under
// str keys. Nothing for any other object.
std::optional<Doc> json_choice(PyObject* obj) {
  if (PyUnicode_Check(obj)) return Doc::str(utf8(obj));
  if (PyBool_Check(obj)) return Doc::boolean(obj == Py_True);
  if (obj == Py_None) return Doc::null();
  if (PyList_Check(obj) || PyTuple_Check(obj) || PyDict_Check(obj)) {
    // A list that holds itself ends here with RecursionError.
    if (Py_EnterRecursiveCall(" while converting a categorical choice")) throw_py();
    struct Leave {
      ~Leave() {
        if (may_touch_python()) Py_LeaveRecursiveCall();
      }
    } leave;
    // A snapshot: converting an item may run code that changes the container.
    if (PyDict_Check(obj)) {
      Ref items = Ref::steal(PyDict_Items(obj));
      Doc::Object members;
      for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
        PyObject* pair = PyList_GetItem(items.get(), i);
        PyObject* key = PyTuple_GetItem(pair, 0);
        if (!PyUnicode_Check(key)) return std::nullopt;
        auto value = json_choice(PyTuple_GetItem(pair, 1));
        if (!value) return std::nullopt;
        members.emplace_back(utf8(key), std::move(*value));
      }
      return Doc::object(std::move(members));
    }
    Ref seq = Ref::steal(PySequence_Tuple(obj));
    Doc::Array items;
    for (Py_ssize_t i = 0; i < PyTuple_Size(seq.get()); ++i) {
      auto item = json_choice(PyTuple_GetItem(seq.get(), i));
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
    }
    return Doc::array(std::move(items));
  }
  if (PyIndex_Check(obj)) {
    if (Ref index = Ref::steal_or_null(PyNumber_Index(obj))) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return Doc::i64(v);
    }
    clear_unless_fatal();
  }
  double d = PyFloat_AsDouble(obj);
  if (!(d == -1.0 && PyErr_Occurred())) return Doc::f64(d);
  clear_unless_fatal();
  return std::nullopt;
}

// A categorical choice as its JSON value; an object that has none (a class
// instance, say) as the text of its str().
Doc choice_to_doc(PyObject* obj) {
  if (auto doc = json_choice(obj)) return std::move(*doc);
  Ref text = Ref::steal(PyObject_Str(obj));
  return Doc::str(utf8(text.get()));
}

// ---------------------------------------------------------------- construction

// The member `key` of a search-space dict (a new reference), or null.
Ref dict_item(PyObject* dict, const char* key) {
  PyObject* out = nullptr;
  if (PyDict_GetItemStringRef(dict, key, &out) < 0) throw_py();
  return Ref::steal_or_null(out);
}

Ref required_item(PyObject* dict, const char* key) {
  Ref item = dict_item(dict, key);
  if (!item) raise(PyExc_RuntimeError, "missing '" + std::string(key) + "'");
  return item;
}

double float_bound(PyObject* dict, const char* key) {
  Ref item = required_item(dict, key);
  double v = PyFloat_AsDouble(item.get());
  if (v == -1.0 && PyErr_Occurred()) throw_py();
  return v;
}

int64_t int_bound(PyObject* dict, const char* key) {
  Ref item = required_item(dict, key);
  Ref index = Ref::steal(PyNumber_Index(item.get()));
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw_py();
  return v;
}

core::DimensionScale scale_of(PyObject* dict) {
  Ref item = dict_item(dict, "scale");
  // Anything but the two texts, a non-text value included, is linear.
  if (item && PyUnicode_Check(item.get())) {
    std::string s = utf8(item.get());
    if (s == "log") return core::DimensionScale::Log;
    if (s == "reverse_log") return core::DimensionScale::ReverseLog;
  }
  return core::DimensionScale::Linear;
}

SearchDimension to_dimension(PyObject* item) {
  if (!PyDict_Check(item)) cannot_convert(item, "dict");
  std::string type = to_text(required_item(item, "type").get());
  std::string name = to_text(required_item(item, "name").get());
  if (type == "float") {
    double low = float_bound(item, "low");
    double high = float_bound(item, "high");
    return SearchDimension::Float{std::move(name), low, high, scale_of(item)};
  }
  if (type == "int") {
    int64_t low = int_bound(item, "low");
    int64_t high = int_bound(item, "high");
    return SearchDimension::Int{std::move(name), low, high, core::DimensionScale::Linear};
  }
  if (type == "categorical") {
    Ref list = required_item(item, "choices");
    if (!PyList_Check(list.get())) cannot_convert(list.get(), "list");
    std::vector<Doc> choices;
    // Read by index: str() of a choice may run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
      Ref choice = Ref::steal(PyList_GetItemRef(list.get(), i));
      choices.push_back(choice_to_doc(choice.get()));
    }
    return SearchDimension::Categorical{std::move(name), std::move(choices)};
  }
  raise(PyExc_RuntimeError, "unknown search dim type: " + type);
}

PyObject* to_list(PyObject* obj) {
  if (!PyList_Check(obj)) cannot_convert(obj, "list");
  return obj;
}

using ObjectivePairs = std::vector<std::pair<std::string, std::string>>;

// A sequence (never a str) of (name, direction) tuples of text.
ObjectivePairs to_objective_pairs(PyObject* obj) {
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "'str' object cannot be converted to a list of 'tuple'");
  if (!PySequence_Check(obj)) cannot_convert(obj, "Sequence");
  Ref iter = Ref::steal(PyObject_GetIter(obj));
  ObjectivePairs out;
  while (Ref item = Ref::steal_or_null(PyIter_Next(iter.get()))) {
    if (!PyTuple_Check(item.get())) cannot_convert(item.get(), "tuple");
    Py_ssize_t n = PyTuple_Size(item.get());
    if (n != 2) {
      raise(PyExc_TypeError, "expected tuple of length 2, but got tuple of length " + std::to_string(n));
    }
    out.emplace_back(to_text(PyTuple_GetItem(item.get(), 0)), to_text(PyTuple_GetItem(item.get(), 1)));
  }
  if (PyErr_Occurred()) throw_py();
  return out;
}

constexpr Param kNewParams[] = {{"name", true},     {"search_space", true}, {"strategy", true},
                                {"n_trials", true}, {"objectives", true},   {"seed", false}};
constexpr Signature kNewSig{"Study.__new__()", kNewParams};

std::unique_ptr<PyStudy> make_study(const Args& a) {
  const Signature& sig = kNewSig;
  // Every argument is converted before anything is read from it.
  std::string name = text_arg(sig, a, 0);
  PyObject* space_list = convert_arg("search_space", a[1], to_list);
  std::string strategy = text_arg(sig, a, 2);
  uint64_t n_trials = convert_arg("n_trials", a[3], to_u64);
  ObjectivePairs objectives = convert_arg("objectives", a[4], to_objective_pairs);
  std::optional<uint64_t> seed = opt_u64_arg(sig, a, 5);

  core::SearchSpace space;
  for (Py_ssize_t i = 0; i < PyList_Size(space_list); ++i) {
    Ref item = Ref::steal(PyList_GetItemRef(space_list, i));
    SearchDimension dim = to_dimension(item.get());
    unwrap(dim.check());
    space.add(std::move(dim));
  }

  // Matched only after the space, so a bad space is reported first.
  std::optional<core::SearchStrategy> strat;
  if (strategy == "grid") {
    strat = core::SearchStrategy::Grid{n_trials};
  } else if (strategy == "random") {
    strat = core::SearchStrategy::Random{n_trials, seed};
  } else if (strategy == "bayesian") {
    strat = core::SearchStrategy::Bayesian{n_trials, std::max<uint64_t>(n_trials / 5, 5), seed};
  } else {
    raise(PyExc_RuntimeError, "Unknown strategy: " + strategy + ". Use 'grid', 'random', or 'bayesian'.");
  }

  std::vector<core::Objective> objs;
  objs.reserve(objectives.size());
  for (auto& [obj_name, direction] : objectives) {
    // Any other word used to mean maximize, so a misspelt "minimise" made
    // the worst trial the best: only the two words are accepted.
    const std::string word = core::text::to_lower(direction);
    if (word != "minimize" && word != "maximize") {
      raise(PyExc_RuntimeError, "objective '" + obj_name + "' has the direction '" + direction +
                                    "': use 'minimize' or 'maximize'");
    }
    objs.push_back({std::move(obj_name), word == "maximize"});
  }
  return std::make_unique<PyStudy>(
      PyStudy{core::Study(std::move(name), std::move(space), std::move(*strat), std::move(objs))});
}

// ---------------------------------------------------------------- run

// One trial through the Python executor. Every Python failure becomes the
// trial's error; nothing is raised from here.
core::Result<std::vector<core::MetricRecord>> call_executor_locked(PyObject* executor, const ParamMap& params,
                                                                   const Names& as_given) {
  Ref dict;
  try {
    dict = params_to_py(params, as_given);
  } catch (const PyErrorSet&) {
    return py_err_to_vela();
  }
  PyObject* argv[2] = {nullptr, dict.get()};  // slot 0 lets the callee reuse the array
  Ref result = Ref::steal_or_null(PyObject_Vectorcall(executor, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!result) return core::VelaError::other("Python executor error: " + take_exception_text());
  if (!PyDict_Check(result.get())) return core::VelaError::other("executor must return a dict");

  std::vector<core::MetricRecord> metrics;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(result.get(), &pos, &key, &value)) {
    // Held while converting: a value's __float__ may change the dict.
    Ref k = Ref::borrow(key);
    Ref v = Ref::borrow(value);
    try {
      std::string name = to_text(k.get());
      double x = PyFloat_AsDouble(v.get());
      if (x == -1.0 && PyErr_Occurred()) throw_py();
      metrics.push_back(core::MetricRecord{std::move(name), x, 0, core::UtcTime::now()});
    } catch (const PyErrorSet&) {
      return py_err_to_vela();
    }
  }
  return metrics;
}

std::unique_ptr<runtime::Sampler> make_sampler(const core::SearchStrategy& strategy) {
  if (const auto* g = strategy.get_if<core::SearchStrategy::Grid>()) {
    return std::make_unique<runtime::GridSampler>(g->resolution);
  }
  if (const auto* r = strategy.get_if<core::SearchStrategy::Random>()) {
    return std::make_unique<runtime::RandomSampler>(r->n_trials, r->seed.value_or(42));
  }
  const auto& b = *strategy.get_if<core::SearchStrategy::Bayesian>();
  return std::make_unique<runtime::BayesianSampler>(b.n_trials, b.n_startup, b.seed);
}

constexpr Param kRunParams[] = {{"executor", true}};
constexpr Signature kRunSig{"Study.run()", kRunParams};

PyObject* study_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<PyStudy>(self, args, nargs, kwnames, kRunSig, Borrow::Exclusive,
                              [](PyStudy& s, const Args& a) -> Ref {
                                Ref executor = Ref::borrow(a[0]);
                                const Names as_given = categorical_names(s.study.space());
                                // Study events go to a bus of the run's own that nobody reads.
                                auto bus = std::make_shared<runtime::EventBus>(runtime::EventBus::kCapacity);
                                auto sampler = make_sampler(s.study.strategy());
                                CallScope scope;
                                // An exception that ends the call leaves the runner at once, through
                                // the exceptions it lets pass, before the trial is recorded.
                                runtime::FnTrialExecutor trials([&executor, &scope, &as_given](const ParamMap& p) {
                                  return with_gil([&] {
                                    auto metrics = call_executor_locked(executor.get(), p, as_given);
                                    scope.raise_kept();
                                    return metrics;
                                  });
                                });
                                return scope.run([&]() -> Ref {
                                  unwrap(runtime::StudyRunner(bus).run(s.study, *sampler, trials));
                                  return {};
                                });
                              });
}

// ---------------------------------------------------------------- properties

PyObject* get_n_trials(PyObject* self, void*) {
  return call_slot<PyStudy>(self, Borrow::Shared, [](PyStudy& s) {
    return Ref::steal(PyLong_FromUnsignedLongLong(s.study.trials().size()));
  });
}

PyObject* get_progress(PyObject* self, void*) {
  return call_slot<PyStudy>(self, Borrow::Shared,
                            [](PyStudy& s) { return Ref::steal(PyFloat_FromDouble(s.study.progress())); });
}

PyObject* get_best_trial(PyObject* self, void*) {
  return call_slot<PyStudy>(self, Borrow::Shared, [](PyStudy& s) {
    const core::Trial* best = s.study.best_trial();
    if (best == nullptr) return Ref::borrow(Py_None);
    Ref metrics = Ref::steal(PyDict_New());
    for (const auto& m : best->metrics) {  // a repeated name keeps its last value
      Ref key = to_str(m.name);
      Ref value = Ref::steal(PyFloat_FromDouble(m.value));
      if (PyDict_SetItem(metrics.get(), key.get(), value.get()) < 0) throw_py();
    }
    Ref out = Ref::steal(PyDict_New());
    Ref id = to_str(best->id);
    Ref params = params_to_py(best->params, categorical_names(s.study.space()));
    if (PyDict_SetItemString(out.get(), "id", id.get()) < 0 ||
        PyDict_SetItemString(out.get(), "params", params.get()) < 0 ||
        PyDict_SetItemString(out.get(), "metrics", metrics.get()) < 0) {
      throw_py();
    }
    return out;
  });
}

PyObject* study_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return construct<PyStudy>(type, args, kwargs, kNewSig, make_study);
}

PyMethodDef kMethods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(study_run)), METH_FASTCALL | METH_KEYWORDS,
     "run($self, executor)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"best_trial", get_best_trial, nullptr, nullptr, nullptr},
    {"n_trials", get_n_trials, nullptr, nullptr, nullptr},
    {"progress", get_progress, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

void register_study(PyObject* module) {
  add_type(module, "Study",
           make_type<PyStudy>(
               "vela._vela.Study",
               {
                   {Py_tp_doc, const_cast<char*>("Study(name, search_space, strategy, n_trials, objectives, seed=None)\n--\n\n")},
                   {Py_tp_new, reinterpret_cast<void*>(study_new)},
                   {Py_tp_methods, kMethods},
                   {Py_tp_getset, kGetSet},
               }));
}

}  // namespace vela::python
