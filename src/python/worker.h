// The Python `Worker` class: turns the calling process into a worker that
// serves plans, jobs and streams until it is told to shut down.
#pragma once

#include "python/bind.h"

namespace vela::python {

// Creates the `Worker` type on first use and adds it to the module.
void register_worker(PyObject* module);

}  // namespace vela::python
