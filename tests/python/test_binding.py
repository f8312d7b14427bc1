"""The rules every member follows: signatures, argument binding and
conversion texts, the borrow flag, and the class's own restrictions."""

import inspect
import os
import threading

import pytest

import vela
from hang_bound import HANG
from pipeline_filters import EventLog, Identity, Scale


# ---------------------------------------------------------------- surface

SIGNATURES = [
    ("node", "(*args, target=None)"),
    ("edge", "(source, target)"),
    ("connect", "(source, target)"),
    ("fit", "(x, y=None, batch_size=None)"),
    ("forward", "(x, stream=False, chunk_size=1024)"),
    ("run", "()"),
    ("compile", "(mode='inference')"),
    ("to_mermaid", "()"),
    ("to_graphviz", "()"),
    ("to_text", "()"),
    ("on_event", "(callback)"),
    ("filter_source", "(node_id)"),
    ("filter_sources_dict", "()"),
]


@pytest.mark.parametrize("name,signature", SIGNATURES)
def test_method_signatures(name, signature):
    assert str(inspect.signature(getattr(vela.Graph(), name))) == signature
    assert getattr(vela.Graph, name).__text_signature__.startswith("($self")


def test_docstrings():
    g = vela.Graph
    assert str(inspect.signature(g)) == "(*, cache=None, cache_path=None, cache_max_bytes=None)"
    assert g.edge.__doc__ == "Connect two nodes with a data edge."
    assert g.connect.__doc__ == "Alias for edge()."
    assert g.run.__doc__ == "Compile and execute, returning all node outputs as a dict."
    assert g.compile.__doc__ == "Compile the graph and return diagnostic information."
    assert g.to_text.__doc__ == "Render the graph as an ASCII text tree."
    assert "thread-safe" in g.on_event.__doc__
    assert '"scaler"' in g.node.__doc__ and '"gpu"' in g.node.__doc__ and '"local"' in g.node.__doc__


def test_class_cannot_be_subclassed_or_extended():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (vela.Graph,), {})
    g = vela.Graph()
    with pytest.raises(AttributeError):
        g.extra = 1
    with pytest.raises(AttributeError):
        g.__dict__


# ---------------------------------------------------------------- binding

