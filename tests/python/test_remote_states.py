"""What a fit keeps is what the filters' `fit` returned, in process and on a
worker, fitted whole, in batches or again from the cache, and forwarded
whole or streamed after: a forward that changes its state, or a next filter
that changes its input, leaves the kept state as it was, and a stateless
filter gets None for its state."""

import pytest

import vela
from test_remote_stream import run_bounded
from test_remote_values import fitted
from worker_support import module_worker  # noqa: F401


class Counter:
    """Trainable: counts in its state the forwards that saw it."""

    def fit(self, x, y):
        return {"calls_seen": 0}

    def forward(self, x, state):
        state["calls_seen"] += 1
        return [[float(state["calls_seen"])] for _ in x]


class Table:
    """Trainable: hands on the table its state holds, the very list."""

    def fit(self, x, y):
        return {"table": [[5.0]]}

    def forward(self, x, state):
        return state["table"]


class Scribble:
    """Stateless: adds a row to the input it is given, in place."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        x.append([-1.0])
        return x


class NoState:
    """Stateless: one row telling whether its state is None."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[1.0 if state is None else 0.0]]


class Seen:
    """Trainable: keeps the input it was fitted on; hands on that, then its
    input."""

    def fit(self, x, y):
        return {"seen": x}

    def forward(self, x, state):
        return state["seen"] + x


# name, filters of the chain, the whole forward in process on X
CASES = [
    ("a forward that counts in its state", [Counter], [[1.0], [1.0], [1.0]]),
    ("a next filter that changes its input", [Table, Scribble], [[5.0], [-1.0]]),
    ("a stateless filter", [NoState, Seen], [[1.0], [1.0]]),
]
X = [[1.0], [2.0], [3.0]]


def forwards(g):
    """Each forward road's result, each road taken twice."""
    roads = {"whole": lambda: g.forward(X), "chunks of 1": lambda: g.forward(X, stream=True, chunk_size=1)}
    return {f"{road} #{k}": run_bounded(run) for road, run in roads.items() for k in (1, 2)}


@pytest.mark.parametrize("batch_size", [None, 2], ids=["fitted whole", "fitted in batches"])
@pytest.mark.parametrize("name, filters, whole", CASES, ids=[c[0] for c in CASES])
def test_forwards_after_a_fit_see_the_state_fit_returned(module_worker, name, filters, whole, batch_size):
    fit = {} if batch_size is None else {"batch_size": batch_size}
    local, remote = fitted(filters, X, None, **fit), fitted(filters, X, None, module_worker, batch_size)
    # The second fit of each finds its states in the cache (a fit in
    # batches on a worker fits again).
    for round in ("fit", "fitted again"):
        if round == "fitted again":
            local.fit(X, **fit)
            run_bounded(lambda: remote.fit(X, **fit))
        expected = forwards(local)
        assert expected["whole #1"] == whole, f"{round}, in process: {expected!r}"
        assert len(set(map(repr, expected.values()))) <= 2, f"{round}, in process: {expected!r}"
        got = forwards(remote)
        assert got == expected, f"{round}: {got!r} != {expected!r}"


class Greedy:
    """Trainable: its fit adds a row to its input and a label to its labels,
    in place, and keeps how many of each it was given."""

    def fit(self, x, y):
        seen = [float(len(x)), float(len(y))]
        x.append([9.0])
        y.append(9.0)
        return {"seen": seen}

    def forward(self, x, state):
        return [[float(len(x))] + state["seen"]]


def test_each_call_of_a_fit_in_batches_gets_its_own_input_and_labels(module_worker):
    # In process each call converts its input and labels afresh: what a fit
    # changes in place reaches neither the forward after it nor the next
    # filter's fit. A fit in batches keeps the states of its last batch.
    x, y = [[1.0], [2.0], [3.0]], [1.0, 2.0, 3.0]
    local = fitted([Greedy, Greedy], x[2:], y[2:])
    remote = fitted([Greedy, Greedy], x, y, module_worker, 2)
    expected = local.forward(x)
    assert expected == [[1.0, 1.0, 1.0]]
    assert run_bounded(lambda: remote.forward(x)) == expected
