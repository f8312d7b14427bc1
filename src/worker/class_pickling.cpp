/*
 * Holds a Python program as one constant string and hands it out unchanged through
 * class_pickling_program; the C++ code does no other work with it. The program adds two ways in on
 * top of cloudpickle. _loads_keeping_classes unpickles, and for a pickle that names cloudpickle it
 * reuses a class this process already tracks under the same id, leaving that class's attributes as
 * they are. _dumps_by_value pickles with _ByValuePickler, which sends the user's modules by value
 * and replaces module-level values that cannot be pickled with objects that fail when used. That
 * pickler is rebuilt and retried round by round inside _dumps_travelling.
 */
#include "worker/class_pickling.h"

namespace vela::worker {

namespace {

// A raw string, so the Python text is kept byte for byte, including its indentation and
// backslashes. On loading, cloudpickle's class makers found by find_class are wrapped so that a
// class already tracked under the pickle's tracker id is returned as it is and skipped by
// _class_setstate. A class made afresh is built without the user's __init_subclass__ or metaclass
// hooks where the layout of its bases allows it. On dumping, _dumps_travelling runs at most
// _ROUNDS (16) rounds. A round is repeated when a failure turns up new values to leave behind,
// when a copied container turns out to be reached elsewhere, when a module is found to travel
// late, or when another thread changed a container mid-read.
constexpr std::string_view kProgram = R"PY(
import builtins as _cp_builtins
import functools as _cp_functools
import inspect as _cp_inspect
import io as _cp_io
import pickle as _cp_pickle
import types as _cp_types

import cloudpickle as _cp_cloudpickle
from cloudpickle import cloudpickle as _cp_impl

# cloudpickle rebuilds a class that travelled by value in two steps: it makes
# the class, or takes the one this process tracks under the same id (one that
# came in an earlier pickle, a filter's say, or one this process sent away
# that comes back), then sets the pickle's attributes on it. On a class this
# process has, that would replace its functions with copies whose globals
# are the pickle's own, no longer the module's that the process's other
# functions read: a class found here is left as it is, as pickle leaves a
# class it finds by name.
_SKELETONS = {}
for _cp_name in ("_make_skeleton_class", "_make_skeleton_enum"):
    _cp_make = getattr(_cp_impl, _cp_name, None)
    if _cp_make is not None:
        _SKELETONS[_cp_make] = list(_cp_inspect.signature(_cp_make).parameters).index("class_tracker_id")
_CLASS_SETSTATE = getattr(_cp_impl, "_class_setstate", None)
_MAKE_CLASS = getattr(_cp_impl, "_make_skeleton_class", None)


def _found_or_made(make, where, found, *args):
    tracker = args[where] if len(args) > where else None
    known = _cp_impl._DYNAMIC_CLASS_TRACKER_BY_ID.get(tracker) if tracker is not None else None
    if known is None:
        return _made(make, args)
    found.append(known)
    return known


def _made(make, args):
    # A class made afresh, without the user's hooks where it can be (see
    # _quietly_made). One that went with its __slots__ in the namespace it
    # is made from (see _ByValuePickler) is made with them, as in the
    # process that sent it. Its maker may refuse them there, since it makes
    # the slots itself (typing.NamedTuple's, which makes every such class
    # with the slots () of collections.namedtuple, or a metaclass of the
    # user's): the class is then made without them, as cloudpickle makes it,
    # with the slots its maker gives it. A class that cannot be made is
    # named in the error.
    make = _QUIET_MAKERS.get(make, make)
    try:
        try:
            return make(*args)
        except Exception:
            namespace = args[3] if make is _make_class_quietly and len(args) > 3 else None
            if type(namespace) is not dict or "__slots__" not in namespace:
                raise
            namespace = {k: v for k, v in namespace.items() if k != "__slots__"}
            return make(*args[:3], namespace, *args[4:])
    except Exception as e:
        raise _not_made(make, args, e) from e


def _not_made(make, args, error):
    if make is _make_class_quietly:
        where = "%s.%s" % (args[3].get("__module__"), args[1])
    else:
        where = "%s.%s" % (args[4], args[2])
    text = "cannot make the class %s here: %s: %s" % (where, type(error).__name__, error)
    try:
        return type(error)(text)
    except Exception:
        return RuntimeError(text)


# A class of the user's made again here is made without running the user's
# hooks again: its metaclass's __prepare__, __new__ and __init__ are those of
# the nearest installed class in the metaclass's MRO (type's, for a plain
# metaclass of the user's), and the __init_subclass__ of its bases is kept
# from running by a first base whose __init_subclass__ runs only an
# installed one (typing.Generic's, say), the class's own bases being set
# back once it is made. It then arrives as the user's code left it (a
# registry its bases fill holds each class once, a metaclass counting its
# classes counts them once), and one made with keywords (class Add(Op,
# name="add")), which a pickle does not keep, can be made. Installed makers
# (typing's, enum's, abc's) run as they did: they made the class what it is.
# Where the bases' layout forbids setting them back, the class is made as
# cloudpickle makes it, hooks and all.
from sys import intern as _cp_intern

_GC_FLAG = 1 << 14  # Py_TPFLAGS_HAVE_GC


def _installed(cls):
    # Whether cls is installed code (the standard library's, a package's),
    # imported by its name where it is used; the user's travels by value.
    try:
        return (cls not in _cp_impl._DYNAMIC_CLASS_TRACKER_BY_CLASS
                and _cp_impl._should_pickle_by_reference(cls))
    except Exception:
        return False


def _run_installed_init_subclass(cls, **kwargs):
    # The nearest installed __init_subclass__ past the user's, which would
    # have reached it through super().
    for k in cls.__mro__[1:]:
        hook = vars(k).get("__init_subclass__")
        if hook is not None and hook is not _QUIET_HOOK and _installed(k):
            hook.__get__(None, cls)()
            return


_QUIET_HOOK = classmethod(_run_installed_init_subclass)
# The first base where one of the bases holds more than an object does (a
# tuple, a slot, an exception's fields): the class is laid out as that one.
_QUIET = type.__new__(type, "_VelaQuiet", (), {"__slots__": (), "__init_subclass__": _QUIET_HOOK})
_QUIET_OVER = {}


def _solid(cls):
    # The class whose instances' layout cls's instances have, as type()
    # finds it to choose a class's base.
    base = _solid(cls.__base__) if cls.__base__ is not None else object
    return cls if (cls.__basicsize__, cls.__itemsize__) != (base.__basicsize__, base.__itemsize__) else base


def _shape(cls):
    return (cls.__basicsize__, cls.__itemsize__, cls.__dictoffset__, cls.__weakrefoffset__,
            cls.__flags__ & _GC_FLAG)


def _quiet_first(bases):
    # The first base to make a class of `bases` with, such that `bases` can
    # be set back; None where none is found.
    if any(_solid(b) is not object for b in bases):
        return _QUIET
    # The class is laid out as bases[0] is: the first base is laid out the
    # same, over the same installed class.
    below = bases[0]
    while below.__base__ is not None and _shape(below) == _shape(below.__base__):
        below = below.__base__
    over = below.__base__
    if over is None or not all(_installed(k) for k in (*over.__mro__, *type(over).__mro__)):
        return None
    slots = vars(below).get("__slots__")
    key = (over, slots if slots is None or type(slots) is str else tuple(slots))
    if key not in _QUIET_OVER:
        # No original bases: typing.Generic refuses a class that names it
        # without parameters.
        namespace = {"__init_subclass__": _QUIET_HOOK, "__orig_bases__": ()}
        if slots is not None:
            namespace["__slots__"] = slots
        try:
            first = type(over)("_VelaQuiet", (over,), namespace)
        except Exception:
            first = None
        # A class's __slots__ may have been set after it was made.
        _QUIET_OVER[key] = first if first is not None and _shape(first) == _shape(below) else None
    return _QUIET_OVER[key]


def _installed_maker(meta, name):
    # The nearest class in meta's MRO that is installed and defines `name`.
    for k in meta.__mro__:
        if name in vars(k) and _installed(k):
            return k
    return type


def _quietly_made(meta, name, bases, fill):
    # The class of metaclass `meta` named `name` with `bases`, its namespace
    # filled by fill(namespace), made without the user's hooks; None where it
    # runs none, or where they cannot be left out.
    users_hook = any(not _installed(k) and "__init_subclass__" in vars(k) for b in bases for k in b.__mro__)
    if not users_hook and all(_installed(k) for k in meta.__mro__):
        return None
    first = _quiet_first(bases) if users_hook else None
    if users_hook and first is None:
        return None
    made_with = bases if first is None else (first, *bases)
    namespace = vars(_installed_maker(meta, "__prepare__"))["__prepare__"].__get__(None, meta)(name, made_with)
    fill(namespace)
    made = _installed_maker(meta, "__new__").__new__(meta, name, made_with, namespace)
    if first is not None:
        try:
            made.__bases__ = bases
        except TypeError:
            return None
    if isinstance(made, meta):
        _installed_maker(meta, "__init__").__init__(made, name, bases, namespace)
    return made


def _make_class_quietly(type_constructor, name, bases, type_kwargs, class_tracker_id, extra):
    # cloudpickle's _make_skeleton_class, the user's hooks left out.
    resolved = _cp_types.resolve_bases(bases)
    meta = _cp_types._calculate_meta(type_constructor, resolved)

