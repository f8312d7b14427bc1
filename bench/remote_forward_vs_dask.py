"""Remote forward of a small input through a one-filter graph on a worker on
127.0.0.1, against a Dask distributed round trip (`Client.submit(f,
x).result()` on one local worker process). Goal: at most 3x Dask's time.

Prints the best of 10 and the median of 50 calls made back to back, and
where the remote forward's time goes: the WebSocket connection, a message
round trip, and the rest (loading the pickled filter, running it, the reply);
the start of a child interpreter with the modules the worker's child loads is
timed apart, since the worker starts children ahead of the plans.

With --big, a 2-D float tensor of about --big-mb MiB of JSON text (100 by
default), given as lists of floats, is forwarded through a filter adding 1.0
to each number: by reference through a local data store the worker reads,
and through the worker's "/upload" route. The rate counts the bytes that
actually travel: the JSON text of the input as the driver wrote it (the
store's file, or the upload the worker received), and the result's JSON
text the worker stored for the driver to download. Each rate is the best of
--big-repeat forwards, from the Python lists to the Python lists. Goal: at
least 50 MiB/s. Where the time of one forward by reference goes: the
driver's phases timed on the driver, the worker's from the time stamps of
its own log lines (the worker runs with VELA_LOG=debug, whose lines about a
plan are a handful). Beside it, Dask's scatter + submit of the same numbers as a
numpy array (its best case, a + 1.0) and as the same list of rows (a pickle
of the whole list; a smaller input, --dask-mb, since its rate falls slowly
with the size, which only flatters Dask).

Dask runs a worker process of its own, over TLS with certificates made for
the run (bench/peers.py says why): its transfers pay for the encryption,
which a worker's token on 127.0.0.1 does not.

Dask comes with the set-up (scripts/setup.sh installs bench/requirements.txt);
without it the bench only says how to install it:
`.venv/bin/python -m pip install -r bench/requirements.txt`.

    PATH=$PWD/.venv/bin:$PATH python bench/remote_forward_vs_dask.py [--big] [--big-mb N] [--big-repeat N] [--dask-mb N]
"""

import datetime
import glob
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_timing import HANG, best_ms, check, median_ms, sized  # noqa: E402
from peers import dask_cluster, peer  # noqa: E402
from served_worker import served_worker  # noqa: E402

import vela  # noqa: E402

