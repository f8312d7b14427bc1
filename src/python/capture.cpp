#include "python/capture.h"

#include "core/pickle_globals.h"
#include "worker/class_pickling.h"

#include <cstring>
#include <initializer_list>
#include <optional>

namespace vela::python {

namespace {

// Registers with cloudpickle, for pickling by value, every module of the
// user's own that the pickle of `_vela_roots` draws on (a filter and its
// class, or the classes and functions a value's pickle names), so that a
// worker without the user's code can load it. The walk follows what
// cloudpickle itself pickles by value: a class (from the script or a module
// of the user's), its bases and its namespace, the functions there and the
// globals their code names (nested code included), defaults and closures, a
// module reached as a value (pickled whole), containers, and the attributes
// of the filter and of other objects of the user's classes. Standard,
// built-in and installed modules are imported by reference on the worker and
// end the walk there. The walk is bounded in the objects it looks at and the
// items it takes from each container: it only spares most pickles a second
// making, since what a pickle still names is read from it after (see
// cloudpickled). `_vela_by_value` tells whether one of `_vela_modules` (those
// a pickle names) travels by value, `_vela_registered` whether this run
// registered a module that did not travel by value before.
constexpr const char* kRegisterDependencies = R"PY(
import sys, types, sysconfig, site, os
from itertools import islice as _islice
from functools import _lru_cache_wrapper as _lru_wrapper
import cloudpickle as _cloudpickle

_registered_before = len(_cloudpickle.list_registry_pickle_by_value())

_stdlib = getattr(sys, "stdlib_module_names", frozenset())
_builtin = set(sys.builtin_module_names)
_never_by_value = {"vela", "cloudpickle", "numpy", "pandas", "torch", "sklearn", "scipy"}
_atoms = (str, bytes, bytearray, int, float, complex, bool, type(None), type(Ellipsis))
_limit = 20000
_items = 64

_prefixes = None

def _site_prefixes():
    # Read once a module needs them: most values sent name only standard
    # and well-known modules.
    global _prefixes
    if _prefixes is None:
        _prefixes = []
        _paths = sysconfig.get_paths()
        _dirs = [_paths.get("purelib"), _paths.get("platlib")]
        if hasattr(site, "getusersitepackages"):
            _dirs.append(site.getusersitepackages())
        for _d in _dirs:
            if _d:
                _prefixes.append(os.path.realpath(_d) + os.sep)
    return _prefixes

def _installed(_m):
    _top = (getattr(_m, "__name__", None) or "").split(".")[0]
    if _top in _stdlib or _top in _builtin or _top in _never_by_value:
        return True
    _file = getattr(_m, "__file__", None)
    if _file is None or _file.startswith("<"):
        return True
    _real = os.path.realpath(_file)
    if any(_real.startswith(_p) for _p in _site_prefixes()):
        return True
    return "site-packages" in _file or "dist-packages" in _file

_by_value = {}

def _module_by_value(_m):
    # Whether what comes from the module travels by value, registering it
    # when it is the user's. The script's module always does.
    _name = getattr(_m, "__name__", None)
    if not isinstance(_name, str):
        return False
    if _name not in _by_value:
        if _name == "__main__":
            _by_value[_name] = True
        elif _installed(_m):
            _by_value[_name] = False
        else:
            if sys.modules.get(_name) is _m:
                _cloudpickle.register_pickle_by_value(_m)
            _by_value[_name] = True
    return _by_value[_name]

def _owner_by_value(_o):
    # A function or class whose module cannot be imported here is pickled by
    # value by cloudpickle anyway.
    _m = sys.modules.get(getattr(_o, "__module__", None) or "")
    return True if _m is None else _module_by_value(_m)

def _code_names(_code):
    _names = set(_code.co_names)
    for _c in _code.co_consts:
        if isinstance(_c, types.CodeType):
            _names |= _code_names(_c)
    return _names

def _referred(_o):
    if isinstance(_o, types.ModuleType):
        return vars(_o).values() if _module_by_value(_o) else ()
    if isinstance(_o, type):
        if not _owner_by_value(_o):
            return ()
        return [*_o.__bases__, type(_o), *vars(_o).values()]
    if isinstance(_o, types.FunctionType):
        if not _owner_by_value(_o):
            return ()
        _g = _o.__globals__
        _out = [_g[_n] for _n in _code_names(_o.__code__) if _n in _g]
        _out += _o.__defaults__ or ()
        _out += (_o.__kwdefaults__ or {}).values()
        for _cell in _o.__closure__ or ():
            try:
                _out.append(_cell.cell_contents)
            except ValueError:
                pass
        _out += vars(_o).values()
        return _out
    if isinstance(_o, _lru_wrapper):
        return [_o.__wrapped__, *vars(_o).values()]
    if isinstance(_o, (classmethod, staticmethod, types.MethodType)):
        return [_o.__func__]
    if isinstance(_o, property):
        return [_o.fget, _o.fset, _o.fdel]
    if isinstance(_o, (list, tuple, set, frozenset)):
        return _islice(_o, _items)
    if isinstance(_o, dict):
        return _islice(_o.values(), _items)
    _t = type(_o)
    if not _owner_by_value(_t):
        return [_t]
    _attrs = getattr(_o, "__dict__", None)
    return [_t, *_islice(_attrs.values(), _items)] if isinstance(_attrs, dict) else [_t]

_seen = set()
_todo = list(_vela_roots)
while _todo and len(_seen) < _limit:
    _o = _todo.pop()
    # By its type: an object's __class__ may raise (a dead weak proxy, a
    # lazy object), and such an object stops nothing here.
    if issubclass(type(_o), _atoms) or id(_o) in _seen:
        continue
    _seen.add(id(_o))
    try:
        _todo.extend(_referred(_o))
    except Exception:
        # An object that will not be looked into (a property of its own
        # that raises, say) is left to cloudpickle, which reports its own
        # failures.
        pass

# Each module is looked at (and registered when it is the user's).
_vela_by_value = any([_module_by_value(_m) for _m in _vela_modules])
_vela_registered = len(_cloudpickle.list_registry_pickle_by_value()) > _registered_before
)PY";

// What a value's pickle names, defined once for the process (the namespace
// is kept), after the text that says how classes travel in pickles (a
// worker's child runs the same): `_vela_resolve` finds the globals read from
// its bytes as the unpickler would, without loading it; `_vela_load_naming`
// loads a pickle whose names the bytes do not tell, noting every global it
// names. Each gives those objects and the modules they were named from.
// `_vela_pickle_returned` pickles what a worker returned (see
// returned_pickle); `_vela_loads` loads a pickle that names cloudpickle (see
// unpickled), `_vela_dumps` pickles an object by value (see cloudpickled).
constexpr const char* kValueNaming = R"PY(
import io, pickle, sys, types, _compat_pickle

class _NotingModules(_ByValuePickler):
    # A module met as a value (one a function pickled by value reads as a
    # global, say) goes by its name alone unless it travels by value: the
    # pickle's globals do not tell those modules, so they are noted here.
    def reducer_override(self, obj):
        if issubclass(type(obj), types.ModuleType) and _cp_impl._should_pickle_by_reference(obj):
            self.vela_modules.append(obj)
        return super().reducer_override(obj)

def _noting_modules(file):
    pickler = _NotingModules(file)
    pickler.vela_modules = []
    return pickler

def _vela_dumps(obj):
    # The bytes, and the modules they name by their name alone as values.
    data, pickler = _dumps_travelling(_noting_modules, obj)
    modules, pickler.vela_modules = pickler.vela_modules, None
    return data, modules

def _vela_loads(data):
    # unpickled() has found the pickle to name cloudpickle already.
    return _ClassLoader(io.BytesIO(data)).load()

def _vela_resolve(proto, pairs):
    found, modules = [], []
    for module, name in pairs:
        if proto < 3:
            if (module, name) in _compat_pickle.NAME_MAPPING:
                module, name = _compat_pickle.NAME_MAPPING[(module, name)]
            elif module in _compat_pickle.IMPORT_MAPPING:
                module = _compat_pickle.IMPORT_MAPPING[module]
        __import__(module, level=0)
        obj = sys.modules[module]
        for part in name.split(".") if proto >= 4 else (name,):
            obj = getattr(obj, part)
        found.append(obj)
        modules.append(sys.modules.get(module))
    return found, modules

class _Naming(_ClassLoader):
    def find_class(self, module, name):
        found = pickle.Unpickler.find_class(self, module, name)
        self.vela_named.append(found)
        self.vela_modules.append(sys.modules.get(module))
        return _guarded(found, self.vela_found)

def _vela_load_naming(data):
    unpickler = _Naming(io.BytesIO(data))
    unpickler.vela_named, unpickler.vela_modules = [], []
    obj = unpickler.load()
    return unpickler.vela_named, unpickler.vela_modules, obj

def _code_of(fn):
    # A function's code; a cached function's, that of the function it wraps.
    if type(fn) is _LRU_WRAPPER:
        fn = getattr(fn, "__wrapped__", None)
    return fn.__code__ if type(fn) is types.FunctionType else None

def _copy_of_named(fn):
    # A function the worker sent back by value: its name finds here another
    # function of the same code (the one it was made from).
    found = sys.modules.get(getattr(fn, "__module__", None) or "")
    try:
        for part in fn.__qualname__.split("."):
            found = getattr(found, part)
    except Exception:
        return False
    code = _code_of(fn)
    return found is not fn and type(found) is type(fn) and code is not None and _code_of(found) == code

class _Returned(pickle.Pickler):
    # Such a copy stands for the function it was made from, which pickle
    # would name in process; whatever else pickle refuses is refused here.
    def reducer_override(self, obj):
        if type(obj) in (types.FunctionType, _LRU_WRAPPER) and _copy_of_named(obj):
            self.vela_copies = True
            return (str, ())
        return NotImplemented

def _vela_pickle_returned(obj):
    buf = io.BytesIO()
    pickler = _Returned(buf, protocol=5)
    pickler.vela_copies = False
    data = _dumped(pickler, buf, obj)
    return _dumps_by_value(obj, protocol=5) if pickler.vela_copies else data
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
        # By their types: a value's __class__ may raise.
        if issubclass(type(_v), types.ModuleType):
            _m = _v
        elif issubclass(type(_v), type):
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

// A fresh namespace holding only the builtins, as a module's does: imports
// made from C code (an unpickler's) look for them there.
Ref namespace_with_builtins() {
  Ref ns = Ref::steal(PyDict_New());
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (PyDict_SetItemString(ns.get(), "__builtins__", builtins.get()) < 0) throw_py();
  return ns;
}

// Runs a snippet in a fresh namespace holding only the builtins and the
// given names, and returns what it left under each of `results` (null where
// it left nothing). The namespace is emptied before it goes, whether the snippet ran or raised:
// the functions a snippet defines refer back to it, and that cycle would
// keep what it holds (the filter among it) alive until the garbage
// collector happened to run.
std::vector<Ref> run_snippet(const char* text, const char* filename, PyObject*& code_cache,
                             std::initializer_list<Binding> names, std::initializer_list<const char*> results) {
  if (code_cache == nullptr) {
    code_cache = Py_CompileString(text, filename, Py_file_input);  // kept for the process's life
    if (code_cache == nullptr) throw_py();
  }
  Ref globals = namespace_with_builtins();
  struct Emptied {
    PyObject* ns;
    ~Emptied() {
      if (!may_touch_python()) return;  // a thread the exit ends leaves it be
      // What goes may run a finalizer, which must not see the snippet's
      // exception as its own.
      PyObject* raised = PyErr_GetRaisedException();
      PyDict_Clear(ns);
      PyErr_SetRaisedException(raised);
    }
  } emptied{globals.get()};
  for (const Binding& b : names) {
    if (PyDict_SetItemString(globals.get(), b.name, b.value) < 0) throw_py();
  }
  Ref ran = Ref::steal(PyEval_EvalCode(code_cache, globals.get(), globals.get()));
  std::vector<Ref> out;
  for (const char* name : results) {
    PyObject* got = nullptr;
    if (PyDict_GetItemStringRef(globals.get(), name, &got) < 0) throw_py();
    out.push_back(Ref::steal_or_null(got));
  }
  return out;
}

PyObject* g_register_code = nullptr;
PyObject* g_value_naming = nullptr;  // kValueNaming's namespace, kept for the process's life
PyObject* g_requirements_code = nullptr;
PyObject* g_distributions_cache = nullptr;  // a dict, kept for the process's life

struct Registration {
  bool by_value = false;    // one of the modules given travels by value
  bool registered = false;  // a module that did not travel by value now does
};

// Registers the user's modules that the pickle of `roots` draws on.
Registration register_by_value(PyObject* roots, PyObject* modules) {
  const std::vector<Ref> got =
      run_snippet(kRegisterDependencies, "<vela dependencies>", g_register_code,
                  {{"_vela_roots", roots}, {"_vela_modules", modules}}, {"_vela_by_value", "_vela_registered"});
  return {got[0].get() == Py_True, got[1].get() == Py_True};
}

// One of kValueNaming's functions; the snippet runs on the first call.
Ref value_naming(const char* function) {
  if (g_value_naming == nullptr) {
    const std::string text = std::string(worker::class_pickling_program()) + kValueNaming;
    Ref code = Ref::steal(Py_CompileString(text.c_str(), "<vela value>", Py_file_input));
    Ref ns = namespace_with_builtins();
    Ref ran = Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
    g_value_naming = ns.release();
  }
  PyObject* fn = nullptr;
  if (PyDict_GetItemStringRef(g_value_naming, function, &fn) <= 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, function);
    throw_py();
  }
  return Ref::steal(fn);
}

