"""The Python Worker: its constructor rules and surface, and served workers
started in child processes on 127.0.0.1, spoken to over HTTP and WebSocket,
with a stub coordinator that records the registration."""

import contextlib
import errno
import inspect
import json
import os
import re
import resource
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest
from websockets.exceptions import InvalidStatus

import vela
from worker_support import (  # noqa: F401
    HANG,
    JOB_PIPELINE,
    SUPPORT,
    TOKEN_FROM_ENV,
    ServedWorker,
    SilentCoordinator,
    check_named_port,
    coordinator_stub,
    descendants,
    fresh_token,
    in_private_network,
    job_dir,
    jobs_tmp_command,
    module_worker,
    module_workers,
    non_loopback_address,
    private_port,
    process_table,
    served_env,
    served_worker,
    skip_unless_trusted_folders,
    unused_port,
    wait_for_job_start,
    with_values,
    ws_connect,
)

EXIT_TIMEOUT = HANG


# ---------------------------------------------------------------- constructor and surface


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, "Worker(port=8080, tags=[], auth=false)"),
        ((), {"token": "t", "tags": ["gpu"]}, 'Worker(port=8080, tags=["gpu"], auth=true)'),
        ((), {"tags": None, "token": None, "worker_id": None, "coordinator": None}, "Worker(port=8080, tags=[], auth=false)"),
        ((), {"tags": ("a", 'q"b\\'), "port": 0}, r'Worker(port=0, tags=["a", "q\"b\\"], auth=false)'),
        ((9000, ["x"], "t", 1, 2, 3, 4, "id", "http://c"), {}, 'Worker(port=9000, tags=["x"], auth=true)'),
        ((), {"port": 65535, "cpus": 0, "memory": 2**64 - 1, "gpus": 5, "max_concurrent": 0}, "Worker(port=65535, tags=[], auth=false)"),
    ],
)
def test_constructor_accepts_and_repr_shows(args, kwargs, expected):
    assert repr(vela.Worker(*args, **kwargs)) == expected


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"tags": "gpu"}, TypeError, "argument 'tags': 'str' object cannot be converted to a list of 'str'"),
        ({"tags": ["a", 1]}, TypeError, "argument 'tags': 'int' object cannot be converted to 'str'"),
        ({"port": None}, TypeError, "argument 'port': "),
        ({"max_concurrent": None}, TypeError, "argument 'max_concurrent': "),
        ({"token": b"t"}, TypeError, "argument 'token': 'bytes' object cannot be converted to 'str'"),
        ({"coordinator": 5}, TypeError, "argument 'coordinator': 'int' object cannot be converted to 'str'"),
        ({"cpus": "1"}, TypeError, "argument 'cpus': "),
        ({"port": 70000}, OverflowError, ""),
        ({"port": -1}, OverflowError, ""),
        ({"cpus": -1}, OverflowError, ""),
        ({"memory": 2**64}, OverflowError, ""),
        ({"name": "w"}, TypeError, "got an unexpected keyword argument 'name'"),
        # A token opens the worker to the network: an empty one (an unset
        # variable, say) must not.
        ({"token": ""}, ValueError, "an empty token is no token: give a secret, or token=None to serve 127.0.0.1 only"),
        ({"token": "  "}, ValueError, "an empty token is no token"),
        ({"token": "\t\n\u3000"}, ValueError, "an empty token is no token"),
    ],
)
def test_constructor_refuses(kwargs, error, text):
    with pytest.raises(error) as info:
        vela.Worker(**kwargs)
    assert type(info.value) is error
    assert text in str(info.value)


def test_surface():
    assert str(inspect.signature(vela.Worker)) == (
        "(port=8080, tags=None, token=None, cpus=None, memory=None, gpus=None, max_concurrent=4, "
        "worker_id=None, coordinator=None)"
    )
    assert vela.Worker.__doc__.startswith("A Vela worker that can be started from Python.")
    assert "serve()" in vela.Worker.__doc__
    assert vela.Worker.serve.__doc__ == "Start the worker server (blocking). Releases the GIL so other threads can run."
    assert str(inspect.signature(vela.Worker.serve)) == "(self, /)"
    assert str(inspect.signature(vela.Worker.info)) == "(self, /)"
    with pytest.raises(TypeError):
        type("Sub", (vela.Worker,), {})
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        vela.Worker().info(1)
    with pytest.raises(AttributeError):
        vela.Worker().port = 1


def test_info_is_the_detected_summary_whatever_the_limits():
    plain = vela.Worker().info()
    capped = vela.Worker(cpus=1, memory=1, gpus=0, tags=["extra"]).info()
    assert isinstance(plain, str)
    for info in (plain, capped):
        assert " CPUs, " in info and " GB RAM, GPUs: " in info and ", tags: [" in info
        assert "extra" not in info
    assert capped.split(" GB RAM")[0] == plain.split(" GB RAM")[0]


# ---------------------------------------------------------------- helpers for served workers


def get(url, timeout=HANG):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read().decode()


class Served(ServedWorker):
    """A worker started from code of the test's own."""

    @property
    def base(self):
        return self.http_base


@pytest.fixture
def serve(tmp_path):
    """Starts `python -c <code>` (with {port} and {token} filled in) and
    kills it at the end; `extra_env` holds variables set on top of ours,
    `preexec_fn` runs in the child before the interpreter starts. `token`
    is where the worker's token starts: `fresh_token` adds its random part,
    the child's environment carries it and {token} takes it from there
    (`token` of the result holds the whole); the code serves with it. Only a
    test marked private_network serves without one (`token=None`). {port}
    is `port`: 0 unless given, so that the system gives the worker a free
    port, which `wait_ready` reads back from its log; only a test marked
    private_network names one (`private_port()`), to bind it again after a
    stop, say. The worker's folders go under the test's own directory
    (TMPDIR); with `jobs` the worker, which is to run Python jobs, sees
    jobs_tmp() as its /tmp."""
    started = []

    def start(code, port=0, extra_env=None, preexec_fn=None, token="", jobs=False):
        if token is None and not in_private_network():
            pytest.fail("a worker without a token serves only in a test marked private_network")
        if token is not None and "{token}" not in code:
            pytest.fail("a served worker takes its token from {token}")
        check_named_port(port)
        err_path = tmp_path / f"stderr-{len(started)}.txt"
        token = None if token is None else fresh_token(token)
        env = served_env(token, {"TMPDIR": str(tmp_path), **(extra_env or {})})
        with open(err_path, "wb") as err:
            proc = subprocess.Popen(
                [*(jobs_tmp_command(kept=[tmp_path]) if jobs else ()), sys.executable, "-c",
                 code.format(port=port, token=TOKEN_FROM_ENV)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env,
                preexec_fn=preexec_fn,
            )
        served = Served(proc, port, token, err_path)
        started.append(served)
        return served

    yield start
    for s in started:
        if s.proc.poll() is None:
            s.proc.kill()
        s.proc.wait(timeout=EXIT_TIMEOUT)


def ws_url(served, token=None):
    url = f"ws://127.0.0.1:{served.port}/ws"
    return url if token is None else f"{url}?token={token}"


LOG_LINE = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z) +(ERROR|WARN|INFO|DEBUG|TRACE) ([\w:]+): (.*)")


