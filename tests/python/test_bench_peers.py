"""The peers the benches start serve the bench alone: every local user
reaches 127.0.0.1. A Dask scheduler, nanny or worker runs the pickled
functions of whoever connects: while each Dask bench runs as the test
command runs it, another local user's Dask client, with no credentials or
with a certificate of its own, tries every port that the bench's processes
listen on, and neither connects nor runs a function there; the bench still
runs its Dask side in a worker process of its own, and passes. The ping
bench's Python server answers only a client with its token."""

import asyncio
import contextlib
import os
import pathlib
import re
import signal
import ssl
import subprocess
import sys
import threading
import time

import pytest

from test_worker_dirs import loaded
from worker_support import HANG, descendants, end_by_stdin, fresh_token, listening_ports, ws_connect

ROOT = pathlib.Path(__file__).resolve().parents[2]
# How long each of the stranger's tries waits to connect: seconds alone, and
# on the code that let strangers in, it connected within a second.
CONNECT_WAIT = 20


def smoke_arguments(name):
    """The arguments the test command runs bench `name` with (bench/CMakeLists.txt)."""
    found = re.search(rf"set\(_args_{name} ([^)]*)\)", (ROOT / "bench" / "CMakeLists.txt").read_text())
    return found[1].split() if found else []


def stranger_security():
    """A Security as another local user could make it: a key and certificate
    of its own, and no check of the server's certificate."""
    from distributed.security import Security

    class Stranger(Security):
        def get_connection_args(self, role):
            args = super().get_connection_args(role)
            args["ssl_context"].verify_mode = ssl.CERT_NONE
            return args

    return Stranger.temporary()


async def as_a_peer(address, security, marker, connected, tried):
    """Connects to `address` as a Dask peer; once connected, asks it, as a
    scheduler, a nanny or a worker, to run os.mkdir(marker). Sets `tried`
    once it has done all it would, before it lets the connection go."""
    from distributed.comm import connect
    from distributed.protocol.pickle import dumps

    args = security.get_connection_args("client") if security else {}
    try:
        comm = await connect(address, timeout=CONNECT_WAIT, **args)
        connected.append(("peer", address))
        for op in ("run_function", "run"):
            with contextlib.suppress(Exception):
                await comm.write({"op": op, "function": dumps(os.mkdir), "args": dumps((str(marker),)),
                                  "kwargs": dumps({}), "wait": True, "reply": True})
                await asyncio.wait_for(comm.read(), CONNECT_WAIT)
    finally:
        tried.set()
    await comm.close()


async def as_a_client(address, security, marker, connected, tried):
    """As a Dask client of a scheduler: runs os.mkdir there and on a worker;
    sets `tried` as as_a_peer does. Asynchronous, in this thread's own loop:
    Dask's synchronous clients share one loop thread, which clients made on
    several threads at once can deadlock."""
    from distributed import Client

    client = Client(address, security=security, timeout=CONNECT_WAIT, asynchronous=True)
    try:
        try:
            await client
            connected.append(("client", address))
            await client.run_on_scheduler(os.mkdir, str(marker) + "-scheduler")
            await client.submit(os.mkdir, str(marker) + "-worker", pure=False).result(CONNECT_WAIT)
        finally:
            tried.set()
    finally:
        await client.close()  # in this loop, which ends with the try


def try_way(way, address, security, marker, connected, tried):
    try:
        with contextlib.suppress(Exception):
            asyncio.run(way(address, security, marker, connected, tried))
    finally:
        tried.set()


def strangers_at(port, marker, connected):
    """Started threads that try every way in on `port`, each appending to
    `connected` what got through: a Dask client, and any Dask peer, over
    plain TCP and over TLS with a certificate of its own. Each comes with
    an event set once it has tried (its thread may then still be letting go
    of a connection that the server holds, an HTTP server's say)."""
    strangers = []
    for scheme, security in (("tcp", None), ("tls", stranger_security())):
        for way in (as_a_peer, as_a_client):
            address = f"{scheme}://127.0.0.1:{port}"
            tried = threading.Event()
            thread = threading.Thread(target=try_way, args=(way, address, security, marker, connected, tried),
                                      name=f"{way.__name__} {address}", daemon=True)
            thread.start()
            strangers.append((thread, tried))
    return strangers


