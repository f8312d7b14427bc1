import os
import platform
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vela
from hang_bound import HANG
from vela import _vela


def test_version():
    assert vela.__version__ == "0.2.5"
    assert _vela.__version__ == vela.__version__


def test_native_module_uses_stable_abi():
    assert Path(_vela.__file__).name.endswith(".abi3.so")


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not installed")
def test_only_module_init_is_exported():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", _vela.__file__],
        check=True, capture_output=True, text=True,
    ).stdout
    # Lines are "<addr> <type> <name>[@version]"; linker-provided markers
    # such as _end or __bss_start start with an underscore and are not ours.
    names = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}
    assert {n for n in names if n.startswith("PyInit")} == {"PyInit__vela"}
    assert {n for n in names if not n.startswith("_")} == {"PyInit__vela"}


def test_module_surface():
    assert _vela.__name__ == "vela._vela"
    assert _vela.__doc__ == ""
    assert isinstance(_vela.Graph, type)
    assert vela.Graph is _vela.Graph


def test_second_initialisation_gives_the_same_module():
    import importlib

    first = sys.modules.pop("vela._vela")
    try:
        again = importlib.import_module("vela._vela")
        assert again is first
    finally:
        sys.modules["vela._vela"] = first


def test_import_starts_no_thread():
    code = (
        "import os; before = len(os.listdir('/proc/self/task')); import vela; "
        "print(before, len(os.listdir('/proc/self/task')))"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    before, after = out.stdout.split()
    assert before == after


# Eight threads each hold memory of their own at once, then the allocator
# lists its arenas.
ARENAS = textwrap.dedent(
    """
    import ctypes, threading
    import vela

    libc = ctypes.CDLL(None)
    libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    all_hold = threading.Barrier(8)

    def hold():
        p = libc.malloc(1 << 16)
        all_hold.wait()
        libc.free(p)

    threads = [threading.Thread(target=hold) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    libc.malloc_stats()
    """
)


@pytest.mark.skipif(platform.libc_ver()[0] != "glibc", reason="counts glibc's arenas")
@pytest.mark.parametrize(
    "env, arenas",
    [
        ({}, 2),
        ({"MALLOC_ARENA_MAX": ""}, 2),
        ({"MALLOC_ARENA_MAX": "5"}, 5),
        ({"GLIBC_TUNABLES": "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=5"}, 5),
    ],
    ids=["unset", "empty", "variable", "tunable"],
)
def test_threads_share_a_few_arenas_unless_the_environment_chose_how_many(env, arenas):
    base = {k: v for k, v in os.environ.items() if k not in ("MALLOC_ARENA_MAX", "GLIBC_TUNABLES")}
    env = dict(base, **env, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", ARENAS], capture_output=True, text=True, env=env, timeout=HANG)
    assert out.returncode == 0, out.stderr
    assert len(re.findall(r"^Arena \d+:$", out.stderr, re.M)) == arenas, out.stderr


# Threads that make their first objects at once, in a process where nothing
# of the module was used yet: what one thread makes first while the others
# wait must not keep them waiting for good. A hang fails by the timeout.
FIRST_USE = textwrap.dedent(
    """
    import sys, threading
    import vela
    from pipeline_filters import Scale

    def use(what):
        if what == "study":
            space = [{"type": "float", "name": "x", "low": 0.0, "high": 1.0}]
            vela.Study("s", space, "random", 3, [("loss", "minimize")]).run(lambda p: {"loss": p["x"]})
        elif what == "worker":
            vela.Worker(port=0, tags=["t"])
        else:
            g = vela.Graph()
            g.node("scale", Scale())
            if what == "compile":
                g.compile()
            if what in ("fit", "forward"):
                g.fit([[1.0, 2.0], [3.0, 4.0]])
            if what == "forward":
                g.forward([[5.0, 6.0]])
                g.forward([[5.0, 6.0]], stream=True)

    what, n, hang = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    start = threading.Barrier(n, timeout=hang)
    failed = []

    def run():
        try:
            start.wait()
            use(what)
        except BaseException as e:
            failed.append(repr(e))

    threads = [threading.Thread(target=run) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(failed or "ok")
    """
)


@pytest.mark.parametrize("threads", [2, 4, 8])
@pytest.mark.parametrize("what", ["node", "compile", "fit", "forward", "study", "worker"])
def test_first_use_on_many_threads_at_once_ends(what, threads):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        out = subprocess.run(
            [sys.executable, "-c", FIRST_USE, what, str(threads), str(HANG)],
            capture_output=True, text=True, env=env, cwd=os.path.dirname(__file__), timeout=HANG,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{threads} threads making their first {what} at once still wait after {HANG} s")
    assert (out.returncode, out.stdout.strip()) == (0, "ok"), out.stdout + out.stderr


def test_refused_in_a_subinterpreter():
    _interpreters = pytest.importorskip("_interpreters")
    iid = _interpreters.create("legacy")
    try:
        err = _interpreters.run_string(iid, "import vela._vela")
    finally:
        _interpreters.destroy(iid)
    assert err is not None and err.type.__name__ == "ImportError"
