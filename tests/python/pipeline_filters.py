"""Filter classes and helpers shared by the Python tests.

The classes live in an ordinary module (not in site-packages), so adding them
to a graph also exercises cloudpickle's pickling by value.
"""

import threading
import time

from hang_bound import HANG


class Scale:
    """Trainable: learns the mean of the first column, subtracts it."""

    def __init__(self, factor=1.0):
        self.factor = factor
        self._fits = 0

    def fit(self, x, y):
        self._fits += 1
        return {"mean": sum(row[0] for row in x) / len(x)}

    def forward(self, x, state):
        return [[v * self.factor - state["mean"] for v in row] for row in x]


class Identity:
    _kind = "stateless"

    def __init__(self):
        self._inputs = []
        self._states = []

    def fit(self, x, y):
        raise AssertionError("a stateless filter is never fitted")

    def forward(self, x, state):
        self._inputs.append(x)
        self._states.append(state)
        return x


class Source:
    """Stateless; passes its input on, or `default` when run without one."""

    _kind = "stateless"

    def __init__(self, default):
        self._default = default

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return self._default if x is None else x


class Double:
    """Stateless, row by row: streaming it chunk by chunk changes nothing."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[2.0 * v for v in row] for row in x]


class Returns:
    """Stateless; returns a fixed object whatever it receives."""

    _kind = "stateless"

    def __init__(self, result):
        self._result = result

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return self._result


class LabelMean:
    """Trainable on labels: the state is the mean of y."""

    def __init__(self):
        self._fits = 0

    def fit(self, x, y):
        self._fits += 1
        labels = y if y is not None else [0.0]
        return {"y_mean": sum(labels) / len(labels), "had_labels": y is not None}

    def forward(self, x, state):
        return [[state["y_mean"]] for _ in x]


class Fails:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        raise ValueError("boom")


class EventLog:
    """A thread-safe event callback that can wait for what it expects."""

    def __init__(self):
        self._cond = threading.Condition()
        self.events = []

    def __call__(self, event):
        with self._cond:
            self.events.append(event)
            self._cond.notify_all()

    def wait_for(self, predicate, timeout=HANG):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self.events):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"events not delivered in time: {self.events}")
                self._cond.wait(left)
            return list(self.events)

    def wait_count(self, n, timeout=HANG):
        return self.wait_for(lambda ev: len(ev) >= n, timeout)


def settle():
    """Gives listener threads a moment to deliver anything still pending."""
    time.sleep(0.2)
