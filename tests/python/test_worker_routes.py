"""A served worker's routes and message loop, spoken to by independent peers:
urllib for HTTP, the websockets client for "/ws", msgpack for bodies. Every
wait is bounded."""

import base64
import concurrent.futures
import contextlib
import json
import os
import pathlib
import resource
import selectors
import socket
import time
import urllib.error
import urllib.parse
import urllib.request

import msgpack
import pytest
from websockets.exceptions import InvalidStatus

import vela
from remote_filters import AddOne, Held
from worker_support import (  # noqa: F401
    HANG,
    JOB_PIPELINE,
    fresh_id,
    job_dir,
    module_worker,
    module_workers,
    plan_result,
    served_worker,
    skip_unless_trusted_folders,
    stub_worker,
    tensor,
    wait_for_job_start,
    ws_connect,
)

# How guarded workers' tokens start: characters a query must escape (the
# fixture adds a fresh random part).
SPECIAL = "s/+&"
OWN = object()  # as a token argument: the worker's own
WAIT = HANG
JOB_WAIT = HANG  # the first job of a pipeline builds its environment


def http(worker, method, path, query=None, body=None, headers=None):
    """(status, body bytes) of one request; errors are answers too."""
    url = worker.http_base + path
    if query is not None:
        url += "?" + urllib.parse.urlencode(query)
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=WAIT) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def token_of(worker, token):
    return worker.token if token is OWN else token


def upload(worker, body, token=OWN, content_type="application/msgpack"):
    token = token_of(worker, token)
    query = None if token is None else {"token": token}
    return http(worker, "POST", "/upload", query, body, {"Content-Type": content_type})


def download(worker, ref, token=OWN):
    token = token_of(worker, token)
    query = {"ref": json.dumps(ref)}
    if token is not None:
        query["token"] = token
    return http(worker, "GET", "/download", query)


def ws(worker, token=OWN):
    token = token_of(worker, token)
    url = worker.address + "/ws"
    if token is not None:
        url += "?" + urllib.parse.urlencode({"token": token})
    return ws_connect(url)


def status_line(s):
    """The status line read from `s`, and all that was read with it."""
    got = b""
    while b"\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    return got.split(b"\r\n", 1)[0].decode(), got


def raw_request(worker, head):
    """Sends a bare request head (no body follows) and returns the status line."""
    with socket.create_connection(("127.0.0.1", worker.port), timeout=WAIT) as s:
        s.sendall(head.encode())
        return status_line(s)[0]


def raw_ws(worker, token=OWN):
    """A socket past the handshake on "/ws", for frames written by hand."""
    token = token_of(worker, token)
    s = socket.create_connection(("127.0.0.1", worker.port), timeout=WAIT)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(
        f"GET /ws?{urllib.parse.urlencode({'token': token})} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n".encode()
    )
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 101 "), head
    return s


def frame_head(first_byte, length):
    """A client frame's head declaring `length` bytes, masked with zeros."""
    return bytes([first_byte, 0x80 | 127]) + length.to_bytes(8, "big") + b"\0\0\0\0"


def close_status(s):
    """The status code of the close frame the worker sends next."""
    got = b""
    while len(got) < 4:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    assert got[:1] == b"\x88", got
    return int.from_bytes(got[2:4], "big")


@pytest.fixture
def worker(served_worker):
    return served_worker(token=SPECIAL, worker_id=fresh_id("w-routes"))


@pytest.fixture
def job_worker(served_worker):
    """A worker that runs Python jobs, in a /tmp of its own (jobs_tmp)."""
    return served_worker(token=SPECIAL, worker_id=fresh_id("w-routes"), jobs=True)


# ---------------------------------------------------------------- plain routes


def test_health_and_info_bodies(worker):
    assert http(worker, "GET", "/health") == (200, b"ok")
    status, body = http(worker, "GET", "/info")
    assert status == 200
    info = json.loads(body)
    assert info["type"] == "Register" and info["worker_id"] == worker.worker_id
    assert list(info["capabilities"]) == ["cpu_cores", "gpus", "python_envs", "ram_bytes", "tags"]
    assert info["capabilities"]["cpu_cores"] >= 1 and info["capabilities"]["ram_bytes"] > 0

    # The status answer over "/ws" is the same document.
    with ws(worker) as conn:
        conn.send('{"type":"StatusRequest"}')
        assert json.loads(conn.recv(timeout=WAIT)) == info


@pytest.mark.parametrize(
    "method, path, status",
    [
        ("GET", "/nowhere", 404),
        ("POST", "/health", 405),
        ("POST", "/info", 405),
        ("GET", "/upload", 405),
        ("POST", "/download", 405),
    ],
)
def test_unknown_routes_and_wrong_methods(worker, method, path, status):
    assert http(worker, method, path, body=b"" if method == "POST" else None) == (status, b"")
    assert http(worker, "GET", "/health") == (200, b"ok")


# ---------------------------------------------------------------- upload and download


