// The only conversions between Python objects and engine values, and between
// Python exceptions and engine errors. All are called with the interpreter
// lock held and keep no state.
#pragma once

#include "python/bind.h"

#include <memory>

#include "core/error.h"
#include "core/value.h"
#include "worker/driver_program.h"

namespace vela::python {

using worker::kCannotConvert;

// A 2-D sequence of numbers or a sequence of numbers becomes a Tensor, a dict
// an Object (its protocol-5 pickle), a JSON text a Json value; anything else
// raises RuntimeError. Rows of unequal length raise RuntimeError as well.
core::Value py_to_value(PyObject* obj);
// A new Python object for the value; a 2-D tensor becomes a list of rows.
Ref value_to_py(const core::Value& value);
// Whether `obj` is of a kind that is ever held as its pickle (an Object
// value): a dict, bytes or a bytearray, or a list that JSON cannot carry.
bool held_pickled(PyObject* obj);
// What a filter's fit or forward returned: as py_to_value, except that bytes
// (and a bytearray) stay an Object, as a worker returns them, instead of a
// vector of their byte values.
core::Value filter_result_to_value(PyObject* obj);

using worker::kPickledMarker;
// Lists and objects nested deeper than this in a JSON document travel to a
// worker pickled: its JSON reader takes 127 levels, messages included.
inline constexpr size_t kWorkerJsonDepth = 64;
// What a worker's filter returned for `node`, as its output or fitted state.
// The worker and its child convert every return as the process converts a
// filter's (JSON text read by the module's reader, numbers as floats, the
// process's error for what it refuses); here the markers are unpickled, an
// array (only JSON text gives one) stays a document, and a dict, or another
// document holding pickled objects, is held as its pickle, as the process
// holds a dict (the user's functions that came back by value pickled by
// value: returned_pickle). Takes the interpreter lock when it needs it. Only
// for values from workers, which are trusted as the driver's own code.
core::Result<core::Value> worker_result(core::Value value, std::string_view node);
// A value as it is sent to a worker (input, labels, fitted state): an Object
// whose pickle names a class or function of the script or of the user's own
// modules, which the worker cannot import, pickled again with those carried
// by value as a filter's are (carried_by_value); a JSON document with the
// marker key in any object, or nested deeper than kWorkerJsonDepth, as the
// Object of its Python value, which the filter gets as it would in process;
// any other value, and an Object that cannot be pickled again, as it is.
// With the lock held; throws PyErrorSet when the call is interrupted
// meanwhile (its scope raises the interrupt).
core::Value value_for_worker(core::Value value);
// value_for_worker for a fitted state, called without the interpreter lock;
// fails only when the call is interrupted meanwhile.
core::Result<core::Value> state_for_worker(core::Value state);
// While a filter runs on a large converted input, the objects alive when it
// starts (that input's many rows among them) are kept out of the collector's
// passes, which would otherwise walk all of them again and again; they take
// part again once the call ends. Only when the collector is enabled and
// nothing is frozen already, so a program's own use of gc.freeze() is left
// as it is. Keeps a raised exception as it is, unless an exception that ends
// the call (see clear_unless_fatal) arises meanwhile and takes its place.
class ObjectsAsideDuringCall {
 public:
  explicit ObjectsAsideDuringCall(bool large_input);
  ~ObjectsAsideDuringCall();
  ObjectsAsideDuringCall(const ObjectsAsideDuringCall&) = delete;
  ObjectsAsideDuringCall& operator=(const ObjectsAsideDuringCall&) = delete;

 private:
  Py_ssize_t frozen_ = 0;
  PyObject* witness_ = nullptr;
};
// True for a tensor whose conversion makes many row lists.
bool converts_to_many_rows(const core::Value& value);

// Sets RuntimeError with the error's display text and throws PyErrorSet.
[[noreturn]] void raise_vela(const core::VelaError& err);
// Unwraps a result or raises its error.
template <class T>
T unwrap(core::Result<T> r) {
  if (!r.ok()) raise_vela(r.error());
  return std::move(r).value();
}
inline void unwrap(core::Status s) {
  if (!s.ok()) raise_vela(s.error());
}

// The current exception as "QualifiedType: str(exc)", consumed; without
// `name_runtime_error`, a RuntimeError (exactly) as "str(exc)" alone. One
// that is no Exception is kept by the current call scope first (see
// CallScope).
std::string take_exception_text(bool name_runtime_error = true);
// The current exception as an Other error with that text (a RuntimeError's
// without its type name), consumed.
core::VelaError py_err_to_vela();

struct ScopeHandle;

// Whether the current call's scope keeps an exception that ends it (Ctrl-C
// while a value or a filter's attribute was looked at): the call then goes
// no further, and runs no other filter.
bool call_aborting();

// Gives the runtime what it asks of its host: how a waiting thread gives up
// the interpreter lock, how branch threads reach their call's scope, and how
// a wait learns of Ctrl-C. Called by the module's initialisation, before any
// plan can run.
void install_runtime_hooks();

// A BaseException that is no Exception (KeyboardInterrupt, SystemExit and
// the like) must end the whole call it arose in and reach the caller as the
// same object, but the engine passes only error values. A CallScope spans one
// call that runs filters or trials, on its own thread and on the branch
// threads its plans start: taking the text of such an exception inside it
// keeps the exception (the first one), the error with that text ends the
// run, and the call ends by raising the kept exception again. Used with the
// interpreter lock held, which also guards the kept exception.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // True once an exception that ends the call was kept.
  bool aborting() const { return kept_ != nullptr; }
  // How the branch threads of this call's runs reach the scope: they may
  // outlive it (an interrupted call leaves them running), and the handle
  // then leads nowhere.
  std::shared_ptr<ScopeHandle> share();
  // Keeps `exc` (a new reference is taken) unless one was kept already.
  void keep(PyObject* exc);
  // Raises the kept exception in place of any set one (throws PyErrorSet);
  // does nothing when none was kept.
  void raise_kept();
  // Runs `fn`; when an exception was kept meanwhile, the call ends by raising
  // it, whether `fn` failed or not.
  template <class Fn>
  Ref run(Fn&& fn) {
    Ref result;
    try {
      result = fn();
    } catch (const PyErrorSet&) {
      raise_kept();
      throw;
    }
    raise_kept();
    return result;
  }

 private:
  PyObject* kept_ = nullptr;
  CallScope* outer_ = nullptr;
  // How branch threads reach this scope; made for the first parallel step.
  std::shared_ptr<ScopeHandle> handle_;
};

}  // namespace vela::python
