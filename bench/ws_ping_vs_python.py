"""Ping round trips on one WebSocket connection: the worker's loop against a
minimal Python `websockets` server that answers the same ping, driven by the
same C++ client (build it with -DVELA_BUILD_BENCH=ON). Prints both rates and
the ratio (goal: at least 3).

    python bench/ws_ping_vs_python.py build/bench/bench/ws_ping_bench
"""

import asyncio
import json
import socket
import subprocess
import sys
import threading

import websockets
from websockets.asyncio.server import serve

PING = '{"type":"Ping"}'
PONG = '{"type":"Pong"}'


async def answer(conn):
    async for message in conn:
        if message == PING:
            await conn.send(PONG)


def start_echo():
    """Serves on a free loopback port in a thread; returns the port."""
    ready = threading.Event()
    holder = {}

    async def main():
        async with serve(answer, "127.0.0.1", 0, compression=None) as server:
            holder["port"] = server.sockets[0].getsockname()[1]
            ready.set()
            await asyncio.Future()

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    if not ready.wait(10):
        raise RuntimeError("the Python server did not start")
    return holder["port"]


def rate(exe, *args):
    out = subprocess.run([exe, "--seconds", "3", *args], check=True, capture_output=True, text=True,
                         timeout=60).stdout
    return json.loads(out.strip().splitlines()[-1])["round_trips_per_s"]


def main():
    exe = sys.argv[1]
    port = start_echo()
    python = rate(exe, "--connect", str(port))
    ours = rate(exe)
    print(f"websockets {websockets.__version__}: {python:,.0f} round trips/s")
    print(f"worker loop: {ours:,.0f} round trips/s")
    ratio = ours / python
    print(f"ratio: {ratio:.2f}x (goal >= 3x: {'met' if ratio >= 3 else 'MISSED'})")


if __name__ == "__main__":
    main()