def log_messages(lines):
    """(level, message) of each of the worker's lines, each of which must
    carry its time and level."""
    out = []
    for line in lines:
        m = LOG_LINE.fullmatch(line)
        assert m, f"a line without time and level: {line!r}"
        out.append((m[2], m[4]))
    return out


def detected_tags():
    # The summary's tag list, as the worker detects it on this machine.
    return json.loads(vela.Worker().info().rsplit("tags: ", 1)[1])


# ---------------------------------------------------------------- served workers


def test_served_workers_get_tokens_of_their_own_kept_off_command_lines(served_worker, serve):
    # A worker with a token listens on every interface, and every local user
    # reads every command line: each worker the helpers serve gets a token
    # nobody else knows, through its environment.
    workers = [served_worker(token=""), served_worker(token=""), serve("import vela; vela.Worker(port={port}, "
                                                                       "token={token}).serve()", token="")]
    workers[-1].wait_ready()
    tokens = [w.token for w in workers]
    assert len(set(tokens)) == len(tokens)
    for w in workers:
        assert len(w.token) >= 32
        with open(f"/proc/{w.proc.pid}/cmdline", "rb") as f:
            line = f.read()
        assert b"vela.Worker(" in line and w.token.encode() not in line
        with ws_connect(ws_url(w, w.token)) as ws:
            ws.send('{"type":"Ping"}')
            assert ws.recv(timeout=HANG) == '{"type":"Pong"}'


def upgrade_status(host, port, token):
    """The status of the answer to a WebSocket upgrade on "/ws" at host:port,
    carrying `token` (None: none); None when the connection is refused."""
    query = "" if token is None else "?" + urllib.parse.urlencode({"token": token})
    try:
        with socket.create_connection((host, port), timeout=HANG) as s:
            s.sendall(f"GET /ws{query} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n".encode())
            head = b""
            while b"\r\n" not in head and (chunk := s.recv(4096)):
                head += chunk
    except ConnectionRefusedError:
        return None
    return int(head.split(b" ", 2)[1])


# Each way these tests serve a worker.
HELPERS = {
    "served_worker": lambda request: request.getfixturevalue("served_worker")(),
    "module_worker": lambda request: request.getfixturevalue("module_worker"),
    "module_workers": lambda request: request.getfixturevalue("module_workers")(),
    "serve": lambda request: request.getfixturevalue("serve")(
        "import vela; vela.Worker(port={port}, token={token}).serve()").wait_ready(),
}


@pytest.mark.parametrize("helper", sorted(HELPERS))
def test_no_served_worker_lets_a_websocket_in_without_its_token(request, helper):
    # Every local user reaches every address of the machine, and a worker
    # runs the code of whoever it lets in: without its token, nobody.
    w = HELPERS[helper](request)
    hosts = ["127.0.0.1", *filter(None, [non_loopback_address()])]
    for host in hosts:
        for token in (None, "wrong", w.token + "x" if w.token else "x"):
            assert upgrade_status(host, w.port, token) in (None, 401, 403), (host, token)
    assert upgrade_status("127.0.0.1", w.port, w.token) == 101


# Told its port, the worker registers before it binds (on port 0 it must
# bind first, to tell the port): a port named in a namespace of its own.
@pytest.mark.private_network
def test_authenticated_worker_registers_answers_and_shuts_down(serve, coordinator_stub):
    # Its subject is the start-up's lines, which tell of the upload folder where it is refused.
    skip_unless_trusted_folders()
    coord = coordinator_stub
    w = serve(
        "import vela; vela.Worker(port={port}, token={token}, worker_id='w-test', tags=['x', 'cpu', 'x'], "
        f"coordinator={coord.url!r}).serve()",
        port=private_port(), token="",
    )
    w.wait_ready()

    status, text = get(w.base + "/info")
    info = json.loads(text)
    assert status == 200
    assert list(info) == ["capabilities", "type", "worker_id"]
    assert info["worker_id"] == "w-test"
    assert info["capabilities"]["tags"] == detected_tags() + ["x"]

    # One registration, before serving, with the token in the query.
    assert len(coord.requests) == 1
    _, path, body = coord.requests[0]
    assert path == "/register?token=" + w.token
    assert coord.content_types[0] == "application/json"
    reg = json.loads(body)
    assert list(reg) == ["address", "capabilities", "worker_id"]
    assert reg["address"] == f"ws://0.0.0.0:{w.port}"
    assert reg["worker_id"] == "w-test"
    assert reg["capabilities"] == info["capabilities"]
    assert list(reg["capabilities"]) == ["cpu_cores", "gpus", "python_envs", "ram_bytes", "tags"]

    for token in (None, "wrong", w.token + "2", w.token.upper()):
        with pytest.raises(InvalidStatus) as refused:
            ws_connect(ws_url(w, token)).close()
        assert refused.value.response.status_code == 401, token

    with ws_connect(ws_url(w, w.token)) as ws:
        ws.send('{"type":"Ping"}')
        assert ws.recv(timeout=HANG) == '{"type":"Pong"}'
        ws.send('{"type":"StatusRequest"}')
        status_reply = json.loads(ws.recv(timeout=HANG))
        assert list(status_reply) == ["type", "worker_id", "capabilities"]
        assert status_reply["worker_id"] == "w-test"
        ws.send('{"type":"Shutdown","reason":"end of test"}')
        assert ws.recv(timeout=HANG) == '{"type":"ShutdownAck"}'
    assert w.wait_exit() == 0

    lines = log_messages(w.stderr().splitlines())
    assert lines[0] == ("INFO", f"Vela worker 'w-test' starting on port {w.port}")
    assert lines[1][1].startswith("Capabilities: ") and " CPUs, " in lines[1][1]
    assert lines[2] == ("INFO", f"Registered with coordinator at {coord.url}")
    assert lines[3] == ("INFO", "Authentication enabled")


