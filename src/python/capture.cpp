#include "python/capture.h"

#include <initializer_list>

namespace vela::python {

namespace {

// Registers the filter's module, and every user module it reaches, with
// cloudpickle for pickling by value, so a worker without the user's code can
// load the pickle. Standard, built-in and installed modules are left to be
// imported by reference.
constexpr const char* kRegisterDependencies = R"PY(
import sys, types, sysconfig, site, os
import cloudpickle as _cloudpickle

_stdlib = getattr(sys, "stdlib_module_names", frozenset())
_builtin = set(sys.builtin_module_names)
_never_by_value = {"vela", "cloudpickle", "numpy", "pandas", "torch", "sklearn", "scipy"}

_prefixes = []
_paths = sysconfig.get_paths()
_dirs = [_paths.get("purelib"), _paths.get("platlib")]
if hasattr(site, "getusersitepackages"):
    _dirs.append(site.getusersitepackages())
for _d in _dirs:
    if _d:
        _prefixes.append(os.path.realpath(_d) + os.sep)

def _installed(_m):
    _top = (getattr(_m, "__name__", None) or "").split(".")[0]
    if _top in _stdlib or _top in _builtin or _top in _never_by_value:
        return True
    _file = getattr(_m, "__file__", None)
    if _file is None or _file.startswith("<"):
        return True
    _real = os.path.realpath(_file)
    if any(_real.startswith(_p) for _p in _prefixes):
        return True
    return "site-packages" in _file or "dist-packages" in _file

_visited = set()

def _walk(_m):
    _name = getattr(_m, "__name__", None)
    if not _name or _name in _visited or _name == "__main__":
        return
    _visited.add(_name)
    if _installed(_m):
        return
    _cloudpickle.register_pickle_by_value(_m)
    for _v in list(vars(_m).values()):
        if isinstance(_v, types.ModuleType):
            _walk(_v)
        elif isinstance(_v, type):
            _owner = sys.modules.get(getattr(_v, "__module__", None))
            if _owner is not None and getattr(_owner, "__name__", None) not in _visited:
                _walk(_owner)

if _vela_module is not None:
    _walk(_vela_module)
)PY";

// The installed distributions that provide the packages the filter's module
// uses directly (modules it imports, and the modules of classes it imports),
// each pinned at the version installed here: "scikit-learn==1.5.2", never an
// import name, which on the package index may name someone else's project.
// A module that no distribution provides is left out, and so is this system's
// own package. `_cache` keeps the map from import names to distributions
// between calls; it is made again when a name is missing from it.
constexpr const char* kRequirements = R"PY(
import os, re, sys, types
from importlib import metadata as _md

_used = {}
if _mod is not None:
    for _v in list(vars(_mod).values()):
        if isinstance(_v, types.ModuleType):
            _m = _v
        elif isinstance(_v, type):
            _m = sys.modules.get(getattr(_v, "__module__", None) or "")
        else:
            continue
        _file = (getattr(_m, "__file__", None) or "") if _m is not None else ""
        if "site-packages" in _file:
            _used.setdefault(_m.__name__.split(".")[0], set()).add(os.path.realpath(_file))

def _providers(_top, _files):
    # Most distributions carry their package's name, and asking for one by
    # name costs far less than mapping every installed distribution; the
    # name counts only when that distribution holds the modules used.
    try:
        _dist = _md.distribution(_top)
        if _holds(_dist, _files):
            return [_dist.metadata["Name"]]
    except Exception:
        pass
    _map = _cache.get("map")
    _missed = _cache.setdefault("missed", set())
    if _map is None or (_top not in _map and _top not in _missed):
        _map = _cache["map"] = _md.packages_distributions()
        if _top not in _map:
            _missed.add(_top)
    return sorted(set(_map.get(_top, ())))

def _holds(_dist, _files):
    _root = os.path.realpath(_dist.locate_file(""))
    _listed = {os.path.normpath(str(_p)) for _p in _dist.files or ()}
    return any(os.path.relpath(_f, _root) in _listed for _f in _files)

def _owns(_name, _files):
    try:
        return _holds(_md.distribution(_name), _files)
    except Exception:
        return False

def _own_package(_name):
    return re.sub(r"[-_.]+", "-", _name).lower() == "vela"

_reqs = set()
for _top, _files in _used.items():
    if _top == "vela":
        continue
    _names = _providers(_top, _files)
    if len(_names) > 1:
        # Several distributions share a namespace package: those that hold
        # the modules used, when that can be told.
        _names = [_n for _n in _names if _owns(_n, _files)] or _names
    for _n in _names:
        if _own_package(_n):
            continue
        try:
            _reqs.add(_n + "==" + _md.version(_n))
        except Exception:
            pass
_reqs = sorted(_reqs)
)PY";

