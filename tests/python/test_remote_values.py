"""The same graphs on the same inputs give the same results in process,
whole on a served worker and streamed on it, fitted there whole or in
batches: NaN and the infinities in inputs, labels, fitted states and outputs
(lists, float32 and masked arrays), objects that JSON cannot carry,
a top-level tuple, barrier and evolving filters, one row, and chunks of one
row and of more rows than the input; integers beyond 64 bits, numpy arrays
and scalars and instances of the user's own classes in outputs and fitted
states (fitted on the worker or in process), and bytes; instances of the
user's own classes in inputs and labels; functions of the user's script or
modules in fitted states and outputs; the script's classes, which come
back as the driver's own, untouched, and stay the module's on the worker
too when a state or an input holds one of their instances; instances of
classes with slots, typing.NamedTuple classes and classes whose maker gives
their slots; values that hold one object twice (a deque or an array among
them) or hold themselves, which keep that sharing, and tuples that hold
themselves or nest thousands deep, in states fitted in batches too; the
user's data that holds the key of the pickled-value marker; what a filter
may return, converted by one rule on both roads, JSON text nested to the
depth limit and beyond it, text and numbers of other classes (a str
subclass, enum flags) and the last return of a joint fit included; the
states a joint fit keeps, on a fresh graph and on one fitted in process
before; dict inputs fitted in batches, their rows and labels cut alike or
refused where the rows cannot be told; and an exception whose text cannot
be had. The cases of joint fits and batches each run in a process of their
own."""

import array
import collections
import importlib
import json
import math
import os
import sys
import time
import types

import numpy as np
import pytest

import vela
from remote_filters import (
    BYTES, FRAME_ROWS, Bytes, BytesAll, Center, CountAll, Double, FittedOn, GarbleReply, InputAsState, JointFirst,
    JointFittedOn, JointNoState, JointReturn, JointScale, JointShift, JointStateOf, JointText, Keep, Log, NonFinite,
    NumberKinds, OddObjects, Pair, RaiseUnprintable, Remember, Return, ReturnAll, RunningCount, StateOf, StateOfAll,
    array_like, records, returned,
)
from test_remote_stream import run_bounded
from worker_support import HANG, in_fresh_process, module_worker, module_workers  # noqa: F401

NAN, INF = float("nan"), float("inf")
ROWS = [[1.0, NAN], [3.0, INF], [-INF, 0.5], [NAN, NAN], [2.0, -0.0]]
# Their logarithms hold NaN and -inf, in every batch of two rows.
POSITIVE_OR_NOT = [[1.0, 0.0], [-1.0, 2.0], [3.0, 4.0], [0.0, 1.0], [2.0, -3.0], [0.5, 0.0]]

# name, filters of the chain, input, labels of the fit
CASES = [
    ("non-finite input", [Keep, Double], ROWS, None),
    ("non-finite output", [NonFinite], ROWS[:3], None),
    ("non-finite labels and state", [Remember], [[0.0], [1.0], [2.0]], [[NAN], [INF], [-INF]]),
    # A trainable filter fitted on them keeps NaN and -inf in its state.
    ("log list into a state dict", [Log, Center], POSITIVE_OR_NOT, None),
    ("log float32 array into a state array", [lambda: Log("float32 array"), lambda: Center("array")], POSITIVE_OR_NOT,
     None),
    ("log masked array into a state dict", [lambda: Log("masked array"), Center], POSITIVE_OR_NOT, None),
    ("dict of odd objects", [OddObjects], ROWS[:2], None),
    ("top-level tuple", [Pair], ROWS[:3], None),
    ("barrier", [Double, CountAll], [[float(i)] for i in range(10)], None),
    ("evolving", [RunningCount, Double], [[float(i)] for i in range(10)], None),
    ("one row", [Keep], [[7.0, NAN, 1.5]], None),
    ("numbers of other kinds", [NumberKinds], ROWS, None),
    ("bytes", [Keep, BytesAll], ROWS, None),
]
CHUNKS = [1, 4, 100]
# A masked element becomes NaN, with a warning, in process and on a worker.
masked_to_nan = pytest.mark.filterwarnings("ignore:Warning. converting a masked element to nan")


def same(a, b):
    """Equality with NaN equal to NaN, and types compared."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(u, v) for u, v in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and bool(np.array_equal(a, b))
    if isinstance(a, np.generic):
        return a.dtype == b.dtype and bool(a == b)
    if isinstance(a, types.FunctionType):
        # One that came back by value is another object: the same function
        # has the same name and code.
        return (a.__module__, a.__qualname__, a.__code__) == (b.__module__, b.__qualname__, b.__code__)
    if hasattr(a, "__dict__"):
        return same(vars(a), vars(b))
    if slots := [n for t in type(a).__mro__ for n in vars(t).get("__slots__", ())]:
        return all(same(getattr(a, n), getattr(b, n)) for n in slots)
    return a == b


def outcome(fn):
    """fn()'s result, or the text of the RuntimeError it raised."""
    try:
        return fn()
    except RuntimeError as e:
        return RuntimeError, str(e)


def fitted(filters, x, y, worker=None, batch_size=None):
    g = vela.Graph()
    ids = [g.node(f()) for f in filters]
    for a, b in zip(ids, ids[1:]):
        g.edge(a, b)
    if worker is not None:
        g.add_worker(worker.address, token=worker.token)
    # With a worker added, the fit runs there and the states come back.
    labels = {} if y is None else {"y": y}
    run_bounded(lambda: g.fit(x, **labels, batch_size=batch_size) if batch_size else g.fit(x, **labels))
    return g


def fitted_pair(make, x, worker, fitted_in):
    """A graph of the one filter `make()` gives, fitted in process, and
    another with `worker` added, fitted there ("worker") or fitted in
    process before the worker was added ("process")."""
    local = vela.Graph()
    local.node(make())
    local.fit(x)
    remote = vela.Graph()
    remote.node(make())
    if fitted_in == "process":
        remote.fit(x)
        remote.add_worker(worker.address, token=worker.token)
    else:
        remote.add_worker(worker.address, token=worker.token)
        run_bounded(lambda: remote.fit(x))
    return local, remote


