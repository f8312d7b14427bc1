"""Stream sessions through a served worker: MessagePack stream messages in
binary frames, a filter running in the worker's child process, and sessions
that belong to the connection that began them."""

import base64
import contextlib
import os
import time

import cloudpickle
import msgpack
from websockets.exceptions import ConnectionClosed

import pytest
from test_worker_serve import GROUP_STOPS, OTHER_STOPS, STOPPABLE_WORKER, STOPS, serve, ws_url  # noqa: F401  (fixture)
from worker_support import HANG, ws_connect


def add_one_filter():
    # A local class, so cloudpickle ships it by value to the worker's child.
    class AddOne:
        def fit(self, x, y):
            return None

        def forward(self, x, state):
            return [[v + 1 for v in row] for row in x]

    return cloudpickle.dumps(AddOne())


def tensor(rows):
    return ["Tensor", [[float(v) for r in rows for v in r], [len(rows), len(rows[0])]]]


def begin(stream_id, node_id, pickled):
    plan = [stream_id, {"Sequence": [{"Execute": [node_id]}]}, None,
            [[node_id, base64.b64encode(pickled).decode(), None, [], False]], "Forward", {}]
    return msgpack.packb(["StreamBegin", stream_id, stream_id, 1, plan])


def chunk(stream_id, index, rows):
    return msgpack.packb(["ChunkData", stream_id, index, tensor(rows)])


def end(stream_id):
    return msgpack.packb(["StreamEnd", stream_id])


def start_worker(serve):
    # Streams run their filters in "python3" from the worker's search path,
    # which the fixture starts with this interpreter's directory.
    w = serve("import vela; vela.Worker(port={port}, token={token}).serve()", token="")
    w.wait_ready()
    return w


def recv_msg(ws):
    frame = ws.recv(timeout=HANG)
    assert isinstance(frame, bytes), frame
    return msgpack.unpackb(frame, raw=False)


def no_binary_reply(ws):
    # The Pong comes back first only when nothing was sent before it.
    ws.send('{"type":"Ping"}')
    assert ws.recv(timeout=HANG) == '{"type":"Pong"}'


def test_a_stream_belongs_to_its_connection(serve):
    w = start_worker(serve)
    with ws_connect(ws_url(w, w.token), max_size=None) as a, \
            ws_connect(ws_url(w, w.token), max_size=None) as b:
        a.send(begin("s", "n", add_one_filter()))
        no_binary_reply(a)
        a.send(chunk("s", 7, [[1, 2], [3, 4]]))
        assert recv_msg(a) == ["ChunkResult", "s", 7, tensor([[2, 3], [4, 5]])]

        # Another connection naming the same id reaches nothing.
        b.send(chunk("s", 0, [[1, 2]]))
        assert recv_msg(b) == ["StreamComplete", "s", ["Failed", "unknown stream_id", 0]]
        b.send(end("s"))
        no_binary_reply(b)

        a.send(chunk("s", 8, [[0, 0]]))
        assert recv_msg(a) == ["ChunkResult", "s", 8, tensor([[1, 1]])]
        a.send(end("s"))
        reply = recv_msg(a)
        assert reply[:2] == ["StreamComplete", "s"]
        assert reply[2][0] == "Success" and reply[2][1] == ["Inline", ["Empty"]] and reply[2][3] == {}


def child_pids(pid):
    out = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        # A thread may end between the listing and the read.
        with contextlib.suppress(FileNotFoundError), open(f"/proc/{pid}/task/{task}/children") as f:
            out.update(int(p) for p in f.read().split())
    return out


def test_a_closed_connection_takes_its_streams_and_their_child(serve):
    w = start_worker(serve)
    with ws_connect(ws_url(w, w.token), max_size=None) as keeper:
        with ws_connect(ws_url(w, w.token), max_size=None) as leaver:
            leaver.send(begin("s", "n", add_one_filter()))
            no_binary_reply(leaver)
            first = child_pids(w.proc.pid)
            assert len(first) == 1
            # The other connection's stream registers its own filter under the
            # same node id: only the first session still holds the first child.
            keeper.send(begin("s", "n", add_one_filter()))
            no_binary_reply(keeper)
            assert first < child_pids(w.proc.pid)
        # Closed without StreamEnd.
        deadline = time.monotonic() + HANG
        while first & child_pids(w.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not first & child_pids(w.proc.pid)

        keeper.send(chunk("s", 0, [[1, 1]]))
        assert recv_msg(keeper) == ["ChunkResult", "s", 0, tensor([[2, 2]])]


def test_chunks_sent_back_to_back_are_answered_in_order_before_later_frames(serve):
    # The worker reads such chunks ahead while earlier ones run; what comes
    # after them (a text frame, a chunk of a stream it does not hold, the
    # end) is still answered after the last of them.
    class FailsOnThree:
        def fit(self, x, y):
            return None

        def forward(self, x, state):
            if x[0][0] == 3:
                raise ValueError("three")
            return [[v * 2 for v in row] for row in x]

    w = start_worker(serve)
    with ws_connect(ws_url(w, w.token), max_size=None) as ws:
        ws.send(begin("s", "n", cloudpickle.dumps(FailsOnThree())))
        for i in range(8):
            ws.send(chunk("s", i, [[i, 0.5]] * 3))
        ws.send('{"type":"Ping"}')
        ws.send(chunk("other", 0, [[1, 1]]))
        ws.send(end("s"))
        for i in range(8):
            reply = recv_msg(ws)
            if i == 3:
                assert reply[:2] == ["StreamComplete", "s"] and reply[2][0] == "Failed", reply
                assert reply[2][1].startswith("Python error: three\n") and reply[2][2] == 0
            else:
                assert reply == ["ChunkResult", "s", i, tensor([[2 * i, 1.0]] * 3)]
        assert ws.recv(timeout=HANG) == '{"type":"Pong"}'
        assert recv_msg(ws) == ["StreamComplete", "other", ["Failed", "unknown stream_id", 0]]
        reply = recv_msg(ws)
        assert reply[:2] == ["StreamComplete", "s"] and reply[2][0] == "Success"


@pytest.mark.parametrize("how, stop, status", STOPS + OTHER_STOPS + GROUP_STOPS)
def test_a_stopping_worker_tells_each_open_stream_before_it_closes(serve, how, stop, status):
    # Streams whose drivers are between chunks when the worker stops: one
    # whose chunk was answered, one only begun. Each hears that the worker
    # stopped (a failed completion), not just the connection's end.
    w = serve(STOPPABLE_WORKER, preexec_fn=os.setpgrp)
    w.wait_ready()
    with ws_connect(ws_url(w, w.token), max_size=None) as ws:
        ws.send(begin("a", "n", add_one_filter()))
        ws.send(chunk("a", 0, [[1, 2]]))
        assert recv_msg(ws) == ["ChunkResult", "a", 0, tensor([[2, 3]])]
        ws.send(begin("b", "n", add_one_filter()))
        no_binary_reply(ws)
        stop(w)
        told = []
        with contextlib.suppress(ConnectionClosed):
            while True:
                told.append(recv_msg(ws))
    assert sorted(told) == [["StreamComplete", sid, ["Failed", "worker stopped", 0]] for sid in "ab"], how
    assert w.wait_exit() == status
