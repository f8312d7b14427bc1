"""Frame-level fuzz of a served worker's "/ws" route.

Starts `vela.Worker(...).serve()` on the port the system gives it, with a
token made for the run (such a worker listens on every interface; the fuzz
reaches it on 127.0.0.1), then opens a bounded number of connections and
writes random and mutated WebSocket frames on each: seed messages from
fuzz/corpus (text and binary),
their bytes mutated, random payloads, random opcodes, reserved bits, missing
masks, declared lengths that lie (up to 2^64 - 1, around the 1 GiB limit),
fragments with control frames between them, bad close frames, garbage
instead of a frame, and connections dropped with a reset. Every so often, and
at the end, the worker must still be running and answer "/health" and a Ping
on a fresh connection; the worker is stopped whatever happens.

    python fuzz/ws_frames_fuzz.py --connections 2000 --seed 1

Exits with 0 when nothing ended the worker, 1 otherwise. Needs the package
installed in the interpreter that runs it (the worker runs in a child of it).
"""

import argparse
import base64
import os
import pathlib
import random
import re
import secrets
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

# Random, and handed to the worker in its environment: a worker with a token
# listens on every interface, and every local user can read a command line.
TOKEN = secrets.token_urlsafe(16)
# The line a worker logs once it is bound, with the port the system gave it.
LISTENING = re.compile(r"Worker server listening on \S+:(\d+)")
# How long the worker's start, and its end once killed, are waited for: only
# a hang takes that long (its start runs capability probes, and the machine
# may be busy).
START_WAIT = 600
LIMIT = 1 << 30
CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
# Seeds that would stop the worker or start long work (jobs, plans, streams
# whose filters run in a child) are left out: the fuzz is about frames.
UNSAFE = (b"Shutdown", b"AssignPythonJob", b"AssignPlan", b"StreamBegin", b"begin")


def seeds():
    text, binary = [b'{"type":"Ping"}', b'{"type":"StatusRequest"}', b'["Ping"]'], []
    for folder in ("protocol_message", "protocol_stream"):
        for path in sorted((CORPUS / folder).iterdir()):
            data = path.read_bytes()
            if any(word in data for word in UNSAFE) or any(word in path.name.encode() for word in UNSAFE):
                continue
            (binary if path.name.endswith("msgpack") else text).append(data)
    return text, binary


def mask(payload, key):
    return bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def frame(rng, opcode, payload, fin=True, rsv=0, masked=True, declared=None, long_form=False):
    n = len(payload) if declared is None else declared
    b0 = (0x80 if fin else 0) | (rsv << 4) | (opcode & 0x0F)
    m = 0x80 if masked else 0
    if n < 126 and not long_form:
        head = bytes([b0, m | n])
    elif n < 65536 and not long_form:
        head = bytes([b0, m | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, m | 127]) + struct.pack(">Q", n & (2**64 - 1))
    if not masked:
        return head + payload
    key = bytes(rng.getrandbits(8) for _ in range(4))
    return head + key + mask(payload, key)


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        choice = rng.randrange(6)
        if choice == 0 and data:
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif choice == 1:
            data.insert(rng.randrange(len(data) + 1), rng.getrandbits(8))
        elif choice == 2 and data:
            del data[rng.randrange(len(data))]
        elif choice == 3 and data:
            data = data[: rng.randrange(len(data))]
        elif choice == 4:
            at = rng.randrange(len(data) + 1)
            data[at:at] = rng.choice([b"\xff\xfe", b"\x00", b"[" * 200, b"{" * 200, b"\xc1", b"\xdd\xff\xff\xff\xff"])
        else:
            data += os.urandom(rng.randint(1, 64))
    return bytes(data).replace(b"Shutdown", b"Shutdowm")


def frames_for_one_connection(rng, text_seeds, binary_seeds):
    out = []
    for _ in range(rng.randint(1, 5)):
        kind = rng.randrange(12)
        seed_text = rng.choice(text_seeds)
        seed_bin = rng.choice(binary_seeds) if binary_seeds else os.urandom(8)
        if kind == 0:
            out.append(frame(rng, 1, seed_text))
        elif kind == 1:
            out.append(frame(rng, 1, mutate(rng, seed_text)))
        elif kind == 2:
            out.append(frame(rng, 2, mutate(rng, seed_bin)))
        elif kind == 3:
            out.append(frame(rng, rng.choice([1, 2]), os.urandom(rng.randint(0, 3000))))
        elif kind == 4:
            # any opcode, reserved bits, with or without a mask
            out.append(frame(rng, rng.randrange(16), mutate(rng, seed_text), fin=rng.random() < 0.7,
                             rsv=rng.randrange(8), masked=rng.random() < 0.7))
        elif kind == 5:
            # a declared length that lies
            declared = rng.choice([2**40, 2**63 - 1, 2**64 - 1, LIMIT, LIMIT + 1, LIMIT - 1, 70000, 200])
            out.append(frame(rng, rng.choice([1, 2, 0, 9]), os.urandom(rng.randint(0, 64)), declared=declared))
        elif kind == 6:
            # a message in fragments, control frames between them
            payload = rng.choice([seed_text, seed_bin])
            cuts = sorted(rng.randrange(len(payload) + 1) for _ in range(rng.randint(1, 4)))
            parts = [payload[a:b] for a, b in zip([0] + cuts, cuts + [len(payload)])]
            first = rng.choice([1, 2])
            for i, part in enumerate(parts):
                out.append(frame(rng, first if i == 0 else 0, part, fin=i == len(parts) - 1))
                if rng.random() < 0.3:
                    out.append(frame(rng, rng.choice([9, 10]), os.urandom(rng.choice([0, 5, 125, 126, 300]))))
        elif kind == 7:
            # a continuation that nothing opened, or a new message inside one
            out.append(frame(rng, 0, mutate(rng, seed_text), fin=rng.random() < 0.5))
        elif kind == 8:
            # close frames: no code, a one-byte body, odd codes, bad UTF-8 reasons
            body = rng.choice([b"", b"\x03", struct.pack(">H", rng.choice([1000, 1005, 1006, 1009, 999, 5000, 65535])),
                               struct.pack(">H", 1000) + b"\xff\xfe"])
            out.append(frame(rng, 8, body))
        elif kind == 9:
            # lengths in a longer form than needed
            out.append(frame(rng, 1, seed_text, long_form=True))
        elif kind == 10:
            out.append(os.urandom(rng.randint(1, 200)))
        else:
            out.append(frame(rng, rng.choice([1, 2]), mutate(rng, seed_text) * rng.randint(1, 2000)))
    return out