@masked_to_nan
@pytest.mark.parametrize("batch_size", [None, 2], ids=["fitted whole", "fitted in batches"])
@pytest.mark.parametrize("name, filters, x, y", CASES, ids=[c[0] for c in CASES])
def test_a_remote_result_equals_the_result_in_process(module_worker, name, filters, x, y, batch_size):
    # A fit in batches passes each batch through the whole chain before the
    # next: its states are those of a fit in process on the last batch alone.
    part = slice(None) if batch_size is None else slice((len(x) - 1) // batch_size * batch_size, None)
    local = fitted(filters, x[part], None if y is None else y[part])
    remote = fitted(filters, x, y, module_worker, batch_size)

    expected = local.forward(x)
    got = run_bounded(lambda: remote.forward(x))
    assert same(got, expected), f"whole: {got!r} != {expected!r}"
    for chunk in CHUNKS:
        # A dict per chunk has no join: both fail alike.
        expected = outcome(lambda: local.forward(x, stream=True, chunk_size=chunk))
        got = outcome(lambda: run_bounded(lambda: remote.forward(x, stream=True, chunk_size=chunk)))
        assert same(got, expected), f"chunks of {chunk}: {got!r} != {expected!r}"


@pytest.mark.parametrize("filter_type", [Bytes, BytesAll])
def test_bytes_a_filter_returns_stay_bytes_in_process(filter_type):
    x = [[1.0], [2.0], [3.0], [4.0]]
    g = vela.Graph()
    g.node(filter_type())
    g.fit(x)
    got = g.forward(x)
    assert type(got) is bytes and got == BYTES
    # Bytes of several chunks have no join: one chunk, or a barrier's one output.
    for chunk in [1, 3] if filter_type is BytesAll else [len(x)]:
        got = g.forward(x, stream=True, chunk_size=chunk)
        assert type(got) is bytes and got == BYTES, f"chunks of {chunk}: {got!r}"


# ---------------------------------------------------------------- values JSON cannot carry

# The user's own code: filters and a class of theirs. numpy is imported in
# the functions only, so a plan made of them lists no requirements.
USER_SOURCE = """
import array
import collections
import dataclasses
import typing


class Model:
    \"\"\"A class of the user's, fitted and returned as a value.\"\"\"

    def __init__(self, weights, counts):
        self.weights = weights
        self.counts = counts


SCALE = 1.0


class Scaled:
    \"\"\"A model whose answer reads a global of its module.\"\"\"

    def __init__(self, w):
        self.w = w

    def predict(self, v):
        return self.w * v * SCALE

    @staticmethod
    def unit():
        return SCALE


class Slotted:
    \"\"\"A class whose instances keep their attributes in slots.\"\"\"

    __slots__ = ("a", "b")

    def __init__(self, a, b):
        self.a = a
        self.b = b


@dataclasses.dataclass(slots=True)
class SlottedRecord:
    a: int
    b: list


class Point(typing.NamedTuple):
    \"\"\"A NamedTuple: its maker gives it the slots (), and refuses them in
    the namespace it makes the class from.\"\"\"

    x: float
    ys: list

    def first(self):
        return self.ys[0] if self.ys else self.x


T = typing.TypeVar("T")


class Labelled(typing.NamedTuple, typing.Generic[T]):
    label: T
    weight: float = 1.0


class Point3(Point):
    \"\"\"A NamedTuple's subclass, with slots of its own.\"\"\"

    __slots__ = ()

    def z(self):
        return len(self.ys)


class OwnSlots(type):
    \"\"\"A metaclass that gives its classes their slots, and refuses slots
    in the namespace it makes a class from.\"\"\"

    def __new__(mcs, name, bases, namespace):
        if "__slots__" in namespace:
            raise TypeError("OwnSlots gives the slots")
        return super().__new__(mcs, name, bases, dict(namespace, __slots__=("a", "b")))


class Pinned(metaclass=OwnSlots):
    def __init__(self, a, b):
        self.a = a
        self.b = b


# What the filters below have run, read by Thing as a global of the module.
REG = []


class Thing:
    def sees(self):
        return len(REG)


def seen(thing):
    \"\"\"What this call, `thing` and a Thing made now each read of REG, once
    the call has added to it: the same where the classes are the module's.\"\"\"
    REG.append(1)
    return {"filter": len(REG), "thing": thing.sees(), "fresh": Thing().sees()}


class SeesInState:
    \"\"\"Trainable barrier: its state holds a Thing.\"\"\"

    _stream_mode = "barrier"

    def fit(self, x, y):
        return {"thing": Thing()}

    def forward(self, x, state):
        return {"forward": seen(state["thing"])}


class SeesInInput:
    \"\"\"Trainable: its input holds a Thing, its fit and forward read it.\"\"\"

    def fit(self, x, y):
        return {"fit": seen(x["thing"])}

    def forward(self, x, state):
        return {"forward": seen(x["thing"]), "state": state}


def make(kind):
    import numpy as np

    if kind == "scaled instance":
        return Scaled(2.0)
    if kind == "scaled class":
        return Scaled
    if kind == "bound method":
        return Scaled(2.0).predict
    if kind == "static function":
        return Scaled.unit
    if kind == "shared and self references":
        items = [1.0]
        d = {"p": items, "q": items, "m": [items, {"deep": items}]}
        d["me"] = d
        return d

    if kind == "big ints":
        return {"above u64": 2**64 + 1, "below i64": -(2**63) - 1, "huge": 10**25,
                "u64 max": 2**64 - 1, "i64 min": -(2**63), "in a list": [1, 2**70, -(2**64)]}
    if kind == "numpy arrays":
        return {"int64": np.array([2**53 + 1, -7], dtype=np.int64),
                "float32": np.array([[0.1, 2.5]], dtype=np.float32)}
    if kind == "numpy scalars":
        return {"float64": np.float64(0.1), "int64": np.int64(2**53 + 1),
                "float32": np.float32(0.1), "bool": np.bool_(True)}
    if kind == "own class":
        return [Model([0.5, 2**70], np.arange(3)), {"nested": Model(None, np.float32(1.5))}]
    if kind == "slotted":
        return [Slotted(1, [2.0]), SlottedRecord(3, [4.0])]
    if kind == "named tuple":
        return Point(1.0, [2.0])
    if kind == "slots a maker gives":
        return [Labelled("a", 2.0), Point3(3.0, [4.0]), Pinned(5, [6.0])]
    if kind == "tuple holding itself":
        items = []
        t = (items, 1)
        items.append(t)
        return {"t": t}
    if kind == "tuples nested 3000 deep":
        t = ()
        for _ in range(3000):
            t = (t,)
        return {"t": t}
    if kind == "tuples nested 3000 deep in lists nested 63 deep":
        # In a state {"value": {"t": ...}}, the innermost list stands at the
        # depth below which a value's lists and dicts travel pickled.
        v = make("tuples nested 3000 deep")["t"]
        for _ in range(63):
            v = [v]
        return {"t": v}
    if kind == "tuples shared 100 levels deep":
        # 2**100 paths down, through 100 tuples.
        t = (1.0,)
        for _ in range(100):
            t = (t, t)
        return {"t": t}
    if kind == "deque and array twice":
        d = collections.deque([1.0, 2.0])
        a = array.array("d", [3.0])
        return {"d1": d, "d2": d, "a1": a, "a2": a}
    raise ValueError(kind)


class Emit:
    \"\"\"Stateless barrier: its output holds the value.\"\"\"

    _kind = "stateless"
    _stream_mode = "barrier"

    def __init__(self, kind):
        self.kind = kind

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return {"value": make(self.kind), "rows": len(x)}


class Learn:
    \"\"\"Trainable barrier: its state holds the value; its output is the state.\"\"\"

    _stream_mode = "barrier"

    def __init__(self, kind):
        self.kind = kind

    def fit(self, x, y):
        return {"value": make(self.kind)}

    def forward(self, x, state):
        return {"state": state, "rows": len(x)}


def log_plus(x):
    import numpy as np

    return np.log1p(np.asarray(x, dtype=float)) + 1.0


class Transform:
    \"\"\"Trainable barrier: its state holds a FunctionTransformer of log_plus;
    its output the rows transformed and the function the state holds.\"\"\"

    _stream_mode = "barrier"

    def fit(self, x, y):
        from sklearn.preprocessing import FunctionTransformer

        return {"model": FunctionTransformer(func=log_plus).fit(x)}

    def forward(self, x, state):
        model = state["model"]
        return {"rows": model.transform(x), "func": model.func}
"""


@pytest.fixture
def user_code(tmp_path, monkeypatch):
    """`user_code(where)`: the user's code as a module of their own written
    into tmp_path ("module": importable here, not on the worker, which runs
    in another directory and path), or as the script's own ("script": the
    classes live in __main__)."""

    def load(where):
        if where == "module":
            folder = tmp_path / "user"
            folder.mkdir(exist_ok=True)
            (folder / "vela_user_values.py").write_text(USER_SOURCE)
            monkeypatch.syspath_prepend(str(folder))
            module = importlib.import_module("vela_user_values")
            monkeypatch.setitem(sys.modules, "vela_user_values", module)
            return module
        script = types.ModuleType("__main__")
        exec(compile(USER_SOURCE, "<script>", "exec"), vars(script))
        monkeypatch.setitem(sys.modules, "__main__", script)
        return script

    return load


# kind of value, where the user's code lives
VALUE_CASES = [
    ("big ints", "module"),
    ("numpy arrays", "module"),
    ("numpy scalars", "module"),
    ("own class", "module"),
    ("own class", "script"),
    ("slotted", "module"),
    ("slotted", "script"),
    ("named tuple", "module"),
    ("named tuple", "script"),
    ("slots a maker gives", "module"),
    ("slots a maker gives", "script"),
]
# where the value stands: a filter's output, or a fitted state fitted on the
# worker or fitted in process and then sent to the worker
PLACES = ["output", "state fitted on the worker", "state fitted in process"]


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("kind, where", VALUE_CASES, ids=[f"{k} from {w}" for k, w in VALUE_CASES])
def test_values_json_cannot_carry_come_back_from_a_worker_as_in_process(module_worker, user_code, kind, where,
                                                                          place):
    code = user_code(where)
    x = [[1.0], [2.0], [3.0], [4.0]]

    local, remote = fitted_pair(lambda: code.Emit(kind) if place == "output" else code.Learn(kind), x,
                                module_worker, "process" if place == "state fitted in process" else "worker")

    expected = local.forward(x)
    probe = expected["value"] if place == "output" else expected["state"]["value"]
    assert same(probe, code.make(kind)), f"in process: {probe!r}"
    got = run_bounded(lambda: remote.forward(x))
    assert same(got, expected), f"whole: {got!r} != {expected!r}"
    for chunk in [1, 3]:
        got = run_bounded(lambda: remote.forward(x, stream=True, chunk_size=chunk))
        assert same(got, expected), f"chunks of {chunk}: {got!r} != {expected!r}"


# where the state is fitted (in process before the worker is added, or on
# the worker), and the fit's batches
FUNCTION_FITS = {
    "fitted in process": ("process", {}),
    "fitted on the worker": ("worker", {}),
    "fitted on the worker in batches": ("worker", {"batch_size": 2}),
}


@pytest.mark.parametrize("fitted_in", FUNCTION_FITS)
@pytest.mark.parametrize("where", ["module", "script"])
def test_the_users_functions_in_states_and_outputs_work_on_a_worker_as_in_process(module_worker, user_code, where,
                                                                                    fitted_in):
    # A function of the script or of a module the worker lacks, held by a
    # fitted FunctionTransformer in the state and handed back in the output:
    # both travel by value, from the worker too, and do what they do here.
    code = user_code(where)
    place, batches = FUNCTION_FITS[fitted_in]
    x = [[0.0, 1.0], [3.0, 7.0], [0.5, 2.0]]
    local = vela.Graph()
    local.node(code.Transform())
    local.fit(x)
    remote = vela.Graph()
    remote.node(code.Transform())
    if place == "process":
        remote.fit(x)
    remote.add_worker(module_worker.address, token=module_worker.token)
    if place == "worker":
        run_bounded(lambda: remote.fit(x, **batches))

    expected = local.forward(x)
    assert expected["func"] is code.log_plus and same(expected["rows"], code.log_plus(x)), f"in process: {expected!r}"
    runs = {"whole": lambda: remote.forward(x)}
    for chunk in [1, 2]:
        runs[f"chunks of {chunk}"] = lambda c=chunk: remote.forward(x, stream=True, chunk_size=c)
    for road, run in runs.items():
        got = run_bounded(run)
        assert same(got, expected), f"{road}: {got!r} != {expected!r}"
        assert same(got["func"]([[2.0]]), code.log_plus([[2.0]])), f"{road}: the function returned"


def fit_other(g, x, y):
    return g.fit([[0.0]])


def forward_other(g, x, y):
    return g.forward([[1.0]])


def fit_then_forward(**batches):
    return lambda g, x, y: (g.fit(x, y, **batches), forward_other(g, x, y))[1]


# The user's objects in inputs, labels and fitted states: the roads they take
# to a worker, each a graph of one filter, what is done before the worker is
# added and what is asked of it then.
INPUT_ROADS = [
    ("forward", Keep, fit_other, lambda g, x, y: g.forward(x)),
    # The state holds the input and labels of the fit; the forward sends it
    # back to the worker.
    ("fit", FittedOn, fit_other, fit_then_forward()),
    # One batch that holds every row (the input's two), as a fit in process.
    ("fit in batches", FittedOn, fit_other, fit_then_forward(batch_size=2)),
    ("state fitted in process", FittedOn, lambda g, x, y: g.fit(x, y), forward_other),
    ("streamed forward", Keep, fit_other, lambda g, x, y: g.forward(x, stream=True, chunk_size=1)),
]


# What of the user's the input and the labels hold.
INPUT_VALUES = {
    "instances and a function": (
        lambda code: {"model": code.Model([0.5, 2**70], np.arange(3)), "func": code.log_plus},
        lambda code: {"labels": [code.Model(None, np.float32(1.5)), code.Model(None, 2.5)]}),
    "named tuples": (lambda code: {"point": code.Point(1.0, [2.0]), "labelled": code.Labelled("a")},
                     lambda code: {"labels": [code.Point(3.0, []), code.Point3(4.0, [5.0])]}),
}


@pytest.mark.parametrize("held", INPUT_VALUES)
@pytest.mark.parametrize("road, make, before, call", INPUT_ROADS, ids=[r[0] for r in INPUT_ROADS])
@pytest.mark.parametrize("where", ["module", "script"])
def test_the_users_own_objects_in_inputs_reach_a_worker_as_in_process(module_worker, user_code, where, road, make,
                                                                      before, call, held):
    # The filters come from another module: nothing but the values name the
    # user's code, its classes and functions.
    code = user_code(where)
    inputs, labels = INPUT_VALUES[held]
    x = {**inputs(code), "rows": [[1.0], [2.0]]}
    y = labels(code)
    results = []
    for worker in [None, module_worker]:
        g = vela.Graph()
        g.node(make())
        before(g, x, y)
        if worker is not None:
            g.add_worker(worker.address, token=worker.token)
        results.append(run_bounded(lambda: call(g, x, y)))
    expected, got = results
    assert same(expected, x) or same(expected["state"], {"x": x, "y": y}), f"in process: {expected!r}"
    assert same(got, expected), f"{got!r} != {expected!r}"


# ---------------------------------------------------------------- the driver's objects stay its own

def kept_model(out, code):
    model = out["state"]["value"]
    assert type(model) is code.Scaled and model.predict(3.0) == 6.0 * code.SCALE, repr(model)


def returned_class(out, code):
    assert out["value"] is code.Scaled


def bound_method(out, code):
    method = out["value"]
    assert type(method.__self__) is code.Scaled and method.__func__ is code.Scaled.predict, repr(method)
    assert method(3.0) == 6.0 * code.SCALE


def shared_and_self_references(out, code):
    state = out["state"]["value"]
    assert state["me"] is state, "the self reference"
    state["p"].append(2.0)
    assert state["q"] == [1.0, 2.0] and state["m"][0] is state["p"] and state["m"][1]["deep"] is state["p"]


def sees_alike(out, code):
    # Every call, in a fit or a forward: the filter, the Thing it was
    # handed and a Thing made afresh read the one REG.
    calls = [out["forward"], *([out["state"]["fit"]] if "state" in out else [])]
    for call in calls:
        assert call["filter"] == call["thing"] == call["fresh"], repr(out)


def slotted_returned(where):
    def check(out, code):
        plain, record = where(out)["value"]
        assert type(plain) is code.Slotted and (plain.a, plain.b) == (1, [2.0]), repr(plain)
        assert not hasattr(plain, "__dict__"), "an instance with a __dict__"
        assert type(record) is code.SlottedRecord and record == code.SlottedRecord(3, [4.0]), repr(record)

    return check


def named_tuple_returned(where):
    def check(out, code):
        point = where(out)["value"]
        assert type(point) is code.Point and point == (1.0, [2.0]) and point.first() == 2.0, repr(point)

    return check


def tuple_holding_itself(out, code):
    t = out["state"]["value"]["t"]
    assert type(t) is tuple and len(t) == 2 and t[1] == 1, repr(t)
    assert type(t[0]) is list and len(t[0]) == 1 and t[0][0] is t, repr(t)


def nested(lists, tuples):
    def check(out, code):
        v = out["state"]["value"]["t"]
        for depth in range(lists):
            assert type(v) is list and len(v) == 1, f"list {depth}: {type(v).__name__}"
            v = v[0]
        depth = 0
        while type(v) is tuple and v:
            v, depth = v[0], depth + 1
        assert v == () and depth == tuples, f"{depth} tuples down to {type(v).__name__}"

    return check


def tuples_shared_100_levels_deep(out, code):
    t = out["state"]["value"]["t"]
    for level in range(100):
        assert type(t) is tuple and len(t) == 2 and t[0] is t[1], f"level {level}: {type(t).__name__}"
        t = t[0]
    assert t == (1.0,), repr(t)


def deque_and_array_shared(where):
    def check(out, code):
        value = where(out)["value"]
        assert type(value["d1"]) is collections.deque and type(value["a1"]) is array.array, repr(value)
        assert value["d1"] is value["d2"] and value["a1"] is value["a2"], repr(value)

    return check


def output(out):
    return out


def state(out):
    return out["state"]


def holds_a_thing(code):
    return {"thing": code.Thing(), "rows": [[1.0], [2.0]]}


# name, filter, what the output shows, and the input (rows of numbers
# without one)
SHARING_CASES = [
    ("instance in a state", lambda code: code.Learn("scaled instance"), kept_model, None),
    ("class in an output", lambda code: code.Emit("scaled class"), returned_class, None),
    ("bound method in an output", lambda code: code.Emit("bound method"), bound_method, None),
    ("shared and self references in a state", lambda code: code.Learn("shared and self references"),
     shared_and_self_references, None),
    ("instance reading a global in a state", lambda code: code.SeesInState(), sees_alike, None),
    ("instance reading a global in an input", lambda code: code.SeesInInput(), sees_alike, holds_a_thing),
    ("slotted instances in an output", lambda code: code.Emit("slotted"), slotted_returned(output), None),
    ("slotted instances in a state", lambda code: code.Learn("slotted"), slotted_returned(state), None),
    ("deque and array at two places in an output", lambda code: code.Emit("deque and array twice"),
     deque_and_array_shared(output), None),
    ("deque and array at two places in a state", lambda code: code.Learn("deque and array twice"),
     deque_and_array_shared(state), None),
    ("named tuple in an output", lambda code: code.Emit("named tuple"), named_tuple_returned(output), None),
    ("named tuple in a state", lambda code: code.Learn("named tuple"), named_tuple_returned(state), None),
    # The reply that carries the states of a fit in batches is written
    # as a whole fit's is: no tuple of the state reaches the JSON writer.
    ("tuple holding itself in a state", lambda code: code.Learn("tuple holding itself"), tuple_holding_itself,
     None),
    ("tuples nested 3000 deep in a state", lambda code: code.Learn("tuples nested 3000 deep"), nested(0, 3000),
     None),
    ("tuples nested 3000 deep in lists nested 63 deep in a state",
     lambda code: code.Learn("tuples nested 3000 deep in lists nested 63 deep"), nested(63, 3000), None),
    ("tuples shared 100 levels deep in a state", lambda code: code.Learn("tuples shared 100 levels deep"),
     tuples_shared_100_levels_deep, None),
]
# How the graph is fitted and forwarded: a fit whole or in batches on the
# worker, or one whose state comes from the cache; a forward whole or
# streamed.
SHARING_ROADS = {
    "whole": lambda g, x: (g.fit(x), g.forward(x))[1],
    "streamed": lambda g, x: (g.fit(x), g.forward(x, stream=True, chunk_size=1))[1],
    "in batches": lambda g, x: (g.fit(x, batch_size=2), g.forward(x))[1],
    "cached": lambda g, x: (g.fit(x), g.fit(x), g.forward(x))[2],
}


@pytest.mark.parametrize("name, make, check, given", SHARING_CASES, ids=[c[0] for c in SHARING_CASES])
def test_a_workers_answer_keeps_the_drivers_classes_and_the_values_sharing(module_worker, user_code, name, make,
                                                                            check, given):
    # The script's classes travel by value inside the filters and values.
    code = user_code("script")
    members = dict(vars(code.Scaled))
    for road, run in SHARING_ROADS.items():
        for worker in [None, module_worker]:
            x = [[1.0], [2.0], [3.0], [4.0]] if given is None else given(code)
            g = vela.Graph()
            g.node(make(code))
            if worker is not None:
                g.add_worker(worker.address, token=worker.token)
            out = run_bounded(lambda: run(g, x))
            where = "in process" if worker is None else "on the worker"
            try:
                check(out, code)
            except (AssertionError, TypeError, KeyError) as e:
                raise AssertionError(f"{road}, {where}: {e}") from None
            # The class the driver sent is as it was: its own functions,
            # which read the script's globals as they are now. (Pickling an
            # instance, on either road, adds __slotnames__.)
            changed = [k for k, v in members.items() if vars(code.Scaled).get(k) is not v]
            assert not changed, f"{road}, {where}: {changed}"
    code.SCALE = 10.0
    assert code.Scaled(1.0).predict(3.0) == 30.0
    # A function taken from the class before still pickles by its name, so a
    # fit in process that keeps it works.
    g = vela.Graph()
    g.node(code.Learn("static function"))
    g.fit(x)
    assert g.forward(x)["state"]["value"] is code.Scaled.unit


def shared_input():
    items = [1.0]
    d = {"p": items, "q": items, "rows": [[1.0], [2.0]]}
    d["me"] = d
    return d


# The input reaching the worker and coming back, in an output or inside a
# fitted state (fitted whole, or found in the cache).
SHARED_INPUT_ROADS = {
    "output": (Keep, lambda g, x: (g.fit(x), g.forward(x))[1], lambda out: out),
    "fitted state": (FittedOn, lambda g, x: (g.fit(x), g.forward(x))[1], lambda out: out["state"]["x"]),
    "cached state": (FittedOn, lambda g, x: (g.fit(x), g.fit(x), g.forward(x))[2], lambda out: out["state"]["x"]),
}


@pytest.mark.parametrize("road", SHARED_INPUT_ROADS)
def test_shared_and_self_references_in_an_input_come_back_as_in_process(module_worker, road):
    make, run, taken = SHARED_INPUT_ROADS[road]
    for worker in [None, module_worker]:
        g = vela.Graph()
        g.node(make())
        if worker is not None:
            g.add_worker(worker.address, token=worker.token)
        got = taken(run_bounded(lambda: run(g, shared_input())))
        where = "in process" if worker is None else "on the worker"
        assert got["me"] is got and got["p"] is got["q"], f"{where}: {got!r}"


# A module of the user's whose objects, loaded in the driver once armed, raise
# KeyboardInterrupt as Ctrl-C pressed then would; its filter keeps a worker
# busy for a while, so that a call going on to the worker shows.
TRIP_SOURCE = """
import os, time

DRIVER = {driver}
ARMED = False


class Trip:
    def __init__(self):
        self.v = 1

    def __setstate__(self, state):
        if ARMED and os.getpid() == DRIVER:
            raise KeyboardInterrupt("pressed while the value was looked at")
        self.__dict__.update(state)


class Slow:
    def fit(self, x, y):
        return {{"x": x}}

    def forward(self, x, state):
        if os.getpid() != DRIVER:
            time.sleep({sleep})
        return [[1.0]]
"""

# what is fitted in process, what is forwarded on the worker
TRIP_ROADS = [
    ("input", lambda trip: [[1.0]], lambda trip: {"t": trip.Trip(), "rows": [[1.0]]}),
    ("fitted state", lambda trip: {"t": trip.Trip(), "rows": [[1.0]]}, lambda trip: [[1.0]]),
]


@pytest.mark.parametrize("road, fitted_on, forwarded", TRIP_ROADS, ids=[r[0] for r in TRIP_ROADS])
def test_ctrl_c_while_a_value_is_looked_at_ends_the_call_before_the_worker_runs_it(module_worker, tmp_path,
                                                                                   monkeypatch, road, fitted_on,
                                                                                   forwarded):
    folder = tmp_path / "trip"
    folder.mkdir()
    name = "vela_user_trip_" + road.replace(" ", "_")
    (folder / f"{name}.py").write_text(TRIP_SOURCE.format(driver=os.getpid(), sleep=2 * HANG))
    monkeypatch.syspath_prepend(str(folder))
    monkeypatch.delitem(sys.modules, name, raising=False)
    trip = importlib.import_module(name)
    g = vela.Graph()
    g.node(trip.Slow())
    g.fit(fitted_on(trip))
    g.add_worker(module_worker.address, token=module_worker.token)
    x = forwarded(trip)
    monkeypatch.setattr(trip, "ARMED", True)
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt, match="pressed while the value was looked at"):
        g.forward(x)
    assert time.monotonic() - started < HANG, "the call went on to the worker"


