"""Served workers and a stub coordinator for the remote tests.

`served_worker` starts `vela.Worker(...).serve()` in a child Python process
on the port the system gives it (read back from its log), and stops it when
the test ends, whatever the outcome. Every local user reaches 127.0.0.1, and
a worker runs the code of whoever reaches it: each worker gets a token made
fresh for it (nobody else knows it), which reaches the worker in its
environment, never on its command line, which every local user reads.
Nothing is sent to a worker's port before /proc shows the worker itself
listening there: another user may listen on a port first, and would be
sent the token and the plans. A test whose subject is the tokenless mode,
or that names a worker its port before it binds, is marked
`private_network`: it runs in a network namespace of its own, where no
other user reaches it (skipped where none can be made); one whose worker
needs its upload folder there is skipped where that namespace shows / as
another user's, as a user namespace does (`skip_unless_trusted_folders`),
since the worker then refuses its folders. A worker's id
names its folders in its temporary directory, and stands on its command
line: its TMPDIR is a directory of the test's own, so no other user can
make those folders first; the fixture removes them when the test ends. A
worker keeps Python jobs' environments and files in /tmp/vela-envs and
/tmp/vela-work whatever its TMPDIR: a worker that is to run jobs sees a
folder of the run's own as its /tmp (`jobs`), or the test is skipped,
saying why; a test that waits for a job to start fails at once if the
job's result comes first (`wait_for_job_start`).

`coordinator_stub` is an HTTP server on 127.0.0.1 that records every request
under a path of its own and answers GET /workers with a body the test
chooses; `stub_worker` plays a worker's routes from a script, for its own
driver alone (the token made for it). Another process on the machine may
send a request to any port: the stand-ins record only requests of the kinds
the code under test makes, and the scripted worker only its driver's.
`support_server` runs one of the stand-ins of tests/support (an S3 server,
a stalling endpoint, another user taking ports) for the length of a `with`.

Import the fixtures into a test module:
    from worker_support import served_worker, coordinator_stub  # noqa: F401
"""

import contextlib
import functools
import http.server
import json
import os
import pickle
import queue
import re
import secrets
import select
import shlex
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from hang_bound import HANG

START_TIMEOUT = HANG  # capability detection runs external programs
EXIT_TIMEOUT = HANG


# The line a worker logs (at INFO) once it is bound, with the address and port.
LISTENING = re.compile(r"Worker server listening on \S+:(\d+)")

# The expression a served worker's code gives as its token: taken out of its
# environment before serving, so the processes it starts do not inherit it.
TOKEN_FROM_ENV = "__import__('os').environ.pop('VELA_TOKEN', None)"


def with_values(script, **values):
    """`script` after one assignment per value, and TOKEN taken from the
    environment (VELA_TOKEN, as `served_env` sets it): a driver's program."""
    return (f"TOKEN = {TOKEN_FROM_ENV}\n" + "".join(f"{name} = {value!r}\n" for name, value in values.items())
            + script)


def fresh_token(around=""):
    """A token for one worker of this run: `around` (characters a test wants
    carried) followed by a random part that nobody else knows."""
    return around + secrets.token_hex(16)


def carries_token(target, token):
    """Whether the request target `target` (its path and query) holds
    `token` as its "token", once: how a stand-in for a worker, as a worker
    does, tells its driver from any other local process."""
    given = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query, keep_blank_values=True).get("token")
    return given == [token]


def ws_connect(url, **options):
    """A WebSocket client of the tests (websockets' synchronous one) whose own
    limits bound only a hang: its handshakes wait up to HANG, and it sends
    no keepalive pings, so a peer slowed by a busy machine, which answers a
    ping late, is not taken for gone. A test whose subject is one of these
    limits passes it in `options`."""
    from websockets.sync.client import connect

    return connect(url, **{"open_timeout": HANG, "close_timeout": HANG, "ping_interval": None, **options})


def fresh_id(prefix="w-test"):
    """A worker id of this run: `prefix` and a random part, so that the
    folders it names (vela-uploads-<id>, vela-envs-<id> in the temporary
    directory) are none another user made first."""
    return f"{prefix}-{secrets.token_hex(4)}"


# A folder of this run's own (a fresh name, 0700), made by the process that
# starts the run and removed when it ends (conftest.py): pytest's folders lie
# in it, and so does the /tmp of the workers that run jobs. The processes of
# the run (pytest-xdist's workers, a test run again in a network namespace)
# find it in their environment.
RUN_DIR = "VELA_TEST_RUN_DIR"


