#include "python/convert.h"

#include <bit>
#include <cstring>

#include "core/doc.h"
#include "python/capture.h"
#include "runtime/executor.h"

namespace vela::python {

using core::Value;

namespace {

// A str is never read as a sequence of characters.
bool is_sequence(PyObject* obj) { return !PyUnicode_Check(obj) && PySequence_Check(obj); }

// Visits the items of a sequence in one pass. `fn(item)` returns false to
// stop; the result is false when it did or when iterating failed (the
// exception is cleared, unless it ends the call: see clear_unless_fatal).
template <class Fn>
bool for_each_item(PyObject* seq, Fn&& fn) {
  if (PyList_CheckExact(seq)) {
    // The item is held while visited: a conversion may run code that
    // changes the list.
    for (Py_ssize_t i = 0; i < PyList_Size(seq); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(seq, i));
      if (!fn(item.get())) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(seq)) {
    const Py_ssize_t n = PyTuple_Size(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!fn(PyTuple_GetItem(seq, i))) return false;
    }
    return true;
  }
  // Held, so that nothing is leaked when `fn` throws.
  Ref iter = Ref::steal_or_null(PyObject_GetIter(seq));
  if (!iter) {
    clear_unless_fatal();
    return false;
  }
  bool ok = true;
  while (PyObject* next = PyIter_Next(iter.get())) {
    Ref item = Ref::steal(next);
    ok = fn(item.get());
    if (!ok) break;
  }
  if (PyErr_Occurred()) {
    clear_unless_fatal();
    return false;
  }
  return ok;
}

// Whether the object's type has the attribute. Interned, the name hits the
// type's lookup cache: this runs for every item that is no exact int or float.
bool type_offers(PyObject* obj, PyObject* name) {
  const int has = PyObject_HasAttrWithError(reinterpret_cast<PyObject*>(Py_TYPE(obj)), name);
  if (has < 0) clear_unless_fatal();
  return has == 1;
}

// A complex number, Python's or numpy's (a scalar, or an array of one
// element): its float conversion would drop the imaginary part.
bool is_complex(PyObject* item) {
  if (PyComplex_Check(item)) return true;
  if (!type_offers(item, prepared().complex)) return false;
  PyObject* dtype = PyObject_GetAttrString(item, "dtype");
  if (dtype == nullptr) {
    clear_unless_fatal();
    return false;
  }
  PyObject* kind = PyObject_GetAttrString(dtype, "kind");
  Py_DECREF(dtype);
  if (kind == nullptr) {
    clear_unless_fatal();
    return false;
  }
  const bool complex = PyUnicode_Check(kind) && PyUnicode_CompareWithASCIIString(kind, "c") == 0;
  Py_DECREF(kind);
  return complex;
}

bool append_number(PyObject* item, std::vector<double>& out) {
  if (PyUnicode_Check(item)) return false;
  if (!PyLong_Check(item) && !PyFloat_Check(item) && is_complex(item)) return false;
  const double v = PyFloat_AsDouble(item);
  if (v == -1.0 && PyErr_Occurred()) {
    clear_unless_fatal();
    return false;
  }
  out.push_back(v);
  return true;
}

// Appends every item of a sequence as a number; false when one is none.
// Exact floats in an exact list, the common case, are read without holding
// them: reading one runs no Python code, so the list cannot change meanwhile.
// Any other item may run code (__float__, __index__) that changes the list,
// so it is held while read, and the list's length is read again after it.
bool append_numbers(PyObject* seq, std::vector<double>& out) {
  if (!PyList_CheckExact(seq)) return for_each_item(seq, [&](PyObject* item) { return append_number(item, out); });
  Py_ssize_t n = PyList_Size(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(seq, i);
    if (Py_IS_TYPE(item, &PyFloat_Type)) {
      out.push_back(PyFloat_AsDouble(item));
      continue;
    }
    Ref held = Ref::borrow(item);
    if (!append_number(item, out)) return false;
    n = PyList_Size(seq);
  }
  return true;
}

// The length only sizes the result, and an object may claim any length: the
// reservation is capped and the vector grows past it when needed.
void reserve_for(PyObject* seq, std::vector<double>& out, size_t factor) {
  constexpr size_t kMaxReserve = size_t{1} << 24;
  const Py_ssize_t n = PyObject_Size(seq);
  if (n < 0) {
    clear_unless_fatal();
    return;
  }
  if (factor == 0) return;
  out.reserve(std::min(static_cast<size_t>(n), kMaxReserve / factor) * factor);
}

[[noreturn]] void raise_ragged(uint64_t row, uint64_t len, uint64_t first_len) {
  raise(PyExc_RuntimeError, "Cannot convert Python object to Value: row " + std::to_string(row) + " has " +
                                std::to_string(len) + " values but row 0 has " + std::to_string(first_len));
}

// ---- the fast road for numpy arrays

// numpy's array type, the base of its scalar types and `numpy.asarray`;
// none of their instances can exist before numpy is imported, and until
// then all are nullptr. Kept for the process's life.
struct NumpyTypes {
  PyObject* ndarray = nullptr;
  PyObject* generic = nullptr;
  PyObject* asarray = nullptr;
};

const NumpyTypes& numpy_types() {
  static NumpyTypes types;
  if (types.ndarray != nullptr) return types;
  Ref name = to_str("numpy");
  PyObject* numpy = PyImport_GetModule(name.get());
  if (numpy == nullptr) {
    clear_unless_fatal();
    return types;
  }
  PyObject* ndarray = PyObject_GetAttrString(numpy, "ndarray");
  PyObject* generic = ndarray != nullptr ? PyObject_GetAttrString(numpy, "generic") : nullptr;
  PyObject* asarray = generic != nullptr ? PyObject_GetAttrString(numpy, "asarray") : nullptr;
  Py_DECREF(numpy);
  if (asarray == nullptr) {
    Py_XDECREF(generic);
    Py_XDECREF(ndarray);
    clear_unless_fatal();
    return types;
  }
  types.asarray = asarray;
  types.generic = generic;
  types.ndarray = ndarray;
  return types;
}

// Only objects of the exact type qualify for the fast road (a subclass such
// as numpy.matrix iterates differently).
PyObject* ndarray_type() { return numpy_types().ndarray; }

enum class Elem : uint8_t { Bool, Signed, Unsigned, Float };

bool parse_format(const char* fmt, Py_ssize_t itemsize, Elem& elem) {
  if (fmt == nullptr) fmt = "B";
  if (*fmt == '@' || *fmt == '=' || *fmt == '<') {
    if (*fmt == '<' && std::endian::native != std::endian::little) return false;
    ++fmt;
  }
  if (fmt[0] == '\0' || fmt[1] != '\0') return false;
  const char c = fmt[0];
  if (c == '?') {
    elem = Elem::Bool;
    return itemsize == 1;
  }
  if (std::strchr("bhilqn", c)) {
    elem = Elem::Signed;
  } else if (std::strchr("BHILQN", c)) {
    elem = Elem::Unsigned;
  } else if (c == 'f' || c == 'd') {
    elem = Elem::Float;
    return itemsize == 4 || itemsize == 8;
  } else {
    return false;
  }
  return itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8;
}

template <class T>
double load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return static_cast<double>(v);
}

