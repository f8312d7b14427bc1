"""How a stream joins its chunks, in process and on a served worker: a
stream and each barrier in it get what the whole forward gives (lists of
text, None among numbers, numeric tensors, rows of one column, chunks whose
rows were all dropped, a barrier's single result) or fail naming the node;
and a peer whose replies do not read, or that alters a worker's replies,
ends the stream."""

import contextlib
import http
import threading
import time

import msgpack
import pytest

import vela
from remote_filters import CountAll, CountDict, Double, DropSmall, Keep, Labels, RowsBack, RowsDict, SkipTwos
from test_remote_stream import run_bounded
from worker_support import HANG, carries_token, fresh_token, module_worker, stray_probe, ws_connect  # noqa: F401

X = [[1.0], [2.0], [3.0], [4.0]]
NO_JOIN = "cannot be joined across chunks: a chunk gave a dict or another object, which has no join; " \
          "use a whole forward (stream=False) or end the chain with a barrier filter"
BARRIER_NO_JOIN = "the chunks held for the barrier at node `{last}` cannot be joined: a chunk gave a dict or " \
                  "another object, which has no join; use a whole forward (stream=False)"

# name, the chain (made anew for each road), what the whole forward
# gives, the error a stream of more than one chunk fails with ({last}: the
# last node)
CASES = [
    ("labels per row", lambda: [Labels(as_json=True)], ["row1", "row2", "row3", "row4"], None),
    ("numbers with None", lambda: [SkipTwos(as_json=True)], [1.0, None, 3.0, 4.0], None),
    ("numeric tensors", lambda: [Double()], [[2.0], [4.0], [6.0], [8.0]], None),
    ("a filter that drops rows", lambda: [DropSmall()], [[3.0], [4.0]], None),
    ("a barrier on rows of one column", lambda: [Double(), RowsBack()], [[2.0], [4.0], [6.0], [8.0]], None),
    ("a barrier after a filter that drops rows", lambda: [DropSmall(), RowsBack()], [[3.0], [4.0]], None),
    ("a barrier after JSON labels", lambda: [Labels(as_json=True), CountAll()], [4.0] * 4, None),
    ("a barrier returning a dict", lambda: [Double(), CountDict()], {"count": 4}, None),
    ("a dict per chunk", lambda: [RowsDict()], {"rows": [1.0, 2.0, 3.0, 4.0]},
     "the stream's outputs at node `{last}` " + NO_JOIN),
    ("a barrier after a dict per chunk", lambda: [RowsDict(), CountDict()], {"count": 1}, BARRIER_NO_JOIN),
]


def chain(filters, worker=None):
    g = vela.Graph()
    ids = [g.node(f) for f in filters]
    for a, b in zip(ids, ids[1:]):
        g.edge(a, b)
    if worker is not None:
        g.add_worker(worker.address, token=worker.token)  # the fit runs there too
    run_bounded(lambda: g.fit(X))
    return g, ids[-1]


@pytest.mark.parametrize("remote", [False, True], ids=["in process", "on a worker"])
@pytest.mark.parametrize("name, make, whole, error", CASES, ids=[c[0] for c in CASES])
def test_a_stream_returns_what_the_whole_forward_returns_or_fails(module_worker, remote, name, make, whole, error):
    # Lists of anything but numbers go as JSON text on both roads.
    g, last = chain(make(), module_worker if remote else None)
    assert run_bounded(lambda: g.forward(X)) == whole
    # Chunks of 1 and 2 rows, and one larger than the data, which is one
    # chunk; a single output comes back as it is.
    for chunk in (1, 2, 10, 0):
        if error is None or chunk in (0, 10):
            assert run_bounded(lambda: g.forward(X, stream=True, chunk_size=chunk)) == whole, f"chunks of {chunk}"
            continue
        with pytest.raises(RuntimeError) as info:
            run_bounded(lambda: g.forward(X, stream=True, chunk_size=chunk))
        # A worker's failed flush comes as its stream's error.
        expected = error.format(last=last)
        assert str(info.value) in (expected, "stream error: " + expected), f"chunks of {chunk}"


# ---------------------------------------------------------------- a peer whose replies do not read


class LoopbackServer:
    """A WebSocket server on 127.0.0.1 that runs `handler` for each
    connection of its driver; it answers pings as any WebSocket peer does.

    Every local user reaches 127.0.0.1: as a worker does, it takes an
    upgrade only with its `token` (a fresh_token made for it) in the query,
    and answers anything else 401, the upgrade refused, without running
    `handler`. `served` counts the connections it ran `handler` for."""

    def __init__(self, handler):
        from websockets.sync.server import serve

        self.token = fresh_token()
        self.served = 0

        def only_the_driver(connection, request):
            if not carries_token(request.path, self.token):
                return connection.respond(http.HTTPStatus.UNAUTHORIZED, "")
            return None

        def run(ws):
            self.served += 1
            handler(ws)

        # Its own limits bound only a hang, and it sends no keepalive pings:
        # a driver slowed by a busy machine answers them late.
        self.server = serve(run, "127.0.0.1", 0, max_size=None, process_request=only_the_driver, open_timeout=HANG,
                            close_timeout=HANG, ping_interval=None)
        self.address = f"ws://127.0.0.1:{self.server.socket.getsockname()[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.thread.join(10)


