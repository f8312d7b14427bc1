"""A process that ends while threads are inside the module's calls ends as
Python's own exit does: the interpreter, finalizing, ends (3.13) or parks
(3.14) every other thread that asks for its lock, wherever that thread is
inside the module, and nothing of the module may touch Python on the way.

Each road is run in several processes at once (exit_child.py), so that the
exit meets the threads at many points of their calls."""

import contextlib
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from hang_bound import HANG
from worker_support import module_worker  # noqa: F401

CHILD = Path(__file__).with_name("exit_child.py")
REPEATS = 6
TIMEOUT = HANG + HANG // 2  # a hang bound, longer than a child's own waits (exit_child.py)


def start(road, arg, err_path, token=None, tmpdir=None):
    env = dict(os.environ)
    # The worker the "serve" road starts runs filters in this interpreter,
    # and keeps its folders under `tmpdir`.
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    env.pop("VELA_TOKEN", None)
    if token is not None:
        env["VELA_TOKEN"] = token
    if tmpdir is not None:
        env["TMPDIR"] = str(tmpdir)
    with open(err_path, "wb") as err:
        return subprocess.Popen(
            [sys.executable, str(CHILD), road, *([arg] if arg else [])],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, env=env,
        )


@contextlib.contextmanager
def children():
    """A list for (process, stderr path) pairs; whatever is still running at
    the end is killed, also when the test fails."""
    procs = []
    try:
        yield procs
    finally:
        for proc, _ in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def finish(proc):
    try:
        out, _ = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    return out.decode(errors="replace")


def outcome(i, proc, out, err_path):
    err = Path(err_path).read_text(errors="replace")
    return f"run {i}: status {proc.returncode}, printed {out!r}\n{err[-3000:]}"


@pytest.mark.parametrize(
    "road", ["fit", "forward", "run", "compile", "stream", "study", "events", "remote", "remote_stream", "serve"]
)
def test_the_process_ends_cleanly_while_daemon_threads_are_inside_calls(road, tmp_path, module_worker):  # noqa: F811
    cache = tmp_path / "cache"
    with children() as procs:
        for i in range(REPEATS):
            err_path = tmp_path / f"child-{i}.stderr"
            arg = {"fit": str(cache), "remote": module_worker.address, "remote_stream": module_worker.address,
                   "serve": str(err_path)}.get(road)
            procs.append((proc := start(road, arg, err_path, token=module_worker.token, tmpdir=tmp_path), err_path))
        ended = [(proc, finish(proc), err_path) for proc, err_path in procs]
    for i, (proc, out, err_path) in enumerate(ended):
        assert "ready" in out and proc.returncode == 0, outcome(i, proc, out, err_path)
    if road == "fit":
        # What the fits wrote while their processes ended reads back as what
        # fitting anew gives, or is not there.
        check = start("check_cache", str(cache), tmp_path / "check.stderr")
        out = finish(check)
        assert check.returncode == 0 and "cache ok" in out, outcome("check", check, out, tmp_path / "check.stderr")


@pytest.mark.parametrize("road", ["after_exit_thread", "after_exit_daemon"])
def test_calls_after_the_modules_exit_function_release_what_they_hold(road, tmp_path):
    """Exit functions registered before the module's import run after its
    own, and daemon threads run on, until the interpreter finalizes: their
    calls must give back what they hold as any other calls do."""
    err_path = tmp_path / "child.stderr"
    with children() as procs:
        procs.append((proc := start(road, None, err_path), err_path))
        out = finish(proc)
    assert proc.returncode == 0 and out.strip(), outcome(road, proc, out, err_path)
    assert json.loads(out.splitlines()[-1]) == {
        "right": True, "collector_on": True, "frozen": 0, "failed": [], "filters_alive": 0,
    }, outcome(road, proc, out, err_path)


def press_ctrl_c_until(proc, done):
    """SIGINT, as from Ctrl-C, again every half second until `done()`.
    CPython loses a signal that arrives just before its main thread blocks
    on a lock (the handler has run, the wait has not begun, and nothing
    wakes it), or that the kernel hands to another of its threads; a user
    would press again."""
    deadline = time.monotonic() + TIMEOUT
    while not done():
        assert time.monotonic() < deadline, "Ctrl-C never took"
        proc.send_signal(signal.SIGINT)
        pressed = time.monotonic()
        while not done() and time.monotonic() < pressed + 0.5:
            time.sleep(0.02)


def test_ctrl_c_twice_during_a_pool_of_fits_ends_on_sigint(tmp_path):
    """The first Ctrl-C ends the main thread, the second the exit's wait for
    the pool's threads: the interpreter then finalizes while they fit."""
    with children() as procs:
        for i in range(4):
            err_path = tmp_path / f"pool-{i}.stderr"
            procs.append((start("pool", None, err_path), err_path))
        for proc, err_path in procs:
            assert proc.stdout.readline() == b"ready\n", Path(err_path).read_text(errors="replace")
        for proc, err_path in procs:
            # The first has ended the main thread once its traceback is
            # printed, before the exit waits for the pool.
            press_ctrl_c_until(proc, lambda: proc.poll() is not None
                               or "KeyboardInterrupt" in Path(err_path).read_text(errors="replace"))
        for proc, err_path in procs:
            press_ctrl_c_until(proc, lambda: proc.poll() is not None)
        ended = [(proc, finish(proc), err_path) for proc, err_path in procs]
    for i, (proc, out, err_path) in enumerate(ended):
        assert proc.returncode == -signal.SIGINT, outcome(i, proc, out, err_path)
        assert "Fatal Python error" not in Path(err_path).read_text(errors="replace")
