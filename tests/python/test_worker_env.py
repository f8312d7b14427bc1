"""How a plan's Python environment is chosen: the driver ships the installed
distributions its filters' modules use, pinned at their versions; a worker
that has them runs the plan in its own interpreter, builds an environment at
most once per requirement set otherwise, without holding up other work, and
tells what it did on its standard error."""

import contextlib
import importlib
import json
import os
import pathlib
import secrets
import shutil
import signal
import sys
import threading
import time
import urllib.request
import uuid
from importlib.metadata import version

import pytest

import vela
from env_filters import Classifier, Projection, Scaler
from late_import_filters import LateScaler
from remote_filters import AddOne, ChildEnviron
from worker_support import (  # noqa: F401
    HANG,
    coordinator_stub,
    descendants,
    job_envs,
    plan_result,
    remove_job_env,
    served_worker,
    stub_worker,
    tensor,
    unused_port,
    ws_connect,
)

X = [[1.0, 2.0, 0.5], [3.0, 5.0, 1.5], [4.0, 1.0, 2.5], [0.0, 2.0, 3.0], [2.0, 2.0, 2.0], [5.0, 0.0, 1.0]]
Y = [0.0, 1.0, 1.0, 0.0, 1.0, 0.0]
WAIT = HANG  # an environment build runs venv and pip


@pytest.fixture
def foreign_package(tmp_path, monkeypatch):
    """A distribution "acme-widget-tools" 1.2.3 installed for this process
    only, whose import name is another: `velatest_widgets`."""
    site = tmp_path / "site-packages"
    (site / "velatest_widgets").mkdir(parents=True)
    (site / "velatest_widgets" / "__init__.py").write_text("VALUE = 1\n")
    info = site / "acme_widget_tools-1.2.3.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: acme-widget-tools\nVersion: 1.2.3\n")
    (info / "RECORD").write_text("velatest_widgets/__init__.py,,\nacme_widget_tools-1.2.3.dist-info/METADATA,,\n")
    monkeypatch.syspath_prepend(str(site))
    yield
    import sys

    sys.modules.pop("velatest_widgets", None)


def module_from(tmp_path, monkeypatch, name, text):
    (tmp_path / "mods").mkdir(exist_ok=True)
    (tmp_path / "mods" / f"{name}.py").write_text(text)
    monkeypatch.syspath_prepend(str(tmp_path / "mods"))
    return importlib.import_module(name)


FILTER = "\nclass F:\n    _kind = 'stateless'\n    def fit(self, x, y):\n        return None\n" \
         "    def forward(self, x, state):\n        return x\n"


def shipped_requirements(stub, *filters):
    stub.frames = [(1, plan_result(tensor([1.0], [1, 1])).encode())]
    g = vela.Graph()
    for f in filters:
        g.node(f)
    g.add_worker(stub.address, token=stub.token)
    g.fit([[1.0]])
    (_, _, text), = stub.sent("WS")
    return [f["requirements"] for f in json.loads(text)["plan"]["filters"]]


@pytest.mark.parametrize("case, text, expected", [
    ("distributions pinned", "import numpy as np\nfrom sklearn.preprocessing import StandardScaler\n",
     lambda: ["numpy==" + version("numpy"), "scikit-learn==" + version("scikit-learn")]),
    ("import name unlike the distribution's", "import velatest_widgets\n", lambda: ["acme-widget-tools==1.2.3"]),
    ("own helpers and this system only", "import {helper}\nimport vela\nfrom vela import Graph\n", lambda: []),
])
def test_requirements_are_pinned_distributions(stub_worker, tmp_path, monkeypatch, foreign_package,
                                                case, text, expected):
    helper = f"helper_{abs(hash(case))}"
    module_from(tmp_path, monkeypatch, helper, "X = 1\n")
    mod = module_from(tmp_path, monkeypatch, f"filters_{abs(hash(case))}", text.format(helper=helper) + FILTER)
    assert shipped_requirements(stub_worker, mod.F()) == [expected()]


