#include "python/bind.h"

#include <unistd.h>

#include <mutex>
#include <thread>
#include <stdexcept>

namespace vela::python {

// ---------------------------------------------------------------- errors

void throw_py() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw PyErrorSet{};
}

void raise(PyObject* type, std::string_view message) {
  Ref text = to_str(message);
  PyErr_SetObject(type, text.get());
  throw PyErrorSet{};
}

bool fatal_error_set() { return PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception); }

void clear_unless_fatal() {
  if (fatal_error_set()) throw PyErrorSet{};
  PyErr_Clear();
}

void set_internal_error(const char* what) noexcept {
  std::string text = "internal error: ";
  text += what;
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (s == nullptr) return;  // MemoryError is set
  PyErr_SetObject(PyExc_RuntimeError, s);
  Py_DECREF(s);
}

// ---------------------------------------------------------------- texts

std::string utf8(PyObject* str) {
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(str, &n)) return std::string(p, static_cast<size_t>(n));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_py();
  PyErr_Clear();
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
  char* data = nullptr;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &n) < 0) throw_py();
  return std::string(data, static_cast<size_t>(n));
}

Ref to_str(std::string_view text) {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

std::string type_name(PyObject* obj) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  return utf8(name.get());
}

std::string type_qualname(PyObject* type) {
  Ref name = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
  return utf8(name.get());
}

Ref import_attr(const char* module, const char* name) {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  return Ref::steal(PyObject_GetAttrString(mod.get(), name));
}

// ---------------------------------------------------------------- prepared at import

namespace {

Prepared g_prepared;
// Set by the exit function the module registers (see note_exit).
std::atomic<bool> g_exit_noted{false};
// Whether the module lives in the main interpreter, the only one whose
// pending calls reach it; read without the lock.
std::atomic<bool> g_in_main_interpreter{false};

PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw_py();
  return s;
}

PyObject* sorted_json_encode() {
  Ref encoder_type = import_attr("json", "JSONEncoder");
  Ref kwargs = Ref::steal(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "sort_keys", Py_True) < 0) throw_py();
  Ref no_args = Ref::steal(PyTuple_New(0));
  Ref encoder = Ref::steal(PyObject_Call(encoder_type.get(), no_args.get(), kwargs.get()));
  return Ref::steal(PyObject_GetAttrString(encoder.get(), "encode")).release();
}

}  // namespace

const Prepared& prepared() { return g_prepared; }

void prepare() {
  // A failed import leaves nothing half made for the next one to trust.
  Prepared made;
  made.fit = interned("fit");
  made.forward = interned("forward");
  made.complex = interned("__complex__");
  made.array = interned("__array__");
  made.mapping = import_attr("collections.abc", "Mapping").release();
  made.gc = Ref::steal(PyImport_ImportModule("gc")).release();
  made.sorted_json_encode = sorted_json_encode();
  g_prepared = made;
  g_in_main_interpreter.store(PyInterpreterState_GetID(PyInterpreterState_Get()) == 0);
}

// ---------------------------------------------------------------- deferred decrements

namespace {
// Leaked on purpose: nothing may touch Python objects from static
// destructors after the interpreter is gone.
std::mutex& deferred_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<PyObject*>& deferred_list() {
  static auto* list = new std::vector<PyObject*>;
  return *list;
}
std::atomic<bool> g_deferred_pending{false};
// Whether the interpreter holds a drain of ours among its pending calls that
// has not begun yet (guarded by deferred_mu): one per batch is enough.
bool g_drain_queued = false;

int drain_pending(void*) {
  {
    std::lock_guard lock(deferred_mu());
    g_drain_queued = false;
  }
  LockHeld held;
  if (may_touch_python()) drain_deferred();
  return 0;
}

// Asks the interpreter to drain the list on its main thread at its next
// check, so that a release waits for no call into the module. Pending calls
// reach the main interpreter only, and a finalizing one runs none and may be
// gone: none is asked for once the exit has begun (a thread seeing the
// interpreter still there could ask just as it goes), and what is left then
// waits for the module's next call or the process's end. When its queue is
// full, the next deferred release asks again, and every call into the
// module drains; nothing leaves the list meanwhile.
void queue_drain() noexcept {
  if (g_in_main_interpreter.load() && !g_exit_noted.load(std::memory_order_acquire) && !interpreter_ending() &&
      Py_AddPendingCall(drain_pending, nullptr) == 0) {
    return;
  }
  std::lock_guard lock(deferred_mu());
  g_drain_queued = false;
}
}  // namespace