@pytest.mark.parametrize(
    "body, content_type, expected",
    [
        (msgpack.packb(["Tensor", [[1.5, -2.0, 3.25], [3]]]), "application/msgpack", tensor([1.5, -2.0, 3.25], [3])),
        (json.dumps(tensor([4.0, 5.0, 6.0, 7.0], [2, 2])).encode(), "application/json", tensor([4.0, 5.0, 6.0, 7.0], [2, 2])),
        (json.dumps({"type": "Json", "data": {"k": ["é", None, 1]}}).encode(), "application/json",
         {"type": "Json", "data": {"k": ["é", None, 1]}}),
    ],
)
def test_upload_answers_a_reference_that_downloads_to_the_same_value(worker, body, content_type, expected):
    status, answer = upload(worker, body, content_type=content_type)
    assert status == 200
    ref = json.loads(answer)
    assert ref["type"] in ("Local", "Cached")
    status, value = download(worker, ref)
    assert status == 200
    assert json.loads(value) == expected
    # The same bytes again give the same reference.
    assert upload(worker, body, content_type=content_type) == (200, answer)


def test_upload_refuses_what_is_no_value(worker):
    assert upload(worker, b"\xc1 neither msgpack nor json") == (400, b"")


@pytest.mark.parametrize(
    "wrong",
    [lambda own: None, lambda own: "", lambda own: "wrong", lambda own: own + "x", lambda own: own[:-1]],
    ids=["none", "empty", "other", "longer", "shorter"],
)
def test_wrong_or_missing_token_is_refused_everywhere(worker, wrong):
    token = wrong(worker.token)
    body = msgpack.packb(["Tensor", [[1.0], [1]]])
    assert upload(worker, body, token=token) == (401, b"")
    status, answer = upload(worker, body)
    assert status == 200
    assert download(worker, json.loads(answer), token=token) == (401, b"")
    with pytest.raises(InvalidStatus) as refused:
        ws(worker, token=token).close()
    assert refused.value.response.status_code == 401


@pytest.mark.parametrize(
    "head, status",
    [
        # Refused from the head alone: the body is never sent.
        ("POST /upload?token=nope HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000000\r\n\r\n", "401"),
        ("POST /upload?{query} HTTP/1.1\r\nHost: x\r\n" f"Content-Length: {(1 << 30) + 1}\r\n\r\n", "413"),
    ],
)
def test_upload_refused_before_its_body_is_read(worker, head, status):
    head = head.replace("{query}", urllib.parse.urlencode({"token": worker.token}))
    assert raw_request(worker, head).split(" ")[1] == status
    assert http(worker, "GET", "/health") == (200, b"ok")


def test_download_serves_only_files_of_its_own_store(worker, tmp_path):
    status, answer = upload(worker, msgpack.packb(["Tensor", [[1.0], [1]]]))
    assert status == 200
    own = json.loads(answer)
    outside = tmp_path / "outside.json"
    outside.write_text(json.dumps(tensor([9.0], [1])))
    refs = [
        {"type": "Local", "path": "/etc/passwd"},
        {"type": "Local", "path": str(outside)},
        {"type": "Local", "path": "/nonexistent/file"},
    ]
    if own["type"] == "Local":
        # Climbing out of the store through its own directory.
        refs.append({"type": "Local", "path": own["path"] + "/../../../../../../etc/passwd"})
    for ref in refs:
        assert download(worker, ref) == (404, b""), ref
    assert download(worker, {"type": "Nope"})[0] == 400
    status, text = http(worker, "GET", "/download", {"token": worker.token})
    assert (status, text) == (400, b"Failed to deserialize query string: missing field `ref`")
    assert download(worker, own)[0] == 200


class NotANumber:
    """Gives NaN in the plan (its input has two columns): an output that is
    stored and sent by reference, whatever its size."""

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[float("nan")]] if len(x[0]) > 1 else x


def test_what_a_killed_worker_stored_keeps_its_hour_across_a_restart(served_worker, stub_worker, tmp_path):
    worker_id = fresh_id("w-restart")
    env = {"TMPDIR": str(tmp_path)}
    w = served_worker(token=SPECIAL, worker_id=worker_id, env=env)
    refs = {}
    for name in ("old upload", "young upload"):
        status, answer = upload(w, json.dumps({"type": "Json", "data": name}).encode(), content_type="application/json")
        assert status == 200
        refs[name] = json.loads(answer)
    plan = captured_plan(stub_worker, NotANumber())
    with ws(w) as conn:
        conn.send(json.dumps({"type": "AssignPlan", "plan": plan}))
        output = json.loads(conn.recv(timeout=HANG))["result"]["output"]
    assert output["delivery"] == "Reference", output
    refs["old output"] = output["data_ref"]
    assert {ref["type"] for ref in refs.values()} == {"Local"}
    w.kill()

    files = {name: pathlib.Path(ref["path"]) for name, ref in refs.items()}
    two_hours_ago = time.time() - 2 * 3600
    for name in ("old upload", "old output"):
        os.utime(files[name], (two_hours_ago, two_hours_ago))
    beside = files["young upload"].parent / "notes.txt"  # not the store's: left alone
    beside.write_text("mine")
    os.utime(beside, (two_hours_ago, two_hours_ago))

    again = served_worker(token=SPECIAL, worker_id=worker_id, env=env)
    for name in ("old upload", "old output"):
        assert not files[name].exists(), name
        assert download(again, refs[name]) == (404, b""), name
    status, value = download(again, refs["young upload"])
    assert (status, json.loads(value)) == (200, {"type": "Json", "data": "young upload"})
    assert beside.read_text() == "mine"
    assert "Found 3 stored files of an earlier run; deleted 2 past their time to live" in again.stderr()


# ---------------------------------------------------------------- the message loop


