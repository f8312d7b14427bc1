import inspect
import math

import pytest

from vela import Study

FLOAT01 = {"type": "float", "name": "x", "low": 0.0, "high": 1.0}
LOSS = [("loss", "minimize")]


def record(results=None):
    """An executor that keeps every params dict and answers from `results`."""
    seen = []

    def executor(params):
        seen.append(params)
        if results is None:
            return {"loss": float(len(seen))}
        out = results[len(seen) - 1]
        if isinstance(out, BaseException):
            raise out
        return out

    return executor, seen


# ---------------------------------------------------------------- construction


def test_signature_and_class_rules():
    params = list(inspect.signature(Study).parameters)
    assert params == ["name", "search_space", "strategy", "n_trials", "objectives", "seed"]
    assert inspect.signature(Study).parameters["seed"].default is None
    assert list(inspect.signature(Study.run).parameters) == ["self", "executor"]
    with pytest.raises(TypeError):
        type("Sub", (Study,), {})
    s = Study("s", [], "random", 1, LOSS)
    with pytest.raises(AttributeError):
        s.n_trials = 3


@pytest.mark.parametrize(
    "args, exc, text",
    [
        # Arguments are converted first, in parameter order.
        ((1, [{"bad": 1}], "nope", 1, LOSS), TypeError, "argument 'name'"),
        (("s", ({"type": "int", "name": "i", "low": 0, "high": 1},), "random", 1, LOSS), TypeError,
         "argument 'search_space'"),
        (("s", [], "random", -1, LOSS), OverflowError, None),
        (("s", [], "random", 2**64, LOSS), OverflowError, None),
        (("s", [], "random", 1, [["loss", "minimize"]]), TypeError, "argument 'objectives'"),
        (("s", [], "random", 1, "loss"), TypeError, "argument 'objectives'"),
        (("s", [], "random", 1, LOSS, -5), OverflowError, None),
        # Then the space, item by item, before the strategy.
        (("s", [5], "Grid", 1, LOSS), TypeError, "cannot be converted to 'dict'"),
        (("s", [{"name": "x"}], "Grid", 1, LOSS), RuntimeError, "missing 'type'"),
        (("s", [{"type": "float"}], "Grid", 1, LOSS), RuntimeError, "missing 'name'"),
        (("s", [{"type": 3, "name": "x"}], "random", 1, LOSS), TypeError, "cannot be converted to 'str'"),
        (("s", [{"type": "Float", "name": "x"}], "random", 1, LOSS), RuntimeError, "unknown search dim type: Float"),
        (("s", [{"type": "float", "name": "x", "high": 1}], "random", 1, LOSS), RuntimeError, "missing 'low'"),
        (("s", [{"type": "float", "name": "x", "low": "0", "high": 1}], "random", 1, LOSS), TypeError, None),
        (("s", [{"type": "int", "name": "i", "low": 0.5, "high": 1}], "random", 1, LOSS), TypeError, None),
        (("s", [{"type": "int", "name": "i", "low": 0, "high": 2**63}], "random", 1, LOSS), OverflowError, None),
        (("s", [{"type": "categorical", "name": "c", "choices": (1, 2)}], "random", 1, LOSS), TypeError,
         "cannot be converted to 'list'"),
        (("s", [{"type": "categorical", "name": "c"}], "random", 1, LOSS), RuntimeError, "missing 'choices'"),
        # An interval with nothing in it, named, before the strategy.
        (("s", [FLOAT01, {"type": "int", "name": "layers", "low": 5, "high": 3}], "Grid", 1, LOSS), RuntimeError,
         "search dimension 'layers' has low 5 above high 3"),
        (("s", [{"type": "float", "name": "lr", "low": 0.1, "high": -1e-5, "scale": "log"}], "random", 1, LOSS),
         RuntimeError, "search dimension 'lr' has low 0.1 above high -1e-5"),
        (("s", [FLOAT01], "Grid", 1, LOSS), RuntimeError,
         "Unknown strategy: Grid. Use 'grid', 'random', or 'bayesian'."),
        # A direction other than the two words is refused, never read as maximize.
        *[(("s", [FLOAT01], "random", 1, [("loss", word)]), RuntimeError,
           f"objective 'loss' has the direction '{word}': use 'minimize' or 'maximize'")
          for word in ("minimise", "MIN", "min", "", "maximise")],
        (("s", [FLOAT01], "random", 1, [("acc", "maximize"), ("loss", "down")]), RuntimeError,
         "objective 'loss' has the direction 'down'"),
    ],
)
def test_construction_errors_in_order(args, exc, text):
    with pytest.raises(exc) as info:
        Study(*args)
    if text is not None:
        assert text in str(info.value)