# ---------------------------------------------------------------- the user's data is never a pickle

# name, filter made with the payload's path, input made with it, where the
# state is fitted ("worker" or "process")
MARKER_CASES = [
    ("output", lambda p: ReturnAll("records", p), lambda p: [[1.0], [2.0], [3.0]], "worker"),
    ("output as JSON text", lambda p: ReturnAll("records as JSON text", p), lambda p: [[1.0], [2.0]], "worker"),
    # A JSON text is one chunk: its one output is the stream's.
    ("JSON text input", lambda p: Keep(), lambda p: json.dumps(records(p)), "worker"),
    ("state fitted on the worker", lambda p: StateOfAll("records", p), lambda p: [[1.0], [2.0], [3.0]], "worker"),
    ("state fitted in process", lambda p: StateOfAll("records", p), lambda p: [[1.0], [2.0], [3.0]], "process"),
    ("state as JSON text fitted on the worker", lambda p: StateOfAll("records as JSON text", p),
     lambda p: [[1.0], [2.0]], "worker"),
    ("state as JSON text fitted in process", lambda p: StateOfAll("records as JSON text", p),
     lambda p: [[1.0], [2.0]], "process"),
]


@pytest.mark.parametrize("name, make, data, fitted_in", MARKER_CASES, ids=[c[0] for c in MARKER_CASES])
def test_data_holding_the_marker_key_stays_plain_data(module_worker, tmp_path, name, make, data, fitted_in):
    made = tmp_path / "made-by-the-payload"
    path = str(made)
    x = data(path)
    plain = records(path)

    local, remote = fitted_pair(lambda: make(path), x, module_worker, fitted_in)

    expected = local.forward(x)
    assert expected == plain or expected == {"state": plain}, f"in process: {expected!r}"
    runs = {"in process, streamed": lambda: local.forward(x, stream=True, chunk_size=1),
            "on the worker": lambda: remote.forward(x)}
    for chunk in [1, 100]:
        runs[f"on the worker, chunks of {chunk}"] = lambda c=chunk: remote.forward(x, stream=True, chunk_size=c)
    for road, run in runs.items():
        got = run_bounded(run)
        assert same(got, expected), f"{road}: {got!r} != {expected!r}"
    assert not made.exists(), "the payload ran"


