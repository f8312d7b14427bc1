"""Timing helpers shared by the bench/*.py scripts: timing Python peers, and
running a C++ benchmark program and printing our times beside theirs.

VELA_BENCH_SMOKE=1 (scripts/test.sh sets it) is the benches' smoke mode: each
runs once at its smallest size, to show that it still works; its figures
mean nothing then. The helpers here time one call in that mode, and a C++
program they run sees the same variable. A bench whose setup or timed
operation fails exits with an error naming it (`check`); a speed goal missed
is only printed as missed."""

import json
import os
import subprocess
import tempfile
import time

SMOKE = os.environ.get("VELA_BENCH_SMOKE", "") not in ("", "0")
# How long a bench waits for what it does not time: a wait that only a hang
# reaches, as the tests' waits are, so that a smoke run on a busy machine
# fails only for a hang.
HANG = 600


def sized(full, smoke):
    """`full`, or `smoke` in smoke mode: a size, a count or a duration."""
    return smoke if SMOKE else full


def check(ok, what):
    """Ends the bench with status 1 and `what` when `ok` is false."""
    if not ok:
        raise SystemExit(f"bench failed: {what}")


def best_ms_and_cpu(fn, repeat=7, warm_up=True):
    """The fastest of `repeat` calls and the least CPU time (all of this
    process's threads) one of them took, both in milliseconds."""
    repeat = sized(repeat, 1)
    if warm_up:
        fn()
    best = best_cpu = float("inf")
    for _ in range(repeat):
        t, c = time.perf_counter(), time.process_time()
        fn()
        best_cpu = min(best_cpu, time.process_time() - c)
        best = min(best, time.perf_counter() - t)
    return best * 1e3, best_cpu * 1e3


def best_ms(fn, repeat=7, warm_up=True):
    """The fastest of `repeat` calls, in milliseconds."""
    return best_ms_and_cpu(fn, repeat, warm_up)[0]


def median_ms(fn, repeat=21, warm_up=True):
    """The median of `repeat` calls made back to back, in milliseconds."""
    repeat = sized(repeat, 1)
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
    min_seconds, rounds = sized(min_seconds, 0), sized(rounds, 1)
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


class CppTimes(dict):
    """Best times by name, with the matching CPU times in `cpu`."""

    def __init__(self):
        super().__init__()
        self.cpu = {}


def run_cpp_bench(exe, dump=None, extra_args=(), repeat=7):
    """Runs a C++ benchmark program (built with -DVELA_BUILD_BENCH=ON) and
    returns, by name without "BM_" and run options, the fastest of `repeat`
    single calls after a short warm-up (as best_ms times the peers), in the
    program's unit; `.cpu` holds the least CPU time of a call, which counts
    every thread for a benchmark that measures the process's CPU time. With
    `dump` (a file name), the program is also given --dump PATH in a
    temporary folder, and the files it leaves there are returned as bytes by
    name: (times, files). A program that fails ends the bench, its own
    message on standard error."""
    repeat = sized(repeat, 1)
    with tempfile.TemporaryDirectory() as tmp:
        args = [exe]
        if dump:
            args += ["--dump", os.path.join(tmp, dump)]
        # A minimum time of 0 makes each repetition one call.
        args += ["--benchmark_format=json", f"--benchmark_repetitions={repeat}", "--benchmark_min_time=0",
                 "--benchmark_min_warmup_time=0.1", *extra_args]
        ran = subprocess.run(args, stdout=subprocess.PIPE, text=True)
        check(ran.returncode == 0, f"{os.path.basename(exe)} exited with status {ran.returncode}")
        out = ran.stdout
        files = {}
        for name in os.listdir(tmp):
            with open(os.path.join(tmp, name), "rb") as f:
                files[name] = f.read()
    times = CppTimes()
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        check(not b.get("error_occurred"), f"{b['name']}: {b.get('error_message')}")
        name = b["name"].removeprefix("BM_").split("/")[0]
        times[name] = min(times.get(name, float("inf")), b["real_time"])
        times.cpu[name] = min(times.cpu.get(name, float("inf")), b["cpu_time"])
    return (times, files) if dump else times


def print_ratios(rows, width):
    """A table of (operation, our time, peer time or None, peer's name)
    rows, with the speed ratio peer/ours (>1: ours is faster). A row may add
    (our CPU time, peer's CPU time), for an operation ours runs on several
    threads: the ratio per CPU is printed beside the one in wall time."""
    print(f"{'operation':<{width}}{'vela ms':>10}{'peer ms':>10}  ratio (peer/vela)")
    for name, ours, peer, peer_name, *cpu in rows:
        if peer is None:
            print(f"{name:<{width}}{ours:>10.2f}")
            continue
        line = f"{name:<{width}}{ours:>10.2f}{peer:>10.2f}  {peer / ours:.2f}x vs {peer_name}"
        if cpu:
            ours_cpu, peer_cpu = cpu
            line += (f" in wall time; per CPU {peer_cpu / ours_cpu:.2f}x "
                     f"(CPU ms: vela {ours_cpu:.2f} on several threads, peer {peer_cpu:.2f})")
        print(line)