def test_binding_errors():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'objectives'"):
        Study("s", [], "random", 1)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'seeds'"):
        Study("s", [], "random", 1, LOSS, seeds=1)
    Study(name="s", search_space=[], strategy="grid", n_trials=0, objectives=(), seed=None)


def test_fresh_study():
    s = Study("s", [FLOAT01], "random", 10, LOSS)
    assert (s.n_trials, s.progress, s.best_trial) == (0, 0.0, None)


# ---------------------------------------------------------------- sampling


def test_random_log_study_finds_its_smallest_trial():
    s = Study("s", [{"type": "float", "name": "lr", "low": 1e-4, "high": 1.0, "scale": "log"}], "random", 10, LOSS)
    seen = []

    def executor(params):
        seen.append(params["lr"])
        return {"loss": abs(math.log10(params["lr"]) + 2)}

    assert s.run(executor) is None
    assert len(seen) == 10 and all(1e-4 <= v <= 1.0 for v in seen)
    assert s.n_trials == 10 and s.progress == 1.0
    best = min(range(10), key=lambda i: abs(math.log10(seen[i]) + 2))
    assert s.best_trial == {
        "id": f"trial_{best:04d}",
        "params": {"lr": seen[best]},
        "metrics": {"loss": abs(math.log10(seen[best]) + 2)},
    }


def first_value(dim, strategy="random", seed=None):
    executor, seen = record()
    Study("s", [dim], strategy, 1, LOSS, seed).run(executor)
    return seen[0][dim["name"]]


def test_seeded_draws_are_exact():
    assert first_value(FLOAT01) == 0.34329192209867343  # the default seed is 42
    assert first_value(FLOAT01, seed=42) == 0.34329192209867343
    assert first_value(FLOAT01, "bayesian") == 0.34329192209867343
    assert first_value(FLOAT01, seed=7) != 0.34329192209867343
    span = {"name": "v", "type": "float", "low": 1e-3, "high": 1.0}
    assert first_value({**span, "scale": "log"}) == 0.010712128316818937
    assert first_value({**span, "scale": "reverse_log"}) == 0.9076478695526903
    linear = 0.34329192209867343 * (1.0 - 1e-3) + 1e-3
    for not_a_scale in ("LOG", 2, None):
        assert first_value({**span, "scale": not_a_scale}) == linear


def test_bayesian_proposes_exactly_what_random_does():
    space = [
        {"type": "float", "name": "lr", "low": 1e-5, "high": 1e-1, "scale": "log"},
        {"type": "int", "name": "layers", "low": 1, "high": 8},
        {"type": "categorical", "name": "act", "choices": ["relu", "tanh", "gelu"]},
    ]
    runs = []
    for strategy, seed in [("random", None), ("random", 42), ("bayesian", None), ("bayesian", 42)]:
        executor, seen = record()
        Study("s", space, strategy, 30, LOSS, seed).run(executor)
        runs.append(seen)
    assert runs[0] == runs[1] == runs[2] == runs[3]
    assert {p["act"] for p in runs[0]} == {"relu", "tanh", "gelu"}
    assert all(p["layers"].is_integer() and 1 <= p["layers"] <= 8 for p in runs[0])