    def fill(namespace):
        namespace.update({_cp_intern(k): v for k, v in type_kwargs.items()})
        if resolved is not bases:
            namespace["__orig_bases__"] = bases

    made = _quietly_made(meta, name, resolved, fill)
    if made is None:
        return _MAKE_CLASS(type_constructor, name, bases, type_kwargs, class_tracker_id, extra)
    return _cp_impl._lookup_class_or_track(class_tracker_id, made)


def _make_enum_quietly(bases, name, qualname, members, module, class_tracker_id, extra):
    # cloudpickle's _make_skeleton_enum, the user's hooks left out.
    def fill(namespace):
        for member, value in members.items():
            namespace[member] = value

    made = _quietly_made(bases[-1].__class__, name, bases, fill)
    if made is None:
        return _MAKE_ENUM(bases, name, qualname, members, module, class_tracker_id, extra)
    made.__module__ = module
    made.__qualname__ = qualname
    return _cp_impl._lookup_class_or_track(class_tracker_id, made)


_MAKE_ENUM = getattr(_cp_impl, "_make_skeleton_enum", None)
_QUIET_MAKERS = {_MAKE_CLASS: _make_class_quietly, _MAKE_ENUM: _make_enum_quietly}


def _set_unless_found(found, obj, state):
    if not any(obj is cls for cls in found):
        _CLASS_SETSTATE(obj, state)
    return obj


def _guarded(obj, found):
    # What find_class gives, with cloudpickle's class steps replaced as above;
    # `found` gathers the classes found during one load.
    if obj is _CLASS_SETSTATE:
        return _cp_functools.partial(_set_unless_found, found)
    where = _SKELETONS.get(obj) if type(obj) is _cp_types.FunctionType else None
    if where is not None:
        return _cp_functools.partial(_found_or_made, obj, where, found)
    return obj


class _ClassLoader(_cp_pickle.Unpickler):
    def __init__(self, file):
        super().__init__(file)
        self.vela_found = []