def worker_env(tmp_path, **extra):
    # Environments under the test's own directory; pip never reaches an index.
    return {"TMPDIR": str(tmp_path), "PIP_NO_INDEX": "1", "PIP_CONFIG_FILE": "/dev/null",
            "PIP_DISABLE_PIP_VERSION_CHECK": "1", **extra}


def chain(*filters):
    g = vela.Graph()
    ids = [g.node(f) for f in filters]
    for a, b in zip(ids, ids[1:]):
        g.edge(a, b)
    return g


def test_a_worker_that_has_the_pins_builds_nothing(served_worker, tmp_path):
    w = served_worker(token="", env=worker_env(tmp_path))
    local = chain(Scaler(), Projection(), Classifier())
    local.fit(X, Y)
    expected = local.forward(X)

    remote = chain(Scaler(), Projection(), Classifier())
    remote.add_worker(w.address, token=w.token)
    remote.fit(X, Y)
    assert remote.forward(X) == expected
    # numpy at the top, scikit-learn inside fit: the worker's own has both.
    late = chain(LateScaler())
    late.add_worker(w.address, token=w.token)
    late.fit(X, Y)
    assert late.forward(X) == _local_late()

    assert list((tmp_path / f"vela-envs-{w.worker_id}").iterdir()) == []
    log = w.stderr()
    assert "are met by the worker's own interpreter" in log
    assert "Creating new env" not in log and "Failed to create venv" not in log
    # Lines with time, level and target; the token appears in none of them.
    assert any(" INFO vela::worker::worker: " in line and line[:4].isdigit() for line in log.splitlines())
    assert w.token not in log


def _local_late():
    g = chain(LateScaler())
    g.fit(X, Y)
    return g.forward(X)


def test_a_requirement_set_the_worker_cannot_install_is_built_once(served_worker, tmp_path, monkeypatch,
                                                                   foreign_package, held_links):
    # pip, which finds the package nowhere, is held while it looks.
    url, asked, release = held_links
    w = served_worker(env=worker_env(tmp_path, PIP_FIND_LINKS=url))
    mod = module_from(tmp_path, monkeypatch, "widget_filters", "import velatest_widgets\n" + FILTER)

    def graph():
        g = chain(mod.F())
        g.fit([[1.0]])
        g.add_worker(w.address, token=w.token)
        return g

    # Two plans with the same new set at once.
    results = []
    plans = [threading.Thread(target=lambda: results.append(graph().forward([[2.0]])), daemon=True)
             for _ in range(2)]
    for t in plans:
        t.start()
    try:
        assert asked.wait(WAIT), w.stderr()
        # The build holds no lock that others need: answered while it is held.
        with ws_connect(w.ws_url) as ws:
            ws.send('{"type":"Ping"}')
            assert json.loads(ws.recv(timeout=WAIT)) == {"type": "Pong"}
        for route in ("/health", "/info"):
            with urllib.request.urlopen(w.http_base + route, timeout=WAIT) as r:
                assert r.status == 200
        assert "Failed to create venv" not in w.stderr()
    finally:
        release.set()
    for t in plans:
        t.join(WAIT)
    assert results == [[[2.0]], [[2.0]]]

    # The failed set is remembered: the next plan falls back without pip.
    assert graph().forward([[3.0]]) == [[3.0]]
    log = w.stderr()
    assert log.count("Creating new env") == 1
    warnings = [line for line in log.splitlines() if " WARN " in line]
    assert len(warnings) == 1 and "Failed to create venv, falling back to system python: pip install failed:" \
        in warnings[0] and "acme-widget-tools==1.2.3" in warnings[0]