@pytest.mark.parametrize(
    "sent, reply",
    [
        ('{"type":"Ping"}', '{"type":"Pong"}'),
        ('{"type":"CancelPlan","plan_id":"p1"}', '{"status": "cancel_not_implemented"}'),
        ('{"type":"GetState","plan_id":"p1","node_ids":["a"]}',
         '{"error":"get_state/set_state/get_gradients/apply_gradients not yet implemented for SubprocessFilter"}'),
        ('{"type":"GetGradients","plan_id":"p1","node_ids":[]}',
         '{"error":"get_state/set_state/get_gradients/apply_gradients not yet implemented for SubprocessFilter"}'),
    ],
)
def test_fixed_replies_byte_for_byte(worker, sent, reply):
    with ws(worker) as conn:
        conn.send(sent)
        assert conn.recv(timeout=WAIT) == reply
        # The loop goes on.
        conn.send('{"type":"Ping"}')
        assert conn.recv(timeout=WAIT) == '{"type":"Pong"}'


VARIANTS = (
    "`Registered`, `AssignPlan`, `AssignPythonJob`, `CancelPlan`, `StatusRequest`, `Ping`, `Shutdown`, "
    "`GetState`, `SetState`, `GetGradients`, `ApplyGradients`"
)


@pytest.mark.parametrize(
    "frame, error",
    [
        ("not json", "expected ident at line 1 column 2"),
        ("{}", "missing field `type` at line 1 column 2"),
        ('{"type":"Nope"}', f"unknown variant `Nope`, expected one of {VARIANTS} at line 1 column 14"),
        ('{"type":"CancelPlan"}', "missing field `plan_id`"),
        ('{"type":"Ping"} trailing', "trailing characters at line 1 column 17"),
        ('{"type":"AssignPlan","plan":{}}', "missing field `plan_id`"),
        # The reader's text quotes the frame: the reply stays one JSON object.
        ('"quote \\" and \\\\ in text"',
         'invalid type: string "quote \\" and \\\\ in text", expected internally tagged enum CoordinatorToWorker '
         "at line 1 column 25"),
    ],
)
def test_malformed_frame_is_answered_and_the_loop_goes_on(worker, frame, error):
    with ws(worker) as conn:
        conn.send(frame)
        answer = conn.recv(timeout=WAIT)
        assert answer.startswith('{"error": "invalid message: ')
        assert json.loads(answer) == {"error": "invalid message: " + error}
        conn.send('{"type":"Ping"}')
        assert conn.recv(timeout=WAIT) == '{"type":"Pong"}'
    with ws(worker) as again:
        again.send('{"type":"Ping"}')
        assert again.recv(timeout=WAIT) == '{"type":"Pong"}'


@pytest.mark.parametrize(
    "sent",
    [
        frame_head(0x82, 2**40) + b"abc",
        frame_head(0x81, 2**30 + 1) + b"x",
        # 10 bytes, then a last fragment that would take the message past 1 GiB
        bytes([0x02, 0x80 | 10]) + b"\0" * 4 + b"0123456789" + frame_head(0x80, 2**30 - 9) + b"y",
    ],
    ids=["frame of 2^40 bytes", "text frame past the limit", "fragments past the limit"],
)
def test_message_past_the_limit_closes_only_its_connection(worker, sent):
    with raw_ws(worker) as s:
        s.sendall(sent)
        assert close_status(s) == 1009
    assert http(worker, "GET", "/health") == (200, b"ok")
    with ws(worker) as conn:
        conn.send('{"type":"Ping"}')
        assert conn.recv(timeout=WAIT) == '{"type":"Pong"}'


