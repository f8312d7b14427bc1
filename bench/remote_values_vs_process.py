"""What a worker's child costs on the two roads where it handles values row by
row in Python, against the same calls in process:

- a forward whose filter returns a dict holding many small rows (records of
  an int and a float, or short lists of floats): the child encodes the
  reply, noting every object the value holds at two places;
- a fit in batches of a chain of two trainable filters over rows of floats:
  each call gets its own copy of its input and labels.

Prints the median of --repeat calls (5 by default) of each road on a worker
on 127.0.0.1 and in process, and the ratio of the two. The worker's time
includes what every remote call costs (the child's start, the WebSocket
round trip, the driver's conversion), which the ratio leaves in.

    PATH=$PWD/.venv/bin:$PATH python bench/remote_values_vs_process.py [--rows N] [--batch-rows N] [--repeat N]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_timing import check, median_ms, sized  # noqa: E402
from served_worker import served_worker  # noqa: E402

import vela  # noqa: E402


def option(name, default):
    if name in sys.argv:
        return int(sys.argv[sys.argv.index(name) + 1])
    return default


ROWS = sized(option("--rows", 300_000), 1_000)
BATCH_ROWS = sized(option("--batch-rows", 50_000), 1_000)
WIDTH = 8
BATCH_SIZE = 1_000
REPEAT = option("--repeat", 5)


class Records:
    """Returns ROWS records of an int and a float, under one key."""

    _kind = "stateless"

    def __init__(self, rows, shape):
        self.rows = rows
        self.shape = shape

    def forward(self, x, state):
        if self.shape == "records":
            return {"rows": [{"id": i, "value": i * 0.5} for i in range(self.rows)]}
        return {"rows": [[i * 0.5, 1.0, 2.0] for i in range(self.rows)]}


class Centre:
    """A trainable filter: the column means, subtracted."""

    def fit(self, x, y):
        n = len(x)
        return {"mean": [sum(col) / n for col in zip(*x)]}

    def forward(self, x, state):
        mean = state["mean"]
        return [[v - m for v, m in zip(row, mean)] for row in x]


def graph(filters, worker=None):
    g = vela.Graph()
    previous = None
    for f in filters:
        node = g.node(f)
        if previous is not None:
            g.edge(previous, node)
        previous = node
    if worker is not None:
        g.add_worker(worker.address, token=worker.token)
    return g


def timed(label, local_ms, remote_ms):
    print(f"{label:<44} process {local_ms:9.1f} ms   worker {remote_ms:9.1f} ms   "
          f"ratio {remote_ms / local_ms:6.2f}")


def forward_road(worker, shape):
    x = [[1.0]]
    local, remote = graph([Records(ROWS, shape)]), graph([Records(ROWS, shape)], worker)
    local.fit(x)
    remote.fit(x)
    expected = local.forward(x)
    check(remote.forward(x) == expected, f"the worker's {shape} equal the process's")
    check(len(expected["rows"]) == ROWS, f"{ROWS} {shape} returned")
    timed(f"forward returning {ROWS} {shape}", median_ms(lambda: local.forward(x), REPEAT),
          median_ms(lambda: remote.forward(x), REPEAT))


def batches_road(worker):
    x = [[float((i * 7 + j) % 13) for j in range(WIDTH)] for i in range(BATCH_ROWS)]
    y = [float(i % 2) for i in range(BATCH_ROWS)]
    local, remote = graph([Centre(), Centre()]), graph([Centre(), Centre()], worker)
    # In process a fit ignores batch_size: both do the same work only with
    # one batch of every row.
    batch = BATCH_ROWS

    def fit_local():
        local.fit(x, y)

    def fit_remote():
        remote.fit(x, y, batch_size=batch)

    fit_remote()
    fit_local()
    check(remote.forward(x[:3]) == local.forward(x[:3]), "the worker's fit equals the process's")
    # The states are cached by input: each timed fit runs afresh on a
    # graph of its own in process, and the worker keeps nothing between plans.
    def fresh_local():
        nonlocal local
        local = graph([Centre(), Centre()])
        fit_local()

    timed(f"fit of {BATCH_ROWS} x {WIDTH} rows, 2 filters, 1 batch", median_ms(fresh_local, REPEAT),
          median_ms(fit_remote, REPEAT))
    batch = BATCH_SIZE
    timed(f"fit in batches of {BATCH_SIZE} (worker only)", median_ms(fresh_local, REPEAT),
          median_ms(fit_remote, REPEAT))


def main():
    with served_worker() as worker:
        forward_road(worker, "records")
        forward_road(worker, "rows of floats")
        batches_road(worker)


if __name__ == "__main__":
    main()
