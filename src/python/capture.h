// What `Graph.node` takes from a user's filter object when it is added (the
// user's own modules it draws on registered for pickling by value, its
// module's source and the packages that module uses), and the pickle a
// worker is sent.
#pragma once

#include "python/bind.h"
#include "python/filter_bridge.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vela::python {

// Raises the Python exception of a failing step; source and requirements
// fall back to empty instead.
FilterCapture capture_filter(PyObject* obj);

// The object's cloudpickle bytes, as it is now: what a worker is sent.
// Raises the Python exception of a failure.
std::vector<uint8_t> pickle_filter(PyObject* obj);

// MyFilter -> my_filter, PCA -> p_c_a: "_" before every upper-case letter
// after the first character, A-Z lowered, other characters kept.
std::string snake_case(PyObject* name);

}  // namespace vela::python