    def find_class(self, module, name):
        return _guarded(super().find_class(module, name), self.vela_found)


def _loads_keeping_classes(data):
    # Only a pickle that names cloudpickle holds a class by value; any other
    # loads as pickle loads it, at its speed.
    if b"cloudpickle" not in data:
        return _cp_pickle.loads(data)
    return _ClassLoader(_cp_io.BytesIO(data)).load()


import _thread as _cp_thread
import collections as _cp_collections
import sys as _cp_sys
import threading as _cp_threading

_LRU_WRAPPER = _cp_functools._lru_cache_wrapper
_DISPATCH_CODE = _cp_functools.singledispatch(lambda arg: arg).__code__
# What singledispatch keeps on the function it makes, made anew with it.
_DISPATCH_OWN = frozenset(("register", "dispatch", "registry", "_clear_cache"))
_FUNCTION_SLOTS = ("__name__", "__qualname__", "__module__", "__doc__", "__annotations__")
_FUNCTION_SETSTATE = getattr(_cp_impl, "_function_setstate", None)
_ATOMS = frozenset((type(None), bool, int, float, complex, str, bytes))
# Values whose own reduction cannot fail: whatever fails in them fails
# further in, where the pickler meets it.
_REDUCIBLE = _ATOMS | frozenset((list, tuple, dict, set, frozenset, bytearray, _cp_types.FunctionType,
                                 _cp_types.ModuleType, _cp_types.BuiltinFunctionType))
# A lock holds no value: a module-level one is made anew where its module
# arrives, as importing the module there would make it.
_LOCKS = {type(_cp_threading.Lock()): _cp_thread.allocate_lock, type(_cp_threading.RLock()): _cp_threading.RLock}
# The containers pickle walks itself, never asking the pickler, and a copy
# of each taken at one moment (no other thread runs while it copies): a
# module-level one goes as such a copy. Any other container (a deque, an
# OrderedDict, a subclass of dict or list) goes by its reduction, whose
# items are taken so too (see _vela_items_at_once).
_SNAPSHOTS = {t: t.copy for t in (dict, list, set)}
# The iterators over a container's items that a reduction gives: read whole
# at once, before anything else runs, such a fresh one gives every item.
_LIVE_ITEMS = frozenset(type(iter(items)) for items in ({}.items(), [], _cp_collections.deque(),
                                                         _cp_collections.OrderedDict().items()))
# How many times a pickle is made again: for values found to stay behind,
# for modules found to travel, for a container changed while it was read.
_ROUNDS = 16
_ITEMS_HELD = (dict, list, _cp_collections.deque)
# What may hold a container that goes as a copy.
_NESTING = frozenset((dict, list, tuple))


def _held_once():
    # The references a container that goes as a copy has when only the one
    # place that held it holds it, counted where _vela_reached_apart counts
    # them (its copy's record, the loop's own): one held nowhere else can be
    # reached by the pickle only through that place, which went as a copy
    # or, reached elsewhere, is found there.
    held = [{}]
    instead = {0: (held[0], None)}  # noqa: F841 (held as the copy's record holds it)
    snapshots = {0: held[0]}
    for _, original in snapshots.items():
        return _cp_sys.getrefcount(original)


_HELD_ONCE = _held_once()


def _named_by_reference(obj):
    # Whether pickle names obj (its module and qualified name find it) and
    # that module is imported by its name where the pickle loads, as
    # cloudpickle tells of a function.
    found = _cp_impl._lookup_module_and_qualname(obj)
    return found is not None and not _cp_impl._is_registered_pickle_by_value(found[0])


def _dispatcher(func, impls, names, attrs):
    # A singledispatch function of the user's, made again with the same
    # registrations. Where a registered function refers back to it, this one
    # is made first, while `func` may not be filled yet: its names are set
    # from the pickle, not read from `func`.
    made = _cp_functools.singledispatch(func)
    for cls, impl in impls:
        made.register(cls, impl)
    for name, value in names.items():
        setattr(made, name, value)
    vars(made).update(attrs)
    return made


class _LeftBehind:
    # Stands for a module-level value that cannot be pickled (a thread-local,
    # a queue, a connection): the module and the functions that read it
    # travel without it, and every use of it where they arrive fails, saying
    # what it was. An attribute read fails with RuntimeError, not
    # AttributeError, which getattr's default, hasattr and isinstance would
    # answer quietly. Self-contained: it travels by value.
    __slots__ = ("_vela_what",)