class Opaque:
    def __repr__(self):
        return "opaque"


def test_parameter_values_reach_the_executor_converted():
    # Drawn numbers arrive as floats; categorical choices as the JSON values
    # they were given as, never as their text.
    choices = {
        "one": (1, 1),
        "a": ("a", "a"),
        "t": (True, True),
        "n": (None, None),
        "pair": ([1, 2], [1, 2]),
        "tuple": ((1, 2.5), [1, 2.5]),
        "nested": ({"depth": [None, 3], "w": {"x": 1.0}}, {"depth": [None, 3], "w": {"x": 1.0}}),
        "float": (1.0, 1.0),
        "nan": (float("nan"), None),  # a JSON value has no NaN
        "big": (2**70, float(2**70)),
        "object": (Opaque(), "opaque"),  # no JSON value: its str() text
        "object_in_list": ([Opaque()], "[opaque]"),
    }
    space = [
        {"type": "int", "name": "i", "low": 3, "high": 3},
        *({"type": "categorical", "name": name, "choices": [given]} for name, (given, _) in choices.items()),
        # A name shared with a drawn dimension keeps the float rule.
        {"type": "categorical", "name": "shared", "choices": [2]},
        {"type": "int", "name": "shared", "low": 2, "high": 2},
    ]
    s = Study("s", space, "random", 1, LOSS)
    executor, seen = record()
    s.run(executor)
    p = seen[0]
    assert p == {"i": 3.0, "shared": 2.0, **{name: arrived for name, (_, arrived) in choices.items()}}
    for name in ("i", "shared", "float", "big"):
        assert type(p[name]) is float, name
    assert type(p["one"]) is int and type(p["t"]) is bool
    assert type(p["pair"][0]) is int and type(p["tuple"][1]) is float
    assert s.best_trial["params"] == p  # the best trial reports the same values


@pytest.mark.parametrize("strategy", ["grid", "random"])
def test_each_categorical_choice_arrives_as_itself(strategy):
    choices = [None, 3, [1, 2], {"k": "v"}, "3"]
    s = Study("s", [{"type": "categorical", "name": "max_depth", "choices": choices}], strategy, 40, LOSS)
    executor, seen = record()
    s.run(executor)
    got = [p["max_depth"] for p in seen]
    assert all(any(g == c and type(g) is type(c) for c in choices) for g in got)
    assert {repr(g) for g in got} == {repr(c) for c in choices}
    assert s.best_trial["params"] == seen[0]


def test_a_choice_that_holds_itself_is_refused():
    looped = []
    looped.append(looped)
    with pytest.raises(RecursionError):
        Study("s", [{"type": "categorical", "name": "c", "choices": [looped]}], "random", 1, LOSS)


def test_grid_enumerates_last_dimension_fastest():
    space = [
        {"type": "categorical", "name": "a", "choices": ["a0", "a1"]},
        {"type": "categorical", "name": "b", "choices": ["b0", "b1", "b2"]},
    ]
    s = Study("g", space, "grid", 100, LOSS)
    executor, seen = record()
    s.run(executor)
    assert [(p["a"], p["b"]) for p in seen] == [
        ("a0", "b0"), ("a0", "b1"), ("a0", "b2"), ("a1", "b0"), ("a1", "b1"), ("a1", "b2"),
    ]
    assert s.n_trials == 6 and s.progress == 1.0


def test_grid_points_of_numeric_dimensions():
    space = [
        {"type": "int", "name": "i", "low": 0, "high": 4},
        {"type": "float", "name": "f", "low": 0.001, "high": 1.0, "scale": "reverse_log"},
    ]
    executor, seen = record()
    Study("g", space, "grid", 4, LOSS).run(executor)
    assert sorted({p["i"] for p in seen}) == [0.0, 1.0, 3.0, 4.0]  # 4 points over 0..4, rounded
    assert [p["f"] for p in seen[:4]] == pytest.approx([1.0, 0.1, 0.01, 0.001])