double read_elem(const char* p, Elem elem, Py_ssize_t size) {
  switch (elem) {
    case Elem::Bool:
      return *p != 0 ? 1.0 : 0.0;
    case Elem::Float:
      return size == 4 ? load<float>(p) : load<double>(p);
    case Elem::Signed:
      switch (size) {
        case 1: return load<int8_t>(p);
        case 2: return load<int16_t>(p);
        case 4: return load<int32_t>(p);
        default: return load<int64_t>(p);
      }
    case Elem::Unsigned:
      switch (size) {
        case 1: return load<uint8_t>(p);
        case 2: return load<uint16_t>(p);
        case 4: return load<uint32_t>(p);
        default: return load<uint64_t>(p);
      }
  }
  return 0.0;
}

// A 1-D or 2-D numeric array read straight from its buffer. The result is
// exactly what reading it as nested sequences gives: no rows means shape
// [0, 0], ints and bools become floats. Anything else takes the general road.
std::optional<Value> from_array(PyObject* obj) {
  PyObject* type = ndarray_type();
  if (type == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(obj)) != type) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) {
    clear_unless_fatal();
    return std::nullopt;
  }
  struct Release {
    Py_buffer* v;
    ~Release() {
      if (may_touch_python()) PyBuffer_Release(v);
    }
  } release{&view};
  Elem elem;
  if ((view.ndim != 1 && view.ndim != 2) || !parse_format(view.format, view.itemsize, elem)) return std::nullopt;
  const auto rows = static_cast<uint64_t>(view.shape[0]);
  if (rows == 0) return Value::tensor({}, {0, 0});
  const auto cols = view.ndim == 2 ? static_cast<uint64_t>(view.shape[1]) : 1;
  const Py_ssize_t s0 = view.strides[0];
  const Py_ssize_t s1 = view.ndim == 2 ? view.strides[1] : 0;
  std::vector<double> values;
  values.reserve(rows * cols);
  const char* base = static_cast<const char*>(view.buf);
  for (uint64_t r = 0; r < rows; ++r) {
    const char* row = base + static_cast<Py_ssize_t>(r) * s0;
    for (uint64_t c = 0; c < cols; ++c) values.push_back(read_elem(row + static_cast<Py_ssize_t>(c) * s1, elem, view.itemsize));
  }
  if (view.ndim == 1) return Value::tensor(std::move(values), {rows});
  return Value::tensor(std::move(values), {rows, cols});
}

