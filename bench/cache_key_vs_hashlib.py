"""CacheKey::hash_data against hashlib.sha256 on the same 100 MB.

Runs the C++ benchmark program (build it with -DVELA_BUILD_BENCH=ON) and
times hashlib.sha256 of 100 MB in this process, then prints the throughput
ratio (>1: ours is faster; the goal is at least 0.95x).

    python bench/cache_key_vs_hashlib.py build/bench/bench/cache_key_bench
"""

import hashlib
import json
import subprocess
import sys

from python_timing import best_ms

SIZE = 100 * 1000 * 1000



def main():
    exe = sys.argv[1]
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_filter=BM_HashData100MB",
                          "--benchmark_repetitions=7", "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)["benchmarks"]
    ours = min(b["real_time"] for b in runs if b.get("aggregate_name") in ("mean", "median"))
    data = b"\x5a" * SIZE
    peer = best_ms(lambda: hashlib.sha256(data).digest())
    print(f"{'operation':<16}{'vela ms':>10}{'hashlib ms':>12}  ratio (hashlib/vela)")
    print(f"{'sha256 100 MB':<16}{ours:>10.2f}{peer:>12.2f}  {peer / ours:.2f}x")


if __name__ == "__main__":
    main()