def test_empty_categorical_dimension():
    space = [FLOAT01, {"type": "categorical", "name": "opt", "choices": []}]
    s = Study("s", space, "random", 3, LOSS)  # accepted when built
    executor, seen = record()
    with pytest.raises(RuntimeError, match="cannot sample categorical dimension 'opt': it has no choices"):
        s.run(executor)
    assert seen == [] and s.n_trials == 0
    grid = Study("g", space, "grid", 3, LOSS)
    grid.run(executor)  # no grid points: nothing to run
    assert seen == [] and grid.n_trials == 0


# ---------------------------------------------------------------- results


NAN = float("nan")


@pytest.mark.parametrize(
    "objectives, losses, best",
    [
        ([("loss", "minimize")], [3.0, 1.0, 2.0, 1.0], 1),
        ([("loss", "maximize")], [3.0, 1.0, 3.0], 0),  # the earlier of equal trials
        ([("loss", "Minimize")], [1.0, 2.0], 0),  # either word in any letter case
        ([("loss", "MAXIMIZE")], [1.0, 2.0], 1),
        ([("acc", "maximize"), ("loss", "minimize")], [1.0, 2.0], None),  # only the first objective counts
        ([], [1.0, 2.0], None),
        # A NaN or missing value never makes a trial best; the first real one does.
        ([("loss", "minimize")], [NAN, 2.0, NAN, 3.0, 1.0], 4),
        ([("loss", "maximize")], [NAN, 2.0, 1.0, NAN], 1),
        ([("loss", "minimize")], [None, NAN, 5.0], 2),
        ([("loss", "maximize")], [None, NAN], None),
    ],
)
def test_best_trial(objectives, losses, best):
    s = Study("s", [FLOAT01], "random", len(losses), objectives)
    results = [{"other": 0.0} if v is None else {"loss": v} for v in losses]
    executor, seen = record(results)
    s.run(executor)
    if best is None:
        assert s.best_trial is None
    else:
        assert s.best_trial == {"id": f"trial_{best:04d}", "params": seen[best], "metrics": results[best]}


def test_failing_trials_do_not_stop_the_study():
    s = Study("s", [FLOAT01], "random", 5, LOSS)
    executor, seen = record([
        ValueError("bad"),
        None,  # not a dict
        {"loss": "0.5"},  # a str is not a float
        {"loss": 4, "extra": True},  # ints and bools convert
        {1: 2.0},  # a non-str key
    ])
    assert s.run(executor) is None
    assert len(seen) == 5 and s.n_trials == 5 and s.progress == 1.0
    assert s.best_trial == {"id": "trial_0003", "params": seen[3], "metrics": {"loss": 4.0, "extra": 1.0}}


def raise_key_error(params):
    return {"loss": params["missing"]}


def raise_oom(params):
    raise RuntimeError("CUDA out of memory. Tried to allocate 2.00 GiB")


@pytest.mark.parametrize(
    "strategy, executor, first_error",
    [
        ("random", raise_key_error, "Python executor error: KeyError: 'missing'"),
        ("random", raise_oom, "Python executor error: RuntimeError: CUDA out of memory. Tried to allocate 2.00 GiB"),
        ("grid", lambda params: None, "executor must return a dict"),
    ],
)
def test_a_run_whose_every_trial_failed_raises(strategy, executor, first_error):
    s = Study("s", [{"type": "categorical", "name": "c", "choices": ["a", "b", "c"]}], strategy, 3, LOSS)
    with pytest.raises(RuntimeError) as info:
        s.run(executor)
    assert str(info.value) == f"all 3 trials of study 's' failed; the first, trial_0000: {first_error}"
    # The failed trials are still recorded.
    assert s.n_trials == 3 and s.progress == 1.0 and s.best_trial is None
    # Each run is judged on its own trials.
    one_completes, seen = record([None, {"loss": 1.0}, None])
    s.run(one_completes)
    with pytest.raises(RuntimeError, match="all 3 trials"):
        s.run(executor)
    assert s.n_trials == 9 and s.best_trial["params"] == seen[1]


