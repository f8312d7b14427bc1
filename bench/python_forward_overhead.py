"""Per-node cost of a local Graph.forward through a chain of 20 trivial Python
filters, against calling the same 20 forward methods directly, and against
dask's threaded scheduler on the same chain when dask is installed.

    python bench/python_forward_overhead.py

Goal: at most 10 us per node above the direct calls.
"""

import vela
from python_timing import per_call_us

N_NODES = 20
X = [[1.0, 2.0, 3.0, 4.0]]


class Passthrough:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return x


def main():
    filters = [Passthrough() for _ in range(N_NODES)]
    g = vela.Graph()
    previous = None
    for f in filters:
        node = g.node(f)
        if previous:
            g.edge(previous, node)
        previous = node
    g.fit(X)

    def direct():
        x = X
        for f in filters:
            x = f.forward(x, None)
        return x

    assert g.forward(X) == direct()
    t_vela = per_call_us(lambda: g.forward(X))
    t_direct = per_call_us(direct)
    overhead = (t_vela - t_direct) / N_NODES
    print(f"chain of {N_NODES} trivial filters, input {len(X)}x{len(X[0])}")
    print(f"  direct calls        {t_direct:9.1f} us per pass")
    print(f"  vela forward        {t_vela:9.1f} us per pass  -> {overhead:.2f} us per node above direct "
          f"(goal <= 10)")

    try:
        import dask.threaded
    except ImportError:
        print("  dask                not installed, skipped")
        return
    dsk = {"x": X}
    prev = "x"
    for i, f in enumerate(filters):
        dsk[f"n{i}"] = (f.forward, prev, None)
        prev = f"n{i}"
    assert dask.threaded.get(dsk, prev) == direct()
    t_dask = per_call_us(lambda: dask.threaded.get(dsk, prev))
    print(f"  dask threaded       {t_dask:9.1f} us per pass  -> vela is {t_dask / t_vela:.1f}x faster "
          f"({(t_dask - t_direct) / N_NODES:.2f} us per node above direct)")


if __name__ == "__main__":
    main()