def jobs_tmp():
    """The folder that workers running Python jobs see as /tmp: a worker
    keeps its jobs' environments and files in /tmp/vela-envs and
    /tmp/vela-work whatever its TMPDIR, names any local user could make
    first in the real /tmp. One for the whole run, so that the environment
    of JOB_PIPELINE is built once."""
    path = os.path.join(os.environ[RUN_DIR], "jobs-tmp")
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def job_envs():
    """Where the workers that run jobs build the jobs' environments."""
    return os.path.join(jobs_tmp(), "vela-envs")


def job_dir(job_id):
    """Where the workers that run jobs run the job `job_id`."""
    return os.path.join(jobs_tmp(), "vela-work", f"job-{job_id}")


# The pipeline of the tests' Python jobs that need no environment of their
# own: its environment is built once for the run, in jobs_tmp().
JOB_PIPELINE = "routes-test"


def remove_job_env(pipeline):
    """Removes the environment of a pipeline of this run, and its build's lock."""
    shutil.rmtree(os.path.join(job_envs(), f"env-{pipeline}"), ignore_errors=True)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(os.path.join(job_envs(), ".locks", f"env-{pipeline}"))


def remove_worker_dirs(worker_id, env=None):
    """Removes the folders a worker of this id made in its temporary
    directory (TMPDIR of `env`, else ours, else /tmp); a folder of another
    user is left alone."""
    base = (env or {}).get("TMPDIR") or os.environ.get("TMPDIR") or "/tmp"
    for kind in ("uploads", "envs"):
        path = os.path.join(base, f"vela-{kind}-{worker_id}")
        with contextlib.suppress(OSError):
            if os.lstat(path).st_uid == os.geteuid():
                shutil.rmtree(path, ignore_errors=True)


# Set in the environment of a test run again in a network namespace of its
# own (see `private_network`): the node id of that test.
PRIVATE_NETWORK = "VELA_TEST_PRIVATE_NETWORK"


def in_private_network():
    """Whether this process runs a test in a network namespace of its own."""
    return PRIVATE_NETWORK in os.environ


@functools.cache
def private_network_prefix():
    """(command prefix, None) that runs a command in a new network namespace
    with loopback up (as root `unshare -n`, else in a user namespace too), or
    (None, reason) where none can be made."""
    unshare, ip = shutil.which("unshare"), shutil.which("ip") or shutil.which("ip", path="/usr/sbin:/sbin")
    if not unshare or not ip:
        return None, "no unshare or ip program to make a network namespace"
    prefix = [unshare, "-n" if os.geteuid() == 0 else "-rn", "sh", "-c", ip + ' link set lo up && exec "$@"', "sh"]
    try:
        probe = subprocess.run([*prefix, "true"], capture_output=True, text=True, timeout=HANG)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, f"no network namespace can be made here: {e}"
    if probe.returncode != 0:
        return None, f"no network namespace can be made here: {probe.stderr.strip()}"
    return prefix, None


def private_tmp_command(fake, kept=()):
    """The command prefix that runs a command seeing the directory `fake` as
    /tmp, in a mount namespace of its own (as root `unshare -m`, else in a
    user namespace too). The interpreter (this checkout's virtual
    environment, say) may itself lie under /tmp: it stays in sight, bound at
    its own path in the new /tmp, and so do the directories `kept`."""
    script = ""
    for path in sorted({os.path.realpath(p) for p in (sys.prefix, sys.base_prefix, sys.exec_prefix, *kept)}):
        if path.startswith("/tmp/"):
            os.makedirs(os.path.join(fake, path[len("/tmp/"):]), exist_ok=True)
            script += f"mount --bind {shlex.quote(path)} {shlex.quote(str(fake) + path[len('/tmp'):])} && "
    return ["unshare", "-m" if os.geteuid() == 0 else "-rm", "--propagation", "private", "sh", "-c",
            script + 'mount --rbind "$0" /tmp && exec "$@"', str(fake)]


def _untrusted_root(owner, us):
    """Why a worker of the user `us` refuses its folders where / shows as
    owned by `owner`, or None. It takes a folder only where every directory
    from / down is its user's or root's; in a user namespace of the test's
    own (where this user is not root) the machine's root is mapped to
    nobody and shows as the overflow user, so the worker refuses them there,
    rightly."""
    if owner in (0, us):
        return None
    return (f"/ shows as owned by user {owner} in a user namespace of the test's own (the machine's root), so a "
            "worker refuses its upload and jobs' folders there: this test needs root")