def ends(socks, deadline):
    """Waits until the peer has closed every socket, at most until
    `deadline`; gives for each what came on it and how it ended: "closed",
    or "reset" when the peer closed it with what we sent unread (as a
    server does with a connection it closes without reading it), or None
    while it is still open."""
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    got = {s: [b"", None] for s in socks}
    while sel.get_map() and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=max(0.0, min(1.0, deadline - time.monotonic()))):
            outcome = got[key.fileobj]
            try:
                data = key.fileobj.recv(65536)
            except ConnectionResetError:
                outcome[1] = "reset"
            except OSError:
                outcome[1] = "closed"
            else:
                outcome[0] += data
                if not data:
                    outcome[1] = "closed"
            if outcome[1] is not None:
                sel.unregister(key.fileobj)
    sel.close()
    return {s: tuple(outcome) for s, outcome in got.items()}


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_slow_peers_are_let_go_and_a_flood_does_not_end_the_worker(served_worker):
    w = served_worker(nofile=256)
    half_head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    slow = socket.create_connection(("127.0.0.1", w.port), timeout=WAIT)
    slow.sendall(half_head)
    flood = []
    try:
        # Fewer descriptors than connections: accepting pauses, and does not spin.
        hard = resource.prlimit(w.proc.pid, resource.RLIMIT_NOFILE)[1]
        resource.prlimit(w.proc.pid, resource.RLIMIT_NOFILE, (120, hard))
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", w.port), timeout=WAIT)
            s.sendall(half_head)
            flood.append(s)
        used = cpu_seconds(w.proc.pid)
        time.sleep(2)
        assert cpu_seconds(w.proc.pid) - used < 1
        # With descriptors again, connections beyond the cap are closed at
        # once (as the worker says), unread; the others are held, and let go
        # with the slow one once their head's time is up, having been read.
        resource.prlimit(w.proc.pid, resource.RLIMIT_NOFILE, (256, hard))
        deadline = time.monotonic() + HANG
        while "connections are open, the most served" not in w.stderr():
            assert time.monotonic() < deadline, w.stderr()
            time.sleep(0.05)
        endings = ends([slow, *flood], time.monotonic() + HANG)
        assert endings[slow] == (b"", "closed")
        how = [endings[s][1] for s in flood]
        assert how.count("reset") > 0 and how.count("closed") > 0, how
        assert how.count("reset") + how.count("closed") == len(flood), how
        assert http(w, "GET", "/health") == (200, b"ok")
        assert w.proc.poll() is None
    finally:
        slow.close()
        for s in flood:
            s.close()


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_accepting_resumes_after_a_descriptor_shortage(served_worker):
    # Each worker's I/O threads make their own descriptors with their first
    # connection; a shortage then must cost only the connections it meets.
    for run in range(5):
        w = served_worker()
        soft, hard = resource.prlimit(w.proc.pid, resource.RLIMIT_NOFILE)
        with ws(w) as kept:
            resource.prlimit(w.proc.pid, resource.RLIMIT_NOFILE, (open_files(w.proc.pid) + 1, hard))
            try:
                peers = [socket.create_connection(("127.0.0.1", w.port), timeout=WAIT) for _ in range(12)]
                # The worker meets the shortage as it takes them.
                deadline = time.monotonic() + HANG
                while "Too many open files" not in w.stderr():
                    assert time.monotonic() < deadline, f"run {run}: the shortage was not met"
                    time.sleep(0.05)
                for s in peers:
                    s.close()
            finally:
                resource.prlimit(w.proc.pid, resource.RLIMIT_NOFILE, (soft, hard))
            deadline = time.monotonic() + HANG
            while True:
                try:
                    with urllib.request.urlopen(w.http_base + "/health", timeout=1) as r:
                        assert (r.status, r.read()) == (200, b"ok")
                    break
                except OSError:
                    assert time.monotonic() < deadline, f"run {run}: no answer long after the shortage"
            kept.send('{"type":"Ping"}')
            assert kept.recv(timeout=WAIT) == '{"type":"Pong"}'
        with ws(w) as again:
            again.send('{"type":"Ping"}')
            assert again.recv(timeout=WAIT) == '{"type":"Pong"}'
        # One line for the whole spell, however many connections it met.
        assert w.stderr().count("Too many open files") == 1, w.stderr()
        w.kill()


def resident_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def send_heads(w, count, head, peers):
    """Opens `count` connections, adding each to `peers`, and sends `head` on
    each; gives what each was answered by the time the worker ended it: a
    refusal, or nothing once the head's time was up."""
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", w.port), timeout=WAIT)
        peers.append(s)
        with contextlib.suppress(ConnectionError):  # refused while it was sent
            s.sendall(head)
    endings = ends(peers[-count:], time.monotonic() + HANG)
    return [endings[s][0] for s in peers[-count:]]


def test_unfinished_heads_share_a_bounded_budget(served_worker):
    w = served_worker()
    before = resident_kib(w.proc.pid)
    head = b"GET /health?q=" + b"a" * ((1 << 20) - 64)  # never ends
    peers = []
    try:
        answers = send_heads(w, 300, head, peers)
        assert (resident_kib(w.proc.pid, "VmHWM") - before) / 1024 < 100
        refused = sum(a.startswith(b"HTTP/1.1 503 ") for a in answers)
        held = answers.count(b"")
        assert refused > 0 and held > 0 and refused + held == len(peers), (refused, held)
        assert http(w, "GET", "/health") == (200, b"ok")
    finally:
        for s in peers:
            s.close()
    # What the held heads took goes back to the budget and to the system.
    deadline = time.monotonic() + HANG
    while (resident_kib(w.proc.pid) - before) / 1024 > 50:
        assert time.monotonic() < deadline, resident_kib(w.proc.pid) - before
        time.sleep(0.2)
    peers = []
    try:
        assert send_heads(w, held, head, peers) == [b""] * held
    finally:
        for s in peers:
            s.close()


# ---------------------------------------------------------------- peers before the token


def reset_peak(pid):
    """Starts the process's peak resident size anew; False where that is not
    allowed (the peak then counts from the process's start)."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


LOCAL = "Host: 127.0.0.1\r\n"
CHUNKED = "Transfer-Encoding: chunked\r\n"
LONG = 1 << 30
SMUGGLED = b"GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
UPGRADE = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"


def with_token(head, w):
    """`head` with the worker's token on the routes that need one (/upload, /ws)."""
    query = "?" + urllib.parse.urlencode({"token": w.token})
    return head.replace("POST /upload ", f"POST /upload{query} ").replace("GET /ws ", f"GET /ws{query} ")


