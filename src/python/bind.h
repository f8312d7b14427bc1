// The binding layer between CPython (stable ABI only) and the engine: owned
// references, the interpreter lock, argument binding and conversion with the
// interpreter's own error texts, the per-instance borrow flag, heap types and
// the boundary that turns every C++ failure into a Python exception.
//
// Convention inside the module: a function that sets a Python exception
// throws PyErrorSet; the boundary of every slot and method catches it and
// returns NULL to the interpreter.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030D0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vela::python {

// ---------------------------------------------------------------- errors

// A Python exception is set; the boundary returns NULL.
struct PyErrorSet {};

// Throws PyErrorSet; a failed API call that forgot to set an exception gets
// a SystemError so NULL never reaches the interpreter without one.
[[noreturn]] void throw_py();
// Sets `type` with `message` and throws PyErrorSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// For code that falls back on a default when a Python call fails: clears the
// set exception when it is an Exception. One that is not (KeyboardInterrupt,
// SystemExit, GeneratorExit, a BaseException of the user's) ends the call as
// it would end Python code: it stays set and PyErrorSet is thrown. Nothing
// happens when no exception is set.
void clear_unless_fatal();
// Whether the set exception is one that clear_unless_fatal leaves set.
bool fatal_error_set();

// ---------------------------------------------------------------- the interpreter's exit

// Once the interpreter finalizes, no thread but the one finalizing it holds
// its lock again: 3.13 ends any other thread that asks for it by unwinding
// the thread (from inside a filter's numpy call as well as from the module's
// own waits), and 3.14 parks it. The unwinding runs this module's
// destructors on a thread without the lock, so they must leave Python alone
// there. Until the interpreter finalizes (its exit functions, those
// registered before the module's import too, and daemon threads still run
// then) every thread that holds the lock releases what it holds as usual.
// The module learns which thread finalizes from an exit function it
// registers at import: the interpreter calls it on that thread before it
// finalizes.
namespace detail {
bool on_exit_thread() noexcept;
}  // namespace detail

// Whether the interpreter finalizes or has finalized: from then on only the
// thread finalizing it may hold its lock. Safe without the lock.
inline bool interpreter_ending() noexcept { return Py_IsFinalizing() || !Py_IsInitialized(); }

// Set on a thread that the interpreter ends while finalizing: it ends such
// threads by forced unwinding when they try to take the lock back, so the
// lock is not theirs to release on the way out.
inline thread_local bool t_lock_lost = false;

// False on a thread that must leave Python objects alone for good: one the
// finalizing interpreter ends, or any thread but the one finalizing it. What
// such a thread holds is left to the ending process, never released without
// the lock.
inline bool may_touch_python() noexcept {
  if (t_lock_lost) return false;
  return !interpreter_ending() || detail::on_exit_thread();
}

// Registers the exit function; called once by the module's initialisation.
void watch_interpreter_exit();

// Py_XDECREF for destructors, which may run on a thread being ended.
inline void release_ref(PyObject* p) noexcept {
  if (p != nullptr && may_touch_python()) Py_DECREF(p);
}

// ---------------------------------------------------------------- references