def skip_unless_trusted_folders():
    """Skips the test, saying why, unless a worker served from this process
    (in a network namespace of the test's own, say) may trust its upload and
    jobs' folders."""
    if why := _untrusted_root(os.stat("/").st_uid, os.geteuid()):
        pytest.skip(why)


# Prints, in the namespace it runs in, who owns / and who this user is there.
_ROOT_SEEN = "import os; print(os.stat('/').st_uid, os.geteuid())"


@functools.cache
def _why_no_jobs_tmp():
    """None where a worker can be given jobs_tmp() as its /tmp, and may
    trust its jobs' folders there, else why not."""
    if not shutil.which("unshare"):
        return "no unshare program to give the worker a /tmp of its own"
    try:
        probe = subprocess.run([*private_tmp_command(jobs_tmp()), sys.executable, "-c", _ROOT_SEEN],
                               capture_output=True, text=True, timeout=HANG)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"no mount namespace can be made here: {e}"
    if probe.returncode != 0:
        return f"no mount namespace can be made here: {probe.stderr.strip()}"
    return _untrusted_root(*map(int, probe.stdout.split()))


def jobs_tmp_command(kept=()):
    """The command prefix through which a served worker sees jobs_tmp() as
    its /tmp, with the directories `kept` at their own paths. Where no mount
    namespace can be made the test is skipped, saying why: its worker would
    run jobs in /tmp/vela-work, which another user may have made first. So
    it is where the namespace shows / as another user's (a user namespace):
    the worker would refuse every job's folders."""
    if why := _why_no_jobs_tmp():
        pytest.skip(why)
    return private_tmp_command(jobs_tmp(), kept)


def wait_for_job_start(conn, started, worker):
    """Waits, up to the hang bound, for the file `started`, which the job
    sent last on the WebSocket `conn` makes once it runs, while the
    ServedWorker `worker` runs. A job result that comes first (the job
    refused, its folders say) fails the test at once with what it said;
    the job's progress messages are passed over."""
    deadline = time.monotonic() + HANG
    while not started.exists():
        assert time.monotonic() < deadline and worker.proc.poll() is None, worker.stderr()
        with contextlib.suppress(TimeoutError):
            msg = json.loads(conn.recv(timeout=0.05))
            if msg.get("type") == "JobResult":
                pytest.fail(f"the job ended before it started: {msg.get('output')}\n{worker.stderr()}")


def served_env(token=None, extra=None):
    """The environment of a served worker: ours, with this interpreter (which
    has cloudpickle) first on the search path of its "python3" children,
    `extra` on top, and VELA_TOKEN holding `token` (absent for None)."""
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    env.update(extra or {})
    env.pop("VELA_TOKEN", None)
    if token is not None:
        env["VELA_TOKEN"] = token
    return env


SUPPORT = os.path.join(os.path.dirname(__file__), "..", "support")