MIB = 1024 * 1024
WIDTH = 10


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
    """Rows of WIDTH random floats, about `mb` MiB of JSON text (a random
    float takes about 19 characters and a comma)."""
    rng = random.Random(7)
    rows = int(mb * MIB // (WIDTH * 20))
    return [[rng.gauss(0.0, 1.0) for _ in range(WIDTH)] for _ in range(rows)]


def breakdown(worker):
    from websockets.sync.client import connect

    url = worker.ws_url

    def connect_only():
        with connect(url, open_timeout=HANG, close_timeout=HANG):
            pass

    with connect(url, open_timeout=HANG, close_timeout=HANG, ping_interval=None) as ws:
        def ping():
            ws.send('{"type":"Ping"}')
            ws.recv(timeout=HANG)
        rtt = best_ms(ping, repeat=20)
    child = best_ms(lambda: subprocess.run(["python3", "-c", "import cloudpickle, json, base64"], check=True),
                    repeat=5)
    return best_ms(connect_only, repeat=10), rtt, child


def small(client, worker):
    g = vela.Graph()
    g.node(AddOne())
    g.fit([[0.0]])
    g.add_worker(worker.address, token=worker.token)
    x = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    check(g.forward(x) == add_one(x), "the remote forward's result is wrong")
    vela_ms = best_ms(lambda: g.forward(x), repeat=10)
    # Back to back: plans keep coming faster than an interpreter starts.
    vela_median = median_ms(lambda: g.forward(x), repeat=50)
    connect_ms, rtt_ms, child_ms = breakdown(worker)
    check(client.submit(add_one, x, pure=False).result() == add_one(x), "dask's result is wrong")
    dask_ms = best_ms(lambda: client.submit(add_one, x, pure=False).result(), repeat=10)
    dask_median = median_ms(lambda: client.submit(add_one, x, pure=False).result(), repeat=50)
    print(f"small forward, best of 10: vela remote {vela_ms:.1f} ms, dask submit {dask_ms:.1f} ms, "
          f"ratio {vela_ms / dask_ms:.2f} (goal <= 3)")
    print(f"small forward, median of 50 back to back: vela remote {vela_median:.1f} ms, "
          f"dask submit {dask_median:.1f} ms, ratio {vela_median / dask_median:.2f} (goal <= 3)")
    # The worker keeps children started ahead, so the interpreter's start is
    # off the path of a plan that finds one ready.
    rest = vela_ms - connect_ms - rtt_ms
    print(f"  vela breakdown (best): connect {connect_ms:.1f} ms, message round trip {rtt_ms:.2f} ms, "
          f"load + run + reply {rest:.1f} ms; a child interpreter's start, {child_ms:.1f} ms, "
          f"runs ahead of the plan")


def file_sizes(pattern):
    return {p: os.path.getsize(p) for p in glob.glob(pattern)}


def new_bytes(before, after):
    """The bytes of the files in `after` that are not in `before`."""
    return sum(size for path, size in after.items() if path not in before)


def timed_forward(g, x, repeat, files_pattern):
    """The best time of `repeat` forwards, and the bytes of the files the
    first one left under `files_pattern` (each forward of the same input
    writes the same files again)."""
    best = float("inf")
    sent = None
    for _ in range(repeat):
        before = file_sizes(files_pattern)
        t = time.perf_counter()
        out = g.forward(x)
        best = min(best, time.perf_counter() - t)
        if sent is None:
            sent = new_bytes(before, file_sizes(files_pattern))
        check(out[-1] == add_one(x[-1:])[0], "the big forward's result is wrong")
        del out
    return best, sent


def log_time(line):
    """The time.time() of a worker log line's time stamp
    ("2026-12-14T16:59:31.131748535Z ..."), or None."""
    stamp = line.split(" ", 1)[0]
    if not stamp.endswith("Z") or "T" not in stamp:
        return None
    whole, _, frac = stamp[:-1].partition(".")
    at = datetime.datetime.fromisoformat(whole).replace(tzinfo=datetime.timezone.utc)
    return at.timestamp() + float("0." + (frac or "0"))


def worker_marks(log_path, since):
    """The time of the first worker log line after `since` holding each of
    the marks, by mark."""
    marks = {"received": "Plan received", "ready": "Python process ready",
             "forward": "action=FORWARD", "answered": "← Python OK action=FORWARD",
             "done": "Plan completed"}
    found = {}
    with open(log_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            at = log_time(line)
            if at is None or at < since:
                continue
            for name, text in marks.items():
                if name not in found and text in line:
                    found[name] = at
                    break
    return found


def forward_breakdown(g, x, log_path, to_value, to_python):
    """Lines telling where one forward's time goes, from the driver's clock
    and the worker's log time stamps (one machine, one clock)."""
    start = time.time()
    out = g.forward(x)
    end = time.time()
    del out
    m = worker_marks(log_path, start)
    if len(m) < 5:
        return [f"  breakdown: worker log lines missing (found {sorted(m)})"]
    total = end - start
    # "action=FORWARD" is first met on the line sending the command.
    return [
        f"  where one forward by reference goes ({total:.2f} s):",
        f"    driver: lists to value {to_value:.2f} s; writing the input (text, key, file) and the "
          f"plan message until the worker has it {m['received'] - start - to_value:.2f} s",
        f"    worker: plan and child load {m['ready'] - m['received']:.2f} s, reading the input "
          f"{m['forward'] - m['ready']:.2f} s",
        f"    child in and out (numbers in, filter, numbers out) {m['answered'] - m['forward']:.2f} s",
        f"    output back (worker's text, key and file, the reply, /download, driver's parse) "
          f"{end - m['answered'] - to_python:.2f} s",
        f"    conversion to Python lists {to_python:.2f} s",
    ]


def big(client, worker, worker_tmp, store, log_path):
    big_mb = option("--big-mb", sized(100.0, 12.0))
    # Smaller inputs and results travel inline in the WebSocket messages,
    # which the files counted here do not show.
    if big_mb < 12:
        raise SystemExit("--big-mb must be at least 12: below 10 MiB of JSON the input goes inline")
    repeat = int(option("--big-repeat", sized(3, 1)))
    dask_mb = min(option("--dask-mb", sized(10.0, 1.0)), big_mb)
    xb = rows_of(big_mb)
    uploads = os.path.join(worker_tmp, "vela-uploads-*", "*")

    def graph():
        g = vela.Graph()
        g.node(AddOne())
        g.fit([[0.0] * WIDTH])
        g.add_worker(worker.address, token=worker.token)
        return g

    # Python to engine value and back, as every forward does on the driver.
    g_local = vela.Graph()
    g_local.fit([[0.0]])
    to_value = best_ms(lambda: g_local.fit(xb), repeat=3) / 1e3
    to_python = best_ms(lambda: g_local.forward(xb), repeat=3) / 1e3 - to_value

    by_ref = graph()
    by_ref.set_data_store("local", path=store)
    # The worker's result file is the same for the same input: it is
    # removed after each forward so that the next one writes it anew.
    ref_s, sent_in = timed_forward(by_ref, xb, repeat, os.path.join(store, "*"))
    # The result's file in the worker's upload directory: what /download sends.
    ref_out = sum(file_sizes(uploads).values())
    for path in glob.glob(uploads):
        os.remove(path)

    detail = forward_breakdown(by_ref, xb, log_path, to_value, to_python)
    for path in glob.glob(uploads):
        os.remove(path)

    up = graph()
    up_s, sent_up = timed_forward(up, xb, repeat, uploads)
    # The upload and the result: the upload is the input's text.
    up_in = sent_up - ref_out

    xd = rows_of(dask_mb)
    t = time.perf_counter()
    fut = client.scatter([xd], hash=False)[0]  # the list as one object
    client.submit(add_one, fut, pure=False).result()
    dask_s = time.perf_counter() - t
    del fut
    dask_bytes = dask_mb * MIB

    import numpy as np
    a = np.array(xb)
    dask_np_s = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fut = client.scatter(a, hash=False)
        client.submit(add_one_array, fut, pure=False).result()
        dask_np_s = min(dask_np_s, time.perf_counter() - t)
        del fut

    rows = len(xb)
    print(f"big forward: {rows} x {WIDTH} floats; best of {repeat}; MiB/s counts the input's JSON bytes "
          f"actually sent (goal >= 50 MiB/s)")
    print(f"  input JSON sent: {sent_in / MIB:.1f} MiB to the store, {up_in / MIB:.1f} MiB to /upload; "
          f"result JSON back: {ref_out / MIB:.1f} MiB through /download")
    print(f"  vela by reference (local store) {sent_in / MIB / ref_s:7.1f} MiB/s ({ref_s:.2f} s)")
    print(f"  vela through /upload            {up_in / MIB / up_s:7.1f} MiB/s ({up_s:.2f} s)")
    print(f"    of which on the driver: Python lists to value {to_value:.2f} s, value to Python lists "
          f"{to_python:.2f} s")
    for line in detail:
        print(line)
    print(f"  dask scatter+submit, numpy array of the same numbers (a + 1.0), "
          f"{a.nbytes / MIB:.0f} MiB of doubles: {sent_in / MIB / dask_np_s:7.1f} MiB/s of the same JSON "
          f"measure ({dask_np_s:.2f} s)")
    print(f"  dask scatter+submit, the list of rows ({dask_mb:.0f} MiB of JSON): "
          f"{dask_bytes / MIB / dask_s:.2f} MiB/s ({dask_s:.2f} s)")


def main():
    if peer("dask.distributed") is None:
        return 1
    # The worker's upload directory and the driver's store hold about 100 MB
    # each a forward: both go when the bench ends.
    with tempfile.TemporaryDirectory(prefix="vela-bench-worker-") as worker_tmp, \
            tempfile.TemporaryDirectory(prefix="vela-bench-store-") as store, \
            tempfile.NamedTemporaryFile(prefix="vela-bench-log-", mode="w") as log, \
            served_worker(env_extra={"TMPDIR": worker_tmp, "VELA_LOG": "debug"}, log_file=log) as worker:
        # Dask keeps its scratch space and locks in the worker's directory,
        # not in a folder of the shared temporary directory left behind.
        with dask_cluster(worker_tmp) as client:
            small(client, worker)
            if "--big" in sys.argv:
                big(client, worker, worker_tmp, store, log.name)


if __name__ == "__main__":
    sys.exit(main())
