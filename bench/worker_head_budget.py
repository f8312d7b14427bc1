"""Memory a served worker holds for peers without a token that send it heads
and lines it must bound. Each case runs against a fresh worker:

- unfinished: 1,000 peers each send a request head just under the 1 MiB
  limit that never ends, and keep their connections open. Reported: the
  peak growth while the heads arrive, the growth once they are all sent, and
  the growth 60 s later (after the worker let the held heads go at their
  30 s limit). Goal: peak at most 100 MiB, within 50 MiB of the start 60 s
  later.
- tiny-fields: 100 peers at once each send a complete head of about 1 MiB,
  some 200,000 "a:b" fields and "Content-Length: 60000", and no body.
- endless-line: 100 peers at once each send GET "/health" with a chunked
  body whose chunk-size line never ends ("1;" then bytes without a line
  end, up to 512 MiB each, until the worker closes).
  For these two: the peak growth while the peers send, and the growth 15 s
  after they all closed. Goal: peak at most 100 MiB, within 32 MiB of the
  start 15 s later.

Growth is in MiB of the worker's resident memory; what the peers were
answered is reported too. After each case the worker must still be running
and answer "/health", or the bench fails. In smoke mode (VELA_BENCH_SMOKE=1)
the defaults are 2 peers and 0.5 s later.

Run with the interpreter whose `vela` is measured, for example:
    .venv/bin/python bench/worker_head_budget.py
    .venv/bin/python bench/worker_head_budget.py --case tiny-fields --case endless-line
    /path/to/other/.venv/bin/python bench/worker_head_budget.py
"""

import argparse
import collections
import contextlib
import socket
import threading
import time
import urllib.request

from python_timing import HANG, check, sized
from served_worker import resident_mib, reset_peak, served_worker_process


def check_alive(port, proc):
    """The worker outlived the peers and still answers."""
    check(proc.poll() is None, f"the worker exited with {proc.returncode}")
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=HANG) as r:
            status = r.status
    except OSError as e:
        status = e
    check(status == 200, f"/health after the peers: {status}")


def answer_line(s):
    """The status line the worker sent, "" for none (yet)."""
    with contextlib.suppress(OSError):
        return s.recv(4096).split(b"\r\n", 1)[0].decode()
    return ""


def send_unfinished(port, peers, size, socks):
    """Opens `peers` connections, adding each to `socks`, and sends each an
    unfinished head of `size` bytes; gives how many heard each status line."""
    head = b"GET /health?q=" + b"a" * (size - 14)
    for _ in range(peers):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        socks.append(s)
        s.sendall(head)
    time.sleep(sized(1, 0.2))
    answers = collections.Counter()
    for s in socks:
        s.setblocking(False)
        try:
            answers[s.recv(4096).split(b"\r\n", 1)[0].decode()] += 1
        except BlockingIOError:
            answers[""] += 1
    return answers


def tiny_fields_peer(port, answers, lock):
    head = (b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n"
            + b"a:b\r\n" * 200_000 + b"\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        with contextlib.suppress(OSError):
            s.sendall(head)
        line = answer_line(s)
    with lock:
        answers[line] += 1


def endless_line_peer(port, answers, lock, most=512 << 20):
    head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;"
    block = b"a" * (1 << 20)
    line = ""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head)
        sent = 0
        with contextlib.suppress(OSError):
            while sent < most:
                # The answer, when one came, without waiting for it.
                if not line:
                    with contextlib.suppress(BlockingIOError):
                        line = s.recv(4096, socket.MSG_DONTWAIT).split(b"\r\n", 1)[0].decode()
                s.sendall(block)
                sent += len(block)
    with lock:
        answers[line] += 1


def run_unfinished(args):
    with served_worker_process() as (port, proc, _):
        time.sleep(sized(2, 0.2))
        start = resident_mib(proc.pid)
        reset_peak(proc.pid)
        began = time.monotonic()
        socks = []
        try:
            answers = send_unfinished(port, args.peers or sized(1000, 2), args.head_bytes, socks)
            sent_in = time.monotonic() - began - sized(1, 0.2)
            peak = resident_mib(proc.pid, "VmHWM") - start
            after = resident_mib(proc.pid) - start
            time.sleep(args.later or sized(60, 0.5))
            later = resident_mib(proc.pid) - start
        finally:
            for s in socks:
                s.close()
        check_alive(port, proc)
    answered = ", ".join(f"{n} {line or 'nothing yet'}" for line, n in sorted(answers.items()))
    print(f"unfinished: start {start:.0f} MiB; {len(socks)} peers, heads of {args.head_bytes} bytes sent in "
          f"{sent_in:.1f} s; answered: {answered}")
    print(f"  growth: peak {peak:.0f} MiB, once sent {after:.0f} MiB, {args.later or sized(60, 0.5):.0f} s later "
          f"{later:.0f} MiB")


def run_concurrent(name, peer, args):
    peers = args.peers or sized(100, 2)
    later_s = args.later or sized(15, 0.5)
    with served_worker_process() as (port, proc, _):
        time.sleep(sized(2, 0.2))
        start = resident_mib(proc.pid)
        reset_peak(proc.pid)
        answers = collections.Counter()
        lock = threading.Lock()
        began = time.monotonic()
        threads = [threading.Thread(target=peer, args=(port, answers, lock)) for _ in range(peers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - began
        peak = resident_mib(proc.pid, "VmHWM") - start
        closed = resident_mib(proc.pid) - start
        time.sleep(later_s)
        later = resident_mib(proc.pid) - start
        check_alive(port, proc)
    answered = ", ".join(f"{n} {line or 'nothing'}" for line, n in sorted(answers.items()))
    print(f"{name}: start {start:.0f} MiB; {peers} peers done in {took:.1f} s; answered: {answered}")
    print(f"  growth: peak {peak:.0f} MiB, as they closed {closed:.0f} MiB, {later_s:.0f} s later {later:.0f} MiB")


CASES = {
    "unfinished": run_unfinished,
    "tiny-fields": lambda args: run_concurrent("tiny-fields", tiny_fields_peer, args),
    "endless-line": lambda args: run_concurrent("endless-line", endless_line_peer, args),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--case", action="append", choices=sorted(CASES), help="all when not given")
    ap.add_argument("--peers", type=int, default=None, help="default: 1000 unfinished, else 100")
    ap.add_argument("--head-bytes", type=int, default=(1 << 20) - 64, help="unfinished heads' size")
    ap.add_argument("--later", type=float, default=None, help="seconds after: 60 unfinished, else 15")
    args = ap.parse_args()
    for case in args.case or list(CASES):
        CASES[case](args)


if __name__ == "__main__":
    main()