# ---------------------------------------------------------------- one conversion on both roads

# What a filter returns, as its output (a stateless filter) or as its fitted
# state (handed back by its forward), and what the whole forward gives in
# process: a worker gives the same value or the same error, whole and in
# chunks, its error naming the node.
REFUSED = (RuntimeError, "Cannot convert Python object to Value. Expected list, 2D list, dict, or JSON string.")
PARSED = {"a": "x", "b": [1, 2.5, None]}
# JSON text nests 127 levels at most: the messages that carry it back from a
# worker add levels of their own, which do not count.
NESTED = {levels: json.loads(returned(f"JSON nested {levels}")) for levels in (123, 127)}
DEEP = returned("nested 300")
SURROGATE = returned("text with a lone surrogate")
LOCAL = (RuntimeError, "AttributeError: Can't get local object 'returned.<locals>.<lambda>'")
RETURN_CASES = [
    (Return, "JSON text", PARSED),
    (Return, "bools", [1.0, 0.0]),
    (Return, "ints", [1.0, 2.0]),
    (Return, "rows of ints and bools", [[1.0, 1.0], [3.0, 0.0]]),
    (Return, "texts", REFUSED),
    (Return, "number", REFUSED),
    (Return, "none", REFUSED),
    (Return, "nested 300", DEEP),
    (StateOf, "JSON text", {"state": PARSED}),
    (StateOf, "bools", {"state": [1.0, 0.0]}),
    (StateOf, "texts", REFUSED),
    (StateOf, "number", REFUSED),
    (StateOf, "none", REFUSED),
    (StateOf, "bare object", REFUSED),
    # A function the worker pickled by value comes back as one only when its
    # name finds it here, as pickle would name it in process.
    (Return, "local function", LOCAL),
    (StateOf, "local function", LOCAL),
    (StateOf, "nested 300", {"state": DEEP}),
    (StateOfAll, "nested 300", {"state": DEEP}),
    # Text that is not valid UTF-8 travels pickled; JSON text is read by the
    # module's reader on both roads; numpy arrays read as the process reads
    # them, complex numbers refused rather than made real.
    (Return, "text with a lone surrogate", SURROGATE),
    (StateOf, "text with a lone surrogate", {"state": SURROGATE}),
    (Return, "JSON int beyond 64 bits", {"id": 1.8446744073709552e19}),
    (StateOf, "JSON int beyond 64 bits", {"state": {"id": 1.8446744073709552e19}}),
    (Return, "JSON float out of range", REFUSED),
    (StateOf, "JSON float out of range", REFUSED),
    (Return, "JSON minus zero", {"z": -0.0}),
    (StateOf, "JSON minus zero", {"state": {"z": -0.0}}),
    (Return, "JSON nested 123", NESTED[123]),
    (Return, "JSON nested 127", NESTED[127]),
    (Return, "JSON nested 128", REFUSED),
    (Return, "JSON nested 130", REFUSED),
    (StateOf, "JSON nested 123", {"state": NESTED[123]}),
    (StateOf, "JSON nested 127", {"state": NESTED[127]}),
    (StateOfAll, "JSON nested 127", {"state": NESTED[127]}),
    (StateOf, "JSON nested 128", REFUSED),
    (StateOf, "JSON nested 130", REFUSED),
    (Return, "JSON records", records("")["records"]),
    (Return, "structured array", [[1.0, 2.0], [3.0, 4.5]]),
    (StateOf, "structured array", {"state": [[1.0, 2.0], [3.0, 4.5]]}),
    (Return, "0-d array", REFUSED),
    (StateOf, "0-d array", REFUSED),
    (Return, "complex array", REFUSED),
    (Return, "complex rows array", REFUSED),
    (StateOf, "complex array", REFUSED),
    # An object that offers an array reads as numpy's array of it, never as
    # what iterating it gives (a data frame's column labels, a mapping's
    # keys); a mapping that is no dict is refused.
    (Return, "array-like frame", FRAME_ROWS),
    (Return, "array-like 1-D frame", FRAME_ROWS[0]),
    (Return, "array-like rows of 1-D frames", FRAME_ROWS),
    (Return, "array-like pandas frame", FRAME_ROWS),
    (Return, "array-like frame of text", REFUSED),
    (Return, "array-like mapping proxy", REFUSED),
    (Return, "array-like UserDict", REFUSED),
    (Return, "array-like rows of mappings", REFUSED),
    (StateOf, "array-like frame", {"state": FRAME_ROWS}),
    (StateOf, "array-like pandas frame", {"state": FRAME_ROWS}),
    (StateOf, "array-like UserDict", REFUSED),
    # Text of a subclass of str (numpy.str_, which indexing an array of text
    # gives) is the text it holds; a number of any class of int or float (a
    # bool, an IntEnum or IntFlag member, one whose class is also indexed) is
    # the number it is, never a row, and a float the value it holds.
    (Return, "JSON text of a str subclass", {"a": [1, 2]}),
    (Return, "JSON list of a str subclass", ["a", 1]),
    (Return, "JSON text of numpy.str_", {"a": [1, 2]}),
    (Return, "texts of a str subclass", REFUSED),
    (Return, "flags", [1.0, 2.0]),
    (Return, "rows of flags", [[1.0, 2.0], [2.0, 3.0]]),
    (Return, "flag", REFUSED),
    (Return, "numbers of int classes", [5.0, 3.0]),
    (Return, "rows of int classes", [[1.0, 2.0], [0.0, 3.0]]),
    (Return, "float subclass", [1.5, -2.0]),
    (StateOf, "JSON text of a str subclass", {"state": {"a": [1, 2]}}),
    (StateOf, "JSON text of numpy.str_", {"state": {"a": [1, 2]}}),
    (StateOfAll, "JSON list of a str subclass", {"state": ["a", 1]}),
    (StateOf, "flags", {"state": [1.0, 2.0]}),
    (StateOf, "flag", REFUSED),
    (StateOf, "numbers of int classes", {"state": [5.0, 3.0]}),
]


