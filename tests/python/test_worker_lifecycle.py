"""What a served worker keeps between plans, and what it lets go: a node's
state stays with the plan that shipped or fitted it (also across driver
processes), the idle child interpreters stay few however many graphs it
serves, and a plan or stream whose driver goes away ends with its child."""

import contextlib
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import vela
from remote_filters import AddOne, SkScaler
from worker_support import HANG, served_worker, with_values  # noqa: F401

X = [[1.0, 2.0], [3.0, 4.0]]
DRIVER_TIMEOUT = HANG


def driver_env(token):
    """A driver's environment: ours, with the worker's token in VELA_TOKEN
    (a command line is every local user's to read)."""
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    env["VELA_TOKEN"] = token
    return env


def run_driver(script, token, **values):
    """Runs `script`, given `values`, as a driver process of its own that
    reaches the worker with `token`; its last line of output, read as JSON."""
    script = with_values(script, **values)
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=DRIVER_TIMEOUT, env=driver_env(token)
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def children_of(pid):
    """{child: its state letter ("S" asleep, "Z" ended and not yet reaped)}
    of the processes whose parent is `pid`."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                state, ppid = f.read().rsplit(")", 1)[1].split()[:2]
            ppid = int(ppid)
        except (OSError, ValueError):
            continue
        if ppid == pid:
            found[int(entry)] = state
    return found


def settled_children(pid, at_most, quiet=2.0, timeout=HANG):
    """The children of `pid` once at most `at_most` of them have stayed the
    same, each asleep, for `quiet` seconds (else those of the last look,
    after `timeout`). A child the worker ends in the background (shutting
    down, or not yet reaped) may still be there when it starts another
    ahead, and neither is asleep meanwhile: that is waited for."""
    deadline = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while True:
        now = time.monotonic()
        states = children_of(pid)
        if set(states) != last or len(states) > at_most or any(s != "S" for s in states.values()):
            last, since = set(states), now
        if now - since >= quiet or now > deadline:
            return states
        time.sleep(0.05)


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


# ---------------------------------------------------------------- states stay with their plan

# The first driver leaves a state on the worker under "n0": with FIT_THERE,
# one it fitted there (and shipped again, whole and streamed); otherwise one
# fitted here that the worker cannot load.
FIRST = """
import json, os, vela

HOME = os.getpid()

def rebuild(pid):
    if os.getpid() != pid:
        raise RuntimeError("this state loads only where it was made")
    return Token()

class Token:
    def __reduce__(self):
        return (rebuild, (HOME,))

class Holder:
    _kind = "trainable"

    def fit(self, x, y):
        return {"secret": "driver-1 private state"} if FIT_THERE else {"token": Token()}

    def forward(self, x, state):
        return x

g = vela.Graph()
g.node("n0", Holder())
if not FIT_THERE:
    g.fit(X)
g.add_worker(ADDRESS, token=TOKEN)
try:
    if FIT_THERE:
        g.fit(X)
    g.forward(X)
    g.forward(X, stream=True, chunk_size=1)
    print(json.dumps("ran"))
except RuntimeError:
    print(json.dumps("failed"))
"""

# The second driver's "n0" keeps no state: it says, per row, whether it was
# given one.
PEEK = """
import json, vela

class Peek:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[0.0 if state is None else 1.0] for _ in x]

g = vela.Graph()
g.node("n0", Peek())
g.add_worker(ADDRESS, token=TOKEN)
g.fit(X)
seen = {"whole": g.forward(X), "streamed": g.forward(X, stream=True, chunk_size=1)}
print(json.dumps(seen))
"""


@pytest.mark.parametrize("fit_there, outcome", [(True, "ran"), (False, "failed")], ids=["fitted-there", "unloadable"])
def test_a_node_sees_no_state_another_driver_left(served_worker, fit_there, outcome):
    w = served_worker()
    assert run_driver(FIRST, w.token, ADDRESS=w.address, X=X, FIT_THERE=fit_there) == outcome
    seen = run_driver(PEEK, w.token, ADDRESS=w.address, X=X)
    assert seen == {"whole": [[0.0], [0.0]], "streamed": [[0.0], [0.0]]}


def test_object_states_reach_their_filters_without_a_warning(served_worker):
    w = served_worker()
    g = vela.Graph()
    g.node(SkScaler())  # its state holds a scikit-learn object
    g.fit(X)
    expected = g.forward(X)
    g.add_worker(w.address, token=w.token)
    assert g.forward(X) == expected
    assert g.forward(X, stream=True, chunk_size=1) == expected
    assert "Loading trained state" in w.stderr()
    assert "Failed to load state" not in w.stderr()


# ---------------------------------------------------------------- bounded children

MAX_IDLE_CHILDREN = 8


def test_a_worker_serving_many_graphs_keeps_few_children(served_worker):
    # Each graph's node has an id of its own, so no plan replaces another's
    # registration; with 256 descriptors, one kept child per graph would
    # run out long before the last.
    w = served_worker(nofile=256)
    for i in range(200):
        g = vela.Graph()
        g.node(f"n{i}", AddOne())
        g.fit(X)
        g.add_worker(w.address, token=w.token)
        assert g.forward(X) == [[2.0, 3.0], [4.0, 5.0]], i
    assert len(settled_children(w.proc.pid, MAX_IDLE_CHILDREN)) <= MAX_IDLE_CHILDREN
    assert "Too many open files" not in w.stderr()


def pss_kb(pid):
    """The proportional share (PSS, kB) of memory the process holds, from
    /proc/PID/smaps_rollup; 0 for one that has ended meanwhile."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
    except (OSError, StopIteration):
        return 0


