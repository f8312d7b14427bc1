// The extension module `_vela`: its one exported symbol builds the module
// once per process and adds the classes in their fixed order.
#include "python/bind.h"

#include "core/allocator.h"
#include "python/convert.h"
#include "python/graph.h"
#include "python/study.h"
#include "python/worker.h"
#include "worker/command.h"

namespace {

using namespace vela::python;

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "_vela",
    "",
    0,  // no per-module state
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module made by the first initialisation, and its interpreter. The
// types are process-wide, so the module lives in one interpreter only.
PyObject* g_module = nullptr;
int64_t g_interpreter = -1;

PyObject* init_module() {
  const int64_t interp = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (g_module != nullptr) {
    if (interp == g_interpreter) return Py_NewRef(g_module);
    raise(PyExc_ImportError, "_vela cannot be loaded in more than one interpreter per process");
  }
  // What the calls share is made here, before any of them can run, and
  // never on first use.
  prepare();
  // The supervisor every program a worker starts runs below is shared
  // too: a worker's start that fails then leaves no descriptor behind.
  vela::worker::prepare_supervisor();
  watch_interpreter_exit();
  // Before the threads of a driver's calls or of a served worker first
  // allocate: each would keep an arena, and the most it held, of its own.
  vela::core::bound_allocator_arenas();
  install_runtime_hooks();
  Ref module = Ref::steal(PyModule_Create(&g_def));
  // Classes in this order: Graph, Study, Worker.
  register_graph(module.get());
  register_study(module.get());
  register_worker(module.get());
  if (PyModule_AddStringConstant(module.get(), "__version__", "0.2.5") < 0) throw_py();
  g_module = Py_NewRef(module.get());
  g_interpreter = interp;
  return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit__vela(void) { return boundary<PyObject*>(nullptr, init_module); }