@pytest.mark.private_network
def test_worker_without_token_serves_this_machine_only(serve, coordinator_stub):
    # Its subject is the start-up's lines, which tell of the upload folder where it is refused.
    skip_unless_trusted_folders()
    # The coordinator answers 500 and is given with a trailing slash.
    coord = coordinator_stub
    coord.status = 500
    w = serve("import vela; vela.Worker(port={port}, worker_id='', " f"coordinator={coord.url + '/'!r}).serve()",
              port=private_port(), token=None)
    w.wait_ready()

    _, path, body = coord.requests[0]
    assert path == "//register"
    assert json.loads(body)["address"] == f"ws://127.0.0.1:{w.port}"
    assert json.loads(body)["worker_id"] == ""

    other = non_loopback_address()
    if other is not None:
        with pytest.raises(OSError):
            socket.create_connection((other, w.port), timeout=2).close()

    with ws_connect(ws_url(w)) as ws:
        ws.send('{"type":"Ping"}')
        assert ws.recv(timeout=HANG) == '{"type":"Pong"}'

    lines = log_messages(w.stderr().splitlines())
    assert lines[0] == ("INFO", f"Vela worker '' starting on port {w.port}")
    assert lines[2] == ("WARN", "Coordinator registration failed: 500 Internal Server Error")
    assert lines[3][1].startswith("Authentication disabled: listening on 127.0.0.1 only")


@pytest.mark.private_network
def test_port_in_use_is_named_after_the_start_up_lines(serve):
    # Its subject is the start-up's lines, which tell of the upload folder where it is refused.
    skip_unless_trusted_folders()
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        closed = unused_port()  # nothing listens there
        w = serve(
            "import vela\n"
            "try:\n"
            f"    vela.Worker(port={{port}}, coordinator='http://127.0.0.1:{closed}').serve()\n"
            "except RuntimeError as e:\n"
            "    print('raised:', e, file=__import__('sys').stderr)\n"
            "    raise SystemExit(3)\n",
            port=port, token=None,
        )
        assert w.wait_exit() == 3
    err = w.stderr()
    lines = err.splitlines()
    worker_lines = log_messages(lines[:4])
    assert worker_lines[0][1].endswith(f"starting on port {port}")
    assert worker_lines[1][1].startswith("Capabilities: ")
    assert worker_lines[2][0] == "WARN" and worker_lines[2][1].startswith("Could not reach coordinator: ")
    assert worker_lines[3][1].startswith("Authentication disabled: ")
    # The exception names the address and the system's reason.
    assert lines[4:] == [f"raised: failed to bind 127.0.0.1:{port}: Address already in use"]


# The lines of a program that goes on once the worker it serves in another
# thread says where it listens, in the program's standard error (a file).
SERVING_IN_A_THREAD = (
    f"deadline = time.monotonic() + {HANG}\n"
    "while 'Worker server listening on ' not in open('/proc/self/fd/2', errors='replace').read():\n"
    "    assert time.monotonic() < deadline, 'the worker did not say where it listens'\n"
    "    time.sleep(0.05)\n"
)


def test_serve_lets_other_python_threads_run(serve):
    # serve() blocks one thread; the main thread keeps running Python, and
    # may use the same object's shared members meanwhile.
    w = serve(
        "import os, threading, time, vela\n"
        "w = vela.Worker(port={port}, token={token})\n"
        "threading.Thread(target=w.serve, daemon=True).start()\n"
        + SERVING_IN_A_THREAD +
        "print('repr', repr(w), 'info', ' CPUs, ' in w.info(), file=__import__('sys').stderr, flush=True)\n"
        "os._exit(0)\n",
        token="",
    )
    assert w.wait_exit() == 0
    assert f"repr Worker(port={w.port}, tags=[], auth=true) info True" in w.stderr().splitlines()


def test_a_process_forked_while_serving_ends_at_sigterm(serve):
    # serve() notes SIGTERM to stop the worker first; a process forked from
    # the program meanwhile (a multiprocessing pool's, say) ends at it as before.
    w = serve(
        "import os, signal, sys, threading, time, vela\n"
        "threading.Thread(target=vela.Worker(port={port}, token={token}).serve, daemon=True).start()\n"
        + SERVING_IN_A_THREAD +
        "ready, told = os.pipe()\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os.write(told, b'x')\n"
        f"    time.sleep({2 * HANG})\n"
        "    os._exit(0)\n"
        "os.read(ready, 1)  # the child runs: fork() has returned in it\n"
        "os.kill(pid, signal.SIGTERM)\n"
        f"deadline = time.monotonic() + {HANG}\n"
        "while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:\n"
        "    time.sleep(0.05)\n"
        "if done[0] == 0:\n"
        "    os.kill(pid, signal.SIGKILL)\n"
        "print('forked child', 'ended by', done[0] and os.WTERMSIG(done[1]), file=sys.stderr, flush=True)\n"
        "os._exit(0)\n"
    )
    assert w.wait_exit() == 0
    assert f"forked child ended by {int(signal.SIGTERM)}" in w.stderr().splitlines()


def test_keyboard_interrupt_ends_a_blocked_serve(serve):
    # A child of a run started in the background of a shell inherits SIGINT
    # ignored, and Python keeps it so: the worker takes Python's own handler.
    w = serve(
        "import signal, vela\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "vela.Worker(port={port}, token={token}).serve()",
        token="",
    )
    w.wait_ready()
    w.proc.send_signal(signal.SIGINT)
    assert w.wait_exit() == -signal.SIGINT
    assert w.stderr().splitlines()[-1] == "KeyboardInterrupt"