# (head, what follows it, status): "endless" is a line of one byte that the
# peer sends until the worker closes (1 MiB before the answer is read where
# the answer waits for it); other bytes are sent with the head.
@pytest.mark.parametrize(
    "head, then, status",
    [
        (f"GET /health HTTP/1.1\r\n{LOCAL}{CHUNKED}\r\n1;", "endless", "200"),
        (f"GET /health HTTP/1.1\r\n{LOCAL}{CHUNKED}\r\n0\r\nX-T: ", "endless", "200"),
        (f"POST /upload HTTP/1.1\r\n{LOCAL}{CHUNKED}\r\n1;", "endless", "400"),
        (f"POST /upload HTTP/1.1\r\n{LOCAL}{CHUNKED}\r\n1\r\nx\r\n0\r\nX-T: ", "endless", "400"),
        (f"POST /upload HTTP/1.1\r\n{LOCAL}{CHUNKED}\r\n1\r\nx\r\n0\r\n" + "a:b\r\n" * 200 + "\r\n", b"", "431"),
        (f"GET /health HTTP/1.1\r\n{LOCAL}Content-Length: 60000\r\n" + "a:b\r\n" * 200_000 + "\r\n", b"", "431"),
        (f"GET /health HTTP/1.1\r\n{LOCAL}Content-Length: {LONG}\r\n\r\n", "endless", "200"),
        (f"GET /info HTTP/1.1\r\n{LOCAL}Content-Length: {LONG}\r\n\r\n", "endless", "200"),
        (f"GET /nowhere HTTP/1.1\r\n{LOCAL}Content-Length: {LONG}\r\n\r\n", "endless", "404"),
        (f"GET /ws HTTP/1.1\r\n{LOCAL}{UPGRADE}Origin: https://evil.example\r\nContent-Length: {LONG}\r\n\r\n",
         "endless", "403"),
        (f"GET /ws HTTP/1.1\r\n{LOCAL}{UPGRADE}Content-Length: {LONG}\r\n\r\n", "endless", "400"),
        (f"GET /health HTTP/1.1\r\n{LOCAL}Transfer-Encoding: xchunked\r\n\r\n", SMUGGLED, "400"),
        (f"GET /health HTTP/1.1\r\n{LOCAL}Transfer-Encoding: chunked, identity\r\n\r\n", SMUGGLED, "400"),
        (f"GET /health HTTP/1.1\r\n{LOCAL}Transfer-Encoding: gzip\r\n\r\n", SMUGGLED, "400"),
        (f"GET /health HTTP/1.1\r\n{LOCAL}Transfer-Encoding: gzip, chunked\r\n\r\n", SMUGGLED, "501"),
    ],
    ids=[
        "endless chunk-size line", "endless trailer", "endless chunk-size line on an upload",
        "endless trailer on an upload", "too many trailers", "a head of tiny fields", "body on /health",
        "body on /info", "body on an unknown path", "body on a refused /ws", "body on a /ws handshake",
        "xchunked", "chunked then identity", "gzip", "gzip then chunked",
    ],
)
def test_hostile_requests_are_answered_and_cost_little(module_worker, head, then, status):
    w = module_worker
    head = with_token(head, w)
    endless = then == "endless"
    limit = 256 << 20
    line = b"a" * (1 << 20)
    start = resident_kib(w.proc.pid)
    fresh_peak = reset_peak(w.proc.pid)
    sent = 0
    with socket.create_connection(("127.0.0.1", w.port), timeout=WAIT) as s:
        s.sendall(head.encode() + (b"" if endless else then))
        # An upload's body is parsed: its answer comes once a line is too long.
        if endless and head.startswith("POST"):
            s.sendall(line)
        answer, got = status_line(s)
        if endless:
            # The worker reads no more than its limit, then closes.
            with contextlib.suppress(OSError):
                while sent < limit:
                    s.sendall(line)
                    sent += len(line)
        else:
            # Nothing after the refused request is read as another one.
            with contextlib.suppress(OSError):
                while chunk := s.recv(4096):
                    got += chunk
            assert got.count(b"HTTP/1.1 ") == 1, got
    assert answer.split(" ")[:2] == ["HTTP/1.1", status], answer
    assert sent < limit
    peak = resident_kib(w.proc.pid, "VmHWM" if fresh_peak else "VmRSS") - start
    assert peak / 1024 < 32, peak
    assert http(w, "GET", "/health") == (200, b"ok")


def test_a_head_that_arrives_in_pieces_is_read_once(module_worker):
    # The parser takes the lines of a head that came whole before the rest
    # comes; what follows, a body of many indented lines included, is still
    # read as what it is.
    body = json.dumps({"type": "Json", "data": ["x" * 40, *range(1000)]}, indent=1).encode()
    with socket.create_connection(("127.0.0.1", module_worker.port), timeout=WAIT) as s:
        head = f"POST /upload HTTP/1.1\r\n{LOCAL}Content-Length: {len(body)}\r\n"
        s.sendall(with_token(head, module_worker).encode())
        time.sleep(0.5)
        s.sendall(b"\r\n" + body)
        assert status_line(s)[0] == "HTTP/1.1 200 OK"


@pytest.fixture(scope="module")
def module_guarded_worker(module_workers):
    return module_workers(token=SPECIAL, worker_id=fresh_id("w-guarded"))


def answers_to(w, data):
    """All that the worker sends for `data` until it ends the connection."""
    got = b""
    with socket.create_connection(("127.0.0.1", w.port), timeout=WAIT) as s:
        s.sendall(data)
        with contextlib.suppress(OSError):
            while chunk := s.recv(4096):
                got += chunk
    return got


