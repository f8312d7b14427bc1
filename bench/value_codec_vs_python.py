"""Value wire forms against orjson and msgpack on the same 1,000,000 floats.

Runs the C++ benchmark program (build it with -DVELA_BUILD_BENCH=ON) and
times orjson.dumps/loads and msgpack.packb/unpackb of the same data as a
Python list in this process, then prints speed ratios (>1: ours is faster).
Both sides: the fastest of 7 single calls after a warm-up. The JSON writer
and reader take large tensors on several threads: their ratios per CPU (CPU
time of all threads) are printed beside the ones in wall time.

    python bench/value_codec_vs_python.py build/bench/bench/value_codec_bench
"""

import random
import sys

import msgpack
import orjson

from python_timing import best_ms_and_cpu, print_ratios, run_cpp_bench

REPEAT = 7


def main():
    ours = run_cpp_bench(sys.argv[1], repeat=REPEAT)

    rng = random.Random(7)
    values = [rng.gauss(0.0, 1.0) for _ in range(1_000_000)]
    doc = {"type": "Tensor", "data": {"values": values, "shape": [1000, 1000]}}
    text = orjson.dumps(doc)
    packed = msgpack.packb(["Tensor", [values, [1000, 1000]]])
    peers = {
        "JsonWrite": best_ms_and_cpu(lambda: orjson.dumps(doc), REPEAT),
        "JsonRead": best_ms_and_cpu(lambda: orjson.loads(text), REPEAT),
        "MsgPackWrite": best_ms_and_cpu(lambda: msgpack.packb(["Tensor", [values, [1000, 1000]]]), REPEAT),
        "MsgPackRead": best_ms_and_cpu(lambda: msgpack.unpackb(packed), REPEAT),
    }
    names = {"JsonWrite": "orjson.dumps", "JsonRead": "orjson.loads",
             "MsgPackWrite": "msgpack.packb", "MsgPackRead": "msgpack.unpackb"}
    threaded = {"JsonWrite", "JsonRead"}
    rows = []
    for k in ["JsonWrite", "JsonRead", "MsgPackWrite", "MsgPackRead"]:
        row = (k, ours[k], peers[k][0], names[k])
        if k in threaded:
            row += (ours.cpu[k], peers[k][1])
        rows.append(row)
    print(f"best of {REPEAT} single calls on both sides")
    print_ratios(rows, 14)


if __name__ == "__main__":
    main()
