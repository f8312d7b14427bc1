// The only conversions between Python objects and engine values, and between
// Python exceptions and engine errors. All are called with the interpreter
// lock held and keep no state.
#pragma once

#include "python/bind.h"

#include "core/error.h"
#include "core/value.h"

namespace vela::python {

inline constexpr std::string_view kCannotConvert =
    "Cannot convert Python object to Value. Expected list, 2D list, dict, or JSON string.";

// A 2-D sequence of numbers or a sequence of numbers becomes a Tensor, a dict
// an Object (its protocol-5 pickle), a JSON text a Json value; anything else
// raises RuntimeError. Rows of unequal length raise RuntimeError as well.
core::Value py_to_value(PyObject* obj);
// A new Python object for the value; a 2-D tensor becomes a list of rows.
Ref value_to_py(const core::Value& value);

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

// The current exception as "QualifiedType: str(exc)", consumed.
std::string take_exception_text();
// The current exception as an Other error with that text, consumed.
core::VelaError py_err_to_vela();

}  // namespace vela::python
