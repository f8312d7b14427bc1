"""Another local user at work, for the tests that check the fixtures hand it
nothing: it reads the command lines of the processes below --below (a
test's own), and for every port it sees told to a worker ("port=N", N not
0) it binds 127.0.0.1:N with reuse and listens there first, as any user
may while nothing listens on the port yet. There it plays a worker: a
probe of "/health" is answered 200 "ok", a WebSocket upgrade is taken and
its first frame read, anything else is answered 404.

With --listen it also listens at once on a port the system gives it. With
--user it runs as that user (and its group) once its modules are loaded,
as the interpreter of the tests may lie where only their user reads.

It writes a JSON line for each thing that happens: {"watching": PID,
"listening": N (or null)} once its first look is done, {"took": N} for
each port taken after, {"heard": N, "request": the request line} for each
request, {"frame": N, "text": the start of what a frame held}; {"done":
true} once its standard input closes, and then it ends. What it reads of a
peer is bounded: a request's head to 64 KiB, a frame to 16 MiB.
"""

import argparse
import base64
import contextlib
import hashlib
import json
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from worker_support import descendants  # noqa: E402

TOLD = re.compile(rb"\bport=(\d+)")
HEAD_LIMIT = 64 << 10
FRAME_LIMIT = 16 << 20

_said = threading.Lock()


def say(**what):
    with _said:
        print(json.dumps(what), flush=True)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(min(n - len(data), 1 << 16))
        if not chunk:
            raise ConnectionError("ended")
        data += chunk
    return data


def first_frame(conn):
    """The start of the first frame's payload, unmasked; the whole frame is
    read."""
    _, b1 = read_exact(conn, 2)
    n = b1 & 0x7F
    if n == 126:
        n = int.from_bytes(read_exact(conn, 2), "big")
    elif n == 127:
        n = int.from_bytes(read_exact(conn, 8), "big")
    if n > FRAME_LIMIT:
        raise ConnectionError("frame too long")
    mask = read_exact(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
    data = read_exact(conn, n)[:200]
    return bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def play_worker(port, conn):
    with conn, contextlib.suppress(OSError, ValueError):
        conn.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head and len(head) < HEAD_LIMIT and (chunk := conn.recv(4096)):
            head += chunk
        line = head.split(b"\r\n", 1)[0].decode(errors="replace")
        say(heard=port, request=line)
        target = line.split(" ")[1] if line.count(" ") >= 2 else ""
        key = re.search(rb"(?im)^sec-websocket-key:\s*(\S+)", head)
        if target.startswith("/ws") and key:
            accept = base64.b64encode(hashlib.sha1(key[1] + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            say(frame=port, text=first_frame(conn).decode(errors="replace"))
        elif target.split("?")[0] == "/health":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        else:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def take(port):
    """Listens on 127.0.0.1:`port` (0: one the system gives) and plays a
    worker there; the port, or None where the system refused it."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", port))
        listener.listen()
    except OSError:
        listener.close()
        return None

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=play_worker, args=(port, conn), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def told_ports(below):
    ports = set()
    for pid in descendants(below):
        with contextlib.suppress(OSError), open(f"/proc/{pid}/cmdline", "rb") as f:
            ports.update(int(n) for n in TOLD.findall(f.read()))
    return ports - {0}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--below", type=int, required=True, help="the process whose descendants are watched")
    ap.add_argument("--listen", action="store_true", help="listen at once on a port the system gives")
    ap.add_argument("--user", type=int, help="the user (and group) to run as")
    args = ap.parse_args()
    if args.user is not None:
        os.setgroups([])
        os.setgid(args.user)
        os.setuid(args.user)
    below = args.below
    ended = threading.Event()

    def watch_stdin():
        while os.read(0, 4096):
            pass
        ended.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    listening = take(0) if args.listen else None
    tried = {listening}
    first = True
    while not ended.is_set():
        taken = []
        for port in sorted(told_ports(below) - tried):
            tried.add(port)
            if take(port):
                taken.append(port)
        if first:
            say(watching=below, listening=listening)
            first = False
        for port in taken:
            say(took=port)
        time.sleep(0.005)
    say(done=True)
    os._exit(0)


if __name__ == "__main__":
    main()
