"""Exceptions that are no Exception (KeyboardInterrupt, SystemExit, any other
BaseException-only one) end fit, forward, run and Study.run at once and reach
the caller as the same object; ordinary exceptions keep their texts, and
where the module falls back on a default when a Python call fails, such an
exception still ends the call. Ctrl-C ends a call that waits for parallel
branches, and node() while it reads what is installed; waits on a worker, on
an S3 data store and on a coordinator end at Ctrl-C, and when the peer goes
silent or trickles."""

import contextlib
import functools
import gc
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
import types
import weakref

import pytest

import vela
from pipeline_filters import Double, Identity, Returns, Source
from remote_filters import Held, Sleepy
from worker_support import HANG, SilentCoordinator, served_worker, support_server  # noqa: F401
from vela import Study

X = [[1.0, 2.0], [3.0, 4.0]]


class Halt(BaseException):
    """A BaseException of the user's own, neither Exception nor a builtin."""


def raising_one():
    """Every kind that must end the call, each a fresh object."""
    return [KeyboardInterrupt(), SystemExit(3), Halt("stop here")]


class Raises:
    """Raises `exc` from fit, and from its forward numbered `on` (from 1) on."""

    _kind = "stateless"

    def __init__(self, exc, on=1):
        self._exc = exc
        self._on = on
        self._calls = 0

    def fit(self, x, y):
        self._calls += 1
        raise self._exc

    def forward(self, x, state):
        self._calls += 1
        if self._calls >= self._on:
            raise self._exc
        return x


class Trainable(Raises):
    _kind = "trainable"


def chain_with(bad):
    """first -> bad -> after: `after` must never run."""
    g = vela.Graph()
    after = Identity()
    g.node("first", Source(X))
    g.node("bad", bad)
    g.node("after", after)
    g.edge("first", "bad")
    g.edge("bad", "after")
    return g, after


def diamond_with(bad):
    """source -> (bad, ok) -> join: `bad` runs on a branch thread."""
    g = vela.Graph()
    join = Identity()
    g.node("source", Source(X))
    g.node("bad", bad)
    g.node("ok", Double())
    g.node("join", join)
    for s, t in [("source", "bad"), ("source", "ok"), ("bad", "join"), ("ok", "join")]:
        g.edge(s, t)
    return g, join


CALLS = {
    "fit": lambda g: g.fit(X),
    "run": lambda g: g.run(),
}


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("make", [chain_with, diamond_with], ids=["chain", "parallel"])
def test_fit_and_run_end_with_the_same_exception(call, make):
    for exc in raising_one():
        bad = Trainable(exc) if call == "fit" else Raises(exc)
        g, after = make(bad)
        with pytest.raises(BaseException) as info:
            CALLS[call](g)
        assert info.value is exc
        assert bad._calls == 1
        assert after._inputs == []  # the run ended there


@pytest.mark.parametrize(
    "make, kwargs",
    [(chain_with, {}), (chain_with, {"stream": True, "chunk_size": 1}), (diamond_with, {})],
    ids=["whole", "streamed", "parallel"],
)
def test_forward_ends_with_the_same_exception(make, kwargs):
    for exc in raising_one():
        bad = Raises(exc, on=2)  # the fit's forward passes, the next one raises
        g, after = make(bad)
        g.fit(X)
        seen = len(after._inputs)
        with pytest.raises(BaseException) as info:
            g.forward([[1.0, 1.0]] * 4, **kwargs)
        assert info.value is exc
        assert bad._calls == 2  # streamed, the first chunk ended the stream
        assert len(after._inputs) == seen


def test_ordinary_exceptions_keep_their_texts():
    for make in (chain_with, diamond_with):
        g, _ = make(Raises(LookupError("gone")))
        with pytest.raises(RuntimeError) as info:
            g.run()
        assert "Python forward() error: LookupError: gone" in str(info.value)


FLOAT01 = {"type": "float", "name": "x", "low": 0.0, "high": 1.0}


