#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030D0000
#endif
#include <Python.h>

namespace {

int vela_exec(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", "0.2.5");
}

PyModuleDef_Slot vela_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(vela_exec)},
    {0, nullptr},
};

PyModuleDef vela_module = {
    PyModuleDef_HEAD_INIT,
    "_vela",
    "Native core of the vela dataflow engine.",
    0,
    nullptr,
    vela_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__vela(void) { return PyModuleDef_Init(&vela_module); }