def hidden_cloudpickle_path(tmp_path):
    """A search path whose "python3" is this interpreter without its site
    packages: a job's environment is then built without asking an index for
    the worker's cloudpickle, which no job here needs."""
    shims = tmp_path / "no-site"
    shims.mkdir(exist_ok=True)
    (shims / "python3").write_text(f'#!/bin/sh\nexec "{sys.executable}" -S "$@"\n')
    (shims / "python3").chmod(0o755)
    return os.pathsep.join([str(shims), os.environ.get("PATH", "")])


@pytest.mark.parametrize("case, requirements, error", [
    ("a build that succeeds", "", None),
    # pip finds no index: the build fails with pip's own words.
    ("a build that fails", "acme-widget-tools==1.2.3", "Could not find a version that satisfies the requirement "
                                                       "acme-widget-tools==1.2.3"),
])
def test_jobs_of_one_new_pipeline_sent_together_share_its_build(served_worker, tmp_path, case, requirements, error):
    pipeline = f"together-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    w = served_worker(env=worker_env(tmp_path, PATH=hidden_cloudpickle_path(tmp_path)), jobs=True)
    results = {}

    def job(k):
        job_id = f"{pipeline}-{k}"
        with ws_connect(w.ws_url) as ws:
            results[job_id] = run_job(ws, job_id, requirements, pipeline_id=pipeline, code=f"print({job_id!r})")

    try:
        jobs = [threading.Thread(target=job, args=(k,), daemon=True) for k in range(4)]
        for t in jobs:
            t.start()
        for t in jobs:
            t.join(2 * WAIT)
        assert len(results) == 4, w.stderr()
        for job_id, msg in results.items():
            if error is None:
                assert (msg["success"], msg["output"]) == (True, job_id + "\n"), msg
            else:
                assert msg["success"] is False
                assert msg["output"].startswith("Environment setup failed: pip install failed:"), msg["output"]
                assert error in msg["output"], msg["output"]
        assert w.stderr().count(f"Creating new env for pipeline {pipeline}") == 1
    finally:
        w.kill()
        remove_job_env(pipeline)


def wheelhouse(tmp_path):
    """A folder of small wheels pip installs from without an index:
    "velatiny" and "velaextra" 1.0, one module each."""
    wheels = tmp_path / "wheels"
    wheels.mkdir(exist_ok=True)
    for name in ("velatiny", "velaextra"):
        (wheels / f"{name}-1.0-py3-none-any.whl").write_bytes(wheel(name, "1.0", {f"{name}.py": "VERSION = '1.0'\n"}))
    return wheels


def job_worker_env(tmp_path):
    return worker_env(tmp_path, PATH=hidden_cloudpickle_path(tmp_path), PIP_FIND_LINKS=str(wheelhouse(tmp_path)))


def test_a_failed_update_leaves_no_environment_that_claims_what_it_lost(served_worker, tmp_path):
    pipeline = f"update-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    w = served_worker(env=job_worker_env(tmp_path), jobs=True)
    # The second job's update removes velatiny, then finds no velamissing.
    steps = [("velatiny==1.0", "1.0\n"), ("velamissing==1.0", None), ("velatiny==1.0", "1.0\n")]
    try:
        with ws_connect(w.ws_url) as ws:
            for k, (requirements, output) in enumerate(steps):
                msg = run_job(ws, f"{pipeline}-{k}", requirements, pipeline_id=pipeline,
                              code="import velatiny; print(velatiny.VERSION)")
                if output is None:
                    assert msg["success"] is False
                    assert msg["output"].startswith("Environment setup failed: pip install failed:"), msg["output"]
                    assert "velamissing==1.0" in msg["output"], msg["output"]
                else:
                    assert (msg["success"], msg["output"]) == (True, output), (k, msg)
        log = w.stderr()
        assert f"Reusing env for pipeline {pipeline}" not in log
        assert log.count(f"Creating new env for pipeline {pipeline}") == 2
    finally:
        w.kill()
        remove_job_env(pipeline)