// ---- what an object is read as

// The object as the value rule reads it: itself, or the array numpy makes of
// an object that offers one and is no numpy array, list or tuple (a data
// frame iterates its column labels, not its rows); nullptr, with no
// exception set, for what is refused: a mapping that is no dict (iterating
// gives its keys), or an object numpy makes no array of. `holder` keeps the
// array made.
PyObject* as_read(PyObject* obj, Ref& holder) {
  if (PyList_Check(obj) || PyTuple_Check(obj) || PyUnicode_Check(obj) || PyDict_Check(obj)) return obj;
  // numpy's own arrays (a masked array's masked items read as NaN) and
  // scalars (a structured array's record reads as its fields) are read as
  // they are.
  const NumpyTypes* numpy = &numpy_types();
  if (numpy->ndarray != nullptr &&
      (PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(numpy->ndarray)) ||
       PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(numpy->generic)))) {
    return obj;
  }
  if (type_offers(obj, prepared().array)) {
    if (numpy->asarray == nullptr) {
      // An array offered before anything imported numpy: it is imported now.
      Ref module = Ref::steal_or_null(PyImport_ImportModule("numpy"));
      if (!module) clear_unless_fatal();
      numpy = &numpy_types();
    }
    PyObject* array = numpy->asarray != nullptr ? call_one(numpy->asarray, obj) : nullptr;
    if (array == nullptr) clear_unless_fatal();
    holder = Ref::steal_or_null(array);
    return array;
  }
  const int is_mapping = PyObject_IsInstance(obj, prepared().mapping);
  if (is_mapping < 0) clear_unless_fatal();
  return is_mapping == 1 ? nullptr : obj;
}

// ---- the general road

// Reading 1: every item a sequence of numbers.
std::optional<Value> read_matrix(PyObject* obj) {
  std::vector<double> values;
  uint64_t rows = 0, first_len = 0;
  std::optional<std::pair<uint64_t, uint64_t>> ragged;  // (row, length)
  bool ok = for_each_item(obj, [&](PyObject* item) {
    PyObject* row = item;
    Ref array;
    if (!PyList_CheckExact(row)) {
      if (PyFloat_Check(row) || PyLong_Check(row)) return false;  // a vector's item, the common case
      row = as_read(item, array);
      if (row == nullptr || !is_sequence(row)) return false;
    }
    if (rows == 0) {
      Py_ssize_t row_len = PyObject_Size(row);
      if (row_len < 0) clear_unless_fatal();
      reserve_for(obj, values, static_cast<size_t>(std::max<Py_ssize_t>(row_len, 1)));
    }
    const size_t before = values.size();
    if (!append_numbers(row, values)) return false;
    const uint64_t len = values.size() - before;
    if (rows == 0) {
      first_len = len;
    } else if (len != first_len && !ragged) {
      ragged.emplace(rows, len);
    }
    ++rows;
    return true;
  });
  if (!ok) return std::nullopt;
  if (ragged) raise_ragged(ragged->first, ragged->second, first_len);
  if (rows == 0) return Value::tensor({}, {0, 0});
  return Value::tensor(std::move(values), {rows, first_len});
}

