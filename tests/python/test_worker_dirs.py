"""The worker's own directories in the shared temporary directory are used
only as found: its user's and writable by nobody else. Another local user
who could write one (made open to all, as a umask of 0 leaves it, or by an
administrator) could have planted an environment or a job's files there.

The worker runs as root with a /tmp of its own (a mount namespace over a
directory of the test), so that the real directories, which other runs on
this machine use, are never touched. The workers that the tests, benches
and fuzzers serve keep their folders where no other user can make them.
"""

import contextlib
import hashlib
import importlib.util
import json
import os
import pathlib
import secrets
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

import pytest

import vela

from test_worker_serve import serve  # noqa: F401
from worker_support import HANG, fresh_id, module_workers, private_tmp_command, served_worker, ws_connect  # noqa: F401

WAIT = HANG
PIPELINE = "planted-pipeline"
JOB_ID = "planted-job"
OPEN = ("is writable by group or others, so what it holds may be another user's: remove it, "
        "and it is made afresh")


@pytest.fixture
def private_tmp(tmp_path):
    """(directory, command): the directory that a worker started through the
    command sees as /tmp; skips where that is not permitted."""
    if os.geteuid() != 0:
        pytest.skip("planting as another user, and a mount namespace, need root")
    fake = tmp_path / "tmp"
    fake.mkdir()
    fake.chmod(0o1777)
    through = private_tmp_command(fake)
    try:
        probe = subprocess.run([*through, "true"], capture_output=True, timeout=HANG)
    except FileNotFoundError:
        pytest.skip("no unshare here")
    if probe.returncode != 0:
        pytest.skip("no mount namespace here: " + probe.stderr.decode(errors="replace"))
    return fake, through


def environment(envs, python, mode=0o700, owner=None):
    """`envs` holding the environment of PIPELINE with a lockfile that
    matches a job without requirements, whose interpreter is `python`: a
    script (str) or a link to a program (pathlib.Path)."""
    env = envs / f"env-{PIPELINE}"
    (env / "bin").mkdir(parents=True)
    if isinstance(python, str):
        (env / "bin" / "python").write_text(python)
        (env / "bin" / "python").chmod(0o755)
    else:
        (env / "bin" / "python").symlink_to(python)
    (env / "lockfile.json").write_text(json.dumps({
        "packages": {}, "requirements_hash": hashlib.sha256(b"").hexdigest(), "env_type": "venv",
        "python_version": "3.11"}))
    envs.chmod(mode)
    if owner is not None:
        os.chown(envs, owner, owner)


def run_job(worker):
    """The JobResult of a job of PIPELINE whose main.py marks that it ran."""
    job = {"job_id": JOB_ID, "pipeline_id": PIPELINE, "investigation_id": "i",
           "files": [{"path": "main.py", "content": "open('/tmp/marks/job', 'w').close()\nprint(1)\n"}],
           "requirements": "", "entry_point": "main.py", "input_data": None, "params": {}}
    with ws_connect(worker.ws_url) as ws:
        ws.send(json.dumps({"type": "AssignPythonJob", "job": job}))
        while (msg := json.loads(ws.recv(timeout=WAIT)))["type"] != "JobResult":
            pass
    return msg


PLANTED_PYTHON = "#!/bin/sh\ntouch /tmp/marks/planted-python\n"


@pytest.mark.parametrize("case", ["ours, private", "environments open to all", "environments of another user",
                                  "work directory open to all"])
