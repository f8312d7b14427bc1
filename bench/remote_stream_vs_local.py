"""A streamed forward of 1,000,000 x 10 rows through a chain of 3 per-chunk
Python filters on a worker served from another process on this machine,
against the same streamed forward in process (and, for scale, the whole
forward in process).

    python bench/remote_stream_vs_local.py [--rows N] [--chunk N]

Goal: the worker's stream takes at most 1.5x the in-process stream.
"""

import argparse
import time

import vela
from python_timing import check, sized
from served_worker import served_worker
from row_filters import Clip, Scale, Shift

WIDTH = 10


def chain():
    g = vela.Graph()
    ids = [g.node(f) for f in (Scale(), Shift(), Clip())]
    for a, b in zip(ids, ids[1:]):
        g.edge(a, b)
    g.fit([[0.0] * WIDTH])
    return g


def best_of(n, fn):
    best = float("inf")
    out = None
    for _ in range(n):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=sized(1_000_000, 10_000))
    p.add_argument("--chunk", type=int, default=1024)
    p.add_argument("--repeat", type=int, default=sized(3, 1))
    args = p.parse_args()

    x = [[float(i * WIDTH + j) for j in range(WIDTH)] for i in range(args.rows)]
    local = chain()
    t_whole, whole = best_of(args.repeat, lambda: local.forward(x))
    t_local, streamed = best_of(args.repeat, lambda: local.forward(x, stream=True, chunk_size=args.chunk))
    check(streamed == whole, "the stream in process differs from the whole forward")

    with served_worker() as worker:
        remote = chain()
        remote.add_worker(worker.address, token=worker.token)
        t_remote, out = best_of(args.repeat, lambda: remote.forward(x, stream=True, chunk_size=args.chunk))
    check(out == whole, "the stream on the worker differs from the whole forward")

    chunks = -(-args.rows // args.chunk)
    print(f"streamed forward of {args.rows} x {WIDTH} rows through 3 per-chunk filters, "
          f"chunks of {args.chunk} rows ({chunks} chunks), best of {args.repeat}")
    print(f"  whole forward in process   {t_whole:8.3f} s")
    print(f"  stream in process          {t_local:8.3f} s")
    print(f"  stream on a worker         {t_remote:8.3f} s  -> {t_remote / t_local:.2f}x the stream in process "
          f"(goal <= 1.5), {t_remote / t_whole:.2f}x the whole forward in process")


if __name__ == "__main__":
    main()
