"""What a graph holds and the garbage collector: cycles through a graph are
freed as cycles of plain Python objects are, and adding a node leaves no
cycle of its own behind."""

import gc
import os
import signal
import subprocess
import sys
import copyreg
import textwrap
import threading
import time
import weakref

import pytest

import vela
from hang_bound import HANG
from pipeline_filters import Identity, Scale, Source
from remote_filters import SkScaler
from worker_support import plan_result, stub_worker, tensor  # noqa: F401

X = [[1.0, 2.0], [3.0, 4.0]]


@pytest.fixture
def collector_off():
    """Only explicit collections run meanwhile."""
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


SCRIPT = textwrap.dedent(
    """
    import sys
    import vela

    out = open(sys.argv[1], "w")  # never closed: flushed when the globals go
    out.write("results line\\n")

    class Centre:
        def fit(self, x, y):
            return {"mean": sum(r[0] for r in x) / len(x)}

        def forward(self, x, state):
            return [[v - state["mean"] for v in r] for r in x]

    class Last:
        def __del__(self):
            print("globals released", flush=True)

    last = Last()
    g = vela.Graph()
    g.node(Centre())
    g.fit([[1.0], [3.0]])
    print(g.forward([[4.0]]), flush=True)
    """
)


def test_a_script_with_a_filter_of_its_own_ends_as_without_the_module(tmp_path):
    # script globals -> graph -> filter -> its class -> the methods'
    # __globals__: only the collector can free the script's globals at exit.
    out = tmp_path / "out.txt"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", SCRIPT, str(out)], capture_output=True, text=True, env=env,
                         timeout=HANG)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["[[2.0]]", "globals released"]
    assert out.read_text() == "results line\n"


def refer_by_attribute(g, f):
    f.graph = g


def refer_from_a_fitted_setting(g, f):
    # The list a fit read the configuration from, kept to know it again.
    g.fit(X)
    f.factors.append(g)


def refer_from_its_class(g, f):
    f.__class__ = type("Scale", (Scale,), {"graph": g})


@pytest.mark.parametrize(
    "refer", [refer_by_attribute, refer_from_a_fitted_setting, refer_from_its_class],
    ids=["attribute", "fitted setting", "class"],
)
def test_a_graph_its_filter_refers_to_is_collected(collector_off, refer):
    refs = []
    for _ in range(20):
        g = vela.Graph()
        f = Scale()
        f.factors = [1.0]
        g.node("source", Source(X))
        g.node(f)
        g.edge("source", "scale")
        refer(g, f)
        refs.append(weakref.ref(f))
        del g, f
    assert all(r() is not None for r in refs)  # only the collector frees a cycle
    gc.collect()
    assert all(r() is None for r in refs)


class Mine:
    """The user's own class: a value holding it goes to a worker by value."""

    def __init__(self):
        self.v = 1


@pytest.fixture
def named_by_extension_code():
    """Mine pickled by an extension code, which names it only through the
    registry."""
    copyreg.add_extension(Mine.__module__, Mine.__qualname__, 0x7E11A)
    try:
        yield
    finally:
        copyreg.remove_extension(Mine.__module__, Mine.__qualname__, 0x7E11A)


@pytest.mark.parametrize("named", ["by name", "by extension code"])
def test_values_sent_to_a_worker_leave_no_cycle(collector_off, stub_worker, request, named):
    if named == "by extension code":
        request.getfixturevalue("named_by_extension_code")
    value = {"rows": [[1.0]], "mine": Mine()}
    g = vela.Graph()
    g.node(SkScaler())
    g.add_worker(stub_worker.address, token=stub_worker.token)
    for call in range(4):
        stub_worker.frames = [(1, plan_result(tensor([0.0], [1])).encode())]
        g.fit(value, value)
        if call == 0:
            gc.collect()  # what the first call caches and imports
    assert stub_worker.sent("WS")
    assert gc.collect() == 0


class Large(Identity):
    """Stateless; holds a large model in a private attribute."""

    def __init__(self):
        super().__init__()
        self._model = bytearray(8 << 20)


def test_a_dropped_graph_frees_its_filters_at_once(collector_off):
    for _ in range(20):
        g = vela.Graph()
        f = Large()
        ref = weakref.ref(f)
        g.node(f)
        g.fit(X)
        assert g.forward(X) == X
        del g, f
        assert ref() is None


class WaitsInside(Identity):
    """Stateless; its forward waits for `_release` and notes that it returned.
    The events are given once the node is added, which pickles the filter."""

    def forward(self, x, state):
        self._inside.set()
        self._release.wait(HANG)
        self._returned.set()
        return x


class PressesCtrlC(Identity):
    """Stateless; once the other branch is inside its filter, SIGINT as from
    Ctrl-C, which ends the call without waiting for that branch."""

    def forward(self, x, state):
        self._others_inside.wait(HANG)
        signal.raise_signal(signal.SIGINT)
        return x


def test_a_filter_an_abandoned_branch_still_runs_is_freed_once_it_ends():
    g = vela.Graph()
    waits, presses = WaitsInside(), PressesCtrlC()
    g.node("source", Source(X))
    g.node("waits", waits)
    g.node("presses", presses)
    g.edge("source", "waits")
    g.edge("source", "presses")
    inside, release, returned = threading.Event(), threading.Event(), threading.Event()
    waits._inside, waits._release, waits._returned = inside, release, returned
    presses._others_inside = inside
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            g.run()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert not returned.is_set()
    waits.graph = g
    ref = weakref.ref(waits)
    del g, waits, presses
    gc.collect()
    # Its filter is still running: nothing it uses was taken from it.
    assert ref() is not None and ref().graph is not None
    release.set()
    assert returned.wait(HANG)
    deadline = time.monotonic() + HANG
    while ref() is not None and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.01)
    assert ref() is None