def test_study_run_ends_with_the_same_exception():
    for exc in raising_one():
        s = Study("s", [FLOAT01], "random", 10, [("loss", "minimize")], seed=1)
        calls = []

        def executor(params):
            calls.append(params)
            if len(calls) == 3:
                raise exc
            return {"loss": params["x"]}

        with pytest.raises(BaseException) as info:
            s.run(executor)
        assert info.value is exc
        assert len(calls) == 3  # no trial after the interrupted one
        assert s.n_trials == 2  # the finished trials stay recorded


class GetsCtrlC:
    """Stateless; its second forward receives SIGINT, as from Ctrl-C."""

    _kind = "stateless"

    def __init__(self):
        self._calls = 0

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        self._calls += 1
        if self._calls == 2:
            signal.raise_signal(signal.SIGINT)
        return x


INTERRUPTED = KeyboardInterrupt()


@contextlib.contextmanager
def python_sigint():
    """Python's own SIGINT handler meanwhile: a run started in the background
    of a shell inherits SIGINT ignored, and Python keeps it so."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


@pytest.fixture
def ctrl_c_raises():
    with python_sigint():
        yield


@pytest.mark.parametrize(
    "bad, exc",
    [(Raises(INTERRUPTED, on=2), INTERRUPTED), (GetsCtrlC(), None)],
    ids=["raised", "signal"],
)
def test_an_interrupted_forward_inside_a_trial_stops_the_study(bad, exc, ctrl_c_raises):
    # The interrupt crosses two calls: the forward inside the trial, then the study.
    g, _ = chain_with(bad)
    g.fit(X)  # the first forward
    s = Study("s", [FLOAT01], "random", 20, [("loss", "minimize")], seed=1)
    calls = []

    def executor(params):
        calls.append(params)
        g.forward(X)
        return {"loss": 1.0}

    with pytest.raises(KeyboardInterrupt) as info:
        s.run(executor)
    assert exc is None or info.value is exc
    assert len(calls) == 1 and s.n_trials == 0


# ---------------------------------------------------------------- parallel branches

CHILD = os.path.join(os.path.dirname(__file__), "ctrl_c_child.py")


def output_lines(proc):
    """The process's standard output, line by line, as a queue read with a
    timeout; None once it ends."""
    lines = queue.Queue()

    def read():
        for line in proc.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    return lines


def next_line(lines, seconds):
    try:
        return lines.get(timeout=seconds)
    except queue.Empty:
        pytest.fail(f"no line within {seconds} s")


@pytest.mark.parametrize("call", ["forward", "run"])
def test_ctrl_c_ends_a_call_with_parallel_branches(call):
    # Real SIGINT to a process whose call waits for two branches that each
    # wait until the process releases them after the interrupt.
    proc = subprocess.Popen(
        [sys.executable, CHILD, call], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True
    )
    try:
        lines = output_lines(proc)
        waiting = {next_line(lines, HANG), next_line(lines, HANG)}
        assert waiting == {"waiting w0", "waiting w1"}
        proc.send_signal(signal.SIGINT)
        assert next_line(lines, HANG) == "interrupted"
        report = json.loads(next_line(lines, HANG))
        assert proc.wait(HANG) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(HANG)
    # The graph answered rightly while the abandoned branches still waited,
    # and again once they had ended.
    assert report["still_waiting"] and report["left"]
    assert report["during"] == report["then"] == {"forward": True, "run": True}
    # No node after the waiting ones ran, in the interrupted call or later.
    assert report["interrupted_run"] == [0, 0]
    assert report["after_release"] == [0, 0]
    # Nor did anything of the interrupted call reach the graph's events once
    # it had given up: its waiting nodes never completed.
    assert sorted(map(tuple, report["events"])) == [
        ("NodeCompleted", "source"),
        ("NodeStarted", "source"),
        ("NodeStarted", "w0"),
        ("NodeStarted", "w1"),
    ]


class Waits:
    """Stateless; once given `_wait`, its forward calls it first."""

    _kind = "stateless"
    _wait = None

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        if self._wait is not None:
            self._wait()
        return x


def sleep_until(done, deadline):
    while not done() and time.monotonic() < deadline:
        time.sleep(0.05)
    return done()


def sleeping(freed, release, deadline):
    """Lets the filter go, then waits for it to be freed; whether it was."""
    release.set()
    return sleep_until(lambda: freed() is None, deadline)


def inside_another_forward(freed, release, deadline):
    """As `sleeping`, while the main thread waits inside the module for a
    branch that waits in plain Python; the other branch (which may run on
    the main thread) has ended by then."""
    first, second = Waits(), Waits()
    g = vela.Graph()
    for name, f in (("source", Source(X)), ("first", first), ("second", second), ("join", Identity())):
        g.node(name, f)
    for s, t in [("source", "first"), ("source", "second"), ("first", "join"), ("second", "join")]:
        g.edge(s, t)
    g.fit(X)
    first_ended = threading.Event()
    first._wait = first_ended.set
    seen = []

    def let_go_then_wait():
        first_ended.wait(HANG)
        time.sleep(0.2)  # the first branch's call returns meanwhile
        release.set()
        seen.append(sleep_until(lambda: freed() is None, deadline))

    second._wait = let_go_then_wait
    g.forward(X)
    return seen == [True]


@pytest.mark.parametrize("meanwhile", [sleeping, inside_another_forward], ids=["sleeping", "inside_another_forward"])
def test_a_filter_left_inside_its_call_by_ctrl_c_goes_without_another_call(meanwhile):
    # The branch lets its filter go on a thread without the interpreter lock,
    # after the graph is gone: it must go while the main thread runs plain
    # Python, or waits inside another call, not at the next call.
    blocks = Waits()
    g, _ = diamond_with(blocks)
    g.fit(X)
    begun, release, interrupted = threading.Event(), threading.Event(), threading.Event()
    blocks._wait = lambda: (begun.set(), release.wait(HANG))
    freed = weakref.ref(blocks)
    del blocks

    def ctrl_c_once(signum, frame):
        if not interrupted.is_set():
            interrupted.set()
            raise KeyboardInterrupt

    def press():
        # Again until it takes: a signal can be lost just before a wait.
        if begun.wait(HANG):
            while not interrupted.wait(0.2):
                os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, ctrl_c_once)
    presser = threading.Thread(target=press, daemon=True)
    presser.start()
    try:
        try:
            with pytest.raises(KeyboardInterrupt):
                g.forward(X)
        finally:
            interrupted.set()
            presser.join(10)
            signal.signal(signal.SIGINT, previous)
        assert not release.is_set() and freed() is not None  # still inside its call
        del g
        gc.collect()  # the graph goes first, while the branch still holds the filter
        assert meanwhile(freed, release, time.monotonic() + HANG)
    finally:
        release.set()


# ---------------------------------------------------------------- waits on a worker

REMOTE_WAITS = {
    "fit": lambda g, x: g.fit(x),
    "whole": lambda g, x: g.forward(x),
    "streamed": lambda g, x: g.forward(x, stream=True, chunk_size=1),
}


def sleepy_graph(address, token=None):
    """One Sleepy node (it sleeps as many seconds as its input's first
    number), fitted in process, then given the worker."""
    g = vela.Graph()
    g.node(Sleepy())
    g.fit([[0.0]])
    g.add_worker(address, token=token)
    return g


@contextlib.contextmanager
def calling_after(seconds, fn):
    """Calls `fn` on a thread of its own after `seconds`, unless the block
    has ended by then."""
    timer = threading.Timer(seconds, fn)
    timer.start()
    try:
        yield
    finally:
        timer.cancel()


@contextlib.contextmanager
def ctrl_c_after(seconds):
    """SIGINT to this process after `seconds`, as from Ctrl-C; the dict
    yielded gets the time it was sent under "at"."""
    sent = {}

    def ctrl_c():
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    with python_sigint(), calling_after(seconds, ctrl_c):
        yield sent


@pytest.mark.parametrize("how", sorted(REMOTE_WAITS))
def test_ctrl_c_ends_a_wait_on_a_worker_at_once(served_worker, how):
    w = served_worker()
    g = sleepy_graph(w.address, token=w.token)
    with ctrl_c_after(1.0) as sent, pytest.raises(KeyboardInterrupt):
        REMOTE_WAITS[how](g, [[2 * HANG, 0.0], [0.0, 0.0]])
    # Ended by Ctrl-C, not by the plan's end.
    assert time.monotonic() - sent["at"] < HANG
    # The worker lets the abandoned connection go, ends the sleeping plan
    # and serves the next one.
    streamed = how == "streamed"
    assert g.forward([[0.0, 1.0], [0.0, 2.0]], stream=streamed, chunk_size=1) == [[0.0, 1.0], [0.0, 2.0]]


BIG = [[0.123456789] * 1000 for _ in range(1000)]  # about 12 MB of JSON: uploaded

STALLED_CALLS = {
    "upload": lambda g, address: g.forward(BIG),
    "shutdown_worker": lambda g, address: g.shutdown_worker(address),
    "shutdown_workers": lambda g, address: g.shutdown_workers(),
}


@pytest.mark.parametrize("call", sorted(STALLED_CALLS))
def test_ctrl_c_ends_a_call_on_a_peer_that_stalls(call):
    # A port that takes connections and reads nothing: the upload stalls, and
    # so does the WebSocket handshake, each within time limits far longer
    # than the test.
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def accept():
        with contextlib.suppress(OSError):
            while True:
                held.append(listener.accept()[0])

    threading.Thread(target=accept, daemon=True).start()
    address = f"ws://127.0.0.1:{listener.getsockname()[1]}"
    g = vela.Graph()
    g.node(Double())
    g.fit(X)
    g.add_worker(address)
    try:
        called = time.monotonic()
        with ctrl_c_after(1.0), pytest.raises(KeyboardInterrupt):
            STALLED_CALLS[call](g, address)
        # Ended by Ctrl-C: sooner than the call's own limits (30 s and more,
        # counted from a moment after its start) could end it.
        assert time.monotonic() - called < 30
    finally:
        listener.close()
        for conn in held:
            conn.close()


def side_by_side(calls, *args):
    """Starts each of `calls` (a dict of callables) with `args` on a thread of
    its own. Returns the threads, and a dict that gets under each call's key,
    once it ends, what it returned or raised and the seconds it took."""
    outcome = {}

    def run(key):
        started = time.monotonic()
        try:
            result = calls[key](*args)
        except BaseException as e:  # noqa: BLE001  (the caller looks at it)
            result = e
        outcome[key] = (result, time.monotonic() - started)

    threads = [threading.Thread(target=run, args=(key,), daemon=True) for key in calls]
    for t in threads:
        t.start()
    return threads, outcome


# ---------------------------------------------------------------- waits on an S3 data store

# Stand-ins over TLS that take the put and never finish their answer: one
# falls silent after the handshake, the other answers "200 OK" with a large
# length and then sends two bytes a second.
STALLING_S3 = {"silent": [], "trickling": ["--trickle"]}


@contextlib.contextmanager
def graph_on_stalling_s3(tmp_path, monkeypatch, how):
    """A fitted graph for a worker (never reached: the input's put comes
    first) whose S3 data store is the stand-in `how`. The stand-in is ended
    after a hang's time, so that a put it would hold for ever fails the test."""
    with support_server("stall_server.py", "--dir", str(tmp_path / how), *STALLING_S3[how]) as served:
        monkeypatch.setenv("AWS_CA_BUNDLE", served.info["ca_file"])
        g = vela.Graph()
        g.node(Double())
        g.fit(X)
        g.add_worker("ws://127.0.0.1:9")
        g.set_data_store("s3", bucket="b", endpoint=served.info["endpoint"], access_key="ak", secret_key="sk",
                         cache_dir=str(tmp_path / how / "copies"))
        with calling_after(HANG, served.stop):
            yield g


