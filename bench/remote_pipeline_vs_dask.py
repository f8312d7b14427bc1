"""Remote forward of the README's chain (scaler, PCA, logistic regression on
the breast-cancer data) on a worker on 127.0.0.1 whose interpreter has
scikit-learn, against a Dask distributed round trip of the same fitted
scikit-learn pipeline (`Client.submit(pipe.predict, x).result()`, one local
worker process). Goal: at most 3x Dask's time.

Both sides predict the same 143 held-out rows, timed the same way:
- spaced: calls `--gap` seconds apart (1.5 by default), as requests that come
  now and then; best and median of `--calls` (15);
- back to back: the median of as many calls made one after another.

A worker runs each plan in a fresh child interpreter; children are started
ahead of the plans and import the modules that the latest plans used, so
spaced plans find scikit-learn loaded. Back to back, plans come faster than
children import scikit-learn (about a second each), and the ratio shows it.
The filters are the README's (examples/demo.py), whose module imports numpy
and scikit-learn at the top, so the plan carries both, pinned; the worker has
them and builds no environment.

Dask runs a worker process of its own, over TLS with certificates made for
the run (bench/peers.py says why).

Dask comes with the set-up (scripts/setup.sh installs bench/requirements.txt);
without it only vela's half runs, and the output says how to install it:
`.venv/bin/python -m pip install -r bench/requirements.txt`.

    PATH=$PWD/.venv/bin:$PATH python bench/remote_pipeline_vs_dask.py [--calls N] [--gap S]
"""

import os
import shutil
import socket
import statistics
import sys
import tempfile
import time

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.decomposition import PCA
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "examples")]
from demo import Logistic, Projection, Scaler  # noqa: E402  the README's filters
from peers import dask_cluster, peer  # noqa: E402
from python_timing import check, sized  # noqa: E402
from served_worker import served_worker  # noqa: E402

import vela  # noqa: E402


def option(name, default):
    if name in sys.argv:
        return type(default)(sys.argv[sys.argv.index(name) + 1])
    return default


def timed(fn, calls, gap):
    """Milliseconds of each of `calls` calls, `gap` seconds apart (none: back to back)."""
    out = []
    for _ in range(calls):
        if gap:
            time.sleep(gap)
        t = time.perf_counter()
        fn()
        out.append((time.perf_counter() - t) * 1e3)
    return out


def main():
    calls, gap = option("--calls", sized(15, 1)), option("--gap", sized(1.5, 0.0))
    data = load_breast_cancer()
    x_train, x_test, y_train, _ = train_test_split(data.data, data.target, test_size=0.25, random_state=0,
                                                   stratify=data.target)
    pipe = make_pipeline(StandardScaler(), PCA(n_components=10, random_state=0), LogisticRegression(max_iter=1000))
    pipe.fit(x_train, y_train)
    expected = pipe.predict(x_test).astype(float)

    # The worker's environments, if it made any, would show here; all of it
    # goes when the bench ends.
    tmp = tempfile.mkdtemp(prefix="vela-bench-")
    try:
        run(calls, gap, tmp, x_train, x_test, y_train, pipe, expected)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run(calls, gap, tmp, x_train, x_test, y_train, pipe, expected):
    with served_worker(env_extra={"TMPDIR": tmp}) as worker:
        g = vela.Graph()
        s, p, c = g.node(Scaler()), g.node("pca", Projection(10)), g.node("classifier", Logistic(1000))
        g.edge(s, p)
        g.edge(p, c)
        t = time.perf_counter()
        g.fit(x_train, y_train.tolist())
        local_fit = (time.perf_counter() - t) * 1e3
        local = timed(lambda: g.forward(x_test), calls, 0)
        g.add_worker(worker.address, token=worker.token)
        t = time.perf_counter()
        g.fit(x_train, y_train.tolist())
        first_fit = (time.perf_counter() - t) * 1e3
        t = time.perf_counter()
        out = g.forward(x_test)
        first_forward = (time.perf_counter() - t) * 1e3
        check(np.array_equal(np.asarray(out), expected), "remote predictions differ")
        vela_spaced = timed(lambda: g.forward(x_test), calls, gap)
        vela_b2b = timed(lambda: g.forward(x_test), calls, 0)
        envs_dir = os.path.join(tmp, "vela-envs-" + socket.gethostname())
        envs = os.listdir(envs_dir) if os.path.isdir(envs_dir) else []

    med = statistics.median
    print(f"README chain (scaler, PCA, logistic regression), {len(x_test)} rows, {calls} calls a series")
    print(f"  in process: fit {local_fit:.1f} ms, forward median {med(local):.2f} ms")
    print(f"  remote, first plans on a fresh worker: fit {first_fit:.0f} ms, forward {first_forward:.0f} ms; "
          f"environments built: {len(envs)}")
    if peer("dask.distributed") is None:
        print(f"  spaced {gap} s: vela remote best {min(vela_spaced):.1f} ms, median {med(vela_spaced):.1f} ms")
        print(f"  back to back: vela remote median {med(vela_b2b):.1f} ms")
        return
    # Dask keeps its scratch space and locks in the bench's folder too.
    with dask_cluster(tmp) as client:
        check(np.array_equal(client.submit(pipe.predict, x_test, pure=False).result(), expected[:].astype(int)),
              "dask's predictions differ")
        dask_spaced = timed(lambda: client.submit(pipe.predict, x_test, pure=False).result(), calls, gap)
        dask_b2b = timed(lambda: client.submit(pipe.predict, x_test, pure=False).result(), calls, 0)
    print(f"  spaced {gap} s: vela remote best {min(vela_spaced):.1f} ms, median {med(vela_spaced):.1f} ms; "
          f"dask submit best {min(dask_spaced):.1f} ms, median {med(dask_spaced):.1f} ms; "
          f"ratio best {min(vela_spaced) / min(dask_spaced):.2f}, median {med(vela_spaced) / med(dask_spaced):.2f} "
          f"(goal <= 3)")
    print(f"  back to back: vela remote median {med(vela_b2b):.1f} ms, dask submit median {med(dask_b2b):.1f} ms; "
          f"ratio {med(vela_b2b) / med(dask_b2b):.2f} (goal <= 3)")


if __name__ == "__main__":
    main()