// The data of a bytes object; raises TypeError for any other.
std::vector<uint8_t> bytes_data(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) throw_py();
  return std::vector<uint8_t>(data, data + size);
}

// The globals a scan read from a pickle, found as its unpickler would find
// them: the tuple (objects, the modules they were named from).
Ref resolved(const core::PickleGlobals& scanned) {
  Ref pairs = Ref::steal(PyList_New(0));
  for (const core::PickleGlobal& g : scanned.globals) {
    // Names that are not UTF-8 fail here as they would in the unpickler.
    Ref pair = Ref::steal(Py_BuildValue("(s#s#)", g.module.data(), static_cast<Py_ssize_t>(g.module.size()),
                                        g.name.data(), static_cast<Py_ssize_t>(g.name.size())));
    if (PyList_Append(pairs.get(), pair.get()) < 0) throw_py();
  }
  Ref resolve = value_naming("_vela_resolve");
  return Ref::steal(PyObject_CallFunction(resolve.get(), "iO", scanned.protocol, pairs.get()));
}

std::string source_of(PyObject* inspect, PyObject* target) {
  Ref getsource = Ref::steal(PyObject_GetAttrString(inspect, "getsource"));
  PyObject* src = call_one(getsource.get(), target);
  if (src == nullptr) {
    clear_unless_fatal();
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
    const std::vector<Ref> got = run_snippet(kRequirements, "<vela requirements>", g_requirements_code,
                                             {{"_mod", module}, {"_cache", g_distributions_cache}}, {"_reqs"});
    PyObject* reqs = got[0].get();
    if (reqs == nullptr || !PyList_Check(reqs)) return {};
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PyList_Size(reqs); ++i) {
      PyObject* item = PyList_GetItem(reqs, i);
      if (!PyUnicode_Check(item)) return {};
      out.push_back(utf8(item));
    }
    return out;
  } catch (const PyErrorSet&) {
    // Listing them is a courtesy: a failure lists none, but Ctrl-C while
    // the installed packages are read ends the call.
    clear_unless_fatal();
    return {};
  }
}