@pytest.mark.parametrize("how", sorted(STALLING_S3))
def test_ctrl_c_ends_a_put_on_an_s3_store_that_stalls(tmp_path, monkeypatch, how):
    with graph_on_stalling_s3(tmp_path, monkeypatch, how) as g:
        called = time.monotonic()
        with ctrl_c_after(1.0), pytest.raises(KeyboardInterrupt):
            g.forward(X)
        # Ended by Ctrl-C: sooner than the store's own limits (10 s to reach
        # the endpoint, 20 s of a stalled transfer, counted from moments
        # after the call's start) could end it.
        assert time.monotonic() - called < 10


def test_a_put_on_an_s3_store_that_stalls_fails_in_bounded_time(tmp_path, monkeypatch):
    # Side by side, so that the limit is waited out once.
    with contextlib.ExitStack() as stack:
        graphs = {how: stack.enter_context(graph_on_stalling_s3(tmp_path, monkeypatch, how)) for how in STALLING_S3}
        threads, outcome = side_by_side({how: g.forward for how, g in graphs.items()}, X)
        for t in threads:
            t.join(2 * HANG)
            assert not t.is_alive(), "the put did not end"
    # Ended by the store's limit, which the error names.
    for how, (error, _) in outcome.items():
        assert isinstance(error, RuntimeError), (how, error)
        assert str(error) == (
            "data store error: S3 PUT failed: the endpoint stalled: Timeout was reached: Operation too slow. "
            "Less than 1024 bytes/sec transferred the last 20 seconds"), how


