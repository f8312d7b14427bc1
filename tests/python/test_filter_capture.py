"""What a worker gets of the user's filter is what the process runs: the
user's own modules that a filter from the script or from the user's own
module draws on travel with it (fitted on the worker, or fitted in process
and then sent), and so do those of the values it holds, whatever holds them
(an enum member, a partial, an item past the first 64 of a list or dict),
on every road that sends it; so do the user's packages as projects lay them
out (modules holding each other, module-level values that cannot be pickled,
which are named where a worker uses them, functions under functools' cache,
lru_cache and singledispatch), in filters, states, inputs and outputs; a
filter that cannot be pickled is refused naming where; a setting changed
after `node` counts at the next fit and the next plan sent, as it does in
process."""

import copy
import importlib
import sys
import threading
import types

import numpy as np
import pytest

import vela
from test_remote_stream import run_bounded
from test_worker_lifecycle import run_driver
from worker_support import module_worker  # noqa: F401

X = [[1.0], [2.0], [3.0], [4.0]]

# ---------------------------------------------------------------- the user's modules

# A module of the user's, importable by the driver only: the worker runs in
# another directory, with another path.
HELPERS = """
class Scale:
    def __init__(self, factor):
        self.factor = factor

    def apply(self, rows):
        return [[v * self.factor for v in row] for row in rows]


class Base:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return Scale(self.factor()).apply(x)


def mean(rows):
    return sum(row[0] for row in rows) / len(rows)
"""

# The script, whose filters use that module in the ways a script does.
SCRIPT = """
import {module}
from {module} import Scale, mean


class StateOfTheModulesClass:
    def fit(self, x, y):
        return {{"scale": Scale(1.0 / mean(x))}}

    def forward(self, x, state):
        return state["scale"].apply(x)


class ModuleByItsName:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return {module}.Scale(2.0).apply(x)


class HoldsAnInstance:
    _kind = "stateless"

    def __init__(self):
        self._scale = Scale(3.0)

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return self._scale.apply(x)


class BaseFromTheModule({module}.Base):
    def factor(self):
        return 4.0


def closure():
    def make():
        return Scale(5.0)

    class UsesAClosure:
        _kind = "stateless"

        def fit(self, x, y):
            return None

        def forward(self, x, state):
            return make().apply(x)

    return UsesAClosure


UsesAClosure = closure()
"""

FILTERS = ["StateOfTheModulesClass", "ModuleByItsName", "HoldsAnInstance", "BaseFromTheModule", "UsesAClosure"]


@pytest.fixture
def user_code(tmp_path, monkeypatch):
    """`user_code(name, home)`: SCRIPT run as a fresh __main__ ("script") or
    imported as a module of the user's ("module"), with a helper module of
    that name; both written into tmp_path and importable here only. A name of
    its own per test: cloudpickle's registrations last for the process."""

    def load(name, home):
        folder = tmp_path / "user"
        folder.mkdir(exist_ok=True)
        (folder / f"{name}.py").write_text(HELPERS)
        monkeypatch.syspath_prepend(str(folder))
        monkeypatch.setitem(sys.modules, name, importlib.import_module(name))
        if home == "module":
            (folder / f"{name}_filters.py").write_text(SCRIPT.format(module=name))
            module = importlib.import_module(f"{name}_filters")
            monkeypatch.setitem(sys.modules, module.__name__, module)
            return module
        main = types.ModuleType("__main__")
        exec(compile(SCRIPT.format(module=name), "<script>", "exec"), vars(main))
        monkeypatch.setitem(sys.modules, "__main__", main)
        return main

    return load


@pytest.mark.parametrize("fitted_where", ["worker", "process"])
@pytest.mark.parametrize("home", ["script", "module"])
@pytest.mark.parametrize("name", FILTERS)
def test_a_filter_using_the_users_module_runs_on_a_worker(module_worker, user_code, name, home, fitted_where):
    code = user_code(f"vela_helpers_{name.lower()}_{home}_{fitted_where}", home)

    local = vela.Graph()
    local.node(getattr(code, name)())
    local.fit(X)
    expected = local.forward(X)

    remote = vela.Graph()
    remote.node(getattr(code, name)())
    if fitted_where == "process":
        remote.fit(X)
    remote.add_worker(module_worker.address, token=module_worker.token)
    if fitted_where == "worker":
        run_bounded(lambda: remote.fit(X))
    assert run_bounded(lambda: remote.forward(X)) == expected
    assert run_bounded(lambda: remote.forward(X, stream=True, chunk_size=3)) == expected


# ---------------------------------------------------------------- settings


class Shift:
    """Trainable: the state holds the setting read at fit. Settings of the
    usual kinds beside it; the count of its fits is private."""

    def __init__(self):
        self.offset = 1.0
        self.layers = [64, 32]
        self.options = {"tol": 0.001, "max_iter": 100}
        self.solver = "lbfgs"
        self._fits = 0

    def fit(self, x, y):
        self._fits += 1
        return {"offset": self.offset}

    def forward(self, x, state):
        return [[v + state["offset"] for v in row] for row in x]


class Add:
    """Stateless: forward reads the setting itself."""

    _kind = "stateless"

    def __init__(self):
        self.offset = 1.0

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[v + self.offset for v in row] for row in x]


def shifted(offset):
    return [[v + offset for v in row] for row in X]


@pytest.mark.parametrize("where", ["in process", "on a worker"])
@pytest.mark.parametrize("kind", [Shift, Add])
def test_a_setting_changed_after_node_counts_at_the_next_fit(module_worker, where, kind):
    f = kind()
    g = vela.Graph()
    g.node(f)
    if where == "on a worker":
        g.add_worker(module_worker.address, token=module_worker.token)
    run_bounded(lambda: g.fit(X))
    assert run_bounded(lambda: g.forward(X)) == shifted(1.0)

    f.offset = 10.0
    run_bounded(lambda: g.fit(X))
    assert run_bounded(lambda: g.forward(X)) == shifted(10.0)
    assert run_bounded(lambda: g.forward(X, stream=True, chunk_size=3)) == shifted(10.0)


# large settings, as they are found again unchanged at each refit
WEIGHTS = [i / 7 for i in range(10_000)]
COLUMNS = [f"column_{i:04d}" for i in range(1_000)]
GRID = {f"k{i}": [i, i + 1] for i in range(1_000)}