BINDING_ERRORS = [
    (lambda g: g.edge("a"), "Graph.edge() missing 1 required positional argument: 'target'"),
    (lambda g: g.edge(), "Graph.edge() missing 2 required positional arguments: 'source' and 'target'"),
    (lambda g: g.connect("a", "b", "c"), "Graph.connect() takes 2 positional arguments but 3 were given"),
    (lambda g: g.fit(1, 2, 3, 4), "Graph.fit() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda g: g.run(1), "Graph.run() takes 0 positional arguments but 1 was given"),
    (lambda g: g.edge("a", "b", label="x"), "Graph.edge() got an unexpected keyword argument 'label'"),
    (lambda g: g.edge("a", "b", source="c"), "Graph.edge() got multiple values for argument 'source'"),
    (lambda g: vela.Graph("memory"), "Graph.__new__() takes 0 positional arguments but 1 was given"),
    (lambda g: g.edge(1, "b"), "argument 'source': 'int' object cannot be converted to 'str'"),
    (lambda g: g.edge("a", b"b"), "argument 'target': 'bytes' object cannot be converted to 'str'"),
    (lambda g: g.compile(None), "argument 'mode': 'NoneType' object cannot be converted to 'str'"),
    (lambda g: g.forward([1.0], stream=1), "argument 'stream': 'int' object cannot be converted to 'bool'"),
    (lambda g: g.forward([1.0], chunk_size="8"), "argument 'chunk_size': 'str' object cannot be interpreted as an integer"),
    (lambda g: g.fit([1.0], batch_size=1.5), "argument 'batch_size': 'float' object cannot be interpreted as an integer"),
    (lambda g: g.node(Identity(), target=3), "argument 'target': 'int' object cannot be converted to 'str'"),
    (lambda g: vela.Graph(cache=1), "argument 'cache': 'int' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize("call,text", BINDING_ERRORS)
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as info:
        call(vela.Graph())
    assert str(info.value) == text


def test_integer_range_errors_are_not_wrapped():
    with pytest.raises(OverflowError) as info:
        vela.Graph(cache_max_bytes=-1)
    assert "argument" not in str(info.value)
    with pytest.raises(OverflowError):
        vela.Graph(cache_max_bytes=2**64)
    g = vela.Graph()
    g.fit([[1.0]])
    with pytest.raises(OverflowError):
        g.forward([[1.0]], chunk_size=-3)


def test_accepted_argument_forms():
    class Index:
        def __index__(self):
            return 16

    g = vela.Graph(cache=None, cache_max_bytes=Index())
    g.edge(source="a", target="b")
    g.connect("b", target="c")
    assert repr(g) == "Graph(0 nodes, 2 edges, fitted=false)"

    class Text(str):
        pass

    g.edge(Text("x"), Text("y"))
    assert len(g.to_text()) > 0


def test_wrapped_type_error_keeps_its_cause():
    class BadIndex:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("no index") from e

    g = vela.Graph()
    g.fit([[1.0]])
    with pytest.raises(TypeError) as info:
        g.forward([[1.0]], chunk_size=BadIndex())
    assert str(info.value) == "argument 'chunk_size': no index"
    assert isinstance(info.value.__cause__, KeyError)


# ---------------------------------------------------------------- borrow flag

class CallsGraph:
    """A filter that calls a member of the graph running it."""

    _kind = "stateless"

    def __init__(self):
        self._graph = None
        self._call = None
        self._errors = []

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        try:
            self._call(self._graph)
        except RuntimeError as e:
            self._errors.append(str(e))
            raise
        return x


def test_exclusive_call_refused_inside_fit():
    g = vela.Graph()
    f = CallsGraph()
    g.node(f)
    f._graph, f._call = g, lambda graph: graph.to_text()
    with pytest.raises(RuntimeError) as info:
        g.fit([[1.0]])
    assert f._errors == ["Already mutably borrowed"]
    assert str(info.value) == "Python forward() error: RuntimeError: Already mutably borrowed"
    # The flag is free again afterwards.
    assert repr(g) == "Graph(1 nodes, 0 edges, fitted=false)"


def test_exclusive_call_refused_inside_forward():
    g = vela.Graph()
    f = CallsGraph()
    g.node(f)
    f._graph, f._call = g, lambda graph: None
    g.fit([[1.0]])
    f._call = lambda graph: graph.node(Identity())
    with pytest.raises(RuntimeError, match="Already borrowed"):
        g.forward([[1.0]])
    assert f._errors == ["Already borrowed"]
    assert len(g) == 1
    # Shared members overlap freely.
    f._call = lambda graph: graph.to_text()
    assert g.forward([[2.0]]) == [[2.0]]


class WaitsForCallback:
    """Fits only after the event callback has made its call on the graph."""

    _done = None  # set after node(): an event cannot be pickled

    def fit(self, x, y):
        assert self._done.wait(HANG), "callback never ran"
        return {"ok": True}

    def forward(self, x, state):
        return x


def test_borrow_conflict_from_event_callback():
    g = vela.Graph()
    f = WaitsForCallback()
    g.node(f)
    f._done = threading.Event()
    seen = []

    def callback(event):
        if event["event_type"] != "NodeStarted" or f._done.is_set():
            return
        for name, call in [("node", lambda: g.node(Identity())), ("to_text", g.to_text)]:
            try:
                call()
                seen.append((name, "ok"))
            except RuntimeError as e:
                seen.append((name, str(e)))
        f._done.set()

    g.on_event(callback)
    g.fit([[1.0]])
    assert seen == [("node", "Already borrowed"), ("to_text", "Already mutably borrowed")]
    assert len(g) == 1

    # While a forward runs, a shared call from the callback succeeds.
    seen.clear()
    log = EventLog()
    g.on_event(lambda e: (e["event_type"] == "NodeStarted" and seen.append(g.to_text()), log(e)))
    g.forward([[1.0]])
    log.wait_for(lambda ev: any(e["event_type"] == "NodeCompleted" for e in ev))
    assert seen and seen[0].startswith("Graph (1 nodes")


class Blocks:
    """Holds its forward until released (the events are set after node())."""

    _kind = "stateless"
    _started = None
    _release = None

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        self._started.set()
        self._release.wait(HANG)
        return x


def test_another_thread_sees_the_flag_while_the_lock_is_released():
    g = vela.Graph()
    a = g.node(Scale())
    blocks = Blocks()
    g.node("left", blocks)
    started = blocks._started = threading.Event()
    release = blocks._release = threading.Event()
    release.set()
    g.node("right", Identity())
    g.edge(a, "left")
    g.edge(a, "right")
    g.fit([[1.0]])
    started.clear()
    release.clear()
    results = {}
    t = threading.Thread(target=lambda: results.setdefault("out", g.forward([[1.0]])))
    t.start()
    assert started.wait(HANG)
    # The forward waits on its parallel branches with the lock given up.
    with pytest.raises(RuntimeError, match="Already borrowed"):
        g.edge("x", "y")
    assert "Graph (3 nodes" in g.to_text()
    release.set()
    t.join(HANG)
    assert "out" in results


# ---------------------------------------------------------------- paths

S3 = dict(endpoint="127.0.0.1:9", access_key="ak", secret_key="sk")
# Names that become part of a path in the temporary directory (the test's
# own, see below).
NAME = "vela-nul"


@pytest.mark.parametrize("argument, call, cut", [
    # The call given a path under `base` with a NUL in it, and where the
    # text before the NUL leads.
    ("cache_path", lambda base: vela.Graph(cache="local", cache_path=f"{base}/mine\0/elsewhere"),
     lambda base: base / "mine"),
    ("cache_path", lambda base: vela.Graph(cache="tiered", cache_path=f"{base}/mine\0"),
     lambda base: base / "mine"),
    ("path", lambda base: vela.Graph().set_data_store("local", path=f"{base}/store\0/other"),
     lambda base: base / "store"),
    ("cache_dir", lambda base: vela.Graph().set_data_store("s3", bucket="b", cache_dir=f"{base}/c\0", **S3),
     lambda base: base / "c"),
    ("bucket", lambda base: vela.Graph().set_data_store("s3", bucket=NAME + "\0x", **S3),
     lambda base: base / f"vela-s3-cache-{NAME}"),
    ("worker_id", lambda base: vela.Worker(worker_id=NAME + "\0x"),
     lambda base: base / f"vela-uploads-{NAME}"),
], ids=["local cache", "tiered cache", "local store", "s3 copies", "s3 bucket", "worker id"])
def test_a_path_holding_nul_is_refused_and_nothing_is_made(tmp_path, monkeypatch, argument, call, cut):
    # The temporary directory, where a bucket's copies and a worker's
    # uploads would go, is the test's own: in /tmp another user could make
    # those names first.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    with pytest.raises(ValueError) as info:
        call(tmp_path)
    assert str(info.value) == f"argument '{argument}': embedded null character in path"
    assert not os.path.lexists(cut(tmp_path))