def test_an_upload_to_a_worker_that_trickles_its_answer_fails_in_bounded_time(tmp_path):
    # An input of over 10 MiB goes to the worker's "/upload" first; a peer
    # that takes it, then trickles its answer, ends the call as a silent one
    # does.
    big = [[0.1234567891234567] * 1000 for _ in range(600)]
    g = vela.Graph()
    g.node(Double())
    g.fit(X)
    with support_server("stall_server.py", "--dir", str(tmp_path), "--trickle", "--plain") as served:
        g.add_worker("ws://" + served.info["endpoint"])
        threads, outcome = side_by_side({"upload": g.forward}, big)
        threads[0].join(HANG)
        assert not threads[0].is_alive(), "the upload did not end"
    error, _ = outcome["upload"]
    assert isinstance(error, RuntimeError), error
    assert str(error).startswith("HTTP upload: error sending request for url"), str(error)
    assert "Operation too slow. Less than 1024 bytes/sec transferred the last 60 seconds" in str(error), str(error)


def test_a_stopped_worker_fails_the_wait_after_its_silence(served_worker, tmp_path):
    # Whole and streamed side by side, each on a worker of its own, so that
    # the silence is waited out once. Each worker is stopped once its plan
    # or stream has begun, held there.
    workers = {how: served_worker(token="") for how in ("whole", "streamed")}
    began = {how: tmp_path / f"began-{how}" for how in workers}
    release = tmp_path / "release"

    def wait(how):
        g = vela.Graph()
        g.node(Held(str(began[how]), str(release)))
        g.fit([[0.0]])
        g.add_worker(workers[how].address, token=workers[how].token)
        return REMOTE_WAITS[how](g, [[3.0, 0.0], [0.0, 0.0]])

    threads, outcome = side_by_side({how: functools.partial(wait, how) for how in workers})
    try:
        deadline = time.monotonic() + HANG
        while not all(path.exists() for path in began.values()):
            assert time.monotonic() < deadline and all(t.is_alive() for t in threads), outcome
            time.sleep(0.02)
        for w in workers.values():
            os.kill(w.proc.pid, signal.SIGSTOP)
        try:
            for t in threads:
                t.join(HANG)
                assert not t.is_alive(), "the wait did not end"
        finally:
            for w in workers.values():
                os.kill(w.proc.pid, signal.SIGCONT)
    finally:
        release.touch()
    for how, w in workers.items():
        error, _ = outcome[how]
        assert isinstance(error, RuntimeError), (how, error)
        assert str(error) == f"the worker at {w.address} has not answered for 30 s", how
        # Woken up, the worker serves the next plan.
        g = sleepy_graph(w.address, token=w.token)
        assert REMOTE_WAITS[how](g, [[0.0, 1.0], [0.0, 2.0]]) == [[0.0, 1.0], [0.0, 2.0]]