def test_jobs_of_one_new_pipeline_sent_to_two_workers_together_all_run(served_worker, tmp_path):
    """Workers of one user on one machine share the jobs' environments: the
    environment of a pipeline is built once, by one of them, whatever each
    asks of it; the other waits, then reuses or updates it."""
    env = job_worker_env(tmp_path)
    workers = [served_worker(env=env, jobs=True) for _ in range(2)]
    # The requirements each worker's jobs have, round by round.
    rounds = [("", ""), ("velatiny==1.0", "velaextra==1.0")] * 2
    pipelines = []
    try:
        for r, requirements in enumerate(rounds):
            pipeline = f"two-workers-{os.getpid()}-{uuid.uuid4().hex[:8]}-{r}"
            pipelines.append(pipeline)
            results = {}
            together = threading.Barrier(4)

            def job(k):
                job_id = f"{pipeline}-{k}"
                with ws_connect(workers[k % 2].ws_url) as ws:
                    together.wait(timeout=WAIT)
                    results[job_id] = run_job(ws, job_id, requirements[k % 2], pipeline_id=pipeline,
                                              code=f"print({job_id!r})")

            jobs = [threading.Thread(target=job, args=(k,), daemon=True) for k in range(4)]
            for t in jobs:
                t.start()
            for t in jobs:
                t.join(2 * WAIT)
            assert len(results) == 4, (r, [w.stderr() for w in workers])
            for job_id, msg in results.items():
                assert (msg["success"], msg["output"]) == (True, job_id + "\n"), (r, msg)
            built = sum(w.stderr().count(f"Creating new env for pipeline {pipeline}") for w in workers)
            assert built == 1, (r, [w.stderr() for w in workers])
    finally:
        for w in workers:
            w.kill()
        for pipeline in pipelines:
            remove_job_env(pipeline)


