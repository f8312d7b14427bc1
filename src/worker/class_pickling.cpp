#include "worker/class_pickling.h"

namespace vela::worker {

namespace {

constexpr std::string_view kProgram = R"PY(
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
    # A class made afresh. One that went with its __slots__ in the namespace
    # it is made from (see _ByValuePickler) is made with them, as in the
    # process that sent it. Its maker may refuse them there, since it makes
    # the slots itself (typing.NamedTuple's, which makes every such class
    # with the slots () of collections.namedtuple, or a metaclass of the
    # user's): the class is then made without them, as cloudpickle makes it,
    # with the slots its maker gives it.
    try:
        return make(*args)
    except Exception:
        namespace = args[3] if make is _MAKE_CLASS and len(args) > 3 else None
        if type(namespace) is not dict or "__slots__" not in namespace:
            raise
        namespace = {k: v for k, v in namespace.items() if k != "__slots__"}
        return make(*args[:3], namespace, *args[4:])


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


class _ByValuePickler(_cp_cloudpickle.Pickler):
    # A class with __slots__ that goes by value is made with them (see
    # _made): its slots then hold its instances' attributes as in the
    # process that sent it, and an instance pickled there loads here and the
    # reverse. Its slots' descriptors, which the slots make again, stay out
    # of its attributes.
    def reducer_override(self, obj):
        reduced = super().reducer_override(obj)
        if type(reduced) is tuple and len(reduced) >= 3 and reduced[0] is _MAKE_CLASS:
            slots = vars(obj).get("__slots__")
            if slots is not None:
                args = list(reduced[1])
                args[3] = dict(args[3], __slots__=slots)
                attrs, rest = reduced[2]
                attrs = {k: v for k, v in attrs.items()
                         if not (type(v) is _cp_types.MemberDescriptorType and v.__objclass__ is obj)}
                reduced = (reduced[0], tuple(args), (attrs, rest), *reduced[3:])
        return reduced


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


def _dumps_by_value(obj, protocol=None):
    buf = _cp_io.BytesIO()
    return _dumped(_ByValuePickler(buf, protocol=protocol), buf, obj)
)PY";

}  // namespace

std::string_view class_pickling_program() { return kProgram; }

}  // namespace vela::worker
