"""Refit of a 3-node pipeline (scaler, PCA, logistic regression) on a
10,000 x 50 input whose fitted states are all in the cache, against
scikit-learn's Pipeline(memory=joblib.Memory(...)) refit of the same steps.
Then the cost per node of a cached refit: a chain of 20 trainable filters
with a few public settings each, refitted on a tiny input with every state
in the cache. The configuration is read from the filter at each fit and
found again unchanged; the further rows hold a list in a dict, 1,000 column
names, and 10,000 floats; then the first row's with the states in a disk
cache ("local") instead of memory. Last, a cached refit of a short chain
whose last filter's state holds 1,000,000 floats: the state is loaded back
once, to check it and to run the filter on it.

    python bench/python_refit_cache.py

Goals: the cached refit at least 10x faster; each further row within a few
microseconds per node of the first; the large state's refit costs about one
load of it.
"""

import os
import sys
import tempfile

import joblib
import numpy as np
from sklearn.decomposition import PCA
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

import vela
from python_timing import best_ms, per_call_us

# The demo's scaler and PCA filters; the classifier here takes one input.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from demo import Projection, Scaler  # noqa: E402


class Classifier:
    def __init__(self, max_iter):
        self.max_iter = max_iter

    def fit(self, x, y):
        return {"model": LogisticRegression(max_iter=self.max_iter).fit(np.asarray(x), np.asarray(y))}

    def forward(self, x, state):
        return state["model"].predict(np.asarray(x)).astype(float)


class Settings:
    """Trainable, with settings of the usual kinds; its state is small. With
    `nested`, one setting nests a list in a dict."""

    def __init__(self, nested=False):
        self.alpha = 0.5
        self.n_components = 20
        self.solver = "lbfgs"
        self.layers = [64, 32]
        self.options = {"tol": 0.0001, "max_iter": 100}
        self.fit_intercept = True
        if nested:
            self.grid = {"C": [0.1, 1.0]}

    def fit(self, x, y):
        return {"alpha": self.alpha}

    def forward(self, x, state):
        return x


class Columns(Settings):
    def __init__(self):
        super().__init__()
        self.columns = [f"column_{i:04d}" for i in range(1000)]


class Weights(Settings):
    def __init__(self):
        super().__init__()
        self.weights = [i / 7 for i in range(10_000)]


class Large(Settings):
    """Its state holds a million floats, as a fitted model's arrays would."""

    def fit(self, x, y):
        return {"weights": np.linspace(0.0, 1.0, 1_000_000)}


N_NODES = 20
TINY = [[1.0, 2.0, 3.0, 4.0]]


def refit_per_node_us(make, **cache):
    g = vela.Graph(**cache)
    previous = None
    for _ in range(N_NODES):
        node = g.node(make())
        if previous:
            g.edge(previous, node)
        previous = node
    g.fit(TINY)
    return per_call_us(lambda: g.fit(TINY)) / N_NODES


def large_state_refit_ms(n_small=4):
    g = vela.Graph()
    previous = None
    for make in [Settings] * n_small + [Large]:
        node = g.node(make())
        if previous:
            g.edge(previous, node)
        previous = node
    g.fit(TINY)
    return best_ms(lambda: g.fit(TINY), repeat=15)


def main():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(10_000, 50))
    y = (x[:, :5].sum(axis=1) + rng.normal(scale=0.5, size=10_000) > 0).astype(int)
    y_list = y.tolist()

    g = vela.Graph()
    nodes = [g.node(Scaler()), g.node(Projection(n_components=20)), g.node(Classifier(max_iter=500))]
    g.edge(nodes[0], nodes[1])
    g.edge(nodes[1], nodes[2])
    t_first = best_ms(lambda: g.fit(x, y_list), repeat=1, warm_up=False)
    t_vela = best_ms(lambda: g.fit(x, y_list), repeat=5)

    with tempfile.TemporaryDirectory() as tmp:
        pipe = Pipeline(
            [("scaler", StandardScaler()), ("pca", PCA(n_components=20, random_state=0)),
             ("clf", LogisticRegression(max_iter=500))],
            memory=joblib.Memory(tmp, verbose=0),
        )
        t_sklearn = best_ms(lambda: pipe.fit(x, y), repeat=5)

    print("3-node pipeline on 10,000 x 50, every state cached")
    print(f"  vela first fit                 {t_first:8.1f} ms")
    print(f"  vela refit (cache hits)        {t_vela:8.1f} ms")
    print(f"  sklearn Pipeline(memory) refit {t_sklearn:8.1f} ms  -> vela is {t_sklearn / t_vela:.1f}x faster (goal >= 10)")
    print(f"cached refit of a chain of {N_NODES} trainable filters on one row")
    plain = refit_per_node_us(Settings)
    print(f"  per node                       {plain:8.2f} us")
    for name, make in [("a list in a dict", lambda: Settings(nested=True)), ("1,000 column names", Columns),
                       ("10,000 floats", Weights)]:
        t = refit_per_node_us(make)
        print(f"  per node, {name:<20} {t:8.2f} us  -> {t - plain:+.2f} us beside the first")
    with tempfile.TemporaryDirectory() as tmp:
        disk = refit_per_node_us(Settings, cache="local", cache_path=os.path.join(tmp, "cache"))
    print(f"  per node, disk cache           {disk:8.2f} us")
    print("cached refit of a chain of 5 whose last filter's state holds 1,000,000 floats")
    print(f"  refit                          {large_state_refit_ms():8.2f} ms")


if __name__ == "__main__":
    main()
