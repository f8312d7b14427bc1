#include "python/filter_bridge.h"

#include "python/convert.h"

namespace vela::python {

using core::Result;
using core::Value;
using core::VelaError;

namespace {

// Calls object.<method>(pa, pb), both converted already; `large_input` as
// ObjectsAsideDuringCall takes it. A raised exception becomes
// "Python {method}() error: {type}: {text}".
Result<Value> call_converted(PyObject* object, const char* method, PyObject* method_name, const Ref& pa,
                             const Ref& pb, bool large_input) {
  if (call_aborting()) return VelaError::other(std::string("Python ") + method + "() not called: the call is ending");
  PyObject* result = nullptr;
  {
    ObjectsAsideDuringCall aside(large_input);
    result = PyObject_CallMethodObjArgs(object, method_name, pa.get(), pb.get(), nullptr);
  }
  Ref owned = Ref::steal_or_null(result);
  // An exception set with a result came from the end of setting aside.
  if (!owned || PyErr_Occurred()) {
    return VelaError::other(std::string("Python ") + method + "() error: " + take_exception_text());
  }
  try {
    return filter_result_to_value(owned.get());
  } catch (const PyErrorSet&) {
    return py_err_to_vela();
  }
}

// Calls object.<method>(a, b), converting both first.
Result<Value> call_filter(PyObject* object, const char* method, PyObject* method_name, const Value& a,
                          const std::optional<Value>& b) {
  Ref pa, pb;
  try {
    pa = value_to_py(a);
    pb = b ? value_to_py(*b) : Ref::borrow(Py_None);
  } catch (const PyErrorSet&) {
    return py_err_to_vela();
  }
  return call_converted(object, method, method_name, pa, pb,
                        converts_to_many_rows(a) || (b && converts_to_many_rows(*b)));
}

// A Python bool or a numpy boolean scalar; anything else (0 and 1 included)
// gives nullopt.
std::optional<bool> as_bool(PyObject* v) {
  if (PyBool_Check(v)) return v == Py_True;
  PyObject* name = PyType_GetFullyQualifiedName(Py_TYPE(v));
  if (name == nullptr) {
    clear_unless_fatal();
    return std::nullopt;
  }
  Ref owned = Ref::steal(name);
  const std::string n = utf8(name);
  if (n != "numpy.bool" && n != "numpy.bool_") return std::nullopt;
  const int truth = PyObject_IsTrue(v);
  if (truth < 0) {
    clear_unless_fatal();
    return std::nullopt;
  }
  return truth == 1;
}

// The attribute, or NULL when reading it fails (see clear_unless_fatal).
Ref attr_or_null(PyObject* obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj, name);
  if (v == nullptr) clear_unless_fatal();
  return Ref::steal_or_null(v);
}

std::optional<std::string> text_attr(PyObject* obj, const char* name) {
  Ref v = attr_or_null(obj, name);
  if (!v || !PyUnicode_Check(v.get())) return std::nullopt;
  return utf8(v.get());
}

bool bool_attr(PyObject* obj, const char* name, bool fallback) {
  Ref v = attr_or_null(obj, name);
  if (!v) return fallback;
  return as_bool(v.get()).value_or(fallback);
}

Ref instance_dict(PyObject* obj) {
  Ref dict = Ref::steal(PyObject_GetAttrString(obj, "__dict__"));
  if (!PyDict_Check(dict.get())) {
    raise(PyExc_TypeError, "'" + type_name(dict.get()) + "' object cannot be converted to 'dict'");
  }
  return dict;
}

// A name that starts with "_".
bool private_name(PyObject* name) { return PyUnicode_GetLength(name) > 0 && PyUnicode_ReadChar(name, 0) == '_'; }

// The items whose names do not start with "_", in the dict's order; a name
// that is no str raises the conversion's TypeError.
Ref public_attributes(PyObject* dict) {
  Ref pub = Ref::steal(PyDict_New());
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) (void)to_text(key);
    if (private_name(key)) continue;
    if (PyDict_SetItem(pub.get(), key, value) < 0) throw_py();
  }
  return pub;
}

// The class name and the public attributes as sorted JSON, hashed.
core::CacheKey config_key(const std::string& class_name, PyObject* pub) {
  Ref text = Ref::steal(call_one(prepared().sorted_json_encode, pub));
  Py_ssize_t n = 0;
  const char* config = PyUnicode_Check(text.get()) ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  if (config == nullptr) throw_py();
  return core::CacheKey::from_parts({class_name, std::string_view(config, static_cast<size_t>(n))});
}

}  // namespace