# how a setting changes, whether the next fit fits anew; attributes set
# before the first fit, when the case needs more than Shift's own (copied,
# so that no case sees another's change)
CHANGES = [
    ("a number replaced", lambda f: setattr(f, "offset", 10.0), True, {}),
    ("a list grown in place", lambda f: f.layers.append(16), True, {}),
    ("a list's item replaced", lambda f: f.layers.__setitem__(0, 65), True, {}),
    ("a dict changed in place", lambda f: f.options.update(tol=0.1), True, {}),
    ("a dict grown in place", lambda f: f.options.update(verbose=1), True, {}),
    ("a list in a dict grown in place", lambda f: f.nested["sizes"].append(3), True, {"nested": {"sizes": [1, 2]}}),
    ("a number three levels down replaced", lambda f: f.grid[0]["C"].__setitem__(1, 3), True,
     {"grid": [{"C": [1, 2]}]}),
    ("an int in a list replaced by an equal float", lambda f: f.layers.__setitem__(0, 64.0), True, {}),
    ("a zero replaced by minus zero", lambda f: f.weights.__setitem__(0, -0.0), True, {"weights": [0.0, 1.0]}),
    ("the last of 10,000 floats replaced", lambda f: f.weights.__setitem__(-1, 0.5), True, {"weights": WEIGHTS}),
    ("one of 1,000 column names renamed", lambda f: f.columns.__setitem__(500, "other"), True, {"columns": COLUMNS}),
    ("a list in a tuple grown in place", lambda f: f.pair[0].append(3), True, {"pair": ([1, 2], "a")}),
    ("a list in the last of 1,000 dicts changed", lambda f: f.grid["k999"].__setitem__(1, 0), True, {"grid": GRID}),
    ("a numpy scalar changed", lambda f: setattr(f, "alpha", np.float64(0.25)), True, {"alpha": np.float64(0.5)}),
    ("a numpy scalar replaced by an equal one", lambda f: setattr(f, "alpha", np.float64(0.5)), False,
     {"alpha": np.float64(0.5)}),
    ("an attribute added", lambda f: setattr(f, "extra", 1), True, {}),
    ("an attribute removed", lambda f: delattr(f, "solver"), True, {}),
    ("an equal number", lambda f: setattr(f, "offset", float("1.0")), False, {}),
    ("a list replaced by an equal tuple", lambda f: setattr(f, "layers", (64, 32)), False, {}),
    ("a dict replaced by one in another order", lambda f: setattr(f, "options", {"max_iter": 100, "tol": 0.001}),
     False, {}),
    ("a private attribute changed", lambda f: setattr(f, "_note", "x"), False, {}),
]