# Codings that a reader trimming more than spaces and tabs, folding case
# beyond ASCII or joining folded lines could take for "chunked", while the
# parser frames no body: the request after the head would be answered too.
@pytest.mark.parametrize(
    "path, coding",
    [
        ("/health", "\xa0chunked"),
        ("/nowhere", "chunked\u3000"),
        ("/info", "\u2028chunked"),
        ("/health", "\x85chunked"),
        ("/health", "chun\u212aed"),
        ("/health", "\x0bchunked"),
        ("/nowhere", "chunked\x0c"),
        ("/health", "\x00chunked"),
        ("/health", "chun\rked"),
        ("/health", "chunked,"),
        ("/health", "\r\n chunked"),
    ],
    ids=["no-break space", "ideographic space", "line separator", "next line", "Kelvin sign", "vertical tab",
         "form feed", "NUL", "carriage return", "trailing comma", "folded line"],
)
def test_transfer_codings_are_read_as_the_parser_reads_them(module_worker, module_guarded_worker, path, coding):
    head = f"GET {path} HTTP/1.1\r\n{LOCAL}Transfer-Encoding: {coding}\r\n\r\n"
    for w in (module_worker, module_guarded_worker):
        got = answers_to(w, head.encode() + SMUGGLED)
        assert got.startswith(b"HTTP/1.1 400 ") and got.count(b"HTTP/1.1 ") == 1, (w.token, got)


@pytest.mark.parametrize("start", [pytest.param(None, marks=pytest.mark.private_network, id="without a token"),
                                   pytest.param(SPECIAL, id="with a token")])
def test_foreign_origins_are_refused_on_every_route(served_worker, tmp_path, start):
    # Its worker stores uploads, in a folder it must trust.
    skip_unless_trusted_folders()
    text = json.dumps({"type": "Json", "data": "from a page"})
    temp = tmp_path / ("guarded" if start else "open")
    temp.mkdir()
    w = served_worker(token=start, tokenless=start is None, env={"TMPDIR": str(temp)})
    token = w.token
    q = "" if token is None else urllib.parse.urlencode({"token": token})
    status, ref = upload(w, msgpack.packb(["Tensor", [[1.0], [1]]]), token=token)
    assert status == 200
    stored = sorted(temp.glob("vela-uploads-*/*"))
    assert stored
    host = f"Host: 127.0.0.1:{w.port}\r\n"
    # (head, body): a page's simple upload, and one whose body is never
    # sent (its refusal comes from the head alone).
    routes = [
        (f"POST /upload?{q} HTTP/1.1\r\n{host}Content-Type: text/plain\r\nContent-Length: {len(text)}\r\n", text),
        (f"POST /upload?{q} HTTP/1.1\r\n{host}Content-Type: text/plain\r\nContent-Length: {95 << 20}\r\n", ""),
        (f"GET /download?{q}&ref={urllib.parse.quote(ref)} HTTP/1.1\r\n{host}", ""),
        (f"GET /info HTTP/1.1\r\n{host}", ""),
        (f"GET /health HTTP/1.1\r\n{host}", ""),
        (f"GET /nowhere HTTP/1.1\r\n{host}", ""),
        (f"GET /ws?{q} HTTP/1.1\r\n{host}{UPGRADE}", ""),
    ]
    origins = [
        "Origin: https://evil.example\r\n",
        "Origin: null\r\n",
        "Origin:\r\n",
        f"Origin: http://127.0.0.1:{w.port + 1}\r\n",
        f"Origin: http://localhost:{w.port}\r\n",
        f"Origin: http://127.0.0.1:{w.port}\r\nOrigin: https://evil.example\r\n",
    ]
    for head, body in routes:
        for origin in origins:
            assert raw_request(w, head + origin + "\r\n" + body) == "HTTP/1.1 403 Forbidden", (token, head, origin)
    assert sorted(temp.glob("vela-uploads-*/*")) == stored
    # The worker's own origin, in any case, is served as a request without one.
    for origin in [f"http://127.0.0.1:{w.port}", f"HTTP://127.0.0.1:{w.port}"]:
        headers = {"Origin": origin, "Content-Type": "text/plain"}
        assert http(w, "GET", "/health", headers=headers) == (200, b"ok")
        status, own = http(w, "POST", "/upload", None if token is None else {"token": token}, text.encode(), headers)
        assert status == 200
        query = {"ref": own} if token is None else {"ref": own, "token": token}
        status, value = http(w, "GET", "/download", query, headers=headers)
        assert status == 200 and json.loads(value) == json.loads(text)


@pytest.mark.private_network
def test_browser_pages_are_kept_out(served_worker):
    open_worker = served_worker(tokenless=True)
    guarded = served_worker(token=SPECIAL)
    # Without a token only loopback names are served, whatever the route
    # (a page reaching 127.0.0.1 under a name of its own).
    port = open_worker.port
    for head, status in [
        ("GET /health HTTP/1.1\r\nHost: evil.example\r\n", "403"),
        (f"GET /info HTTP/1.1\r\nHost: evil.example:{port}\r\n", "403"),
        ("GET /nowhere HTTP/1.1\r\nHost: evil.example\r\n", "403"),
        (f"GET /ws HTTP/1.1\r\nHost: evil.example:{port}\r\n{UPGRADE}", "403"),
        ("GET /health HTTP/1.1\r\n", "403"),
        # Two names, whatever the token: which one the request is for is open.
        ("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n", "400"),
        ("GET /health HTTP/1.1\r\nHost: localhost\r\n", "200"),
        (f"GET /info HTTP/1.1\r\nHost: [::1]:{port}\r\n", "200"),
        ("GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n", "404"),
    ]:
        assert raw_request(open_worker, head + "\r\n").split(" ")[1] == status, head
        assert raw_request(guarded, head + "\r\n").split(" ")[1] != "403", head
    # A page's Origin is refused with or without the token.
    for w, query in [(open_worker, ""), (guarded, "?" + urllib.parse.urlencode({"token": guarded.token}))]:
        for origin in ["https://evil.example", "null", f"http://127.0.0.1:{w.port + 1}"]:
            with pytest.raises(InvalidStatus) as refused:
                ws_connect(w.address + "/ws" + query, origin=origin)
            assert refused.value.response.status_code == 403, (w.token, origin)
        # The worker's own origin, and none (as the driver sends), are let in.
        for origin in [f"http://127.0.0.1:{w.port}", None]:
            with ws_connect(w.address + "/ws" + query, origin=origin) as conn:
                conn.send('{"type":"Ping"}')
                assert conn.recv(timeout=WAIT) == '{"type":"Pong"}'


