"""Remote forward of a small input through a one-filter graph on a worker on
127.0.0.1, against a Dask distributed round trip (`Client.submit(f,
x).result()` on one local worker process). Goal: at most 3x Dask's time.

Prints the best of 10 and the median of 50 calls made back to back, and
where the remote forward's time goes: the WebSocket connection, a message
round trip, and the rest (loading the pickled filter, running it, the reply);
the start of a child interpreter with the modules the worker's child loads is
timed apart, since the worker starts children ahead of the plans. With --big,
a 100 MB input by reference (a local data store the worker reads) against
Dask's scatter + submit of the same list of rows, in MB/s of the input's JSON
text.

Dask sends a list of rows row by row (a pickle per row, each way): well
under 1 MB/s here, so its figure comes from a smaller input (--dask-mb,
10 MB by default; its rate falls slowly with the size, so the ratio only
flatters Dask). Dask with a numpy array of the same numbers, its best case,
is shown beside it at the full size.

Needs `pip install dask distributed` in the venv (not a dev requirement).

    PATH=$PWD/.venv/bin:$PATH python bench/remote_forward_vs_dask.py [--big] [--big-mb N] [--dask-mb N]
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


def add_one_array(a):
    return a + 1.0


def option(name, default):
    if name in sys.argv:
        return float(sys.argv[sys.argv.index(name) + 1])
    return default


def rows_of(mb):
    # About `mb` MB of JSON text: three numbers of about 19 characters a row.
    rows = int(mb * 1024 * 1024 // (3 * 19))
    return [[float(i) + 0.123456789, 1.5, 2.5] for i in range(rows)]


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
                big_mb = option("--big-mb", 100.0)
                dask_mb = min(option("--dask-mb", 10.0), big_mb)
                xb = rows_of(big_mb)
                store = tempfile.mkdtemp(prefix="vela-bench-store-")
                g.set_data_store("local", path=store)
                t = time.perf_counter()
                out = g.forward(xb)
                vela_s = time.perf_counter() - t
                assert out[-1] == add_one(xb[-1:])[0]
                del out

                xd = rows_of(dask_mb)
                t = time.perf_counter()
                fut = client.scatter([xd], hash=False)[0]  # the list as one object
                client.submit(add_one, fut, pure=False).result()
                dask_s = time.perf_counter() - t
                del fut

                import numpy as np
                a = np.array(xb)
                t = time.perf_counter()
                fut = client.scatter(a, hash=False)
                client.submit(add_one_array, fut, pure=False).result()
                dask_np_s = time.perf_counter() - t
                del fut

                vela_rate, dask_rate, np_rate = big_mb / vela_s, dask_mb / dask_s, big_mb / dask_np_s
                print(f"{big_mb:.0f} MB by reference: vela {vela_rate:.1f} MB/s ({vela_s:.2f} s); "
                      f"dask scatter+submit of the rows {dask_rate:.2f} MB/s ({dask_s:.2f} s for {dask_mb:.0f} MB); "
                      f"ratio {vela_rate / dask_rate:.1f}x")
                print(f"  dask with a numpy array of the same numbers (a + 1.0): {np_rate:.0f} MB/s "
                      f"({dask_np_s:.2f} s for {big_mb:.0f} MB)")
    finally:
        proc.kill()
        proc.wait(timeout=15)


if __name__ == "__main__":
    main()