    def __init__(self, name, kind, why):
        object.__setattr__(self, "_vela_what", (name, kind, why))

    def __repr__(self):
        return "<%s (%s), which cannot be pickled, left behind>" % object.__getattribute__(self, "_vela_what")[:2]

    def _vela_refuse(self, *args, **kwargs):
        raise RuntimeError("%s (%s) cannot be used here: it cannot be pickled (%s), so it stays in the process that "
                           "made it, and the module travels without it" % object.__getattribute__(self, "_vela_what"))

    def __getattribute__(self, name):
        # cloudpickle asks each global of a function it pickles for its
        # class: a pickle this program makes on this thread is told.
        if name == "__class__":
            import threading
            if getattr(threading.current_thread(), "_vela_pickling", False):
                return type(self)
        type(self)._vela_refuse(self)


for _cp_name in ("__setattr__", "__delattr__", "__dir__", "__str__", "__format__", "__bytes__",
                 "__bool__", "__hash__", "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__",
                 "__enter__", "__exit__", "__aenter__", "__aexit__", "__await__", "__iter__", "__next__",
                 "__aiter__", "__anext__", "__reversed__", "__len__", "__length_hint__", "__getitem__",
                 "__setitem__", "__delitem__", "__contains__", "__int__", "__float__", "__complex__", "__index__",
                 "__round__", "__trunc__", "__floor__", "__ceil__", "__fspath__", "__buffer__",
                 "__instancecheck__", "__subclasscheck__", "__neg__", "__pos__", "__abs__", "__invert__",
                 *(f"__{p}{op}__" for op in ("add", "sub", "mul", "matmul", "truediv", "floordiv", "mod", "divmod",
                                             "pow", "lshift", "rshift", "and", "xor", "or")
                   for p in ("", "r", "i"))):
    setattr(_LeftBehind, _cp_name, _LeftBehind._vela_refuse)


class _LeftBehindCallable(_LeftBehind):
    # Callable where the value it stands for was, and only there. Its mark
    # differs from its base's: cloudpickle leaves out of a class's pickle
    # what its base holds already.
    __slots__ = ()
    _vela_stand_in = "callable"
    __call__ = _LeftBehind._vela_refuse


_LeftBehind._vela_stand_in = "value"


def _stands_in(t):
    # Whether t is a stand-in's class: this program's, or one that came in
    # a pickle (from the other side, made again here), told by its mark. By
    # the class's own namespace: asking the class might run a metaclass's
    # code.
    return type(t) is type and "_vela_stand_in" in t.__dict__


class _Call:
    # Stands in a pickle for what calling fn(*args) makes where it loads.
    __slots__ = ("fn", "args")