// An owned (strong) reference. Every use happens with the interpreter lock
// held.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; NULL means a Python exception is set.
  static Ref steal(PyObject* p) {
    if (p == nullptr) throw_py();
    return Ref(p);
  }
  // Takes over a new reference that may be NULL without an exception.
  static Ref steal_or_null(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { release_ref(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller (a new reference, for returning).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------- texts

// The UTF-8 bytes of a str; a str that UTF-8 cannot hold (lone surrogates)
// is written with backslash escapes instead of failing.
std::string utf8(PyObject* str);
// A new str from UTF-8 text (invalid bytes replaced).
Ref to_str(std::string_view text);
// The __name__ / __qualname__ of an object's type.
std::string type_name(PyObject* obj);
std::string type_qualname(PyObject* type);
// `module.name` after importing the module.
Ref import_attr(const char* module, const char* name);

// ---------------------------------------------------------------- prepared at import

// What the module's calls share, made once by the module's initialisation
// and kept for the process's life. Nothing of it is made on first use: a
// static whose initialiser calls Python may give up the interpreter lock (an
// import, a collection that runs a finalizer) while another thread, holding
// the lock, waits for the static's guard, and both would wait for good.
struct Prepared {
  // Interned names: lookups by them hit the type's attribute cache.
  PyObject* fit = nullptr;
  PyObject* forward = nullptr;
  PyObject* complex = nullptr;  // "__complex__"
  PyObject* array = nullptr;    // "__array__"
  // collections.abc.Mapping, for mappings that are no dict.
  PyObject* mapping = nullptr;
  // The gc module: taken here, its functions run no Python code when
  // called, whatever import hooks a program sets.
  PyObject* gc = nullptr;
  // `json.JSONEncoder(sort_keys=True).encode`, which gives what
  // `json.dumps(value, sort_keys=True)` gives; making an encoder costs more
  // than most encodings.
  PyObject* sorted_json_encode = nullptr;
};
// Only read once the module is initialised (with the interpreter lock held).
const Prepared& prepared();
// Makes what `prepared()` gives; called by the module's initialisation.
void prepare();

// ---------------------------------------------------------------- interpreter lock

// The stable ABI cannot ask whether this thread holds the interpreter lock,
// so the module counts it: every entry from Python, every Gil guard and every
// deallocation marks the thread as holding it.
extern thread_local int t_lock_depth;
inline bool holds_lock() { return t_lock_depth > 0; }

// Marks a scope entered from the interpreter (which holds the lock).
class LockHeld {
 public:
  LockHeld() { ++t_lock_depth; }
  ~LockHeld() { --t_lock_depth; }
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;
};

// PyGILState_Ensure for any thread. A thread with no thread state of its
// own that comes once the interpreter finalizes never returns: the state it
// would be given may be gone already, and the process is ending.
PyGILState_STATE ensure_lock();

// Takes the interpreter lock on any thread (re-entrant).
class Gil {
 public:
  Gil() : s_(ensure_lock()) { ++t_lock_depth; }
  ~Gil() {
    --t_lock_depth;
    if (!t_lock_lost) PyGILState_Release(s_);
  }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE s_;
};

// Runs `f` holding the interpreter lock, on any thread. Every call into
// Python from a thread of ours goes through here, so a thread that the
// finalizing interpreter ends never releases a lock it no longer holds.
template <class F>
decltype(auto) with_gil(F&& f) {
  Gil gil;
  try {
    return std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    t_lock_lost = true;
    throw;
  }
}

// For a thread about to block on threads that need the lock: gives it up
// when this thread holds it and returns the token that takes it back
// (nullptr: nothing was given up).
void* suspend_lock() noexcept;
// Not noexcept: while the interpreter finalizes it ends a thread that takes
// the lock back by unwinding it, and that unwinding must pass.
void resume_lock(void* token);

// Calls `callable(arg)`; a new reference or NULL with the exception set.
inline PyObject* call_one(PyObject* callable, PyObject* arg) { return PyObject_Vectorcall(callable, &arg, 1, nullptr); }

// Drops a reference from a thread that may not hold the interpreter lock:
// the decrement happens at once when this thread holds it, otherwise as soon
// as the interpreter's main thread next checks for pending calls, or the
// module next runs with the lock held, whichever comes first.
void decref_later(PyObject* obj) noexcept;
// Performs the deferred decrements (the lock is held). Not noexcept: a
// finalizer that one of them runs may end this thread by unwinding it.
void drain_deferred();

// ---------------------------------------------------------------- borrow flag

enum class Borrow : uint8_t { None, Shared, Exclusive };

// One per instance: 0 free, n > 0 held shared n times, -1 held exclusively.
// Taken without waiting; atomic so that calls from threads running while the
// holder released the interpreter lock see it.
class BorrowFlag {
 public:
  // Raises RuntimeError "Already borrowed" / "Already mutably borrowed".
  void acquire(Borrow mode);
  void release(Borrow mode) noexcept;
  // Takes it exclusively when it is free, raising nothing; release with
  // Borrow::Exclusive.
  bool try_exclusive() noexcept {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  // Whether no call holds it. Calls take and give it back with the
  // interpreter lock held, so the answer stays while the lock does.
  bool idle() const noexcept { return state_.load(std::memory_order_acquire) == 0; }

 private:
  std::atomic<int64_t> state_{0};
};

class BorrowGuard {
 public:
  BorrowGuard(BorrowFlag& flag, Borrow mode) : flag_(flag), mode_(mode) { flag_.acquire(mode_); }
  ~BorrowGuard() { flag_.release(mode_); }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;

 private:
  BorrowFlag& flag_;
  Borrow mode_;
};

// ---------------------------------------------------------------- signatures

struct Param {
  std::string_view name;
  bool required = false;
  bool keyword_only = false;
};

struct Signature {
  // "Graph.edge()": the prefix of every binding error.
  std::string_view qualname;
  std::span<const Param> params;
  // Extra positional arguments are gathered into a tuple (`*args`).
  bool varargs = false;
};

inline constexpr size_t kMaxParams = 12;

// The arguments as the signature binds them: borrowed references, NULL for
// a parameter that was not passed.
struct Args {
  PyObject* operator[](size_t i) const { return items[i]; }
  // NULL and None both mean "absent, use the default".
  bool given(size_t i) const { return items[i] != nullptr && items[i] != Py_None; }

  PyObject* items[kMaxParams] = {};
  // The `*args` tuple (an empty tuple when none were passed).
  Ref varargs;
};

// Vectorcall form (METH_FASTCALL | METH_KEYWORDS). Raises TypeError with the
// interpreter's texts for missing, surplus, unexpected and repeated
// arguments.
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out);
// Tuple and dict form (tp_new).
void bind(const Signature& sig, PyObject* args, PyObject* kwargs, Args& out);

// ---------------------------------------------------------------- conversions

// Each raises TypeError (or OverflowError for an integer out of range).
// Text: only str and its subclasses.
std::string to_text(PyObject* obj);
// Only True and False.
bool to_bool(PyObject* obj);
// Integers and objects with an index conversion; OverflowError when negative
// or wider than 64 bits.
uint64_t to_u64(PyObject* obj);
// A sequence of str; a str itself is refused, never read as characters.
std::vector<std::string> to_text_list(PyObject* obj);

// Runs a conversion of the argument `name`: a TypeError it raises becomes
// TypeError "argument '{name}': {text}" (keeping its cause); any other
// exception passes unchanged.
[[noreturn]] void rethrow_as_argument_error(std::string_view name);
template <class Fn>
auto convert_arg(std::string_view name, PyObject* value, Fn&& fn) -> decltype(fn(value)) {
  try {
    return fn(value);
  } catch (const PyErrorSet&) {
    rethrow_as_argument_error(name);
  }
}

// The parameter `i` of `sig` converted, or nullopt when absent or None.
std::optional<std::string> opt_text_arg(const Signature& sig, const Args& a, size_t i);
std::string text_arg(const Signature& sig, const Args& a, size_t i);
// opt_text_arg for text that names a file or directory: one holding a NUL,
// where the system would end it and take a shorter path, raises ValueError
// naming the argument.
std::optional<std::string> opt_path_arg(const Signature& sig, const Args& a, size_t i);
std::optional<uint64_t> opt_u64_arg(const Signature& sig, const Args& a, size_t i);
std::optional<bool> opt_bool_arg(const Signature& sig, const Args& a, size_t i);
std::optional<std::vector<std::string>> opt_text_list_arg(const Signature& sig, const Args& a, size_t i);

// ---------------------------------------------------------------- boundary

// Sets the Python exception for a C++ failure that reached the boundary.
void set_internal_error(const char* what) noexcept;

// Runs `fn` and turns every failure into a set Python exception, returning
// `fail` then. A thread being cancelled is let through (so this is not
// noexcept: the cancellation's unwinding must pass).
template <class R, class Fn>
R boundary(R fail, Fn&& fn);

// ---------------------------------------------------------------- classes

// The layout of every instance: the object header, the borrow flag and the
// native state.
template <class State>
struct Instance {
  PyObject ob_base;
  BorrowFlag borrow;
  State* state;
};

template <class State>
Instance<State>* instance(PyObject* self) {
  return reinterpret_cast<Instance<State>*>(self);
}

// A member: bind, take the borrow flag, run. `fn(State&, const Args&)`
// returns an owned Ref (or nothing, for None).
template <class State, class Fn>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const Signature& sig, Borrow mode, Fn&& fn);
// A slot without arguments (len, repr, str): take the flag and run.
template <class State, class Fn>
auto call_slot(PyObject* self, Borrow mode, Fn&& fn);

// Constructor: bind, make the state with `make(const Args&)` (a
// unique_ptr<State>), then the instance.
template <class State, class Make>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs, const Signature& sig,
                    Make&& make);

template <class State>
void dealloc(PyObject* self) noexcept;

// A heap type: not subclassable, without an instance dictionary, immutable.
// `slots` needs no terminator; Py_tp_dealloc is added. A type with a
// Py_tp_traverse slot takes part in garbage collection; its traverse visits
// the type itself as well.
template <class State>
PyTypeObject* make_type(const char* qualified_name, std::vector<PyType_Slot> slots);

// Adds a type, made by the module's initialisation, to the module under its
// own name. The reference `type` came with is kept for the process's life:
// the types are process-wide.
void add_type(PyObject* module, const char* name, PyTypeObject* type);

// ================================================================ inline code

namespace detail {
PyTypeObject* make_type_impl(const char* qualified_name, int basicsize, std::vector<PyType_Slot> slots);
}

template <class R, class Fn>
R boundary(R fail, Fn&& fn) {
  try {
    LockHeld held;
    drain_deferred();
    return fn();
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) set_internal_error("exception lost");
  } catch (abi::__forced_unwind&) {
    // Thread cancellation must unwind; swallowing it would abort.
    t_lock_lost = true;
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_error(e.what());
  } catch (...) {
    set_internal_error("unknown failure");
  }
  return fail;
}

