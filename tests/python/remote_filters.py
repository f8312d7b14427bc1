"""Filters for the remote tests. Only the standard library (and the tests'
own hang_bound) is imported at module level, so a plan made of them lists no
requirements and the worker runs it with its own interpreter (which has
scikit-learn)."""

import enum
import json
import time
from collections.abc import Mapping

from hang_bound import HANG


class SkScaler:
    """Trainable: scikit-learn's StandardScaler."""

    def fit(self, x, y):
        import numpy as np
        from sklearn.preprocessing import StandardScaler

        return {"model": StandardScaler().fit(np.asarray(x))}

    def forward(self, x, state):
        import numpy as np

        return state["model"].transform(np.asarray(x)).tolist()


class SkPCA:
    def __init__(self, n=2):
        self.n = n

    def fit(self, x, y):
        import numpy as np
        from sklearn.decomposition import PCA

        return {"model": PCA(n_components=self.n, random_state=0).fit(np.asarray(x))}

    def forward(self, x, state):
        import numpy as np

        return state["model"].transform(np.asarray(x)).tolist()


class SkLogistic:
    """Needs labels; answers class probabilities."""

    def fit(self, x, y):
        import numpy as np
        from sklearn.linear_model import LogisticRegression

        return {"model": LogisticRegression().fit(np.asarray(x), np.asarray(y).ravel())}

    def forward(self, x, state):
        import numpy as np

        return state["model"].predict_proba(np.asarray(x)).tolist()


class AddOne:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[v + 1.0 for v in row] for row in x]


