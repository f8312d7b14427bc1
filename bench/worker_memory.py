"""What a served worker keeps of the memory big messages took. Drivers (16
by default, 8 at a time, as threads of one driver process) each send three
forwards of a ~12 MiB input; an input that large travels by "/upload", and
the filter returns it, so that the answer travels by "/download". Each
forward's answer must equal its input, and the worker must have logged one
upload per forward, or the bench fails.

Printed side by side for the worker as built, for the same worker started
with MALLOC_ARENA_MAX=2, and for glibc's default number of arenas (8 a
processor) in the worker and the driver alike: the worker's resident memory
before the forwards, at its peak and 2 s after the last one; the same for
the driver process; the forwards' throughput; and the CPU time each process
took per forward (which a busy machine stretches less than the time). Each
figure is the median of --repeat rounds (3 by default), each round running
the three in turn on fresh processes. Goal: the worker's memory after is at
most its start plus 64 MiB, with a throughput at least 90% of the one with
glibc's default. In smoke mode (VELA_BENCH_SMOKE=1) 2 drivers at a time send
one forward each, in one round.

    PATH=$PWD/.venv/bin:$PATH python bench/worker_memory.py [--drivers N] [--at-once N] [--forwards N] [--mib N]
                                                             [--repeat N]
"""

import argparse
import concurrent.futures
import json
import os
import re
import select
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_timing import HANG, check, sized  # noqa: E402
from served_worker import resident_mib, reset_peak, served_worker_process  # noqa: E402

# What the worker and the driver are given to settle after the last forward.
SETTLE_S = 2.0
AFTER_GOAL_MIB = 64
THROUGHPUT_GOAL = 0.9
ROW = 8


class Same:
    """Stateless; returns its input."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return x


def big_input(mib):
    """Rows of floats whose JSON is about `mib` MiB."""
    row = [i * 0.001 + 0.123456789 for i in range(ROW)]
    rows = (mib << 20) // len(json.dumps(row)) + 1
    return [[v + r for v in row] for r in range(rows)]


def cpu_seconds(pid):
    """The CPU time a process's threads took so far (its children's not)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def drive(args):
    """The driver process: says "ready" once its graphs are made, runs the
    forwards when told "go", says how they went, and ends when told "end"."""
    import vela

    port, token = args.drive, os.environ.pop("BENCH_WORKER_TOKEN")
    base = big_input(args.mib)
    graphs = []
    for _ in range(args.drivers):
        g = vela.Graph()
        g.node(Same())
        g.fit([[0.0] * ROW])
        g.add_worker(f"ws://127.0.0.1:{port}", token=token)
        graphs.append(g)

    def one_driver(d):
        wrong = 0
        for i in range(args.forwards):
            # Each input its own: no forward is served from a cache.
            x = [[float(d * args.forwards + i)] * ROW] + base
            wrong += graphs[d].forward(x) != x
        return wrong

    print("ready", flush=True)
    check(sys.stdin.readline().strip() == "go", "the driver was not told to go")
    began = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(args.at_once) as pool:
        wrong = sum(pool.map(one_driver, range(args.drivers)))
    seconds = time.perf_counter() - began
    print(json.dumps({"seconds": seconds, "wrong": wrong}), flush=True)
    sys.stdin.readline()


def read_line(proc):
    """The driver's next line, "" once it ended."""
    ready, _, _ = select.select([proc.stdout], [], [], HANG)
    check(ready, f"the driver said nothing for {HANG} s")
    return proc.stdout.readline()