@pytest.mark.parametrize(
    "objectives, runs, text",
    [
        # A misspelt key: every trial completes, none with the metric.
        (LOSS, [[{"los": 1.0}, {"los": 2.0, "acc": 0.5}]],
         "no trial of study 's' reported its metric 'loss'; the executor returned the keys 'los', 'acc'"),
        ([("acc", "maximize"), ("loss", "minimize")], [[{"los": 1.0}, ValueError("bad")]],
         "no trial of study 's' reported any of its metrics 'acc', 'loss'; the executor returned the keys 'los'"),
        (LOSS, [[{}, {}]], "no trial of study 's' reported its metric 'loss'; the executor returned no metrics"),
        # Any one of the study's metrics in any trial, NaN included, is enough.
        ([("acc", "maximize"), ("loss", "minimize")], [[{"los": 1.0}, {"loss": 2.0}]], None),
        (LOSS, [[{"loss": float("nan")}, {"los": 1.0}]], None),
        (LOSS, [[{"loss": 1.0}], [{"los": 1.0}]], None),  # an earlier run's trial counts
        ([], [[{"los": 1.0}]], None),  # nothing to report
    ],
)
def test_a_run_without_the_studys_metrics_raises(objectives, runs, text):
    s = Study("s", [FLOAT01], "random", len(runs[-1]), objectives)
    for results in runs[:-1]:
        s.run(record(results)[0])
    if text is None:
        s.run(record(runs[-1])[0])
        return
    with pytest.raises(RuntimeError) as info:
        s.run(record(runs[-1])[0])
    assert str(info.value) == text
    assert s.n_trials == len(runs[-1]) and s.best_trial is None  # the trials are still recorded


@pytest.mark.parametrize(
    "strategy, runs, progress",
    [
        ("grid", 0, 0.0),
        ("grid", 1, 1.0),  # the grid's 6 points, not n_trials
        ("grid", 2, 1.0),
        ("random", 1, 1.0),
        ("random", 2, 1.0),  # never above 1.0
        ("bayesian", 2, 1.0),
    ],
)
def test_progress_is_the_finished_share_of_the_plan(strategy, runs, progress):
    space = [FLOAT01, {"type": "categorical", "name": "c", "choices": [1, 2, 3]}]
    s = Study("s", space, strategy, 2, LOSS)
    for _ in range(runs):
        s.run(lambda params: {"loss": params["x"]})
    assert s.progress == progress
    assert s.n_trials == runs * (6 if strategy == "grid" else 2)


def test_second_run_appends_the_same_proposals():
    s = Study("s", [FLOAT01], "random", 3, LOSS)
    executor, seen = record()
    s.run(executor)
    s.run(executor)
    assert seen[:3] == seen[3:]
    assert s.n_trials == 6 and s.progress == 1.0
    assert s.best_trial["id"] == "trial_0000"


def test_reentrant_calls_are_refused():
    s = Study("s", [FLOAT01], "random", 2, LOSS)
    errors = []

    def executor(params):
        for attempt in (lambda: s.run(executor), lambda: s.n_trials, lambda: s.best_trial):
            try:
                attempt()
            except RuntimeError as e:
                errors.append(str(e))
        s.run(executor)  # raises: fails this trial, the study goes on
        return {"loss": 1.0}

    with pytest.raises(RuntimeError, match="all 2 trials .* RuntimeError: Already borrowed"):
        s.run(executor)
    assert errors == ["Already borrowed", "Already mutably borrowed", "Already mutably borrowed"] * 2
    assert s.n_trials == 2 and s.best_trial is None  # both trials failed
    # The borrow is released afterwards.
    s.run(lambda params: {"loss": 0.0})
    assert s.n_trials == 4 and s.best_trial["id"] == "trial_0000"
