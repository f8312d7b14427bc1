import shutil
import subprocess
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