class Sleepy:
    """Stateless; sleeps as many seconds as its input's first number says."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        import time

        time.sleep(x[0][0])
        return x


class Held:
    """Stateless; a forward of rows of two or more columns (a fit's too)
    touches the file `started`, then waits until the file `release` exists,
    and fails once it has waited `limit` seconds; any other forward returns
    its input at once. A "{}" in either name stands for the first number of
    the rows (a chunk of a stream, say, waits for its own release)."""

    _kind = "stateless"

    def __init__(self, started, release, limit=HANG):
        self.started = started
        self.release = release
        self.limit = limit

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        import os
        import time

        if len(x[0]) > 1:
            open(self.started.format(x[0][0]), "w").close()
            release = self.release.format(x[0][0])
            deadline = time.monotonic() + self.limit
            while not os.path.exists(release):
                if time.monotonic() > deadline:
                    raise TimeoutError(f"never released: {release}")
                time.sleep(0.01)
        return x


class SleepyStarter:
    """Stateless; given a positive number first (not at the fit), starts a
    process in a session of its own and one that stays in its group, both
    keeping its output and running `sleep` with the arguments `sleeps` names
    (a test tells its own apart by them), takes SIGTERM as `on_sigterm` says,
    writes their numbers and its own to the file `pids`, then sleeps as many
    seconds as that number says. `on_sigterm`: "end" (Python's default),
    "ignore", or "slow-clean-up" (a handler that takes 300 s, then writes
    the file `pids` + ".cleaned" and exits)."""

    _kind = "stateless"

    def __init__(self, pids, on_sigterm="end", sleeps=("1208", "1209")):
        self.pids = pids
        self.on_sigterm = on_sigterm
        self.sleeps = sleeps

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        import os
        import signal
        import subprocess
        import time

        if x[0][0] <= 0:
            return x
        started = [subprocess.Popen(["sleep", self.sleeps[0]], start_new_session=True),
                   subprocess.Popen(["sleep", self.sleeps[1]])]

        def clean_up(*_):
            time.sleep(300)
            with open(self.pids + ".cleaned", "w"):
                pass
            os._exit(0)

        # Set once the sleeps have started: they take SIGTERM as sleep does.
        if self.on_sigterm == "ignore":
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        elif self.on_sigterm == "slow-clean-up":
            signal.signal(signal.SIGTERM, clean_up)
        with open(self.pids + ".part", "w") as f:
            f.write(" ".join(str(pid) for pid in [*(p.pid for p in started), os.getpid()]))
        os.rename(self.pids + ".part", self.pids)
        time.sleep(x[0][0])
        return x


class WhereAmI:
    """Stateless; answers the process id that ran it."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        import os

        return [[float(os.getpid())]]


class Shift:
    """Trainable: subtracts the column means seen in fit."""

    def fit(self, x, y):
        n = len(x)
        return {"means": [sum(row[j] for row in x) / n for j in range(len(x[0]))]}

    def forward(self, x, state):
        means = state["means"]
        return [[v - m for v, m in zip(row, means)] for row in x]


class Double:
    """Stateless; rows of numbers or plain numbers."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[2.0 * v for v in row] if isinstance(row, list) else 2.0 * row for row in x]


class Keep:
    """Stateless; passes on whatever it gets."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return x


class RefuseNegative:
    """Stateless; fails a chunk that holds a negative number."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        if any(v < 0 for row in x for v in row):
            raise ValueError("negative input")
        return x


class Nap:
    """Stateless; sleeps a quarter of a second per chunk."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        time.sleep(0.25)
        return x


class NonFinite:
    """Stateless; each row becomes NaN, both infinities and the row's first number."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        inf = float("inf")
        return [[float("nan"), inf, -inf, row[0]] for row in x]


class Log:
    """Stateless; the natural logarithm of each number (NaN below zero, -inf
    at zero) as a list, a float32 array or a masked array."""

    _kind = "stateless"

    def __init__(self, kind="list"):
        self.kind = kind

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        import numpy as np

        with np.errstate(divide="ignore", invalid="ignore"):
            out = np.log(np.asarray(x, dtype=float))
        if self.kind == "float32 array":
            return out.astype(np.float32)
        if self.kind == "masked array":
            # Masking what is not finite still leaves NaN in the data.
            return np.ma.masked_invalid(out)
        return out.tolist()


class Center:
    """Trainable: remembers the column means of its input (NaN and the
    infinities carried along) in a dict or as an array, and subtracts them."""

    def __init__(self, kind="dict"):
        self.kind = kind

    def fit(self, x, y):
        import numpy as np

        means = np.asarray(x, dtype=float).mean(axis=0)
        return {"means": means.tolist()} if self.kind == "dict" else means

    def forward(self, x, state):
        means = state["means"] if isinstance(state, dict) else state
        return [[v - m for v, m in zip(row, means)] for row in x]


class Remember:
    """Trainable: remembers the labels' first column and appends it to every row."""

    def fit(self, x, y):
        return [row[0] for row in y]

    def forward(self, x, state):
        return [list(row) + list(state) for row in x]


class OddObjects:
    """Stateless; a dict of values JSON cannot carry exactly."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return {"t": (1, 2), "b": b"ab", "s": {3}, "plain": [1.0, 2.0],
                "nan": float("nan"), "keys": {1: "one"}, "rows": [(1, 2), {4}]}


class Pair:
    """Stateless; answers a tuple of two numbers."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return (1, 2)


class CountAll:
    """A barrier: every row becomes the number of rows it was given with."""

    _kind = "stateless"
    _stream_mode = "barrier"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [float(len(x))] * len(x)


class RowsBack:
    """A barrier that reads its input as rows and gives them back; rows of
    one column flattened into numbers fail it, as they fail the user's
    `r[0]` or a scikit-learn `fit_transform`."""

    _kind = "stateless"
    _stream_mode = "barrier"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[v for v in row] for row in x]


class DropSmall:
    """Stateless; keeps the rows whose first number is above 2, so a chunk
    of small rows gives an empty list."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [row for row in x if row[0] > 2]


class RunningCount:
    """Evolving: every row becomes the count of rows seen so far in the stream."""

    _kind = "stateless"
    _stream_mode = "evolving"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        before = state[-1][0] if state else 0.0
        return [[before + len(x)] for _ in x]


class _RowItems:
    """Stateless; one item per row, which `item` makes from the row."""

    _kind = "stateless"

    def __init__(self, as_json=False):
        self.as_json = as_json

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        items = [self.item(row) for row in x]
        # A list that holds anything but numbers converts only as JSON
        # text, in process and on a worker alike.
        if self.as_json and not all(isinstance(v, float) for v in items):
            return json.dumps(items)
        return items


class Labels(_RowItems):
    """A label per row, "row1" for a row whose first number is 1."""

    def item(self, row):
        return f"row{int(row[0])}"


class SkipTwos(_RowItems):
    """Each row's first number, or None where it is 2."""

    def item(self, row):
        return None if row[0] == 2 else row[0]


class RowsDict:
    """Stateless; a dict holding each row's first number."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return {"rows": [row[0] for row in x]}


class CountDict:
    """A barrier: a dict counting the rows it was given."""

    _kind = "stateless"
    _stream_mode = "barrier"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return {"count": len(x)}


class NumberKinds:
    """Stateless; rows of numbers of other kinds than float: numpy scalars,
    an integer beyond 64 bits, a bool."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        import numpy as np

        return [[np.float32(row[0]), np.int64(2**53 + 1), 2**64 + 1, True] for row in x]


BYTES = b"\x00\xffab"


class Bytes:
    """Stateless; answers the same bytes for every input."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return BYTES


class BytesAll(Bytes):
    """A barrier answering the same bytes once for the whole input."""

    _stream_mode = "barrier"


# ---------------------------------------------------------------- values of the user's


class MakeDir:
    """Unpickling it makes the directory `path`: a payload that must never run."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        import os

        return os.mkdir, (self.path,)


def records(path):
    """Records of the user's that hold the key of the pickled-value marker,
    beside other keys and alone, with a payload that makes `path`."""
    import base64
    import pickle

    payload = base64.b64encode(pickle.dumps(MakeDir(path))).decode("ascii")
    return {"records": [{"user": "alice", "__pickle_b64__": payload}, {"__pickle_b64__": payload},
                        {"__pickle_b64__": "aGVsbG8="}]}


class Opaque:
    """An object of no kind a filter may return on its own."""

    def __eq__(self, other):
        return type(other) is Opaque


# ---------------------------------------------------------------- numbers and text of other classes


class Text(str):
    """Text of the user's own class."""


class Bits(enum.IntFlag):
    """Flags: a member iterates the members it holds."""

    A = 1
    B = 2


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 3


class Indexed(int):
    """A number whose class is indexed as well, as a row of one would be."""

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return int(self)


class Shown(float):
    """A float whose class converts it to another number."""

    def __float__(self):
        return 0.0


# ---------------------------------------------------------------- array-likes


class FrameStandIn:
    """A data frame in miniature: iterating it gives its labels (numbered,
    as read_csv(header=None) makes them), indexing it by a label gives that
    column, and numpy's array of it holds its values."""

    def __init__(self, values, labels):
        self.values = values
        self.labels = labels

    def __iter__(self):
        return iter(self.labels)

    def __len__(self):
        return len(self.labels)

    def __getitem__(self, label):
        i = self.labels.index(label)
        return [row[i] for row in self.values] if isinstance(self.values[0], list) else self.values[i]

    def __array__(self, dtype=None, copy=None):
        import numpy as np

        return np.asarray(self.values, dtype=dtype)


class Keyed(Mapping):
    """A read-only mapping of the user's, keyed by numbers."""

    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


FRAME_ROWS = [[5.0, 6.0, 7.0], [8.0, 9.0, 10.0]]


def array_like(kind):
    """An object that offers an array, or a mapping that is no dict."""
    if kind == "pandas frame":
        import pandas

        return pandas.DataFrame(FRAME_ROWS)
    if kind == "pandas frame of text labels":
        import pandas

        return pandas.DataFrame(FRAME_ROWS, columns=["a", "b", "c"])
    import collections
    import types

    return {"frame": lambda: FrameStandIn(FRAME_ROWS, [0, 1, 2]),
            "1-D frame": lambda: FrameStandIn(FRAME_ROWS[0], [0, 1, 2]),
            "rows of 1-D frames": lambda: [FrameStandIn(r, [0, 1, 2]) for r in FRAME_ROWS],
            "frame of text": lambda: FrameStandIn([["x", "y"]], [0, 1]),
            "mapping proxy": lambda: types.MappingProxyType({0: 1.0, 1: 2.0}),
            "UserDict": lambda: collections.UserDict({0: 1.0, 1: 2.0}),
            "Mapping subclass": lambda: Keyed({0: 1.0, 1: 2.0}),
            "rows of mappings": lambda: [Keyed({0: 1.0}), Keyed({1: 2.0})]}[kind]()


def returned(kind, path=""):
    """The value of a kind that a filter returns."""
    if kind.startswith("array-like "):
        return array_like(kind[len("array-like "):])
    if kind == "records":
        return records(path)
    if kind == "records as JSON text":
        return json.dumps(records(path))
    if kind == "JSON text":
        return '{"b": [1, 2.5, null], "a": "x"}'
    if kind == "JSON text of a str subclass":
        return Text('{"a": [1, 2]}')
    if kind == "JSON list of a str subclass":
        return Text('["a", 1]')
    if kind == "JSON text of numpy.str_":
        import numpy as np

        return np.array(['{"a": [1, 2]}'])[0]
    if kind == "texts of a str subclass":
        return [Text("a"), Text("b")]
    if kind == "flags":
        return [Bits.A, Bits.B]
    if kind == "rows of flags":
        return [[Bits.A, Bits.B], [Bits.B, Bits.A | Bits.B]]
    if kind == "flag":
        return Bits.A
    if kind == "numbers of int classes":
        return [Indexed(5), Bits.A | Bits.B]
    if kind == "rows of int classes":
        return [[Level.LOW, Indexed(2)], (False, Bits.A | Bits.B)]
    if kind == "float subclass":
        return [Shown(1.5), Shown(-2.0)]
    if kind == "bools":
        return [True, False]
    if kind == "ints":
        return [1, 2]
    if kind == "rows of ints and bools":
        return [[1, True], [3, False]]
    if kind == "texts":
        return ["a", "b"]
    if kind == "number":
        return 3.5
    if kind == "none":
        return None
    if kind == "bare object":
        return Opaque()
    if kind == "local function":
        # Pickle names no function made inside another: the dict is refused.
        return {"f": lambda v: v}
    if kind == "text with a lone surrogate":
        # A file name os.listdir gives for bytes that are not UTF-8.
        return {"name": "caf\udce9.txt"}
    if kind == "JSON int beyond 64 bits":
        return '{"id": 18446744073709551616}'
    if kind == "JSON float out of range":
        return '{"f": 1e400}'
    if kind == "JSON minus zero":
        return '{"z": -0}'
    if kind.startswith("JSON nested "):
        levels = int(kind.split()[2])
        return "[" * levels + "]" * levels
    if kind == "JSON records":
        return json.dumps(records(path)["records"])
    if kind.endswith(" array"):
        import numpy as np

        return {"structured array": lambda: np.array([(1, 2.0), (3, 4.5)], dtype=[("a", "i4"), ("b", "f8")]),
                "0-d array": lambda: np.array(2.5),
                "complex array": lambda: np.array([1 + 2j, 3.0]),
                "complex rows array": lambda: np.array([[1 + 2j], [3.0]], dtype=np.complex64)}[kind]()
    if kind == "tuple holding itself in a list":
        items = []
        t = (items, 1)
        items.append(t)
        return [[1.0], t]
    if kind == "tuples nested 3000 deep in a list":
        t = ()
        for _ in range(3000):
            t = (t,)
        return [[1.0], t]
    if kind.startswith("nested "):
        value = [1.0]
        for _ in range(int(kind.split()[1])):
            value = [value]
        return {"deep": value}
    raise ValueError(kind)


class Return:
    """Stateless: returns a value of the kind it was made with."""

    _kind = "stateless"

    def __init__(self, kind, path=""):
        self.kind = kind
        self.path = path

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return returned(self.kind, self.path)


class ReturnAll(Return):
    """A barrier: the value once for the whole input."""

    _stream_mode = "barrier"


class StateOf:
    """Trainable: its fitted state is a value of the kind it was made with;
    its forward returns the state it is given, inside a dict."""

    def __init__(self, kind, path=""):
        self.kind = kind
        self.path = path

    def fit(self, x, y):
        return returned(self.kind, self.path)

    def forward(self, x, state):
        return {"state": state}


class InputAsState:
    """Trainable: its fitted state is the input it was fitted on; its forward
    returns that state and its input."""

    def fit(self, x, y):
        return {"fitted on": x}

    def forward(self, x, state):
        return {"state": state, "input": x}


class FittedOn:
    """Trainable: its fitted state is the input and the labels it was fitted
    on; its forward returns that state and its input."""

    def fit(self, x, y):
        return {"x": x, "y": y}

    def forward(self, x, state):
        return {"state": state, "input": x}


class StateOfAll(StateOf):
    _stream_mode = "barrier"


class JointFirst:
    """Trainable; passes its input on. Marked differentiable, as is
    JointReturn: a worker fits filters so marked that follow each other in
    one command to its child, a joint fit."""

    _differentiable = True

    def fit(self, x, y):
        return {"fitted": True}

    def forward(self, x, state):
        return x


class JointReturn(Return):
    _differentiable = True


class JointShift(Shift):
    _differentiable = True


class JointScale:
    """Trainable and differentiable: divides each column by its largest
    magnitude in fit and adds the mean of the labels."""

    _differentiable = True

    def fit(self, x, y):
        scale = [max(abs(row[j]) for row in x) or 1.0 for j in range(len(x[0]))]
        return {"scale": scale, "bias": 0.0 if y is None else sum(y) / len(y)}

    def forward(self, x, state):
        return [[v / s + state["bias"] for v, s in zip(row, state["scale"])] for row in x]


class JointNoState:
    """Stateless and differentiable: puts 1.0 before each row when its state
    is None, else 0.0."""

    _kind = "stateless"
    _differentiable = True

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[1.0 if state is None else 0.0] + list(row) for row in x]