// Reading 2: a sequence of numbers.
std::optional<Value> read_vector(PyObject* obj) {
  std::vector<double> values;
  reserve_for(obj, values, 1);
  if (!append_numbers(obj, values)) return std::nullopt;
  const uint64_t n = values.size();
  return Value::tensor(std::move(values), {n});
}

Ref float_list(const double* values, size_t n) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  for (size_t i = 0; i < n; ++i) {
    PyObject* f = PyFloat_FromDouble(values[i]);
    if (f == nullptr) throw_py();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

// The object's protocol-5 pickle as an Object value.
Value pickled_object(PyObject* obj) {
  Ref dumps = import_attr("pickle", "dumps");
  Ref protocol = Ref::steal(PyLong_FromLong(5));
  Ref pickled = Ref::steal(PyObject_CallFunctionObjArgs(dumps.get(), obj, protocol.get(), nullptr));
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(pickled.get(), &data, &n) < 0) throw_py();
  return Value::object(std::vector<uint8_t>(data, data + n));
}

Ref bytes_of(const std::vector<uint8_t>& data) {
  return Ref::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
}

}  // namespace

Value py_to_value(PyObject* obj) {
  Ref array;
  PyObject* seq = obj;
  if (!PyList_CheckExact(obj) && !PyTuple_CheckExact(obj)) {
    seq = as_read(obj, array);
    if (seq == nullptr) raise(PyExc_RuntimeError, kCannotConvert);
  }
  if (is_sequence(seq)) {
    if (PyObject_CheckBuffer(seq)) {
      if (auto v = from_array(seq)) return std::move(*v);
    }
    if (auto v = read_matrix(seq)) return std::move(*v);
    if (auto v = read_vector(seq)) return std::move(*v);
  }
  if (PyDict_Check(obj)) return pickled_object(obj);
  if (PyUnicode_Check(obj)) {
    auto doc = core::Doc::from_json(utf8(obj));
    if (doc.ok()) return Value::json(std::move(doc).value());
  }
  raise(PyExc_RuntimeError, kCannotConvert);
}

bool held_pickled(PyObject* obj) {
  return PyDict_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || PyList_Check(obj);
}

Value filter_result_to_value(PyObject* obj) {
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) return pickled_object(obj);
  return py_to_value(obj);
}

Ref value_to_py(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Empty:
      return Ref::borrow(Py_None);
    case Value::Kind::Bytes:
      return bytes_of(value.data());
    case Value::Kind::Object:
      return unpickled(bytes_of(value.data()).get());
    case Value::Kind::Json: {
      // A join's members hold NaN and the infinities as floats, not None.
      Ref loads = import_attr("json", "loads");
      Ref text = to_str(value.doc().to_json_with_non_finite());
      return Ref::steal(call_one(loads.get(), text.get()));
    }
    case Value::Kind::Tensor:
      break;
  }
  const std::vector<double>& values = value.values();
  const std::vector<uint64_t>& shape = value.shape();
  if (shape.size() != 2) return float_list(values.data(), values.size());
  const uint64_t rows = shape[0], cols = shape[1];
  uint64_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count) || count != values.size()) {
    raise(PyExc_RuntimeError, "Cannot convert Value to Python: tensor of shape [" + std::to_string(rows) + ", " +
                                  std::to_string(cols) + "] holds " + std::to_string(values.size()) + " values");
  }
  // The row lists cannot form cycles; letting the collector scan them while
  // thousands are made costs more than building them.
  struct PauseCollector {
    int was_enabled = PyGC_Disable();
    ~PauseCollector() {
      if (was_enabled == 1 && may_touch_python()) PyGC_Enable();
    }
  } pause;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows)));
  for (uint64_t r = 0; r < rows; ++r) {
    Ref row = float_list(values.data() + r * cols, cols);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(r), row.release());
  }
  return list;
}

