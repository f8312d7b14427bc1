"""A real pipeline on vela: scikit-learn estimators as graph filters.

The breast-cancer data set ships inside scikit-learn, so nothing is
downloaded. The graph standardises the features, then splits into two
branches that run side by side (a PCA projection and a univariate feature
selection) and joins them in a logistic-regression classifier:

    scaler ──► pca ─────┐
       └─────► select ──┴──► classifier

The pipeline is fitted and scored in this process. Then a chain of the same
estimators (scaler -> pca -> classifier; a worker runs plans as one chain)
is fitted and scored both in this process and on a worker that the demo
starts with a token (it listens on every interface; the demo reaches it on
127.0.0.1) and stops at the end.
"""

import collections
import contextlib
import os
import re
import secrets
import subprocess
import sys
import threading
import time
import urllib.request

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


class Logistic:
    """The classifier at the end of a chain: its input is one array."""

    def __init__(self, max_iter):
        self.max_iter = max_iter

    def fit(self, x, y):
        return {"model": LogisticRegression(max_iter=self.max_iter).fit(np.asarray(x), np.asarray(y))}

    def forward(self, x, state):
        return state["model"].predict(np.asarray(x)).astype(float)


class EventCounter:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()

    def __call__(self, event):
        with self.lock:
            self.counts[event["event_type"]] += 1


def build_graph():
    g = vela.Graph()
    scaler = g.node(Scaler())
    pca = g.node("pca", Projection(n_components=5))
    select = g.node("select", Selection(k=8))
    clf = g.node("classifier", Classifier(max_iter=1000))
    g.edge(scaler, pca)
    g.edge(scaler, select)
    g.edge(pca, clf)
    g.edge(select, clf)
    return g


def build_chain():
    g = vela.Graph()
    scaler = g.node(Scaler())
    pca = g.node("pca", Projection(n_components=10))
    clf = g.node("classifier", Logistic(max_iter=1000))
    g.edge(scaler, pca)
    g.edge(pca, clf)
    return g


# The line a worker logs once it listens, with the port the system gave it.
LISTENING = re.compile(r"Worker server listening on \S+:(\d+)")


@contextlib.contextmanager
def local_worker(token, timeout=60.0):
    """A worker in a child process; yields it and its address on 127.0.0.1.

    With a token the worker listens on every interface; the demo reaches it
    on this machine. It binds port 0, so the system gives it a free port,
    which its log names. It runs filters in `python3` child processes, so
    this interpreter (which has scikit-learn) goes first on their PATH.
    The token travels in the child's environment, which only its own user
    can read, never on its command line, which every local user can read;
    the child takes it out of its environment before serving, so that the
    processes the worker starts do not inherit it.
    """
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    env["VELA_LOG"] = "info"  # the level that writes the port
    env["VELA_TOKEN"] = token
    code = "import os, vela; vela.Worker(port=0, token=os.environ.pop('VELA_TOKEN')).serve()"
    # -P: with -c the folder the demo was started from would come first on
    # the import path, and another user may have put modules there.
    proc = subprocess.Popen([sys.executable, "-P", "-c", code], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    # The worker's log is read as it comes, its last lines kept for an error
    # message: a worker whose log pipe is full drops log lines.
    log_tail = collections.deque(maxlen=40)
    ports = []

    def read_log():
        for line in proc.stderr:
            log_tail.append(line)
            if not ports and (found := LISTENING.search(line)):
                ports.append(int(found[1]))

    reader = threading.Thread(target=read_log, daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + timeout
        while True:
            if proc.poll() is not None:
                reader.join(timeout=5)
                raise RuntimeError(f"worker exited with {proc.returncode}:\n" + "".join(log_tail))
            if ports:
                with contextlib.suppress(OSError):
                    with urllib.request.urlopen(f"http://127.0.0.1:{ports[0]}/health", timeout=1) as r:
                        if r.status == 200:
                            break
            if time.monotonic() > deadline:
                raise RuntimeError("worker did not answer /health in time")
            time.sleep(0.1)
        yield proc, f"ws://127.0.0.1:{ports[0]}"
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)


def timed_ms(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, (time.perf_counter() - t0) * 1000


def run_on_worker(x_train, y_train, x_test, y_test):
    local = build_chain()
    _, local_fit_ms = timed_ms(lambda: local.fit(x_train, y_train.tolist()))
    local_predictions, local_forward_ms = timed_ms(lambda: np.asarray(local.forward(x_test)))
    print(f"\nChain scaler -> pca -> classifier in this process: fit {local_fit_ms:.0f} ms, "
          f"forward {local_forward_ms:.1f} ms, held-out accuracy {float(np.mean(local_predictions == y_test)):.3f}")

    token = secrets.token_urlsafe(16)
    with local_worker(token) as (proc, address):
        g = build_chain()
        g.add_worker(address, token=token)
        _, fit_ms = timed_ms(lambda: g.fit(x_train, y_train.tolist()))
        predictions, forward_ms = timed_ms(lambda: np.asarray(g.forward(x_test)))
        accuracy = float(np.mean(predictions == y_test))
        same = bool(np.array_equal(predictions, local_predictions))
        print(f"The same chain on a worker at {address}: fit {fit_ms:.0f} ms, forward {forward_ms:.0f} ms, "
              f"held-out accuracy {accuracy:.3f}; predictions equal to the local ones: {same}")
        # The worker's first plans start interpreters that load scikit-learn;
        # later ones find children started ahead with it loaded.
        time.sleep(1.5)
        later, later_ms = timed_ms(lambda: np.asarray(g.forward(x_test)))
        same = same and bool(np.array_equal(later, local_predictions))
        print(f"A forward on the worker a moment later: {later_ms:.0f} ms")
        g.shutdown_workers("demo finished")
        print(f"Worker stopped with exit status {proc.wait(timeout=10)}")
    if not same:
        raise SystemExit("remote predictions differ from the local ones")


def main() -> None:
    data = load_breast_cancer()
    x_train, x_test, y_train, y_test = train_test_split(
        data.data, data.target, test_size=0.25, random_state=0, stratify=data.target
    )
    print(f"vela {vela.__version__}: breast-cancer data, {len(x_train)} training rows, "
          f"{len(x_test)} held-out rows, {data.data.shape[1]} features")

    g = build_graph()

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

    run_on_worker(x_train, y_train, x_test, y_test)


if __name__ == "__main__":
    main()