@pytest.mark.parametrize("change, anew, start", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_a_refit_in_process_fits_anew_exactly_for_new_settings(change, anew, start):
    f = Shift()
    vars(f).update(copy.deepcopy(start))
    g = vela.Graph()
    g.node(f)
    g.fit(X)
    g.fit(X)
    assert f._fits == 1
    change(f)
    g.fit(X)
    assert f._fits == (2 if anew else 1)
    g.fit(X)
    assert f._fits == (2 if anew else 1)
    assert g.forward(X) == shifted(f.offset)


def test_the_first_settings_again_find_their_state():
    f = Shift()
    g = vela.Graph()
    g.node(f)
    g.fit(X)
    f.offset = 10.0
    g.fit(X)
    f.offset = 1.0
    g.fit(X)
    assert f._fits == 2
    assert g.forward(X) == shifted(1.0)


@pytest.mark.parametrize("where", ["in process", "on a worker"])
@pytest.mark.parametrize("kind, expected", [(Shift, shifted(1.0)), (Add, shifted(10.0))])
def test_a_forward_without_a_refit_uses_the_fitted_state_and_the_filter_as_it_is(module_worker, where, kind,
                                                                                  expected):
    f = kind()
    g = vela.Graph()
    g.node(f)
    run_bounded(lambda: g.fit(X))
    if where == "on a worker":
        g.add_worker(module_worker.address, token=module_worker.token)
    f.offset = 10.0
    assert run_bounded(lambda: g.forward(X)) == expected
    assert run_bounded(lambda: g.forward(X, stream=True, chunk_size=3)) == expected


class Watched(Shift):
    """Counts the reads of its settings (its `__dict__`) in `reads`."""

    reads = 0

    def __getattribute__(self, name):
        if name == "__dict__":
            Watched.reads += 1
        return super().__getattribute__(name)


def test_a_fit_reads_the_settings_once_per_node_and_a_forward_never():
    filters = [Watched(), Watched()]
    g = vela.Graph()
    g.edge(g.node(filters[0]), g.node(filters[1]))
    g.fit(X)
    Watched.reads = 0
    g.fit(X)
    assert Watched.reads == 2
    Watched.reads = 0
    assert g.forward(X) == shifted(2.0)
    assert g.forward(X, stream=True, chunk_size=3) == shifted(2.0)
    assert g.compile()["total_nodes"] == 2
    assert Watched.reads == 0

    filters[1].offset = {1.0}  # JSON cannot write it: only a fit reads it
    assert g.forward(X) == shifted(2.0)
    with pytest.raises(TypeError, match="set is not JSON serializable"):
        g.fit(X)


def test_a_setting_json_cannot_write_fails_the_next_fit_as_it_fails_node():
    f = Shift()
    g = vela.Graph()
    g.node(f)
    f.offset = {1.0}
    with pytest.raises(TypeError, match="set is not JSON serializable"):
        g.fit(X)
    with pytest.raises(TypeError, match="set is not JSON serializable"):
        vela.Graph().node(f)


def test_a_filter_that_can_no_longer_be_pickled_fails_the_plan_naming_its_node(module_worker):
    f = Add()
    g = vela.Graph()
    g.node(f)
    g.add_worker(module_worker.address, token=module_worker.token)
    run_bounded(lambda: g.fit(X))
    f._lock = threading.Lock()
    for call in [lambda: g.fit(X), lambda: g.forward(X), lambda: g.forward(X, stream=True, chunk_size=2)]:
        with pytest.raises(RuntimeError, match="cannot pickle the filter of node `add`: TypeError: cannot pickle "
                                               "'_thread.lock' object \\(in attribute '_lock' of the Add object\\)"):
            run_bounded(call)


# ---------------------------------------------------------------- values of the user's module a filter holds

# Modules of the user's that only the driver below knows: written next to
# it, importable there alone. The first draws on the second.
OWN_MORE = """
def times(rows, factor):
    return [[v * factor for v in row] for row in rows]
"""

OWN_VALUES = """
import enum

import vela_own_more


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 3


class Access(enum.IntFlag):
    READ = 2
    WRITE = 4


class Mode(str, enum.Enum):
    SLOW = "slow"
    FAST = "fast"


class Point:
    def __init__(self, factor):
        self.factor = factor

    def apply(self, rows):
        return [[v * self.factor for v in row] for row in rows]


def scaled(rows, factor):
    return vela_own_more.times(rows, factor)
"""

# A driver in a process of its own, so that nothing an earlier call did has
# registered the modules: its filter (the script's, travelling by value)
# holds a value of the module (CASE), and neither its code nor the function
# that uses the value names the module. It prints what a fit and a forward
# give on the worker (ROAD says which), then in process, or their errors.
OWN_VALUES_DRIVER = """
import collections, functools, json, sys, types
sys.path.insert(0, FOLDER)
import numpy as np
import vela
import vela_own_values as own


def held(case):
    # The value, and a function of the script that uses it.
    if case == "an IntEnum member":
        return own.Level.HIGH, lambda h, x: [[v * h for v in r] for r in x]
    if case == "an IntFlag member":
        return own.Access.READ | own.Access.WRITE, lambda h, x: [[v * h for v in r] for r in x]
    if case == "a (str, Enum) member":
        return own.Mode.FAST, lambda h, x: [[v * len(h) for v in r] for r in x]
    if case == "an instance after 64 floats":
        return [0.0] * 64 + [own.Point(1.5)], lambda h, x: h[-1].apply(x)
    if case == "an instance among 100 settings":
        return {**{f"s{i}": i for i in range(99)}, "model": own.Point(2.0)}, lambda h, x: h["model"].apply(x)
    if case == "a partial of a function":
        return functools.partial(own.scaled, factor=2.5), lambda h, x: h(x)
    if case == "an instance in a deque":
        return collections.deque([own.Point(3.0)]), lambda h, x: h[0].apply(x)
    if case == "an instance in a numpy object array":
        return np.array([own.Point(4.0)], dtype=object), lambda h, x: h[0].apply(x)
    if case == "an instance in a SimpleNamespace":
        return types.SimpleNamespace(model=own.Point(5.0)), lambda h, x: h.model.apply(x)
    if case == "a function naming the module, after 64 items":
        return [None] * 64 + [lambda rows: own.scaled(rows, 6.0)], lambda h, x: h[-1](x)
    if case == "a FunctionTransformer of a function":
        from sklearn.preprocessing import FunctionTransformer
        return FunctionTransformer(func=own.scaled, kw_args={"factor": 0.5}), lambda h, x: h.transform(x)
    raise ValueError(case)


class Holds:
    _kind = "stateless"
    _differentiable = True  # fitted jointly with a Pass after it

    def __init__(self, value, use):
        self._value = value
        self._use = use

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return self._use(self._value, x)


class Pass:
    _kind = "stateless"
    _differentiable = True

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return x


def outcome(call):
    try:
        return call()
    except Exception as e:
        return str(e)


def fit_and_forward(worker):
    # The road's first call to the worker is the first to send the filter.
    g = vela.Graph()
    first = g.node(Holds(*held(CASE)))
    if ROAD == "joint fit":
        g.edge(first, g.node(Pass()))
    streamed = ROAD == "streamed forward"
    if worker and not streamed:
        g.add_worker(ADDRESS, token=TOKEN)
    fit = outcome(lambda: g.fit(X))
    if worker and streamed:
        g.add_worker(ADDRESS, token=TOKEN)
    return [fit, outcome(lambda: g.forward(X, stream=True, chunk_size=1) if streamed else g.forward(X))]


X = [[1.0], [2.0]]
print(json.dumps([fit_and_forward(worker=True), fit_and_forward(worker=False)]))
"""

# what the filter holds, what its forward gives
OWN_VALUE_CASES = {
    "an IntEnum member": [[3.0], [6.0]],
    "an IntFlag member": [[6.0], [12.0]],
    "a (str, Enum) member": [[4.0], [8.0]],  # len("fast")
    "an instance after 64 floats": [[1.5], [3.0]],
    "an instance among 100 settings": [[2.0], [4.0]],
    "a partial of a function": [[2.5], [5.0]],
    "an instance in a deque": [[3.0], [6.0]],
    "an instance in a numpy object array": [[4.0], [8.0]],
    "an instance in a SimpleNamespace": [[5.0], [10.0]],
    "a function naming the module, after 64 items": [[6.0], [12.0]],
    "a FunctionTransformer of a function": [[0.5], [1.0]],
}
# Every case on a fit and forward; the other roads that send a filter (a
# streamed forward after a fit in process, a joint fit) with one case each.
OWN_VALUE_ROADS = [(case, "fit and forward") for case in OWN_VALUE_CASES] + [
    ("an IntEnum member", "streamed forward"),
    ("a partial of a function", "joint fit"),
]


@pytest.mark.parametrize("case, road", OWN_VALUE_ROADS, ids=[f"{c}, {r}" for c, r in OWN_VALUE_ROADS])
def test_a_filter_holding_a_value_of_the_users_module_runs_on_a_worker_as_in_process(module_worker, tmp_path, case,
                                                                                     road):
    # A process of its own for each: nothing earlier registered the modules.
    (tmp_path / "vela_own_more.py").write_text(OWN_MORE)
    (tmp_path / "vela_own_values.py").write_text(OWN_VALUES)
    remote, local = run_driver(OWN_VALUES_DRIVER, module_worker.token, FOLDER=str(tmp_path),
                               ADDRESS=module_worker.address, CASE=case, ROAD=road)
    assert local == [None, OWN_VALUE_CASES[case]], f"in process: {local!r}"
    assert remote == local


# ---------------------------------------------------------------- the user's packages

# A filter of the user's package, as real projects lay it out: FORWARD is
# what it gives of each value v, with the names its module imports, and FIT
# its state (None: a stateless filter).
FILTER_MODULE = """
{imports}


class Filter:
    _kind = "{kind}"

    def fit(self, x, y):
        return {fit}

    def forward(self, x, state):
        return [[{forward}] for row in x for v in row]
"""


def filter_module(imports, forward, fit="None"):
    kind = "stateless" if fit == "None" else "trainable"
    return FILTER_MODULE.format(imports=imports, forward=forward, fit=fit, kind=kind)


def write_files(folder, files):
    """Writes each {relative path: text} of `files` under `folder`."""
    for path, text in files.items():
        (folder / path).parent.mkdir(parents=True, exist_ok=True)
        (folder / path).write_text(text)


IMPORTS_CONFIG = {
    "proj/__init__.py": "",
    "proj/config.py": "K = 3.0\n",
    "proj/util.py": "import proj.config\n\n\ndef scale(v):\n    return v * proj.config.K\n",
}

THREAD_LOCAL = {
    "proj/__init__.py": "",
    "proj/helpers.py": (
        "import threading\n\nTLS = threading.local()\n\n\nclass Config:\n    k = 5.0\n\n\nCONFIG = Config()\n\n\n"
        "def remembered(v):\n    TLS.last = v\n    return v * CONFIG.k\n"
    ),
}

LOCK_ELSEWHERE = {
    "proj/__init__.py": "FACTOR = 6.0\nfrom . import db, util\n",
    "proj/db.py": "import threading\n\nGUARD = threading.Lock()\n",
    "proj/util.py": "import proj\n\n\ndef scale(v):\n    return v * proj.FACTOR\n",
}

# Locks hold no value: made anew where the module arrives, unlocked.
LOCKED_CACHE = {
    "proj/__init__.py": "",
    "proj/util.py": (
        "import threading\n\n_LOCK = threading.Lock()\n_RLOCK = threading.RLock()\n_SEEN = {}\n\n\n"
        "def scale(v):\n    with _LOCK, _RLOCK, _RLOCK:\n        _SEEN[v] = True\n    return v * 7.0\n"
    ),
}

# A module-level object whose own pickling goes well until the lock it holds.
HOLDS_A_LOCK = {
    "proj/__init__.py": "FACTOR = 11.0\nfrom . import db\n",
    "proj/db.py": (
        "import threading\n\nimport proj\n\n\nclass Pool:\n    def __init__(self):\n"
        "        self.ready = threading.Condition()\n        self.size = 2\n\n\nPOOL = Pool()\n\n\n"
        "def sized(v):\n    return v * POOL.size\n\n\ndef scale(v):\n    return v * proj.FACTOR\n"
    ),
}

# Values that cannot be pickled beside ones that can: a numpy table of
# 100,000 floats (its pickle hands the pickler a buffer, not bytes), and a
# queue, an event and a pool, whose own pickling fails only further in.
BESIDE_A_QUEUE = {
    "proj/__init__.py": "",
    "proj/data.py": (
        "import queue\nimport threading\nfrom concurrent.futures import ThreadPoolExecutor\n\nimport numpy as np\n\n"
        "JOBS = queue.Queue()\nREADY = threading.Event()\nPOOL = ThreadPoolExecutor(1)\n"
        "TABLE = np.arange(100_000) / 4.0\n"
    ),
}

# A filter that holds its own fitted array of 20,000 floats, in a package
# holding an Event.
OWN_ARRAY = """
import numpy as np

from proj import data


class Filter:
    _kind = "stateless"

    def __init__(self):
        self._weights = np.arange(20_000) / 2.0

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[float(self._weights[int(v)]), float(len(data.TABLE))] for row in x for v in row]
"""

# A module's functions read and write the module's own namespace: a setter
# with `global`, an attribute set on the module and read by its function, a
# counter bumped by a function and read as the module's attribute; and its
# names keep their order (`order` gives the steps in the order defined,
# though `first` reads the second one).
SETTERS = {
    "proj/__init__.py": "",
    "proj/config.py": (
        "MODE = 1.0\nSCALE = 1.0\nCALLS = 0\n\n\ndef set_mode(m):\n    global MODE\n    MODE = m\n\n\n"
        "def scaled(v):\n    return v * SCALE\n\n\ndef tick():\n    global CALLS\n    CALLS += 1\n\n\n"
        "def step_c():\n    return 3.0\n\n\ndef step_a():\n    return 1.0\n\n\ndef first():\n    return step_a()\n\n\n"
        "def order():\n    return [float(ord(n[-1]) - 96) for n in globals() if n.startswith('step_')]\n"
    ),
}

SETTERS_FILTER = filter_module("from proj import config\n\n\n"
                               "def step(v):\n    config.set_mode(v * 2)\n    config.SCALE = 10.0\n"
                               "    before = config.CALLS\n    config.tick()\n    config.tick()\n"
                               "    return [config.MODE, config.scaled(v), float(config.CALLS - before), *config.order()]",
                               "*step(v)")

# Unused values that cannot be pickled and resist being looked at: a dead
# weak proxy, an object whose __class__ raises, and one whose reduction
# raises an error whose text raises too.
ODD_VALUES = {
    "proj/__init__.py": "",
    "proj/odd.py": (
        "import weakref\n\n\nclass Gone:\n    pass\n\n\nDEAD = weakref.proxy(Gone())\n\n\n"
        "class Lazy:\n    @property\n    def __class__(self):\n        raise RuntimeError('settings are not configured')\n\n\n"
        "LAZY = Lazy()\n\n\nclass Mute(Exception):\n    def __str__(self):\n        raise ValueError('no text')\n\n\n"
        "class Refuses:\n    def __reduce__(self):\n        raise Mute()\n\n\nODD = Refuses()\n\n\n"
        "def scale(v):\n    return v * 12.0\n"
    ),
}

# Reads of values left behind that a quiet default would answer.
QUIET_READS = {
    "proj/__init__.py": "",
    "proj/shared.py": (
        "import sqlite3\nimport threading\n\nTLS = threading.local()\n"
        "CONN = sqlite3.connect(':memory:', check_same_thread=False)\n\n\n"
        "def factor():\n    return getattr(TLS, 'factor', 1.0)\n\n\n"
        "def has_cursor():\n    return hasattr(CONN, 'cursor')\n\n\n"
        "def is_connection():\n    return isinstance(CONN, sqlite3.Connection)\n"
    ),
}

CACHED = {
    "proj/__init__.py": "",
    "proj/util.py": "import functools\n\n\n@functools.cache\ndef scale(v):\n    return v * 8.0\n",
}

# Recursive, so that the cached function is reached again from its own
# code; typed, which `typed_entries` shows: 1 and 1.0 are cached apart.
BOUNDED_CACHE = {
    "proj/__init__.py": "",
    "proj/util.py": (
        "import functools\n\n\n@functools.lru_cache(maxsize=5, typed=True)\n"
        "def scale(v):\n    return 9.0 * v if v <= 1 else scale(v - 1) + 9.0\n\n\n"
        "def typed_entries():\n    scale.cache_clear()\n    scale(1)\n    scale(1.0)\n"
        "    return float(scale.cache_info().currsize)\n"
    ),
}

DISPATCH = {
    "proj/__init__.py": "",
    "proj/util.py": (
        "import functools\n\n\n@functools.singledispatch\ndef scale(v):\n    return v * 10.0\n\n\n"
        "@scale.register(int)\ndef _(v):\n    return v * 100\n\n\n"
        "@scale.register(list)\ndef _(v):\n    return sum(scale(i) for i in v)\n"
    ),
}

# Classes of the user's made again on the worker: what their hooks did in
# the process (a registry filled, classes counted, a class made with a
# keyword) arrives as it was, and the hooks do not run again.
def hooked(module, text):
    return {"proj/__init__.py": "", f"proj/{module}.py": text}


REGISTRY_HOOK = (
    "    def __init_subclass__(cls, **kwargs):\n        super().__init_subclass__(**kwargs)\n"
    "        REGISTRY.append(cls)\n"
)
# A slot in the base: the plugins are laid out as it is.
SLOTTED_REGISTRY = hooked("plugins", (
    "REGISTRY = []\n\n\nclass Plugin:\n    __slots__ = ('weight',)\n\n" + REGISTRY_HOOK +
    "\n\nclass Double(Plugin):\n    FACTOR = 2.0\n\n\nclass Triple(Plugin):\n    __slots__ = ()\n    FACTOR = 3.0\n"
))
ABSTRACT_REGISTRY = hooked("plugins", (
    "import abc\n\nREGISTRY = []\n\n\nclass Plugin(abc.ABC):\n" + REGISTRY_HOOK +
    "\n    @abc.abstractmethod\n    def factor(self):\n        ...\n\n\n"
    "class Double(Plugin):\n    def factor(self):\n        return 2.0\n\n\n"
    "class Triple(Double):\n    def factor(self):\n        return 3.0\n"
))
ENUM_REGISTRY = hooked("plugins", (
    "import enum\n\nREGISTRY = []\n\n\nclass Coded(enum.Enum):\n" + REGISTRY_HOOK +
    "\n\nclass Size(Coded):\n    SMALL = 2.0\n    LARGE = 3.0\n"
))
COUNTING_METACLASS = hooked("shapes", (
    "MADE = []\n\n\nclass Counted(type):\n"
    "    @classmethod\n    def __prepare__(mcls, name, bases, **kwargs):\n"
    "        MADE.append(name)\n        return {}\n\n"
    "    def __new__(mcls, name, bases, namespace, **kwargs):\n        MADE.append(name)\n"
    "        return super().__new__(mcls, name, bases, namespace, **kwargs)\n\n"
    "    def __init__(cls, name, bases, namespace, **kwargs):\n        MADE.append(name)\n"
    "        super().__init__(name, bases, namespace, **kwargs)\n\n\n"
    "class Shape(metaclass=Counted):\n    SIDES = 0\n\n\nclass Square(Shape):\n    SIDES = 4\n"
))
KEYWORD_HOOK = (
    "    def __init_subclass__(cls, name, **kwargs):\n        super().__init_subclass__(**kwargs)\n"
    "        cls.NAME = name\n"
)
ADD = "class Add({base}, name='add'):\n    def __call__(self, v):\n        return v + 1.0\n"
CLASS_KEYWORD = hooked("ops", "class Op:\n" + KEYWORD_HOOK + "\n\n" + ADD.format(base="Op"))
# A base with __slots__ () under the one that gives Add its __dict__: Add
# cannot be made without the hook, which its keyword is missing.
CLASS_KEYWORD_UNDER_SLOTS = hooked("ops", (
    "class Op:\n    __slots__ = ()\n\n" + KEYWORD_HOOK + "\n\nclass Named(Op, name='named'):\n    pass\n\n\n"
    + ADD.format(base="Named")
))


# name: (the package's files, besides the filter's module "proj/filters.py"
# or "filters.py" given last, what the forward gives in process of X, and
# what a worker's error says, for a worker that cannot run it)
X_PACKAGES = [[1.0], [2.0]]
PACKAGE_LAYOUTS = {
    "import pkg.mod in a module": (
        IMPORTS_CONFIG, {"proj/filters.py": filter_module("import proj.util", "proj.util.scale(v)")},
        [[3.0], [6.0]], None),
    "a function imported by name from such a module": (
        IMPORTS_CONFIG, {"proj/filters.py": filter_module("from proj.util import scale", "scale(v)")},
        [[3.0], [6.0]], None),
    "two modules importing each other": (
        {"alpha.py": "import beta\n\nK = 2.0\n\n\ndef scale(v):\n    return beta.shift(v * K)\n",
         "beta.py": "import alpha\n\n\ndef shift(v):\n    return v + alpha.K\n"},
        {"filters.py": filter_module("import alpha", "alpha.scale(v)")},
        [[4.0], [6.0]], None),
    "an __init__ importing its submodules, one importing the package": (
        {"proj/__init__.py": "K = 4.0\nfrom . import util, filters\n",
         "proj/util.py": "import proj\n\n\ndef scale(v):\n    return v * proj.K\n"},
        {"proj/filters.py": filter_module("from proj.util import scale", "scale(v)")},
        [[4.0], [8.0]], None),
    "a thread-local at module level, unused": (
        THREAD_LOCAL, {"proj/filters.py": filter_module("from proj import helpers", "v * helpers.CONFIG.k")},
        [[5.0], [10.0]], None),
    "a thread-local at module level, used": (
        THREAD_LOCAL, {"proj/filters.py": filter_module("from proj import helpers", "helpers.remembered(v)")},
        [[5.0], [10.0]], ["proj.helpers.TLS", "_thread._local", "cannot pickle"]),
    "a lock in another module of the package, unused": (
        LOCK_ELSEWHERE, {"proj/filters.py": filter_module("from proj.util import scale", "scale(v)")},
        [[6.0], [12.0]], None),
    "locks at module level guarding a cache": (
        LOCKED_CACHE, {"proj/filters.py": filter_module("from proj.util import scale", "scale(v)")},
        [[7.0], [14.0]], None),
    "an object holding a lock at module level, unused": (
        HOLDS_A_LOCK, {"proj/filters.py": filter_module("from proj.db import scale", "scale(v)")},
        [[11.0], [22.0]], None),
    "an object holding a lock at module level, used": (
        HOLDS_A_LOCK, {"proj/filters.py": filter_module("from proj.db import sized", "sized(v)")},
        [[2.0], [4.0]], ["proj.db.POOL", "proj.db.Pool", "cannot pickle '_thread.RLock' object"]),
    "a functools.cache function": (
        CACHED, {"proj/filters.py": filter_module("from proj.util import scale", "scale(v)")},
        [[8.0], [16.0]], None),
    # Its bound as the cache itself keeps it, whether it is typed, and what
    # it held when the fit began: nothing in process, that fit being the
    # first call, and nothing on the worker either, though the driver's
    # cache is full by then.
    "a functools.lru_cache function": (
        BOUNDED_CACHE, {"proj/filters.py": filter_module(
            "from proj.util import scale, typed_entries",
            "scale(v), float(scale.cache_info().maxsize), state['before'], typed_entries()",
            fit="{'before': float(scale.cache_info().currsize)}")},
        [[9.0, 5.0, 0.0, 2.0], [18.0, 5.0, 0.0, 2.0]], None),
    "a functools.singledispatch function": (
        DISPATCH, {"proj/filters.py": filter_module("from proj.util import scale",
                                                    "scale(v), float(scale(int(v))), scale([v, int(v)])")},
        [[10.0, 100.0, 110.0], [20.0, 200.0, 220.0]], None),
    "a numpy table beside a queue, an event and a pool": (
        BESIDE_A_QUEUE, {"proj/filters.py": filter_module("from proj import data", "float(data.TABLE[int(v) * 3])")},
        [[0.75], [1.5]], None),
    "a filter's own array in a package holding an event": (
        BESIDE_A_QUEUE, {"proj/filters.py": OWN_ARRAY}, [[0.5, 100_000.0], [1.0, 100_000.0]], None),
    "a module's functions writing its globals": (SETTERS, {"proj/filters.py": SETTERS_FILTER},
                                                 [[2.0, 10.0, 2.0, 3.0, 1.0], [4.0, 20.0, 2.0, 3.0, 1.0]], None),
    "odd values at module level, unused": (
        ODD_VALUES, {"proj/filters.py": filter_module("from proj import odd", "odd.scale(v)")},
        [[12.0], [24.0]], None),
    "a thread-local read with a default": (
        QUIET_READS, {"proj/filters.py": filter_module("from proj import shared", "v * shared.factor()")},
        [[1.0], [2.0]], ["proj.shared.TLS", "_thread._local", "cannot pickle"]),
    "hasattr on a connection": (
        QUIET_READS, {"proj/filters.py": filter_module("from proj import shared", "v * shared.has_cursor()")},
        [[1.0], [2.0]], ["proj.shared.CONN", "sqlite3.Connection", "cannot pickle"]),
    "isinstance of a connection": (
        QUIET_READS, {"proj/filters.py": filter_module("from proj import shared", "v * shared.is_connection()")},
        [[1.0], [2.0]], ["proj.shared.CONN", "sqlite3.Connection", "cannot pickle"]),
    "a registry filled by __init_subclass__ of a base with a slot": (
        SLOTTED_REGISTRY, {"proj/filters.py": filter_module(
            "from proj import plugins", "float(len(plugins.REGISTRY)), v * sum(p.FACTOR for p in plugins.REGISTRY)")},
        [[2.0, 5.0], [2.0, 10.0]], None),
    "a registry filled by __init_subclass__ of an abc.ABC": (
        ABSTRACT_REGISTRY, {"proj/filters.py": filter_module(
            "from proj import plugins",
            "float(len(plugins.REGISTRY)), v * sum(p().factor() for p in plugins.REGISTRY)")},
        [[2.0, 5.0], [2.0, 10.0]], None),
    "a registry filled by __init_subclass__ of an enum": (
        ENUM_REGISTRY, {"proj/filters.py": filter_module(
            "from proj import plugins",
            "float(len(plugins.REGISTRY)), v * sum(m.value for c in plugins.REGISTRY for m in c)")},
        [[1.0, 5.0], [1.0, 10.0]], None),
    "a metaclass counting the classes it makes": (
        COUNTING_METACLASS, {"proj/filters.py": filter_module(
            "from proj import shapes", "float(len(shapes.MADE)), v * shapes.Square.SIDES")},
        [[6.0, 4.0], [6.0, 8.0]], None),
    "a class made with a keyword to __init_subclass__": (
        CLASS_KEYWORD, {"proj/filters.py": filter_module(
            "from proj import ops", "ops.Add()(v), float(len(ops.Add.NAME))")},
        [[2.0, 3.0], [3.0, 3.0]], None),
    "a class made with a keyword, under a base with __slots__ ()": (
        CLASS_KEYWORD_UNDER_SLOTS, {"proj/filters.py": filter_module(
            "from proj import ops", "ops.Add()(v), float(len(ops.Add.NAME))")},
        [[2.0, 3.0], [3.0, 3.0]],
        ["cannot make the class proj.ops.Add here: TypeError: Op.__init_subclass__() missing 1 required positional "
         "argument: 'name'"]),
}

# In a process of its own, the folder first on its path: each road in
# process, then on the worker (so that what the process did first, a cache
# it filled, shows if it travelled). Prints {road: [fit, forward]}, each the
# outcome or the error's text.
PACKAGES_DRIVER = """
import importlib, json, sys
sys.path.insert(0, FOLDER)
import vela

Filter = importlib.import_module(MODULE).Filter


def outcome(call):
    try:
        call()
        return None
    except Exception as e:
        return "error: " + str(e)


def road(worker, streamed):
    g = vela.Graph()
    g.node(Filter())
    if worker and not streamed:
        g.add_worker(ADDRESS, token=TOKEN)
    fit = outcome(lambda: g.fit(X))
    if worker and streamed:
        g.add_worker(ADDRESS, token=TOKEN)
    try:
        return [fit, g.forward(X, stream=True, chunk_size=1) if streamed else g.forward(X)]
    except Exception as e:
        return [fit, "error: " + str(e)]


out = {}
for streamed in [False, True]:
    out["whole" if not streamed else "streamed"] = {"in process": road(False, streamed),
                                                    "on the worker": road(True, streamed)}
print(json.dumps(out))
"""


@pytest.mark.parametrize("layout", list(PACKAGE_LAYOUTS))
def test_a_filter_of_the_users_package_runs_on_a_worker_as_in_process(module_worker, tmp_path, layout):
    package, filters, expected, refused = PACKAGE_LAYOUTS[layout]
    write_files(tmp_path, {**package, **filters})
    module = next(iter(filters)).removesuffix(".py").replace("/", ".")
    got = run_driver(PACKAGES_DRIVER, module_worker.token, FOLDER=str(tmp_path), MODULE=module,
                     ADDRESS=module_worker.address, X=X_PACKAGES)
    assert got["whole"]["in process"] == [None, expected]
    for road, outcomes in got.items():
        if refused is None:
            assert outcomes["on the worker"] == outcomes["in process"], road
        else:
            # What the worker cannot run (a value left behind, a class it
            # cannot make) is named where the worker first meets it (a fit
            # runs the forward), and the forward fails too.
            fit, forward = outcomes["on the worker"]
            first = fit or forward
            assert all(part in first for part in refused), f"{road}: {first!r}"
            assert str(forward).startswith("error: "), f"{road}: {forward!r}"


# Values left behind, and what each use of them gives: in process what the
# value gives, on a worker an error naming the value, or for `callable`
# whether the value was callable.
LEFT_BEHIND_PACKAGE = {
    "proj/__init__.py": "",
    "proj/state.py": (
        "import sqlite3\nimport threading\n\nTLS = threading.local()\n"
        "CONN = sqlite3.connect(':memory:', check_same_thread=False)\nRUN = CONN.execute\n"
    ),
    "proj/filters.py": """
import copy
import sqlite3

from proj import state

USES = {
    "getattr with a default": lambda v: getattr(v, "factor", 1.0),
    "hasattr": lambda v: hasattr(v, "cursor"),
    "isinstance": lambda v: isinstance(v, sqlite3.Connection),
    "callable": callable,
    "truth": lambda v: not v,
    "comparison": lambda v: v == 1,
    "ordering": lambda v: v < 1,
    "str": str,
    "an f-string": lambda v: f"{v}",
    "dir": lambda v: len(dir(v)) > 0,
    "copy.copy": lambda v: type(copy.copy(v)).__name__,
    "hash": lambda v: hash(v) != 0,
    "an attribute set": lambda v: setattr(v, "other", 2.0),
    "its class": lambda v: v.__class__,
    "with": lambda v: entered(v),
}


def entered(value):
    with value:
        return True


def outcome(use, value):
    try:
        got = use(value)
        return got if got is None or isinstance(got, (bool, float, int)) else type(got).__name__
    except Exception as e:
        return "error: " + str(e)


class Filter:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state_):
        return {name: {"TLS": outcome(use, state.TLS), "RUN": outcome(use, state.RUN)} for name, use in USES.items()}
""",
}

LEFT_BEHIND_DRIVER = """
import json, sys
sys.path.insert(0, FOLDER)
import vela
from proj.filters import Filter


def road(worker):
    g = vela.Graph()
    g.node(Filter())
    if worker:
        g.add_worker(ADDRESS, token=TOKEN)
    g.fit([[1.0]])
    return g.forward([[1.0]])


print(json.dumps({"in process": road(False), "on the worker": road(True)}))
"""


def test_a_value_left_behind_fails_every_use_on_a_worker_naming_itself(module_worker, tmp_path):
    write_files(tmp_path, LEFT_BEHIND_PACKAGE)
    got = run_driver(LEFT_BEHIND_DRIVER, module_worker.token, FOLDER=str(tmp_path), ADDRESS=module_worker.address)
    local, remote = got["in process"], got["on the worker"]
    assert local["getattr with a default"] == {"TLS": 1.0, "RUN": 1.0}
    assert local["callable"] == {"TLS": False, "RUN": True}
    named = {"TLS": "proj.state.TLS (_thread._local) cannot be used here",
             "RUN": "proj.state.RUN (builtin_function_or_method) cannot be used here"}
    for use, outcomes in remote.items():
        for value, text in named.items():
            if use == "callable":
                assert outcomes[value] == local[use][value]
            else:
                assert str(outcomes[value]).startswith("error: " + text), (use, value, outcomes[value])


# Registries at module level that a thread of the driver keeps changing
# while filters are added and sent (a dict, one held in a dict, a subclass
# of dict): each pickle takes them as they stood at one moment, on every
# round.
CHANGING_PACKAGE = {
    "proj/__init__.py": "",
    "proj/registry.py": (
        "class Entry:\n    def __init__(self, n):\n        self.n = n\n        self.tags = [n, str(n)]\n\n\n"
        "class Registry(dict):\n    pass\n\n\n"
        "REG = {i: Entry(i) for i in range(2000)}\nMETRICS = {'calls': {i: Entry(i) for i in range(2000)}}\n"
        "TAGGED = Registry((i, Entry(i)) for i in range(2000))\n"
        "HELD = [REG, METRICS['calls'], TAGGED]\n\n\n"
        "def scale(v):\n    sizes = [len(held) for held in HELD]\n"
        "    return v * 13.0 if min(sizes) >= 2000 else -float(min(sizes))\n"
    ),
    "proj/filters.py": filter_module("from proj import registry", "registry.scale(v)"),
}

CHANGING_DRIVER = """
import json, sys, threading
sys.path.insert(0, FOLDER)
import vela
from proj import registry
from proj.filters import Filter

stop = threading.Event()


def churn():
    n = 2000
    while not stop.is_set():
        for held in registry.HELD:
            held[n] = registry.Entry(n)
            held.pop(n - 2000, None)
        n += 1


# The threads take turns far more often than by default, as a busy thread
# with many small objects to pickle makes them.
sys.setswitchinterval(1e-5)
thread = threading.Thread(target=churn)
thread.start()
out = []
try:
    for _ in range(ROUNDS):
        for worker in [False, True]:
            try:
                g = vela.Graph()
                g.node(Filter())
                if worker:
                    g.add_worker(ADDRESS, token=TOKEN)
                g.fit(X)
                out.append(g.forward(X))
            except Exception as e:
                out.append("error: " + str(e))
finally:
    stop.set()
    thread.join()
print(json.dumps(out))
"""


def test_a_registry_another_thread_changes_travels_as_it_stood(module_worker, tmp_path):
    write_files(tmp_path, CHANGING_PACKAGE)
    got = run_driver(CHANGING_DRIVER, module_worker.token, FOLDER=str(tmp_path), ADDRESS=module_worker.address,
                     X=X_PACKAGES, ROUNDS=6)
    assert got == [[[13.0], [26.0]]] * 12


class Guarded(Add):
    _lock = threading.Lock()


# what the filter holds that cannot be pickled, where the refusal says it is
UNPICKLABLE_FILTERS = [
    ("an attribute", lambda f: setattr(f, "_guard", threading.Lock()), "attribute '_guard' of the Add object"),
    ("a lock deep in an attribute", lambda f: setattr(f, "_options", {"a": [1, {"b": threading.RLock()}]}),
     "attribute '_options' of the Add object"),
    ("its class", None, "its class Guarded"),
]


@pytest.mark.parametrize("holds, where", [c[1:] for c in UNPICKLABLE_FILTERS],
                         ids=[c[0] for c in UNPICKLABLE_FILTERS])
def test_node_refuses_a_filter_that_cannot_be_pickled_naming_where(holds, where):
    if holds is None:
        f = Guarded()
    else:
        f = Add()
        holds(f)
    g = vela.Graph()
    with pytest.raises(TypeError, match=f"cannot pickle '_thread.R?[Ll]ock' object \\(in {where}\\)"):
        g.node(f)
    assert g.compile()["total_nodes"] == 0


# A value whose pickle names a module that is made anew each time it is
# pickled: the module travels by value, and the next pickle names another.
ENDLESS_MODULES_DRIVER = """
import json, sys, time, types
import vela

made = []


class Endless:
    def __reduce__(self):
        module = types.ModuleType("vela_made_%d" % len(made))
        module.__file__ = "/nowhere/%s.py" % module.__name__
        exec("def make():\\n    return 1\\n", vars(module))
        sys.modules[module.__name__] = made.append(module) or module
        return module.make, ()


class Holds:
    _kind = "stateless"

    def __init__(self):
        self._value = Endless()

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return x


try:
    vela.Graph().node(Holds())
    print(json.dumps(["added", len(made)]))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e), len(made)]))
"""


def test_a_value_that_makes_a_new_module_each_time_it_is_pickled_fails_node():
    kind, text, rounds = run_driver(ENDLESS_MODULES_DRIVER, "")
    assert kind == "PicklingError"
    assert "cannot pickle the Holds object by value: after 64 rounds" in text
    assert rounds == 64


# A package whose functions (one reaching the package, which holds its
# submodule, a cached one and a dispatcher) stand in states, inputs and
# outputs, beside a lock no function uses, and a thread-local that stays
# behind, which one function holds without using it.
VALUES_PACKAGE = {
    "proj/__init__.py": "FACTOR = 2.0\nfrom . import util\n",
    "proj/util.py": (
        "import functools\nimport threading\n\nimport proj\n\n_LOCK = threading.Lock()\n_TLS = threading.local()\n\n\n"
        "def scale(v):\n    return v * proj.FACTOR if _TLS is not None else 0.0\n\n\n"
        "@functools.lru_cache(maxsize=3)\ndef cached(v):\n    return v + 1.0\n\n\n"
        "@functools.singledispatch\ndef disp(v):\n    return v * 5.0\n\n\n"
        "@disp.register(list)\ndef _(v):\n    return sum(disp(i) for i in v)\n"
    ),
}

VALUES_DRIVER = """
import json, sys
sys.path.insert(0, FOLDER)
import vela
from proj import util

FUNCTIONS = [util.scale, util.cached, util.disp]


class Keeps:
    def fit(self, x, y):
        return {"functions": FUNCTIONS}

    def forward(self, x, state):
        return {"functions": state["functions"], "rows": [[f(v) for f in state["functions"]] for row in x for v in row]}


class Takes:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return {"functions": x["functions"], "rows": [[f(v) for f in x["functions"]] for row in x["rows"] for v in row]}


def used(out):
    # The rows, and what the functions that came back do here.
    functions = out["functions"]
    return [out["rows"], [f(3.0) for f in functions], functions[2]([1.0, 2.0]),
            functions[1].cache_parameters()["maxsize"]]


def road(name, worker):
    g = vela.Graph()
    g.node(Takes() if name == "input" else Keeps())
    x = {"functions": FUNCTIONS, "rows": X} if name == "input" else X
    if worker and name != "state fitted in process":
        g.add_worker(ADDRESS, token=TOKEN)
    g.fit(x)
    if worker and name == "state fitted in process":
        g.add_worker(ADDRESS, token=TOKEN)
    try:
        return used(g.forward(x))
    except Exception as e:
        return "error: " + str(e)


print(json.dumps({name: [road(name, False), road(name, True)]
                  for name in ["state fitted on the worker", "state fitted in process", "input"]}))
"""


def test_functions_of_the_users_package_in_states_inputs_and_outputs_travel_both_ways(module_worker, tmp_path):
    write_files(tmp_path, VALUES_PACKAGE)
    got = run_driver(VALUES_DRIVER, module_worker.token, FOLDER=str(tmp_path), ADDRESS=module_worker.address,
                     X=X_PACKAGES)
    expected = [[[2.0, 2.0, 5.0], [4.0, 3.0, 10.0]], [6.0, 4.0, 15.0], 15.0, 3]
    for road, (local, remote) in got.items():
        assert local == expected, f"{road}, in process: {local!r}"
        assert remote == local, f"{road}: {remote!r}"