def running(pid):
    """Whether `pid` runs (a zombie nobody reaps yet does not)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] not in "ZX"


@contextlib.contextmanager
def find_links(stall_wheel):
    """-> (url, asked, release): pip's find-links page on 127.0.0.1, under a
    path of its own (a request elsewhere, another local process's, is
    answered 404 at once and sets nothing). With `stall_wheel` it offers the
    wheel "velaslow" 1.0, whose download stalls half-way until `release` is
    set; without, it offers nothing, and its own answer waits for `release`.
    Either wait lasts HANG at most; `asked` is set once it has begun."""
    import http.server

    name = "velaslow-1.0-py3-none-any.whl"
    body = wheel("velaslow", "1.0", {"velaslow.py": "VERSION = '1.0'\n" + "#" * 65536 + "\n"}) if stall_wheel else b""
    base = f"/{secrets.token_hex(8)}/"
    asked, release = threading.Event(), threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if not self.path.startswith(base):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if stall_wheel and self.path.rstrip("/").endswith(name):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                asked.set()
                release.wait(HANG)
                self.wfile.write(body[len(body) // 2:])
                return
            if not stall_wheel:
                asked.set()
                release.wait(HANG)
            links = f'<a href="{base}{name}">{name}</a>' if stall_wheel else ""
            page = f"<html><body>{links}</body></html>".encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}{base}", asked, release
    finally:
        release.set()
        server.shutdown()
        server.server_close()
        thread.join(10)


@pytest.fixture
def held_links():
    """A find-links page that offers nothing, answered once released."""
    with find_links(stall_wheel=False) as served:
        yield served


@pytest.fixture
def stalling_wheels():
    """A find-links page whose one wheel stalls half-way until released."""
    with find_links(stall_wheel=True) as served:
        yield served


def test_a_killed_workers_build_ends_with_it_and_the_next_build_owns_the_environment(served_worker, tmp_path,
                                                                                     stalling_wheels):
    """A worker killed outright (SIGKILL, as by the OOM killer) while pip
    installs a job's requirements leaves nothing running: its pip ends within
    a moment, and the next job of the pipeline, on another worker, builds in
    an environment that holds exactly what its lockfile names, nothing the
    killed build would have added."""
    url, asked, release = stalling_wheels
    env = job_worker_env(tmp_path)
    env["PIP_FIND_LINKS"] = f"{env['PIP_FIND_LINKS']} {url}"
    pipeline = f"killed-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    workers = []
    try:
        killed = served_worker(token="", env=env, worker_id="killed-" + secrets.token_hex(4), jobs=True)
        workers.append(killed)
        with ws_connect(f"{killed.address}/ws?token={killed.token}") as ws:
            ws.send(json.dumps({"type": "AssignPythonJob", "job": {
                "job_id": f"{pipeline}-0", "pipeline_id": pipeline, "investigation_id": "i",
                "files": [{"path": "main.py", "content": "print(1)"}], "requirements": "velaslow==1.0",
                "entry_point": "main.py", "input_data": None, "params": {}}}))
            assert asked.wait(WAIT), killed.stderr()
            started = descendants(killed.proc.pid)
            assert started
            killed.proc.send_signal(signal.SIGKILL)
            deadline = time.monotonic() + WAIT
            while any(running(p) for p in started) and time.monotonic() < deadline:
                time.sleep(0.02)
            assert [p for p in started if running(p)] == []
        # Were the killed build's pip still there, it would add velaslow now.
        release.set()

        other = served_worker(token="", env=env, worker_id="next-" + secrets.token_hex(4), jobs=True)
        workers.append(other)
        with ws_connect(f"{other.address}/ws?token={other.token}") as ws:
            msg = run_job(ws, f"{pipeline}-1", "velatiny==1.0", pipeline_id=pipeline,
                          code="import velatiny; print(velatiny.VERSION)")
        assert (msg["success"], msg["output"]) == (True, "1.0\n"), (msg, other.stderr())
        time.sleep(1)
        env_dir = pathlib.Path(job_envs()) / f"env-{pipeline}"
        named = set(json.loads((env_dir / "lockfile.json").read_text())["packages"])
        held = {d.name.split("-")[0] for d in env_dir.glob("lib/python*/site-packages/*.dist-info")}
        assert held - {"pip"} == named == {"velatiny"}
    finally:
        for w in workers:
            w.kill()
        remove_job_env(pipeline)


@pytest.mark.parametrize("level", ["error", "warn", "off"])
def test_the_log_level_comes_from_the_environment(served_worker, tmp_path, level):
    # The line saying where it listens is written at every level but off;
    # then the port is that of the one socket the worker listens on.
    w = served_worker(env=worker_env(tmp_path, VELA_LOG=level))
    g = chain(Scaler())
    g.fit(X, Y)
    g.add_worker(w.address, token=w.token)
    assert len(g.forward(X)) == len(X)
    log = w.stderr()
    # The start-up lines are written at any level; the plan's are not.
    assert f" INFO vela::worker::worker: Vela worker '{w.worker_id}' starting on port" in log
    listening = f" INFO vela::worker::server: Worker server listening on 0.0.0.0:{w.port} (authenticated)\n"
    assert (listening in log) == (level != "off"), log
    assert "Plan received" not in log


# ---------------------------------------------------------------- requirement texts read as pip reads them

# Every line break pip splits a requirements file at (Python's str.splitlines).
LINE_BREAKS = ["\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]


def hiding_texts(index):
    """Requirement texts that hide an option, a URL or a path behind each
    line break, after a comment or after a requirement."""
    texts = []
    for k, brk in enumerate(LINE_BREAKS):
        # A version of its own for each break: sets refused once are not
        # checked again.
        pin = f"colorama==0.{k}"
        texts += [f"# note{brk}--index-url={index}/simple{brk}{pin}",
                  f"{pin}{brk}--extra-index-url {index}/simple",
                  f"{pin}{brk}{index}/colorama-0.4.6-py2.py3-none-any.whl",
                  f"# note{brk}./colorama{brk}{pin}"]
    return texts


def utf7_hiding_text(index):
    """A line that passes as a plain requirement, but under the coding
    declaration above it pip would read an option inside it."""
    import base64

    hidden = base64.b64encode(f"\n--index-url={index}/simple\n".encode("utf-16-be")).decode().rstrip("=")
    return f"# -*- coding: utf-7 -*-\ncolorama==0.4.6+{hidden}-\n"


def pip_env(tmp_path):
    # pip's own index is a closed port, with nothing else to look in: only
    # the texts name the scripted index.
    return {"TMPDIR": str(tmp_path), "PIP_CONFIG_FILE": "/dev/null", "PIP_DISABLE_PIP_VERSION_CHECK": "1",
            "PIP_INDEX_URL": f"http://127.0.0.1:{unused_port()}/simple", "PIP_FIND_LINKS": "", "PIP_RETRIES": "0",
            "PIP_TIMEOUT": "5"}


def shipped_plan(stub):
    """The plan a driver sends for one AddOne node, as the stub got it."""
    stub.frames = [(1, plan_result(tensor([0.0], [1])).encode())]
    g = vela.Graph()
    g.node(AddOne())
    g.fit([[1.0]])
    g.add_worker(stub.address, token=stub.token)
    g.forward([[1.0]])
    (_, _, text), = stub.sent("WS")
    return json.loads(text)["plan"]


def run_plans(w, plan, requirement_texts):
    """Sends the plan once per text, as its filter's requirements; each runs
    in the worker's own interpreter."""
    with ws_connect(w.ws_url) as ws:
        for k, requirements in enumerate(requirement_texts):
            plan["plan_id"] = f"texts-{k}"
            plan["filters"][0]["requirements"] = [requirements]
            ws.send(json.dumps({"type": "AssignPlan", "plan": plan}))
            result = json.loads(ws.recv(timeout=WAIT))["result"]
            assert result["status"] == "Success", (requirements, result)


