"""How a stream joins its chunks' outputs, in process and on a served worker:
it returns what the whole forward returns (lists of text, None among
numbers, numeric tensors, a barrier's single result) or fails naming the
last node; and a peer whose replies do not read ends the stream at once."""

import contextlib
import threading
import time

import pytest

import vela
from remote_filters import CountAll, CountDict, Double, Keep, Labels, RowsDict, SkipTwos
from test_remote_stream import run_bounded
from worker_support import module_worker  # noqa: F401

X = [[1.0], [2.0], [3.0], [4.0]]
NO_JOIN = "cannot be joined across chunks: a chunk gave a dict or another object, which has no join; " \
          "use a whole forward (stream=False) or end the chain with a barrier filter"

# name, the chain (given whether it runs in process), what the whole forward
# gives (None: not looked at), the error the stream fails with
CASES = [
    ("labels per row", lambda local: [Labels(as_json=local)], ["row1", "row2", "row3", "row4"], None),
    ("numbers with None", lambda local: [SkipTwos(as_json=local)], [1.0, None, 3.0, 4.0], None),
    ("numeric tensors", lambda local: [Double()], [[2.0], [4.0], [6.0], [8.0]], None),
    ("a barrier returning a dict", lambda local: [Double(), CountDict()], {"count": 4}, None),
    ("a dict per chunk", lambda local: [RowsDict()], {"rows": [1.0, 2.0, 3.0, 4.0]}, NO_JOIN),
    ("a barrier over labels", lambda local: [Labels(as_json=local), CountAll()], None,
     "barrier buffer contains non-tensor values"),
]


def chain(filters, worker=None):
    g = vela.Graph()
    ids = [g.node(f) for f in filters]
    for a, b in zip(ids, ids[1:]):
        g.edge(a, b)
    if worker is not None:
        g.add_worker(worker.address)  # the fit runs there too
    run_bounded(lambda: g.fit(X))
    return g, ids[-1]


@pytest.mark.parametrize("remote", [False, True], ids=["in process", "on a worker"])
@pytest.mark.parametrize("name, make, whole, error", CASES, ids=[c[0] for c in CASES])
def test_a_stream_returns_what_the_whole_forward_returns_or_fails(module_worker, remote, name, make, whole, error):
    # Lists of anything but numbers go as JSON text on both roads.
    g, last = chain(make(True), module_worker if remote else None)
    if whole is not None:
        assert run_bounded(lambda: g.forward(X)) == whole
    for chunk in (1, 3):
        if error is None:
            assert run_bounded(lambda: g.forward(X, stream=True, chunk_size=chunk)) == whole, f"chunks of {chunk}"
            continue
        with pytest.raises(RuntimeError) as info:
            run_bounded(lambda: g.forward(X, stream=True, chunk_size=chunk))
        assert error in str(info.value), f"chunks of {chunk}"
        if error == NO_JOIN:
            assert str(info.value) == f"the stream's outputs at node `{last}` {NO_JOIN}"
    # One chunk is a single output, returned as it is.
    if whole is not None:
        assert run_bounded(lambda: g.forward(X, stream=True, chunk_size=0)) == whole


# ---------------------------------------------------------------- a peer whose replies do not read


class ScriptedPeer:
    """A WebSocket server on 127.0.0.1 that answers every frame after the
    stream's first with `reply`, and answers pings as any WebSocket peer
    does, so only reading the reply can end the driver's wait."""

    def __init__(self, reply):
        from websockets.exceptions import ConnectionClosed
        from websockets.sync.server import serve

        def handler(ws):
            # The driver drops the connection once it fails.
            with contextlib.suppress(ConnectionClosed):
                for i, _ in enumerate(ws):
                    if i > 0:
                        ws.send(reply)

        self.server = serve(handler, "127.0.0.1", 0)
        self.address = f"ws://127.0.0.1:{self.server.socket.getsockname()[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.thread.join(10)


@pytest.mark.parametrize("reply", ["this is not JSON", b"\xc1\xc1 no MessagePack"], ids=["text", "bad MessagePack"])
def test_a_reply_that_does_not_read_ends_the_stream_at_once(reply):
    peer = ScriptedPeer(reply)
    try:
        g, _ = chain([Keep()])  # fitted in process
        g.add_worker(peer.address)
        started = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            run_bounded(lambda: g.forward(X, stream=True, chunk_size=1), timeout=30)
        assert time.monotonic() - started < 1
        assert str(info.value).startswith("invalid response: "), str(info.value)
    finally:
        peer.close()
