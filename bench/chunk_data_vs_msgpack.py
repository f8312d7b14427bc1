"""A stream chunk of 1,000,000 floats in MessagePack, against msgpack.

Runs the C++ benchmark program (build it with -DVELA_BUILD_BENCH=ON), which
writes and reads the ChunkData message and dumps the bytes it reads; then
times msgpack.unpackb of exactly those bytes and msgpack.packb of what it
unpacks (which gives the same bytes back), in this process, and prints speed
ratios side by side (>1: ours is faster).

    python bench/chunk_data_vs_msgpack.py build/bench/bench/chunk_data_bench
"""

import sys

import msgpack

from python_timing import best_ms, check, print_ratios, run_cpp_bench


def main():
    ours, files = run_cpp_bench(sys.argv[1], dump="chunk.msgpack")
    packed = files["chunk.msgpack"]

    msg = msgpack.unpackb(packed)
    check(msg[0] == "ChunkData" and len(msg[3][1][0]) == 1_000_000, "the dumped bytes are not the chunk")
    check(msgpack.packb(msg) == packed, "msgpack writes other bytes than ours")
    peers = {
        "ChunkDataWrite": best_ms(lambda: msgpack.packb(msg)),
        "ChunkDataRead": best_ms(lambda: msgpack.unpackb(packed)),
    }
    names = {"ChunkDataWrite": "msgpack.packb", "ChunkDataRead": "msgpack.unpackb"}
    print(f"ChunkData MessagePack: {len(packed):,} bytes (identical from both writers)")
    print_ratios([(k, ours[k], peers[k], names[k]) for k in ["ChunkDataWrite", "ChunkDataRead"]], 16)


if __name__ == "__main__":
    main()