bool stateful_of(PyObject* obj) {
  PyObject* kind = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "_kind");
  if (kind == nullptr) {
    clear_unless_fatal();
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

std::vector<uint8_t> cloudpickled(PyObject* obj) {
  // Whatever holds a value of the user's module (an enum member, a partial,
  // an item past the walk's limits), the pickle names that module's class or
  // function, or the module itself, by reference, which a worker cannot
  // import: such a module is registered and the object pickled again, until
  // its pickle names none. Each round registers a module more; most pickles
  // need one, their modules registered by the walk. A value whose pickle
  // makes a module anew each time would go on for ever: the rounds are
  // bounded far past what a project's modules need.
  constexpr int kRounds = 64;
  const Ref dumps = value_naming("_vela_dumps");
  for (int round = 1;; ++round) {
    if (round > kRounds) {
      Ref error = import_attr("pickle", "PicklingError");
      PyErr_Format(error.get(),
                   "cannot pickle the %s object by value: after %d rounds its pickle still named a module of the "
                   "user's that the round before had not (does pickling it make a new module each time?)",
                   type_name(obj).c_str(), kRounds);
      throw_py();
    }
    Ref made = Ref::steal(call_one(dumps.get(), obj));
    PyObject* bytes = nullptr;
    PyObject* met = nullptr;  // modules named as values
    if (!PyArg_ParseTuple(made.get(), "O!O!", &PyBytes_Type, &bytes, &PyList_Type, &met)) throw_py();
    std::vector<uint8_t> data = bytes_data(bytes);
    // Where the bytes do not tell their globals, the walk's registrations
    // stand: a filter is not loaded here to learn them.
    const std::optional<core::PickleGlobals> scanned = core::pickle_globals(data);
    if (!scanned) return data;
    Ref found = resolved(*scanned);
    PyObject* named = nullptr;
    PyObject* modules = nullptr;
    if (!PyArg_ParseTuple(found.get(), "O!O!", &PyList_Type, &named, &PyList_Type, &modules)) throw_py();
    Ref roots = Ref::steal(PySequence_Concat(named, met));
    Ref all_modules = Ref::steal(PySequence_Concat(modules, met));
    if (!register_by_value(roots.get(), all_modules.get()).registered) return data;
  }
}

std::optional<std::vector<uint8_t>> carried_by_value(const std::vector<uint8_t>& pickle) {
  // Read from the bytes: the pickle is loaded only when what it names
  // travels by value.
  const std::optional<core::PickleGlobals> scanned = core::pickle_globals(pickle);
  // Plain data (numbers, text, lists and dicts of them) names no global.
  if (scanned && scanned->globals.empty()) return std::nullopt;
  // Made only for a load: a large state is not copied to be sent as it is.
  auto bytes = [&] {
    return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(pickle.data()),
                                                static_cast<Py_ssize_t>(pickle.size())));
  };
  // The globals named and their modules, and the object when it had to be
  // loaded to find them.
  Ref found = scanned ? resolved(*scanned)
                      : Ref::steal(call_one(value_naming("_vela_load_naming").get(), bytes().get()));
  PyObject* named = nullptr;
  PyObject* modules = nullptr;
  PyObject* loaded = nullptr;  // borrowed from `found`
  if (!PyArg_ParseTuple(found.get(), "O!O!|O", &PyList_Type, &named, &PyList_Type, &modules, &loaded)) throw_py();
  if (PyList_Size(named) <= 0 || !register_by_value(named, modules).by_value) return std::nullopt;
  if (loaded != nullptr) return cloudpickled(loaded);
  Ref obj = unpickled(bytes().get());
  return cloudpickled(obj.get());
}

