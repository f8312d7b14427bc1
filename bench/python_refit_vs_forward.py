"""A refit whose fitted states are all in the cache against a plain forward
of the same graph: three trainable numpy filters in a chain on a 10,000 x 50
input. Both pass the same data through the same filters; the refit adds one
fitted-state key per node (the JSON text of the node's input, hashed) and a
cache lookup.

    python bench/python_refit_vs_forward.py

Goal: the refit at most 1.2x the forward.
"""

import numpy as np

import vela
from python_timing import best_ms, check, sized


class Center:
    def fit(self, x, y):
        return np.asarray(x).mean(axis=0)

    def forward(self, x, state):
        return np.asarray(x) - np.asarray(state)


class Scale:
    def fit(self, x, y):
        return np.asarray(x).std(axis=0)

    def forward(self, x, state):
        return np.asarray(x) / np.asarray(state)


class Bound:
    def fit(self, x, y):
        return np.abs(np.asarray(x)).max(axis=0)

    def forward(self, x, state):
        return np.asarray(x) / np.asarray(state)


def main():
    x = np.random.default_rng(0).normal(size=(10_000, 50))
    g = vela.Graph()
    nodes = [g.node(Center()), g.node(Scale()), g.node(Bound())]
    g.edge(nodes[0], nodes[1])
    g.edge(nodes[1], nodes[2])
    g.fit(x)  # every state is cached from here on
    expected = (x - x.mean(axis=0)) / x.std(axis=0)
    expected = expected / np.abs(expected).max(axis=0)
    check(np.allclose(np.asarray(g.forward(x)), expected), "the forward differs from numpy's")

    # Interleaved rounds, so that a busy machine weighs on both alike.
    t_refit = t_forward = float("inf")
    for _ in range(sized(5, 1)):
        t_refit = min(t_refit, best_ms(lambda: g.fit(x), repeat=3))
        t_forward = min(t_forward, best_ms(lambda: g.forward(x), repeat=3))

    print("3 trainable numpy filters on 10,000 x 50, every state cached")
    print(f"  forward                  {t_forward:8.1f} ms")
    print(f"  refit (cache hits)       {t_refit:8.1f} ms  -> {t_refit / t_forward:.2f}x the forward (goal <= 1.2)")


if __name__ == "__main__":
    main()