def one_column(args, worker_env, driver_env):
    """The figures of one worker and its driver under the load: {row: value}."""
    env = dict(os.environ, **driver_env)
    with tempfile.NamedTemporaryFile(prefix="vela-bench-memory-", suffix=".log", mode="w") as log, \
            served_worker_process(env_extra=worker_env, log_file=log) as (port, worker, token):
        env["BENCH_WORKER_TOKEN"] = token
        driver = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--drive", str(port), "--drivers", str(args.drivers),
             "--at-once", str(args.at_once), "--forwards", str(args.forwards), "--mib", str(args.mib)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        try:
            check(read_line(driver).strip() == "ready", "the driver did not start")
            before = {p: resident_mib(p) for p in (worker.pid, driver.pid)}
            fresh = {p: reset_peak(p) for p in before}
            cpu = {p: cpu_seconds(p) for p in before}
            driver.stdin.write("go\n")
            driver.stdin.flush()
            line = read_line(driver)
            check(line.strip() != "", f"the driver ended with {driver.poll()}")
            done = json.loads(line)
            cpu = {p: cpu_seconds(p) - cpu[p] for p in before}
            peak = {p: resident_mib(p, "VmHWM" if fresh[p] else "VmRSS") for p in before}
            time.sleep(SETTLE_S)
            after = {p: resident_mib(p) for p in before}
            driver.stdin.write("end\n")
            driver.stdin.flush()
            check(driver.wait(HANG) == 0, f"the driver exited with {driver.returncode}")
        finally:
            driver.kill()
            driver.wait()
        check(worker.poll() is None, f"the worker exited with {worker.returncode}")
        with open(log.name, encoding="utf-8", errors="replace") as f:
            uploads = len(re.findall(r"Uploaded \d+ bytes", f.read()))
    forwards = args.drivers * args.forwards
    check(done["wrong"] == 0, f"{done['wrong']} of {forwards} forwards did not return their input")
    check(uploads == forwards, f"the worker logged {uploads} uploads for {forwards} forwards")
    w, d = worker.pid, driver.pid
    return {
        "worker before MiB": before[w], "worker peak MiB": peak[w], "worker after MiB": after[w],
        "worker after - before": after[w] - before[w],
        "driver before MiB": before[d], "driver peak MiB": peak[d], "driver after MiB": after[d],
        "forwards/s": forwards / done["seconds"], "MiB/s sent": forwards * args.mib / done["seconds"],
        "worker CPU ms/forward": cpu[w] * 1e3 / forwards, "driver CPU ms/forward": cpu[d] * 1e3 / forwards,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--drivers", type=int, default=sized(16, 2))
    ap.add_argument("--at-once", type=int, default=sized(8, 2))
    ap.add_argument("--forwards", type=int, default=sized(3, 1))
    ap.add_argument("--mib", type=int, default=12)
    ap.add_argument("--repeat", type=int, default=sized(3, 1))
    ap.add_argument("--drive", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.drive is not None:
        return drive(args)
    # As built means as the module sets the allocator up itself.
    os.environ.pop("MALLOC_ARENA_MAX", None)
    os.environ.pop("GLIBC_TUNABLES", None)
    glibc_default = {"MALLOC_ARENA_MAX": str(8 * os.cpu_count())}
    settings = {
        "as built": ({}, {}),
        "MALLOC_ARENA_MAX=2": ({"MALLOC_ARENA_MAX": "2"}, {}),
        "glibc's default": (glibc_default, glibc_default),
    }
    rounds = [{name: one_column(args, *envs) for name, envs in settings.items()} for _ in range(args.repeat)]
    columns = {name: {row: statistics.median(r[name][row] for r in rounds) for row in rounds[0][name]}
               for name in settings}
    print(f"{args.drivers} drivers, {args.at_once} at a time, each {args.forwards} forwards of a ~{args.mib} MiB "
          f"input (by /upload, answered by /download); memory {SETTLE_S:.0f} s after the last forward; "
          f"medians of {args.repeat}; "
          f"MALLOC_ARENA_MAX=2 in the worker only, glibc's default ({glibc_default['MALLOC_ARENA_MAX']} arenas) "
          f"in the worker and the driver")
    print(f"{'':24}" + "".join(f"{name:>20}" for name in columns))
    for row in next(iter(columns.values())):
        print(f"{row:24}" + "".join(f"{c[row]:>20.1f}" for c in columns.values()))
    grown = columns["as built"]["worker after - before"]
    ratio = columns["as built"]["forwards/s"] / columns["glibc's default"]["forwards/s"]
    print(f"worker kept {grown:.0f} MiB after the forwards as built, goal at most {AFTER_GOAL_MIB} "
          f"({'met' if grown <= AFTER_GOAL_MIB else 'MISSED'}); throughput as built / glibc's default {ratio:.2f}, "
          f"goal at least {THROUGHPUT_GOAL} ({'met' if ratio >= THROUGHPUT_GOAL else 'MISSED'})")


if __name__ == "__main__":
    main()