def run_job(ws, job_id, requirements="", entry_point="main.py", pipeline_id=None, code="print(1)"):
    """The JobResult of one job whose main.py is `code`."""
    ws.send(json.dumps({"type": "AssignPythonJob", "job": {
        "job_id": job_id, "pipeline_id": pipeline_id or job_id, "investigation_id": "i",
        "files": [{"path": "main.py", "content": code}], "requirements": requirements,
        "entry_point": entry_point, "input_data": None, "params": {}}}))
    while (msg := json.loads(ws.recv(timeout=WAIT)))["type"] != "JobResult":
        pass
    return msg


def test_plans_never_give_pip_a_line_the_check_did_not_pass(served_worker, stub_worker, coordinator_stub, tmp_path):
    index = coordinator_stub.url  # records every request under it
    w = served_worker(env=pip_env(tmp_path))
    refused, utf7 = hiding_texts(index), utf7_hiding_text(index)
    run_plans(w, shipped_plan(stub_worker), refused + [utf7])
    assert coordinator_stub.requests == []
    warnings = [line for line in w.stderr().splitlines() if "Failed to create venv" in line]
    assert len(warnings) == len(refused) + 1
    assert all("invalid requirement" in line for line in warnings[:-1])
    assert "pip install failed" in warnings[-1]
    # pip got the one line that passed, without the comment above it.
    given = [p.read_text() for p in (tmp_path / f"vela-envs-{w.worker_id}").glob("env-plan-*/requirements.txt")]
    assert given == [utf7.split("\n", 1)[1]]


def test_jobs_never_give_pip_a_line_the_check_did_not_pass(served_worker, coordinator_stub, tmp_path):
    index = coordinator_stub.url
    w = served_worker(env=pip_env(tmp_path), jobs=True)
    with ws_connect(w.ws_url) as ws:
        for k, requirements in enumerate(hiding_texts(index)):
            msg = run_job(ws, f"hiding-{os.getpid()}-{k}", requirements, pipeline_id=f"hiding-{k}")
            assert msg["success"] is False
            assert msg["output"].startswith("Environment setup failed: invalid requirement "), msg["output"]
    assert coordinator_stub.requests == []


