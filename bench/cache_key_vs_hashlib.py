"""CacheKey::hash_data against hashlib.sha256 on the same 100 MB.

Runs the C++ benchmark program (build it with -DVELA_BUILD_BENCH=ON) and
times hashlib.sha256 of 100 MB in this process, then prints the throughput
ratio (>1: ours is faster; the goal is at least 0.95x).

    python bench/cache_key_vs_hashlib.py build/bench/bench/cache_key_bench
"""

import hashlib
import json
import os
import subprocess
import sys

from python_timing import best_ms, check, sized

SIZE = 100 * 1000 * 1000


def main():
    exe = sys.argv[1]
    # Two repetitions at least, or there are no aggregates.
    ran = subprocess.run([exe, "--benchmark_format=json", "--benchmark_filter=BM_HashData100MB",
                          f"--benchmark_repetitions={sized(7, 2)}", "--benchmark_report_aggregates_only=true"],
                         stdout=subprocess.PIPE, text=True)
    check(ran.returncode == 0, f"{os.path.basename(exe)} exited with status {ran.returncode}")
    runs = json.loads(ran.stdout)["benchmarks"]
    check(runs and not any(b.get("error_occurred") for b in runs), f"BM_HashData100MB failed: {runs}")
    ours = min(b["real_time"] for b in runs if b.get("aggregate_name") in ("mean", "median"))
    data = b"\x5a" * SIZE
    peer = best_ms(lambda: hashlib.sha256(data).digest())
    print(f"{'operation':<16}{'vela ms':>10}{'hashlib ms':>12}  ratio (hashlib/vela)")
    print(f"{'sha256 100 MB':<16}{ours:>10.2f}{peer:>12.2f}  {peer / ours:.2f}x")


if __name__ == "__main__":
    main()