    def __init__(self, fn, args):
        self.fn, self.args = fn, args


def _module_filled(module, namespace):
    # A module's namespace, its names in the order they had where it was
    # pickled: a function of the module loaded before put the names it reads
    # in first.
    held = vars(module)
    held.clear()
    held.update(namespace)


def _not_a_module(item):
    return type(item[1]) is not _cp_types.ModuleType


def _kind_of(value):
    t = type(value)
    try:
        return t.__qualname__ if t.__module__ == "builtins" else "%s.%s" % (t.__module__, t.__qualname__)
    except Exception:
        return repr(t)


def _error_text(e):
    try:
        return "%s: %s" % (type(e).__name__, e)
    except Exception:
        # An error whose own text fails: its type still tells.
        return "%s (whose text cannot be shown)" % type(e).__name__


def _changed_meanwhile(e):
    # The error that iterating a container another thread changed raises.
    return type(e) is RuntimeError and "during iteration" in _error_text(e)


def _why_not(pickler, value):
    # What stops value's own reduction (a lock's, a thread-local's, a file's
    # opened for writing, a dead weak proxy's, an object whose __class__
    # raises), or None; a failure further in is found once the pickle fails
    # (see _dumps_travelling).
    t = type(value)
    if t in _REDUCIBLE or issubclass(t, type):
        return None
    try:
        if pickler.reducer_override(value) is NotImplemented:
            reduce = pickler.dispatch_table.get(t)
            if reduce is not None:
                reduce(value)
            else:
                value.__reduce_ex__(pickler.proto)
    except Exception as e:
        return _error_text(e)
    return None


class _ByValuePickler(_cp_cloudpickle.Pickler):
    # A module of the user's that travels by value is made, and remembered,
    # before its namespace is filled, as pickle does for any object with
    # state: a package's namespace holds its submodules, and a submodule
    # that holds the package leads back to it, however the modules import
    # each other. (cloudpickle passes the namespace to the call that makes
    # the module, so the pickler went round until the recursion limit.) A
    # function of such a module that travels with it reads and writes that
    # module's namespace, as in the process that sent it; a function whose
    # module stays behind gets a namespace shared with the other functions
    # of its module in the pickle, as cloudpickle gives it. A function met
    # before its module is found to travel is pickled again once that is
    # known (see _dumps_travelling).
    #
    # A module-level value that cannot be pickled, in such a namespace or
    # among the globals a function pickled by value reads, is left behind
    # (_LeftBehind): it stops nothing until it is used where the code
    # arrives. A lock is made anew there instead. `vela_left` holds those
    # found only once a pickle failed (id: (value, why)); a trial
    # (`vela_trial` a list) stands None for every module-level value and
    # lists them instead (see _found_left). A module-level dict, list or set
    # goes as a copy taken at one moment (_vela_snapshot), unless it is in
    # `vela_whole`: the pickle reaches it elsewhere too.
    #
    # Functions under functools' lru_cache, cache and singledispatch travel
    # by value as the user's other functions do, with the same bound (an
    # empty cache) or the same registrations; pickle would name them.
    #
    # A class with __slots__ that goes by value is made with them (see
    # _made): its slots then hold its instances' attributes as in the
    # process that sent it, and an instance pickled there loads here and the
    # reverse. Its slots' descriptors, which the slots make again, stay out
    # of its attributes.
    vela_left = None
    vela_trial = None
    vela_whole = frozenset()

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # By the id of their namespaces: the modules that go by value (those
        # known from the start among them), and the namespaces of functions
        # that went with globals of their own. By id: what stands for a
        # module-level value or a module's namespace (one object each, so
        # that every place holding it holds one again), and the containers
        # that went as copies.
        self.vela_namespaces = {}
        self.vela_late, self.vela_instead, self.vela_snapshots = {}, {}, {}

