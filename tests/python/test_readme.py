"""The README as a newcomer reads it: its Python examples run as shown, none
puts a worker's token on a command line, and what it says of the worker's
temporary directories and builds, and of the test suite's own folders, is
so."""

import getpass
import importlib.metadata
import io
import json
import os
import pathlib
import re
import secrets
import stat
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import urllib.request
import zipfile

import pytest

from test_worker_dirs import private_tmp  # noqa: F401
from test_worker_env import FILTER, chain, foreign_package, module_from, run_job  # noqa: F401
from worker_support import HANG, RUN_DIR, ServedWorker, jobs_tmp, served_worker, ws_connect  # noqa: F401

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
WAIT = HANG


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```", README.read_text(), re.S | re.M)


def test_every_python_block_runs_as_shown(tmp_path):
    # Run as a reader would: the worker's block in a process of its own, the
    # others one after another in one script. Only the placeholders of the
    # worker's place change: it binds a port the system gives it, and the
    # driver reaches that port on this machine. The cache goes to the
    # reader's home, here one of the test's.
    blocks = python_blocks()
    [serve] = [b for b in blocks if ".serve()" in b]
    script = "\n".join(b for b in blocks if b is not serve)
    assert "port=8080" in serve and "ws://worker-host:8080" in script
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    # The worker's folders, named by its id (the host's name), go under the
    # test's own directory: none is one another user made first.
    env = dict(os.environ, HOME=str(home), VELA_TOKEN=secrets.token_urlsafe(16), VELA_LOG="info",
               TMPDIR=str(tmp_path), PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    (tmp_path / "serve.py").write_text(serve.replace("port=8080", "port=0"))
    err = tmp_path / "worker.stderr"
    with open(err, "wb") as f:
        proc = subprocess.Popen([sys.executable, "serve.py"], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=f)
    worker = ServedWorker(proc, 0, env["VELA_TOKEN"], err)
    try:
        worker.wait_ready()
        (tmp_path / "driver.py").write_text(script.replace("ws://worker-host:8080", worker.address))
        run = subprocess.run([sys.executable, "driver.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                             timeout=WAIT)
        assert run.returncode == 0, run.stderr + worker.stderr()
        lines = run.stdout.splitlines()
        # What the comments say the prints show.
        assert lines[0] == lines[1] and len(eval(lines[0])) == 3, lines  # whole and in chunks alike
        assert "50 1.0" in lines
        assert lines[-1].startswith("{'id': 'trial_00")
        # The fit and the forward ran on the worker.
        assert worker.stderr().count("Plan completed successfully") == 2, worker.stderr()
        # shutdown_workers() ended the worker.
        assert worker.wait_exit() == 0, worker.stderr()
    finally:
        worker.kill()
    assert (home / ".cache" / "vela").is_dir()


def test_no_example_puts_a_token_on_a_command_line():
    # Every local user may read every process's command line: a token is
    # read from the environment (or a file) in the examples, never written
    # into them, where a reader would copy it onto one.
    text = README.read_text()
    given = re.findall(r"token=([^,)]*)", text)
    assert given and set(given) == {'os.environ["VELA_TOKEN"]'}, given
    for command in re.findall(r"python[0-9.]* -c ('[^']*'|\"[^\"]*\")", text):
        assert "os.environ" in command or "token" not in command, command


# ---------------------------------------------------------------- TMPDIR

# A source distribution of "acme-widget-tools" 1.2.3 (the distribution of
# foreign_package) whose build backend, in the distribution itself, writes
# where it was built and the temporary directory it saw into $VELA_TEST_MARKS.
BACKEND = textwrap.dedent(
    """
    import json, os, tempfile, zipfile

    DIST = "acme_widget_tools-1.2.3"
    FILES = {
        "velatest_widgets/__init__.py": b"VALUE = 1\\n",
        DIST + ".dist-info/METADATA": b"Metadata-Version: 2.1\\nName: acme-widget-tools\\nVersion: 1.2.3\\n",
        DIST + ".dist-info/WHEEL": b"Wheel-Version: 1.0\\nGenerator: test\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n",
    }

    def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
        mark = os.path.join(os.environ["VELA_TEST_MARKS"], f"build-{os.getpid()}.json")
        with open(mark, "w") as f:
            json.dump({"cwd": os.getcwd(), "tmp": tempfile.gettempdir()}, f)
        name = DIST + "-py3-none-any.whl"
        record = "".join(f"{path},,\\n" for path in [*FILES, DIST + ".dist-info/RECORD"])
        with zipfile.ZipFile(os.path.join(wheel_directory, name), "w") as z:
            for path, data in FILES.items():
                z.writestr(path, data)
            z.writestr(DIST + ".dist-info/RECORD", record)
        return name
    """
)
PYPROJECT = '[build-system]\nrequires = []\nbuild-backend = "backend"\nbackend-path = ["."]\n'


def source_distribution(folder):
    folder.mkdir()
    with tarfile.open(folder / "acme_widget_tools-1.2.3.tar.gz", "w:gz") as tar:
        for name, text in [("pyproject.toml", PYPROJECT), ("backend.py", BACKEND),
                           ("PKG-INFO", "Metadata-Version: 2.1\nName: acme-widget-tools\nVersion: 1.2.3\n")]:
            data = text.encode()
            info = tarfile.TarInfo(f"acme_widget_tools-1.2.3/{name}")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


def installed_wheel(name, folder):
    """A wheel of the installed pure-Python distribution `name`, made from
    its installed files: pip, with no index, finds it in `folder`."""
    dist = importlib.metadata.distribution(name)
    with zipfile.ZipFile(folder / f"{name}-{dist.version}-py3-none-any.whl", "w") as wheel:
        for f in dist.files:
            if f.parts[0] != ".." and "__pycache__" not in f.parts:
                wheel.write(dist.locate_file(f), str(f))


def builds(marks):
    return {p.name: json.loads(p.read_text()) for p in marks.glob("build-*.json")}


JOB = "tmpdir-job"
JOB_MAIN = "import json, os, tempfile\n" \
           "print(json.dumps([os.getcwd(), tempfile.gettempdir(), os.environ.get('PYTHONPATH')]))\n"


def test_a_worker_given_a_tmpdir_of_its_own(served_worker, private_tmp, tmp_path, monkeypatch, foreign_package):
    # The worker sees `tmp` as /tmp; its TMPDIR is /tmp/own, a directory of
    # its user's alone. pip finds the distribution only as a source
    # distribution, so each environment build builds it.
    tmp, through = private_tmp
    own, marks = tmp / "own", tmp / "marks"
    own.mkdir(mode=0o700)
    marks.mkdir()
    source_distribution(tmp / "sources")
    # What a job's new environment is given first, pinned at this version.
    installed_wheel("cloudpickle", tmp / "sources")
    w = served_worker(through=through, env={
        "TMPDIR": "/tmp/own", "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": "/tmp/sources", "PIP_CONFIG_FILE": "/dev/null",
        "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_CACHE_DIR": "1", "VELA_TEST_MARKS": "/tmp/marks"})

    # A plan that needs the distribution: its environment and its build
    # follow TMPDIR, and so does an upload.
    mod = module_from(tmp_path, monkeypatch, "tmpdir_filters", "import velatest_widgets\n" + FILTER)
    g = chain(mod.F())
    g.fit([[1.0]])
    g.add_worker(w.address, token=w.token)
    assert g.forward([[2.0]]) == [[2.0]], w.stderr()
    assert (own / f"vela-envs-{w.worker_id}").is_dir() and not (tmp / f"vela-envs-{w.worker_id}").exists()
    plan_builds = builds(marks)
    assert plan_builds, "pip built no source distribution for the plan:\n" + w.stderr()
    request = urllib.request.Request(w.url("/upload"), data=b'{"type": "Json", "data": 1}', method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=WAIT) as answer:
        assert answer.status == 200
    assert os.listdir(own / f"vela-uploads-{w.worker_id}") and not (tmp / f"vela-uploads-{w.worker_id}").exists()

    # A job that needs it: its environment, and the directory it runs in,
    # stay under /tmp, whose places are fixed; its build follows TMPDIR, and
    # the job gets the worker's TMPDIR.
    with ws_connect(w.ws_url) as ws:
        msg = run_job(ws, JOB, "acme-widget-tools==1.2.3", code=JOB_MAIN)
    assert msg["success"], msg["output"]
    where = f"/tmp/vela-work/job-{JOB}"
    assert json.loads(msg["output"]) == [where, "/tmp/own", where]
    assert (tmp / "vela-envs" / f"env-{JOB}").is_dir() and not (own / "vela-envs").exists()
    job_builds = builds(marks).keys() - plan_builds.keys()
    assert job_builds, "pip built no source distribution for the job:\n" + w.stderr()

    for build in builds(marks).values():
        assert build["tmp"] == "/tmp/own" and build["cwd"].startswith("/tmp/own/"), build


# ---------------------------------------------------------------- the suite's own folders


def readme_tests_paragraph():
    return next(p for p in README.read_text().split("\n- ") if p.startswith("`tests/cpp/<component>/`"))


def test_this_run_keeps_its_folders_where_the_readme_says(tmp_path, request):
    said = readme_tests_paragraph()
    assert "in a folder of the run's own, `vela-tests-<random>` under the temporary directory" in said
    assert "made afresh with mode 0700" in said and "It never uses pytest's shared `/tmp/pytest-of-<user>`" in said
    run = pathlib.Path(os.environ[RUN_DIR])
    assert run.parent == pathlib.Path(tempfile.gettempdir()) and run.name.startswith("vela-tests-")
    st = run.lstat()
    assert stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and stat.S_IMODE(st.st_mode) == 0o700
    assert "and that `/tmp` of the job workers) in a folder of the run's own" in said
    assert pathlib.Path(jobs_tmp()).parent == run
    if not any(a.startswith("--basetemp") for a in request.config.invocation_params.args):
        assert run in tmp_path.parents


@pytest.mark.parametrize("processes", [[], ["-n", "2"]], ids=["alone", "pytest-xdist"])
def test_a_run_leaves_nothing_in_the_temporary_directory_and_takes_no_name_another_user_made(tmp_path,
                                                                                                   processes):
    # A run of a test that uses tmp_path, started as a reader would, with a
    # temporary directory of this test's own: pytest's shared folder there,
    # which pytest would keep, is another user's (as root: made by nobody).
    own = tmp_path / "tmp"
    own.mkdir()
    planted = own / f"pytest-of-{getpass.getuser()}"
    if os.geteuid() == 0:
        planted.mkdir(mode=0o755)
        os.chown(planted, 65534, 65534)
    env = {k: v for k, v in os.environ.items() if k != RUN_DIR}
    env["TMPDIR"] = str(own)
    inner = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *processes,
         "tests/python/test_binding.py", "-k", "nul and local"],
        cwd=ROOT, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)
    assert inner.returncode == 0 and re.search(r"^2 passed", inner.stdout, re.M), inner.stdout + inner.stderr
    assert sorted(p.name for p in own.iterdir()) == ([planted.name] if os.geteuid() == 0 else [])