def test_every_line_the_worker_writes_carries_its_time_and_level(served_worker):
    from remote_filters import AddOne

    w = served_worker()
    g = vela.Graph()
    g.node(AddOne())
    g.add_worker(w.address, token=w.token)
    g.fit([[1.0], [2.0], [3.0]], batch_size=2)  # the child says how far it is
    messages = log_messages(w.stderr().splitlines())
    assert ("INFO", "Batch 2/2 complete") in messages
    assert messages[0][1].startswith(f"Vela worker '{w.worker_id}' starting on port ")


# serve() caught at Ctrl-C; then whether the port still takes connections,
# how many child processes are left, and serve() again on the same port.
SERVE_AGAIN = """
import os, signal, socket, sys, vela
signal.signal(signal.SIGINT, signal.default_int_handler)

def children():
    mine = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{{entry}}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                    mine.append(entry)
        except OSError:
            pass
    return mine

w = vela.Worker(port={port}, token={token})
try:
    w.serve()
except KeyboardInterrupt:
    print("interrupted", file=sys.stderr, flush=True)
try:
    socket.create_connection(("127.0.0.1", {port}), timeout=5).close()
    print("still listening", file=sys.stderr, flush=True)
except ConnectionRefusedError:
    print("refused", file=sys.stderr, flush=True)
print("children", len(children()), file=sys.stderr, flush=True)
w.serve()
"""
SCRIPT_LINES = ("interrupted", "refused", "still listening", "children ")


# The port is named before the worker binds it, and bound again after the
# stop: in a namespace of its own, where no other user can take it between.
@pytest.mark.private_network
def test_keyboard_interrupt_stops_the_service_and_frees_the_port(serve):
    # Its worker warns of nothing: a refused upload folder would be warned of.
    skip_unless_trusted_folders()
    from remote_filters import Sleepy

    w = serve(SERVE_AGAIN, port=private_port(), token="")
    w.wait_ready()
    g = vela.Graph()
    g.node(Sleepy())
    g.fit([[0.0]])
    g.add_worker(ws_url(w)[: -len("/ws")], token=w.token)
    outcome = []

    def call():
        try:
            outcome.append(g.forward([[2.0 * HANG]]))
        except Exception as e:  # noqa: BLE001  (looked at below)
            outcome.append(e)

    driver = threading.Thread(target=call, daemon=True)
    driver.start()
    deadline = time.monotonic() + HANG
    while "Filters registered" not in w.stderr():
        assert time.monotonic() < deadline, w.stderr()
        time.sleep(0.05)
    time.sleep(0.2)  # the plan's child sleeps
    w.proc.send_signal(signal.SIGINT)

    # The open connection ends, and with it the plan, whose child is ended:
    # the plan's nap outlasts the wait.
    driver.join(HANG)
    assert not driver.is_alive(), "the plan's connection stayed open"
    assert isinstance(outcome[0], RuntimeError), outcome
    deadline = time.monotonic() + EXIT_TIMEOUT
    while "children " not in w.stderr():
        assert time.monotonic() < deadline and w.proc.poll() is None, w.stderr()
        time.sleep(0.05)
    lines = w.stderr().splitlines()
    script = [line for line in lines if line.startswith(SCRIPT_LINES)]
    assert script == ["interrupted", "refused", "children 0"]
    # The second serve() binds the same port and answers.
    w.wait_ready()
    log = log_messages([line for line in lines if not line.startswith(SCRIPT_LINES)])
    assert ("INFO", f"Vela worker '{socket.gethostname()}' starting on port {w.port}") in log
    stopping = [m for level, m in log if m.startswith("Worker stopping: ending the child process of plan ")]
    assert len(stopping) == 1
    assert [m for level, m in log if level in ("ERROR", "WARN")] == []


# Told its port, the worker registers before it binds: a port named in a
# namespace of its own.
@pytest.mark.private_network
def test_keyboard_interrupt_during_start_up_ends_serve_at_once(serve):
    # A coordinator that takes the registration and never answers holds the
    # start-up for its 15 s limit; Ctrl-C ends the registration (it does not
    # time out), and nothing binds.
    coordinator = SilentCoordinator()
    try:
        w = serve(
            "import signal, sys, time, vela\n"
            "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
            f"w = vela.Worker(port={{port}}, token={{token}}, coordinator={coordinator.url!r})\n"
            "try:\n"
            "    w.serve()\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted', file=sys.stderr, flush=True)\n"
            "time.sleep(1200)\n",
            port=private_port(),
        )
        deadline = time.monotonic() + HANG
        while not coordinator.registering.wait(0.05):
            assert time.monotonic() < deadline and w.proc.poll() is None, w.stderr()
        w.proc.send_signal(signal.SIGINT)
        wait_for_line(w, "^interrupted$", timeout=HANG)
        assert_registration_stopped(w)
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", w.port), timeout=HANG).close()
        assert "Worker server listening" not in w.stderr()
    finally:
        coordinator.close()



# ---------------------------------------------------------------- a start that fails or is stopped


def wait_for_line(w, pattern, timeout=HANG):
    """The first match of `pattern` (a line of it, with re.MULTILINE) in the
    worker's standard error, waited for while the process runs."""
    deadline = time.monotonic() + timeout
    while not (found := re.search(pattern, w.stderr(), re.MULTILINE)):
        assert time.monotonic() < deadline and w.proc.poll() is None, w.stderr()
        time.sleep(0.05)
    return found


def assert_registration_stopped(w):
    """The worker's registration ended with the stop: the transfer was cut
    short, not timed out at the coordinator's limit."""
    reached = [line for line in w.stderr().splitlines() if "Could not reach coordinator: " in line]
    assert len(reached) == 1, w.stderr()
    assert "aborted" in reached[0] and "timed out" not in reached[0], reached[0]


def serving_on_port_zero(w):
    """Waits for the worker started on port 0 to listen and answer."""
    w.port = int(wait_for_line(w, r"Worker server listening on 0\.0\.0\.0:(\d+)")[1])
    return w.wait_ready()