struct Binding {
  const char* name;
  PyObject* value;
};

// Runs a snippet in a fresh namespace holding only the given names (the
// interpreter adds its builtins); returns the namespace.
Ref run_snippet(const char* text, const char* filename, PyObject*& code_cache, std::initializer_list<Binding> names) {
  if (code_cache == nullptr) {
    code_cache = Py_CompileString(text, filename, Py_file_input);  // kept for the process's life
    if (code_cache == nullptr) throw_py();
  }
  Ref globals = Ref::steal(PyDict_New());
  for (const Binding& b : names) {
    if (PyDict_SetItemString(globals.get(), b.name, b.value) < 0) throw_py();
  }
  Ref result = Ref::steal(PyEval_EvalCode(code_cache, globals.get(), globals.get()));
  return globals;
}

PyObject* g_register_code = nullptr;
PyObject* g_requirements_code = nullptr;
PyObject* g_distributions_cache = nullptr;  // a dict, kept for the process's life

std::string source_of(PyObject* inspect, PyObject* target) {
  Ref getsource = Ref::steal(PyObject_GetAttrString(inspect, "getsource"));
  PyObject* src = call_one(getsource.get(), target);
  if (src == nullptr) {
    PyErr_Clear();
    return {};
  }
  Ref owned = Ref::steal(src);
  if (!PyUnicode_Check(src)) return {};
  return utf8(src);
}

std::vector<std::string> requirements_of(PyObject* module) {
  try {
    if (g_distributions_cache == nullptr) {
      g_distributions_cache = PyDict_New();
      if (g_distributions_cache == nullptr) throw_py();
    }
    Ref ns = run_snippet(kRequirements, "<vela requirements>", g_requirements_code,
                         {{"_mod", module}, {"_cache", g_distributions_cache}});
    PyObject* reqs = PyDict_GetItemString(ns.get(), "_reqs");  // borrowed
    if (reqs == nullptr || !PyList_Check(reqs)) return {};
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PyList_Size(reqs); ++i) {
      PyObject* item = PyList_GetItem(reqs, i);
      if (!PyUnicode_Check(item)) return {};
      out.push_back(utf8(item));
    }
    return out;
  } catch (const PyErrorSet&) {
    PyErr_Clear();
    return {};
  }
}

bool stateful_of(PyObject* obj) {
  PyObject* kind = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "_kind");
  if (kind == nullptr) {
    PyErr_Clear();
    return true;
  }
  Ref owned = Ref::steal(kind);
  if (!PyUnicode_Check(kind)) return true;
  const int eq = PyUnicode_CompareWithASCIIString(kind, "stateless");
  return eq != 0;
}

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_upper(uint32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
  Ref r = Ref::steal(PyObject_CallMethod(ch.get(), "isupper", nullptr));
  return r.get() == Py_True;
}

}  // namespace

std::string snake_case(PyObject* name) {
  const Py_ssize_t n = PyUnicode_GetLength(name);
  if (n < 0) throw_py();
  std::string out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_ReadChar(name, i);
    if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw_py();
    if (i > 0 && is_upper(c)) out += '_';
    append_utf8(out, (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  }
  return out;
}

FilterCapture capture_filter(PyObject* obj) {
  FilterCapture cap;
  cap.name = type_name(obj);
  cap.config_hash = config_hash_of(obj, cap.name);

  Ref cloudpickle = Ref::steal(PyImport_ImportModule("cloudpickle"));
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref getmodule = Ref::steal(PyObject_GetAttrString(inspect.get(), "getmodule"));
  Ref module = Ref::steal(call_one(getmodule.get(), type));

  run_snippet(kRegisterDependencies, "<vela dependencies>", g_register_code, {{"_vela_module", module.get()}});

  Ref dumps = Ref::steal(PyObject_GetAttrString(cloudpickle.get(), "dumps"));
  Ref pickled = Ref::steal(call_one(dumps.get(), obj));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(pickled.get(), &data, &size) < 0) throw_py();
  cap.pickled.assign(data, data + size);

  cap.source = source_of(inspect.get(), module.get() == Py_None ? type : module.get());
  cap.requirements = requirements_of(module.get());
  cap.stateful = stateful_of(obj);
  return cap;
}

}  // namespace vela::python