class Boom:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        # Fitting in process passes one column; the plan's input has two.
        if len(x[0]) > 1:
            raise ValueError("boom on purpose")
        return x


def captured_plan(stub_worker, filt):
    """The plan a Graph sends for `filt`, taken from a scripted worker."""
    stub_worker.frames = [(1, plan_result(tensor([0.0], [1])).encode())]
    g = vela.Graph()
    g.node(filt)
    g.fit([[1.0]], [0.0])
    g.add_worker(stub_worker.address, token=stub_worker.token)
    g.forward([[1.0, 2.0]])
    (_, _, text), = stub_worker.sent("WS")
    msg = json.loads(text)
    assert msg["type"] == "AssignPlan"
    return msg["plan"]


def test_assigned_plans_answer_a_plan_result(worker, stub_worker):
    good = captured_plan(stub_worker, AddOne())
    stub_worker.requests.clear()
    bad = captured_plan(stub_worker, Boom())
    bad["plan_id"] = "meant-to-fail"
    with ws(worker) as conn:
        conn.send(json.dumps({"type": "AssignPlan", "plan": bad}))
        failed = json.loads(conn.recv(timeout=HANG))
        assert failed["type"] == "PlanResult"
        assert failed["worker_id"] == worker.worker_id and failed["plan_id"] == "meant-to-fail"
        assert failed["result"]["status"] == "Failed"
        error = failed["result"]["error"]
        assert error.startswith("Python error: boom on purpose\n") and "ValueError: boom on purpose" in error

        # The same connection still runs a sound plan.
        conn.send(json.dumps({"type": "AssignPlan", "plan": good}))
        done = json.loads(conn.recv(timeout=HANG))
        assert done["plan_id"] == good["plan_id"]
        assert done["result"]["status"] == "Success", done
        assert done["result"]["output"] == {"delivery": "Inline", "value": tensor([2.0, 3.0], [1, 2])}


def test_info_answers_at_once_while_a_plan_runs(worker, stub_worker, tmp_path):
    started = tmp_path / "started"
    release = tmp_path / "release"
    plan = captured_plan(stub_worker, Held(str(started), str(release)))
    status, before = http(worker, "GET", "/info")
    assert status == 200
    with ws(worker) as conn:
        conn.send(json.dumps({"type": "AssignPlan", "plan": plan}))
        try:
            deadline = time.monotonic() + HANG
            while not started.exists():
                assert time.monotonic() < deadline, "the plan did not start"
                time.sleep(0.05)
            # More requests without the token than the worker has blocking
            # threads, answered while the plan is held: none waits for it,
            # and an upload is not held up.
            with concurrent.futures.ThreadPoolExecutor(40) as pool:
                infos = list(pool.map(lambda _: http(worker, "GET", "/info"), range(40)))
            body = json.dumps({"type": "Json", "data": 1}).encode()
            assert upload(worker, body, content_type="application/json")[0] == 200
            assert infos == [(200, before)] * 40
        finally:
            release.touch()
        done = json.loads(conn.recv(timeout=HANG))
        assert done["result"]["status"] == "Success", done


# ---------------------------------------------------------------- Python pipeline jobs


def job(job_id, script, entry="main.py", files=None):
    return {
        "type": "AssignPythonJob",
        "job": {
            "job_id": job_id,
            "pipeline_id": JOB_PIPELINE,
            "investigation_id": "inv",
            "files": files if files is not None else [{"path": entry, "content": script}],
            "requirements": "",
            "entry_point": entry,
            "input_data": None,
            "params": {"n": 3},
        },
    }


def job_messages(conn, sent):
    """The progress texts and the result of one job."""
    conn.send(json.dumps(sent))
    return job_replies(conn)


def job_replies(conn):
    """The progress texts and the result of the job sent last on `conn`."""
    got = []
    while True:
        msg = json.loads(conn.recv(timeout=JOB_WAIT))
        got.append(msg)
        if msg["type"] == "JobResult":
            return got[:-1], msg


PHASES = ["environment", "write_files", "execute", "collect_results"]

FD_LISTING = """import json, os, stat
held = {}
for name in os.listdir("/proc/self/fd"):
    try:  # the listing's own descriptor is closed by now
        held[int(name)] = os.fstat(int(name)).st_mode
    except OSError:
        pass
print(json.dumps({"beyond_stdio": sorted(fd for fd in held if fd > 2),
                  "sockets": sorted(fd for fd, mode in held.items() if stat.S_ISSOCK(mode))}))
"""