class Worker:
    def __init__(self, python):
        self.port = None  # the port the system gives it, read from its log
        self.err = tempfile.TemporaryFile()
        env = dict(os.environ)
        env["PATH"] = os.path.dirname(python) + os.pathsep + env.get("PATH", "")
        env["VELA_TOKEN"] = TOKEN
        env["VELA_LOG"] = "info"  # the level that writes the port
        # Its folders (named by its id) in a directory of its own, which
        # nobody else can have made first; removed when it stops.
        self.tmp = tempfile.TemporaryDirectory(prefix="vela-fuzz-worker-", ignore_cleanup_errors=True)
        env["TMPDIR"] = self.tmp.name
        code = ("import os, vela; vela.Worker(port=0, token=os.environ.pop('VELA_TOKEN'), "
                "worker_id='fuzz').serve()")
        self.proc = subprocess.Popen([python, "-c", code], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err, env=env)
        deadline = time.monotonic() + START_WAIT
        # Port 0, not a port found free and closed again: another process
        # could take that one first, and be sent the token.
        while not (self.read_port() and self.healthy()):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                failure = f"worker did not start:\n{self.stderr()}"
                self.stop()  # it may still run, and must not outlive the fuzz
                raise SystemExit(failure)
            time.sleep(0.1)

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def read_port(self):
        if self.port is None and (found := LISTENING.search(self.stderr())):
            self.port = int(found[1])
        return self.port

    def healthy(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=10) as r:
                return r.status == 200 and r.read() == b"ok"
        except OSError:
            return False

    def connect(self, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET /ws?token={TOKEN} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                raise ConnectionError("closed in the handshake")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101 "):
            raise ConnectionError(head.split(b"\r\n", 1)[0].decode(errors="replace"))
        return s

    def answers_ping(self):
        s = self.connect()
        try:
            s.sendall(frame(random.Random(0), 1, b'{"type":"Ping"}'))
            got = b""
            while len(got) < 17:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            return got == b"\x81\x0f" + b'{"type":"Pong"}'
        finally:
            s.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=START_WAIT)
        self.tmp.cleanup()


def drain(s, seconds):
    """Reads what the worker answers for a moment; the close status if it closed."""
    s.settimeout(seconds)
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    # The worker's frames are unmasked: walk them to a close frame.
    at = 0
    while at + 2 <= len(got):
        opcode, n = got[at] & 0x0F, got[at + 1] & 0x7F
        at += 2
        if n == 126:
            n, at = struct.unpack(">H", got[at:at + 2])[0], at + 2
        elif n == 127:
            n, at = struct.unpack(">Q", got[at:at + 8])[0], at + 8
        if opcode == 8:
            return struct.unpack(">H", got[at:at + 2])[0] if n >= 2 and at + 2 <= len(got) else "close"
        at += n
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--connections", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--python", default=sys.executable)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    text_seeds, binary_seeds = seeds()
    worker = Worker(args.python)
    statuses, frames_sent, refused = {}, 0, 0
    started = time.monotonic()
    try:
        for n in range(args.connections):
            try:
                s = worker.connect()
            except (OSError, ConnectionError):
                refused += 1
                if worker.proc.poll() is not None:
                    break
                continue
            try:
                for f in frames_for_one_connection(rng, text_seeds, binary_seeds):
                    s.sendall(f)
                    frames_sent += 1
                if rng.random() < 0.1:  # leave with a reset instead of a goodbye
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                else:
                    code = drain(s, 0.05)
                    statuses[code] = statuses.get(code, 0) + 1
            except OSError:
                statuses["reset"] = statuses.get("reset", 0) + 1
            finally:
                s.close()
            if n % 200 == 199 and (worker.proc.poll() is not None or not worker.healthy()):
                break
        alive = worker.proc.poll() is None
        ok = alive and worker.healthy() and worker.answers_ping()
        print(f"connections {args.connections}, frames {frames_sent}, refused handshakes {refused}, "
              f"close statuses {dict(sorted(statuses.items(), key=str))}, "
              f"{time.monotonic() - started:.1f} s")
        print("worker alive, answering /health and Ping" if ok else
              f"WORKER ENDED OR STOPPED ANSWERING (exit {worker.proc.poll()}):\n{worker.stderr()[-4000:]}")
        return 0 if ok else 1
    finally:
        worker.stop()


if __name__ == "__main__":
    sys.exit(main())