def test_a_job_runs_nothing_planted_in_the_workers_directories(served_worker, private_tmp, case):
    tmp, through = private_tmp
    marks, victim = tmp / "marks", tmp / "victim"
    marks.mkdir()
    marks.chmod(0o777)
    victim.write_text("untouched")
    envs, work = tmp / "vela-envs", tmp / "vela-work"
    if case == "environments open to all":
        environment(envs, PLANTED_PYTHON, 0o777)
        fault = f"Environment setup failed: environment directory refused: directory /tmp/vela-envs {OPEN}"
    elif case == "environments of another user":
        environment(envs, PLANTED_PYTHON, 0o755, 65534)
        fault = "Environment setup failed: environment directory refused: directory /tmp/vela-envs is owned by " \
                "another user"
    else:
        environment(envs, pathlib.Path(sys.executable))
        fault = None
    if case == "work directory open to all":
        (work / f"job-{JOB_ID}").mkdir(parents=True)
        (work / f"job-{JOB_ID}" / "main.py").symlink_to("/tmp/victim")
        work.chmod(0o777)
        fault = f"directory /tmp/vela-work {OPEN}"

    w = served_worker(through=through, env={"TMPDIR": "/tmp"})
    result = run_job(w)
    assert sorted(os.listdir(marks)) == ([] if fault else ["job"]), result
    assert victim.read_text() == "untouched"
    if fault is None:
        assert (result["success"], result["output"]) == (True, "1\n")
        return
    assert result["success"] is False
    assert fault in result["output"]
    # Left as found, for whoever runs the worker to remove.
    assert (tmp / ("vela-work" if "work" in case else "vela-envs")).stat().st_mode & 0o7777 == \
        (0o755 if "another" in case else 0o777)


def test_uploads_go_to_no_directory_open_to_others(served_worker, private_tmp):
    tmp, through = private_tmp
    worker_id = fresh_id()
    uploads = tmp / f"vela-uploads-{worker_id}"
    uploads.mkdir()
    (uploads / "planted").write_text("theirs")
    uploads.chmod(0o777)
    w = served_worker(through=through, env={"TMPDIR": "/tmp"}, worker_id=worker_id)
    request = urllib.request.Request(w.url("/upload"), data=b'{"type": "Json", "data": 1}', method="POST",
                                     headers={"Content-Type": "application/json"})
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=WAIT)
    assert refused.value.code == 500
    assert os.listdir(uploads) == ["planted"]
    assert uploads.stat().st_mode & 0o7777 == 0o777
    assert f"Upload directory refused: directory /tmp/vela-uploads-{worker_id} {OPEN}" in w.stderr()


@pytest.mark.parametrize("refused", ["of another user", "open to all"])
def test_an_input_by_reference_is_read_whatever_becomes_of_the_upload_directory(served_worker, private_tmp, refused):
    # The upload directory's refusal is for what goes there (uploads, large
    # results): an input in the driver's local data store is read from there.
    from remote_filters import AddOne

    tmp, through = private_tmp
    worker_id = "w-ref-" + secrets.token_hex(4)
    uploads = tmp / f"vela-uploads-{worker_id}"
    uploads.mkdir()
    if refused == "open to all":
        uploads.chmod(0o777)
    else:
        os.chown(uploads, 65534, 65534)
    x = [[1.0, 2.0], [3.0, 4.5]]
    g = vela.Graph()
    g.node(AddOne())
    g.fit(x)
    expected = g.forward(x)
    # Outside /tmp, which the worker sees as its own.
    store = pathlib.Path(tempfile.mkdtemp(prefix="vela-test-store-", dir="/var/tmp"))
    try:
        g.set_data_store("local", path=str(store / "store"))
        w = served_worker(token="", worker_id=worker_id, through=through, env={"TMPDIR": "/tmp"})
        g.add_worker(w.address, token=w.token)
        assert g.forward(x) == expected
        assert len(os.listdir(store / "store")) == 1, "the input went by reference"
    finally:
        shutil.rmtree(store)
    assert f"Upload directory refused: directory /tmp/vela-uploads-{worker_id}" in w.stderr()
    assert os.listdir(uploads) == []


