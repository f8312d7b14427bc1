"""Graph.fit in process: order, inputs, cached states, labels, events and
failures."""

import pytest

import vela
from pipeline_filters import EventLog, Identity, LabelMean, Scale, settle

X = [[1.0, 10.0], [3.0, 20.0]]


def test_graph_without_nodes():
    g = vela.Graph()
    log = EventLog()
    g.on_event(log)
    assert g.fit(X) is None
    assert repr(g) == "Graph(0 nodes, 0 edges, fitted=true)"
    settle()
    assert log.events == []


def test_joined_inputs_are_sorted_json_objects():
    g = vela.Graph()
    g.node("b", Scale())
    g.node("a", Identity())
    twice, join = Identity(), Identity()
    g.node("twice", twice)
    g.node("join", join)
    g.edge("b", "twice")
    g.edge("b", "twice")
    g.edge("b", "join")
    g.edge("a", "join")
    g.fit(X)
    # Two edges from one predecessor: a one-member object, not its output.
    assert list(twice._inputs[0].keys()) == ["b"]
    assert twice._inputs[0]["b"] == {"type": "Tensor", "data": {"shape": [2, 2], "values": [-1.0, 8.0, 1.0, 18.0]}}
    # Members in order of id, not of edges.
    assert list(join._inputs[0].keys()) == ["a", "b"]
    assert join._inputs[0]["a"]["data"]["values"] == [1.0, 10.0, 3.0, 20.0]


def test_stateless_graph_emits_two_events_per_node():
    g = vela.Graph()
    first, second = Identity(), Identity()
    g.edge(g.node(first), g.node(second))
    log = EventLog()
    g.on_event(log)
    g.fit(X)
    events = log.wait_count(4)
    settle()
    assert [(e["event_type"], e["node_id"]) for e in log.events] == [
        ("NodeStarted", "identity"),
        ("NodeCompleted", "identity"),
        ("NodeStarted", "identity_2"),
        ("NodeCompleted", "identity_2"),
    ]
    assert len({e["run_id"] for e in events}) == 1
    assert events[0]["run_id"].startswith("graph_fit_")
    assert events[0]["kind"] == "Stateless"
    assert events[1]["output_summary"] == "Tensor(shape=[2, 2], len=4)"
    assert first._states == [None] and second._inputs == [X]


def test_refit_takes_states_from_the_cache():
    g = vela.Graph()
    scale, ident = Scale(), Identity()
    g.edge(g.node(scale), g.node(ident))
    g.fit(X)
    g.fit(X)
    assert scale._fits == 1
    assert len(ident._inputs) == 2  # forward still runs
    g.fit([[5.0, 0.0]])
    assert scale._fits == 2


def test_labels_are_part_of_the_state_key():
    g = vela.Graph()
    f = LabelMean()
    g.node(f)
    g.fit(X)
    g.fit(X, None)
    assert f._fits == 1
    g.fit(X, [1.0, 3.0])
    assert f._fits == 2
    assert g.forward(X) == [[2.0], [2.0]]
    g.fit(X, y=[5.0, 7.0])
    assert f._fits == 3
    assert g.forward(X) == [[6.0], [6.0]]
    g.fit(X, [1.0, 3.0])
    assert f._fits == 3
    assert g.forward(X) == [[2.0], [2.0]]


class FailsUntilFixed:
    _kind = "stateless"

    def __init__(self):
        self._broken = True

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        if self._broken:
            raise ValueError("not yet")
        return x


def test_failure_in_the_middle():
    g = vela.Graph()
    scale, broken, after = Scale(), FailsUntilFixed(), Identity()
    a, b, c = g.node(scale), g.node(broken), g.node(after)
    g.edge(a, b)
    g.edge(b, c)
    log = EventLog()
    g.on_event(log)
    with pytest.raises(RuntimeError) as info:
        g.fit(X)
    assert str(info.value) == "Python forward() error: ValueError: not yet"
    assert repr(g) == "Graph(3 nodes, 2 edges, fitted=false)"
    events = log.wait_count(3)
    settle()
    assert [(e["event_type"], e["node_id"]) for e in log.events] == [
        ("NodeStarted", a), ("NodeCompleted", a), ("NodeStarted", b)]
    assert after._inputs == []
    broken._broken = False
    g.fit(X)
    assert scale._fits == 1  # the state stored before the failure is reused
    assert repr(g) == "Graph(3 nodes, 2 edges, fitted=true)"
    # A later failure leaves the graph fitted.
    broken._broken = True
    with pytest.raises(RuntimeError):
        g.fit(X)
    assert repr(g).endswith("fitted=true)")
    assert events[0]["kind"] == "Trainable"


def test_invalid_graph_emits_nothing():
    g = vela.Graph()
    g.node("a", Identity())
    g.edge("a", "ghost")
    log = EventLog()
    g.on_event(log)
    with pytest.raises(RuntimeError, match="ghost"):
        g.fit(X)
    settle()
    assert log.events == []


def test_batch_size_is_checked_and_ignored_in_process():
    g = vela.Graph()
    f = Scale()
    g.node(f)
    g.fit(X, batch_size=1)
    g.fit(X, None, None)
    assert f._fits == 1
    with pytest.raises(OverflowError):
        g.fit(X, batch_size=-1)
    with pytest.raises(RuntimeError, match="Cannot convert"):
        g.fit(X, y="not json")