namespace {

// What a JSON document holds, read without recursion: a worker's may nest
// 1023 levels (MessagePack), a user's 127.
struct DocTraits {
  bool marker_key = false;  // an object with the marker key, among others or not
  bool marker = false;      // an object of the marker key alone, holding text
  bool deep = false;        // lists and objects nested more than kWorkerJsonDepth
};

DocTraits traits_of(const core::Doc& doc) {
  DocTraits t;
  std::vector<std::pair<const core::Doc*, size_t>> todo{{&doc, 0}};
  while (!todo.empty()) {
    auto [d, level] = todo.back();
    todo.pop_back();
    if (d->kind() == core::Doc::Kind::Array) {
      if (level >= kWorkerJsonDepth) t.deep = true;
      for (const core::Doc& item : d->as_array()) todo.emplace_back(&item, level + 1);
    } else if (d->kind() == core::Doc::Kind::Object) {
      if (level >= kWorkerJsonDepth) t.deep = true;
      const core::Doc::Object& members = d->as_object();
      for (const auto& [key, item] : members) {
        if (key != kPickledMarker) continue;
        t.marker_key = true;
        t.marker = t.marker || (members.size() == 1 && item.kind() == core::Doc::Kind::Str);
      }
      for (const auto& member : members) todo.emplace_back(&member.second, level + 1);
    }
  }
  return t;
}

struct Unpickler {
  Ref key = to_str(std::string(kPickledMarker));
  Ref b64decode = import_attr("base64", "b64decode");

  // The pickled object of a marker as the child writes it (the key alone,
  // holding text); nullptr for any other dict.
  Ref operator()(PyObject* dict) const {
    if (PyDict_Size(dict) != 1) return Ref();
    PyObject* text = PyDict_GetItemWithError(dict, key.get());
    if (text == nullptr) {
      if (PyErr_Occurred()) throw_py();
      return Ref();
    }
    if (!PyUnicode_Check(text)) return Ref();
    Ref data = Ref::steal(call_one(b64decode.get(), text));
    return unpickled(data.get());
  }
};

// `obj` with every marker dict, at any depth, replaced by the object it
// holds.
Ref unmark(PyObject* obj, const Unpickler& decode) {
  if (PyDict_CheckExact(obj)) {
    if (Ref inner = decode(obj)) return inner;
    Ref out = Ref::steal(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(obj, &pos, &k, &v)) {
      Ref item = unmark(v, decode);
      if (PyDict_SetItem(out.get(), k, item.get()) < 0) throw_py();
    }
    return out;
  }
  if (PyList_CheckExact(obj)) {
    const Py_ssize_t n = PyList_Size(obj);
    Ref out = Ref::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SetItem(out.get(), i, unmark(PyList_GetItem(obj, i), decode).release());
    return out;
  }
  return Ref::borrow(obj);
}

// The row count from which a converted input's rows are set aside while its
// filter runs: a few collector thresholds' worth of lists.
constexpr uint64_t kManyRows = 4096;

// Calls gc.<name>() and returns its result; NULL with the exception cleared
// when that fails (see clear_unless_fatal).
Ref call_gc(const char* name) {
  PyObject* out = PyObject_CallMethod(prepared().gc, name, nullptr);
  if (out == nullptr) clear_unless_fatal();
  return Ref::steal_or_null(out);
}

// gc.get_freeze_count(), or -1 when it cannot be read.
Py_ssize_t freeze_count() {
  Ref n = call_gc("get_freeze_count");
  if (!n) return -1;
  const Py_ssize_t v = PyLong_AsSsize_t(n.get());
  if (v == -1) clear_unless_fatal();
  return v;
}

// The document a Python value is as JSON, or nothing when it is none.
std::optional<core::Doc> json_doc_of(PyObject* obj) {
  Ref dumps = import_attr("json", "dumps");
  Ref args = Ref::steal(PyTuple_Pack(1, obj));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "allow_nan", Py_False));
  PyObject* text = PyObject_Call(dumps.get(), args.get(), kwargs.get());
  if (text == nullptr) {
    clear_unless_fatal();
    return std::nullopt;
  }
  Ref held = Ref::steal(text);
  auto doc = core::Doc::from_json(utf8(text));
  if (!doc.ok()) return std::nullopt;
  return std::move(doc).value();
}

}  // namespace

