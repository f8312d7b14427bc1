"""The cost a local Graph.forward adds to the filters it calls, in two cases:

1. Per node: a chain of 20 trivial Python filters on a tiny input, against
   calling the same 20 forward methods directly, and against dask's threaded
   scheduler on the same chain (dask comes with scripts/setup.sh; without it
   the output says how to install it).
   Goal: at most 10 us per node above the direct calls.
   Then the same chain of filters holding large settings: stateless ones
   holding 1,000 column names, trainable ones holding 10,000 floats, each
   beside the same kind of filter holding nothing. A forward reads no
   settings. Goal: at most 1.5x the time per node of the one holding nothing.
2. Bulk: a whole forward of 1,000,000 x 10 rows (lists of floats) through a
   chain of 3 per-row filters, against the 3 forward methods called directly
   one after another on the same lists. The forward converts the rows for
   each filter and its result back; the direct calls pass the lists along.
   Both run with the collector as the program has it (enabled), best of
   --repeat, in interleaved rounds so a busy machine weighs on both alike.
   Goal: at most 1.5x the direct calls.

    python bench/python_forward_overhead.py [--rows N] [--repeat N]
"""

import argparse
import time

import vela
from row_filters import Clip, Scale, Shift
from peers import peer
from python_timing import check, per_call_us, sized

N_NODES = 20
X = [[1.0, 2.0, 3.0, 4.0]]
WIDTH = 10


class Passthrough:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return x


class Columns(Passthrough):
    """Stateless, holding 1,000 column names."""

    def __init__(self, n=1000):
        self.columns = [f"column_{i:04d}" for i in range(n)]


class Fitted:
    """Trainable with a small state, holding nothing."""

    def fit(self, x, y):
        return {"fitted": True}

    def forward(self, x, state):
        return x


class Weights(Fitted):
    """Trainable, holding 10,000 floats."""

    def __init__(self, n=10_000):
        self.weights = [i / 7 for i in range(n)]


def chain_graph(filters, x_fit):
    g = vela.Graph()
    previous = None
    for f in filters:
        node = g.node(f)
        if previous:
            g.edge(previous, node)
        previous = node
    g.fit(x_fit)
    return g


def direct_calls(filters, x):
    for f in filters:
        x = f.forward(x, None)
    return x


def per_node():
    filters = [Passthrough() for _ in range(N_NODES)]
    g = chain_graph(filters, X)

    def direct():
        return direct_calls(filters, X)

    check(g.forward(X) == direct(), "the chain's forward differs from the direct calls")
    t_vela = per_call_us(lambda: g.forward(X))
    t_direct = per_call_us(direct)
    overhead = (t_vela - t_direct) / N_NODES
    print(f"chain of {N_NODES} trivial filters, input {len(X)}x{len(X[0])}")
    print(f"  direct calls        {t_direct:9.1f} us per pass")
    print(f"  vela forward        {t_vela:9.1f} us per pass  -> {overhead:.2f} us per node above direct "
          f"(goal <= 10)")

    dask_threaded = peer("dask.threaded")
    if dask_threaded is None:
        return
    dsk = {"x": X}
    prev = "x"
    for i, f in enumerate(filters):
        dsk[f"n{i}"] = (f.forward, prev, None)
        prev = f"n{i}"
    check(dask_threaded.get(dsk, prev) == direct(), "dask's result differs from the direct calls")
    t_dask = per_call_us(lambda: dask_threaded.get(dsk, prev))
    print(f"  dask threaded       {t_dask:9.1f} us per pass  -> vela is {t_dask / t_vela:.1f}x faster "
          f"({(t_dask - t_direct) / N_NODES:.2f} us per node above direct)")


def forward_per_node_us(make):
    g = chain_graph([make() for _ in range(N_NODES)], X)
    return per_call_us(lambda: g.forward(X)) / N_NODES


def large_settings():
    print(f"forward per node, chain of {N_NODES}, input {len(X)}x{len(X[0])}")
    for kind, empty, holder, holds in [("stateless", Passthrough, Columns, "1,000 column names"),
                                       ("trainable", Fitted, Weights, "10,000 floats")]:
        t_empty = forward_per_node_us(empty)
        t_holder = forward_per_node_us(holder)
        print(f"  {kind + ', holding nothing':<32}{t_empty:9.2f} us")
        print(f"  {kind + ', ' + holds:<32}{t_holder:9.2f} us  -> {t_holder / t_empty:.2f}x (goal <= 1.5)")


def timed(fn):
    start = time.perf_counter()
    out = fn()
    elapsed = time.perf_counter() - start
    del out  # freed outside the timing, on both sides alike
    return elapsed


def bulk(rows, repeat):
    x = [[float(i * WIDTH + j) for j in range(WIDTH)] for i in range(rows)]
    filters = [Scale(), Shift(), Clip()]
    g = chain_graph(filters, [[0.0] * WIDTH])
    check(g.forward(x[:1000]) == direct_calls(filters, x[:1000]), "the bulk forward differs from the direct calls")

    t_vela = t_direct = float("inf")
    for _ in range(repeat):
        t_direct = min(t_direct, timed(lambda: direct_calls(filters, x)))
        t_vela = min(t_vela, timed(lambda: g.forward(x)))
    print(f"whole forward of {rows} x {WIDTH} rows through 3 per-row filters, best of {repeat}")
    print(f"  direct calls        {t_direct:9.3f} s")
    print(f"  vela forward        {t_vela:9.3f} s  -> {t_vela / t_direct:.2f}x the direct calls (goal <= 1.5)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=sized(1_000_000, 1000))
    p.add_argument("--repeat", type=int, default=sized(5, 1))
    args = p.parse_args()
    per_node()
    large_settings()
    bulk(args.rows, args.repeat)


if __name__ == "__main__":
    main()
