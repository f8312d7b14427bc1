"""Remote forward of a small input through a one-filter graph on a worker on
127.0.0.1, against a Dask distributed round trip (`Client.submit(f,
x).result()` on one local worker process). Goal: at most 3x Dask's time.

Prints the best of 10 and the median of 50 calls made back to back, and
where the remote forward's time goes: the WebSocket connection, a message
round trip, and the rest (loading the pickled filter, running it, the reply);
the start of a child interpreter with the modules the worker's child loads is
timed apart, since the worker starts children ahead of the plans. With --big, a 100 MB input by reference (a local data store the
worker reads) against Dask's scatter + submit.

Needs `pip install dask distributed` in the venv (not a dev requirement).

    PATH=$PWD/.venv/bin:$PATH python bench/remote_forward_vs_dask.py [--big]
"""

import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_timing import best_ms, median_ms  # noqa: E402

import vela  # noqa: E402


class AddOne:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[v + 1.0 for v in row] for row in x]


def add_one(x):
    return [[v + 1.0 for v in row] for row in x]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_worker():
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-c", f"import vela; vela.Worker(port={port}).serve()"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=None if os.environ.get("BENCH_WORKER_LOG") else subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1).read()
            return proc, port
        except OSError:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit("worker did not start")


def breakdown(port):
    from websockets.sync.client import connect

    url = f"ws://127.0.0.1:{port}/ws"

    def connect_only():
        with connect(url, open_timeout=10):
            pass

    with connect(url, open_timeout=10) as ws:
        def ping():
            ws.send('{"type":"Ping"}')
            ws.recv(timeout=10)
        rtt = best_ms(ping, repeat=20)
    child = best_ms(lambda: subprocess.run(["python3", "-c", "import cloudpickle, json, base64"], check=True),
                    repeat=5)
    return best_ms(connect_only, repeat=10), rtt, child


def main():
    big = "--big" in sys.argv
    proc, port = start_worker()
    try:
        g = vela.Graph()
        g.node(AddOne())
        g.fit([[0.0]])
        g.add_worker(f"ws://127.0.0.1:{port}")
        x = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
        assert g.forward(x) == add_one(x)
        vela_ms = best_ms(lambda: g.forward(x), repeat=10)
        # Back to back: plans keep coming faster than an interpreter starts.
        vela_median = median_ms(lambda: g.forward(x), repeat=50)
        connect_ms, rtt_ms, child_ms = breakdown(port)

        from dask.distributed import Client, LocalCluster

        with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
                Client(cluster) as client:
            dask_ms = best_ms(lambda: client.submit(add_one, x, pure=False).result(), repeat=10)
            dask_median = median_ms(lambda: client.submit(add_one, x, pure=False).result(), repeat=50)
            print(f"small forward, best of 10: vela remote {vela_ms:.1f} ms, dask submit {dask_ms:.1f} ms, "
                  f"ratio {vela_ms / dask_ms:.2f} (goal <= 3)")
            print(f"small forward, median of 50 back to back: vela remote {vela_median:.1f} ms, "
                  f"dask submit {dask_median:.1f} ms, ratio {vela_median / dask_median:.2f} (goal <= 3)")
            # The worker keeps children started ahead, so the interpreter's
            # start is off the path of a plan that finds one ready.
            rest = vela_ms - connect_ms - rtt_ms
            print(f"  vela breakdown (best): connect {connect_ms:.1f} ms, message round trip {rtt_ms:.2f} ms, "
                  f"load + run + reply {rest:.1f} ms; a child interpreter's start, {child_ms:.1f} ms, "
                  f"runs ahead of the plan")

            if big:
                rows = 100 * 1024 * 1024 // (3 * 19)  # about 100 MB of JSON
                xb = [[float(i) + 0.123456789, 1.5, 2.5] for i in range(rows)]
                store = tempfile.mkdtemp(prefix="vela-bench-store-")
                g.set_data_store("local", path=store)
                t = time.perf_counter()
                g.forward(xb)
                vela_big = time.perf_counter() - t
                t = time.perf_counter()
                fut = client.scatter(xb)
                client.submit(add_one, fut, pure=False).result()
                dask_big = time.perf_counter() - t
                print(f"100 MB by reference: vela {vela_big:.2f} s, dask scatter+submit {dask_big:.2f} s, "
                      f"ratio {vela_big / dask_big:.2f}")
    finally:
        proc.kill()
        proc.wait(timeout=15)


if __name__ == "__main__":
    main()