def same_outcome(got, expected, node):
    """The same value, or the process's error named after the node (behind
    the prefix a worker's failed plan or stream has)."""
    if same(got, expected):
        return True
    if not isinstance(expected, tuple):
        return False
    named = f"execution error at node `{node}`: {expected[1]}"
    return isinstance(got, tuple) and got[1] in (named, "remote: " + named, "stream error: " + named)


@pytest.mark.parametrize("make, kind, in_process", RETURN_CASES,
                         ids=[f"{m.__name__} {k}" for m, k, _ in RETURN_CASES])
def test_a_filter_return_converts_alike_in_process_and_on_a_worker(module_worker, make, kind, in_process):
    if "pandas" in kind:
        pytest.importorskip("pandas")
    x = [[1.0], [2.0], [3.0]]
    local = vela.Graph()
    node = local.node(make(kind))
    fitted = outcome(lambda: local.fit(x))
    remote = vela.Graph()
    remote.node(make(kind))
    remote.add_worker(module_worker.address, token=module_worker.token)
    got = outcome(lambda: run_bounded(lambda: remote.fit(x)))
    assert same_outcome(got, fitted, node), f"fit: {got!r} != {fitted!r}"
    # A fit in batches runs the filters one batch after the other in the
    # worker's child, which converts every return the same way.
    batched = vela.Graph()
    batched.node(make(kind))
    batched.add_worker(module_worker.address, token=module_worker.token)
    got = outcome(lambda: run_bounded(lambda: batched.fit(x, batch_size=2)))
    assert same_outcome(got, fitted, node), f"fit in batches: {got!r} != {fitted!r}"
    if fitted is not None:
        assert fitted == in_process, f"fit in process: {fitted!r}"
        return

    expected = outcome(lambda: local.forward(x))
    assert same(expected, in_process), f"in process: {expected!r}"
    got = outcome(lambda: run_bounded(lambda: remote.forward(x)))
    assert same_outcome(got, expected, node), f"whole: {got!r} != {expected!r}"
    got = outcome(lambda: run_bounded(lambda: batched.forward(x)))
    assert same_outcome(got, expected, node), f"whole, fitted in batches: {got!r} != {expected!r}"
    for chunk in [1, 2, 100]:
        expected = outcome(lambda: local.forward(x, stream=True, chunk_size=chunk))
        got = outcome(lambda: run_bounded(lambda: remote.forward(x, stream=True, chunk_size=chunk)))
        assert same_outcome(got, expected, node), f"chunks of {chunk}: {got!r} != {expected!r}"


