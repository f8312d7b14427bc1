"""Conversions between Python objects and engine values, and the error
mapping between the two sides.

A fitted graph without nodes hands its input back (converted there and back);
a stateless node that returns a fixed object shows, in its NodeCompleted
event, the value the object became."""

import gc
import pickle

import numpy as np
import pytest

import vela
from pipeline_filters import EventLog, Returns
from remote_filters import FRAME_ROWS, FrameStandIn, array_like

CANNOT = "Cannot convert Python object to Value. Expected list, 2D list, dict, or JSON string."


def round_trip(obj):
    g = vela.Graph()
    g.fit([[0.0]])
    return g.forward(obj)


def summary_of(obj):
    """The display text of the value a filter's result becomes."""
    g = vela.Graph()
    g.node(Returns(obj))
    log = EventLog()
    g.on_event(log)
    g.run()
    events = log.wait_for(lambda ev: any(e["event_type"] == "NodeCompleted" for e in ev))
    return next(e["output_summary"] for e in events if e["event_type"] == "NodeCompleted")


class Number:
    def __float__(self):
        return 2.5


class DropsLast:
    """A number that, read the first time, removes the last item of the list
    holding it."""

    def __init__(self, row):
        self.row = row

    def __float__(self):
        if len(self.row) == 4:
            self.row.pop()
        return 2.5


def shrinking_row():
    row = [1.0, 0.0, 3.0, 4.0]
    row[1] = DropsLast(row)
    return row