@pytest.mark.parametrize("name", ["remote_forward_vs_dask", "remote_pipeline_vs_dask"])
def test_a_dask_bench_runs_nothing_for_another_user(name, tmp_path):
    pytest.importorskip("distributed", reason="Dask comes with bench/requirements.txt")
    peers = loaded(ROOT / "bench" / "peers.py")
    marker = tmp_path / "ran"
    # Once its cluster is up the bench keeps it until told: every process of
    # the cluster listens then, and is tried before the bench goes on.
    bench = subprocess.Popen([sys.executable, str(ROOT / "bench" / f"{name}.py"), *smoke_arguments(name)],
                             cwd=ROOT, env=dict(os.environ, VELA_BENCH_SMOKE="1", **{peers.HOLD_DASK: "1"}),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             start_new_session=True)
    lines, held = [], threading.Event()

    def read_output():
        for line in bench.stdout:
            lines.append(line)
            if line.rstrip("\n") == peers.DASK_CLUSTER:
                held.set()

    reader = threading.Thread(target=read_output, daemon=True)
    reader.start()
    tried, connected, strangers = {}, [], []  # tried: {port: the command line of its process}

    def try_new_ports():
        for port, pid in listening_ports({bench.pid, *descendants(bench.pid)}).items():
            if port not in tried:
                with contextlib.suppress(OSError):
                    tried[port] = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
                strangers.extend(strangers_at(port, marker, connected))

    try:
        deadline = time.monotonic() + HANG
        cluster_tried = False
        while bench.poll() is None:
            assert time.monotonic() < deadline, "the bench did not end in time:\n" + "".join(lines)
            if held.is_set() and not cluster_tried:
                try_new_ports()
                # A try that has not ended by its own limit is held by its
                # server (Dask's HTTP servers hold a Dask client's
                # connection); it goes on meanwhile.
                tries_end = time.monotonic() + CONNECT_WAIT
                for _, done in strangers:
                    done.wait(max(0, tries_end - time.monotonic()))
                cluster_tried = True
                bench.stdin.close()  # the bench goes on
            try_new_ports()
            time.sleep(0.01)
        # Once the bench's processes are gone, no connection holds a try.
        for thread, _ in strangers:
            thread.join(max(0, deadline - time.monotonic()))
        assert [t.name for t, _ in strangers if t.is_alive()] == [], "these tries did not end in time"
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(bench.pid, signal.SIGKILL)
        bench.wait()
        reader.join(HANG)
        bench.stdin.close()
        bench.stdout.close()
    output = "".join(lines)
    assert bench.returncode == 0, output
    assert cluster_tried, output
    assert connected == [], (connected, output)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(marker.name)] == []
    # Dask's side ran, in a worker process of its own (multiprocessing's),
    # and the strangers tried its ports too.
    assert any(b"multiprocessing" in command for command in tried.values()), (tried, output)


def test_the_ping_benchs_python_server_answers_only_the_bench():
    from websockets.exceptions import InvalidStatus

    token = fresh_token()
    echo = subprocess.Popen([sys.executable, str(ROOT / "bench" / "ws_ping_vs_python.py"), "--serve"],
                            cwd=ROOT / "bench", env=dict(os.environ, VELA_TOKEN=token), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        url = f"ws://127.0.0.1:{int(echo.stdout.readline())}/ws"
        for query in ("", "?token=", "?token=" + fresh_token(), f"?token={token}&token={token}"):
            with pytest.raises(InvalidStatus) as refused:
                ws_connect(url + query)
            assert refused.value.response.status_code == 401, query
        with ws_connect(f"{url}?token={token}") as ws:
            ws.send('{"type":"Ping"}')
            assert ws.recv(timeout=HANG) == '{"type":"Pong"}'
    finally:
        end_by_stdin(echo)
