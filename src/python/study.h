// The Python `Study` class: a parameter study run with a Python objective.
#pragma once

#include "python/bind.h"

namespace vela::python {

// Creates the `Study` type on first use and adds it to the module.
void register_study(PyObject* module);

}  // namespace vela::python
