import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vela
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


def test_refused_in_a_subinterpreter():
    _interpreters = pytest.importorskip("_interpreters")
    iid = _interpreters.create("legacy")
    try:
        err = _interpreters.run_string(iid, "import vela._vela")
    finally:
        _interpreters.destroy(iid)
    assert err is not None and err.type.__name__ == "ImportError"
