"""examples/demo.py runs to its end, and the worker it starts gets its token
where no other local user can read it: never on a command line, which every
user may read in /proc. Started from a folder others can write, it imports
nothing put there."""

import os
import pathlib
import secrets
import signal
import subprocess
import sys
import time

import pytest

from hang_bound import HANG

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo.py"
# Made for this run: the demo's worker listens on every interface.
TOKEN = "demo-" + secrets.token_hex(16)
WAIT = HANG  # scikit-learn loads in the demo, its worker and the worker's children

# The demo with its random token made one the test knows. Run from a file
# in the test's own directory, which only this user reads: the token on this
# script's own command line would be found there.
RUN_DEMO = f"""
import runpy, secrets
secrets.token_urlsafe = lambda nbytes=None: {TOKEN!r}
runpy.run_path({str(DEMO)!r}, run_name="__main__")
"""


def processes():
    """{pid: (parent pid, command line bytes)} of every process now running."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
            cmdline = pathlib.Path(f"/proc/{entry}/cmdline").read_bytes()
        except OSError:  # ended meanwhile
            continue
        found[int(entry)] = (int(stat.rsplit(")", 1)[1].split()[1]), cmdline)
    return found


def below(pid, table):
    """The processes of `table` started by `pid` or by one of them."""
    out, todo = set(), [pid]
    while todo:
        parent = todo.pop()
        for child, (ppid, _) in table.items():
            if ppid == parent and child not in out:
                out.add(child)
                todo.append(child)
    return out


# Modules another user could put in the folder the demo is started from:
# the interpreter's own start imports linecache for -c, the worker vela.
PLANTED = ("vela", "linecache")


def plant(folder, marks):
    """Modules in `folder` that, once imported, name themselves in `marks`."""
    folder.mkdir()
    for name in PLANTED:
        (folder / f"{name}.py").write_text(f"with open({str(marks)!r}, 'a') as f:\n    f.write({name!r} + '\\n')\n")
    return folder


def test_the_demo_keeps_its_token_off_command_lines_and_imports_nothing_from_its_folder(tmp_path):
    pytest.importorskip("sklearn")
    script = tmp_path / "run_demo.py"
    script.write_text(RUN_DEMO)
    marks = tmp_path / "imported"
    started_in = plant(tmp_path / "shared", marks)
    out = tmp_path / "out"
    token = TOKEN.encode()
    workers, lines_with_token, environs_with_token = set(), set(), set()
    with open(out, "wb") as stdout:
        # The worker's folders, named by its id (the host's name), go under
        # the test's own directory: none is one another user made first.
        demo = subprocess.Popen([sys.executable, str(script)], cwd=started_in, stdout=stdout,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                env=dict(os.environ, TMPDIR=str(tmp_path)))
    try:
        deadline = time.monotonic() + WAIT
        while demo.poll() is None:
            assert time.monotonic() < deadline, "the demo did not end in time:\n" + out.read_text()
            table = processes()
            lines_with_token |= {pid for pid, (_, line) in table.items() if token in line}
            ours = below(demo.pid, table)
            for pid in ours:
                if b"vela.Worker" in table[pid][1]:
                    workers.add(pid)
                    # What the worker starts does not inherit the token either
                    # (one forked but not yet executed still shows the worker's
                    # own start-up environment, and its command line).
                    for child in below(pid, table):
                        if table[child][1] == table[pid][1]:
                            continue
                        try:
                            if token in pathlib.Path(f"/proc/{child}/environ").read_bytes():
                                environs_with_token.add(child)
                        except OSError:
                            pass
            time.sleep(0.02)
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
        demo.wait(timeout=HANG)
    text = out.read_text()
    assert not marks.exists(), f"modules of the folder it was started in were imported: {marks.read_text()}"
    assert demo.returncode == 0, text
    assert workers, "the demo's worker was never seen running"
    assert not lines_with_token, "the token was on a command line"
    assert not environs_with_token, "the worker's children inherited the token"
    assert "predictions equal to the local ones: True" in text
    assert "Worker stopped with exit status 0" in text
