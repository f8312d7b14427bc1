"""Graph.compile, Graph.forward (whole and streamed) and Graph.run in
process."""

import threading

import numpy as np
import pytest

import vela
from hang_bound import HANG
from pipeline_filters import Double, EventLog, Fails, Identity, Returns, Scale

X = [[1.0, 10.0], [3.0, 20.0]]


def diamond():
    """scale -> (left, right) -> join: the middle runs as a parallel step."""
    g = vela.Graph()
    s = g.node(Scale())
    g.node("left", Double())
    g.node("right", Identity())
    g.node("join", Identity())
    for a, b in [(s, "left"), (s, "right"), ("left", "join"), ("right", "join")]:
        g.edge(a, b)
    return g


def test_compile_reports_plan_and_diagnostics():
    g = diamond()
    info = g.compile()
    assert list(info) == ["total_nodes", "cached_nodes", "parallel_branches", "diagnostics", "plan_text", "plan_mermaid"]
    assert (info["total_nodes"], info["cached_nodes"], info["parallel_branches"]) == (4, 0, 2)
    assert all(d.startswith('Diagnostic { node_id: "') and "level: " in d for d in info["diagnostics"])
    assert "Parallel" in info["plan_text"]
    assert info["plan_mermaid"].startswith("graph TD")
    assert g.compile("no_cache")["total_nodes"] == 4
    assert g.compile(mode="differentiable")["total_nodes"] == 4


def test_compile_errors():
    g = diamond()
    with pytest.raises(RuntimeError) as info:
        g.compile("Inference")
    assert str(info.value) == "Unknown mode: Inference. Use 'inference', 'differentiable', or 'no_cache'."
    g.edge("join", "nowhere")
    with pytest.raises(RuntimeError, match="nowhere"):
        g.compile()


def test_forward_needs_a_fitted_graph():
    g = diamond()
    for kwargs in ({}, {"stream": True}):
        with pytest.raises(RuntimeError) as info:
            g.forward(object(), **kwargs)  # refused before x is looked at
        assert str(info.value) == "graph must be fitted before forward"


def test_forward_through_a_parallel_step():
    g = diamond()
    g.fit(X)
    out = g.forward([[5.0, 0.0]])
    assert out == {
        "left": {"type": "Tensor", "data": {"shape": [1, 2], "values": [6.0, -4.0]}},
        "right": {"type": "Tensor", "data": {"shape": [1, 2], "values": [3.0, -2.0]}},
    }


def test_forward_on_a_graph_without_nodes_returns_the_input():
    g = vela.Graph()
    g.fit(X)
    assert g.forward([[7.0]]) == [[7.0]]
    assert g.forward('{"a": 1}') == {"a": 1}
    assert g.forward(X, stream=True) == X


def test_two_roots_both_receive_the_input():
    g = vela.Graph()
    a, b = Identity(), Identity()
    g.node("a", a)
    g.node("b", b)
    g.fit(X)
    assert g.forward([[2.0]]) == [[2.0]]
    assert a._inputs[-1] == [[2.0]] and b._inputs[-1] == [[2.0]]


def chain():
    g = vela.Graph()
    g.edge(g.node(Scale(factor=2.0)), g.node(Double()))
    g.fit([[1.0, 0.0], [3.0, 5.0]])
    return g


@pytest.mark.parametrize("chunk_size", [1, 3, 4, 10, 1024, 0])
def test_streamed_forward_equals_whole_forward(chunk_size):
    g = chain()
    x = np.arange(20.0).reshape(10, 2)
    whole = g.forward(x)
    assert g.forward(x, stream=True, chunk_size=chunk_size) == whole
    assert g.forward(x.tolist(), True, chunk_size) == whole


class CountsRows:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[float(len(x))] for _ in x]


def test_chunk_size_zero_is_one_chunk():
    g = vela.Graph()
    g.node(CountsRows())
    g.fit(X)
    x = [[1.0]] * 5
    assert g.forward(x, stream=True, chunk_size=0) == [[5.0]] * 5
    assert g.forward(x, stream=True, chunk_size=2) == [[2.0]] * 4 + [[1.0]]


def fan_out():
    """scale -> (left, right): two leaves."""
    g = vela.Graph()
    s = g.node(Scale())
    g.node("left", Double())
    g.node("right", Identity())
    g.edge(s, "left")
    g.edge(s, "right")
    return g


