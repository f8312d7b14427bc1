// What `Graph.node` takes from a user's filter object when it is added (the
// user's own modules it draws on registered for pickling by value, its
// module's source and the packages that module uses), the pickle a worker
// is sent, and the user's objects inside values carried to a worker the same
// way.
#pragma once

#include "python/bind.h"
#include "python/filter_bridge.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vela::python {

// Raises the Python exception of a failing step; source and requirements
// fall back to empty instead.
FilterCapture capture_filter(PyObject* obj);

// The object's cloudpickle bytes, as it is now: what a worker is sent of a
// filter. Every module of the user's that they would name by reference (a
// class or function of it named as a global, the module met as a value),
// whatever holds it, is registered for pickling by value first, as the
// walk registers a filter's: read from the bytes, the object pickled again
// until they name none. Raises the Python exception of a failure.
std::vector<uint8_t> cloudpickled(PyObject* obj);

// A pickle made here (of an input, labels or a fitted state) as a worker
// that lacks the user's code can load it: when it names a class or function
// of the script or of a module of the user's own, the object it holds is
// pickled again with cloudpickle, those modules and the ones they draw on
// registered for pickling by value as a filter's are; nothing when it names
// none (the pickle goes as it is). The globals are read from the bytes; the
// pickle is loaded only when one of them travels by value (or when the bytes
// do not tell them). Raises the Python exception of a pickle whose globals
// cannot be found or that cannot be loaded or pickled again.
std::optional<std::vector<uint8_t>> carried_by_value(const std::vector<uint8_t>& pickle);

// What a worker returned (unpickled from what its child pickled with
// cloudpickle), pickled as the process holds a filter's return: with plain
// pickle, unless it holds a function the worker sent back by value (one of
// the script or of a user's module, whose name finds here the function it
// was made from, another object pickle refuses to name); then with
// cloudpickle, that function by value. Whatever else plain pickle refuses
// raises as in process.
std::vector<uint8_t> returned_pickle(PyObject* obj);

// The object a pickle (a bytes object) holds. A class the pickle holds by
// value (cloudpickle's) that this process already has, because it sent that
// class by value itself, is taken as it is here: its attributes are not set
// again from the pickle, so a value a worker returns changes none of the
// user's classes. Raises the Python exception of a failure.
Ref unpickled(PyObject* bytes);

// MyFilter -> my_filter, PCA -> p_c_a: "_" before every upper-case letter
// after the first character, A-Z lowered, other characters kept.
std::string snake_case(PyObject* name);

}  // namespace vela::python
