"""Run by test_exit.py in a process of its own: threads loop one of the
module's calls while the main thread returns (or, with "pool", is
interrupted twice), so that the interpreter finalizes while they are inside
the call. Usage: exit_child.py ROAD [WORKER_ADDRESS | STDERR_PATH].

Prints "ready" once every thread has been through its call at least once;
the parent judges only how the process ends.

The "after_exit_*" roads instead make calls once the exit has begun, from an
exit function registered before the module's import (so the interpreter
calls it after the module's own), and print a JSON report of what the calls
left behind."""

import atexit
import gc
import json
import os
import random
import signal
import sys
import threading
import time
import weakref
from concurrent.futures import ThreadPoolExecutor

import numpy as np

ROAD = sys.argv[1]
if ROAD.startswith("after_exit"):
    atexit.register(lambda: after_exit())

import vela  # noqa: E402  (after the exit function above)
from hang_bound import HANG  # noqa: E402
from worker_support import LISTENING, fresh_id, fresh_token  # noqa: E402

ARG = sys.argv[2] if len(sys.argv) > 2 else None
# The token of the worker the remote roads reach (from the environment: a
# command line is every local user's to read), or of the one "serve" starts.
TOKEN = os.environ.pop("VELA_TOKEN", None) or fresh_token()
THREADS = 4
X = np.random.default_rng(0).random((200, 8))


class Scale:
    def fit(self, x, y):
        x = np.asarray(x)
        return {"mean": x.mean(0).tolist(), "std": (x.std(0) + 1e-9).tolist()}

    def forward(self, x, state):
        return ((np.asarray(x) - state["mean"]) / state["std"]).tolist()


class Double:
    _kind = "stateless"

    def forward(self, x, state):
        return (np.asarray(x) * 2).tolist()


class Source:
    _kind = "stateless"

    def forward(self, x, state):
        return (X + np.random.random(X.shape)).tolist()


class Join:
    _kind = "stateless"

    def forward(self, x, state):
        return (np.ones((50, 8)) * len(x)).tolist()


def graph(nodes, edges, made=None, **kwargs):
    """A graph of (name, filter) nodes; `made` gets a weak reference to each
    filter."""
    g = vela.Graph(**kwargs)
    for name, f in nodes:
        g.node(name, f)
    for a, b in edges:
        g.edge(a, b)
    if made is not None:
        made.extend(weakref.ref(f) for _, f in nodes)
    return g


def chain(cache_path=None, made=None):
    kwargs = {"cache": "local", "cache_path": cache_path} if cache_path else {}
    return graph((("scale", Scale()), ("double", Double())), (("scale", "double"),), made, **kwargs)


def diamond(middle=Scale, made=None):
    """source -> (middle, double) -> join: the middle two run side by side."""
    return graph(
        (("source", Source()), ("scale", middle()), ("double", Double()), ("join", Join())),
        (("source", "scale"), ("source", "double"), ("scale", "join"), ("double", "join")),
        made,
    )


def fresh_x(n):
    return (X + n * 1e-3).tolist()


def road_fit(done):
    g = chain(ARG)  # states are written to this cache while the process ends
    n = 0
    while True:
        n += 1
        g.fit(fresh_x(n))  # a new input each time: fit runs, never a cached state
        done()


def road_forward(done):
    g = diamond()
    g.fit(X.tolist())
    while True:
        g.forward(X.tolist())
        done()


def road_run(done):
    g = diamond(Double)  # run() fits nothing
    while True:
        g.run()
        done()


def road_compile(done):
    g = diamond()
    g.fit(X.tolist())
    while True:
        g.compile()
        g.fit(fresh_x(random.random()))
        done()


def road_stream(done):
    g = chain()
    g.fit(X.tolist())
    while True:
        g.forward(X.tolist(), stream=True, chunk_size=16)
        done()


def road_study(done):
    space = [{"type": "float", "name": "lr", "low": 1e-4, "high": 1e-1}]

    def train(params):
        a = np.random.random((60, 60))
        return {"loss": float(np.linalg.norm(a @ a) * params["lr"])}

    while True:
        vela.Study("exit", space, "random", 20, [("loss", "minimize")]).run(train)
        done()


def road_events(done):
    g = chain()
    g.on_event(lambda e: np.linalg.norm(np.random.random((40, 40))))
    n = 0
    while True:
        n += 1
        g.fit(fresh_x(n))
        done()


def remote_chain(address):
    g = chain()
    g.add_worker(address, token=TOKEN)
    g.fit(X.tolist())
    return g


def road_remote(done):
    g = remote_chain(ARG)
    while True:
        g.forward(X.tolist())
        done()


def road_remote_stream(done):
    g = remote_chain(ARG)
    while True:
        g.forward(X.tolist(), stream=True, chunk_size=50)
        done()


def served_port(stderr_path, deadline):
    while time.monotonic() < deadline:
        with open(stderr_path, encoding="utf-8", errors="replace") as f:
            found = LISTENING.search(f.read())
        if found:
            return int(found[1])
        time.sleep(0.05)
    raise SystemExit("the worker did not say its port")