# What the last filter of a joint fit returns (see JointFirst), and the
# forward in process after the fit: converted by the same rule as any
# return, whatever it holds.
JOINT_CASES = [
    ("rows of ints and bools", [[1.0, 1.0], [3.0, 0.0]]),
    ("tuple holding itself in a list", REFUSED),
    ("tuples nested 3000 deep in a list", REFUSED),
]


@pytest.mark.parametrize("kind, in_process", JOINT_CASES, ids=[c[0] for c in JOINT_CASES])
def test_a_joint_fit_converts_its_last_return_as_in_process(module_worker, kind, in_process):
    x = [[1.0], [2.0]]
    results = []
    for worker in [None, module_worker]:
        g = vela.Graph()
        last = g.node(JointReturn(kind))
        g.edge(g.node(JointFirst()), last)
        if worker is not None:
            g.add_worker(worker.address, token=worker.token)
        results.append(outcome(lambda: run_bounded(lambda: (g.fit(x), g.forward(x))[1])))
    expected, got = results
    assert same(expected, in_process), f"in process: {expected!r}"
    assert same_outcome(got, expected, last), f"{got!r} != {expected!r}"


# Differentiable filters in a row, fitted jointly on a worker: each node keeps
# the state its fit returned, converted as the process converts it (JSON
# text read by the module's reader), and a stateless member gets None, as in
# process. The stateless member's None shows in the input the last filter
# was fitted on, which its forward shows beside its state.
JOINT_FITS = {
    "two plain filters": [JointShift, JointScale],
    "a stateless member between": [JointShift, JointNoState, JointFittedOn],
    "states as JSON text and as rows of ints": [JointText, lambda: JointStateOf("rows of ints and bools")],
}
JOINT_X1, JOINT_Y1 = [[1.0, 2.0], [3.0, 6.0], [5.0, 4.0]], [1.0, 2.0, 6.0]
JOINT_X2, JOINT_Y2 = [[-4.0, 8.0], [2.0, 1.0], [0.0, -3.0], [6.0, 2.0]], [0.5, 0.5, 1.5, 3.5]
JOINT_PROBE = [[10.0, 20.0], [-1.0, 0.5]]