class JointFittedOn(FittedOn):
    _differentiable = True


class JointStateOf(StateOf):
    """StateOf, marked differentiable; its forward returns its input too."""

    _differentiable = True

    def forward(self, x, state):
        return {"state": state, "input": x}


class JointText(JointStateOf):
    """Trainable and differentiable: its fitted state is JSON text holding
    the sum of its input's numbers and an integer beyond 64 bits; its
    forward returns that state and its input."""

    def __init__(self):
        super().__init__("JSON text of a sum")

    def fit(self, x, y):
        return json.dumps({"sum": sum(map(sum, x)), "big": 2**64 + 1})


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


class RaiseUnprintable:
    """Stateless: raises an exception whose text cannot be had."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        raise Unprintable()


class GarbleReply:
    """Stateless: writes a long line that is no JSON where the worker's child
    answers, then returns its input."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        import sys

        replies = sys.modules["__main__"].__dict__.get("_replies")
        if replies is not None:
            replies.write(b"[" * 100 + b"x" * 100_000 + b"\n")
            replies.flush()
        return x


class ChildEnviron:
    """Stateless; answers {"seen": the PYTHONSAFEPATH that a Python program it
    starts sees ("None" when unset)}."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        import subprocess
        import sys

        # Run in "/", so that the program itself imports nothing from the
        # worker's directory whatever it sees.
        ran = subprocess.run([sys.executable, "-c", "import os; print(os.environ.get('PYTHONSAFEPATH'))"],
                             cwd="/", capture_output=True, text=True, timeout=HANG)
        return {"seen": ran.stdout.strip()}
