"""Streamed forward on served workers in child processes: results equal to
the in-process forward, failures that end the call with their reason instead
of a short result, streams far larger than the sockets' buffers, and the
interpreter lock given up while a stream runs."""

import threading
import time

import pytest

import vela
from remote_filters import AddOne, Double, Held, Keep, Nap, RefuseNegative, Shift
from worker_support import HANG, served_worker  # noqa: F401

STREAM_TIMEOUT = HANG  # a stuck stream fails the test instead of hanging it


def chain(*filters, fit_on=None):
    g = vela.Graph()
    ids = [g.node(f) for f in filters]
    for a, b in zip(ids, ids[1:]):
        g.edge(a, b)
    g.fit(fit_on if fit_on is not None else [[0.0, 1.0], [2.0, 3.0]])
    return g


def rows(n, width):
    return [[float(i * width + j) * 0.5 for j in range(width)] for i in range(n)]


def run_bounded(fn, timeout=STREAM_TIMEOUT):
    """Runs `fn` on a thread and waits at most `timeout`: its result, or the
    exception it raised."""
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001  (handed to the test)
            out["error"] = e

    t = threading.Thread(target=body, daemon=True)
    t.start()
    t.join(timeout)
    if t.is_alive():
        pytest.fail(f"the streamed forward did not end within {timeout} s")
    if "error" in out:
        raise out["error"]
    return out["value"]


def test_a_streamed_forward_equals_the_forward_in_process(served_worker):
    w = served_worker(token="t&k")
    x = rows(2500, 4)
    g = chain(Shift(), Double(), AddOne(), fit_on=x)
    expected = g.forward(x)
    assert g.forward(x, stream=True, chunk_size=1024) == expected

    g.add_worker(w.address, token=w.token)
    streamed = run_bounded(lambda: g.forward(x, stream=True, chunk_size=1024))
    assert streamed == expected
    # Whole, in one chunk, and one-dimensional: the shapes come back as sent.
    assert run_bounded(lambda: g.forward(x, stream=True, chunk_size=0)) == expected
    flat = chain(Double())
    flat.add_worker(w.address, token=w.token)
    assert run_bounded(lambda: flat.forward([1.0, 2.0, 3.0], stream=True, chunk_size=2)) == [2.0, 4.0, 6.0]


def test_a_failing_chunk_fails_the_forward(served_worker):
    w = served_worker()
    g = chain(RefuseNegative(), AddOne())
    g.add_worker(w.address, token=w.token)
    x = rows(3000, 2)
    x[1500][1] = -1.0  # in the second of three chunks
    with pytest.raises(RuntimeError) as info:
        run_bounded(lambda: g.forward(x, stream=True, chunk_size=1024))
    message = str(info.value)
    assert message.startswith("stream error: "), message
    assert "negative input" in message
    # The worker's session went on: the next stream through it succeeds.
    assert run_bounded(lambda: g.forward(rows(10, 2), stream=True, chunk_size=4)) == AddOne().forward(rows(10, 2), None)


def test_a_worker_that_goes_away_mid_stream_fails_the_forward(served_worker):
    w = served_worker()
    g = chain(Nap())
    g.add_worker(w.address, token=w.token)
    threading.Timer(1.5, w.proc.kill).start()
    with pytest.raises(RuntimeError, match=r"^(worker closed before the stream completed|WS send)"):
        run_bounded(lambda: g.forward(rows(400, 2), stream=True, chunk_size=10))


def test_a_stream_larger_than_the_socket_buffers_completes(served_worker):
    # Chunks and results of several megabytes each: the worker writes a
    # result before it reads the next chunk, so a driver that stopped reading
    # while sending would wait on it for ever.
    w = served_worker()
    g = chain(AddOne())
    g.add_worker(w.address, token=w.token)
    x = rows(200_000, 10)
    out = run_bounded(lambda: g.forward(x, stream=True, chunk_size=50_000))
    assert len(out) == 200_000
    assert out[0] == [v + 1.0 for v in x[0]] and out[-1] == [v + 1.0 for v in x[-1]]


def test_graphs_that_are_not_one_chain_are_refused(served_worker):
    w = served_worker()
    why = "a streamed forward runs the nodes as one chain, but "
    join = vela.Graph()
    a, b, c = join.node(Double()), join.node(AddOne()), join.node(Keep())
    join.edge(a, c)
    join.edge(b, c)
    fork = vela.Graph()
    a2, b2, c2 = fork.node(Double()), fork.node(AddOne()), fork.node(AddOne())
    fork.edge(a2, b2)
    fork.edge(a2, c2)
    cases = [
        (join, f"{why}node `{c}` has 2 predecessors ({a}, {b}); run it with stream=False"),
        (fork, f"{why}the graph has 2 leaves ({b2}, {c2}); run it with stream=False"),
    ]
    for g, message in cases:
        g.fit([[1.0]])
        g.add_worker(w.address, token=w.token)
        with pytest.raises(RuntimeError) as info:
            g.forward([[1.0]], stream=True)
        assert str(info.value) == message


def test_the_interpreter_lock_is_given_up_while_streaming(served_worker, tmp_path):
    # Each chunk waits on the worker until this thread lets it go: it runs
    # while the stream waits, the whole stream long.
    w = served_worker()
    g = chain(Held(str(tmp_path / "started.{}"), str(tmp_path / "release.{}")), fit_on=[[0.0]])
    g.add_worker(w.address, token=w.token)
    x = rows(40, 2)
    result = {}
    t = threading.Thread(target=lambda: result.update(out=g.forward(x, stream=True, chunk_size=5)), daemon=True)
    t.start()
    try:
        for first in [row[0] for row in x[::5]]:
            deadline = time.monotonic() + HANG
            while not (tmp_path / f"started.{first}").exists():
                assert t.is_alive() and time.monotonic() < deadline, f"chunk {first} never ran: {result}"
                time.sleep(0.01)
            (tmp_path / f"release.{first}").touch()
    finally:
        for first in [row[0] for row in x[::5]]:
            (tmp_path / f"release.{first}").touch()
        t.join(HANG)
    assert result.get("out") == x
