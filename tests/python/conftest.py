"""What every test of this suite shares: the math libraries' thread counts,
the run's own folder, each test's time limit, and tests run in a network
namespace of their own."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

# The results do not depend on how many threads the math libraries use, and
# OpenMP's threads spin while they wait: on a busy machine a fit with one
# per core stretches from seconds to many minutes. One each, unless the run
# chose otherwise; workers and their children inherit it.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS",
             "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

from hang_bound import HANG  # noqa: E402
from worker_support import (  # noqa: E402
    PRIVATE_NETWORK,
    RUN_DIR,
    in_private_network,
    private_network_prefix,
)

# A hung test fails under its own name (pytest-timeout) once it has run for
# this long: past any one wait of its own, which bounds a hang at HANG, and
# the clean-up behind that wait.
TIME_LIMIT = 2 * HANG
# A test run again in a network namespace of its own is given its own time
# limit there, and the new pytest's start besides.
PRIVATE_RUN_TIMEOUT = TIME_LIMIT + HANG // 2


# The reason that a run of one test gives (-rs) where it skipped it.
INNER_SKIP = re.compile(r"^SKIPPED \[\d+\] \S+?:\d+: (.*)$", re.MULTILINE)

# The folders this process made for the run, removed when it ends.
MADE = pytest.StashKey[list]()


@pytest.hookimpl(tryfirst=True)  # before pytest reads --basetemp
def pytest_configure(config):
    config.addinivalue_line(
        "markers", "private_network: the test serves a worker without a token, or names a worker its port before it "
        "binds, so it runs (driver and worker alike) in a network namespace of its own, which no other user "
        "reaches; skipped where none can be made")
    if not config.pluginmanager.hasplugin("timeout"):
        raise pytest.UsageError("these tests need pytest-timeout (requirements-dev.txt; bash scripts/setup.sh)")
    if config.option.timeout is None and "PYTEST_TIMEOUT" not in os.environ and not config.getini("timeout"):
        config.option.timeout = TIME_LIMIT
    # SIGALRM ends the test in its own thread and its fixtures still stop
    # what it started. The thread method would end the whole process
    # (pytest-xdist's worker too) and leave the servers and workers the test
    # started running; the calls of the module heed the signal as they heed
    # Ctrl-C.
    if config.option.timeout_method is None and not config.getini("timeout_method"):
        config.option.timeout_method = "signal"
    made = config.stash[MADE] = []
    if RUN_DIR not in os.environ:
        os.environ[RUN_DIR] = tempfile.mkdtemp(prefix="vela-tests-")
        made.append(os.environ[RUN_DIR])
    # pytest's own choice, /tmp/pytest-of-<user>, is a name any local user
    # may make first, which stops the run. pytest-xdist gives its workers
    # folders in the one given here; a test run again in a network
    # namespace gets one of its own beside it.
    if config.option.basetemp is None:
        config.option.basetemp = tempfile.mkdtemp(prefix="pytest-", dir=os.environ[RUN_DIR])
        made.append(config.option.basetemp)


def pytest_unconfigure(config):
    """The run's folders go when the run ends: with pytest-xdist, once every
    worker process has ended."""
    for path in config.stash.get(MADE, []):
        shutil.rmtree(path, ignore_errors=True)


def pytest_collection_modifyitems(config, items):
    """A test run again in a network namespace waits for that run, which has
    a time limit of its own: its limit here lies past that wait."""
    if in_private_network():
        return
    for item in items:
        if item.get_closest_marker("private_network") is not None:
            item.add_marker(pytest.mark.timeout(PRIVATE_RUN_TIMEOUT + HANG // 2))


def pytest_pyfunc_call(pyfuncitem):
    """A test marked private_network runs again in a pytest of its own inside
    a new network namespace; here it passes or fails as that run did."""
    if pyfuncitem.get_closest_marker("private_network") is None or in_private_network():
        return None
    prefix, reason = private_network_prefix()
    if prefix is None:
        pytest.skip(reason)
    env = dict(os.environ, **{PRIVATE_NETWORK: pyfuncitem.nodeid})
    # A session of its own: whatever the run started ends with it.
    proc = subprocess.Popen(
        [*prefix, sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", pyfuncitem.nodeid],
        cwd=pyfuncitem.config.rootpath, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=PRIVATE_RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        pytest.fail(f"the run in a network namespace of its own did not end in time:\n{out}")
    except BaseException:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    # Skipped there (its worker would refuse its folders, say): skipped
    # here, saying why.
    if proc.returncode == 0 and " passed" not in out and (skipped := INNER_SKIP.search(out)):
        pytest.skip(f"in a network namespace of its own: {skipped[1]}")
    if proc.returncode != 0 or " passed" not in out:
        pytest.fail(f"in a network namespace of its own (exit {proc.returncode}):\n{out}")
    return True