def joint_forwards(name, address, token, first_in_process):
    """The forwards after a fit on JOINT_X2 of the filters JOINT_FITS names:
    of a graph fitted in process ("expected"), of one fitted on the worker
    (each after a fit on JOINT_X1 in process when `first_in_process`), and
    of one fitted on JOINT_X1 alone ("stale")."""

    def graph():
        g = vela.Graph()
        ids = [g.node(f()) for f in JOINT_FITS[name]]
        for a, b in zip(ids, ids[1:]):
            g.edge(a, b)
        return g

    def roads(g):
        runs = {"whole": lambda: g.forward(JOINT_PROBE)}
        for chunk in [1, 100]:
            runs[f"chunks of {chunk}"] = lambda c=chunk: g.forward(JOINT_PROBE, stream=True, chunk_size=c)
        return {road: outcome(lambda: run_bounded(run)) for road, run in runs.items()}

    local, remote, stale = graph(), graph(), graph()
    stale.fit(JOINT_X1, JOINT_Y1)
    if first_in_process:
        local.fit(JOINT_X1, JOINT_Y1)
        remote.fit(JOINT_X1, JOINT_Y1)
    local.fit(JOINT_X2, JOINT_Y2)
    remote.add_worker(address, token=token)
    run_bounded(lambda: remote.fit(JOINT_X2, JOINT_Y2))
    return {"expected": roads(local), "got": roads(remote), "stale": stale.forward(JOINT_PROBE)}


@pytest.mark.parametrize("first_in_process", [False, True], ids=["fresh", "fitted in process before"])
@pytest.mark.parametrize("name", JOINT_FITS)
def test_a_joint_fit_on_a_worker_keeps_the_states_of_the_fit_in_process(module_worker, name, first_in_process):
    seen = in_fresh_process(joint_forwards, name, module_worker.address, module_worker.token, first_in_process)
    expected = seen["expected"]
    assert not isinstance(expected["whole"], tuple), f"in process: {expected!r}"
    assert not same(expected["whole"], seen["stale"]), f"in process, the model of the first fit: {expected!r}"
    assert same(seen["got"], expected), f"{seen['got']!r} != {expected!r}"