    def dump(self, obj):
        # Stand-ins give their class to this thread's pickling (see
        # _LeftBehind), and to nothing else.
        thread = _cp_threading.current_thread()
        outer = getattr(thread, "_vela_pickling", False)
        thread._vela_pickling = True
        try:
            return super().dump(obj)
        finally:
            thread._vela_pickling = outer

    def reducer_override(self, obj):
        t = type(obj)
        if t is _Call:
            return obj.fn, obj.args
        if _stands_in(t):
            return t, object.__getattribute__(obj, "_vela_what")
        if t is _cp_types.ModuleType and not _cp_impl._should_pickle_by_reference(obj):
            self.vela_namespaces[id(vars(obj))] = obj
            namespace = {name: self._vela_travelling(obj.__name__, name, value)
                         for name, value in list(vars(obj).items()) if name != "__builtins__"}
            namespace["__builtins__"] = _cp_builtins
            return _cp_types.ModuleType, (obj.__name__,), namespace, None, None, _module_filled
        if t not in _SNAPSHOTS and issubclass(t, _ITEMS_HELD) and not issubclass(t, type):
            return self._vela_items_at_once(obj, t)
        if t is _LRU_WRAPPER and hasattr(obj, "cache_parameters") and not _named_by_reference(obj):
            bound = obj.cache_parameters()
            return (_LRU_WRAPPER, (obj.__wrapped__, bound["maxsize"], bound["typed"], _cp_functools._CacheInfo),
                    dict(vars(obj)))
        if t is _cp_types.FunctionType and obj.__code__ is _DISPATCH_CODE and not _named_by_reference(obj):
            registry = obj.registry
            return _dispatcher, (registry[object], [(cls, impl) for cls, impl in registry.items() if cls is not object],
                                 {name: getattr(obj, name) for name in _FUNCTION_SLOTS},
                                 {k: v for k, v in vars(obj).items() if k not in _DISPATCH_OWN})
        reduced = super().reducer_override(obj)
        if type(reduced) is not tuple:
            return reduced
        if len(reduced) == 6 and reduced[5] is _FUNCTION_SETSTATE:
            slotstate = reduced[2][1]
            owner = obj.__globals__.get("__name__") or obj.__module__
            # The modules it reads first: a module met before the functions
            # of its own that it reaches spares the pickle a second making.
            slotstate["__globals__"] = {name: self._vela_travelling(owner, name, value)
                                        for name, value in sorted(slotstate["__globals__"].items(),
                                                                  key=_not_a_module)}
            home = self._vela_home(obj)
            if home is not None:
                args = list(reduced[1])
                args[1] = self._vela_instead_of(home.__dict__, lambda: _Call(vars, (home,)))
                reduced = (reduced[0], tuple(args), *reduced[2:])
        elif len(reduced) >= 3 and reduced[0] is _MAKE_CLASS:
            slots = vars(obj).get("__slots__")
            attrs, rest = reduced[2]
            if slots is not None or "__class__" in attrs:
                args = list(reduced[1])
                if slots is not None:
                    args[3] = dict(args[3], __slots__=slots)
                    attrs = {k: v for k, v in attrs.items()
                             if not (type(v) is _cp_types.MemberDescriptorType and v.__objclass__ is obj)}
                if "__class__" in attrs:
                    # A __class__ of its own (a property, as lazy objects
                    # have) is part of the namespace the class is made
                    # from: set on the class once made, it would change
                    # the class's own class.
                    attrs = dict(attrs)
                    args[3] = dict(args[3], __class__=attrs.pop("__class__"))
                reduced = (reduced[0], tuple(args), (attrs, rest), *reduced[3:])
        return reduced

    def _vela_items_at_once(self, obj, t):
        # The reduction pickle would make of a container, with the items it
        # would read from the container as it goes taken at one moment:
        # another thread that changes it meanwhile would cut it short, or
        # fail the pickle.
        reduce = self.dispatch_table.get(t)
        reduced = reduce(obj) if reduce is not None else obj.__reduce_ex__(self.proto)
        if type(reduced) is not tuple or len(reduced) < 4:
            return reduced
        return tuple(iter(list(part)) if at in (3, 4) and type(part) in _LIVE_ITEMS else part
                     for at, part in enumerate(reduced))

