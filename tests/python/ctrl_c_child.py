"""Run by test_interrupts.py in a process of its own, with "forward" or "run":
a graph whose two parallel branches wait, once armed, until released. The
parent sends SIGINT while both wait. The lines printed on standard output
tell the parent what happened; the last one is a JSON report."""

import json
import signal
import sys
import threading
import time

import vela
from pipeline_filters import Identity, Source
from worker_support import HANG

X = [[1.0, 2.0], [3.0, 4.0]]

# Looked up by name: filters are pickled when added, and an event is not.
armed = threading.Event()
release = threading.Event()


def events():
    module = sys.modules[__name__]
    return module.armed, module.release


class Wait:
    """Stateless; once armed, says so and waits until released."""

    _kind = "stateless"

    def __init__(self, name):
        self.name = name
        self.left = 0

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        armed_, release_ = events()
        if armed_.is_set():
            sys.stdout.write(f"waiting {self.name}\n")  # one write: the branches print at once
            sys.stdout.flush()
            release_.wait(HANG)
            self.left += 1
        return x


def wait_until(condition, seconds=HANG):
    end = time.monotonic() + seconds
    while not condition() and time.monotonic() < end:
        time.sleep(0.01)
    return condition()


def main(call):
    # Python's own handler: a child of a shell's background job inherits
    # SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    g = vela.Graph()
    waits = {"w0": Wait("w0"), "w1": Wait("w1")}
    after, join = Identity(), Identity()
    g.node("source", Source(X))
    g.node("w0", waits["w0"])
    g.node("after", after)
    g.node("w1", waits["w1"])
    g.node("join", join)
    for s, t in [("source", "w0"), ("w0", "after"), ("after", "join"), ("source", "w1"), ("w1", "join")]:
        g.edge(s, t)
    g.fit(X)
    calls = {"forward": lambda: g.forward(X), "run": g.run}
    expected = {name: fn() for name, fn in calls.items()}

    def calls_of():
        return len(after._inputs), len(join._inputs)

    counted = calls_of()

    seen = []
    g.on_event(seen.append)
    armed.set()
    try:
        calls[call]()
        print("returned", flush=True)
        return
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    armed.clear()
    stopped = calls_of()

    # While the abandoned branches still wait, the graph answers as before.
    still_waiting = all(w.left == 0 for w in waits.values())
    during = {name: fn() == expected[name] for name, fn in calls.items()}
    released = calls_of()
    release.set()
    left = wait_until(lambda: all(w.left == 1 for w in waits.values()))
    time.sleep(0.5)  # time enough for a branch to start the next node, were it allowed to
    run_id = seen[0]["run_id"]
    report = {
        "still_waiting": still_waiting,
        "during": during,
        "left": left,
        "interrupted_run": [a - b for a, b in zip(stopped, counted)],
        "after_release": [a - b for a, b in zip(calls_of(), released)],
        "events": [[e["event_type"], e["node_id"]] for e in seen if e.get("run_id") == run_id],
        "then": {name: fn() == expected[name] for name, fn in calls.items()},
    }
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