# A fit in batches of 4 of dict inputs (and of rows with labels of another
# count): the members that hold the rows (lists and arrays) and the labels
# are cut alike, and the states kept are those of a fit in process on the
# last batch; or, where the rows cannot be told, the fit fails naming
# batch_size and the counts. In process batch_size is ignored.
BATCH_ROWS = np.arange(20.0).reshape(10, 2)
BATCH_LABELS = [float(i) for i in range(10)]
# name, input, labels, the last batch (input and labels) or the counts the
# refusal names
DICT_BATCHES = [
    ("rows as an array", {"X": BATCH_ROWS, "scale": 2.0}, BATCH_LABELS,
     ({"X": BATCH_ROWS[8:], "scale": 2.0}, BATCH_LABELS[8:])),
    ("rows as an array and a list", {"X": BATCH_ROWS, "ids": list(range(10))}, BATCH_LABELS,
     ({"X": BATCH_ROWS[8:], "ids": [8, 9]}, BATCH_LABELS[8:])),
    ("a short list beside the rows", {"X": BATCH_ROWS, "names": ["a", "b", "c"]}, BATCH_LABELS,
     "items {'X': 10, 'names': 3}"),
    ("a short list before the rows", {"names": ["a", "b"], "X": BATCH_ROWS.tolist()}, BATCH_LABELS,
     "items {'names': 2, 'X': 10}"),
    ("no member holding rows", {"scale": 2.0}, BATCH_LABELS, "labels hold rows (10)"),
    ("labels of another count", BATCH_ROWS.tolist(), BATCH_LABELS[:7], "labels hold 7 items and the input 10 rows"),
]


def batched_forwards(x, y, last, address, token):
    """The forward on `x` after a fit in batches of 4 on a worker, and after
    a fit in process on `last` (a pair: the last batch) or on `x` and `y`
    (the refusal's counts: the fit ignores batch_size)."""
    local = vela.Graph()
    local.node(FittedOn())
    if isinstance(last, tuple):
        local.fit(*last)
    else:
        local.fit(x, y, batch_size=4)
    remote = vela.Graph()
    remote.node(FittedOn())
    remote.add_worker(address, token=token)
    fitted = outcome(lambda: run_bounded(lambda: remote.fit(x, y, batch_size=4)))
    got = fitted if fitted is not None else outcome(lambda: run_bounded(lambda: remote.forward(x)))
    return local.forward(x), got


@pytest.mark.parametrize("name, x, y, last", DICT_BATCHES, ids=[c[0] for c in DICT_BATCHES])
def test_a_fit_in_batches_cuts_rows_and_labels_alike_or_refuses(module_worker, name, x, y, last):
    expected, got = in_fresh_process(batched_forwards, x, y, last, module_worker.address, module_worker.token)
    if isinstance(last, tuple):
        assert same(got, expected), f"{got!r} != {expected!r}"
        return
    assert same(expected["state"]["y"], y), f"in process: {expected!r}"
    assert isinstance(got, tuple) and "batch_size=4" in got[1] and last in got[1], f"{got!r}"
    assert "Traceback" not in got[1], f"the input's fault, not the filter's: {got!r}"


def test_an_exception_whose_text_cannot_be_had_fails_the_call_as_in_process(module_worker):
    # The fit runs the filter's forward; the worker's child answers with
    # what a traceback shows for such an exception.
    for worker in [None, module_worker]:
        g = vela.Graph()
        g.node(RaiseUnprintable())
        if worker is not None:
            g.add_worker(worker.address, token=worker.token)
        with pytest.raises(RuntimeError, match="<exception str[(][)] failed>"):
            run_bounded(lambda: g.fit([[1.0]]))


@pytest.mark.parametrize("kind", ["JSON int beyond 64 bits", "JSON minus zero", "JSON records"])
@pytest.mark.parametrize("batch_size", [None, 2])
def test_json_text_reaches_the_next_filter_as_in_process(module_worker, kind, batch_size):
    # In a fit in batches the worker's child hands the text on itself.
    x = [[1.0], [2.0], [3.0]]

    def graph(worker=None):
        g = vela.Graph()
        g.edge(g.node(Return(kind)), g.node(InputAsState()))
        if worker is not None:
            g.add_worker(worker.address, token=worker.token)
            run_bounded(lambda: g.fit(x, batch_size=batch_size) if batch_size else g.fit(x))
        else:
            g.fit(x)
        return g

    expected = graph().forward(x)
    assert same(expected["state"]["fitted on"], expected["input"]), f"in process: {expected!r}"
    got = run_bounded(lambda: graph(module_worker).forward(x))
    assert same(got, expected), f"{got!r} != {expected!r}"


# An input that offers an array, whole and in chunks: its rows, or the
# process's refusal of a mapping that is no dict.
INPUT_CASES = [
    ("frame", FRAME_ROWS),
    ("1-D frame", FRAME_ROWS[0]),
    ("pandas frame", FRAME_ROWS),
    ("pandas frame of text labels", FRAME_ROWS),
    ("mapping proxy", REFUSED),
    ("UserDict", REFUSED),
]


@pytest.mark.parametrize("kind, rows", INPUT_CASES, ids=[c[0] for c in INPUT_CASES])
def test_an_array_like_input_reads_as_its_array_on_every_road(module_worker, kind, rows):
    if "pandas" in kind:
        pytest.importorskip("pandas")
    x = array_like(kind)
    for worker in [None, module_worker]:
        road = "in process" if worker is None else "on the worker"
        fitted = vela.Graph()
        fitted.node(InputAsState())
        kept = vela.Graph()
        kept.node(Keep())
        for g in (fitted, kept):
            if worker is not None:
                g.add_worker(worker.address, token=worker.token)
        got = outcome(lambda: run_bounded(lambda: fitted.fit(x)))
        assert same(got, REFUSED if rows is REFUSED else None), f"fit {road}: {got!r}"
        if rows is REFUSED:
            run_bounded(lambda: fitted.fit(FRAME_ROWS))
        got = outcome(lambda: run_bounded(lambda: fitted.forward(x)))
        expected = REFUSED if rows is REFUSED else {"state": {"fitted on": rows}, "input": rows}
        assert same(got, expected), f"forward {road}: {got!r}"
        run_bounded(lambda: kept.fit(FRAME_ROWS))
        for chunk in [1, 100]:
            got = outcome(lambda: run_bounded(lambda: kept.forward(x, stream=True, chunk_size=chunk)))
            assert same(got, rows), f"chunks of {chunk} {road}: {got!r}"


def test_text_that_is_not_utf8_in_an_input_comes_back_as_in_process(module_worker):
    # A dict of the user's, holding such text as a value and as a key, goes
    # through two filters on the worker and back.
    x = {"name": SURROGATE["name"], SURROGATE["name"]: [1.0, "\udcff"]}
    local = fitted([Keep, Keep], x, None)
    remote = fitted([Keep, Keep], x, None, module_worker)
    expected = local.forward(x)
    assert same(expected, x), f"in process: {expected!r}"
    got = run_bounded(lambda: remote.forward(x))
    assert same(got, expected), f"whole: {got!r} != {expected!r}"


def test_an_unreadable_reply_is_shown_cut(module_worker):
    g = vela.Graph()
    g.node(GarbleReply())
    g.add_worker(module_worker.address, token=module_worker.token)
    # The fit runs the filter's forward too.
    with pytest.raises(RuntimeError, match="parse python response") as raised:
        run_bounded(lambda: g.fit([[1.0]]))
    text = str(raised.value)
    assert "cut from 100101 bytes" in text and len(text) < 1200, text[:3000]
