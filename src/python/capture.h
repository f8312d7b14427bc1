// What `Graph.node` takes from a user's filter object when it is added: its
// configuration hash, its cloudpickle bytes (with the user's own modules
// registered for pickling by value), its module's source and the packages
// that module uses.
#pragma once

#include "python/bind.h"
#include "python/filter_bridge.h"

#include <string>

namespace vela::python {

// Raises the Python exception of a failing step; source and requirements
// fall back to empty instead.
FilterCapture capture_filter(PyObject* obj);

// MyFilter -> my_filter, PCA -> p_c_a: "_" before every upper-case letter
// after the first character, A-Z lowered, other characters kept.
std::string snake_case(PyObject* name);

}  // namespace vela::python