    def _vela_home(self, func):
        # The module whose namespace func's globals are, when that module
        # travels by value in this pickle (met already, or known to).
        found = self.vela_namespaces.get(id(func.__globals__))
        if found is not None and vars(found) is func.__globals__:
            return found
        self.vela_late[id(func.__globals__)] = func.__globals__
        return None

    def _vela_instead_of(self, value, make):
        # What stands for value in this pickle, one object wherever it is.
        kept = self.vela_instead.get(id(value))
        if kept is None or kept[0] is not value:
            kept = self.vela_instead[id(value)] = (value, make())
        return kept[1]

    def _vela_travelling(self, owner, name, value):
        # The module-level value `owner`.`name` as it travels.
        t = type(value)
        if t in _ATOMS or _stands_in(t):
            return value
        if self.vela_trial is not None:
            self.vela_trial.append(value)
            return None
        anew = _LOCKS.get(t)
        if anew is not None:
            return self._vela_instead_of(value, lambda: _Call(anew, ()))
        # A module's own dunders (its __path__, which its __spec__ holds
        # too, its __all__) no thread changes.
        if t in _SNAPSHOTS and not (type(name) is str and name.startswith("__") and name.endswith("__")):
            return self._vela_snapshot(value)
        left = self.vela_left.get(id(value)) if self.vela_left else None
        why = left[1] if left is not None and left[0] is value else _why_not(self, value)
        if why is None:
            return value
        stand_in = _LeftBehindCallable if callable(value) else _LeftBehind
        return self._vela_instead_of(value, lambda: stand_in("%s.%s" % (owner, name), _kind_of(value), why))

    def _vela_snapshot(self, value):
        # A dict, list or set as it stands now, and the dicts and lists it
        # holds (in tuples too), each as it stood when copied: a thread that
        # changes one meanwhile neither cuts it short nor fails the pickle.
        # One copy of each wherever it stands; those in `vela_whole` go as
        # they are (see _vela_reached_apart).
        t = type(value)
        if t is tuple:
            if not set(map(type, value)) & _NESTING:
                return value
            return tuple([self._vela_snapshot(item) for item in value])
        if t not in _SNAPSHOTS or id(value) in self.vela_whole:
            return value
        kept = self.vela_instead.get(id(value))
        if kept is not None and kept[0] is value:
            return kept[1]
        copied = _SNAPSHOTS[t](value)
        self.vela_instead[id(value)] = (value, copied)
        self.vela_snapshots[id(value)] = value
        if t is dict and set(map(type, copied.values())) & _NESTING:
            for key, item in copied.items():
                copied[key] = self._vela_snapshot(item)
        elif t is list and set(map(type, copied)) & _NESTING:
            for at, item in enumerate(copied):
                copied[at] = self._vela_snapshot(item)
        return copied