def two_roots_joined():
    g = vela.Graph()
    g.node("a", Double())
    g.node("b", Identity())
    g.node("join", Identity())
    g.edge("a", "join")
    g.edge("b", "join")
    return g


@pytest.mark.parametrize(
    "make, why",
    [
        (diamond, "node `join` has 2 predecessors (left, right)"),
        (fan_out, "the graph has 2 leaves (left, right)"),
        (two_roots_joined, "node `join` has 2 predecessors (a, b)"),
    ],
)
def test_streams_refuse_graphs_that_are_not_chains(make, why):
    # Streamed, every node would take the previous one's output, and the
    # result would silently differ from the whole forward's.
    g = make()
    g.fit(X)
    whole = g.forward(X)
    for chunk_size in (1, 1024, 0):
        with pytest.raises(RuntimeError) as info:
            g.forward(X, stream=True, chunk_size=chunk_size)
        assert str(info.value) == f"a streamed forward runs the nodes as one chain, but {why}; run it with stream=False"
    assert g.forward(X) == whole


class WidthByChunk:
    """Stateless; the output of its k-th call is the k-th entry."""

    _kind = "stateless"

    def __init__(self, outputs):
        self._outputs = outputs
        self._calls = 0

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        out = self._outputs[min(self._calls, len(self._outputs) - 1)]
        self._calls += 1
        return out


@pytest.mark.parametrize(
    "outputs, expected",
    [
        ([[[1.0, 2.0], [3.0, 4.0]], [[5.0, 6.0, 7.0]]],
         "the stream's outputs at node `w` cannot be joined across chunks: chunks differ in their trailing "
         "dimensions: [2, 2] and [1, 3]; use a whole forward (stream=False) or end the chain with a barrier filter"),
        ([[1.0, 2.0], [[5.0, 6.0]]],
         "the stream's outputs at node `w` cannot be joined across chunks: chunks differ in their trailing "
         "dimensions: [2] and [1, 2]; use a whole forward (stream=False) or end the chain with a barrier filter"),
        ([[[1.0], [2.0]], [3.0]], [[1.0], [2.0], [3.0]]),
        ([[1.0, 2.0], [3.0]], [1.0, 2.0, 3.0]),
    ],
    ids=["widths differ", "rows and numbers", "a column and a number", "numbers"],
)
def test_streamed_chunk_outputs_join_only_when_their_rows_agree(outputs, expected):
    g = vela.Graph()
    g.node("w", WidthByChunk([[[0.0]]] + outputs))  # the first output is the fit's
    g.fit([[0.0]])
    x = [[1.0], [2.0], [3.0]]
    if isinstance(expected, str):
        with pytest.raises(RuntimeError) as info:
            g.forward(x, stream=True, chunk_size=2)
        assert str(info.value) == expected
    else:
        assert g.forward(x, stream=True, chunk_size=2) == expected


def test_forward_errors_carry_the_filter_text():
    g = vela.Graph()
    g.node(Fails())
    with pytest.raises(RuntimeError, match=r"^Python forward\(\) error: ValueError: boom$"):
        g.fit(X)


def test_run_returns_every_node_output():
    g = vela.Graph()
    g.edge(g.node(Returns([[1.0, 2.0]])), g.node(Double()))
    out = g.run()
    assert out == {"returns": [[1.0, 2.0]], "double": [[2.0, 4.0]]}
    assert vela.Graph().run() == {}
    g.edge("double", "returns")
    with pytest.raises(RuntimeError):
        g.run()


def test_run_ids_name_the_operation():
    g = vela.Graph()
    g.edge(g.node(Returns(X)), g.node(Double()))
    g.fit(X)
    log = EventLog()
    g.on_event(log)
    g.forward(X)
    g.forward(X, stream=True, chunk_size=1)
    g.run()
    def prefixes(events):
        return {e["run_id"].rsplit("_", 1)[0] for e in events if "run_id" in e}

    events = log.wait_for(lambda ev: len(prefixes(ev)) >= 3)
    assert prefixes(events) == {"graph_forward", "stream_forward", "graph_run"}


def test_threads_forward_through_one_graph_with_listeners():
    g = diamond()
    g.fit(X)
    log = EventLog()
    g.on_event(log)
    expected = g.forward([[2.0, 2.0]])
    results, errors = [], []

    def work():
        try:
            for _ in range(20):
                results.append(g.forward([[2.0, 2.0]]))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG)
    assert not errors
    assert results == [expected] * 80
