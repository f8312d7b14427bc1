"""Memory a served worker holds for peers that never finish a request head.

1,000 peers without a token each send a request head just under the 1 MiB
limit that never ends, and keep their connections open. Reported, in MiB of the worker's
resident memory: its peak growth while the heads arrive, its growth once
they are all sent, and its growth 60 s later (after the worker has let the
held heads go at their 30 s limit); also what the peers were answered.

Run with the interpreter whose `vela` is measured, for example:
    .venv/bin/python bench/worker_head_budget.py
    /path/to/other/.venv/bin/python bench/worker_head_budget.py
Goal: peak growth at most 100 MiB, and within 50 MiB of the start 60 s later.
"""

import argparse
import collections
import socket
import time

from served_worker import served_worker_process


def resident_mib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} for {pid}")


def send_heads(port, peers, size, socks):
    """Opens `peers` connections, adding each to `socks`, and sends each an
    unfinished head of `size` bytes; gives how many heard each status line
    ("" for none yet)."""
    head = b"GET /health?q=" + b"a" * (size - 14)
    for _ in range(peers):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        socks.append(s)
        s.sendall(head)
    time.sleep(1)
    answers = collections.Counter()
    for s in socks:
        s.setblocking(False)
        try:
            answers[s.recv(4096).split(b"\r\n", 1)[0].decode()] += 1
        except BlockingIOError:
            answers[""] += 1
    return answers


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--peers", type=int, default=1000)
    ap.add_argument("--head-bytes", type=int, default=(1 << 20) - 64)
    ap.add_argument("--later", type=float, default=60.0, help="seconds after the heads are sent")
    args = ap.parse_args()
    with served_worker_process() as (port, proc):
        time.sleep(2)
        start = resident_mib(proc.pid)
        began = time.monotonic()
        socks = []
        try:
            answers = send_heads(port, args.peers, args.head_bytes, socks)
            sent_in = time.monotonic() - began - 1
            peak = resident_mib(proc.pid, "VmHWM") - start
            after = resident_mib(proc.pid) - start
            time.sleep(args.later)
            later = resident_mib(proc.pid) - start
        finally:
            for s in socks:
                s.close()
    answered = ", ".join(f"{n} {line or 'nothing yet'}" for line, n in sorted(answers.items()))
    print(f"start {start:.0f} MiB; {args.peers} peers, heads of {args.head_bytes} bytes sent in {sent_in:.1f} s; "
          f"answered: {answered}")
    print(f"growth: peak {peak:.0f} MiB, once sent {after:.0f} MiB, {args.later:.0f} s later {later:.0f} MiB")


if __name__ == "__main__":
    main()