# A driver in a process of its own, so that it can be stopped as a laptop
# that sleeps: it prints "sending" before the call, then the call's outcome.
PAUSED_DRIVER = """
import json, os, sys
sys.path.insert(0, %(tests)r)
import vela
from remote_filters import Sleepy
g = vela.Graph()
g.node(Sleepy())
g.fit([[0.0]])
g.add_worker(%(address)r, token=os.environ.pop("VELA_TOKEN"))
print("sending", flush=True)
try:
    print(json.dumps({"result": g.forward(%(x)r, stream=%(stream)r, chunk_size=1)}), flush=True)
except Exception as e:
    print(json.dumps({"error": str(e)}), flush=True)
"""


@pytest.mark.parametrize("how", ["whole", "streamed"])
def test_a_paused_driver_takes_the_result_that_arrived_meanwhile(served_worker, how):
    # The worker answers 5 s in, while the driver is stopped for 40 s: on
    # waking, the driver must take that answer, not count the pause as the
    # worker's silence.
    w = served_worker()
    x = [[5.0, 1.0], [0.0, 2.0]]
    code = PAUSED_DRIVER % {"tests": os.path.dirname(__file__), "address": w.address, "x": x,
                            "stream": how == "streamed"}
    # The token in the environment: a command line is every local user's to read.
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, VELA_TOKEN=w.token))
    try:
        lines = output_lines(proc)
        assert next_line(lines, HANG) == "sending"
        time.sleep(1.5)  # the plan or the stream is running on the worker
        proc.send_signal(signal.SIGSTOP)
        try:
            time.sleep(40)
        finally:
            proc.send_signal(signal.SIGCONT)
        # A driver that counted the pause as silence prints its error at
        # once; the bound is only for a busy machine's slow child start.
        assert json.loads(next_line(lines, HANG)) == {"result": x}
        assert proc.wait(HANG) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(HANG)