Ref unpickled(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) throw_py();
  // Only a pickle that names cloudpickle holds a class by value; any other
  // loads as pickle loads it, at its speed.
  constexpr std::string_view kCloudpickle = "cloudpickle";
  if (memmem(data, static_cast<size_t>(size), kCloudpickle.data(), kCloudpickle.size()) == nullptr) {
    Ref loads = import_attr("pickle", "loads");
    return Ref::steal(call_one(loads.get(), bytes));
  }
  return Ref::steal(call_one(value_naming("_vela_loads").get(), bytes));
}

std::vector<uint8_t> returned_pickle(PyObject* obj) {
  return bytes_data(Ref::steal(call_one(value_naming("_vela_pickle_returned").get(), obj)).get());
}

FilterCapture capture_filter(PyObject* obj) {
  FilterCapture cap;
  cap.name = type_name(obj);
  // Read here to refuse at once an object that could never be fitted, and
  // again at each fit; pickled only to refuse one that could never be sent,
  // and again at each send.
  cap.config = config_hash_of(obj, cap.name);

  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref getmodule = Ref::steal(PyObject_GetAttrString(inspect.get(), "getmodule"));
  Ref module = Ref::steal(call_one(getmodule.get(), type));

  Ref roots = Ref::steal(PyTuple_Pack(2, obj, type));
  Ref none = Ref::steal(PyTuple_New(0));
  (void)register_by_value(roots.get(), none.get());
  (void)cloudpickled(obj);

  cap.source = source_of(inspect.get(), module.get() == Py_None ? type : module.get());
  cap.requirements = requirements_of(module.get());
  cap.stateful = stateful_of(obj);
  return cap;
}

}  // namespace vela::python
