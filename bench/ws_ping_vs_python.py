"""Ping round trips on one WebSocket connection: the worker's loop against a
minimal Python `websockets` server that answers the same ping, driven by the
same C++ client (build it with -DVELA_BUILD_BENCH=ON). Each server runs in a
process of its own: the Python server, and a worker served by this
interpreter's vela; each takes only the client that gives the token made
for it. Prints both rates and the ratio (goal: at least 3).

    python bench/ws_ping_vs_python.py build/bench/bench/ws_ping_bench
"""

import asyncio
import hmac
import http
import json
import os
import secrets
import subprocess
import sys
import urllib.parse

import websockets
from websockets.asyncio.server import serve

from python_timing import HANG, check, sized
from served_worker import served_worker

PING = '{"type":"Ping"}'
PONG = '{"type":"Pong"}'


async def answer(conn):
    async for message in conn:
        if message == PING:
            await conn.send(PONG)


def only_the_bench(token):
    """Refuses (401) an upgrade whose query lacks `token`, as a worker does:
    every local user reaches 127.0.0.1, and the server answers only the
    bench's own client."""
    def check(connection, request):
        given = urllib.parse.parse_qs(urllib.parse.urlsplit(request.path).query).get("token", [])
        if len(given) != 1 or not hmac.compare_digest(given[0].encode(), token.encode()):
            return connection.respond(http.HTTPStatus.UNAUTHORIZED, "")
        return None
    return check


async def serve_echo():
    """Serves on a free loopback port the clients that give the token of its
    environment (VELA_TOKEN), prints the port and runs until its standard
    input closes."""
    token = os.environ.pop("VELA_TOKEN")
    async with serve(answer, "127.0.0.1", 0, compression=None, process_request=only_the_bench(token)) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


def start_echo(token):
    """Starts the Python server in a process of its own, for the clients
    that give `token`; returns the process and its port."""
    proc = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=dict(os.environ, VELA_TOKEN=token))
    try:
        line = proc.stdout.readline()
        check(line.strip().isdigit(), f"the Python server gave no port: {line!r}")
        return proc, int(line)
    except BaseException:
        proc.kill()
        proc.wait(timeout=10)
        raise


def stop(proc):
    proc.stdin.close()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


def rate(exe, *args, token=None):
    # A worker's token goes in the environment: a command line is every local user's to read.
    env = dict(os.environ)
    env.pop("VELA_TOKEN", None)
    if token is not None:
        env["VELA_TOKEN"] = token
    ran = subprocess.run([exe, "--seconds", str(sized(3, 0.2)), *args], stdout=subprocess.PIPE, text=True,
                         timeout=HANG, env=env)
    check(ran.returncode == 0, f"{os.path.basename(exe)} {' '.join(args)} exited with status {ran.returncode}")
    return json.loads(ran.stdout.strip().splitlines()[-1])["round_trips_per_s"]


def main():
    if sys.argv[1:] == ["--serve"]:
        asyncio.run(serve_echo())
        return
    exe = sys.argv[1]
    # Both servers check a token made for them, given in the query.
    token = secrets.token_hex(16)
    proc, port = start_echo(token)
    try:
        python = rate(exe, "--connect", str(port), token=token)
    finally:
        stop(proc)
    with served_worker() as worker:
        ours = rate(exe, "--connect", str(worker.port), token=worker.token)
    print(f"websockets {websockets.__version__} in its own process: {python:,.0f} round trips/s")
    print(f"worker loop in its own process: {ours:,.0f} round trips/s")
    ratio = ours / python
    print(f"ratio: {ratio:.2f}x (goal >= 3x: {'met' if ratio >= 3 else 'MISSED'})")


if __name__ == "__main__":
    main()
