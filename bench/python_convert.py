"""Conversion of a 1,000 x 1,000 float array between Python and engine values,
from a numpy array and from a list of lists, with numpy's own conversions of
the same data as reference points.

    python bench/python_convert.py

Python to value is timed as a fit of a graph without nodes (the fit converts
its input and has nothing else to do); value to Python as the extra time of a
forward through that graph, which converts the input in and the result back.
"""

import numpy as np

import vela
from python_timing import best_ms, check


def main():
    arr = np.random.default_rng(0).normal(size=(1000, 1000))
    rows = arr.tolist()
    g = vela.Graph()
    g.fit([[0.0]])
    check(g.forward(arr) == rows, "a forward of the array did not give its rows back")

    to_value_np = best_ms(lambda: g.fit(arr))
    to_value_list = best_ms(lambda: g.fit(rows))
    round_trip = best_ms(lambda: g.forward(arr))
    to_py = round_trip - to_value_np
    np_from_list = best_ms(lambda: np.asarray(rows))
    np_to_list = best_ms(lambda: arr.tolist())

    print("1,000 x 1,000 floats")
    print(f"  py_to_value from numpy         {to_value_np:8.2f} ms")
    print(f"  py_to_value from list of lists {to_value_list:8.2f} ms  (numpy.asarray of the lists: "
          f"{np_from_list:.2f} ms, ratio {np_from_list / to_value_list:.2f}x)")
    print(f"  value_to_py to list of lists   {to_py:8.2f} ms  (ndarray.tolist: {np_to_list:.2f} ms, "
          f"ratio {np_to_list / to_py:.2f}x)")


if __name__ == "__main__":
    main()