void decref_later(PyObject* obj) noexcept {
  if (obj == nullptr || !may_touch_python()) return;
  if (holds_lock()) {
    Py_DECREF(obj);
    return;
  }
  bool ask = false;
  try {
    std::lock_guard lock(deferred_mu());
    deferred_list().push_back(obj);
    g_deferred_pending.store(true, std::memory_order_release);
    ask = !std::exchange(g_drain_queued, true);
  } catch (...) {
    // Out of memory: leaking the reference is the only safe choice.
  }
  if (ask) queue_drain();
}

void drain_deferred() {
  if (!g_deferred_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objs;
  {
    std::lock_guard lock(deferred_mu());
    objs.swap(deferred_list());
    g_deferred_pending.store(false, std::memory_order_release);
  }
  for (PyObject* o : objs) Py_DECREF(o);
}

// ---------------------------------------------------------------- lock depth

PyGILState_STATE ensure_lock() {
  // Finalizing, the interpreter ends the threads it knows when they take the
  // lock; a thread of ours that has no state yet would be given one from an
  // interpreter that may already be freed, so it waits for the exit instead.
  if (!Py_IsInitialized() && PyGILState_GetThisThreadState() == nullptr) {
    for (;;) ::pause();
  }
  try {
    return PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    t_lock_lost = true;
    throw;
  }
}

thread_local int t_lock_depth = 0;

namespace {
thread_local int t_suspended_depth = 0;
}

void* suspend_lock() noexcept {
  if (!holds_lock()) return nullptr;
  t_suspended_depth = t_lock_depth;
  t_lock_depth = 0;
  return PyEval_SaveThread();
}

void resume_lock(void* token) {
  // A thread being ended must not try again: a second ending while it
  // unwinds would abort the process.
  if (token == nullptr || t_lock_lost) return;
  try {
    PyEval_RestoreThread(static_cast<PyThreadState*>(token));
  } catch (abi::__forced_unwind&) {
    t_lock_lost = true;
    throw;
  }
  t_lock_depth = t_suspended_depth;
}

// ---------------------------------------------------------------- the interpreter's exit

namespace detail {
namespace {
// Written by the exit function (with the lock held, before the interpreter
// finalizes); read only after g_exit_noted is seen set.
std::thread::id g_exit_thread;
}  // namespace
bool on_exit_thread() noexcept {
  return python::g_exit_noted.load(std::memory_order_acquire) && std::this_thread::get_id() == g_exit_thread;
}
}  // namespace detail

namespace {
PyObject* note_exit(PyObject*, PyObject*) {
  detail::g_exit_thread = std::this_thread::get_id();
  g_exit_noted.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}
PyMethodDef g_note_exit_def = {"_vela_exit", note_exit, METH_NOARGS, nullptr};
}  // namespace

void watch_interpreter_exit() {
  Ref fn = Ref::steal(PyCFunction_NewEx(&g_note_exit_def, nullptr, nullptr));
  Ref reg = import_attr("atexit", "register");
  Ref::steal(call_one(reg.get(), fn.get()));  // gives back `fn`
}

// ---------------------------------------------------------------- borrow flag

void BorrowFlag::acquire(Borrow mode) {
  switch (mode) {
    case Borrow::None:
      return;
    case Borrow::Exclusive: {
      int64_t expected = 0;
      if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
        raise(PyExc_RuntimeError, "Already borrowed");
      }
      return;
    }
    case Borrow::Shared: {
      int64_t v = state_.load(std::memory_order_relaxed);
      do {
        if (v < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
      } while (!state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed));
      return;
    }
  }
}