# ---------------------------------------------------------------- fallbacks on a failed Python call

# Where the module falls back on a default when a Python call fails, an
# exception that is no Exception still ends the call.

NODE_LOOP = """
import signal, sys, time
sys.path.insert(0, %(tests)r)
signal.signal(signal.SIGINT, signal.default_int_handler)
import vela
from env_filters import Scaler
g = vela.Graph()
g.node(Scaler())
end = time.monotonic() + %(hang)d
try:
    print("adding", flush=True)
    while time.monotonic() < end:
        g.node(Scaler())
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(0)
print("not interrupted", flush=True)
"""


def test_ctrl_c_while_node_lists_the_requirements_ends_it():
    # Most of node() goes to reading what is installed for the module of
    # the filter, which imports scikit-learn: the signal comes then.
    code = NODE_LOOP % {"tests": os.path.dirname(__file__), "hang": 2 * HANG}
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    try:
        lines = output_lines(proc)
        assert next_line(lines, HANG) == "adding"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        assert next_line(lines, HANG) == "interrupted"
        assert proc.wait(HANG) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(HANG)


def raising(exc):
    """A function that raises `exc` whatever it is given."""

    def fn(*args):
        raise exc

    return fn


def filter_module(exc):
    """A filter of a module of its own (which no file holds), one of whose
    classes raises `exc` when asked for its module."""
    module = types.ModuleType("vela_interrupt_filters")
    bad = type("Meta", (type,), {"__module__": property(raising(exc))})("Bad", (), {})
    cls = type("Filter", (Double,), {"__module__": module.__name__})
    module.Bad, module.Filter = bad, cls
    sys.modules[module.__name__] = module
    return cls()


def kind_raising(exc):
    """A filter whose class raises `exc` when asked for its kind."""
    meta = type("Meta", (type,), {"_kind": property(raising(exc))})
    return meta("KindRaising", (Double,), {})()


def odd_setting(exc):
    """A filter that raises `exc` when its caching is read."""
    return type("OddSetting", (Double,), {"_cacheable": property(raising(exc))})()


def run_reading(exc, call):
    """`call` on a chain whose middle filter raises `exc` when its caching is
    read: no filter runs after that."""
    g, after = chain_with(odd_setting(exc))
    try:
        call(g)
    finally:
        assert after._inputs == []


def sequence(exc, **methods):
    """A list of one row whose listed methods raise `exc`."""
    return type("Rows", (list,), {name: raising(exc) for name in methods})([[1.0, 2.0]])


