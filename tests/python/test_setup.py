"""The set-up's choice of the interpreter it makes .venv with, run alone
(scripts/python_choice.sh) against a venv of the test's own: the checkout's
.venv is never touched."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from hang_bound import HANG

CHOICE = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "python_choice.sh"


def chosen_python(venv, path):
    """What the set-up would make `venv` with, PATH being `path`."""
    found = subprocess.run(["bash", "-c", 'set -euo pipefail; . "$0"; find_python "$1"', str(CHOICE), str(venv)],
                           env=dict(os.environ, PATH=path), capture_output=True, text=True, timeout=HANG)
    assert found.returncode == 0, f"no interpreter chosen:\n{found.stderr}"
    return found.stdout.strip()


@pytest.mark.parametrize("made", ["--symlinks", "--copies"])
def test_an_activated_venv_is_made_again_with_the_interpreter_it_came_from(tmp_path, made):
    # Activated, the venv's own python3.13 comes first on PATH; the set-up
    # deletes the venv before making it, so it must not take that one.
    venv = tmp_path / ".venv"
    subprocess.run([sys._base_executable, "-m", "venv", "--without-pip", made, str(venv)], check=True, timeout=HANG)
    python = chosen_python(venv, f"{venv / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}")
    inside = str(venv.resolve()) + os.sep
    assert not os.path.abspath(python).startswith(inside), python
    assert not os.path.realpath(python).startswith(inside), python
    # What the set-up does next then works.
    shutil.rmtree(venv)
    subprocess.run([python, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=HANG)
    assert subprocess.run([venv / "bin" / "python", "-c", "pass"], timeout=HANG).returncode == 0