def check_cache():
    """The cache the fits of earlier processes wrote to as they ended gives
    what fitting anew gives, for every input they may have fitted."""
    cached, fresh = chain(ARG), chain()
    for n in range(1, 400):
        x = fresh_x(n)
        cached.fit(x)
        fresh.fit(x)
        if cached.forward(x) != fresh.forward(x):
            raise SystemExit(f"the cached state of input {n} differs")
    print("cache ok", flush=True)


def calls_after_exit():
    """Fits and forwards (whole, streamed, side by side, and on an input
    large enough to set the collector's objects aside), then studies whose
    choices are converted recursively; what they left behind."""
    made = []
    right = True
    large = np.random.default_rng(1).random((5000, 2)).tolist()
    for n in range(20):
        x = fresh_x(n)
        scale = Scale()
        expected = Double().forward(scale.forward(x, scale.fit(x, None)), None)
        g, d = chain(made=made), diamond(made=made)
        g.fit(x)
        right &= g.forward(x) == expected == g.forward(x, stream=True, chunk_size=16)
        d.fit(X.tolist())
        right &= d.forward(X.tolist()) == [[2.0] * 8] * 50
        g.fit(large)
        right &= len(g.forward(large)) == len(large)
        del g, d
    # Each run converts 200 lists, and the interpreter allows about 10,000
    # nested conversions at once: runs that never leave them fail soon.
    space = [{"type": "categorical", "name": "c", "choices": [[[i]] for i in range(100)]}]
    failed = []
    for n in range(200):
        try:
            vela.Study("after", space, "random", 5, [("loss", "minimize")], seed=n).run(lambda p: {"loss": 1.0})
        except Exception as e:  # noqa: BLE001  (reported)
            failed.append(f"study {n}: {e!r}")
            break
    report = {"right": right, "collector_on": gc.isenabled(), "frozen": gc.get_freeze_count(), "failed": failed}
    gc.collect()
    report["filters_alive"] = sum(r() is not None for r in made)
    return report


REPORT = {}
GO, DONE = threading.Event(), threading.Event()
# The calls take seconds alone, and minutes on a machine busy with other
# tests; only a hang may reach this, and the parent waits longer still.
AFTER_EXIT_WAIT = HANG


def report_calls_after_exit():
    REPORT.update(calls_after_exit())


def daemon_after_exit():
    GO.wait()
    try:
        report_calls_after_exit()
    finally:
        DONE.set()


def after_exit():
    """Runs after the module's exit function: the calls run on a thread this
    function starts, or on a daemon thread that was waiting for it."""
    if ROAD == "after_exit_thread":
        t = threading.Thread(target=report_calls_after_exit)
        t.start()
        t.join(AFTER_EXIT_WAIT)
    else:
        GO.set()
        DONE.wait(AFTER_EXIT_WAIT)
    print(json.dumps(REPORT), flush=True)


ROADS = {
    "fit": road_fit,
    "forward": road_forward,
    "run": road_run,
    "compile": road_compile,
    "stream": road_stream,
    "study": road_study,
    "events": road_events,
    "remote": road_remote,
    "remote_stream": road_remote_stream,
}


def fail_fast(args):
    # A road that fails before the end is no exit to judge: the parent sees
    # this status instead of a process waiting for its threads.
    sys.stderr.write(f"road failed: {args.exc_type.__name__}: {args.exc_value}\n")
    sys.stderr.flush()
    os._exit(3)


def start_threads(roads):
    threading.excepthook = fail_fast
    ready = threading.Barrier(len(roads) + 1)
    passed = [False] * len(roads)

    def run(i, road):
        def done():
            if not passed[i]:
                passed[i] = True
                ready.wait()

        road(done)

    for i, road in enumerate(roads):
        threading.Thread(target=run, args=(i, road), daemon=True).start()
    ready.wait(timeout=AFTER_EXIT_WAIT)  # a worker and its children start first


def pool():
    """Fits on a pool's threads until the parent interrupts twice: the first
    Ctrl-C ends the main thread, the second the wait for the pool's threads
    at the exit, which then finalizes while they fit."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    g = [chain() for _ in range(THREADS)]

    def fits(i):
        for n in range(1_000_000):
            g[i].fit(fresh_x(n))

    ex = ThreadPoolExecutor(THREADS)
    futures = [ex.submit(fits, i) for i in range(THREADS)]
    time.sleep(0.5)
    print("ready", flush=True)
    for f in futures:
        f.result()


def main():
    if ROAD == "check_cache":
        check_cache()
        return
    if ROAD == "pool":
        pool()
        return
    if ROAD.startswith("after_exit"):
        if ROAD == "after_exit_daemon":
            threading.Thread(target=daemon_after_exit, daemon=True).start()
        return
    if ROAD == "serve":
        # The worker serves on a thread of this process while another
        # thread's forwards reach it: both are inside the module at the end.
        def serve():
            vela.Worker(port=0, token=TOKEN, worker_id=fresh_id("exit-test")).serve()

        threading.Thread(target=serve, daemon=True).start()
        port = served_port(ARG, time.monotonic() + AFTER_EXIT_WAIT)
        address = f"ws://127.0.0.1:{port}"

        def forwards(done):
            g = remote_chain(address)
            while True:
                g.forward(X.tolist())
                done()

        start_threads([forwards, forwards])
    else:
        start_threads([ROADS[ROAD]] * THREADS)
    print("ready", flush=True)
    time.sleep(random.random() * 0.2)


if __name__ == "__main__":
    main()
