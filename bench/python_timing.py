"""Timing helpers shared by the bench/python_*.py scripts."""

import time


def best_ms(fn, repeat=7, warm_up=True):
    """The fastest of `repeat` calls, in milliseconds."""
    if warm_up:
        fn()
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best * 1e3


def per_call_us(fn, min_seconds=1.0, rounds=5):
    """Microseconds per call of a fast function: the best of several rounds,
    each repeating the call for a share of `min_seconds`."""
    fn()
    best = float("inf")
    for _ in range(rounds):
        n, start = 0, time.perf_counter()
        while True:
            fn()
            n += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_seconds / rounds:
                break
        best = min(best, elapsed / n)
    return best * 1e6