    def _vela_reached_apart(self):
        # The ids of the containers that went as copies and that the pickle
        # also reached other than as a module-level value: those must go
        # whole, or they would arrive as two objects. Read before the memo
        # is cleared: a pickler given a copy of it writes a container the
        # pickle holds as a reference to it, and the rest of one (its items
        # references too, mostly) or a failure.
        apart = set()
        if not self.vela_snapshots:
            return apart
        buf = _cp_io.BytesIO()
        probe = _cp_pickle.Pickler(buf, protocol=2)
        probe.memo = self.memo
        # Adding nothing to that memo: what one container holds is found in
        # none it probes after.
        probe.fast = True
        try:
            for key, original in self.vela_snapshots.items():
                if _cp_sys.getrefcount(original) <= _HELD_ONCE:
                    continue
                start = buf.tell()
                try:
                    probe.dump(original)
                except Exception:
                    continue
                with buf.getbuffer() as view:
                    first = bytes(view[start + 2:start + 3])
                # PROTO 2, then a reference alone (BINGET or LONG_BINGET),
                # then STOP: the container itself is in the memo. (A
                # container it is not, made by a call, starts with the
                # callable, which may be.)
                if (first, buf.tell() - start) in ((b"h", 5), (b"j", 8)):
                    apart.add(key)
        finally:
            probe.clear_memo()
            buf.close()
        return apart


def _dumped(pickler, buf, obj):
    # The bytes `pickler`, which writes to `buf`, makes of obj.
    try:
        pickler.dump(obj)
        return buf.getvalue()
    finally:
        # A pickler and its bound override make a cycle: what it holds
        # (every object pickled, the bytes) goes now, not with the collector.
        pickler.clear_memo()
        buf.close()


class _Discarded:
    # Protocol 5 hands a large buffer (a numpy array's, say) over as a
    # PickleBuffer, which has no len(): nothing here reads what it gets.
    def write(self, data):
        pass


def _trial(make, value):
    # Pickles value with every module-level value in it stood in for: the
    # error that the rest of it raises (None if none), and those values.
    pickler = make(_Discarded())
    pickler.vela_trial = met = []
    try:
        pickler.dump(value)
        return None, met
    except MemoryError:
        raise
    except Exception as e:
        return e, met
    finally:
        pickler.clear_memo()


def _named(make, obj, error):
    # The error that pickling obj itself raised, naming the attribute of
    # obj (or its class) where it lies.
    where = None
    try:
        attrs = vars(obj)
    except Exception:
        attrs = None
    if type(attrs) is dict:
        for name, value in list(attrs.items()):
            if _trial(make, value)[0] is not None:
                where = "attribute %r of the %s object" % (name, type(obj).__qualname__)
                break
    if where is None and not issubclass(type(obj), type) and _trial(make, type(obj))[0] is not None:
        where = "its class %s" % type(obj).__qualname__
    if where is None:
        return error
    try:
        return type(error)("%s (in %s)" % (error, where))
    except Exception:
        return error


def _found_left(make, obj, left):
    # After a pickle of obj failed: each module-level value that obj draws
    # on is pickled on its own (the module-level values in it stood in
    # for), and those that fail are added to `left`. Whether any was added;
    # raises when obj itself, with them stood in for, cannot be pickled. A
    # value that another thread changed while it was pickled is no value
    # that cannot be.
    error, todo = _trial(make, obj)
    if error is not None and not _changed_meanwhile(error):
        named = _named(make, obj, error)
        if named is error:
            raise error
        raise named from error
    seen, found = {id(obj)}, False
    while todo:
        value = todo.pop()
        if id(value) in seen:
            continue
        seen.add(id(value))
        error, inner = _trial(make, value)
        if error is None or _changed_meanwhile(error):
            todo.extend(inner)
        elif id(value) not in left:
            left[id(value)] = (value, _error_text(error))
            found = True
    return found


def _dumps_travelling(make, obj):
    # The bytes of obj from the pickler make(file) gives, and that pickler.
    # It is made again: once a pickle failed, with the module-level values
    # found to stop it left behind; with the modules found to travel known
    # from the start (see _ByValuePickler); with the containers that went as
    # copies and are reached elsewhere too going whole; and once another
    # thread changed a container while it was read, so that such a change
    # fails nothing.
    left, whole, travelling = {}, set(), {}
    failed = None
    for _ in range(_ROUNDS):
        buf = _cp_io.BytesIO()
        pickler = make(buf)
        pickler.vela_left, pickler.vela_whole = left, whole
        pickler.vela_namespaces.update(travelling)
        try:
            pickler.dump(obj)
            apart = pickler._vela_reached_apart()
            late = [key for key in pickler.vela_late if key in pickler.vela_namespaces]
            if not apart and not late:
                return buf.getvalue(), pickler
            whole.update(apart)
            travelling.update(pickler.vela_namespaces)
        except MemoryError:
            raise
        except Exception as e:
            if not _changed_meanwhile(e) and not _found_left(make, obj, left):
                raise
            failed = e
        finally:
            # A pickler and its bound override make a cycle (see _dumped).
            pickler.clear_memo()
            pickler.vela_instead = pickler.vela_snapshots = pickler.vela_namespaces = pickler.vela_late = None
            buf.close()
    if failed is None:
        raise _cp_pickle.PicklingError("the modules a pickle reaches kept changing while it was made")
    raise failed


def _dumps_by_value(obj, protocol=None):
    return _dumps_travelling(lambda file: _ByValuePickler(file, protocol=protocol), obj)[0]
)PY";

}  // namespace

// Returns a view of a constant with static storage, so the view stays valid for the whole run of
// the program. Every call gives the same bytes without copying them, and the caller must not
// expect a terminating null.
std::string_view class_pickling_program() { return kProgram; }

}  // namespace vela::worker
