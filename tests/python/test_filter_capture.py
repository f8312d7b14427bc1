"""What a worker gets of the user's filter is what the process runs: the
user's own modules that a filter from the script or from the user's own
module draws on travel with it (fitted on the worker, or fitted in process
and then sent), and so do those of the values it holds, whatever holds them
(an enum member, a partial, an item past the first 64 of a list or dict),
on every road that sends it; a setting changed after
`node` counts at the next fit and the next plan sent, as it does in process."""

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
        with pytest.raises(RuntimeError, match="cannot pickle the filter of node `add`: TypeError: cannot pickle"):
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