# Each thread's stack takes this much of a worker's address space, far more
# than anything else its start maps, and malloc keeps to one arena (instead
# of one per thread): what fits under an address-space limit is then counted
# in threads.
BIG_STACK = 256 << 20
ONE_ARENA = {"MALLOC_ARENA_MAX": "1"}


def big_stacks():
    resource.setrlimit(resource.RLIMIT_STACK, (BIG_STACK, resource.getrlimit(resource.RLIMIT_STACK)[1]))


# serve() with room in the address space for THREADS more thread stacks and
# half of one (all the room there is when None). When it fails: the
# exception, whether the start left threads or descriptors behind, then
# serve() again with all the room there is.
LIMITED_SERVE = """
import os, resource, sys, time, vela

def mapped():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

def held():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

before = held()
if THREADS is not None:
    stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + THREADS * stack + stack // 2, resource.RLIM_INFINITY))
TOKEN = {token}
began = time.monotonic()
try:
    vela.Worker(port=0, token=TOKEN).serve()
except RuntimeError as e:
    print("raised after %.1f s: %s" % (time.monotonic() - began, e), file=sys.stderr, flush=True)
    print("left behind:", held() != before, file=sys.stderr, flush=True)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
vela.Worker(port=0, token=TOKEN).serve()
"""