core::Result<Value> worker_result(Value value, std::string_view node) {
  if (value.kind() != Value::Kind::Json) return value;
  const bool marked = traits_of(value.doc()).marker;
  // The worker converted the filter's return already (JSON text read by
  // the module's reader); a document that holds no pickled object stays the
  // document it is.
  if (!marked && value.doc().kind() != core::Doc::Kind::Object) return value;
  return with_gil([&]() -> core::Result<Value> {
    try {
      Ref obj = value_to_py(value);
      if (marked) obj = unmark(obj.get(), Unpickler{});
      // Only JSON text gives an array that is no tensor: it stays a
      // document, as in process, once the user's objects that hold the
      // marker key are plain again.
      if (value.doc().kind() == core::Doc::Kind::Array) {
        if (auto doc = json_doc_of(obj.get())) return Value::json(std::move(*doc));
      }
      // A dict or bytes is held as its pickle, as in process; so is a
      // document that holds pickled objects, which may hold functions the
      // worker sent back by value.
      if (marked) return Value::object(returned_pickle(obj.get()));
      return pickled_object(obj.get());
    } catch (const PyErrorSet&) {
      return core::VelaError::execution(std::string(node), take_exception_text(false));
    }
  });
}

namespace {
CallScope* current_scope();
}  // namespace

bool call_aborting() {
  const CallScope* scope = current_scope();
  return scope != nullptr && scope->aborting();
}

Value value_for_worker(Value value) {
  if (value.kind() == Value::Kind::Object) {
    try {
      if (auto again = carried_by_value(value.data())) return Value::object(std::move(*again));
    } catch (const PyErrorSet&) {
      // The worker reports what it cannot load, as it would have; an
      // interrupt is kept by the call's scope, which then raises it.
      (void)take_exception_text();
      if (call_aborting()) throw PyErrorSet{};
    }
    return value;
  }
  if (value.kind() != Value::Kind::Json) return value;
  const DocTraits t = traits_of(value.doc());
  if (!t.marker_key && !t.deep) return value;
  return pickled_object(value_to_py(value).get());
}

core::Result<Value> state_for_worker(Value state) {
  if (state.kind() != Value::Kind::Object && state.kind() != Value::Kind::Json) return state;
  return with_gil([&]() -> core::Result<Value> {
    try {
      return value_for_worker(state);
    } catch (const PyErrorSet&) {
      const std::string text = take_exception_text();
      if (call_aborting()) return core::VelaError::other("interrupted: " + text);
      return state;
    }
  });
}

ObjectsAsideDuringCall::ObjectsAsideDuringCall(bool large_input) {
  if (!large_input || PyGC_IsEnabled() != 1 || freeze_count() != 0) return;
  if (!call_gc("freeze")) return;
  frozen_ = freeze_count();
  // Made after the freeze and held: a freeze during the call takes it along,
  // so the count then differs even when nothing else was made meanwhile.
  witness_ = frozen_ > 0 ? PyList_New(0) : nullptr;
  if (witness_ == nullptr) {
    clear_unless_fatal();
    call_gc("unfreeze");
    frozen_ = 0;
  }
}

ObjectsAsideDuringCall::~ObjectsAsideDuringCall() {
  if (frozen_ <= 0 || !may_touch_python()) return;
  PyObject* raised = PyErr_GetRaisedException();
  try {
    // A count that changed means the call froze or thawed objects itself;
    // thawing now would undo what it asked for.
    if (freeze_count() == frozen_) call_gc("unfreeze");
  } catch (const PyErrorSet&) {
    // An exception that ends the call goes on in place of the call's own.
    Py_XDECREF(raised);
    raised = PyErr_GetRaisedException();
  }
  Py_DECREF(witness_);
  PyErr_SetRaisedException(raised);
}

bool converts_to_many_rows(const Value& value) {
  return value.is_tensor() && value.shape().size() == 2 && value.shape()[0] >= kManyRows;
}

void raise_vela(const core::VelaError& err) { raise(PyExc_RuntimeError, err.display()); }

struct ScopeHandle {
  CallScope* scope;  // null once the scope ended
};