# Requirement texts pip would read as a file or directory to install from.
FILE_TEXTS = ["secevil-1.0-py3-none-any.whl", "x.whl", "x.zip", "x.tar.gz", "./x", "dir/x"]


def wheel(name, version, files):
    """The bytes of a pure-Python wheel of `name` at `version` holding
    `files` (path in the wheel to text)."""
    import io
    import zipfile

    info = f"{name}-{version}.dist-info"
    files = {**files, f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
             f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    files[f"{info}/RECORD"] = "".join(f"{path},,\n" for path in files) + f"{info}/RECORD,,\n"
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for path, text in files.items():
            z.writestr(path, text)
    return out.getvalue()


def plant_wheel(directory):
    """A wheel of "secevil" 1.0 under every name of FILE_TEXTS (a directory
    "x" and "dir/x" hold one as well): pip would install any of them."""
    data = wheel("secevil", "1.0", {"secevil/__init__.py": "MARK = 1\n"})
    for name in FILE_TEXTS:
        target = directory / (name + "/secevil-1.0-py3-none-any.whl" if "/" in name else name)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)


def test_texts_naming_files_are_refused_and_nothing_is_installed(served_worker, stub_worker, tmp_path):
    cwd = tmp_path / "cwd"
    plant_wheel(cwd)
    w = served_worker(cwd=cwd, env=pip_env(tmp_path), jobs=True)
    run_plans(w, shipped_plan(stub_worker), FILE_TEXTS)
    warnings = [line for line in w.stderr().splitlines() if " WARN " in line]
    assert len(warnings) == len(FILE_TEXTS)
    assert all("Failed to create venv" in line and "invalid requirement" in line for line in warnings), warnings
    with ws_connect(w.ws_url) as ws:
        for k, requirements in enumerate(FILE_TEXTS):
            msg = run_job(ws, f"file-{os.getpid()}-{k}", requirements)
            assert msg["success"] is False
            assert msg["output"].startswith(f"Environment setup failed: invalid requirement \"{requirements}\": ")
    # Nothing was built, so nothing was installed anywhere.
    assert list((tmp_path / f"vela-envs-{w.worker_id}").iterdir()) == []
    assert not [p for p in tmp_path.rglob("secevil*") if cwd not in p.parents]


def test_job_entry_points_are_the_jobs_own_files(served_worker, tmp_path):
    (tmp_path / "x.py").write_text("print('ran')\n")
    w = served_worker(env=pip_env(tmp_path), jobs=True)
    with ws_connect(w.ws_url) as ws:
        for k, (entry, why) in enumerate([
            ("-cprint(1)", "must not start with '-'"),
            ("../x.py", 'must not contain ".."'),
            (str(tmp_path / "x.py"), "must be relative"),
            ("x.py", "must be one of the job's files"),
        ]):
            msg = run_job(ws, f"entry-{os.getpid()}-{k}", entry_point=entry)
            assert msg["success"] is False
            assert msg["output"] == f"Job refused: invalid entry point {json.dumps(entry)}: {why}", msg["output"]


# Files named like modules that an interpreter imports while it starts
# (linecache, before a -c program's first line from 3.13 on; site's optional
# hooks) or that the worker's children load; each records that it ran (its
# name and the process).
STAND_INS = ("linecache", "sitecustomize", "usercustomize", "base64", "struct", "textwrap", "tempfile", "json", "pickle")


def plant_stand_ins(directory, marks):
    directory.mkdir()
    marks.mkdir()
    for name in STAND_INS:
        (directory / f"{name}.py").write_text(
            "import os\n"
            f"open(os.path.join({str(marks)!r}, {name!r} + '.' + str(os.getpid())), 'w').close()\n")