class ScriptedPeer(LoopbackServer):
    """Answers every frame after the stream's first with `reply`, so only
    reading the reply can end the driver's wait."""

    def __init__(self, reply):
        from websockets.exceptions import ConnectionClosed

        def handler(ws):
            # The driver drops the connection once it fails.
            with contextlib.suppress(ConnectionClosed):
                for i, _ in enumerate(ws):
                    if i > 0:
                        ws.send(reply)

        super().__init__(handler)


@pytest.mark.parametrize("reply", ["this is not JSON", b"\xc1\xc1 no MessagePack"], ids=["text", "bad MessagePack"])
def test_a_reply_that_does_not_read_ends_the_stream_at_once(reply):
    peer = ScriptedPeer(reply)
    try:
        g, _ = chain([Keep()])  # fitted in process
        g.add_worker(peer.address, token=peer.token)
        # The peer goes on answering every frame: only reading its reply
        # ends the stream, with this error.
        with pytest.raises(RuntimeError) as info:
            run_bounded(lambda: g.forward(X, stream=True, chunk_size=1))
        assert str(info.value).startswith("invalid response: "), str(info.value)
    finally:
        peer.close()


# ---------------------------------------------------------------- a proxy that alters a worker's replies


class AlteringProxy(LoopbackServer):
    """A WebSocket proxy on 127.0.0.1 between the driver, which sends it the
    proxy's token, and a served worker, which it sends the worker's. It
    passes every frame on both ways, except that each chunk result of the
    worker goes to the driver as `alter(k, frame)` gives it: a list of frames
    for the k-th chunk result, counted from 0."""

    def __init__(self, worker, alter):
        from websockets.exceptions import ConnectionClosed

        def handler(driver):
            with ws_connect(worker.ws_url, max_size=None) as upstream:
                def to_worker():
                    with contextlib.suppress(ConnectionClosed):
                        for frame in driver:
                            upstream.send(frame)
                    upstream.close()

                sender = threading.Thread(target=to_worker, daemon=True)
                sender.start()
                results = 0
                with contextlib.suppress(ConnectionClosed):
                    for frame in upstream:
                        kind = msgpack.unpackb(frame, strict_map_key=False)[0] if isinstance(frame, bytes) else None
                        if kind == "ChunkResult":
                            out, results = alter(results, frame), results + 1
                        else:
                            out = [frame]
                        for f in out:
                            driver.send(f)
                driver.close()
                sender.join(10)

        super().__init__(handler)


# name, what the proxy makes of the k-th chunk result, the error (None: the
# whole forward's result)
ALTERATIONS = [
    ("passed on", lambda k, f: [f], None),
    ("one dropped", lambda k, f: [] if k == 1 else [f], "invalid response: chunk 2 was answered before chunk 1"),
    ("the last dropped", lambda k, f: [] if k == 3 else [f],
     "invalid response: the stream completed with 3 of 4 chunk results"),
    ("each duplicated", lambda k, f: [f, f], "invalid response: chunk 0 was answered twice"),
    ("all withheld", lambda k, f: [], "invalid response: the stream completed with 0 of 4 chunk results"),
]


@pytest.mark.parametrize("name, alter, error", ALTERATIONS, ids=[a[0] for a in ALTERATIONS])
def test_a_stream_whose_chunk_results_are_altered_fails(module_worker, name, alter, error):
    proxy = AlteringProxy(module_worker, alter)
    try:
        g, _ = chain([Double()])  # fitted in process
        g.add_worker(proxy.address, token=proxy.token)
        if error is None:
            doubled = [[2.0], [4.0], [6.0], [8.0]]
            assert run_bounded(lambda: g.forward(X, stream=True, chunk_size=1), timeout=HANG) == doubled
            return
        with pytest.raises(RuntimeError) as info:
            run_bounded(lambda: g.forward(X, stream=True, chunk_size=1), timeout=HANG)
        assert str(info.value) == error
    finally:
        proxy.close()


# ---------------------------------------------------------------- the stand-ins answer only their driver

# What another local process may try on a stand-in's port: an upgrade as a
# web page in a browser sends it, without the token, or with a guessed one.
STRANGERS = [
    ("no token, a foreign Origin", "/ws", {"Origin": "http://page.example"}),
    ("no token", "/ws", {}),
    ("a guessed token", "/ws?token=guessed", {}),
    ("the token twice", "/ws?token={token}&token={token}", {}),
]
STAND_INS = {
    "a scripted peer": lambda worker: ScriptedPeer("this is not JSON"),
    "an altering proxy": lambda worker: AlteringProxy(worker, lambda k, f: [f]),
}


@pytest.mark.parametrize("stand_in", list(STAND_INS))
def test_the_stand_ins_refuse_every_peer_but_their_driver(module_worker, stand_in):
    from websockets.exceptions import InvalidStatus
    server = STAND_INS[stand_in](module_worker)
    try:
        for name, target, headers in STRANGERS:
            with pytest.raises(InvalidStatus) as info:
                ws_connect(server.address + target.format(token=server.token), additional_headers=headers)
            assert info.value.response.status_code == 401, name
        assert stray_probe(int(server.address.rsplit(":", 1)[1])) == 401
        assert server.served == 0
        with ws_connect(f"{server.address}/ws?token={server.token}"):
            deadline = time.monotonic() + HANG
            while server.served == 0 and time.monotonic() < deadline:
                time.sleep(0.01)
        assert server.served == 1
    finally:
        server.close()