void BorrowFlag::release(Borrow mode) noexcept {
  switch (mode) {
    case Borrow::None:
      return;
    case Borrow::Exclusive:
      state_.store(0, std::memory_order_release);
      return;
    case Borrow::Shared:
      state_.fetch_sub(1, std::memory_order_release);
      return;
  }
}

// ---------------------------------------------------------------- binding

namespace {

// 'a' / 'a' and 'b' / 'a', 'b', and 'c' (the interpreter's own form).
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

[[noreturn]] void type_error(const Signature& sig, std::string_view rest) {
  std::string text(sig.qualname);
  text += " ";
  text += rest;
  raise(PyExc_TypeError, text);
}

void bind_impl(const Signature& sig, PyObject* const* pos, Py_ssize_t npos, PyObject* const* kwnames,
               PyObject* const* kwvalues, Py_ssize_t nkw, Args& out) {
  if (sig.params.size() > kMaxParams) throw std::logic_error("too many parameters in a signature");
  std::vector<size_t> positional;
  size_t min_positional = 0;
  for (size_t i = 0; i < sig.params.size(); ++i) {
    if (sig.params[i].keyword_only) continue;
    positional.push_back(i);
    if (sig.params[i].required) min_positional = positional.size();
  }
  const auto n = static_cast<size_t>(npos);
  if (n > positional.size() && !sig.varargs) {
    std::string text = "takes ";
    if (min_positional == positional.size()) {
      text += std::to_string(positional.size());
    } else {
      text += "from " + std::to_string(min_positional) + " to " + std::to_string(positional.size());
    }
    text += " positional arguments but " + std::to_string(n) + (n == 1 ? " was" : " were") + " given";
    type_error(sig, text);
  }
  const size_t direct = std::min(n, positional.size());
  for (size_t k = 0; k < direct; ++k) out.items[positional[k]] = pos[k];
  if (sig.varargs) {
    out.varargs = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n - direct)));
    for (size_t k = direct; k < n; ++k) {
      PyTuple_SetItem(out.varargs.get(), static_cast<Py_ssize_t>(k - direct), Py_NewRef(pos[k]));
    }
  }
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (!PyUnicode_Check(kwnames[k])) type_error(sig, "keywords must be strings");
    const std::string name = utf8(kwnames[k]);
    size_t idx = sig.params.size();
    for (size_t i = 0; i < sig.params.size(); ++i) {
      if (sig.params[i].name == name) {
        idx = i;
        break;
      }
    }
    if (idx == sig.params.size()) type_error(sig, "got an unexpected keyword argument '" + name + "'");
    if (out.items[idx] != nullptr) type_error(sig, "got multiple values for argument '" + name + "'");
    out.items[idx] = kwvalues[k];
  }
  for (bool keyword_only : {false, true}) {
    std::vector<std::string_view> missing;
    for (size_t i = 0; i < sig.params.size(); ++i) {
      const Param& p = sig.params[i];
      if (p.keyword_only == keyword_only && p.required && out.items[i] == nullptr) missing.push_back(p.name);
    }
    if (missing.empty()) continue;
    std::string text = "missing " + std::to_string(missing.size()) + " required " +
                       (keyword_only ? "keyword argument" : "positional argument") +
                       (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing);
    type_error(sig, text);
  }
}

}  // namespace

void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out) {
  const Py_ssize_t npos = PyVectorcall_NARGS(nargs);
  std::vector<PyObject*> names;
  Py_ssize_t nkw = 0;
  if (kwnames != nullptr) {
    nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) names.push_back(PyTuple_GetItem(kwnames, k));
  }
  bind_impl(sig, args, npos, names.data(), args + npos, nkw, out);
}

void bind(const Signature& sig, PyObject* args, PyObject* kwargs, Args& out) {
  std::vector<PyObject*> pos;
  const Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  for (Py_ssize_t k = 0; k < npos; ++k) pos.push_back(PyTuple_GetItem(args, k));
  std::vector<PyObject*> names, values;
  if (kwargs != nullptr) {
    Py_ssize_t it = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &it, &key, &value)) {
      names.push_back(key);
      values.push_back(value);
    }
  }
  bind_impl(sig, pos.data(), npos, names.data(), values.data(), static_cast<Py_ssize_t>(names.size()), out);
}

