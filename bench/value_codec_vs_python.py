"""Value wire forms against orjson and msgpack on the same 1,000,000 floats.

Runs the C++ benchmark program (build it with -DVELA_BUILD_BENCH=ON) and
times orjson.dumps/loads and msgpack.packb/unpackb of the same data as a
Python list in this process, then prints speed ratios (>1: ours is faster).

    python bench/value_codec_vs_python.py build/bench/bench/value_codec_bench
"""

import random
import sys

import msgpack
import orjson

from python_timing import best_ms, print_ratios, run_cpp_bench


def main():
    ours = run_cpp_bench(sys.argv[1])

    rng = random.Random(7)
    values = [rng.gauss(0.0, 1.0) for _ in range(1_000_000)]
    doc = {"type": "Tensor", "data": {"values": values, "shape": [1000, 1000]}}
    text = orjson.dumps(doc)
    packed = msgpack.packb(["Tensor", [values, [1000, 1000]]])
    peers = {
        "JsonWrite": best_ms(lambda: orjson.dumps(doc)),
        "JsonRead": best_ms(lambda: orjson.loads(text)),
        "MsgPackWrite": best_ms(lambda: msgpack.packb(["Tensor", [values, [1000, 1000]]])),
        "MsgPackRead": best_ms(lambda: msgpack.unpackb(packed)),
    }
    names = {"JsonWrite": "orjson.dumps", "JsonRead": "orjson.loads",
             "MsgPackWrite": "msgpack.packb", "MsgPackRead": "msgpack.unpackb"}
    ops = ["JsonWrite", "JsonRead", "MsgPackWrite", "MsgPackRead"]
    print_ratios([(k, ours[k], peers[k], names[k]) for k in ops], 14)


if __name__ == "__main__":
    main()