def number(exc):
    """A number whose float conversion raises `exc`."""
    return type("Number", (), {"__float__": raising(exc)})()


def offers_array(exc):
    """An object whose array conversion raises `exc`."""
    return type("Frame", (), {"__array__": raising(exc)})()


def class_asked_raising(exc):
    """An object whose class raises `exc` when asked what it offers."""
    meta = type("Meta", (type,), {"__getattr__": raising(exc)})
    return meta("Asked", (), {})()


def unprintable(exc):
    """An Exception whose text raises `exc`."""
    return type("Unprintable", (Exception,), {"__str__": raising(exc)})()


def index_raising(exc):
    """An object whose index conversion raises `exc`."""
    return type("Choice", (), {"__index__": raising(exc)})()


def fit_on(x):
    g, _ = chain_with(Double())
    return g.fit(x)


def run_returning(obj):
    g, _ = chain_with(Returns(obj))
    return g.run()


FALLBACKS = {
    "node: the requirements' scan": lambda exc: vela.Graph().node(filter_module(exc)),
    "node: the filter's kind": lambda exc: vela.Graph().node(kind_raising(exc)),
    "run: a filter's setting": lambda exc: run_reading(exc, lambda g: g.run()),
    "compile: a filter's setting": lambda exc: run_reading(exc, lambda g: g.compile()),
    "fit: __array__ of the input": lambda exc: fit_on(offers_array(exc)),
    "fit: __len__ of the input": lambda exc: fit_on(sequence(exc, __len__=True)),
    "fit: __iter__ of the input": lambda exc: fit_on(sequence(exc, __iter__=True)),
    "fit: __float__ of a number": lambda exc: fit_on([[number(exc), 1.0]]),
    "fit: the class of the input": lambda exc: fit_on(class_asked_raising(exc)),
    "run: __len__ of a filter's result": lambda exc: run_returning(sequence(exc, __len__=True)),
    "run: the text of a filter's exception": lambda exc: chain_with(Raises(unprintable(exc)))[0].run(),
    "Study: a categorical choice": lambda exc: Study(
        "s", [{"type": "categorical", "name": "c", "choices": [index_raising(exc)]}], "random", 1,
        [("loss", "minimize")]),
}


@pytest.mark.parametrize("case", sorted(FALLBACKS))
def test_a_fallback_never_swallows_what_ends_the_call(case):
    try:
        for exc in raising_one():
            with pytest.raises(BaseException) as info:
                FALLBACKS[case](exc)
            assert info.value is exc
    finally:
        sys.modules.pop("vela_interrupt_filters", None)


# ---------------------------------------------------------------- waits on a coordinator


def test_ctrl_c_ends_a_wait_for_a_coordinator_that_never_answers():
    # Ctrl-C comes once the call waits on the coordinator and another thread
    # has gone on meanwhile: a call that kept the interpreter lock would hold
    # up both, and end by its own wait (30 s) instead.
    coordinator = SilentCoordinator()
    g = vela.Graph()
    g.set_coordinator(coordinator.url)
    ticks, done, sent = [], threading.Event(), {}

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    def ctrl_c_once_the_others_went_on():
        deadline = time.monotonic() + HANG
        while not coordinator.registering.is_set() and time.monotonic() < deadline:
            time.sleep(0.01)
        waiting = len(ticks)
        while len(ticks) < waiting + 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        if not done.is_set():
            sent["at"] = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)

    ticker = threading.Thread(target=tick, daemon=True)
    presser = threading.Thread(target=ctrl_c_once_the_others_went_on, daemon=True)
    try:
        ticker.start()
        with python_sigint():
            presser.start()
            called = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                g.workers()
            took = time.monotonic() - called
            done.set()
            presser.join(HANG)
    finally:
        done.set()
        ticker.join(HANG)
        coordinator.close()
    assert coordinator.registering.is_set() and "at" in sent  # the request reached it, then Ctrl-C came
    # Ended by Ctrl-C: sooner than the call's own wait (30 s, fixed, counted
    # from a moment after its start) could end it.
    assert took < 30