// ---------------------------------------------------------------- conversions

namespace {
[[noreturn]] void cannot_convert(PyObject* obj, std::string_view expected) {
  raise(PyExc_TypeError, "'" + type_name(obj) + "' object cannot be converted to '" + std::string(expected) + "'");
}
}  // namespace

std::string to_text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) cannot_convert(obj, "str");
  return utf8(obj);
}

bool to_bool(PyObject* obj) {
  if (!PyBool_Check(obj)) cannot_convert(obj, "bool");
  return obj == Py_True;
}

uint64_t to_u64(PyObject* obj) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_py();
  return static_cast<uint64_t>(v);
}

std::vector<std::string> to_text_list(PyObject* obj) {
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "'str' object cannot be converted to a list of 'str'");
  if (!PySequence_Check(obj)) cannot_convert(obj, "Sequence");
  Ref iter = Ref::steal(PyObject_GetIter(obj));
  std::vector<std::string> out;
  while (Ref item = Ref::steal_or_null(PyIter_Next(iter.get()))) out.push_back(to_text(item.get()));
  if (PyErr_Occurred()) throw_py();
  return out;
}

void rethrow_as_argument_error(std::string_view name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_py();
  Ref old = Ref::steal(PyErr_GetRaisedException());
  Ref old_text = Ref::steal(PyObject_Str(old.get()));
  std::string text = "argument '" + std::string(name) + "': " + utf8(old_text.get());
  Ref msg = to_str(text);
  Ref fresh = Ref::steal(call_one(PyExc_TypeError, msg.get()));
  if (PyObject* cause = PyException_GetCause(old.get())) PyException_SetCause(fresh.get(), cause);
  PyErr_SetRaisedException(fresh.release());
  throw PyErrorSet{};
}

std::optional<std::string> opt_text_arg(const Signature& sig, const Args& a, size_t i) {
  if (!a.given(i)) return std::nullopt;
  return convert_arg(sig.params[i].name, a[i], to_text);
}

std::string text_arg(const Signature& sig, const Args& a, size_t i) {
  return convert_arg(sig.params[i].name, a[i], to_text);
}

std::optional<std::string> opt_path_arg(const Signature& sig, const Args& a, size_t i) {
  std::optional<std::string> path = opt_text_arg(sig, a, i);
  if (path && path->find('\0') != std::string::npos)
    raise(PyExc_ValueError, "argument '" + std::string(sig.params[i].name) + "': embedded null character in path");
  return path;
}

std::optional<uint64_t> opt_u64_arg(const Signature& sig, const Args& a, size_t i) {
  if (!a.given(i)) return std::nullopt;
  return convert_arg(sig.params[i].name, a[i], to_u64);
}

std::optional<bool> opt_bool_arg(const Signature& sig, const Args& a, size_t i) {
  if (!a.given(i)) return std::nullopt;
  return convert_arg(sig.params[i].name, a[i], to_bool);
}

std::optional<std::vector<std::string>> opt_text_list_arg(const Signature& sig, const Args& a, size_t i) {
  if (!a.given(i)) return std::nullopt;
  return convert_arg(sig.params[i].name, a[i], to_text_list);
}

// ---------------------------------------------------------------- classes

namespace detail {
PyTypeObject* make_type_impl(const char* qualified_name, int basicsize, std::vector<PyType_Slot> slots) {
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  for (const PyType_Slot& s : slots)
    if (s.slot == Py_tp_traverse) flags |= Py_TPFLAGS_HAVE_GC;
  slots.push_back({0, nullptr});
  PyType_Spec spec{qualified_name, basicsize, 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) throw_py();
  return reinterpret_cast<PyTypeObject*>(type);
}
}  // namespace detail

void add_type(PyObject* module, const char* name, PyTypeObject* type) {
  if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) < 0) throw_py();
}

}  // namespace vela::python
