"""A plan assignment carrying a 1,000,000-float inline tensor, against orjson.

Runs the C++ benchmark program (build it with -DVELA_BUILD_BENCH=ON), which
writes and reads the AssignPlan message's JSON text and the plan's JSON text
and MessagePack, and dumps the texts it reads; then times orjson.loads of
exactly those texts and orjson.dumps of what it loads, in this process, and
prints speed ratios (>1: ours is faster).

    python bench/assign_plan_vs_python.py build/bench/bench/assign_plan_bench
"""

import sys

import orjson

from python_timing import best_ms, check, print_ratios, run_cpp_bench


def main():
    ours, files = run_cpp_bench(sys.argv[1], dump="message.json")
    texts = {"Message": files["message.json"], "": files["message.json.plan"]}

    rows = []
    for kind, text in texts.items():
        doc = orjson.loads(text)
        plan = doc["plan"] if kind else doc
        check(len(plan["input"]["value"]["data"]["values"]) == 1_000_000, f"the {kind or 'plan'} text lacks the tensor")
        write, read = kind + "JsonWrite", kind + "JsonRead"
        rows.append((write, ours[write], best_ms(lambda: orjson.dumps(doc)), "orjson.dumps"))
        rows.append((read, ours[read], best_ms(lambda: orjson.loads(text)), "orjson.loads"))
    rows += [(name, ours[name], None, None) for name in ["MsgPackWrite", "MsgPackRead"]]
    print(f"message JSON text: {len(texts['Message']):,} bytes; plan JSON text: {len(texts['']):,} bytes")
    print_ratios(rows, 20)


if __name__ == "__main__":
    main()
