"""A plan carrying a 1,000,000-float inline tensor, against orjson on the same text.

Runs the C++ benchmark program (build it with -DVELA_BUILD_BENCH=ON), which
writes and reads the plan's JSON text and MessagePack and dumps the JSON text
it reads; then times orjson.loads of exactly that text and orjson.dumps of
what it loads, in this process, and prints speed ratios (>1: ours is faster).

    python bench/assign_plan_vs_python.py build/bench/bench/assign_plan_bench
"""

import json
import os
import subprocess
import sys
import tempfile

import orjson

from python_timing import best_ms


def main():
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "plan.json")
        out = subprocess.run([exe, "--dump", dump, "--benchmark_format=json", "--benchmark_min_time=1"],
                             check=True, capture_output=True, text=True).stdout
        with open(dump, "rb") as f:
            text = f.read()
    ours = {b["name"].removeprefix("BM_"): b["real_time"] for b in json.loads(out)["benchmarks"]}

    doc = orjson.loads(text)
    assert len(doc["input"]["value"]["data"]["values"]) == 1_000_000
    peers = {
        "JsonWrite": best_ms(lambda: orjson.dumps(doc)),
        "JsonRead": best_ms(lambda: orjson.loads(text)),
    }
    names = {"JsonWrite": "orjson.dumps", "JsonRead": "orjson.loads"}
    print(f"plan JSON text: {len(text):,} bytes")
    print(f"{'operation':<14}{'vela ms':>10}{'peer ms':>10}  ratio (peer/vela)")
    for k in ["JsonWrite", "JsonRead"]:
        print(f"{k:<14}{ours[k]:>10.2f}{peers[k]:>10.2f}  {peers[k] / ours[k]:.2f}x vs {names[k]}")
    for k in ["MsgPackWrite", "MsgPackRead"]:
        print(f"{k:<14}{ours[k]:>10.2f}")


if __name__ == "__main__":
    main()
