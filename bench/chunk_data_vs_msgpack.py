"""A stream chunk of 1,000,000 floats in MessagePack, against msgpack.

Runs the C++ benchmark program (build it with -DVELA_BUILD_BENCH=ON), which
writes and reads the ChunkData message and dumps the bytes it reads; then
times msgpack.unpackb of exactly those bytes and msgpack.packb of what it
unpacks (which gives the same bytes back), in this process, and prints speed
ratios side by side (>1: ours is faster).

    python bench/chunk_data_vs_msgpack.py build/bench/bench/chunk_data_bench
"""

import json
import os
import subprocess
import sys
import tempfile

import msgpack

from python_timing import best_ms


def main():
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "chunk.msgpack")
        out = subprocess.run([exe, "--dump", dump, "--benchmark_format=json", "--benchmark_min_time=1"],
                             check=True, capture_output=True, text=True).stdout
        with open(dump, "rb") as f:
            packed = f.read()
    ours = {b["name"].removeprefix("BM_"): b["real_time"] for b in json.loads(out)["benchmarks"]}

    msg = msgpack.unpackb(packed)
    assert msg[0] == "ChunkData" and len(msg[3][1][0]) == 1_000_000
    assert msgpack.packb(msg) == packed, "msgpack writes other bytes than ours"
    peers = {
        "ChunkDataWrite": best_ms(lambda: msgpack.packb(msg)),
        "ChunkDataRead": best_ms(lambda: msgpack.unpackb(packed)),
    }
    names = {"ChunkDataWrite": "msgpack.packb", "ChunkDataRead": "msgpack.unpackb"}
    print(f"ChunkData MessagePack: {len(packed):,} bytes (identical from both writers)")
    print(f"{'operation':<16}{'vela ms':>10}{'peer ms':>10}  ratio (peer/vela)")
    for k in ["ChunkDataWrite", "ChunkDataRead"]:
        print(f"{k:<16}{ours[k]:>10.2f}{peers[k]:>10.2f}  {peers[k] / ours[k]:.2f}x vs {names[k]}")


if __name__ == "__main__":
    main()
