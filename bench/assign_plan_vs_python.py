"""A plan assignment carrying a 1,000,000-float inline tensor, against orjson.

Runs the C++ benchmark program (build it with -DVELA_BUILD_BENCH=ON), which
writes and reads the AssignPlan message's JSON text and the plan's JSON text
and MessagePack, and dumps the texts it reads; then times orjson.loads of
exactly those texts and orjson.dumps of what it loads, in this process, and
prints speed ratios (>1: ours is faster).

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
        dump = os.path.join(tmp, "message.json")
        out = subprocess.run([exe, "--dump", dump, "--benchmark_format=json", "--benchmark_min_time=1"],
                             check=True, capture_output=True, text=True).stdout
        texts = {}
        for kind, path in [("Message", dump), ("", dump + ".plan")]:
            with open(path, "rb") as f:
                texts[kind] = f.read()
    ours = {b["name"].removeprefix("BM_"): b["real_time"] for b in json.loads(out)["benchmarks"]}

    rows = []
    for kind, text in texts.items():
        doc = orjson.loads(text)
        plan = doc["plan"] if kind else doc
        assert len(plan["input"]["value"]["data"]["values"]) == 1_000_000
        rows.append((kind + "JsonWrite", best_ms(lambda: orjson.dumps(doc)), "orjson.dumps"))
        rows.append((kind + "JsonRead", best_ms(lambda: orjson.loads(text)), "orjson.loads"))
    print(f"message JSON text: {len(texts['Message']):,} bytes; plan JSON text: {len(texts['']):,} bytes")
    print(f"{'operation':<20}{'vela ms':>10}{'peer ms':>10}  ratio (peer/vela)")
    for name, peer, peer_name in rows:
        print(f"{name:<20}{ours[name]:>10.2f}{peer:>10.2f}  {peer / ours[name]:.2f}x vs {peer_name}")
    for name in ["MsgPackWrite", "MsgPackRead"]:
        print(f"{name:<20}{ours[name]:>10.2f}")


if __name__ == "__main__":
    main()