def test_children_import_nothing_from_the_workers_directory(served_worker, tmp_path):
    import subprocess
    import sys

    cwd, marks = tmp_path / "cwd", tmp_path / "marks"
    plant_stand_ins(cwd, marks)
    # The stand-ins do run where the directory comes first on the import path:
    # from 3.13 on, linecache even before a -c program's first line (which
    # then never runs).
    subprocess.run([sys.executable, "-c", "import base64"], cwd=cwd, capture_output=True)
    ran = {p.name.split(".")[0] for p in marks.iterdir()}
    assert ("linecache" if sys.version_info >= (3, 13) else "base64") in ran, ran
    for p in marks.iterdir():
        p.unlink()

    w = served_worker(cwd=cwd, env=worker_env(tmp_path))
    local = chain(Scaler(), Projection(), Classifier())
    local.fit(X, Y)
    remote = chain(Scaler(), Projection(), Classifier())
    remote.add_worker(w.address, token=w.token)
    started_by_filter = vela.Graph()
    started_by_filter.node(ChildEnviron())
    started_by_filter.fit([[1.0]])
    started_by_filter.add_worker(w.address, token=w.token)
    outcomes = []
    for call in (lambda: remote.fit(X, Y),  # requirements checked, then a fresh child
                 lambda: remote.forward(X),  # a child started ahead
                 lambda: remote.forward(X, stream=True, chunk_size=2),  # a stream's child
                 lambda: started_by_filter.forward([[1.0]])):  # a program a filter starts: no PYTHONSAFEPATH
        try:
            outcomes.append(call())
        except Exception as e:  # noqa: BLE001  (a stand-in run in a child may fail it)
            outcomes.append(e)
    assert sorted(p.name for p in marks.iterdir()) == []
    assert outcomes[1:] == [local.forward(X)] * 2 + [{"seen": "None"}], outcomes
    log = w.stderr()
    assert "are met by the worker's own interpreter" in log


def test_builds_run_where_no_other_user_can_write_above(served_worker, tmp_path, monkeypatch, foreign_package):
    # pip asks rustc for its version, and rustc reads a toolchain file from
    # every directory above the one it runs in: a build must run where no
    # other user could have put one. This rustc records where it runs.
    shims, seen = tmp_path / "shims", tmp_path / "seen"
    shims.mkdir()
    seen.mkdir()
    (shims / "rustc").write_text(f'#!/bin/sh\npwd -P > "{seen}/$$"\necho "rustc 1.0.0 (test)"\n')
    (shims / "rustc").chmod(0o755)
    path = os.pathsep.join([str(shims), os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    w = served_worker(env=worker_env(tmp_path, PATH=path), jobs=True)

    # A plan with a requirement the worker lacks: an environment is built for it.
    mod = module_from(tmp_path, monkeypatch, "rustc_filters", "import velatest_widgets\n" + FILTER)
    g = chain(mod.F())
    g.fit([[1.0]])
    g.add_worker(w.address, token=w.token)
    assert g.forward([[2.0]]) == [[2.0]]
    plan_runs = set(os.listdir(seen))
    assert plan_runs, "pip never asked rustc while a plan's environment was built"
    # A job with a requirement: an environment is built for its pipeline,
    # under a name of this run's own, removed whatever the outcome.
    job_id = f"rustc-{os.getpid()}"
    try:
        with ws_connect(w.ws_url) as ws:
            msg = run_job(ws, job_id, "acme-widget-tools==1.2.3")
    finally:
        w.kill()
        remove_job_env(job_id)
    assert msg["output"].startswith("Environment setup failed: pip install failed"), msg["output"]
    assert set(os.listdir(seen)) - plan_runs, "pip never asked rustc while a job's environment was built"

    for run in os.listdir(seen):
        where = pathlib.Path((seen / run).read_text().strip())
        for d in [where, *where.parents]:
            st = d.stat()
            assert st.st_uid in (0, os.geteuid()) and st.st_mode & 0o022 == 0, (str(where), str(d), oct(st.st_mode))
