"""The peer libraries the benchmarks compare against. scripts/setup.sh
installs them (bench/requirements.txt); a bench run without them says how to
install them instead of failing on the import."""

import contextlib
import importlib
import os
import sys

REQUIREMENTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "requirements.txt")
INSTALL = f"bash scripts/setup.sh, or: .venv/bin/python -m pip install -r {os.path.relpath(REQUIREMENTS)}"

# What a bench prints once its Dask cluster is up.
DASK_CLUSTER = ("dask: a LocalCluster of 1 worker process (processes=True) on 127.0.0.1, over TLS with "
                "certificates made for this run, client certificates required")
# Set only by the test that tries the cluster's ports as another user
# (tests/python/test_bench_peers.py): once its cluster is up, the bench keeps
# it, unused, until a line (or the end) comes on its standard input.
HOLD_DASK = "VELA_BENCH_HOLD_DASK"


def peer(module):
    """The module, or None after printing how to install it."""
    try:
        return importlib.import_module(module)
    except ImportError as e:
        print(f"{module} is not installed ({e}); its half of this comparison is skipped. Install it with: {INSTALL}")
        return None


@contextlib.contextmanager
def dask_cluster(scratch):
    """Yields a client of a Dask cluster of one worker process (one thread)
    on 127.0.0.1, stopped when the block ends; Dask keeps its scratch space
    and locks in `scratch`, a folder of the bench's own.

    A Dask scheduler, nanny and worker run the pickled functions of whoever
    connects, and every local user reaches 127.0.0.1: they speak Dask's TLS
    with a key and certificate made for this run (kept in memory, handed to
    the worker process through its pipe, never on a command line), and each
    side requires the other's certificate, so only this bench's client and
    cluster connect. Their HTTP servers (health, metrics, the cluster's
    pages), which Dask starts whatever the dashboard and serves without
    TLS, serve no route: another user's request is answered 404."""
    import dask
    from distributed import Client, LocalCluster
    from distributed.security import Security

    security = Security.temporary()
    with dask.config.set({"temporary-directory": scratch,
                          "distributed.scheduler.http.routes": [],
                          "distributed.worker.http.routes": []}), \
            LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                         dashboard_address=None, security=security) as cluster, \
            Client(cluster, security=security) as client:
        print(DASK_CLUSTER, flush=True)
        if os.environ.get(HOLD_DASK):
            sys.stdin.readline()
        yield client