def end_by_stdin(proc):
    """Closes the standard input of `proc`, which serves until it closes, and
    waits for its end; kills it if it does not end in time."""
    proc.stdin.close()
    try:
        proc.wait(timeout=EXIT_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# Runs the call that comes pickled on standard input; its outcome goes back
# pickled on a copy of standard output, which itself goes to standard error,
# so that nothing the call prints mixes with it.
_FRESH = """
import os, pickle, sys
out = os.fdopen(os.dup(1), "wb")
os.dup2(2, 1)
fn, args = pickle.load(sys.stdin.buffer)
try:
    outcome = True, fn(*args)
except BaseException as e:
    outcome = False, e
out.write(pickle.dumps(outcome))
out.close()
"""


def in_fresh_process(fn, *args):
    """`fn(*args)` called in a Python process started for it, which nothing
    ran in before: its result, or the exception it raised, raised here. `fn`
    is a function of an importable module; it and `args` reach the process
    pickled on its standard input, never on its command line. The process
    is waited for up to the hang bound and ended whatever the outcome."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", _FRESH], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        out, _ = proc.communicate(pickle.dumps((fn, args)), timeout=HANG)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{fn.__name__} did not end within {HANG} s in its own process")
    finally:
        proc.kill()
        proc.wait()
    if not out:
        pytest.fail(f"{fn.__name__} ended its process with {proc.returncode} and no outcome")
    ok, value = pickle.loads(out)
    if not ok:
        raise value
    return value


class SupportServer:
    """A stand-in of tests/support running: `info` is the JSON line it
    printed once it served; `next_line` gives each it printed after;
    `stop` ends it (from any thread, more than once)."""

    def __init__(self, proc, info):
        self.info = info
        self._proc = proc
        self._lines = None
        self._reader = None

    def next_line(self, timeout=HANG):
        """The next JSON line the stand-in printed, waited for up to
        `timeout`; None once it ended without another."""
        if self._reader is None:
            self._lines = queue.Queue()
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"the stand-in printed nothing more in {timeout} s")
        return None if line is None else json.loads(line)

    def _read(self):
        with contextlib.suppress(OSError, ValueError):
            for line in self._proc.stdout:
                self._lines.put(line)
        self._lines.put(None)

    def finish(self):
        """Closes the stand-in's standard input, which ends it, and gives
        the JSON lines it printed from now until its end."""
        self._proc.stdin.close()
        lines = []
        while (line := self.next_line()) is not None:
            lines.append(line)
        return lines

    def stop(self):
        self._proc.terminate()
        try:
            self._proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait(timeout=EXIT_TIMEOUT)
        if self._reader is not None:
            self._reader.join(EXIT_TIMEOUT)


@contextlib.contextmanager
def support_server(script, *args, on_start=None):
    """Runs tests/support/`script` with `args` and yields a SupportServer once
    it serves; stops it when the block ends, whatever the outcome. Its
    standard input stays open while it runs: it ends when that closes.
    `on_start(proc)` is called as soon as the process is started, before
    its line is awaited."""
    proc = subprocess.Popen([sys.executable, os.path.join(SUPPORT, script), *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    served = SupportServer(proc, None)
    try:
        if on_start is not None:
            on_start(proc)
        ready, _, _ = select.select([proc.stdout], [], [], HANG)
        if not ready:
            pytest.fail(f"{script} did not start in time")
        line = proc.stdout.readline()
        if not line:
            pytest.fail(f"{script} exited with {proc.wait(timeout=EXIT_TIMEOUT)}")
        served.info = json.loads(line)
        yield served
    finally:
        served.stop()
        proc.stdin.close()
        proc.stdout.close()


def process_table():
    """{pid: (state, parent, process group)} of every process /proc shows now."""
    table = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                state, parent, group = f.read().rsplit(")", 1)[1].split()[:3]
        except (OSError, ValueError):  # ended meanwhile
            continue
        table[int(entry)] = (state, int(parent), int(group))
    return table


def descendants(pid):
    """The processes below `pid`, as far as /proc shows them now."""
    parents = {p: parent for p, (_, parent, _) in process_table().items()}
    found, frontier = set(), {pid}
    while frontier:
        frontier = {child for child, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


def _listeners():
    """(port, local address, inode) of every TCP socket that listens now in
    this network namespace, as /proc shows it to any local user; the
    address in /proc's hexadecimal."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError), open(table) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                if cols[3] == "0A":  # listening
                    address, port = cols[1].rsplit(":", 1)
                    found.append((int(port, 16), address, cols[9]))
    return found


def _socket_inodes(pids):
    """{inode: pid} of the sockets the processes `pids` hold now."""
    sockets = {}
    for pid in pids:
        with contextlib.suppress(OSError):
            for fd in os.listdir(f"/proc/{pid}/fd"):
                with contextlib.suppress(OSError):
                    if (link := os.readlink(f"/proc/{pid}/fd/{fd}")).startswith("socket:["):
                        sockets[link[len("socket:["):-1]] = pid
    return sockets


def listening_ports(pids):
    """{port: pid} of the TCP ports that the processes `pids` listen on now:
    what any local user may read in /proc."""
    listeners = _listeners()
    sockets = _socket_inodes(pids)
    return {port: sockets[inode] for port, _, inode in listeners if inode in sockets}


# The local addresses, as /proc writes them, of a socket that takes the
# connections made to 127.0.0.1: itself, and every address (IPv4, IPv6).
LOOPBACK_TAKERS = {"0100007F", "00000000", "0" * 32, "0000000000000000FFFF00000100007F"}


def loopback_holder(port, pid):
    """Who listens where a connection to 127.0.0.1:`port` goes: "own" (the
    process `pid`, through a socket among its descriptors), "other" (only
    sockets of other processes, of any user) or None (nothing listens).
    While one socket listens there, the system lets no other socket listen
    on an address it covers, unless both set SO_REUSEPORT (a worker does
    not) and are of the same user."""
    # The table first: a socket of the process's that listens there already
    # was among its descriptors before, and is found when they are read.
    there = {inode for p, address, inode in _listeners() if p == port and address in LOOPBACK_TAKERS}
    if not there:
        return None
    return "own" if there & _socket_inodes({pid}).keys() else "other"


def check_named_port(port):
    """Fails the test unless a worker may be told `port` before it binds:
    another user may take a port before the worker listens on it, and be
    sent the worker's token and plans, unless it is 0 (the system gives the
    worker a free one) or the test runs in a network namespace of its own
    (`private_network`), where no other user is."""
    if port and not in_private_network():
        pytest.fail(f"a worker is told a port ({port}) before it binds only in a test marked private_network; "
                    "elsewhere it binds port 0")


def private_port():
    """A port of 127.0.0.1 free now in this test's own network namespace
    (see `private_network`), to name to a worker before it binds: nobody
    else is there to take it meanwhile."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@functools.cache
def _nowhere():
    # Bound, never listening, and held for the run: the system gives the
    # port to no other socket, and no other process, of any user, can listen
    # there meanwhile (no reuse is allowed on it).
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    return sock


def unused_port():
    """A port of 127.0.0.1 that nothing listens on, held for the whole run."""
    return _nowhere().getsockname()[1]


class ServedWorker:
    def __init__(self, proc, port, token, err_path, worker_id=None):
        self.proc = proc
        self.worker_id = worker_id
        self.port = port  # None until wait_ready() reads it back
        self.token = token
        self.err_path = err_path  # None: standard error is the pipe proc.stderr
        self._piped = b""

    @property
    def address(self):
        return f"ws://127.0.0.1:{self.port}"

    @property
    def http_base(self):
        return f"http://127.0.0.1:{self.port}"

    def url(self, path, scheme="http"):
        """The URL of the worker's route `path` with its token in the query."""
        query = "" if self.token is None else "?" + urllib.parse.urlencode({"token": self.token})
        return f"{scheme}://127.0.0.1:{self.port}{path}{query}"

    @property
    def ws_url(self):
        return self.url("/ws", "ws")

    def stderr(self):
        if self.err_path is None:
            # What the pipe holds now, read without waiting for more.
            fd = self.proc.stderr.fileno()
            os.set_blocking(fd, False)
            with contextlib.suppress(BlockingIOError):
                while chunk := os.read(fd, 1 << 16):
                    self._piped += chunk
            return self._piped.decode("utf-8", errors="replace")
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_ready(self):
        """Waits until the worker listens on its port and answers there.
        A worker started on port 0 tells its port in its log (read back
        from there); one whose log level hides that line, by the one port
        it listens on. Nothing is sent to the port before /proc shows the
        socket listening there among the worker's own descriptors: a port
        another process listens on fails the test at once."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                pytest.fail(f"worker exited with {self.proc.returncode}:\n{self.stderr()}")
            port = self.port
            if not port:
                if found := LISTENING.search(self.stderr()):
                    port = self.port = int(found[1])
                elif len(ports := listening_ports({self.proc.pid})) == 1:
                    [port] = ports  # looked for anew until it answers
            holder = loopback_holder(port, self.proc.pid) if port else None
            if holder == "other":
                pytest.fail(f"port {port} is held by another process, not the worker: nothing was sent there\n"
                            + self.stderr())
            if holder == "own":
                with contextlib.suppress(OSError):
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1) as r:
                        if r.status == 200:
                            self.port = port
                            return self
            time.sleep(0.05)
        pytest.fail("worker did not listen and answer /health in time:\n" + self.stderr())

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("worker did not exit in time:\n" + self.stderr())

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=EXIT_TIMEOUT)
        if self.proc.stderr is not None:
            self.proc.stderr.close()


@pytest.fixture
def served_worker(tmp_path):
    """`start(token="", tags=None, cwd=None, worker_id=None, nofile=None,
    env=None, stderr_pipe=False, port=0, through=(), tokenless=False, jobs=False)` -> a
    ready ServedWorker; `token` is where the worker's token starts
    (characters a test wants carried; None is ""): `fresh_token` adds its
    random part, and the worker's `token` holds the whole, so no two workers
    share one. Only a test marked `private_network` serves a worker without
    a token (`tokenless`). `worker_id` (a `fresh_id` by default) is kept as
    the worker's `worker_id`; its folders go in "worker-tmp" of the test's
    own directory (its TMPDIR, unless `env` sets one) and are removed at
    the end. `nofile`
    lowers its open-file limit (the soft one), `env` holds variables set for
    the worker on top of ours, `through` is a command that the worker's is
    appended to and that ends by executing it (it keeps the process); with
    `jobs` the worker, which is to run Python jobs, sees jobs_tmp() as its
    /tmp (the test's directory and `cwd` stay in sight). Its
    standard error goes to a file, or with `stderr_pipe` to a pipe that
    nobody reads until `stderr()` is called. With port 0 the worker binds the
    port the system gives it, read back from its log (or, where its log level
    hides that line, from the port it listens on); only a test marked
    `private_network` names it a port (`private_port()`) before it binds."""
    yield from _served_workers(tmp_path)


@pytest.fixture(scope="module")
def module_worker(tmp_path_factory):
    """One ready ServedWorker (with a token of its own, `.token`) for all
    tests of a module."""
    workers = _served_workers(tmp_path_factory.mktemp("worker"))
    yield next(workers)()
    workers.close()


@pytest.fixture(scope="module")
def module_workers(tmp_path_factory):
    """`start(...)` as `served_worker` gives it, for workers that serve all
    tests of a module (a module-scoped fixture of the test file keeps each)."""
    yield from _served_workers(tmp_path_factory.mktemp("workers"))


def _served_workers(tmp_path):
    started = []

    def start(token="", tags=None, cwd=None, worker_id=None, nofile=None, env=None, stderr_pipe=False, port=0,
              through=(), tokenless=False, jobs=False):
        if tokenless and not in_private_network():
            pytest.fail("a worker without a token serves only in a test marked private_network")
        check_named_port(port)
        if jobs:
            through = (*jobs_tmp_command(kept=[tmp_path, *([cwd] if cwd else [])]), *through)
        err_path = None if stderr_pipe else tmp_path / f"worker-{len(started)}.stderr"
        token = None if tokenless else fresh_token(token or "")
        worker_id = fresh_id() if worker_id is None else worker_id
        # The id names the worker's folders in its temporary directory and
        # stands on its command line, which every local user reads: the
        # folders go in a directory of this test's own, unless the test
        # chose where (a /tmp of the worker's own, say).
        env = dict(env or {})
        if "TMPDIR" not in env:
            own_tmp.mkdir(mode=0o700, exist_ok=True)
            env["TMPDIR"] = str(own_tmp)
        code = "import vela; vela.Worker(port=%d, token=%s, tags=%r, worker_id=%r).serve()" % (
            port, TOKEN_FROM_ENV, tags, worker_id)
        dirs.append((worker_id, env))
        env = served_env(token, env)
        preexec = None
        if nofile is not None:
            import resource

            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, hard))  # noqa: E731
        with contextlib.ExitStack() as files:
            err = subprocess.PIPE if stderr_pipe else files.enter_context(open(err_path, "wb"))
            # -P: the worker itself imports nothing from the directory it
            # is started in, whatever a test puts there.
            proc = subprocess.Popen(
                [*through, sys.executable, "-P", "-c", code],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                cwd=cwd or tmp_path, env=env, preexec_fn=preexec,
            )
        w = ServedWorker(proc, port, token, err_path, worker_id)
        started.append(w)
        return w.wait_ready()

    dirs = []
    own_tmp = tmp_path / "worker-tmp"
    try:
        yield start
    finally:
        for w in started:
            w.kill()
        for worker_id, env in dirs:
            remove_worker_dirs(worker_id, env)


class CoordinatorStub:
    """Serves under `url`, which ends in a path of its own: records (method,
    target past that path, body) of every request there, and each one's
    Content-Type in `content_types`; GET answers `workers_body`, every
    request `status`. Requests elsewhere are answered 404, their bodies
    unread, and not recorded."""

    def __init__(self):
        self.requests = []
        self.content_types = []
        self.workers_body = b"[]"
        self.status = 200
        base = "/" + secrets.token_hex(8)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _record(self, read_body):
                # The target as sent: `self.path` has leading slashes folded.
                # Another process's request is answered before its body is read.
                target = self.requestline.split()[1]
                if not target.startswith(base):
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.send_header("Connection", "close")
                    self.end_headers()
                    return False
                outer.requests.append((self.command, target[len(base):], read_body()))
                outer.content_types.append(self.headers.get("Content-Type"))
                return True

            def do_POST(self):
                if not self._record(lambda: self.rfile.read(int(self.headers.get("Content-Length", 0)))):
                    return
                self.send_response(outer.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                if not self._record(lambda: b""):
                    return
                body = outer.workers_body
                self.send_response(outer.status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}{base}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class SilentCoordinator:
    """A coordinator on 127.0.0.1 that takes a request under `url`, which
    ends in a path of its own (a worker's registration, a graph's request for
    the list of workers), and never answers: it holds each such connection,
    and `registering` is set once one came. Any other connection (another
    process's, on a shared machine) is closed.

    With endless=True it answers each such request "200 OK" instead, with a
    body that never ends (a list of workers that goes on), sent as fast as it
    is read until the peer or close() ends the connection."""

    def __init__(self, endless=False):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self._base = "/" + secrets.token_hex(8)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}{self._base}"
        self.registering = threading.Event()
        self._endless = endless
        self._held, self._lock, self._closed = [], threading.Lock(), False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        with contextlib.suppress(OSError):
            while True:
                conn, _ = self.listener.accept()
                threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        head = b""
        conn.settimeout(HANG)
        with contextlib.suppress(OSError):
            while b"\r\n" not in head and len(head) < 4096 and (chunk := conn.recv(4096)):
                head += chunk
        with self._lock:
            ours = any(head.startswith(f"{method} {self._base}/".encode()) for method in ("POST", "GET"))
            if self._closed or not ours:
                conn.close()
                return
            self._held.append(conn)
        self.registering.set()
        if self._endless:
            chunk = b'"ws://w:1", ' * 8192
            with contextlib.suppress(OSError):
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n[")
                while True:
                    conn.sendall(chunk)

    def close(self):
        self.listener.close()
        with self._lock:
            self._closed = True
            for conn in self._held:
                # Wakes a send blocked on the connection, then frees it.
                with contextlib.suppress(OSError):
                    conn.shutdown(socket.SHUT_RDWR)
                conn.close()


@pytest.fixture
def coordinator_stub():
    stub = CoordinatorStub()
    yield stub
    stub.close()


def stray_probe(port):
    """What any other process on the machine may send to a test's port: a
    probe of "/health". The status of its answer."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=HANG) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def stray_request(port, head, then=b""):
    """What any other process on the machine may send to a test's port: the
    request `head` (through its blank line), then `then`, written at once.
    The status line of the answer ("" if none came)."""
    with socket.create_connection(("127.0.0.1", port), timeout=HANG) as s:
        s.sendall(head.encode() + then)
        got = b""
        with contextlib.suppress(OSError):
            while b"\r\n" not in got and (chunk := s.recv(4096)):
                got += chunk
    return got.split(b"\r\n", 1)[0].decode(errors="replace")


def non_loopback_address():
    """An IPv4 address of this machine other than loopback, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # no packet is sent for a datagram connect
            addr = s.getsockname()[0]
        except OSError:
            return None
    return None if addr.startswith("127.") or addr == "0.0.0.0" else addr


# ---------------------------------------------------------------- a scripted worker


def plan_result(value=None, ref=None, error=None, states=None):
    """A PlanResult message's JSON text: Success with an inline value or a
    reference, or Failed with `error`."""
    import json

    if error is not None:
        result = {"status": "Failed", "error": error, "duration_ms": 1}
    else:
        output = {"delivery": "Reference", "data_ref": ref} if ref is not None else {"delivery": "Inline", "value": value}
        result = {"status": "Success", "output": output, "duration_ms": 1, "states": states or {}}
    return json.dumps({"type": "PlanResult", "worker_id": "stub", "plan_id": "other", "result": result})


def tensor(values, shape):
    return {"type": "Tensor", "data": {"values": values, "shape": shape}}


class StubWorker:
    """A worker's routes played from a script on 127.0.0.1.

    Only its own driver is answered and recorded: every local user reaches
    127.0.0.1, so, as a worker does, the stub takes "/ws", "/upload" and
    "/download" only with its `token` in the query (a `fresh_token` made
    for it, after `token`, the characters a test wants carried; a test may
    set another before its driver connects). Without it a request is
    answered 401 (the upgrade refused, an upload's body left unread) and
    not recorded. A request for any other route (another process's probe of
    "/health", say) is answered 404.
    "/ws": completes the handshake, records the first text frame and sends
    `frames` (a list of (opcode, bytes); opcode None sends the bytes as they
    are and ends the connection); "/upload" and "/download" record
    the request and answer `upload` / `download` ((status, body) pairs, or
    None to close the connection without an answer; a third item declares a
    longer body than is sent, cut short by the close)."""

    def __init__(self, token=""):
        self.token = fresh_token(token)
        self.requests = []  # (method, target, body)
        self.frames = []
        self.upload = (200, b'{"type":"Local","path":"/nowhere"}')
        self.download = (200, b"{}")
        self.got_close = threading.Event()
        # How long "/ws" waits, once its frames are sent, for the next frame.
        self.hold = 5
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _route(self):
                """The target as sent (through a proxy, the whole URL), its
                path, and whether its query holds the stub's token (once)."""
                target = self.requestline.split()[1]
                return target, urllib.parse.urlsplit(target).path, carries_token(target, outer.token)

            def do_GET(self):
                target, path, driver = self._route()
                if path not in ("/ws", "/download"):
                    return self._answer(404, b"")
                if not driver:
                    return self._answer(401, b"")
                if path == "/ws":
                    if self.headers.get("Upgrade", "").lower() != "websocket":
                        return self._answer(400, b"")
                    return self._websocket(target)
                outer.requests.append(("GET", target, b""))
                if outer.download is None:
                    self.close_connection = True
                    return
                self._answer(*outer.download)

            def do_POST(self):
                target, path, driver = self._route()
                if path != "/upload":
                    return self._answer(404, b"")
                if not driver:
                    return self._answer(401, b"")  # and the connection closed, its body unread
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                outer.requests.append(("POST", target, body, self.headers.get("Content-Type")))
                self._answer(*outer.upload)

            def _answer(self, status, body, length=None):
                self.send_response(status)
                self.send_header("Connection", "close")
                self.send_header("Content-Length", str(len(body) if length is None else length))
                self.end_headers()
                self.wfile.write(body)

            def _websocket(self, target):
                import base64
                import hashlib

                key = self.headers["Sec-WebSocket-Key"]
                accept = base64.b64encode(
                    hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
                ).decode()
                self.send_response(101)
                self.send_header("Upgrade", "websocket")
                self.send_header("Connection", "Upgrade")
                self.send_header("Sec-WebSocket-Accept", accept)
                self.end_headers()
                self.wfile.flush()
                op, text = self._read_frame()
                outer.requests.append(("WS", target, text.decode()))
                for opcode, payload in outer.frames:
                    if opcode is None:
                        self.wfile.write(payload)
                        self.wfile.flush()
                        self.close_connection = True
                        return
                    self._send_frame(opcode, payload)
                self.connection.settimeout(outer.hold)
                with contextlib.suppress(OSError, ValueError):
                    while True:
                        op, _ = self._read_frame()
                        if op == 8:
                            outer.got_close.set()
                            break
                self.close_connection = True

            def _read_exact(self, n):
                data = self.rfile.read(n)
                if len(data) < n:
                    raise ValueError("connection ended")
                return data

            def _read_frame(self):
                b0, b1 = self._read_exact(2)
                n = b1 & 0x7F
                if n == 126:
                    n = int.from_bytes(self._read_exact(2), "big")
                elif n == 127:
                    n = int.from_bytes(self._read_exact(8), "big")
                mask = self._read_exact(4) if b1 & 0x80 else b"\0\0\0\0"
                # Unmasked as one integer: byte by byte, a plan of 10 MiB takes
                # longer than the driver waits for an answer on a busy machine.
                keys = (mask * (n // 4 + 1))[:n]
                data = (int.from_bytes(self._read_exact(n), "little") ^ int.from_bytes(keys, "little"))
                return b0 & 0x0F, data.to_bytes(n, "little")

            def _send_frame(self, opcode, payload):
                head = bytes([0x80 | opcode])
                n = len(payload)
                if n < 126:
                    head += bytes([n])
                elif n < 65536:
                    head += bytes([126]) + n.to_bytes(2, "big")
                else:
                    head += bytes([127]) + n.to_bytes(8, "big")
                self.wfile.write(head + payload)
                self.wfile.flush()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.address = f"ws://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def sent(self, method):
        return [r for r in self.requests if r[0] == method]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def stub_worker():
    stub = StubWorker()
    yield stub
    stub.close()