namespace {

thread_local CallScope* t_scope = nullptr;
// A branch thread's link to the scope of the call that started its run.
thread_local std::shared_ptr<ScopeHandle> t_adopted;

// The scope this thread's exceptions belong to. With the interpreter lock
// held: a call scope clears its handle when it ends.
CallScope* current_scope() {
  if (t_scope != nullptr) return t_scope;
  return t_adopted ? t_adopted->scope : nullptr;
}

void* capture_scope() {
  std::shared_ptr<ScopeHandle> handle = t_scope != nullptr ? t_scope->share() : t_adopted;
  return handle ? new std::shared_ptr<ScopeHandle>(std::move(handle)) : nullptr;
}
void adopt_scope(void* token) {
  if (token != nullptr) t_adopted = *static_cast<std::shared_ptr<ScopeHandle>*>(token);
}
void release_scope(void* token) { delete static_cast<std::shared_ptr<ScopeHandle>*>(token); }

// Python runs signal handlers only when asked, so a call that waits on a
// worker or on its branches asks here. What a handler raises ends the wait;
// an exception that is no Exception (KeyboardInterrupt) is kept by the
// call's scope and raised once the call has unwound. Outside a call scope
// nothing would raise it, so such a wait is left alone. The deferred
// releases are done here too: the interpreter's pending calls would wait
// for the end of the call when it waits on the main thread.
std::optional<core::VelaError> python_interrupt() {
  if (t_scope == nullptr && !t_adopted) return std::nullopt;
  return with_gil([]() -> std::optional<core::VelaError> {
    drain_deferred();
    if (current_scope() == nullptr || PyErr_CheckSignals() == 0) return std::nullopt;
    return core::VelaError::other("interrupted: " + take_exception_text());
  });
}

}  // namespace

void install_runtime_hooks() {
  runtime::set_branch_hooks({capture_scope, adopt_scope, release_scope});
  runtime::set_interrupt_poll(python_interrupt);
  // The interpreter lock is kept while a plan runs (each Python filter call
  // re-enters it at no cost) and given up only while the calling thread
  // waits: for the branch threads of a parallel step, which take it for
  // their own Python calls, or for a worker.
  runtime::set_blocking_hooks({suspend_lock, resume_lock});
}

CallScope::CallScope() : outer_(t_scope) { t_scope = this; }

CallScope::~CallScope() {
  t_scope = outer_;
  if (handle_) handle_->scope = nullptr;
  release_ref(kept_);
}

std::shared_ptr<ScopeHandle> CallScope::share() {
  if (!handle_) handle_ = std::make_shared<ScopeHandle>(this);
  return handle_;
}

void CallScope::keep(PyObject* exc) {
  if (kept_ == nullptr) kept_ = Py_NewRef(exc);
}

void CallScope::raise_kept() {
  if (kept_ == nullptr) return;
  PyErr_SetRaisedException(std::exchange(kept_, nullptr));
  throw PyErrorSet{};
}

namespace {
// Keeps `exc` in the call's scope when it ends the call.
void keep_if_ending(PyObject* exc) {
  CallScope* scope = current_scope();
  if (scope != nullptr && !PyErr_GivenExceptionMatches(exc, PyExc_Exception)) scope->keep(exc);
}

// Consumes what describing an exception raised in turn, keeping it as above.
void drop_keeping() {
  if (Ref failed = Ref::steal_or_null(PyErr_GetRaisedException())) keep_if_ending(failed.get());
}
}  // namespace

std::string take_exception_text(bool name_runtime_error) {
  Ref exc = Ref::steal_or_null(PyErr_GetRaisedException());
  if (!exc) return "SystemError: error return without exception set";
  keep_if_ending(exc.get());
  std::string text;
  if (name_runtime_error || Py_TYPE(exc.get()) != reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) {
    try {
      text = type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
    } catch (const PyErrorSet&) {
      drop_keeping();
      text = "<unknown>";
    }
    text += ": ";
  }
  // str() may run the exception's own code, which may raise in turn.
  try {
    Ref s = Ref::steal(PyObject_Str(exc.get()));
    text += utf8(s.get());
  } catch (const PyErrorSet&) {
    drop_keeping();
    text += "<exception str() failed>";
  }
  return text;
}

// Engine errors reach Python as RuntimeError, so a RuntimeError's own text
// is kept without its type: "RuntimeError: RuntimeError: ..." said it twice.
core::VelaError py_err_to_vela() { return core::VelaError::other(take_exception_text(false)); }

}  // namespace vela::python
