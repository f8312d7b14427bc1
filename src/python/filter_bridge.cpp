#include "python/filter_bridge.h"

#include <atomic>

#include "python/convert.h"

namespace vela::python {

using core::Result;
using core::Value;
using core::VelaError;

namespace {

// Interned names, made once and kept for the process's life.
PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw_py();
  return s;
}

// Calls object.<method>(a, b); a raised exception becomes
// "Python {method}() error: {type}: {text}".
Result<Value> call_filter(PyObject* object, const char* method, PyObject* method_name, const Value& a,
                          const std::optional<Value>& b) {
  Ref pa, pb;
  try {
    pa = value_to_py(a);
    pb = b ? value_to_py(*b) : Ref::borrow(Py_None);
  } catch (const PyErrorSet&) {
    return py_err_to_vela();
  }
  PyObject* result = nullptr;
  {
    ObjectsAsideDuringCall aside(converts_to_many_rows(a) || (b && converts_to_many_rows(*b)));
    result = PyObject_CallMethodObjArgs(object, method_name, pa.get(), pb.get(), nullptr);
  }
  if (result == nullptr) {
    return VelaError::other(std::string("Python ") + method + "() error: " + take_exception_text());
  }
  Ref owned = Ref::steal(result);
  try {
    return filter_result_to_value(owned.get());
  } catch (const PyErrorSet&) {
    return py_err_to_vela();
  }
}

// A Python bool or a numpy boolean scalar; anything else (0 and 1 included)
// gives nullopt.
std::optional<bool> as_bool(PyObject* v) {
  if (PyBool_Check(v)) return v == Py_True;
  PyObject* name = PyType_GetFullyQualifiedName(Py_TYPE(v));
  if (name == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref owned = Ref::steal(name);
  const std::string n = utf8(name);
  if (n != "numpy.bool" && n != "numpy.bool_") return std::nullopt;
  const int truth = PyObject_IsTrue(v);
  if (truth < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return truth == 1;
}

// The attribute, or NULL (exception swallowed) when reading it fails.
Ref attr_or_null(PyObject* obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj, name);
  if (v == nullptr) PyErr_Clear();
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

}  // namespace

PyFilterBridge::PyFilterBridge(FilterCapture capture, Ref object)
    : capture_(std::move(capture)), object_(object.release()) {}

PyFilterBridge::~PyFilterBridge() { decref_later(object_); }

core::CacheKey PyFilterBridge::current_config_hash() const { return config_hash_of(object_, capture_.name); }

core::CacheKey PyFilterBridge::config_hash() const {
  return with_gil([&] {
    try {
      return current_config_hash();
    } catch (const PyErrorSet&) {
      PyErr_Clear();
      // A key of its own each time: nothing is found under it, and nothing
      // stored under it is ever taken for another configuration. The fit
      // reads the configuration itself and raises.
      static std::atomic<uint64_t> unreadable{0};
      return core::CacheKey::from_parts({capture_.name, "unreadable configuration", std::to_string(unreadable++)});
    }
  });
}

Result<Value> PyFilterBridge::fit(const Value& x, const std::optional<Value>& y) const {
  return with_gil([&]() -> Result<Value> {
    drain_deferred();
    try {
      static PyObject* const name = interned("fit");
      return call_filter(object_, "fit", name, x, y);
    } catch (const PyErrorSet&) {
      return py_err_to_vela();
    }
  });
}

Result<Value> PyFilterBridge::forward(const Value& x, const std::optional<Value>& state) const {
  return with_gil([&]() -> Result<Value> {
    drain_deferred();
    try {
      static PyObject* const name = interned("forward");
      return call_filter(object_, "forward", name, x, state ? *state : Value::empty());
    } catch (const PyErrorSet&) {
      return py_err_to_vela();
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
      PyErr_Clear();  // an unreadable attribute keeps its default
    }
  });
  return m;
}

namespace {

// `json.dumps(value, sort_keys=True)` gives what this encoder's `encode`
// gives; made once, since making an encoder costs more than most encodings.
PyObject* sorted_json_encode() {
  Ref encoder_type = import_attr("json", "JSONEncoder");
  Ref kwargs = Ref::steal(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "sort_keys", Py_True) < 0) throw_py();
  Ref no_args = Ref::steal(PyTuple_New(0));
  Ref encoder = Ref::steal(PyObject_Call(encoder_type.get(), no_args.get(), kwargs.get()));
  return Ref::steal(PyObject_GetAttrString(encoder.get(), "encode")).release();  // kept for the process's life
}

}  // namespace

core::CacheKey config_hash_of(PyObject* obj, const std::string& class_name) {
  Ref dict = Ref::steal(PyObject_GetAttrString(obj, "__dict__"));
  if (!PyDict_Check(dict.get())) {
    raise(PyExc_TypeError, "'" + type_name(dict.get()) + "' object cannot be converted to 'dict'");
  }
  Ref pub = Ref::steal(PyDict_New());
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict.get(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) (void)to_text(key);  // raises the conversion's TypeError
    if (PyUnicode_GetLength(key) > 0 && PyUnicode_ReadChar(key, 0) == '_') continue;
    if (PyDict_SetItem(pub.get(), key, value) < 0) throw_py();
  }
  static PyObject* const encode = sorted_json_encode();
  Ref text = Ref::steal(call_one(encode, pub.get()));
  Py_ssize_t n = 0;
  const char* config = PyUnicode_Check(text.get()) ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  if (config == nullptr) throw_py();
  return core::CacheKey::from_parts({class_name, std::string_view(config, static_cast<size_t>(n))});
}

}  // namespace vela::python