def test_what_stands_between_a_worker_and_its_children_holds_none_of_its_memory(served_worker):
    # Plans with inputs of several MB, each of a graph of its own, so that
    # the worker has held and let go of that much while its children started.
    w = served_worker()
    big = [[float(i + j) for j in range(1000)] for i in range(1000)]  # 8 MB as doubles
    for i in range(4):
        g = vela.Graph()
        g.node(f"big{i}", AddOne())
        g.fit(X)
        g.add_worker(w.address, token=w.token)
        out = g.forward(big)
        assert out[999][999] == 1999.0
    between = [pid for pid, state in children_of(w.proc.pid).items() if state != "Z"]
    assert between, "the worker has no children"
    total = sum(pss_kb(pid) for pid in between)
    # A few pages each: a copy of the worker would hold tens of MB.
    assert total < 2048 * len(between), f"{len(between)} processes below the worker hold {total} kB"


# ---------------------------------------------------------------- abandoned plans

# A driver whose plan sleeps on the worker for longer than any wait of the
# test, in a child that writes its pid to PID_FILE first. At Ctrl-C it stays
# alive: the worker learns of it from the connection alone.
INTERRUPTED = """
import signal, sys, time, vela

signal.signal(signal.SIGINT, signal.default_int_handler)

class Nap:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        import os, time
        if x[0][0] > 0:
            with open(PID_FILE, "w") as f:
                f.write(str(os.getpid()))
            time.sleep(x[0][0])
        return x

g = vela.Graph()
g.node(Nap())
g.fit([[0.0]])
g.add_worker(ADDRESS, token=TOKEN)
try:
    CALL
except KeyboardInterrupt:
    print("interrupted", flush=True)
    time.sleep(1200)
"""

CALLS = {
    "fit": "g.fit([[1200.0]])",
    "whole": "g.forward([[1200.0]])",
    "streamed": "g.forward([[1200.0]], stream=True, chunk_size=1)",
}


@pytest.mark.parametrize("how", sorted(CALLS))
def test_an_interrupted_driver_frees_the_worker_and_ends_its_child(served_worker, tmp_path, how):
    w = served_worker()
    other = vela.Graph()
    other.node(AddOne())
    other.fit(X)
    other.add_worker(w.address, token=w.token)
    assert other.forward(X) == [[2.0, 3.0], [4.0, 5.0]]  # the worker is warm

    pid_file = tmp_path / "child.pid"
    script = with_values(INTERRUPTED.replace("CALL", CALLS[how]), PID_FILE=str(pid_file), ADDRESS=w.address)
    driver = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=driver_env(w.token),
    )
    try:
        deadline = time.monotonic() + HANG
        while not (pid_file.exists() and pid_file.read_text()) and time.monotonic() < deadline:
            assert driver.poll() is None, driver.stderr.read()
            time.sleep(0.05)
        child = int(pid_file.read_text())
        driver.send_signal(signal.SIGINT)
        interrupted_at = time.monotonic()
        assert driver.stdout.readline().strip() == "interrupted"

        # Another driver's plan gets the worker, not after the abandoned
        # plan's nap, which outlasts the wait.
        out = []
        t = threading.Thread(target=lambda: out.append(other.forward(X)), daemon=True)
        t.start()
        t.join(HANG)
        assert out == [[[2.0, 3.0], [4.0, 5.0]]]

        while not gone(child) and time.monotonic() - interrupted_at < HANG:
            time.sleep(0.05)
        assert gone(child), "the abandoned child is still there"
        assert driver.poll() is None, "the driver stayed; the worker saw its connection close"
        # The worker ended that child itself: one warning says so, and
        # nothing is reported as a crash or a failed plan.
        deadline = time.monotonic() + HANG
        while "Python process ended by the worker" not in w.stderr() and time.monotonic() < deadline:
            time.sleep(0.05)
        log = w.stderr().splitlines()
        assert any(" INFO " in line and "Python process ended by the worker" in line for line in log), log
        warnings = [line for line in log if " WARN " in line]
        assert len(warnings) == 1 and "Connection closed before the result of" in warnings[0], log
        assert [line for line in log if " ERROR " in line] == []
    finally:
        with contextlib.suppress(ProcessLookupError):
            driver.kill()
        driver.wait(timeout=HANG)
        driver.stdout.close()
        driver.stderr.close()