def test_a_start_without_room_for_its_threads_fails_and_lets_go_of_them(serve):
    from remote_filters import AddOne

    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard != resource.RLIM_INFINITY and hard < BIG_STACK:
        pytest.skip("the stack limit cannot be raised far enough")
    with open("/proc/sys/vm/overcommit_memory") as f:
        if f.read().strip() == "2":
            pytest.skip("the system commits memory for every stack it maps")

    def start(threads):
        return serve(f"THREADS = {threads!r}\n" + LIMITED_SERVE, extra_env=ONE_ARENA, preexec_fn=big_stacks)

    # The threads a serving worker has besides the process's own.
    measured = serving_on_port_zero(start(None))
    wanted = len(os.listdir(f"/proc/{measured.proc.pid}/task")) - 1
    measured.kill()

    for threads, step in [
        (0, "failed to start the worker thread"),
        # Those for blocking work, most of them, start first: part way.
        (wanted // 2, "failed to start the worker's threads for blocking work"),
        # All but the last: the I/O threads start last.
        (wanted - 1, "failed to start the worker's I/O threads"),
    ]:
        w = start(threads)
        raised = wait_for_line(w, r"raised after [\d.]+ s: (.*)")
        assert raised[1] == f"{step}: {os.strerror(errno.EAGAIN)}", (threads, w.stderr())
        assert "left behind: False" in w.stderr().splitlines(), (threads, w.stderr())
        assert "Worker server listening" not in w.stderr()[: raised.start()]
        # With room again, the same process serves.
        serving_on_port_zero(w)
        assert "terminate called" not in w.stderr()
        w.kill()

    # With room for its threads and hardly more (a thread of the start that
    # is still ending may hold one), it serves plans: what it cannot start
    # beside them (children ahead, their watchers) is done without.
    w = serving_on_port_zero(start(wanted + 2))
    g = vela.Graph()
    g.node(AddOne())
    g.add_worker(f"ws://127.0.0.1:{w.port}", token=w.token)
    g.fit([[1.0]])
    for _ in range(3):
        assert g.forward([[1.0, 2.0]]) == [[2.0, 3.0]]
    assert "raised after" not in w.stderr()


# A GPU tool that never answers and tells its number; SIGTERM does not end
# it, but it notes that it came (the stop sends it; the probe's time limit
# would kill it unwarned).
SILENT_TOOL = """#!/bin/sh
trap ': > "{pid_file}.termed"' TERM
echo $$ > "{pid_file}.part" && mv "{pid_file}.part" "{pid_file}"
sleep 1200 &
while :; do wait; done
"""
# The probe that would come next, which notes that it ran.
NEXT_PROBE = """#!/bin/sh
: > "{pid_file}.next"
echo 'Python 3.13.0'
"""


@pytest.mark.parametrize("waits_on, sig", [
    ("capability detection", signal.SIGTERM),
    ("capability detection", signal.SIGINT),
    ("capability detection", signal.SIGHUP),
    ("the coordinator", signal.SIGTERM),
])
def test_a_signal_during_a_slow_start_ends_it(serve, tmp_path, waits_on, sig):
    tools = tmp_path / "tools"
    tools.mkdir()
    pid_file = tmp_path / "tool.pid"
    for name, script in (("nvidia-smi", SILENT_TOOL), ("python3", NEXT_PROBE)):
        (tools / name).write_text(script.format(pid_file=pid_file))
        (tools / name).chmod(0o755)
    # A coordinator that takes the registration and never answers.
    coordinator = SilentCoordinator()
    path = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    if waits_on == "capability detection":
        path = str(tools) + os.pathsep + path
    tool = None
    try:
        w = serve(
            "import signal, sys, vela\n"
            "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
            "signal.signal(signal.SIGHUP, signal.SIG_DFL)\n"
            f"w = vela.Worker(port=0, token={{token}}, coordinator={coordinator.url!r})\n"
            "try:\n"
            "    w.serve()\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted', file=sys.stderr, flush=True)\n",
            extra_env={"PATH": path},
        )
        deadline = time.monotonic() + HANG
        while not (coordinator.registering.is_set() if waits_on == "the coordinator" else pid_file.exists()):
            assert time.monotonic() < deadline and w.proc.poll() is None, w.stderr()
            time.sleep(0.05)
        if pid_file.exists():
            tool = int(pid_file.read_text())
        w.proc.send_signal(sig)
        # The stop ends what the start waits on, instead of waiting out the
        # probe's 10 s or the coordinator's 15 s: the probe was told to end,
        # no probe ran after it, and the registration was cut short.
        assert w.wait_exit() == (0 if sig == signal.SIGINT else -sig), w.stderr()
        if sig == signal.SIGINT:
            assert w.stderr().splitlines()[-1] == "interrupted"
        if tool is not None:
            assert not running(tool), "the probe was left running"
            assert os.path.exists(f"{pid_file}.termed"), "the stop did not end the probe"
            assert not os.path.exists(f"{pid_file}.next"), "the start went on after the stop"
            assert "Worker server listening" not in w.stderr()
        else:
            assert_registration_stopped(w)
    finally:
        coordinator.close()
        if tool is not None:
            with contextlib.suppress(OSError):
                os.kill(tool, signal.SIGKILL)


# ---------------------------------------------------------------- a worker stops what it started

# A job that starts a process of its own, tells both process ids, and then
# waits far longer than any wait of the tests.
LONG_JOB = """import os, subprocess, sys, time
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(1200)"])
with open({pids!r} + ".part", "w") as f:
    f.write("%d %d" % (os.getpid(), child.pid))
os.rename({pids!r} + ".part", {pids!r})
time.sleep(1200)
"""


def running(pid):
    """Whether the process exists and has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop_by_shutdown(w):
    with ws_connect(ws_url(w, w.token)) as ws:
        ws.send('{"type":"Shutdown","reason":"test"}')
        assert ws.recv(timeout=HANG) == '{"type":"ShutdownAck"}'


# The ways a served worker is stopped, and the exit status each leaves.
STOPS = [pytest.param(how, stop, status, id=how) for how, stop, status in [
    ("Ctrl-C", lambda w: w.proc.send_signal(signal.SIGINT), -signal.SIGINT),
    ("Shutdown", stop_by_shutdown, 0),
    ("SIGTERM", lambda w: w.proc.send_signal(signal.SIGTERM), -signal.SIGTERM),
]]
# A terminal's hangup and SIGQUIT stop it as SIGTERM does.
OTHER_STOPS = [pytest.param(f"SIG{sig.name[3:]}", lambda w, sig=sig: w.proc.send_signal(sig), -sig, id=sig.name)
               for sig in (signal.SIGHUP, signal.SIGQUIT)]


def to_its_group(sig):
    """A stop sent to the worker's whole process group, as a terminal's
    Ctrl-C, `kill -- -<pgid>` or `timeout` sends it: the children of the
    worker's plans and streams, which share its group, take it too. Only for
    a worker that leads a group of its own (served with
    preexec_fn=os.setpgrp), so that nothing else of the run gets it."""
    def stop(w):
        assert os.getpgid(w.proc.pid) == w.proc.pid, "the worker does not lead a group of its own"
        os.killpg(w.proc.pid, sig)
    return stop


# Ctrl-C and SIGTERM to the worker's whole group stop it as they do sent to
# the worker alone.
GROUP_STOPS = [pytest.param(how, to_its_group(sig), -sig, id=how)
               for how, sig in (("group-Ctrl-C", signal.SIGINT), ("group-SIGTERM", signal.SIGTERM))]

# A worker serving with Ctrl-C raising KeyboardInterrupt, and a hangup and
# SIGQUIT at their defaults, however the tests were started.
STOPPABLE_WORKER = ("import signal, vela\n"
                    "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
                    "for sig in (signal.SIGHUP, signal.SIGQUIT):\n"
                    "    signal.signal(sig, signal.SIG_DFL)\n"
                    "vela.Worker(port={port}, token={token}, worker_id='w-stop').serve()")


# A job script's own handling of SIGTERM, put before LONG_JOB: none, or the
# way training code saves what it has (partial metrics) and exits cleanly.
ON_SIGTERM = {
    "no-handler": "",
    "handler-exits-0": """import signal, sys
def stop(*_):
    print('{{"loss": 0.5, "partial": true}}', flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
""",
    # It starts a process in a session of its own, names it, and exits.
    "handler-starts-a-session": """import signal, subprocess, sys
def stop(*_):
    late = subprocess.Popen(["sleep", "610"], start_new_session=True)
    with open({pids!r} + ".late", "w") as f:
        f.write(str(late.pid))
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
""",
}


@pytest.mark.parametrize("how, stop, status, handler", [
    *[pytest.param(*stop.values, handler, id=f"{stop.id}-{handler}") for stop in STOPS for handler in ON_SIGTERM],
    *[pytest.param(*stop.values, "no-handler", id=stop.id) for stop in OTHER_STOPS + GROUP_STOPS],
])
def test_a_stopping_worker_ends_its_jobs_plans_and_streams_and_answers_their_drivers(serve, tmp_path, how, stop,
                                                                                    status, handler):
    from remote_filters import SleepyStarter

    job_id = f"stop-{how}-{handler}-{secrets.token_hex(4)}"
    pids = tmp_path / "pids"
    # The stream first: its start waits for the worker's lock, which a
    # plan holds while it runs.
    filter_pids = {road: tmp_path / f"{road}-pids" for road in ("stream", "plan")}
    w = serve(STOPPABLE_WORKER, jobs=True, preexec_fn=os.setpgrp)
    w.wait_ready()
    # A plan, and a stream, whose filter sleeps, each on a connection of its
    # own, once it has started a process in a session of its own and one in
    # its group, both keeping its output.
    failures = {}

    def drive(road):
        g = vela.Graph()
        g.node(SleepyStarter(str(filter_pids[road])))
        g.fit([[0.0]])
        g.add_worker(f"ws://127.0.0.1:{w.port}", token=w.token)
        failures[road] = pytest.raises(RuntimeError, g.forward, [[60.0]], stream=road == "stream")

    drivers = [threading.Thread(target=drive, args=(road,), daemon=True) for road in filter_pids]
    job = {"job_id": job_id, "pipeline_id": JOB_PIPELINE, "investigation_id": "i",
           "files": [{"path": "main.py", "content": (ON_SIGTERM[handler] + LONG_JOB).format(pids=str(pids))}],
           "requirements": "", "entry_point": "main.py", "input_data": None, "params": {}}
    with ws_connect(ws_url(w, w.token)) as ws:
        ws.send(json.dumps({"type": "AssignPythonJob", "job": job}))
        wait_for_job_start(ws, pids, w)  # the job's environment may be built first
        # The filters' sleeps start once the job runs, however long its
        # environment took: they are still asleep when the worker stops.
        deadline = time.monotonic() + HANG
        for driver, written in zip(drivers, filter_pids.values()):
            driver.start()
            while not written.exists():
                assert time.monotonic() < deadline and w.proc.poll() is None, w.stderr()
                time.sleep(0.05)
        where = job_dir(job_id)
        assert os.path.isdir(where)
        started = descendants(w.proc.pid)
        for written in [pids, *filter_pids.values()]:
            assert set(map(int, written.read_text().split())) <= started, written

        stop(w)
        while (msg := json.loads(ws.recv(timeout=EXIT_TIMEOUT)))["type"] != "JobResult":
            pass
    # Whatever the script did when told to end, the job did not finish.
    assert (msg["success"], msg["output"], msg["metrics"]) == (
        False, "Worker stopped: the job was ended before it finished", {})
    for road, driver in zip(filter_pids, drivers):
        driver.join(EXIT_TIMEOUT)
        assert not driver.is_alive(), f"the {road}'s driver got no answer"
        assert "worker stopped" in str(failures[road].value), road
    assert w.wait_exit() == status
    # What the job's handler started as it ended goes too.
    late = pids.with_name(pids.name + ".late")
    if late.exists():
        started.add(int(late.read_text()))
    # Nothing the worker started runs once it ended.
    deadline = time.monotonic() + EXIT_TIMEOUT
    while (left := [pid for pid in started if running(pid)]) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid in left:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)
    assert left == [], f"{how}: processes left"
    assert not os.path.exists(where)
    assert [line for line in log_messages_of(w) if line[0] in ("ERROR", "WARN")] == []


# A driver whose plan's filter (SleepyStarter, given PIDS, ON_SIGTERM and
# SLEEPS) sleeps for a minute once it has started its two sleeps; it prints
# why the plan failed.
SLEEPY_DRIVER = """
import vela
from remote_filters import SleepyStarter

g = vela.Graph()
g.node(SleepyStarter(PIDS, ON_SIGTERM, SLEEPS))
g.fit([[0.0]])
g.add_worker(ADDRESS, token=TOKEN)
try:
    g.forward([[1200.0]])
except RuntimeError as e:
    print(e, flush=True)
"""


def processes_running(argv):
    """The processes (not zombies) whose command line is `argv`, as /proc
    shows them now."""
    wanted = "\0".join(argv).encode() + b"\0"
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if f.read() == wanted and running(int(entry)):
                    found.append(int(entry))
    return found


def started_at(pid):
    """When the process started (clock ticks after boot), which tells it
    from a later one given its number; None once it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


# The stops of a plan: the worker's, and its driver killed in the middle of it.
PLAN_STOPS = STOPS + GROUP_STOPS + [pytest.param("driver killed", None, None, id="driver-killed")]


# Whatever a plan's filter does with SIGTERM, a stop ends it and what it
# started (in a session of its own too, both keeping its output) without
# waiting for them: the filter's nap and its sleeps outlast every wait of
# the test. The worker's own stop also answers the driver.
@pytest.mark.parametrize("on_sigterm", ["ignore", "slow-clean-up", "end"])
@pytest.mark.parametrize("how, stop, status", PLAN_STOPS)
def test_a_stop_ends_everything_a_plans_filter_started(serve, tmp_path, how, stop, status, on_sigterm):
    # Arguments of this test's own: no other process is counted, or killed.
    nonce = f"{secrets.randbelow(10**9):09d}"
    sleeps = [["sleep", f"1208.{nonce}"], ["sleep", f"1209.{nonce}"]]
    pids = tmp_path / "filter-pids"
    w = serve(STOPPABLE_WORKER, preexec_fn=os.setpgrp)
    w.wait_ready()
    script = with_values(SLEEPY_DRIVER, PIDS=str(pids), ON_SIGTERM=on_sigterm, SLEEPS=[a for _, a in sleeps],
                        ADDRESS=f"ws://127.0.0.1:{w.port}")
    driver = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
        env=served_env(w.token, {"PYTHONPATH": os.path.dirname(os.path.abspath(__file__))}))
    try:
        deadline = time.monotonic() + HANG
        while not pids.exists():
            assert time.monotonic() < deadline and driver.poll() is None and w.proc.poll() is None, w.stderr()
            time.sleep(0.05)
        filter_pid = int(pids.read_text().split()[-1])
        filter_start = started_at(filter_pid)
        assert all(processes_running(argv) for argv in sleeps)

        stopped = time.monotonic()
        if stop is None:
            driver.kill()
        else:
            stop(w)

        def left():
            found = [pid for argv in sleeps for pid in processes_running(argv)]
            if running(filter_pid) and started_at(filter_pid) == filter_start:
                found.append(filter_pid)
            return found

        while left() and time.monotonic() - stopped < EXIT_TIMEOUT:
            time.sleep(0.02)
        assert left() == [], f"{how}: long after the stop, left running: {left()}"
        # Ended after the grace of about a second, not held up by a filter
        # that takes minutes to end: its clean-up never finished.
        assert not os.path.exists(f"{pids}.cleaned"), f"{how}: the stop waited for the filter's clean-up"
        if stop is not None:
            out, err = driver.communicate(timeout=EXIT_TIMEOUT)
            assert "worker stopped" in out, err
            assert w.wait_exit() == status
    finally:
        with contextlib.suppress(OSError):
            driver.kill()
        driver.communicate(timeout=EXIT_TIMEOUT)
        for argv in sleeps:
            for pid in processes_running(argv):
                with contextlib.suppress(OSError):
                    os.kill(pid, signal.SIGKILL)


def test_a_stop_ends_an_answer_its_driver_does_not_read(serve, tmp_path):
    # The driver is suspended while the worker sends its answer, larger than
    # what the connection's buffers hold: the worker stops all the same,
    # while the driver is still suspended (bench/worker_stop_time.py tells
    # how long it takes), and the driver, resumed, fails saying why such a
    # connection ends.
    started, release = tmp_path / "started", tmp_path / "release"
    w = serve(STOPPABLE_WORKER)
    w.wait_ready()
    driver = subprocess.Popen(
        [sys.executable, os.path.join(SUPPORT, "unread_answer_driver.py"), str(started), str(release),
         f"ws://127.0.0.1:{w.port}", str(HANG)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path, env=served_env(w.token))
    try:
        deadline = time.monotonic() + HANG
        while not started.exists():
            assert time.monotonic() < deadline and driver.poll() is None and w.proc.poll() is None, w.stderr()
            time.sleep(0.05)
        driver.send_signal(signal.SIGSTOP)
        release.touch()
        wait_for_line(w, "Plan completed successfully")
        w.proc.send_signal(signal.SIGTERM)
        assert w.wait_exit() == -signal.SIGTERM
        driver.send_signal(signal.SIGCONT)
        out, err = driver.communicate(timeout=EXIT_TIMEOUT)
        assert "the connection closed while the result was being received" in out, (out, err)
        assert "and for 1 s once it stops" in out, out
    finally:
        with contextlib.suppress(OSError):
            driver.kill()
        driver.communicate(timeout=EXIT_TIMEOUT)


# A job whose script starts a process that ignores SIGTERM and keeps the
# job's output pipes open, with `session` in a session of its own (out of the
# job's process group). That process writes the job's group and its own
# number once it ignores SIGTERM.
STUBBORN_MAIN = """import subprocess, sys, time
subprocess.Popen([sys.executable, "stubborn.py"], start_new_session={session})
time.sleep(1200)
"""
STUBBORN_CHILD = """import os, signal, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open({pids!r} + ".part", "w") as f:
    f.write("%d %d" % (os.getpgid(os.getppid()), os.getpid()))
os.rename({pids!r} + ".part", {pids!r})
time.sleep(1200)
"""


def group_left(pgid):
    """The processes of the group that have not ended."""
    return [p for p, (state, _, group) in process_table().items() if group == pgid and state != "Z"]


@pytest.mark.parametrize("session", [False, True], ids=["in-the-group", "own-session"])
@pytest.mark.parametrize("how, stop, status", STOPS)
def test_a_job_process_that_ignores_sigterm_does_not_hold_up_a_stopping_worker(serve, tmp_path, how,
                                                                               stop, status, session):
    job_id = f"stubborn-{how}-{int(session)}-{secrets.token_hex(4)}"
    where = job_dir(job_id)
    pids = tmp_path / "pids"
    job = {"job_id": job_id, "pipeline_id": JOB_PIPELINE, "investigation_id": "i",
           "files": [{"path": "main.py", "content": STUBBORN_MAIN.format(session=session)},
                     {"path": "stubborn.py", "content": STUBBORN_CHILD.format(pids=str(pids))}],
           "requirements": "", "entry_point": "main.py", "input_data": None, "params": {}}
    w = serve(STOPPABLE_WORKER, jobs=True)
    w.wait_ready()
    pgid = stray = None
    try:
        with ws_connect(ws_url(w, w.token)) as ws:
            ws.send(json.dumps({"type": "AssignPythonJob", "job": job}))
            wait_for_job_start(ws, pids, w)  # the job's environment may be built first
            pgid, stray = map(int, pids.read_text().split())
            assert os.path.isdir(where)
            assert (stray in group_left(pgid)) != session

            stop(w)
            while (msg := json.loads(ws.recv(timeout=EXIT_TIMEOUT)))["type"] != "JobResult":
                pass
        assert (msg["success"], msg["output"]) == (False, "Worker stopped: the job was ended before it finished")
        assert w.wait_exit() == status
        deadline = time.monotonic() + EXIT_TIMEOUT
        while (left := group_left(pgid)) or running(stray):
            assert time.monotonic() < deadline, f"left of the job: group {left}, stray {stray} {running(stray)}"
            time.sleep(0.05)
        assert not os.path.exists(where)
    finally:
        if pgid is not None:
            with contextlib.suppress(OSError):
                os.killpg(pgid, signal.SIGKILL)
            with contextlib.suppress(OSError):
                os.kill(stray, signal.SIGKILL)


def log_messages_of(w):
    # The worker's own lines (a KeyboardInterrupt's traceback left out).
    return log_messages([line for line in w.stderr().splitlines() if LOG_LINE.fullmatch(line)])


def reads_standard_input(how):
    # A local class, so cloudpickle ships it by value to the worker's child.
    class ReadsInput:
        _kind = "stateless"

        def fit(self, x, y):
            return None

        def forward(self, x, state):
            import os
            import subprocess
            import sys

            if "VELA_TEST_ON_WORKER" not in os.environ:
                return x
            if how == "input()":
                return [[float(len(input()))]]
            if how == "sys.stdin":
                return [[float(len(sys.stdin.read()))]]
            # A program the filter starts reads what the filter's input holds.
            return [[float(len(subprocess.run(["cat"], stdout=subprocess.PIPE, check=True).stdout))]]

    return ReadsInput()


@pytest.mark.parametrize("how, expected", [
    ("input()", "EOFError: EOF when reading a line"),
    ("sys.stdin", [[0.0]]),
    ("a program it starts", [[0.0]]),
])
def test_a_filter_on_a_worker_reads_empty_standard_input(served_worker, how, expected):
    w = served_worker(env={"VELA_TEST_ON_WORKER": "1"})
    g = vela.Graph()
    g.node(reads_standard_input(how))
    g.fit([[1.0]])
    g.add_worker(w.address, token=w.token)
    outcome = []

    def call():
        try:
            outcome.append(g.forward([[1.0]]))
        except RuntimeError as e:
            outcome.append(str(e))

    caller = threading.Thread(target=call, daemon=True)
    caller.start()
    caller.join(HANG)
    assert not caller.is_alive(), "the filter waits for input"
    if isinstance(expected, str):
        assert expected in outcome[0]
    else:
        assert outcome == [expected]


def test_port_zero_is_reported_as_the_port_bound(serve, coordinator_stub):
    w = serve(f"import vela; vela.Worker(port=0, token={{token}}, coordinator={coordinator_stub.url!r}).serve()", token="")
    deadline = time.monotonic() + HANG
    while not (found := re.search(r"Worker server listening on 0\.0\.0\.0:(\d+) \(authenticated\)", w.stderr())):
        assert time.monotonic() < deadline and w.proc.poll() is None, w.stderr()
        time.sleep(0.05)
    w.port = int(found[1])
    assert w.port != 0
    w.wait_ready()
    deadline = time.monotonic() + HANG
    while not coordinator_stub.requests:
        assert time.monotonic() < deadline, w.stderr()
        time.sleep(0.05)
    assert json.loads(coordinator_stub.requests[0][2])["address"] == f"ws://0.0.0.0:{w.port}"
