"""Per-trial overhead of a random-search Study against Optuna's RandomSampler.

Both run 2,000 trials of the same trivial objective over the same space
(a linear float, a log float, an int and a categorical dimension) in this
process. The overhead per trial is the run's time minus the time of calling
the objective itself 2,000 times, divided by 2,000; the ratio is Optuna's
overhead over ours (goal: at least 20).

Optuna comes with the set-up (scripts/setup.sh installs bench/requirements.txt);
without it only vela's half runs, and the output says how to install it:

    .venv/bin/python -m pip install -r bench/requirements.txt
    .venv/bin/python bench/python_study_vs_optuna.py
"""

import os
import sys
import time

from vela import Study

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peers import peer  # noqa: E402
from python_timing import check, sized  # noqa: E402

N_TRIALS = sized(2000, 50)
REPEAT = sized(5, 1)

SPACE = [
    {"type": "float", "name": "x", "low": -1.0, "high": 1.0},
    {"type": "float", "name": "lr", "low": 1e-5, "high": 1e-1, "scale": "log"},
    {"type": "int", "name": "layers", "low": 1, "high": 8},
    {"type": "categorical", "name": "act", "choices": ["relu", "tanh", "gelu"]},
]


def score(x, lr, layers, act):
    return x * x + lr + layers * 0.01 + (act == "relu") * 0.1


def best_seconds(fn):
    best = float("inf")
    for _ in range(REPEAT):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def run_vela():
    def executor(p):
        return {"loss": score(p["x"], p["lr"], p["layers"], p["act"])}

    study = Study("bench", SPACE, "random", N_TRIALS, [("loss", "minimize")], 42)
    study.run(executor)
    check(study.n_trials == N_TRIALS and study.progress == 1.0 and study.best_trial is not None,
          f"the study ran {study.n_trials} of {N_TRIALS} trials")


def run_optuna(optuna):
    def objective(trial):
        return score(
            trial.suggest_float("x", -1.0, 1.0),
            trial.suggest_float("lr", 1e-5, 1e-1, log=True),
            trial.suggest_int("layers", 1, 8),
            trial.suggest_categorical("act", ["relu", "tanh", "gelu"]),
        )

    study = optuna.create_study(direction="minimize", sampler=optuna.samplers.RandomSampler(seed=42))
    study.optimize(objective, n_trials=N_TRIALS)
    check(len(study.trials) == N_TRIALS, f"optuna ran {len(study.trials)} of {N_TRIALS} trials")


def main():
    bare = best_seconds(lambda: [score(0.5, 1e-3, 4, "relu") for _ in range(N_TRIALS)])
    ours = best_seconds(run_vela)

    def per_trial_us(total):
        return max(total - bare, 1e-9) / N_TRIALS * 1e6

    print(f"{N_TRIALS} trials, random sampler, trivial objective (best of {REPEAT})")
    print(f"{'':<22}{'total ms':>10}{'overhead us/trial':>20}")
    print(f"{'vela Study':<22}{ours * 1e3:>10.2f}{per_trial_us(ours):>20.2f}")
    optuna = peer("optuna")
    if optuna is None:
        return 0
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    theirs = best_seconds(lambda: run_optuna(optuna))
    print(f"{'optuna ' + optuna.__version__:<22}{theirs * 1e3:>10.2f}{per_trial_us(theirs):>20.2f}")
    print(f"overhead ratio (optuna/vela): {per_trial_us(theirs) / per_trial_us(ours):.1f}x (goal >= 20x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
