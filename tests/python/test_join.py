"""A node with several predecessors gets their outputs as members of one
dict: NaN and the infinities in a member's values reach it as floats, in fit
and forward, in process and with workers added (a node targeted "local"
keeps such a graph here), and fits on different non-finite numbers keep
different states."""

import math

import numpy as np
import pytest

import vela
from pipeline_filters import Double, Identity
from worker_support import unused_port

NAN, INF = float("nan"), float("inf")
X = [[INF, 1.0], [-1.0, NAN], [-INF, 0.5]]


def same(a, b):
    """Equality with NaN equal to NaN, and types compared."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    if isinstance(a, list):
        return len(a) == len(b) and all(same(u, v) for u, v in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def flat(rows):
    return [v for row in rows for v in row]


class Join:
    """Trainable: records its inputs; the state is what its fit received,
    and forward returns the first value of each member seen at that fit."""

    def __init__(self):
        self._fits = []
        self._forwards = []

    def fit(self, x, y):
        self._fits.append(x)
        return {"seen": x}

    def forward(self, x, state):
        self._forwards.append(x)
        return [m["data"]["values"][0] for _, m in sorted(state["seen"].items())]


def roots_joined(roots, join, target=None):
    """A graph of the roots (id -> filter), each an edge into "join"."""
    g = vela.Graph()
    for node_id, f in roots.items():
        g.node(node_id, f)
    g.node("join", join, target=target)
    for node_id in roots:
        g.edge(node_id, "join")
    return g


def joined(worker):
    """raw and double, both roots, joined; with `worker`, an unreachable
    worker is added and the join is kept here by its target."""
    join = Join()
    g = roots_joined({"raw": Identity(), "double": Double()}, join, target="local" if worker else None)
    if worker:
        g.add_worker(f"ws://127.0.0.1:{unused_port()}")  # nothing listens there
    return g, join


def member(rows):
    return {"type": "Tensor", "data": {"shape": [len(rows), len(rows[0])], "values": flat(rows)}}


@pytest.mark.parametrize("worker", [False, True], ids=["in process", "worker added"])
def test_members_hold_non_finite_numbers_as_floats(worker):
    g, join = joined(worker)
    g.fit(X)
    out = g.forward(X)
    expected = {"double": member([[2.0 * v for v in row] for row in X]), "raw": member(X)}
    for what, received in (("fit", join._fits), ("forward", join._forwards)):
        assert len(received) == (1 if what == "fit" else 2), what
        for x in received:
            assert same(x, expected), f"{what}: {x!r}"
    assert out == [INF, INF]


def test_fits_on_inf_nan_and_minus_inf_keep_different_states():
    g, join = joined(False)
    firsts = {}
    for v in (INF, NAN, -INF):
        g.fit([[v]])
        firsts[v] = g.forward([[v]])
    assert len(join._fits) == 3, "one state key for different numbers"
    for v, out in firsts.items():
        assert same(out, [2.0 * v, v]), (v, out)
    # The same numbers find their states again.
    for v in (NAN, INF):
        g.fit([[v]])
    assert len(join._fits) == 3


class Log:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        with np.errstate(divide="ignore"):
            return np.log(np.asarray(x, dtype=float))


class Classifier:
    """A gradient-boosted classifier over the joined members, in name order
    (the order of the FeatureUnion below). -inf is a value to it, NaN a
    missing one."""

    def fit(self, x, y):
        from sklearn.ensemble import HistGradientBoostingClassifier

        model = HistGradientBoostingClassifier(max_iter=15, random_state=0)
        return {"model": model.fit(self.features(x), np.asarray(y).ravel())}

    def forward(self, x, state):
        return state["model"].predict(self.features(x)).astype(float)

    @staticmethod
    def features(joined):
        def array(m):
            return np.asarray(m["data"]["values"], dtype=float).reshape(m["data"]["shape"])

        return np.hstack([array(joined[name]) for name in sorted(joined)])


def test_a_joined_log_branch_predicts_as_a_feature_union():
    pytest.importorskip("sklearn")
    from sklearn.datasets import load_digits
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.model_selection import train_test_split
    from sklearn.pipeline import FeatureUnion, make_pipeline
    from sklearn.preprocessing import FunctionTransformer

    X_all, y_all = load_digits(return_X_y=True)
    X_train, X_test, y_train, _ = train_test_split(X_all, y_all, test_size=0.3, random_state=0)

    with np.errstate(divide="ignore"):
        assert np.isneginf(np.log(X_train)).any()
        union = FeatureUnion([("log", FunctionTransformer(np.log)), ("raw", "passthrough")])
        reference = make_pipeline(union, HistGradientBoostingClassifier(max_iter=15, random_state=0))
        expected = reference.fit(X_train, y_train).predict(X_test)

    g = roots_joined({"log": Log(), "raw": Identity()}, Classifier())
    g.fit(X_train.tolist(), [[float(v)] for v in y_train])
    got = np.asarray(g.forward(X_test.tolist()))
    assert np.array_equal(got, expected), f"{int((got != expected).sum())} of {len(expected)} differ"
