"""The same graphs on the same inputs give the same results in process,
whole on a served worker and streamed on it: NaN and the infinities in
inputs, labels, fitted states and outputs, objects that JSON cannot carry,
a top-level tuple, barrier and evolving filters, one row, and chunks of one
row and of more rows than the input."""

import math

import pytest

import vela
from remote_filters import CountAll, Double, Keep, NonFinite, OddObjects, Pair, Remember, RunningCount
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