// What a configuration was read from: the public attributes' names and
// values in the order of the object's `__dict__`, and, read depth first,
// what the lists, tuples and dicts among them hold. Made only when every
// value is one whose JSON stays the same while it is the same object (None,
// a bool, an int, a float or a str, subclasses such as numpy's float64
// included, since JSON writes only their value), or a list, tuple or dict
// (with str keys) of such, nested at most kDepth levels: the same objects
// then write the same JSON, so finding them again gives the key without
// writing it. Lists and dicts change in place, so what they hold is looked
// at again each time; a tuple of values that cannot change is found again
// by its identity alone.
struct PyFilterBridge::ConfigMemo {
  static constexpr int kDepth = 16;

  // An attribute's name, then its value and what it holds, depth first (a
  // dict's keys and values). What is looked into again is marked in the
  // lowest bit of its address, and its size is the next of `sizes`; the rest
  // is found again by its identity alone. One word per object keeps the
  // check of a large list to one pass over about as much memory as it.
  std::vector<uintptr_t> seen;
  std::vector<Py_ssize_t> sizes;
  PyObject* held = nullptr;  // a list holding a reference to every object above
  core::CacheKey key;        // what they give

  struct Cursor {
    size_t object = 0;
    size_t size = 0;
  };

  ConfigMemo() = default;
  ConfigMemo(const ConfigMemo&) = delete;
  ConfigMemo& operator=(const ConfigMemo&) = delete;
  ~ConfigMemo() { decref_later(held); }

  static uintptr_t address(PyObject* v) { return reinterpret_cast<uintptr_t>(v); }

  static bool unchanging(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v);
  }

  static Py_ssize_t container_size(PyObject* v) {
    if (PyList_CheckExact(v)) return PyList_Size(v);
    if (PyTuple_CheckExact(v)) return PyTuple_Size(v);
    if (PyDict_CheckExact(v)) return PyDict_Size(v);
    return -1;
  }

  // Hands `visit` each object a list or tuple holds, or each key and value
  // of a dict, in order, while it returns true. Calls no Python code.
  template <class Visit>
  static bool each_inside(PyObject* v, Visit&& visit) {
    if (PyList_CheckExact(v)) {
      for (Py_ssize_t i = 0, n = PyList_Size(v); i < n; ++i) {
        if (!visit(PyList_GetItem(v, i))) return false;
      }
      return true;
    }
    if (PyTuple_CheckExact(v)) {
      for (Py_ssize_t i = 0, n = PyTuple_Size(v); i < n; ++i) {
        if (!visit(PyTuple_GetItem(v, i))) return false;
      }
      return true;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(v, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key) || !visit(key) || !visit(value)) return false;
    }
    return true;
  }

  // Appends `v` and what it holds; false when some of it may change unseen
  // or it nests too deep.
  bool record(PyObject* v, int depth) {
    if (unchanging(v)) {
      seen.push_back(address(v));
      return true;
    }
    const Py_ssize_t size = container_size(v);
    if (size < 0 || depth == kDepth) return false;
    const size_t at = seen.size();
    const size_t marked_before = sizes.size();
    seen.push_back(address(v) | 1);
    sizes.push_back(size);
    if (!each_inside(v, [&](PyObject* o) { return record(o, depth + 1); })) return false;
    // A tuple of what cannot change cannot change either: nothing inside it
    // was marked, so its own size is the last one recorded.
    if (PyTuple_CheckExact(v) && sizes.size() == marked_before + 1) {
      seen.resize(at + 1);
      seen[at] = address(v);
      sizes.pop_back();
    }
    return true;
  }

  // Whether `v` and what it holds are the objects recorded from `at` on.
  bool same(PyObject* v, Cursor& at) const {
    if (at.object == seen.size()) return false;
    const uintptr_t s = seen[at.object++];
    if (s == address(v)) return true;
    return s == (address(v) | 1) && same_inside(v, at);
  }

  bool same_inside(PyObject* v, Cursor& at) const {
    if (container_size(v) != sizes[at.size++]) return false;
    return each_inside(v, [&](PyObject* o) { return same(o, at); });
  }

  // Null when some value may change unseen. `pub` holds the public
  // attributes only.
  static std::unique_ptr<ConfigMemo> of(PyObject* pub) {
    auto memo = std::make_unique<ConfigMemo>();
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(pub, &pos, &name, &value)) {
      if (!PyUnicode_CheckExact(name)) return nullptr;
      memo->seen.push_back(address(name));
      if (!memo->record(value, 0)) return nullptr;
    }
    memo->held = PyList_New(0);
    if (memo->held == nullptr) throw_py();
    for (uintptr_t s : memo->seen) {
      if (PyList_Append(memo->held, reinterpret_cast<PyObject*>(s & ~uintptr_t{1})) < 0) throw_py();
    }
    return memo;
  }

  // Whether the public items of `dict` are the objects this was made from.
  // Calls no Python code, so no other thread runs meanwhile.
  bool matches(PyObject* dict) const {
    Cursor at;
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &name, &value)) {
      if (!PyUnicode_CheckExact(name)) return false;
      if (private_name(name)) continue;
      if (at.object == seen.size() || seen[at.object++] != address(name)) return false;
      if (!same(value, at)) return false;
    }
    return at.object == seen.size();
  }
};