@pytest.mark.parametrize(
    "script, success, phases, output_has, metrics",
    [
        ("print('hello')\nprint('{\"acc\": 0.5}')\nprint('done')\n", True, PHASES, "hello\n", {"acc": 0.5}),
        ("import sys\nprint('{\"x\": 1}')\nsys.exit('bad end')\n", False, PHASES, "STDERR:\nbad end", {"x": 1}),
        # The program holds only its standard streams: no socket or pipe of the worker's.
        (FD_LISTING, True, PHASES, "", {"beyond_stdio": [], "sockets": []}),
    ],
)
def test_python_job_sends_progress_then_its_result(job_worker, script, success, phases, output_has, metrics):
    # The workers of the run's other tests share the jobs' folder: an id of
    # this test's own.
    job_id = fresh_id("j1")
    with ws(job_worker) as conn:
        progress, result = job_messages(conn, job(job_id, script))
        assert [p["type"] for p in progress] == ["JobProgress"] * len(phases)
        assert [p["phase"] for p in progress] == phases
        assert [(p["step"], p["total"]) for p in progress] == [(i + 1, 4) for i in range(len(phases))]
        assert all(p["worker_id"] == job_worker.worker_id and p["job_id"] == job_id for p in progress)
        assert result["worker_id"] == job_worker.worker_id and result["job_id"] == job_id
        assert result["success"] is success
        assert output_has in result["output"]
        assert result["metrics"] == metrics
        conn.send('{"type":"Ping"}')
        assert conn.recv(timeout=WAIT) == '{"type":"Pong"}'


@pytest.mark.parametrize(
    "job_id, entry, files, refused",
    [
        ("../up", "main.py", None, """invalid job id "../up": only letters, digits, '.', '_' and '-' are allowed"""),
        ("j2", "../main.py", [{"path": "main.py", "content": ""}], 'invalid entry point "../main.py": must not contain ".."'),
        ("j3", "main.py", [{"path": "/abs.py", "content": ""}], 'invalid job file path "/abs.py": must be relative'),
    ],
)
def test_python_job_with_unsafe_names_is_refused(job_worker, job_id, entry, files, refused):
    with ws(job_worker) as conn:
        progress, result = job_messages(conn, job(job_id, "print(1)", entry=entry, files=files))
        assert [p["phase"] for p in progress] == ["environment"]
        assert result["success"] is False
        assert result["output"] == "Job refused: " + refused


# A job that signals its own process group, as scripts do to end their
# helpers or to have them reload: the signal is the job's own business, not
# a stop, so it runs on past the grace of a stop, to its end.
GROUP_SIGNAL_JOB = """import os, signal, subprocess, time
{handle}
# The helper takes the signal at its default, whatever the job inherited.
helper = subprocess.Popen(["sleep", "60"], preexec_fn=lambda: signal.signal(signal.{sig}, signal.SIG_DFL))
print("before", flush=True)
os.killpg(0, signal.{sig})
print("helper", signal.Signals(-helper.wait()).name, flush=True)
time.sleep(1.5)
print("after", flush=True)
"""


@pytest.mark.parametrize("sig, handle, said", [
    ("SIGTERM", "signal.signal(signal.SIGTERM, signal.SIG_IGN)", ""),
    ("SIGHUP", "signal.signal(signal.SIGHUP, lambda *_: print('reload', flush=True))", "reload\n"),
    ("SIGINT", "signal.signal(signal.SIGINT, lambda *_: print('interrupted', flush=True))", "interrupted\n"),
])
def test_a_job_that_signals_its_own_group_runs_to_its_end(job_worker, sig, handle, said):
    script = GROUP_SIGNAL_JOB.format(sig=sig, handle=handle)
    with ws(job_worker) as conn:
        _, result = job_messages(conn, job(fresh_id("group-signal"), script))
    assert (result["success"], result["output"]) == (True, f"before\n{said}helper {sig}\nafter\n"), result


# Prints its data.txt once told to go on, having said it started.
WAITING_JOB = """import os, sys, time
open({started!r}, "w").close()
deadline = time.monotonic() + {hang}
while not os.path.exists({go!r}):
    if time.monotonic() > deadline:
        sys.exit("never told to go on")
    time.sleep(0.02)
print(open("data.txt").read(), end="")
"""


def test_two_jobs_with_one_id_keep_to_their_own_files(job_worker, tmp_path):
    job_id = fresh_id("twin")
    where = job_dir(job_id)
    started, go = tmp_path / "started", tmp_path / "go"
    script = WAITING_JOB.format(started=str(started), go=str(go), hang=HANG)

    def twin(data):
        files = [{"path": "main.py", "content": script}, {"path": "data.txt", "content": data}]
        return job(job_id, script, files=files)

    with ws(job_worker) as first, ws(job_worker) as second:
        first.send(json.dumps(twin("first's data")))
        wait_for_job_start(first, started, job_worker)
        # The second comes while the first runs in the directory of that id.
        _, refused = job_messages(second, twin("second's data"))
        go.touch()
        _, ran = job_replies(first)
    assert (ran["success"], ran["output"]) == (True, "first's data")
    assert refused["success"] is False
    # The worker names it as it sees it, in its own /tmp.
    assert refused["output"] == (f"Failed to create work dir: directory /tmp/vela-work/job-{job_id} exists already: "
                                 "a job with this id "
                                 "is running, or one left it behind (remove it to reuse the id)")
    # The first job's directory went with it: the id serves again.
    assert not os.path.exists(where)
    with ws(job_worker) as again:
        _, result = job_messages(again, twin("second's data"))
    assert (result["success"], result["output"]) == (True, "second's data")