template <class State, class Fn>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const Signature& sig, Borrow mode, Fn&& fn) {
  return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
    Args bound;
    bind(sig, args, nargs, kwnames, bound);
    auto* inst = instance<State>(self);
    BorrowGuard guard(inst->borrow, mode);
    Ref result = fn(*inst->state, bound);
    if (!result) return Py_NewRef(Py_None);
    return result.release();
  });
}

template <class State, class Fn>
auto call_slot(PyObject* self, Borrow mode, Fn&& fn) {
  using R = decltype(fn(std::declval<State&>()));
  if constexpr (std::is_same_v<R, Ref>) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
      auto* inst = instance<State>(self);
      BorrowGuard guard(inst->borrow, mode);
      return fn(*inst->state).release();
    });
  } else {
    return boundary<R>(R(-1), [&]() -> R {
      auto* inst = instance<State>(self);
      BorrowGuard guard(inst->borrow, mode);
      return fn(*inst->state);
    });
  }
}

template <class State, class Make>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs, const Signature& sig,
                    Make&& make) {
  return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
    Args bound;
    bind(sig, args, kwargs, bound);
    std::unique_ptr<State> state = make(bound);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) throw_py();
    auto* inst = instance<State>(self);
    new (&inst->borrow) BorrowFlag();
    inst->state = state.release();
    return self;
  });
}

template <class State>
void dealloc(PyObject* self) noexcept {
  LockHeld held;
  PyTypeObject* type = Py_TYPE(self);
  if ((PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) != 0) PyObject_GC_UnTrack(self);
  auto* inst = instance<State>(self);
  delete inst->state;
  inst->borrow.~BorrowFlag();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

template <class State>
PyTypeObject* make_type(const char* qualified_name, std::vector<PyType_Slot> slots) {
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<State>)});
  return detail::make_type_impl(qualified_name, static_cast<int>(sizeof(Instance<State>)), std::move(slots));
}

}  // namespace vela::python
