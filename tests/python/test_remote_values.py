"""The same graphs on the same inputs give the same results in process,
whole on a served worker and streamed on it: NaN and the infinities in
inputs, labels, fitted states and outputs, objects that JSON cannot carry,
a top-level tuple, barrier and evolving filters, one row, and chunks of one
row and of more rows than the input; integers beyond 64 bits, numpy arrays
and scalars and instances of the user's own classes in outputs and fitted
states (fitted on the worker or in process), and bytes."""

import importlib
import math
import sys
import types

import numpy as np
import pytest

import vela
from remote_filters import (
    BYTES, Bytes, BytesAll, CountAll, Double, Keep, NonFinite, NumberKinds, OddObjects, Pair, Remember, RunningCount,
)
from test_remote_stream import run_bounded
from worker_support import module_worker  # noqa: F401

NAN, INF = float("nan"), float("inf")
ROWS = [[1.0, NAN], [3.0, INF], [-INF, 0.5], [NAN, NAN], [2.0, -0.0]]

# name, filters of the chain, input, labels of the fit
CASES = [
    ("non-finite input", [Keep, Double], ROWS, None),
    ("non-finite output", [NonFinite], ROWS[:3], None),
    ("non-finite labels and state", [Remember], [[0.0], [1.0], [2.0]], [[NAN], [INF], [-INF]]),
    ("dict of odd objects", [OddObjects], ROWS[:2], None),
    ("top-level tuple", [Pair], ROWS[:3], None),
    ("barrier", [Double, CountAll], [[float(i)] for i in range(10)], None),
    ("evolving", [RunningCount, Double], [[float(i)] for i in range(10)], None),
    ("one row", [Keep], [[7.0, NAN, 1.5]], None),
    ("numbers of other kinds", [NumberKinds], ROWS, None),
    ("bytes", [Keep, BytesAll], ROWS, None),
]
CHUNKS = [1, 4, 100]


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
    if hasattr(a, "__dict__"):
        return same(vars(a), vars(b))
    return a == b


def outcome(fn):
    """fn()'s result, or the text of the RuntimeError it raised."""
    try:
        return fn()
    except RuntimeError as e:
        return RuntimeError, str(e)


def fitted(filters, x, y, worker=None):
    g = vela.Graph()
    ids = [g.node(f()) for f in filters]
    for a, b in zip(ids, ids[1:]):
        g.edge(a, b)
    if worker is not None:
        g.add_worker(worker.address)
    # With a worker added, the fit runs there and the states come back.
    run_bounded(lambda: g.fit(x, y) if y is not None else g.fit(x))
    return g


@pytest.mark.parametrize("name, filters, x, y", CASES, ids=[c[0] for c in CASES])
def test_a_remote_result_equals_the_result_in_process(module_worker, name, filters, x, y):
    local = fitted(filters, x, y)
    remote = fitted(filters, x, y, module_worker)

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
class Model:
    \"\"\"A class of the user's, fitted and returned as a value.\"\"\"

    def __init__(self, weights, counts):
        self.weights = weights
        self.counts = counts


def make(kind):
    import numpy as np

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

    def graph():
        g = vela.Graph()
        g.node(code.Emit(kind) if place == "output" else code.Learn(kind))
        return g

    local = graph()
    local.fit(x)
    remote = graph()
    if place == "state fitted in process":
        remote.fit(x)
        remote.add_worker(module_worker.address)
    else:
        remote.add_worker(module_worker.address)
        run_bounded(lambda: remote.fit(x))

    expected = local.forward(x)
    probe = expected["value"] if place == "output" else expected["state"]["value"]
    assert same(probe, code.make(kind)), f"in process: {probe!r}"
    got = run_bounded(lambda: remote.forward(x))
    assert same(got, expected), f"whole: {got!r} != {expected!r}"
    for chunk in [1, 3]:
        got = run_bounded(lambda: remote.forward(x, stream=True, chunk_size=chunk))
        assert same(got, expected), f"chunks of {chunk}: {got!r} != {expected!r}"