PyFilterBridge::PyFilterBridge(FilterCapture capture, Ref object)
    : capture_(std::move(capture)), object_(object.release()), config_(capture_.config) {}

PyFilterBridge::~PyFilterBridge() { decref_later(object_); }

int PyFilterBridge::traverse(visitproc visit, void* arg) const {
  Py_VISIT(object_);
  if (memo_) Py_VISIT(memo_->held);
  return 0;
}

core::CacheKey PyFilterBridge::read_config_hash() const {
  Ref dict = instance_dict(object_);
  core::CacheKey key;
  if (memo_ && memo_->matches(dict.get())) {
    key = memo_->key;
  } else {
    Ref pub = public_attributes(dict.get());
    // Taken before the JSON is written, and kept only when the attributes
    // are still those objects after it: writing it runs Python code, which
    // lets other threads run.
    auto memo = ConfigMemo::of(pub.get());
    key = config_key(capture_.name, pub.get());
    if (memo && memo->matches(dict.get())) {
      memo->key = key;
      memo_ = std::move(memo);
    } else {
      memo_.reset();
    }
  }
  std::lock_guard lock(config_mu_);
  config_ = key;
  return key;
}

core::CacheKey PyFilterBridge::config_hash() const {
  std::lock_guard lock(config_mu_);
  return config_;
}

Result<Value> PyFilterBridge::fit(const Value& x, const std::optional<Value>& y) const {
  return with_gil([&]() -> Result<Value> {
    drain_deferred();
    try {
      return call_filter(object_, "fit", prepared().fit, x, y);
    } catch (const PyErrorSet&) {
      return py_err_to_vela();
    }
  });
}

Result<Value> PyFilterBridge::forward(const Value& x, const std::optional<Value>& state) const {
  return with_gil([&]() -> Result<Value> {
    drain_deferred();
    try {
      return call_filter(object_, "forward", prepared().forward, x, state ? *state : Value::empty());
    } catch (const PyErrorSet&) {
      return py_err_to_vela();
    }
  });
}

core::CachedForward PyFilterBridge::forward_cached(const Value& x, const Value& state) const {
  return with_gil([&]() -> core::CachedForward {
    drain_deferred();
    try {
      Ref px = value_to_py(x);
      Ref pstate;
      try {
        pstate = value_to_py(state);
      } catch (const PyErrorSet&) {
        // An interrupt (any exception that is no Exception) ends the call
        // as it would have; every other failure to load is the entry's.
        if (fatal_error_set()) return {py_err_to_vela(), {}};
        return {std::nullopt, take_exception_text()};
      }
      if (state.kind() == Value::Kind::Object && !held_pickled(pstate.get())) {
        return {std::nullopt, "a pickled state that holds a " + type_name(pstate.get())};
      }
      return {call_converted(object_, "forward", prepared().forward, px, pstate,
                             converts_to_many_rows(x) || converts_to_many_rows(state)),
              {}};
    } catch (const PyErrorSet&) {
      return {py_err_to_vela(), {}};
    }
  });
}

core::FilterMeta PyFilterBridge::meta() const {
  core::FilterMeta m;
  m.name = capture_.name;
  m.cacheable = true;
  m.differentiable = false;
  m.kind = core::FilterKind::Trainable;
  m.stream_mode = core::StreamMode::per_chunk();
  with_gil([&] {
    try {
      m.cacheable = bool_attr(object_, "_cacheable", true);
      m.differentiable = bool_attr(object_, "_differentiable", false);
      if (auto kind = text_attr(object_, "_kind"); kind && *kind == "stateless") m.kind = core::FilterKind::Stateless;
      if (auto mode = text_attr(object_, "_stream_mode")) m.stream_mode = core::StreamMode::declared(*mode);
    } catch (const PyErrorSet&) {
      // An unreadable attribute keeps its default. The meta has no way to
      // fail: an exception that ends the call is kept by the call's scope,
      // so no filter runs after it and the call ends raising it.
      (void)take_exception_text();
    }
  });
  return m;
}


core::CacheKey config_hash_of(PyObject* obj, const std::string& class_name) {
  Ref dict = instance_dict(obj);
  Ref pub = public_attributes(dict.get());
  return config_key(class_name, pub.get());
}

}  // namespace vela::python
