"""Timing helpers shared by the bench/*.py scripts: timing Python peers, and
running a C++ benchmark program and printing our times beside theirs."""

import json
import os
import subprocess
import tempfile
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


def median_ms(fn, repeat=21, warm_up=True):
    """The median of `repeat` calls made back to back, in milliseconds."""
    if warm_up:
        fn()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    times.sort()
    return times[len(times) // 2] * 1e3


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


def run_cpp_bench(exe, dump=None, extra_args=()):
    """Runs a C++ benchmark program (built with -DVELA_BUILD_BENCH=ON) for at
    least a second a benchmark and returns its times by name, without "BM_"
    and run options, in the program's unit. With `dump` (a file name), the
    program is also given --dump PATH in a temporary folder, and the files it
    leaves there are returned as bytes by name: (times, files)."""
    with tempfile.TemporaryDirectory() as tmp:
        args = [exe]
        if dump:
            args += ["--dump", os.path.join(tmp, dump)]
        args += ["--benchmark_format=json", "--benchmark_min_time=1", *extra_args]
        out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
        files = {}
        for name in os.listdir(tmp):
            with open(os.path.join(tmp, name), "rb") as f:
                files[name] = f.read()
    times = {b["name"].removeprefix("BM_").split("/")[0]: b["real_time"] for b in json.loads(out)["benchmarks"]}
    return (times, files) if dump else times


def print_ratios(rows, width):
    """A table of (operation, our time, peer time or None, peer's name) rows,
    with the speed ratio peer/ours (>1: ours is faster)."""
    print(f"{'operation':<{width}}{'vela ms':>10}{'peer ms':>10}  ratio (peer/vela)")
    for name, ours, peer, peer_name in rows:
        if peer is None:
            print(f"{name:<{width}}{ours:>10.2f}")
        else:
            print(f"{name:<{width}}{ours:>10.2f}{peer:>10.2f}  {peer / ours:.2f}x vs {peer_name}")