class ClaimsHugeLength:
    """A sequence whose length is not what iterating it gives."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 3:
            return float(i)
        raise IndexError(i)


CONVERSIONS = [
    # (object, value summary, object converted back)
    ([[1.0, 2.0], [3.0, 4.0]], "Tensor(shape=[2, 2], len=4)", [[1.0, 2.0], [3.0, 4.0]]),
    ([1, 2, 3], "Tensor(shape=[3], len=3)", [1.0, 2.0, 3.0]),
    ([True, False], "Tensor(shape=[2], len=2)", [1.0, 0.0]),
    ([], "Tensor(shape=[0, 0], len=0)", []),
    ([[], []], "Tensor(shape=[2, 0], len=0)", [[], []]),
    (((1, 2), (3, 4)), "Tensor(shape=[2, 2], len=4)", [[1.0, 2.0], [3.0, 4.0]]),
    # Bytes a filter returns stay an object; bytes given as input are numbers.
    (b"AB", f"Object(len={len(pickle.dumps(b'AB', protocol=5))})", [65.0, 66.0]),
    (range(3), "Tensor(shape=[3], len=3)", [0.0, 1.0, 2.0]),
    ([Number(), 1], "Tensor(shape=[2], len=2)", [2.5, 1.0]),
    (ClaimsHugeLength(), "Tensor(shape=[3], len=3)", [0.0, 1.0, 2.0]),
    ([ClaimsHugeLength()], "Tensor(shape=[1, 3], len=3)", [[0.0, 1.0, 2.0]]),
    (shrinking_row(), "Tensor(shape=[3], len=3)", [1.0, 2.5, 3.0]),
    ([shrinking_row()], "Tensor(shape=[1, 3], len=3)", [[1.0, 2.5, 3.0]]),
    ("[1, 2]", "Json([1,2])", [1, 2]),
    ("null", "Json(null)", None),
    (' {"b": 1, "a": [true, 2.5]} ', 'Json({"a":[true,2.5],"b":1})', {"a": [True, 2.5], "b": 1}),
]


@pytest.mark.parametrize("obj,summary,back", CONVERSIONS)
def test_conversion_table(obj, summary, back):
    assert summary_of(obj) == summary
    result = round_trip(obj)
    assert result == back
    assert type(result) is type(back)
    if isinstance(back, list) and back and isinstance(back[0], float):
        assert all(type(v) is float for v in result)


def test_json_objects_come_back_sorted():
    assert list(round_trip('{"b": 1, "a": 2}').keys()) == ["a", "b"]


def test_dict_becomes_a_pickle():
    d = {"a": 1, "nested": [1, (2, 3)]}
    assert summary_of(d) == f"Object(len={len(pickle.dumps(d, protocol=5))})"
    back = round_trip(d)
    assert back == d and back is not d


@pytest.mark.parametrize(
    "obj",
    [None, 3, 3.5, "hello", ["a", "b"], [{"a": 1}], [1, [2]], [[[1.0]]], [10**400], [[1.0], "ab"], object()],
)
def test_unconvertible_objects(obj):
    g = vela.Graph()
    with pytest.raises(RuntimeError) as info:
        g.fit(obj)
    assert str(info.value) == CANNOT


def test_unpicklable_dict_raises_the_pickling_error():
    obj = {"f": lambda: 0}
    with pytest.raises(Exception) as expected:
        pickle.dumps(obj, protocol=5)
    with pytest.raises(type(expected.value)) as info:
        vela.Graph().fit(obj)
    assert str(info.value) == str(expected.value)


def explode():
    raise ValueError("cannot load")


class LoadsBadly:
    def __reduce__(self):
        return (explode, ())


def test_unpickling_error_passes_unchanged():
    with pytest.raises(ValueError, match="cannot load"):
        round_trip({"x": LoadsBadly()})


def test_ragged_rows_are_refused():
    for rows in ([[1.0, 2.0], [3.0]], [[1.0], [2.0, 3.0]], [[], [1.0]]):
        with pytest.raises(RuntimeError, match="row 1 has .* values but row 0 has"):
            round_trip(rows)


class FreezesToo:
    """Checks what it is given and may freeze objects itself, as a program
    may."""

    _kind = "stateless"

    def __init__(self, freeze):
        self.freeze = freeze

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        if self.freeze:
            gc.freeze()
        return [[v + 1.0 for v in row] for row in x]


@pytest.mark.parametrize("program_froze,filter_freezes", [(False, False), (True, False), (False, True)])
def test_a_large_forward_leaves_frozen_objects_as_the_program_has_them(program_froze, filter_freezes):
    # Rows enough for the collector to be spared the input's lists while a
    # filter runs; afterwards only what the program or its filters froze
    # stays frozen.
    x = [[float(i), 1.0] for i in range(20_000)]
    g = vela.Graph()
    g.node(FreezesToo(filter_freezes))
    g.fit([[0.0, 0.0]])
    gc.unfreeze()
    try:
        if program_froze:
            gc.freeze()
        before = gc.get_freeze_count()
        assert g.forward(x) == [[v + 1.0 for v in row] for row in x]
        after = gc.get_freeze_count()
        assert gc.isenabled()
    finally:
        gc.unfreeze()
    if filter_freezes:
        assert after > before
    else:
        assert after == before


# ---------------------------------------------------------------- numpy arrays

ARRAYS = [
    np.array([[1.5, 2.0], [3.0, -4.25]]),
    np.array([[1, 2, 3], [4, 5, 6]], dtype=np.int64),
    np.array([[True, False]]),
    np.array([1, 2, 3], dtype=np.uint8),
    np.array([0.1, 0.2], dtype=np.float32),
    np.array([2**63 + 2**11, 7], dtype=np.uint64),
    np.array([-(2**62) - 1], dtype=np.int64),
    np.arange(12.0).reshape(3, 4)[:, ::2],  # strided
    np.arange(12.0).reshape(3, 4).T,  # transposed
    np.zeros((0,)),
    np.zeros((0, 3)),
    np.zeros((3, 0)),
    np.array([[np.nan, np.inf]]),
]


@pytest.mark.parametrize("arr", ARRAYS, ids=lambda a: f"{a.dtype}{a.shape}")
def test_arrays_convert_like_their_rows(arr):
    # A plain list of the array's rows takes the item-by-item road.
    expected = round_trip(list(arr))
    result = round_trip(arr)
    np.testing.assert_equal(result, expected)
    assert summary_of(arr) == summary_of(list(arr))


def test_arrays_of_other_shapes_or_kinds():
    with pytest.raises(RuntimeError, match="Cannot convert"):
        round_trip(np.zeros((2, 2, 2)))
    with pytest.raises(RuntimeError, match="Cannot convert"):
        round_trip(np.array(["a", "b"]))
    assert round_trip(np.array([1.0, 2.0], dtype=object)) == [1.0, 2.0]
    # A structured array reads as rows of its fields.
    assert round_trip(np.array([(1, 2.5), (3, 4.0)], dtype=[("a", "i4"), ("b", "f8")])) == [[1.0, 2.5], [3.0, 4.0]]


# Complex numbers are refused wherever they stand, never made real.
@pytest.mark.parametrize("obj", [
    np.array([1 + 2j, 3.0]),
    np.array([[1 + 2j], [3.0]], dtype=np.complex64),
    [np.complex64(1.0), 2.0],
    [[1.0, np.complex128(2.0)]],
    [1.0, 2j],
    np.array(2.5),
], ids=["complex128 vector", "complex64 column", "complex64 scalar", "complex128 in a row", "Python complex",
        "0-d array"])
def test_complex_numbers_and_0d_arrays_are_refused(obj):
    with pytest.raises(RuntimeError) as info:
        round_trip(obj)
    assert str(info.value) == CANNOT


# ---------------------------------------------------------------- array-likes

class ArrayOnly:
    """Offers an array and nothing else: no items, no iteration."""

    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self.values, dtype=dtype)


class ArrayFails(FrameStandIn):
    def __array__(self, dtype=None, copy=None):
        raise ValueError("no array")


def unless_pandas(make):
    def made():
        pytest.importorskip("pandas")
        return make()
    return made


# An object that offers an array is read as numpy's array of it, never by
# iterating it (a data frame iterates its column labels); a mapping that is
# no dict is refused, not read as its keys. numpy's own arrays and scalars
# keep their reading: a masked element is NaN.
ARRAY_LIKES = [
    ("frame", lambda: array_like("frame"), FRAME_ROWS),
    ("1-D frame", lambda: array_like("1-D frame"), FRAME_ROWS[0]),
    ("rows of 1-D frames", lambda: array_like("rows of 1-D frames"), FRAME_ROWS),
    ("array only", lambda: ArrayOnly([[1, 2], [3, 4]]), [[1.0, 2.0], [3.0, 4.0]]),
    ("frame of ints and bools", lambda: FrameStandIn([[1, True], [3, False]], [0, 1]), [[1.0, 1.0], [3.0, 0.0]]),
    ("pandas frame", unless_pandas(lambda: array_like("pandas frame")), FRAME_ROWS),
    ("pandas frame of text labels", unless_pandas(lambda: array_like("pandas frame of text labels")), FRAME_ROWS),
    ("masked array", lambda: np.ma.masked_array([[1.0, 2.0]], mask=[[False, True]]), [[1.0, float("nan")]]),
    ("frame of text", lambda: array_like("frame of text"), CANNOT),
    ("3-D frame", lambda: FrameStandIn([[[1.0]]], [0]), CANNOT),
    ("array fails", lambda: ArrayFails(FRAME_ROWS, [0, 1, 2]), CANNOT),
    ("mapping proxy", lambda: array_like("mapping proxy"), CANNOT),
    ("UserDict", lambda: array_like("UserDict"), CANNOT),
    ("Mapping subclass", lambda: array_like("Mapping subclass"), CANNOT),
    ("rows of mappings", lambda: array_like("rows of mappings"), CANNOT),
]


@pytest.mark.filterwarnings("ignore:Warning. converting a masked element to nan")
@pytest.mark.parametrize("make, expected", [c[1:] for c in ARRAY_LIKES], ids=[c[0] for c in ARRAY_LIKES])
def test_array_likes_are_read_as_their_arrays(make, expected):
    def returned():
        g = vela.Graph()
        g.node(Returns(make()))
        g.fit([[0.0]])
        return g.forward([[0.0]])

    for road, run in [("input", lambda: round_trip(make())), ("filter's return", returned)]:
        try:
            got = run()
        except RuntimeError as e:
            got = str(e)
        if expected == CANNOT:
            assert got == CANNOT, f"{road}: {got!r}"
        else:
            np.testing.assert_equal(got, expected, err_msg=road)
            assert type(got) is list and all(type(v) is type(expected[0]) for v in got), f"{road}: {got!r}"


# ---------------------------------------------------------------- error mapping

class Outer:
    class Err(Exception):
        pass


class BadStr(Exception):
    def __str__(self):
        raise TypeError("no text")


class RaisesInFit:
    def __init__(self, kind):
        self.kind = kind

    def fit(self, x, y):
        raise {
            "value": ValueError("bad"),
            "key": KeyError("k"),
            "empty": ValueError(),
            "nested": Outer.Err("x"),
            "badstr": BadStr(),
        }[self.kind]

    def forward(self, x, state):
        return x


@pytest.mark.parametrize(
    "kind,text",
    [
        ("value", "ValueError: bad"),
        ("key", "KeyError: 'k'"),
        ("empty", "ValueError: "),
        ("nested", "Outer.Err: x"),
        ("badstr", "BadStr: <exception str() failed>"),
    ],
)
def test_python_errors_become_engine_errors(kind, text):
    g = vela.Graph()
    g.node(RaisesInFit(kind))
    with pytest.raises(RuntimeError) as info:
        g.fit([[1.0]])
    assert str(info.value) == "Python fit() error: " + text


def test_engine_errors_become_runtime_errors():
    g = vela.Graph()
    g.edge("a", "b")
    with pytest.raises(RuntimeError) as info:
        g.fit([[1.0]])
    assert "a" in str(info.value)
