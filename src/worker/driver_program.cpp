/*
 * Assembles the Python program that a worker's child interpreter runs to host filters, joining
 * kHead, class_pickling_program() and kBody into one text the first time it is asked for. The
 * program reads JSON commands from a private copy of its standard input, each optionally followed
 * by raw doubles, and runs each through the COMMANDS table. It writes one reply line per command
 * on a private copy of its standard output, or two lines for FORWARD_CHAIN. kBody uses helpers it
 * does not define itself, such as _loads_keeping_classes and _dumps_by_value, so the order of the
 * three parts matters.
 */
#include "worker/driver_program.h"

#include <string>

#include "worker/class_pickling.h"

namespace vela::worker {

namespace {

// Kept as plain Python so it reads and diffs like any other source file. The
// program is this head, then the text that says how classes travel in
// pickles (shared with the module), then the rest.
constexpr std::string_view kHead = R"PY(
import os

# Descriptors that the worker left inheritable (a listening socket, another
# child's pipe) would otherwise stay open for as long as this process lives.
os.closerange(3, os.sysconf("SC_OPEN_MAX"))

from array import array
import base64
import gc
from collections import deque
from collections.abc import Mapping
import io
from itertools import chain, compress
import json
import math
import operator
import sys
import types
)PY";

// Each reply is made by _written, which tries three forms in turn: a raw line for large float
// vectors or matrices, then plain JSON (orjson when present), and finally the exact form, where
// what JSON cannot carry is pickled into markers and numbers may still go raw. _line_sent clears
// the _floats_only and _shallow_reply caches after every line, so they never outlive one reply.
// _tensor may freeze the collector for a large input, and main unfreezes it after each reply.
// While a chain waits for its rest, main queues later FORWARD_CHAIN commands in held, keeping them
// in the order they arrived.
constexpr std::string_view kBody = R"PY(
# The standard json module spends most of a large tensor's time formatting and
# parsing floats; orjson, where the interpreter has it, does the same work
# many times faster. Whatever it refuses goes the standard way.
try:
    import orjson
    # Types the json module cannot write are refused here too, so a reply
    # does not depend on which writer the interpreter has.
    _ORJSON_OPTIONS = (orjson.OPT_PASSTHROUGH_DATACLASS | orjson.OPT_PASSTHROUGH_DATETIME
                       | orjson.OPT_PASSTHROUGH_SUBCLASS)
except ImportError:
    orjson = None

# Replies travel on a private copy of the original standard output. Standard
# output itself (fd 1 and sys.stdout) goes to standard error for the life of
# the process, so nothing that filter code prints can be taken for a reply.
# os.dup makes a descriptor that programs started by filters do not inherit.
_replies = os.fdopen(os.dup(1), "wb")
os.dup2(2, 1)
sys.stdout = sys.stderr
# Commands come the same way, on a private copy of the original standard
# input, which becomes empty: a filter that reads standard input (input(),
# breakpoint()) meets its end at once instead of taking the worker's
# commands and waiting for ever.
_commands = os.dup(0)
_empty = os.open(os.devnull, os.O_RDONLY)
os.dup2(_empty, 0)
os.close(_empty)

filters = {}

# The worker's log level (VELA_LOG; info when unset or unknown): the lines
# this program writes are the worker's, with their time, level and source.
_LOG_LEVELS = ("error", "warn", "info", "debug", "trace")
_log_level = os.environ.get("VELA_LOG", "").strip().lower() or "info"
_LOG_INFO = _log_level in _LOG_LEVELS[2:] or (_log_level not in _LOG_LEVELS and _log_level != "off")


def _log_info(message):
    if not _LOG_INFO:
        return
    import datetime
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    sys.stderr.write("%s  INFO vela::worker::driver_program: %s\n" % (now, message))
    sys.stderr.flush()

# What the driver itself loaded; MODULES reports what came after.
_AT_START = set(sys.modules)

# Modules that the latest plans of this interpreter used, named after the
# program by a worker that starts this child ahead of its plan: loaded now,
# while no plan waits, so that the plan finds them loaded. One that fails to
# load is left to the plan, which then fails as it would have.
for _name in sys.argv[1:]:
    try:
        __import__(_name)
    except BaseException:
        pass
del sys.argv[1:]
# The worker knows what it named: MODULES leaves out what loaded with them.
_AT_START.update(sys.modules)

# A command member (or an element of a member's list)
# {"type":"Tensor","data":{"raw":n,"shape":[...]}} has its n numbers after
# the command line as native doubles, in member order, then a newline: the
# worker sends large tensors so, and a large vector or matrix of finite
# floats goes back the same way ("raw_result"). Parsing and formatting them
# as text would be most of the exchange. NaN and the infinities have no text
# form: tensors and results holding one always travel so, whatever their size.
_RAW_MIN = 4096

_MARKER = "__pickle_b64__"
_MARKER_BYTES = _MARKER.encode()

# Lists and dicts nested deeper than this in a value travel pickled: the
# worker's JSON reader takes at most 127 levels, replies and messages
# included.
_DEPTH = 64


class _Marked(dict):
    # A marker this program wrote: its own type, so that encoding a reply
    # again never pickles it a second time.
    __slots__ = ()


def _is_marker(obj):
    # A marker as this program writes it: a dict of the marker key alone,
    # holding text. A dict of the user's that holds the key travels pickled
    # (see _encode_member), so it never reads as one.
    return type(obj) is dict and len(obj) == 1 and type(obj.get(_MARKER)) is str


def _torch():
    try:
        import torch
    except ImportError:
        return None
    return torch


def _b64(data):
    return base64.b64encode(data).decode("ascii")


def _unpickle_marker(obj):
    return _loads_keeping_classes(base64.b64decode(obj[_MARKER]))


def _unmark(obj):
    # A JSON document may hold values that travelled pickled (a fitted state
    # that JSON cannot hold comes back that way); the filter gets them back
    # as the objects they were.
    if isinstance(obj, dict):
        if _is_marker(obj):
            return _unpickle_marker(obj)
        return {k: _unmark(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [_unmark(v) for v in obj]
    return obj


def _tensor(data):
    # The same lists the module hands a filter in process: a 2-D tensor is a
    # list of rows, any other a flat list. Numbers that came raw are an array.
    values = data.get("values", [])
    raw = type(values) is array
    shape = data.get("shape")
    if isinstance(shape, list) and len(shape) == 2:
        rows, cols = shape
        if rows * cols != len(values):
            raise ValueError(
                "Cannot convert Value to Python: tensor of shape [%d, %d] holds %d values"
                % (rows, cols, len(values)))
        if rows and cols:
            # Rows cut by zip: about twice as fast as slicing each row.
            if len(values) < _RAW_MIN:
                return list(map(list, zip(*[iter(values)] * cols)))
            # Collections started by a large input's many rows would each
            # walk all of them, here and again while the filter runs: they
            # are made without collections and left out of them until the
            # command has been answered (see main).
            enabled = gc.isenabled()
            gc.disable()
            try:
                if raw:
                    # The rows straight from the doubles, without a flat list.
                    out = memoryview(values).cast("B").cast("d", [rows, cols]).tolist()
                else:
                    out = list(map(list, zip(*[iter(values)] * cols)))
            finally:
                if enabled:
                    gc.enable()
            gc.freeze()
            return out
        return [[] for _ in range(rows)]
    return values.tolist() if raw else values


def _decode(obj):
    if obj is None:
        return None
    if isinstance(obj, dict):
        if _is_marker(obj):
            return _unpickle_marker(obj)
        kind = obj.get("type")
        if kind == "Empty" and obj.keys() <= {"type", "data"}:
            # The Empty value, which has no "data": None, as in process.
            return None
        if "type" in obj and "data" in obj:
            data = obj["data"]
            if kind == "Tensor":
                return _tensor(data)
            if kind == "Json":
                return _unmark(data)
            if kind == "Bytes":
                return bytes(data)
            if kind == "Object":
                return _loads_keeping_classes(bytes(data))
        return {k: _decode(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [_decode(v) for v in obj]
    return obj


def _numeric_array(obj):
    # A 1-D or 2-D numeric numpy array becomes lists of floats, as the module
    # reads a filter's result into a tensor in process.
    t = type(obj)
    if t.__name__ != "ndarray" or t.__module__ != "numpy":
        return None
    if obj.ndim not in (1, 2) or obj.dtype.kind not in "biuf":
        return None
    return obj.astype("float64", copy=False).tolist()


class _Pickler(_ByValuePickler):
    # A method bound to an object goes as pickle sends it, as its object and
    # name, not with a copy of its function: it comes back bound to the
    # function of the class its object comes back as, the driver's own.
    def reducer_override(self, obj):
        if type(obj) is types.MethodType:
            name = getattr(obj.__func__, "__name__", None)
            try:
                named = type(name) is str and getattr(obj.__self__, name) == obj
            except Exception:
                named = False
            if named:
                return getattr, (obj.__self__, name)
        return super().reducer_override(obj)


def _marked(obj, seen=None):
    # An object JSON cannot carry, pickled; the driver and this program
    # unpickle it wherever it stands. cloudpickle carries by value what the
    # driver may not import by name: classes of the user's script and of
    # the modules that came by value, which this process cannot import.
    # With `seen`, what the pickle holds that has an identity of its own is
    # noted there too (see _held).
    buf = io.BytesIO()
    pickler = _Pickler(buf)
    try:
        pickler.dump(obj)
        if seen is not None:
            _held_by_pickle([h for _, h in pickler.memo.copy().values()], obj, seen)
    finally:
        # The pickler and its bound override make a cycle: what its memo
        # holds goes now, not with the collector.
        pickler.clear_memo()
    return _Marked({_MARKER: _b64(buf.getvalue())})


def _held_by_pickle(held, obj, seen):
    # Notes what a pickle of obj held beside obj itself (see _held). What
    # belongs to a class or function that went by value (its namespace, a
    # cache such as __slotnames__) is the same in every pickle of it, and
    # none of the value's own.
    owned = set()
    for h in held:
        # By their types: what the pickle holds may be a value left behind,
        # which fails every question asked of it (its __class__ too).
        if issubclass(type(h), type):
            owned.update(map(id, vars(h).values()))
        elif issubclass(type(h), types.FunctionType):
            owned.update(id(getattr(h, name, None)) for name in ("__dict__", "__kwdefaults__", "__annotations__"))
    for h in held:
        if h is not obj and id(h) not in owned:
            _held(h, seen)


# What no value relies on the identity of: immutable atoms, and tuples and
# frozensets, whose items are noted on their own; and what is the same
# object in every pickle that holds it, never a value's own: classes,
# functions and modules (named, or the driver's own when they went by
# value), and what a class or function holds of its own making.
_NO_IDENTITY = (str, bytes, int, float, complex, type(None), tuple, frozenset, range, type(Ellipsis),
                type(NotImplemented), type, types.FunctionType, types.BuiltinFunctionType, types.ModuleType,
                types.CodeType, types.CellType, property, classmethod, staticmethod, types.WrapperDescriptorType,
                types.MethodDescriptorType, types.MemberDescriptorType, types.GetSetDescriptorType,
                types.ClassMethodDescriptorType)


def _has_identity(obj):
    # Whether a value holding the object at two places must come back
    # holding one object there: any object but those above, whatever its
    # type (lists, dicts, sets, deques, arrays, numpy arrays, instances of a
    # class with or without slots, objects of extension types). One that
    # needs it not (a numpy dtype, an enum member) costs only the value's
    # going pickled whole.
    return not issubclass(type(obj), _NO_IDENTITY)


_CANNOT_CONVERT = "Cannot convert Python object to Value. Expected list, 2D list, dict, or JSON string."


class _Refused(RuntimeError):
    # A filter's return that the module refuses in process; the reply names
    # the node and carries the module's text alone, as the process reports it.
    pass


def _no_constant(name):
    raise ValueError("%s is no JSON" % name)


# The result _module_value last found to be floats or rows of floats: the
# reply's writer and FORWARD_CHAIN then need not walk its numbers again.
# Cleared once that reply is written or passed on.
_floats_only = [None]


def _module_value(obj):
    # What the module makes of a filter's return in process, so that the
    # next filter here, the worker and the driver all get what they would get
    # there: a vector or a matrix of numbers of any kind as floats, JSON text
    # as the text the module reads (the worker reads it with the module's
    # reader), a dict or bytes kept whole; the module's own error for
    # anything else. Gives the value and whether it is JSON text.
    if isinstance(obj, (bytes, bytearray, dict)):
        return obj, False
    if isinstance(obj, str):
        return _module_text(obj), True
    if type(obj) is list and obj:
        # Floats, or equally long rows of floats, the common case, are
        # checked without a loop in Python.
        kinds = set(map(type, obj))
        if kinds == {float} or (kinds == {list} and set(map(type, chain.from_iterable(obj))) <= {float}
                                and len(set(map(len, obj))) == 1):
            _floats_only[0] = obj
            return obj, False
    read = _as_read(obj)
    if read is not None and _is_sequence(read):
        array = _numeric_array(read)
        if array is not None:
            return array, False
        rows = _rows(read)
        if rows is not None:
            for i, r in enumerate(rows):
                if len(r) != len(rows[0]):
                    raise _Refused(
                        "Cannot convert Python object to Value: row %d has %d values but row 0 has %d"
                        % (i, len(r), len(rows[0])))
            return rows, False
        vector = _floats(read)
        if vector is not None:
            return vector, False
    raise _Refused(_CANNOT_CONVERT)


def _as_read(obj):
    # The object as the module reads it in process: itself, or the array
    # numpy makes of an object that offers one and is no numpy array or
    # scalar, list or tuple (a data frame iterates its column labels, not
    # its rows); None for what it refuses: a mapping that is no dict
    # (iterating gives its keys), or an object numpy makes no array of.
    if isinstance(obj, (list, tuple, str, dict)):
        return obj
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(obj, (numpy.ndarray, numpy.generic)):
        return obj
    if hasattr(type(obj), "__array__"):
        try:
            import numpy
            return numpy.asarray(obj)
        except Exception:
            return None
    return None if isinstance(obj, Mapping) else obj


def _rows(obj):
    # The items of a sequence as rows of floats when every one is a sequence
    # of numbers, else None; one that cannot be iterated (a 0-d array) is
    # none, as the module reads it.
    try:
        items = list(obj)
    except Exception:
        return None
    if not _all_rows(items):
        return None
    rows = list(map(_floats, items))
    return None if None in rows else rows


def _module_text(text):
    # The text the module reads for a str: its UTF-8, with what is not valid
    # UTF-8 (lone surrogates) written as backslash escapes, which its JSON
    # reader then refuses. A subclass of str (numpy.str_, say) is read as
    # the text it holds, as the module reads it, whatever its own __str__.
    text = str.__str__(text)
    return text if _utf8(text) else text.encode("utf-8", "backslashreplace").decode("utf-8")


def _utf8(text):
    # Whether a str is valid UTF-8 once encoded: one holding a lone
    # surrogate (a file name os.listdir made of bytes that are not UTF-8)
    # is not, and travels pickled.
    if text.isascii():
        return True
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _json_int(digits):
    # An integer of JSON text as the module's reader reads it: one beyond 64
    # bits as a float, and -0 as the float -0.0.
    v = int(digits)
    if v == 0 and digits.startswith("-"):
        return -0.0
    return v if _INT_MIN <= v <= _INT_MAX else float(digits)


def _json_float(digits):
    v = float(digits)
    if math.isinf(v):
        raise ValueError("number out of range")
    return v


def _all_utf8(obj):
    if type(obj) is str:
        return _utf8(obj)
    if type(obj) is list:
        return all(map(_all_utf8, obj))
    if type(obj) is dict:
        return all(map(_utf8, obj)) and all(map(_all_utf8, obj.values()))
    return True


def _parsed_json(text):
    # JSON text a filter returned, for the next filter of a fit in batches:
    # what the module's reader gives for it (127 levels at most, no lone
    # surrogates, numbers as above), or the module's refusal. The worker
    # reads the states and the result of the batches with that reader.
    try:
        value = json.loads(text, parse_int=_json_int, parse_float=_json_float, parse_constant=_no_constant)
    except (ValueError, RecursionError):
        raise _Refused(_CANNOT_CONVERT) from None
    if _deeper_than(value, _JSON_LEVELS - 1) or ("\\u" in text and not _all_utf8(value)):
        raise _Refused(_CANNOT_CONVERT)
    return value


# The levels of lists and dicts the module's JSON reader takes.
_JSON_LEVELS = 127


def _result_reply(obj):
    # The reply to a FIT or FORWARD: JSON text goes as "json_text", which the
    # worker reads with the module's reader and keeps a document (a list of
    # numbers in it stays a list of the numbers it holds, as in process).
    value, is_json = _module_value(obj)
    if is_json:
        return {"ok": True, "json_text": value}
    reply = {"ok": True, "result": _encode_converted(value)}
    # Encoded, it nests no deeper than the worker reads: the writer need not
    # walk it again to know.
    _shallow_reply[0] = reply
    return reply


# The reply _result_reply last made; cleared once a reply is written.
_shallow_reply = [None]


def _encode_converted(value):
    # A return as _module_value gave it: its lists are the floats or rows
    # the worker reads already; anything else goes as _encode_value gives it.
    return value if type(value) is list else _encode_value(value)


class _Shared(Exception):
    pass


def _encode_value(obj):
    # A value a reply carries, as _encode_member gives it, unless its JSON form
    # would split what it holds more than once (a list under two keys, a dict
    # that holds itself, one object pickled at two places): then it goes
    # pickled whole, as the process keeps it, and comes back with the same
    # sharing.
    if type(obj) is not dict and type(obj) is not list:
        return _encode_member(obj)
    try:
        return _encode_member(obj, 0, {})
    except _Shared:
        return _marked(obj)


def _held(obj, seen):
    # Notes an object the JSON form holds in its own place (see
    # _encode_value), in the walk that encodes it; raises _Shared for one met
    # before.
    if seen is not None and (type(obj) in _CONTAINERS or _has_identity(obj)):
        if id(obj) in seen:
            raise _Shared
        # The object is kept, so that its id stays its own.
        seen[id(obj)] = obj


_CONTAINERS = {list, dict}


def _held_rows(rows, seen):
    # _held for each of a list's rows (lists or dicts), at once.
    if seen is not None:
        noted = len(seen)
        seen.update(zip(map(id, rows), rows))
        if len(seen) != noted + len(rows):
            raise _Shared


_PLAIN = {float, int, str, bool, type(None)}

# The integers a JSON number carries exactly here: the worker reads one as
# a 64-bit integer, signed or not, and any other as a double.
_INT_MIN = -(1 << 63)
_INT_MAX = (1 << 64) - 1


def _exact_int(v):
    return _INT_MIN <= v <= _INT_MAX


def _encode_member(obj, depth=0, seen=None):
    # The module keeps a dict whole (pickled), so whatever stands in one
    # comes back as it was: text, booleans, finite floats, integers of 64
    # bits and plain lists and dicts of them as JSON; anything else pickled,
    # NaN and the infinities, larger integers, numpy arrays and scalars,
    # tuples, sets, bytes, text that is not valid UTF-8, instances of any
    # other class (subclasses of the plain types included), dicts not keyed
    # by valid text, dicts that hold the marker key (data of the user's,
    # never to be read as a marker) and lists and dicts nested deeper than
    # _DEPTH. With `seen`, every other object is noted there (see _held).
    t = type(obj)
    if t is _Marked:
        return obj
    if t is str:
        return obj if _utf8(obj) else _marked(obj)
    if t is bool or obj is None:
        return obj
    if t is int:
        return obj if _exact_int(obj) else _marked(obj)
    if t is float:
        return obj if math.isfinite(obj) else _marked(obj)
    _held(obj, seen)
    if depth > _DEPTH:
        return _marked(obj, seen)
    if t is list:
        kinds = set(map(type, obj))
        if _as_is(kinds, lambda: obj):
            return obj
        # Rows that are JSON as they are (the common large value: rows of
        # numbers, or records of them) are checked and noted all at once.
        if depth < _DEPTH and len(kinds) == 1 and kinds <= _CONTAINERS and _rows_as_is(obj, kinds):
            _held_rows(obj, seen)
            return obj
        return [_encode_member(v, depth + 1, seen) for v in obj]
    if t is dict and _MARKER not in obj and all(type(k) is str and _utf8(k) for k in obj):
        return {k: _encode_member(v, depth + 1, seen) for k, v in obj.items()}
    return _marked(obj, seen)


_NUMBERS = {float, int}


def _as_is(kinds, items):
    # Whether items of these kinds are JSON exactly as they are: finite
    # floats, integers of 64 bits, valid UTF-8 text, booleans and null.
    # `items()` gives them afresh. Numbers alone are summed and bounded in C;
    # a sum out of range says only that they are looked at one by one.
    if not kinds <= _PLAIN:
        return False
    if kinds <= _NUMBERS:
        try:
            return math.isfinite(sum(items())) and (
                int not in kinds or (_INT_MIN <= min(items()) and max(items()) <= _INT_MAX))
        except OverflowError:
            return False
    return (math.isfinite(sum(v for v in items() if type(v) is float))
            and (int not in kinds or all(_exact_int(v) for v in items() if type(v) is int))
            and (str not in kinds or all(_utf8(v) for v in items() if type(v) is str)))


def _rows_as_is(rows, kinds):
    # Whether every row of a list of lists, or of dicts, is JSON as it is:
    # items as _as_is takes them, and dicts keyed by valid text without the
    # marker key.
    if list in kinds:
        def items():
            return chain.from_iterable(rows)
    else:
        keys = set().union(*rows)
        if _MARKER in keys or not all(type(k) is str and _utf8(k) for k in keys):
            return False

        def items():
            return chain.from_iterable(map(dict.values, rows))
    return _as_is(set(map(type, items())), items)


def _as_float(v):
    # The number the module reads in process for an item of a vector: a
    # float, or what the item's type converts to one (__float__, else
    # __index__). Raises for text and anything else.
    t = type(v)
    if t is float:
        return v
    if t is int or t is bool:
        return float(v)
    if isinstance(v, float):
        # The number it holds, as the module reads any float, whatever its
        # class's own __float__.
        return float.__float__(v)
    if isinstance(v, str):
        raise TypeError("text is no number")
    if _is_complex(v):
        raise TypeError("a complex number is no real one")
    if _own_attr(t, "__float__") is not None:
        return float(t.__float__(v))
    return float(operator.index(v))


def _is_complex(v):
    # Python's or numpy's complex numbers (an array of one element too),
    # whose float conversion would drop the imaginary part.
    t = type(v)
    return (isinstance(v, complex)
            or (hasattr(t, "__complex__") and getattr(getattr(v, "dtype", None), "kind", None) == "c"))


def _floats(items):
    # The items as floats when every one is a number, else None. A numeric
    # numpy vector is read whole.
    if type(items) is not list and type(items) is not tuple:
        items = _as_read(items)
        if items is None:
            return None
    array = _numeric_array(items)
    if array is not None:
        return array if items.ndim == 1 else None
    try:
        return [_as_float(v) for v in items]
    except Exception:
        return None


def _own_attr(t, name):
    # The attribute as the instances of class t find it, from t and its bases
    # alone. hasattr(t, name) asks t's metaclass too: an enum's class is
    # indexed by member name, though its members are not indexed.
    for base in t.__mro__:
        found = vars(base).get(name)
        if found is not None:
            return found
    return None


def _indexed(t):
    # Whether the module reads an instance of class t in process as a
    # sequence (of rows or of numbers): t is indexed, but text and dicts (a
    # record of a structured array included). Iterable alone is not enough:
    # a flag (enum.IntFlag) iterates its members, yet reads as the number it
    # is.
    return not issubclass(t, (str, dict)) and _own_attr(t, "__getitem__") is not None


def _is_sequence(obj):
    return _indexed(type(obj))


def _row_type(t):
    # Whether an item of class t reads as a row of a matrix in process: a
    # list or tuple; never a number, of any class of int or float (a bool, an
    # IntEnum or IntFlag member), which makes the list a vector; else a
    # sequence, or what offers an array (see _as_read).
    if t is list or t is tuple:
        return True
    if issubclass(t, (int, float)):
        return False
    return _indexed(t) or (not issubclass(t, (str, dict)) and hasattr(t, "__array__"))


def _all_rows(items):
    # Whether every item reads as a row: a question of each one's class.
    return all(map(_row_type, set(map(type, items))))


def _encode_list(obj):
    # A filter's list result that JSON cannot carry as it is: a vector or a
    # matrix of numbers of any kind as the floats the module reads from it
    # in process; any other list item by item, as a dict's members go.
    vector = _floats(obj)
    if vector is not None:
        return vector
    if obj and _all_rows(obj):
        rows = list(map(_floats, obj))
        if None not in rows:
            return rows
    return [_encode_member(v, 1) for v in obj]


def _non_finite(obj):
    if type(obj) is float:
        return not math.isfinite(obj)
    if isinstance(obj, dict):
        return any(map(_non_finite, obj.values()))
    if isinstance(obj, (list, tuple)):
        return any(map(_non_finite, obj))
    return False


_SEQUENCES = {list, tuple}
_MAPPINGS = {dict, _Marked}
_NESTING = _SEQUENCES | _MAPPINGS


def _deeper_than(obj, limit):
    # Whether lists, tuples and dicts nest in obj (one level) more than
    # `limit` levels below it, read level by level: each level's lists and
    # dicts are picked out and opened in C, so that no item of a large
    # value is looked at in Python.
    level = [obj]
    for _ in range(limit + 1):
        kinds = list(map(type, level))
        sequences = list(compress(level, map(_SEQUENCES.__contains__, kinds)))
        mappings = list(compress(level, map(_MAPPINGS.__contains__, kinds)))
        if not sequences and not mappings:
            return False
        level = list(chain(chain.from_iterable(sequences), chain.from_iterable(map(dict.values, mappings))))
    return not _NESTING.isdisjoint(map(type, level))


def _needs_exact(data, reply):
    # Whether a reply's line as written holds what only the exact form
    # carries safely: the marker key (of a dict of the user's, or of a
    # marker to check) or nesting the worker cannot read. Only a line with
    # that many brackets is walked for its depth, and no reply whose values
    # were encoded already.
    return (_MARKER_BYTES in data
            or (reply is not _shallow_reply[0] and data.count(b"[") + data.count(b"{") > _DEPTH
                and _deeper_than(reply, _DEPTH)))


# The kinds of item a list result may hold for the standard JSON writer to
# write it as the worker reads it: numbers (a larger integer read as the
# double the module reads in process too), text, null and rows.
_ROW_ITEMS = _PLAIN | {list, tuple}


def _text(reply):
    # The reply's line when JSON carries every value of it exactly, else None.
    # Every reply holds a filter's returns encoded (see _result_reply and
    # _encode_value), never as the objects it made: orjson crashes the
    # process on a tuple that holds itself or tuples nested thousands deep,
    # and walks tuples that share their items once per path.
    if orjson is not None:
        # orjson refuses what it would not write exactly: integers beyond 64
        # bits, subclasses of the plain types, other objects.
        try:
            data = orjson.dumps(reply, option=_ORJSON_OPTIONS)
        except TypeError:
            return None
        # orjson writes NaN and the infinities as null; only a reply
        # that holds null at all is searched for them.
        if b"null" in data and _non_finite(reply):
            return None
        return None if _needs_exact(data, reply) else data
    # The standard writer writes subclasses of the plain types as those and
    # integers of any size: a result encoded as a dict's members holds
    # neither, and a list result is left to it only when it holds nothing
    # else than numbers, text, null and rows.
    result = reply.get("result")
    if type(result) is list and not set(map(type, result)) <= _ROW_ITEMS:
        return None
    try:
        # Written as UTF-8: text that is not valid UTF-8 fails here and goes
        # the exact way, pickled.
        data = json.dumps(reply, allow_nan=False, ensure_ascii=False).encode("utf-8")
    except (TypeError, ValueError, RecursionError):
        return None
    return None if _needs_exact(data, reply) else data


def _exact(reply):
    # The reply with every value JSON would not carry exactly, at any depth,
    # pickled; a list result as _encode_list gives it, its numbers kept for
    # the raw line, which carries NaN and the infinities too. The states of
    # a fit are each a value of its own, as a FIT's result is: encoded
    # already, each comes out as it was (encoded one level deeper, what stood
    # at the depth limit would be pickled with the markers it holds).
    return {k: _encode_list(v) if k == "result" and type(v) is list
            else {n: _encode_member(s) for n, s in v.items()} if k in _STATE_MEMBERS and type(v) is dict
            else _encode_member(v)
            for k, v in reply.items()}


# The members of a reply that hold a fit's states.
_STATE_MEMBERS = ("states", "fitted_states")


def _exact_text(exact):
    # An already exact reply (see _exact) as its line. A list result whose
    # numbers the raw line could not take has them pickled here, as a dict's
    # members have: NaN and the infinities never make the writer fail.
    result = exact.get("result")
    if type(result) is list:
        exact = dict(exact, result=_encode_member(result))
    return json.dumps(exact, allow_nan=False).encode("utf-8")


def _loads(line):
    if orjson is not None:
        try:
            return orjson.loads(line)
        except ValueError:
            pass
    return json.loads(line)


def _members(req):
    # The members of a command and the elements of its list members, in order.
    for member in req.values():
        if type(member) is list:
            yield from member
        else:
            yield member


def _read_raw(req, stdin):
    # Reads the numbers that follow a command line into the tensors that
    # announce them, as if they had been in the line.
    raw = False
    for member in _members(req):
        data = member.get("data") if type(member) is dict and member.get("type") == "Tensor" else None
        if type(data) is dict and "raw" in data:
            values = array("d")
            size = data.pop("raw") * values.itemsize
            block = stdin.read(size)
            if len(block) != size:
                raise ValueError("input ended inside a tensor")
            values.frombytes(block)
            data["values"] = values
            raw = True
    if raw and stdin.read(1) != b"\n":
        raise ValueError("tensor numbers not followed by a newline")


def _raw_line(reply, exact=False):
    # A reply whose result is a vector or matrix of numbers: its line and
    # the numbers after it. Without `exact`, only a FORWARD or FIT reply with
    # a large one of floats, for speed: even where orjson writes them faster
    # than they are checked and packed here, the worker would read them as
    # text, which costs it several times what packing saves. With `exact`
    # (text would not carry it), one of any size, beside the reply's other
    # members (a fit's states), which are exact already. None for any other
    # reply, which goes as JSON.
    if reply.get("ok") is not True or "result" not in reply or (len(reply) != 2 and not exact):
        return None
    least = 1 if exact else _RAW_MIN
    result = reply["result"]
    if type(result) is not list or not result:
        return None
    if type(result[0]) in (list, tuple):
        width = len(result[0])
        if not width or len(result) * width < least:
            return None
        if not set(map(type, result)) <= {list, tuple} or set(map(len, result)) != {width}:
            return None
        numbers = chain.from_iterable
        shape = b"[%d,%d]" % (len(result), width)
    else:
        if len(result) < least:
            return None
        numbers = iter
        shape = b"[%d]" % len(result)
    kinds = {float} if result is _floats_only[0] else set(map(type, numbers(result)))
    if kinds != {float} and not (exact and kinds <= {float, int}):
        return None
    values = array("d")
    try:
        # fromlist takes a list several times faster than array() takes an
        # iterator; the types were checked above.
        if numbers is iter:
            values.fromlist(result)
        elif set(map(type, result)) == {list}:
            any(map(values.fromlist, result))
        else:
            values.extend(numbers(result))
    except OverflowError:
        return None
    rest = {k: v for k, v in reply.items() if k != "ok" and k != "result"}
    head = b'{"ok":true,"raw_result":%s' % shape
    head += b"," + _exact_text(rest)[1:] if rest else b"}"
    # NaN and the infinities go as they are, as the exact form sends them.
    # Joined from the array's own buffer: one copy of the numbers, not two.
    return b"".join((head, b"\n", values))


def _entry(node_id):
    return filters[node_id]


def _forward_start(data):
    torch = _torch()
    if torch is not None and isinstance(data, list):
        return torch.tensor(data, dtype=torch.float32, requires_grad=True)
    return data


def _plain(value):
    if hasattr(value, "detach"):
        return value.detach().tolist()
    return value


def _declared_mode(obj):
    # The stream mode a filter declares, read as the module reads it in
    # process: a text `_stream_mode`, an unreadable one counting as none.
    try:
        mode = getattr(obj, "_stream_mode", None)
    except Exception:
        return None
    return str(mode) if isinstance(mode, str) else None


def cmd_load(req):
    modes = {}
    for f in req["filters"]:
        obj = _loads_keeping_classes(base64.b64decode(f["pickle_b64"]))
        filters[f["id"]] = {"obj": obj, "trainable": f.get("trainable", True)}
        mode = _declared_mode(obj)
        if mode is not None:
            modes[f["id"]] = mode
    return {"ok": True, "stream_modes": modes}


def cmd_fit(req):
    obj = _entry(req["node_id"])["obj"]
    return _result_reply(obj.fit(_decode(req.get("data")), _decode(req.get("y"))))


# The member of a FORWARD made inside this process by FORWARD_CHAIN that holds
# its input already decoded. No command line can carry it: JSON names are text.
_DECODED = object()


# What a state pickled whole is ever made from: the module pickles a dict or
# bytes, and a list that JSON cannot carry; so does this program.
_PICKLED_WHOLE = (dict, list, bytes, bytearray)


def _cached_state(raw):
    # A state read back from a cache, loaded; raises when it does not load
    # back as a state: its stored form is damaged, or names what is gone.
    state = _decode(raw)
    if type(raw) is dict and (raw.get("type") == "Object" or _is_marker(raw.get("data"))):
        if not isinstance(state, _PICKLED_WHOLE):
            raise TypeError("a pickled state that holds a %s" % type(state).__name__)
    return state


def cmd_forward(req):
    obj = _entry(req["node_id"])["obj"]
    if req.get("cached") is True:
        # The worker fits the node again on a state that does not load, so
        # no filter code runs then.
        try:
            state = _cached_state(req.get("state", {}))
        except Exception as e:
            return {"ok": False, "unloadable": True, "error": _module_text("%s: %s" % (type(e).__name__, e))}
    else:
        state = _decode(req.get("state", {}))
    data = req[_DECODED] if _DECODED in req else _decode(req.get("data"))
    return _result_reply(obj.forward(data, state))


def cmd_composite_forward(req):
    states = req.get("states", {})
    value = _forward_start(_decode(req.get("data")))
    for node_id in req["node_ids"]:
        value = _entry(node_id)["obj"].forward(value, _decode(states.get(node_id, {})))
    return _composite_reply(req["node_ids"], value)


def _composite_reply(node_ids, value):
    # The reply to a composite command: its last filter's output as a
    # FORWARD's, converted by the module's rule and encoded (see
    # _result_reply), a return the module refuses naming that filter.
    try:
        return _result_reply(_plain(value))
    except _Refused as e:
        e.node_id = node_ids[-1]
        raise


def cmd_composite_fit(req):
    node_ids = req["node_ids"]
    data = _decode(req.get("data"))
    y = _decode(req.get("y"))
    # A filter with state_dict goes as its saved form, trained weights
    # included, where SET_STATE loads that back into it (torch's form needs
    # load_state_dict): its fit's return only reaches its forwards here, as
    # it is. Every other node goes as its fit returned it, as a FIT's result.
    torch = _torch()
    saved = {node_id: None for node_id in node_ids if _saves_its_state(_entry(node_id)["obj"], torch)}
    # The fit pass is a fit in process (see _fit_pass), on a copy: the
    # gradient pass starts from the data as it came.
    kept, state_texts = {}, {}
    _fit_pass(node_ids, _own_copy(data), y, kept, state_texts, saved)
    value = _forward_start(data)
    for node_id in node_ids:
        state = saved[node_id] if node_id in saved else _kept_state(kept, node_id)
        value = _entry(node_id)["obj"].forward(value, state)
    if y is not None and hasattr(value, "backward"):
        last = _entry(node_ids[-1])["obj"]
        try:
            import torch
            target = torch.tensor(y, dtype=torch.float32) if isinstance(y, list) else y
            if hasattr(last, "loss_fn"):
                loss = last.loss_fn(value, target)
            else:
                loss = torch.nn.functional.mse_loss(value, target)
            loss.backward()
            for node_id in node_ids:
                obj = _entry(node_id)["obj"]
                if hasattr(obj, "optimizer"):
                    obj.optimizer.step()
                    obj.optimizer.zero_grad()
        except Exception:
            pass
    reply = _composite_reply(node_ids, value)
    reply["states"] = {node_id: _saved_form(_entry(node_id)["obj"], torch) for node_id in saved}
    return _with_fitted_states(reply, "fitted_states", kept, state_texts)


def _saves_its_state(obj, torch):
    # Whether a filter's state goes as the form SET_STATE loads back into
    # it: torch's save of its state_dict, which needs load_state_dict, or
    # without torch the whole filter pickled.
    return hasattr(obj, "state_dict") and (torch is None or hasattr(obj, "load_state_dict"))


def _saved_form(obj, torch):
    # A filter's state as SET_STATE loads it back, in base64: torch's save
    # of its state_dict (`torch` given, the module), else the whole filter
    # pickled.
    buf = io.BytesIO()
    if torch is not None:
        torch.save(obj.state_dict(), buf)
    else:
        buf.write(_dumps_by_value(obj))
    return _b64(buf.getvalue())


def cmd_get_state(req):
    obj = _entry(req["node_id"])["obj"]
    torch = _torch() if hasattr(obj, "state_dict") else None
    return {"ok": True, "state_b64": _saved_form(obj, torch)}


def cmd_set_state(req):
    entry = _entry(req["node_id"])
    data = base64.b64decode(req["state_b64"])
    torch = _torch() if hasattr(entry["obj"], "load_state_dict") else None
    if torch is not None:
        entry["obj"].load_state_dict(torch.load(io.BytesIO(data), weights_only=True))
    else:
        entry["obj"] = _loads_keeping_classes(data)
    return {"ok": True}


def cmd_get_gradients(req):
    obj = _entry(req["node_id"])["obj"]
    buf = io.BytesIO()
    torch = _torch() if hasattr(obj, "parameters") else None
    if torch is not None:
        grads = {name: p.grad.clone() for name, p in obj.named_parameters() if p.grad is not None}
        torch.save(grads, buf)
    return {"ok": True, "gradients_b64": _b64(buf.getvalue())}


def cmd_apply_gradients(req):
    obj = _entry(req["node_id"])["obj"]
    data = base64.b64decode(req["gradients_b64"])
    torch = _torch() if hasattr(obj, "named_parameters") else None
    if torch is not None:
        grads = torch.load(io.BytesIO(data), weights_only=True)
        for name, p in obj.named_parameters():
            if name in grads:
                p.grad = grads[name]
        if hasattr(obj, "optimizer"):
            obj.optimizer.step()
    return {"ok": True}


class _Unbatchable(ValueError):
    # Data a fit in batches cannot cut: the reply carries the text alone.
    pass


def _rows_in(value):
    # How many rows a value holds as a fit in batches cuts it: a list's
    # items, an array's first dimension (numpy's, or anything with such a
    # shape); None for any other value, which each batch gets whole.
    if isinstance(value, list):
        return len(value)
    shape = getattr(value, "shape", None)
    if isinstance(shape, tuple) and shape and isinstance(shape[0], int):
        return shape[0]
    return None


def _sized(value):
    # The members of a dict that hold rows, each with its count; [(None,
    # n)] for a value that holds n rows itself; [] for what holds none.
    if isinstance(value, dict):
        return [(k, n) for k, v in value.items() if (n := _rows_in(v)) is not None]
    n = _rows_in(value)
    return [] if n is None else [(None, n)]


def _counts(sized):
    # The counts _sized gave, as the refusals show them: "10", or
    # "{'X': 10, 'names': 3}" for a dict's members.
    if [k for k, _ in sized] == [None]:
        return "%d" % sized[0][1]
    return "{%s}" % ", ".join("%r: %d" % (k, n) for k, n in sized)


def _batch_rows(data, y, batch_size):
    # The rows a fit in batches cuts: every list or array of the data (the
    # data itself, or a dict's members) holds them, and so do the labels,
    # which are cut alike; None when the data holds none, and each batch
    # gets data and labels whole. Data whose rows cannot be told is refused:
    # no filter gets labels of another count than its rows.
    what = "a fit in batches (batch_size=%s)" % batch_size
    rows = _sized(data) if isinstance(data, (dict, list)) else []
    if len({n for _, n in rows}) > 1:
        raise _Unbatchable("%s cannot tell the rows of the input: its members hold different numbers of items %s"
                           % (what, _counts(rows)))
    total = rows[0][1] if rows else None
    labels = [] if y is None else _sized(y)
    if total is None:
        if labels and isinstance(data, dict):
            raise _Unbatchable("%s cannot tell the rows of the input: no member of it is a list or an array, "
                               "but the labels hold rows (%s)" % (what, _counts(labels)))
        return None
    if any(n != total for _, n in labels):
        raise _Unbatchable("%s cuts the labels as the input's rows, but the labels hold %s items and the input %s "
                           "rows" % (what, _counts(labels), _counts(rows)))
    return total


def _cut(value, start, end):
    if isinstance(value, dict):
        return {k: v[start:end] if _rows_in(v) is not None else v for k, v in value.items()}
    if _rows_in(value) is not None:
        return value[start:end]
    return value


def _fit_pass(node_ids, current, y, kept, state_texts, as_returned=None):
    # One pass of a fit through the chain, as a fit in process makes it:
    # each return converted as the process converts it, the next filter's
    # input and the states included; a stateless filter gets None, as in
    # process, and keeps no state. Each trainable node's state is kept in
    # `kept` as its fit returned it, pickled at once, as the process keeps
    # it: the forward gets a copy, so neither it nor a later filter changing
    # what it handed on changes the state kept; the JSON text it was
    # returned as, if any, in `state_texts`. A node that `as_returned` names
    # (a model that saves its own state, say a module of torch's) is called
    # with its values as they are: its fit's return goes there, and its
    # forward's output (a tensor that records gradients) on to the next
    # filter, neither converted. Gives the last output and its JSON text
    # (None when it was none).
    current_text = None
    for node_id in node_ids:
        entry = _entry(node_id)
        try:
            state = None
            if as_returned is not None and node_id in as_returned:
                if entry.get("trainable", True):
                    state = as_returned[node_id] = entry["obj"].fit(_own_copy(current), _own_copy(y))
                current, current_text = entry["obj"].forward(current, state), None
                continue
            if entry.get("trainable", True):
                # Each call gets its own input and labels, as each call in
                # process converts them afresh: what a fit changes in place
                # reaches neither the forward after it nor the next fit.
                state, text = _handed_on(entry["obj"].fit(_own_copy(current), _own_copy(y)))
                kept[node_id], state = _pickled_copy(state)
                if text is None:
                    state_texts.pop(node_id, None)
                else:
                    state_texts[node_id] = text
            current, current_text = _handed_on(entry["obj"].forward(current, state))
        except _Refused as e:
            e.node_id = node_id
            raise
    return current, current_text


def _kept_state(kept, node_id):
    # A fresh copy of the state a fit pass kept for the node; None for a
    # node it kept none for (a stateless one), as in process.
    data = kept.get(node_id)
    return None if data is None else _loads_keeping_classes(data)


def _with_fitted_states(reply, member, kept, state_texts):
    # The reply with the states a fit pass kept, each as a FIT's result goes
    # (see _result_reply): converted, and encoded as a value of its own,
    # what JSON cannot carry pickled and one whose JSON form would split
    # what it shares pickled whole; one returned as JSON text under
    # "json_states". The worker gets what a whole fit gives it, and no
    # object of the filters' reaches the reply's writer (orjson crashes on
    # tuples that hold themselves or nest thousands deep).
    reply[member] = {k: _encode_converted(_loads_keeping_classes(v)) for k, v in kept.items()
                     if k not in state_texts}
    if state_texts:
        reply["json_states"] = state_texts
    # Encoded, it nests no deeper than the worker reads (see _result_reply).
    _shallow_reply[0] = reply
    return reply


def cmd_batched_fit(req):
    node_ids = req["node_ids"]
    data = _decode(req.get("data"))
    y = _decode(req.get("y"))
    batch_size = req.get("batch_size", 32)
    total = _batch_rows(data, y, batch_size)
    n_batches = -(-total // batch_size) if total else 1
    kept = {}
    state_texts = {}
    current = current_text = None
    for b in range(n_batches):
        if total is None:
            batch, y_batch = data, y
        else:
            start = b * batch_size
            end = min(start + batch_size, total)
            batch, y_batch = _cut(data, start, end), None if y is None else _cut(y, start, end)
        current, current_text = _fit_pass(node_ids, batch, y_batch, kept, state_texts)
        _log_info("Batch %d/%d complete" % (b + 1, n_batches))
    reply = {"ok": True}
    if current_text is None:
        reply["result"] = _encode_converted(current)
    else:
        reply["json_text"] = current_text
    return _with_fitted_states(reply, "states", kept, state_texts)


def _pickled_copy(value):
    # The value's pickle, and a copy of it loaded from those bytes, the
    # classes it holds the ones this process has.
    data = _dumps_by_value(value)
    return data, _loads_keeping_classes(data)


def _own_copy(value):
    # A copy for one call: a list of numbers or text, or of rows of them (an
    # input's common form), list by list, since what they hold changes in no
    # place; anything else through its pickle.
    if value is None:
        return None
    if type(value) is list:
        # An output just found to be floats or rows of them (see
        # _module_value) is not looked at again.
        if value is _floats_only[0]:
            return list(map(list, value)) if value and type(value[0]) is list else value[:]
        kinds = set(map(type, value))
        if kinds <= _PLAIN:
            return value[:]
        if kinds == _LIST and set(map(type, chain.from_iterable(value))) <= _PLAIN:
            return list(map(list, value))
    return _pickled_copy(value)[1]


_LIST = {list}


def _handed_on(obj):
    # A return as the next filter of a fit in batches gets it, and the JSON
    # text it was (None when it was none).
    value, is_json = _module_value(obj)
    return (_parsed_json(value), value) if is_json else (value, None)


def cmd_modules(req):
    # The modules loaded from files since the driver started (beyond those
    # named at its start), submodules included (a package's own module is
    # often the least of it): what a child started ahead for a later plan
    # may load before it is needed.
    names = []
    for name, module in list(sys.modules.items()):
        spec = getattr(module, "__spec__", None)
        if name in _AT_START or spec is None or spec.name != name or not getattr(spec, "has_location", False):
            continue
        names.append(name)
    return {"ok": True, "result": sorted(names)}


def cmd_shutdown(req):
    return {"ok": True}


def _passed_on(result):
    # The input the next FORWARD would get from the worker for an encoded
    # result that is a vector or a matrix of floats: a fresh copy of it, as
    # the worker reads such a result into a tensor and sends it back
    # unchanged (NaN and the infinities as raw doubles both ways). None for
    # anything else, which the worker has to convert.
    checked = result is _floats_only[0]
    _floats_only[0] = None
    if type(result) is not list or not result:
        return None
    if type(result[0]) is list:
        width = len(result[0])
        if not width or set(map(type, result)) != {list} or set(map(len, result)) != {width}:
            return None
        copy = list(map(list, result))
        numbers = chain.from_iterable
    else:
        copy = result[:]
        numbers = iter
    if not checked:
        kinds = list(map(type, numbers(copy)))
        if kinds.count(float) != len(kinds):
            return None
    return copy


def _chain_forward(req):
    # FORWARD for each of "node_ids" in turn, with the state of the same
    # position in "states", the first on "data". An output that the worker
    # would send back unchanged goes straight on to the next step. Stops
    # after the last step, a step that fails, or one whose output has to go
    # through the worker; gives the number of steps run, that step's own
    # FORWARD reply line, and whether the chain waits for its rest.
    node_ids = req["node_ids"]
    states = req["states"]
    step = {"cmd": "FORWARD", "data": req.get("data")}
    for k, node_id in enumerate(node_ids):
        step["node_id"] = node_id
        step["state"] = states[k]
        reply = _outcome(step)
        if k + 1 < len(node_ids) and reply.get("ok") is True:
            passed = _passed_on(reply.get("result"))
            if passed is not None:
                step = {"cmd": "FORWARD", _DECODED: passed}
                continue
            line, sent = _line_sent(reply)
            return k + 1, line, sent
        return k + 1, _line(reply), False
    raise ValueError("FORWARD_CHAIN names no node")


def _chain(req):
    # Answers with two lines: {"ok": true, "steps": n}, then the reply of
    # the n-th step; a request it cannot run gets one failure line. True
    # when the chain stopped for the worker to convert an output and send
    # the rest.
    try:
        steps, line, waits = _chain_forward(req)
    except Exception as e:
        _reply(_line(_failure(e)))
        return False
    # One write: the worker wakes once for both lines.
    _reply(_line({"ok": True, "steps": steps}) + b"\n" + line)
    return waits


COMMANDS = {
    "LOAD": cmd_load,
    "FIT": cmd_fit,
    "FORWARD": cmd_forward,
    "COMPOSITE_FORWARD": cmd_composite_forward,
    "COMPOSITE_FIT": cmd_composite_fit,
    "GET_STATE": cmd_get_state,
    "SET_STATE": cmd_set_state,
    "GET_GRADIENTS": cmd_get_gradients,
    "APPLY_GRADIENTS": cmd_apply_gradients,
    "BATCHED_FIT": cmd_batched_fit,
    "MODULES": cmd_modules,
    "SHUTDOWN": cmd_shutdown,
}


def _reply(data):
    _replies.write(data)
    _replies.write(b"\n")
    _replies.flush()


def _failure(e):
    import traceback
    # Texts as the module reads an exception's text in process: what is not
    # valid UTF-8 (a lone surrogate of a file name) as backslash escapes. An
    # exception whose text cannot be had shows what the traceback shows.
    try:
        text = str(e)
    except Exception:
        text = "<exception str() failed>"
    return {"ok": False, "error": _module_text(text), "traceback": _module_text(traceback.format_exc())}


def _command(req):
    action = req.get("cmd", "")
    handler = COMMANDS.get(action)
    if handler is None:
        return {"ok": False, "error": "unknown command: %s" % action}
    return handler(req)


def _outcome(req):
    # The reply object of one command. A FORWARD run by FORWARD_CHAIN comes
    # through here too, so its failure shows the same traceback as when it
    # is sent on its own.
    try:
        return _command(req)
    except _Refused as e:
        node_id = getattr(e, "node_id", None) or req.get("node_id", "")
        return {"ok": False, "error": str(e), "refused": True, "node_id": str(node_id)}
    except _Unbatchable as e:
        # The data's fault, not the filters': no traceback.
        return {"ok": False, "error": _module_text(str(e)), "unbatchable": True}
    except Exception as e:
        return _failure(e)


def _line(reply):
    return _line_sent(reply)[0]


def _line_sent(reply):
    # The line of a reply, and whether it is that reply (not the failure to
    # write it). Every line this program writes is made here.
    try:
        return _written(reply), True
    except Exception as e:
        return _written(_failure(e)), False
    finally:
        _floats_only[0] = None
        _shallow_reply[0] = None


def _written(reply):
    # The reply's line, every value of it exactly: as JSON where JSON
    # carries it, else with what it cannot carry pickled and a vector or
    # matrix result as raw doubles after the line.
    line = _raw_line(reply)
    if line is None:
        line = _text(reply)
    if line is None:
        exact = _exact(reply)
        line = _raw_line(exact, exact=True)
        if line is None:
            line = _exact_text(exact)
    return line


def main():
    # A large buffer reads a big command in a few system calls.
    stdin = os.fdopen(_commands, "rb", buffering=1 << 20)
    # The worker may send the next chain while one runs. A chain that
    # stopped for the worker waits for its rest ("rest": true, or
    # FORWARD_CHAIN_END when there is none): the chains that come meanwhile
    # wait in `held`, in order, so every filter sees the chunks in the
    # order they were sent.
    held = deque()
    waiting = False
    while True:
        if held and not waiting:
            req = held.popleft()
        else:
            line = stdin.readline()
            if not line:
                break
            line = line.strip()
            if not line:
                continue
            try:
                req = _loads(line)
            except Exception as e:
                _reply(_line({"ok": False, "error": "invalid JSON: %s" % e}))
                continue
            # Numbers that follow the line are read at once, also for a chain
            # that is held: the next line starts after them.
            if isinstance(req, dict):
                try:
                    _read_raw(req, stdin)
                except Exception as e:
                    _reply(_line({"ok": False, "error": "invalid tensor numbers: %s" % e}))
                    continue
        action = req.get("cmd") if isinstance(req, dict) else None
        if action == "FORWARD_CHAIN_END":
            waiting = False
            continue
        if action == "FORWARD_CHAIN":
            if waiting and req.get("rest") is not True:
                held.append(req)
                continue
            waiting = _chain(req)
            gc.unfreeze()
            continue
        _reply(_line(_outcome(req)))
        gc.unfreeze()
        if action == "SHUTDOWN":
            break


main()
)PY";

}  // namespace

// The text is built once into a function-local static, whose initialisation C++ guarantees to run
// only once even with concurrent first calls. The returned view therefore stays valid for the rest
// of the process.
std::string_view driver_program() {
  static const std::string program = [] {
    // kHead goes first, so its os.closerange runs before any of the program's imports.
    std::string text(kHead);
    // The pickling text comes before kBody because kBody calls helpers it expects to be defined
    // already when its code runs.
    text += class_pickling_program();
    // kBody has to come last: its final statement calls main(), which loops over commands until
    // the input ends or SHUTDOWN arrives, and it relies on everything above being defined.
    text += kBody;
    return text;
  }();
  return program;
}

}  // namespace vela::worker