def test_a_nested_worker_id_makes_nothing_through_another_users_link(served_worker, private_tmp):
    # "team-x/w1" puts the worker's directories in "vela-uploads-team-x" and
    # "vela-envs-team-x": another user's links there lead into a directory
    # of theirs, where nothing of the worker's may be made.
    tmp, through = private_tmp
    team = "team-" + secrets.token_hex(4)
    theirs = tmp / "theirs"
    theirs.mkdir()
    os.chown(theirs, 65534, 65534)
    for kind in ("uploads", "envs"):
        link = tmp / f"vela-{kind}-{team}"
        link.symlink_to("/tmp/theirs")
        os.lchown(link, 65534, 65534)
    w = served_worker(token="", worker_id=f"{team}/w1", through=through, env={"TMPDIR": "/tmp"})
    request = urllib.request.Request(f"{w.http_base}/upload?token={w.token}", data=b'{"type": "Json", "data": 1}',
                                     method="POST", headers={"Content-Type": "application/json"})
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=WAIT)
    assert refused.value.code == 500
    assert os.listdir(theirs) == []
    assert f"Upload directory refused: link /tmp/vela-uploads-{team}, above /tmp/vela-uploads-{team}/w1, is owned " \
        "by another user" in w.stderr()


# ---------------------------------------------------------------- the folders of the tests' own workers

ROOT = pathlib.Path(__file__).resolve().parents[2]


def loaded(path):
    """The module of the script at `path`, loaded by path, its folder first
    on the search path while it loads, as when it runs: it imports its
    neighbours (a bench, python_timing)."""
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    sys.path.insert(0, str(path.parent))
    try:
        spec.loader.exec_module(module)
    finally:
        sys.path.remove(str(path.parent))
    return module


@contextlib.contextmanager
def from_fixture(request, name):
    w = request.getfixturevalue(name)()
    yield w.proc.pid, w.port, w.token


@contextlib.contextmanager
def from_serve(request):
    w = request.getfixturevalue("serve")("import vela; vela.Worker(port={port}, token={token}).serve()").wait_ready()
    yield w.proc.pid, w.port, w.token


@contextlib.contextmanager
def from_bench(request):
    with loaded(ROOT / "bench" / "served_worker.py").served_worker_process() as (port, proc, token):
        yield proc.pid, port, token


@contextlib.contextmanager
def from_fuzz(request):
    fuzz = loaded(ROOT / "fuzz" / "ws_frames_fuzz.py")
    w = fuzz.Worker(sys.executable)
    try:
        yield w.proc.pid, w.port, fuzz.TOKEN
    finally:
        w.stop()


def others_can_make_names_in(path):
    """Whether another user could make, rename or replace an entry of the
    directory `path`, or of one above it."""
    for d in (path, *path.parents):
        st = d.lstat()
        if st.st_uid not in (0, os.geteuid()):
            return True
        if st.st_mode & 0o022 and not (d != path and st.st_mode & 0o1000):
            return True
    return False


# Every way the tests, benches and fuzzers serve a worker: each gives a
# context whose value is (process id, port, token).
SERVED_WAYS = [pytest.param(started, id=name) for name, started in [
    ("served_worker", lambda request: from_fixture(request, "served_worker")),
    ("module_workers", lambda request: from_fixture(request, "module_workers")),
    ("serve", from_serve),
    ("bench", from_bench),
    ("fuzz", from_fuzz),
]]


@pytest.mark.parametrize("started", SERVED_WAYS)
def test_the_served_workers_folders_lie_where_no_other_user_makes_them(request, started):
    # Every local user reads the worker's command line, where its id may
    # stand, and lists /tmp: the folders that id names are in a directory
    # that no other user can write.
    with started(request) as (pid, port, token):
        command = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
        upload = urllib.request.Request(f"http://127.0.0.1:{port}/upload?token={token}", method="POST",
                                        data=b'{"type": "Json", "data": 1}',
                                        headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(upload, timeout=WAIT) as answer:
            uploads = pathlib.Path(json.loads(answer.read())["path"]).parent
        assert uploads.name.startswith("vela-uploads-")
        assert not others_can_make_names_in(uploads.parent), uploads
    assert token.encode() not in command
