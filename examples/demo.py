"""A real pipeline on vela: scikit-learn estimators as graph filters.

The breast-cancer data set ships inside scikit-learn, so nothing is
downloaded. The graph standardises the features, then splits into two
branches that run side by side (a PCA projection and a univariate feature
selection) and joins them in a logistic-regression classifier:

    scaler ──► pca ─────┐
       └─────► select ──┴──► classifier
"""

import collections
import threading
import time

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.decomposition import PCA
from sklearn.feature_selection import SelectKBest, f_classif
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

import vela


def as_array(value):
    """A node with several inputs receives {node_id: {"type": "Tensor", "data": ...}}."""
    data = value["data"]
    return np.asarray(data["values"], dtype=float).reshape(data["shape"])


class Scaler:
    def fit(self, x, y):
        return {"model": StandardScaler().fit(np.asarray(x))}

    def forward(self, x, state):
        return state["model"].transform(np.asarray(x))


class Projection:
    def __init__(self, n_components):
        self.n_components = n_components

    def fit(self, x, y):
        return {"model": PCA(n_components=self.n_components, random_state=0).fit(np.asarray(x))}

    def forward(self, x, state):
        return state["model"].transform(np.asarray(x))


class Selection:
    def __init__(self, k):
        self.k = k

    def fit(self, x, y):
        return {"model": SelectKBest(f_classif, k=self.k).fit(np.asarray(x), np.asarray(y))}

    def forward(self, x, state):
        return state["model"].transform(np.asarray(x))


class Classifier:
    def __init__(self, max_iter):
        self.max_iter = max_iter

    @staticmethod
    def features(joined):
        return np.hstack([as_array(joined[name]) for name in sorted(joined)])

    def fit(self, x, y):
        model = LogisticRegression(max_iter=self.max_iter).fit(self.features(x), np.asarray(y))
        return {"model": model}

    def forward(self, x, state):
        return state["model"].predict(self.features(x)).astype(float)


class EventCounter:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()

    def __call__(self, event):
        with self.lock:
            self.counts[event["event_type"]] += 1


def main() -> None:
    data = load_breast_cancer()
    x_train, x_test, y_train, y_test = train_test_split(
        data.data, data.target, test_size=0.25, random_state=0, stratify=data.target
    )
    print(f"vela {vela.__version__}: breast-cancer data, {len(x_train)} training rows, "
          f"{len(x_test)} held-out rows, {data.data.shape[1]} features")

    g = vela.Graph()
    scaler = g.node(Scaler())
    pca = g.node("pca", Projection(n_components=5))
    select = g.node("select", Selection(k=8))
    clf = g.node("classifier", Classifier(max_iter=1000))
    g.edge(scaler, pca)
    g.edge(scaler, select)
    g.edge(pca, clf)
    g.edge(select, clf)

    events = EventCounter()
    g.on_event(events)

    print("\nGraph:")
    print(g.to_text())

    t0 = time.perf_counter()
    g.fit(x_train, y_train.tolist())
    fit_ms = (time.perf_counter() - t0) * 1000
    t0 = time.perf_counter()
    g.fit(x_train, y_train.tolist())
    refit_ms = (time.perf_counter() - t0) * 1000
    print(f"fit: {fit_ms:.0f} ms; refit on the same data: {refit_ms:.0f} ms (states from the cache)")

    predictions = np.asarray(g.forward(x_test))
    accuracy = float(np.mean(predictions == y_test))
    print(f"\nHeld-out accuracy: {accuracy:.3f} ({int(np.sum(predictions == y_test))}/{len(y_test)} correct)")

    plan = g.compile()
    print(f"\nPlan: {plan['total_nodes']} nodes, {plan['parallel_branches']} parallel branches, "
          f"{plan['cached_nodes']} cached")
    print(plan["plan_text"].rstrip())
    print("Diagnostics:")
    for line in plan["diagnostics"] or ["(none)"]:
        print(f"  {line}")

    time.sleep(0.2)  # events arrive on a listener thread
    with events.lock:
        counts = dict(sorted(events.counts.items()))
    print(f"\nEvents received: {sum(counts.values())} {counts}")


if __name__ == "__main__":
    main()
