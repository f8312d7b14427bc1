"""Graph.on_event: events of fits and runs delivered to Python callbacks on
listener threads."""

import gc
import os
import threading
import time
import weakref

import pytest

import vela
from hang_bound import HANG
from pipeline_filters import EventLog, Identity, settle

X = [[1.0]]


def one_node_graph():
    g = vela.Graph()
    g.node(Identity())
    return g


def test_only_later_events_are_delivered():
    g = one_node_graph()
    g.fit(X)
    log = EventLog()
    assert g.on_event(log) is None
    g.fit(X)
    events = log.wait_count(2)
    settle()
    assert [e["event_type"] for e in log.events] == ["NodeStarted", "NodeCompleted"]
    assert events[0]["run_id"] == events[1]["run_id"]


def test_failing_and_repeated_callbacks():
    g = one_node_graph()
    calls = []

    def raises(event):
        calls.append(event["event_type"])
        raise ValueError("ignored")

    log = EventLog()
    g.on_event(raises)
    g.on_event(log)
    g.on_event(log)
    g.on_event("not callable")
    g.fit(X)
    g.fit(X)
    log.wait_count(8)
    deadline = time.monotonic() + HANG
    while len(calls) < 4 and time.monotonic() < deadline:
        time.sleep(0.01)
    settle()
    assert calls == ["NodeStarted", "NodeCompleted"] * 2
    assert len(log.events) == 8  # registered twice: every event twice


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3)], ids=["KeyboardInterrupt", "SystemExit"])
def test_a_callback_that_raises_what_ends_a_thread_ends_its_listener(monkeypatch, exc):
    # As an exception that ends a Python thread: the listener stops and the
    # exception goes to threading.excepthook, not lost.
    ended = []
    monkeypatch.setattr(threading, "excepthook", ended.append)
    g = one_node_graph()
    calls = []

    def raises(event):
        calls.append(event["event_type"])
        raise exc

    log = EventLog()
    g.on_event(raises)
    g.on_event(log)
    g.fit(X)
    g.fit(X)
    log.wait_count(4)
    deadline = time.monotonic() + HANG
    while not ended and time.monotonic() < deadline:
        time.sleep(0.01)
    settle()
    assert calls == ["NodeStarted"]
    assert len(ended) == 1 and ended[0].exc_value is exc and ended[0].exc_type is type(exc)


class Gate:
    """Blocks in its first call until released, then records."""

    def __init__(self):
        self.open = threading.Event()
        self.events = []

    def __call__(self, event):
        self.events.append(event)
        if len(self.events) == 1:
            self.open.wait(HANG)


class Pauses:
    """Gives up the interpreter lock in every call, so listeners keep up."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        time.sleep(0.001)
        return x


def test_a_listener_that_falls_behind_skips_what_it_missed_and_goes_on():
    g = vela.Graph()
    previous = None
    for i in range(150):  # 300 events per fit
        node = g.node(Pauses())
        if previous:
            g.edge(previous, node)
        previous = node
    gate = Gate()
    g.on_event(gate)
    log = EventLog()
    g.fit(X)  # the gate holds its listener while 299 more events arrive
    g.on_event(log)  # a listener that keeps up
    gate.open.set()
    settle()
    g.fit(X)
    second = log.wait_count(300)
    run_id = second[0]["run_id"]
    deadline = time.monotonic() + HANG
    while sum(e["run_id"] == run_id for e in gate.events) < 300 and time.monotonic() < deadline:
        time.sleep(0.01)
    settle()
    first = [e for e in gate.events if e["run_id"] != run_id]
    later = [e for e in gate.events if e["run_id"] == run_id]
    assert later == second  # every event after the lag, in order
    assert 1 < len(first) < 300  # the missed ones were skipped, the kept ones delivered
    assert first[-1]["event_type"] == "NodeCompleted"


def test_listener_ends_with_the_graph():
    class Callback:
        def __call__(self, event):
            pass

    cb = Callback()
    ref = weakref.ref(cb)
    g = one_node_graph()
    g.on_event(cb)
    del cb
    g.fit(X)
    del g
    gc.collect()
    deadline = time.monotonic() + HANG
    # The ended listener lets its callback go by itself, with no further
    # call into the module.
    while ref() is not None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert ref() is None


def os_threads():
    return len(os.listdir("/proc/self/task"))


class Holder:
    """Keeps its graph and listens to it with a bound method."""

    def __init__(self, graph):
        self.graph = graph
        graph.on_event(self.on_event)

    def on_event(self, event):
        pass


@pytest.mark.parametrize(
    "listen",
    [
        lambda g: g.on_event(lambda e, g=g: None),  # a default argument
        lambda g: g.on_event(lambda e: g.to_text()),  # a closure
        Holder,  # a bound method of an object holding the graph
    ],
    ids=["default", "closure", "bound method"],
)
def test_a_graph_whose_callback_refers_to_it_is_collected(listen):
    gc.collect()
    baseline = os_threads()
    gc.disable()  # only the explicit collection below may take them
    try:
        for _ in range(50):
            g = one_node_graph()
            listen(g)
            g.fit(X)
            del g
        assert os_threads() >= baseline + 50
    finally:
        gc.enable()
    deadline = time.monotonic() + HANG
    while os_threads() > baseline and time.monotonic() < deadline:
        # A graph whose listener is inside its callback during a collection
        # outlives that one: the listener holds the callback.
        gc.collect()
        time.sleep(0.01)
    assert os_threads() <= baseline  # every listener ended with its graph


EXIT_WHILE_LISTENING = """
import numpy as np
import vela

class Scale:
    def fit(self, x, y):
        return {"mean": np.asarray(x).mean(0).tolist()}
    def forward(self, x, state):
        return (np.asarray(x) - state["mean"]).tolist()

g = vela.Graph()
g.node(Scale())
g.on_event(lambda e: print(e["event_type"], e.get("node_id", "")))
g.fit([[1.0, 2.0], [3.0, 4.0]])
g.run()  # fails: the interpreter exits with an exception while events are delivered
"""


def test_interpreter_exit_while_a_listener_delivers():
    # The interpreter ends a listener thread that waits for the lock during
    # finalization; that must never abort the process.
    import subprocess
    import sys
    for _ in range(12):
        r = subprocess.run([sys.executable, "-c", EXIT_WHILE_LISTENING], capture_output=True, text=True,
                           timeout=HANG)
        assert "Fatal Python error" not in r.stderr
        assert r.returncode == 1, r.stderr


DAEMON_THREADS_AT_EXIT = """
import threading, time, vela

class Slow:
    _kind = "stateless"
    def forward(self, x, state):
        time.sleep(0.002)  # gives the lock up inside the filter
        return x

g = vela.Graph()
for n in "abcd":
    g.node(n, Slow())
for s, t in [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d")]:
    g.edge(s, t)
g.fit([[1.0]])

def loop():
    while True:
        g.forward([[1.0]])  # parallel branches on threads of ours

for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.05)
"""


def test_interpreter_exit_while_daemon_threads_run_parallel_plans():
    import subprocess
    import sys
    for _ in range(5):
        r = subprocess.run([sys.executable, "-c", DAEMON_THREADS_AT_EXIT], capture_output=True, text=True,
                           timeout=HANG)
        assert "Fatal Python error" not in r.stderr
        assert r.returncode == 0, r.stderr
