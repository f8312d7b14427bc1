"""Remote work of a Graph: the worker list and the coordinator's, the choice
of worker, whole-plan dispatch of fit and forward against a scripted worker
(message, input forms, answers, transfers) and against served workers in
child processes (real scikit-learn pipelines, large values, failures,
shutdown), and the routing between in-process and remote work."""

import collections
import contextlib
import datetime
import fnmatch
import inspect
import json
import os
import pathlib
import pickle
import re
import shutil
import subprocess
import sys
import threading
import time
import warnings

import msgpack
import numpy as np
import pytest

import vela
from remote_filters import AddOne, Held, Shift, SkLogistic, SkPCA, SkScaler, Sleepy, WhereAmI
from test_worker_dirs import private_tmp  # noqa: F401
from test_worker_routes import reset_peak, resident_kib
from worker_support import (  # noqa: F401
    HANG,
    SilentCoordinator,
    StubWorker,
    coordinator_stub,
    end_by_stdin,
    fresh_token,
    listening_ports,
    non_loopback_address,
    plan_result,
    private_tmp_command,
    served_worker,
    skip_unless_trusted_folders,
    stray_probe,
    stray_request,
    stub_worker,
    support_server,
    tensor,
    unused_port,
)

X = [[1.0, 2.0, 0.5], [3.0, 5.0, 1.5], [4.0, 1.0, 2.5], [0.0, 2.0, 3.0], [2.0, 2.0, 2.0], [5.0, 0.0, 1.0]]
Y = [0.0, 1.0, 1.0, 0.0, 1.0, 0.0]
INLINE_LIMIT = 10 * 1024 * 1024
# The most of a coordinator's answer that workers() reads.
ANSWER_LIMIT = 8 * 1024 * 1024


def dead_address():
    return f"ws://127.0.0.1:{unused_port()}"


def fitted(*filters):
    """A chain of the filters, fitted in process."""
    g = vela.Graph()
    ids = [g.node(f) for f in filters]
    for a, b in zip(ids, ids[1:]):
        g.edge(a, b)
    g.fit(X, Y)
    return g


def sklearn_graph():
    g = vela.Graph()
    s, p, c = g.node(SkScaler()), g.node(SkPCA(2)), g.node(SkLogistic())
    g.edge(s, p)
    g.edge(p, c)
    return g


def bounded(fn, timeout=HANG):
    """fn() on a thread, awaited at most `timeout` seconds (the served
    worker's finalizer ends a call still waiting on it)."""
    out = []
    t = threading.Thread(target=lambda: out.append(fn()), daemon=True)
    t.start()
    t.join(timeout)
    if t.is_alive():
        pytest.fail(f"no answer within {timeout} s")
    assert out, "the call raised"
    return out[0]


def close(a, b):
    return all(abs(u - v) < 1e-9 for ra, rb in zip(a, b) for u, v in zip(ra, rb)) and len(a) == len(b)


# ---------------------------------------------------------------- worker list and coordinator


def test_worker_list_keeps_entries_in_order_and_never_shows_tokens():
    g = vela.Graph()
    assert g.workers() == []
    g.add_worker("ws://h:1", token="secret")
    g.add_worker("ws://h:1", tags=("gpu", "big"))
    g.add_worker("not even a url", None, None)
    assert g.workers() == [
        {"address": "ws://h:1", "tags": [], "source": "direct"},
        {"address": "ws://h:1", "tags": ["gpu", "big"], "source": "direct"},
        {"address": "not even a url", "tags": [], "source": "direct"},
    ]
    assert list(g.workers()[0]) == ["address", "tags", "source"]
    assert "secret" not in repr(g.workers())


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda g: g.add_worker("ws://h", tags="gpu"), TypeError, "argument 'tags': 'str' object cannot be converted"),
        (lambda g: g.add_worker("ws://h", tags=["a", 1]), TypeError, "argument 'tags': "),
        (lambda g: g.add_worker("ws://h", tags=5), TypeError, "argument 'tags': "),
        (lambda g: g.add_worker(b"ws://h"), TypeError, "argument 'address': 'bytes' object cannot be converted to 'str'"),
        (lambda g: g.add_worker("ws://h", token=1), TypeError, "argument 'token': "),
        (lambda g: g.set_coordinator(None), TypeError, "argument 'url': "),
        (lambda g: g.shutdown_worker(1), TypeError, "argument 'address': "),
        (lambda g: g.shutdown_workers(reason=3), TypeError, "argument 'reason': "),
        (lambda g: g.add_worker(), TypeError, "Graph.add_worker() missing 1 required positional argument: 'address'"),
    ],
)
def test_worker_arguments_refused_leave_the_list_unchanged(call, error, text):
    g = vela.Graph()
    with pytest.raises(error) as info:
        call(g)
    assert text in str(info.value)
    assert g.workers() == []


def test_signatures():
    sig = {name: str(inspect.signature(getattr(vela.Graph, name))) for name in
           ("add_worker", "set_coordinator", "workers", "shutdown_worker", "shutdown_workers")}
    assert sig == {
        "add_worker": "(self, /, address, token=None, tags=None)",
        "set_coordinator": "(self, /, url, token=None)",
        "workers": "(self, /)",
        "shutdown_worker": "(self, /, address, reason=None)",
        "shutdown_workers": "(self, /, reason=None)",
    }
    assert "Shutdown all registered workers." in vela.Graph.shutdown_workers.__doc__
    assert "Shutdown a specific worker by address." in vela.Graph.shutdown_worker.__doc__


@pytest.mark.parametrize(
    "body, status, expected_tail",
    [
        (b'["w1", {"address": "ws://x"}, 3]', 200, ["w1", {"address": "ws://x"}, 3]),
        (b'{"workers": ["w1"]}', 200, []),
        (b"not json", 200, []),
        (b'["listed anyway"]', 500, ["listed anyway"]),
        # The answer is read up to its bound, and one past it counts as none.
        (b'["' + b"w" * (ANSWER_LIMIT - 4) + b'"]', 200, ["w" * (ANSWER_LIMIT - 4)]),
        (b'["' + b"w" * (ANSWER_LIMIT - 3) + b'"]', 200, []),
    ],
    ids=["list", "object", "no json", "error status", "at the bound", "past the bound"],
)
def test_workers_adds_the_coordinators_list(coordinator_stub, body, status, expected_tail):
    coordinator_stub.workers_body = body
    coordinator_stub.status = status
    # Another process's probe is no request of the driver's, and its body
    # is not waited for.
    assert stray_probe(coordinator_stub.port) == 404
    assert stray_request(coordinator_stub.port, "POST /workers HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Length: 1000000\r\n\r\n").endswith(" 404 Not Found")
    g = vela.Graph()
    g.add_worker("ws://a:1")
    g.set_coordinator(coordinator_stub.url + "/", token="t k&=+")
    assert g.workers() == [{"address": "ws://a:1", "tags": [], "source": "direct"}] + expected_tail
    # As given plus "/workers" (so a trailing slash doubles), the token encoded.
    assert coordinator_stub.requests == [("GET", "//workers?token=t%20k%26%3D%2B", b"")]


def test_unreachable_coordinator_leaves_only_the_added_workers():
    g = vela.Graph()
    g.set_coordinator(f"http://127.0.0.1:{unused_port()}")
    assert g.workers() == []
    g.set_coordinator("http://127.0.0.1:1/", token=None)  # replaced, still unreachable
    g.add_worker("ws://b:2")
    assert g.workers() == [{"address": "ws://b:2", "tags": [], "source": "direct"}]


def test_a_coordinator_answer_that_never_ends_costs_the_driver_little():
    coordinator = SilentCoordinator(endless=True)
    g = vela.Graph()
    g.add_worker("ws://a:1")
    g.set_coordinator(coordinator.url)
    pid = os.getpid()
    fresh_peak = reset_peak(pid)
    start = resident_kib(pid)
    # Should the driver keep what it is sent, the answer ends well before it
    # could crowd the machine, and the test fails on the memory it took.
    valve_kib, done, grown = 128 * 1024, threading.Event(), [0]

    def watch():
        while not done.wait(0.01):
            grown[0] = max(grown[0], resident_kib(pid) - start)
            if grown[0] > valve_kib:
                coordinator.close()
                return

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        listed = g.workers()
    finally:
        done.set()
        watcher.join(10)
        coordinator.close()
    assert coordinator.registering.is_set()  # the request reached it
    assert listed == [{"address": "ws://a:1", "tags": [], "source": "direct"}]
    peak = max(grown[0], resident_kib(pid, "VmHWM") - start if fresh_peak else 0)
    assert peak / 1024 < 64, peak


# ---------------------------------------------------------------- dispatch against a scripted worker


def assigned_plan(stub):
    (_, target, text), = stub.sent("WS")
    msg = json.loads(text)
    assert msg["type"] == "AssignPlan"
    return target, msg["plan"]


def test_forward_ships_the_plan_filters_states_and_inline_input(stub_worker):
    stub_worker.frames = [(1, plan_result(tensor([7.0], [1, 1])).encode())]
    stub_worker.hold = HANG  # until the driver's close, which the test awaits
    assert stray_probe(stub_worker.port) == 404  # another process's, not the driver's
    g = fitted(AddOne(), SkScaler())
    g.add_worker(stub_worker.address, token=stub_worker.token)
    assert g.forward([[1.0, 2.0]]) == [[7.0]]

    target, plan = assigned_plan(stub_worker)
    assert target == "/ws?token=" + stub_worker.token
    assert list(plan) == ["plan_id", "plan", "input", "filters", "mode", "metadata"]
    assert plan["plan_id"].startswith("remote_plan")
    assert plan["mode"] == "Forward" and plan["metadata"] == {}
    assert plan["input"] == {"source": "Inline", "value": tensor([1.0, 2.0], [1, 2])}
    assert [f["node_id"] for f in plan["filters"]] == ["add_one", "sk_scaler"]
    one, scaler = plan["filters"]
    assert one["trainable"] is False and "state" not in one or one["state"] is None
    assert scaler["trainable"] is True and scaler["state"]["type"] == "Object"
    assert one["requirements"] == [] and one["pickled_filter"]
    assert stub_worker.got_close.wait(HANG)


def test_fit_ships_labels_and_batch_size_and_stores_the_returned_states(stub_worker):
    state = {"type": "Json", "data": {"mean": 2.5}}
    stub_worker.frames = [(1, plan_result(tensor([0.0], [1]), states={"sk_scaler": state}).encode())]
    g = vela.Graph()
    g.node(SkScaler())
    g.add_worker(stub_worker.address, token=stub_worker.token)
    g.fit(X, Y, batch_size=2)
    assert "fitted=true" in repr(g)
    target, plan = assigned_plan(stub_worker)
    assert target == "/ws?token=" + stub_worker.token
    assert plan["mode"] == {"Fit": {"y": tensor(Y, [6]), "batch_size": 2}}

    # The stored state goes out with the next plan, kept as the process keeps
    # a dict that a fit returns: pickled.
    stub_worker.requests.clear()
    stub_worker.frames = [(1, plan_result(tensor([1.0], [1])).encode())]
    g.forward([[1.0]])
    _, plan = assigned_plan(stub_worker)
    sent = plan["filters"][0]["state"]
    assert sent["type"] == "Object" and pickle.loads(bytes(sent["data"])) == state["data"]


# Values held as their pickle that name no class or function of the user's
# own: installed and standard ones only.
PLAIN_OBJECTS = {
    "plain data": {"a": [1.0, 2.0], "b": "text", "c": None},
    "numpy": {"w": np.arange(3), "s": np.float32(1.5)},
    "standard library": {"when": datetime.date(2024, 1, 2), "kept": collections.OrderedDict(a=1)},
}


@pytest.mark.parametrize("value", PLAIN_OBJECTS.values(), ids=PLAIN_OBJECTS.keys())
def test_inputs_and_labels_naming_nothing_of_the_users_go_as_the_process_pickles_them(stub_worker, value):
    stub_worker.frames = [(1, plan_result(tensor([0.0], [1])).encode())]
    g = vela.Graph()
    g.node(AddOne())
    g.add_worker(stub_worker.address, token=stub_worker.token)
    g.fit(value, value)
    _, plan = assigned_plan(stub_worker)
    pickled = list(pickle.dumps(value, protocol=5))
    assert plan["input"] == {"source": "Inline", "value": {"type": "Object", "data": pickled}}
    assert plan["mode"]["Fit"]["y"] == {"type": "Object", "data": pickled}


class WarnsWhenLoaded:
    """Pickled as a call of the standard warnings.warn: its pickle names
    nothing of the user's, and a load of it shows as a warning."""

    def __reduce__(self):
        return (warnings.warn, ("loaded on the driver",))


def test_values_naming_nothing_of_the_users_are_sent_without_being_loaded(stub_worker):
    # Input, labels and the fitted state a worker sent back: a large model's
    # state is not loaded again (nor its classes' code run) on every call.
    value = {"rows": [[1.0]], "probe": WarnsWhenLoaded(), "blob": bytes(1 << 20)}
    pickled = list(pickle.dumps(value, protocol=5))
    state = {"type": "Object", "data": pickled}
    g = vela.Graph()
    g.node(SkScaler())
    g.add_worker(stub_worker.address, token=stub_worker.token)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        stub_worker.frames = [(1, plan_result(tensor([0.0], [1]), states={"sk_scaler": state}).encode())]
        g.fit(value, value)
        _, plan = assigned_plan(stub_worker)
        assert plan["input"]["value"]["data"] == pickled and plan["mode"]["Fit"]["y"]["data"] == pickled
        stub_worker.requests.clear()
        stub_worker.frames = [(1, plan_result(tensor([0.0], [1])).encode())]
        g.forward([[1.0]])
        _, plan = assigned_plan(stub_worker)
        assert plan["filters"][0]["state"] == state
    assert [str(w.message) for w in caught] == []


class Fitted:
    """The user's own class, with one nested in it, in a fitted state."""

    class Part:
        pass

    def __init__(self, w):
        self.w = w
        self.part = Fitted.Part()


@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_a_state_naming_the_users_classes_goes_by_value_whatever_its_pickle_protocol(stub_worker, protocol):
    # Old protocols name standard modules by their former names and nested
    # classes through getattr; the newest names them by dotted names.
    held = pickle.dumps({"model": Fitted([1.0, 2.0])}, protocol=protocol)
    state = {"type": "Object", "data": list(held)}
    stub_worker.frames = [(1, plan_result(tensor([0.0], [1]), states={"sk_scaler": state}).encode())]
    g = vela.Graph()
    g.node(SkScaler())
    g.add_worker(stub_worker.address, token=stub_worker.token)
    g.fit(X)
    stub_worker.requests.clear()
    stub_worker.frames = [(1, plan_result(tensor([0.0], [1])).encode())]
    g.forward([[1.0]])
    _, plan = assigned_plan(stub_worker)
    sent = bytes(plan["filters"][0]["state"]["data"])
    assert sent != held and b"cloudpickle" in sent
    got = pickle.loads(sent)["model"]
    assert type(got).__qualname__ == "Fitted" and got.w == [1.0, 2.0]
    assert type(got.part).__qualname__ == "Fitted.Part"


@pytest.mark.parametrize(
    "frames, text",
    [
        ([(1, plan_result(error="boom in filter"))], "remote: boom in filter"),
        ([(2, b"\x01\x02")], "worker closed without result"),
        ([(9, b"")], "worker closed without result"),
        ([(8, b"")], "worker closed without result"),
        ([], "worker closed without result"),
        # A text frame of 256 bytes, of which 100 come before the end.
        (
            [(None, b"\x81\x7e\x01\x00" + b"x" * 100)],
            "worker closed without result: the connection closed while the result was being received; "
            "the worker ends a connection that reads nothing for 30 s, and for 1 s once it stops",
        ),
        ([(1, '{"error":"Invalid message: nope"}')], "Invalid message: nope"),
    ],
)
def test_worker_answers_that_fail_the_call(stub_worker, frames, text):
    stub_worker.frames = [(op, p.encode() if isinstance(p, str) else p) for op, p in frames]
    g = fitted(AddOne())
    g.add_worker(stub_worker.address, token=stub_worker.token)
    with pytest.raises(RuntimeError) as info:
        g.forward([[1.0]])
    assert str(info.value) == text


@pytest.mark.parametrize(
    "answer",
    [b"hello", plan_result(tensor([float("nan")], [1])).encode()],
    ids=["not JSON", "a result holding NaN"],
)
def test_an_answer_the_driver_cannot_read_ends_the_wait_at_once(stub_worker, answer):
    # The stub answers no ping and holds the connection long after it: only
    # the answer itself can end the wait with its error (the silence would
    # end it after 30 s, saying so).
    stub_worker.frames = [(1, answer)]
    stub_worker.hold = HANG
    g = fitted(AddOne())
    g.add_worker(stub_worker.address, token=stub_worker.token)
    with pytest.raises(RuntimeError) as info:
        g.forward([[1.0]])
    assert str(info.value).startswith("invalid response: expected "), str(info.value)


def test_other_messages_and_stray_text_before_the_result_are_skipped(stub_worker):
    heartbeat = json.dumps({"type": "Heartbeat", "worker_id": "w", "load": {
        "cpu_usage": 0.0, "memory_usage": 0.0, "gpu_usage": [], "active_plans": 0, "queue_depth": 0,
        "timestamp": "2026-01-01T00:00:00Z"}})
    stub_worker.frames = [(1, heartbeat.encode()), (1, b"[1, 2]"), (1, b'{"status": "busy"}'),
                          (1, plan_result(tensor([3.0], [1])).encode())]
    g = fitted(AddOne())
    g.add_worker(stub_worker.address, token=stub_worker.token)
    assert g.forward([[1.0]]) == [3.0]


def test_inline_limit_and_upload(stub_worker):
    stub_worker.frames = [(1, plan_result(tensor([1.0], [1])).encode())]
    stub_worker.token = fresh_token("a&b+c")
    g = fitted(AddOne())
    g.add_worker(stub_worker.address, token=stub_worker.token)

    # A JSON object of one string: its JSON text's size is easy to set.
    # (the JSON text measured is the value's own form, tag included).
    def text_of_size(n):
        overhead = len('{"type":"Json","data":{"k":""}}')
        return json.dumps({"k": "x" * (n - overhead)}, separators=(",", ":"))

    for size, uploaded in ((INLINE_LIMIT - 1, False), (INLINE_LIMIT, True)):
        stub_worker.requests.clear()
        g.forward(text_of_size(size))
        _, plan = assigned_plan(stub_worker)
        uploads = stub_worker.sent("POST")
        if uploaded:
            (_, target, body, content_type), = uploads
            assert target == "/upload?token=a%26b%2Bc" + stub_worker.token[len("a&b+c"):]
            assert content_type == "application/json"
            assert json.loads(body)["type"] == "Json"
            assert plan["input"] == {"source": "Reference", "data_ref": {"type": "Local", "path": "/nowhere"}}
        else:
            assert uploads == []
            assert plan["input"]["source"] == "Inline"


def test_a_stray_peer_is_refused_and_the_stub_records_its_drivers_requests_alone(stub_worker):
    # Another local user's requests reach the stub before the driver's: an
    # upload, and a Ping sent right after an upgrade, without the token and
    # with a wrong one. The stub answers them as a worker does.
    ping = bytes([0x81, 0x80 | 15]) + b"\0\0\0\0" + b'{"type":"Ping"}'
    upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" \
              "Sec-WebSocket-Version: 13\r\n"
    value = b'{"type":"Json","data":1}'
    for query in ("", "?token=", "?token=" + fresh_token(), f"?token={stub_worker.token}&token=x"):
        assert stray_request(stub_worker.port, f"GET /ws{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n{upgrade}\r\n",
                             ping).startswith("HTTP/1.1 401 ")
        assert stray_request(stub_worker.port, f"POST /upload{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             f"Content-Length: {len(value)}\r\n\r\n", value).startswith("HTTP/1.1 401 ")
        assert stray_request(stub_worker.port, f"GET /download{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                             ).startswith("HTTP/1.1 401 ")
    assert stub_worker.requests == []

    stub_worker.frames = [(1, plan_result(tensor([1.0], [1])).encode())]
    g = fitted(AddOne())
    g.add_worker(stub_worker.address, token=stub_worker.token)
    assert g.forward([[0.5] * 1024] * 3000) == [1.0]  # above the inline limit: uploaded first
    (_, target, body, _), = stub_worker.sent("POST")
    assert target == "/upload?token=" + stub_worker.token and len(body) > 1 << 20
    _, plan = assigned_plan(stub_worker)
    assert plan["input"] == {"source": "Reference", "data_ref": {"type": "Local", "path": "/nowhere"}}
    assert len(stub_worker.requests) == 2


@pytest.mark.parametrize(
    "answer, text",
    [
        ((401, b""), "HTTP upload failed: 401 Unauthorized"),
        ((455, b""), "HTTP upload failed: 455 <unknown status code>"),
        ((200, b'{"type":"Nope"}'), "parse upload response: "),
    ],
)
def test_upload_failures(stub_worker, answer, text):
    stub_worker.upload = answer
    g = fitted(AddOne())
    g.add_worker(stub_worker.address, token=stub_worker.token)
    with pytest.raises(RuntimeError) as info:
        g.forward([[0.5] * 1024] * 3000)  # above the inline limit
    assert str(info.value).startswith(text)
    assert stub_worker.sent("WS") == []


@pytest.mark.parametrize(
    "answer, expected",
    [
        ((200, json.dumps(tensor([1.0, 2.0], [2])).encode()), [1.0, 2.0]),
        ((200, msgpack.packb(["Tensor", [[4.0, 5.0], [2]]])), [4.0, 5.0]),
        ((403, b""), "HTTP download failed: 403 Forbidden"),
        ((200, b"neither"), "deserialize download: "),
        # The worker ended the connection during the body: the driver read
        # nothing for too long.
        (
            (200, b'{"type":"Tensor"', 1000),
            "HTTP download: error sending request for url (*): *; the connection closed while the result was "
            "being received; the worker ends a connection that reads nothing for 30 s, and for 1 s once it "
            "stops",
        ),
    ],
)
def test_output_by_reference_is_downloaded(stub_worker, tmp_path, answer, expected):
    ref = {"type": "Local", "path": "/tmp/out"}
    stub_worker.frames = [(1, plan_result(ref=ref).encode())]
    stub_worker.download = answer
    g = fitted(AddOne())
    # A data store never serves outputs.
    g.set_data_store("local", path=str(tmp_path))
    stub_worker.token = fresh_token("t/k")
    g.add_worker(stub_worker.address, token=stub_worker.token)
    if isinstance(expected, list):
        assert g.forward([[1.0]]) == expected
    else:
        with pytest.raises(RuntimeError) as info:
            g.forward([[1.0]])
        assert fnmatch.fnmatchcase(str(info.value), expected + "*"), str(info.value)
    (_, target, _), = stub_worker.sent("GET")
    assert target == "/download?ref=" + quote(json.dumps(ref, separators=(",", ":"))) + "&token=" + quote(stub_worker.token)


def test_downloads_honour_the_proxy_variables(stub_worker, monkeypatch):
    # A second scripted server plays the proxy: it gets the absolute URL,
    # with the worker's token.
    proxy = StubWorker()
    proxy.token = stub_worker.token
    try:
        proxy.download = (200, json.dumps(tensor([7.0], [1])).encode())
        for name in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("http_proxy", f"http://127.0.0.1:{proxy.port}")
        stub_worker.frames = [(1, plan_result(ref={"type": "Local", "path": "/tmp/out"}).encode())]
        g = fitted(AddOne())
        g.add_worker(stub_worker.address, token=stub_worker.token)
        assert g.forward([[1.0]]) == [7.0]
        (_, target, _), = proxy.sent("GET")
        assert target.startswith(f"http://127.0.0.1:{stub_worker.port}/download?ref=")
        assert target.endswith("&token=" + stub_worker.token)
        assert stub_worker.sent("GET") == []
    finally:
        proxy.close()


def quote(text):
    import urllib.parse

    return urllib.parse.quote(text, safe="-._~")


def test_data_store_reference_goes_only_to_a_worker_on_this_machine(stub_worker, tmp_path):
    stub_worker.frames = [(1, plan_result(tensor([1.0], [1])).encode())]
    store = tmp_path / "store"
    # A loopback address shares this machine's files: the input goes through
    # the store, whatever its size, under the key of its JSON text.
    g = fitted(AddOne())
    g.set_data_store("local", path=str(store))
    g.add_worker(stub_worker.address, token=stub_worker.token)
    g.forward([[1.0, 2.0]])
    _, plan = assigned_plan(stub_worker)
    assert plan["input"]["source"] == "Reference"
    path = plan["input"]["data_ref"]["path"]
    assert os.path.dirname(path) == str(store) and len(os.path.basename(path)) == 64
    assert json.load(open(path)) == tensor([1.0, 2.0], [1, 2])

    # Named by another address of this machine, the worker counts as remote:
    # the driver's directory is out of its reach, so the input goes inline.
    other = non_loopback_address()
    if other is None:
        pytest.skip("no address besides loopback")
    os.remove(path)
    stub_worker.requests.clear()
    g2 = fitted(AddOne())
    g2.set_data_store("local", path=str(store))
    g2.add_worker(f"ws://{other}:{stub_worker.port}")
    stub_worker.server.server_close()  # nothing answers there; the plan fails after choosing its input
    with pytest.raises(RuntimeError, match="^WS connect: "):
        g2.forward([[1.0, 2.0]])
    # The store keeps the input all the same.
    assert os.listdir(store) == [os.path.basename(path)]


# ---------------------------------------------------------------- choice of worker and routing


@pytest.mark.parametrize(
    "target, chosen",
    [
        (None, "first"),
        ("default", "first"),
        ("gpu", "tagged"),
        ("GPU", "first"),
        ("cpu", "first"),
    ],
)
def test_choice_of_worker_follows_the_first_target(stub_worker, target, chosen):
    stub_worker.frames = [(1, plan_result(tensor([1.0], [1])).encode())]
    g = vela.Graph()
    g.node(AddOne(), target=target)
    later = g.node(AddOne(), target="cpu")  # later targets play no part
    g.edge("add_one", later)
    g.fit(X)
    g.add_worker(dead_address(), tags=["cpu"])
    g.add_worker(stub_worker.address, token=stub_worker.token, tags=["x", "gpu"])
    g.add_worker(dead_address(), tags=["gpu"])
    if chosen == "tagged":
        assert g.forward([[1.0]]) == [1.0]
    else:
        with pytest.raises(RuntimeError, match="^WS connect: IO error: Connection refused"):
            g.forward([[1.0]])


def test_routing_stays_in_process_for_a_node_targeted_local():
    # Every worker is unreachable: anything sent would fail.
    for target, remote in (("local", False), ("Local", True), (" local", True)):
        g = vela.Graph()
        g.node(AddOne())
        g.node(SkScaler(), target=target)
        g.edge("add_one", "sk_scaler")
        g.add_worker(dead_address())
        if remote:
            with pytest.raises(RuntimeError, match="^WS connect: "):
                g.fit(X)
            assert "fitted=false" in repr(g)
        else:
            g.fit(X, batch_size=3)
            out = g.forward(X)
            assert len(out) == len(X)


def test_joined_graphs_are_refused_before_anything_is_sent():
    # A worker walks the plan as one chain: a node with several inputs, or a
    # second leaf, would run there on the wrong inputs and still succeed.
    diamond = [("add_one", "a"), ("add_one", "b"), ("a", "join"), ("b", "join")]
    two_leaves = [("add_one", "a"), ("add_one", "b")]
    for edges, why in ((diamond, r"node `join` has 2 predecessors \(a, b\)"),
                       (two_leaves, r"the graph has 2 leaves \(a, b\)")):
        g = vela.Graph()
        for node in dict.fromkeys(n for e in edges for n in e):
            g.node(node, AddOne())
        for a, b in edges:
            g.edge(a, b)
        g.add_worker(dead_address())  # never reached
        expected = f"^a fit or forward on a worker runs the nodes as one chain, but {why}"
        with pytest.raises(RuntimeError, match=expected):
            g.fit(X)
        with pytest.raises(RuntimeError, match='run it in process by giving a node the target "local"$'):
            g.fit(X)
        if edges is two_leaves:
            g.node("here", AddOne(), target="local")  # a local node keeps the whole run here
            g.edge("b", "here")
            g.fit(X)
            assert len(g.forward(X)) == len(X)


def test_forward_before_fit_is_refused_before_routing():
    g = vela.Graph()
    g.node(AddOne())
    g.add_worker(dead_address())
    with pytest.raises(RuntimeError, match="^graph must be fitted before forward$"):
        g.forward(X)
    with pytest.raises(RuntimeError, match="^WS connect: "):
        g.fit(X)


# ---------------------------------------------------------------- served workers


def test_remote_fit_and_forward_equal_the_local_ones(served_worker):
    w = served_worker(token="")
    local = sklearn_graph()
    local.fit(X, Y)
    expected = local.forward(X)

    remote = sklearn_graph()
    remote.add_worker(w.address, token=w.token)
    remote.fit(X, Y)
    assert "fitted=true" in repr(remote)
    assert close(remote.forward(X), expected)
    # The states came back: a forward in process gives the same.
    in_process = sklearn_graph()
    in_process.fit(X, Y)  # fresh estimators, same data
    assert close(in_process.forward(X), expected)

    # Fitted here, forwarded there.
    local.add_worker(w.address, token=w.token)
    assert close(local.forward(X), expected)


def test_large_input_and_output_travel_over_http(served_worker):
    w = served_worker(token="")
    g = fitted(AddOne())
    g.add_worker(w.address, token=w.token)
    rows = 700_000  # about 11 MB of JSON each way
    big = [[float(i) + 0.25] for i in range(rows)]
    out = g.forward(big)
    assert len(out) == rows and out[0] == [1.25] and out[-1] == [rows - 1 + 1.25]


@pytest.mark.private_network
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_the_drivers_requests_reach_a_worker_without_a_token(served_worker, host):
    # Its worker stores uploads, in a folder it must trust.
    skip_unless_trusted_folders()
    # The driver's handshake, upload and download, under each loopback name
    # that such a worker answers.
    w = served_worker(tokenless=True)
    g = fitted(AddOne())
    g.add_worker(f"ws://{host}:{w.port}")
    rows = 700_000  # over the inline limit each way
    out = g.forward([[float(i) + 0.25] for i in range(rows)])
    assert len(out) == rows and out[0] == [1.25] and out[-1] == [rows - 1 + 1.25]


def test_a_fit_with_many_labels_logs_none_and_never_waits_for_the_log(served_worker):
    # Standard error on a pipe that nobody reads during the fit: the log
    # must neither hold the labels nor make the worker wait.
    w = served_worker(stderr_pipe=True)
    n = 100_000
    x = [[float(i % 10)] for i in range(n)]
    y = [1_000_000.5 + i for i in range(n)]
    g = vela.Graph()
    g.node(Shift())
    g.add_worker(w.address, token=w.token)
    bounded(lambda: g.fit(x, y))
    assert g.forward([[3.0]]) == [[-1.5]]

    log = w.stderr()
    received = [line for line in log.splitlines() if "Plan received" in line]
    assert received and "mode=Fit { y: Some(Tensor(shape=[100000]))" in received[0], received
    for label in (y[0], y[n // 2], y[-1]):
        assert repr(label) not in log
    assert max(len(line) for line in log.splitlines()) < 4096


@pytest.mark.parametrize("special", ["a&b+c d", "p%41ss/?#=", "ünï€ode"])
def test_tokens_with_special_characters_reach_the_worker(served_worker, special):
    w = served_worker(token=special)
    assert w.token.startswith(special)
    g = fitted(AddOne())
    g.add_worker(w.address, token=w.token)
    assert g.forward([[1.0]]) == [[2.0]]

    wrong = fitted(AddOne())
    wrong.add_worker(w.address, token=w.token + "x")
    with pytest.raises(RuntimeError) as info:
        wrong.forward([[1.0]])
    assert str(info.value) == "WS connect: HTTP error: 401 Unauthorized"


def test_a_worker_killed_mid_plan_ends_the_call(served_worker):
    w = served_worker()
    g = vela.Graph()
    g.node(Sleepy())
    g.fit([[0.0]])
    g.add_worker(w.address, token=w.token)

    def kill_once_the_plan_runs():
        deadline = time.monotonic() + HANG
        while "Filters registered" not in w.stderr() and time.monotonic() < deadline:
            time.sleep(0.05)
        w.proc.kill()

    threading.Thread(target=kill_once_the_plan_runs, daemon=True).start()
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^worker closed without result$"):
        g.forward([[2 * HANG]])
    # Ended by the worker's death, not by the plan's end.
    assert time.monotonic() - start < HANG


class CrashOnTwoColumns:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        # In process (one column) it passes; in the worker's child it ends it.
        if len(x[0]) > 1:
            os._exit(3)
        return x


def zombies_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                state, ppid = f.read().rsplit(")", 1)[1].split()[:2]
        except (OSError, ValueError):
            continue
        if state == "Z" and int(ppid) == pid:
            found.append(int(entry))
    return found


def test_a_plan_whose_child_crashes_leaves_no_zombie(served_worker):
    w = served_worker()
    g = vela.Graph()
    g.node(CrashOnTwoColumns())
    g.fit([[1.0]])
    g.add_worker(w.address, token=w.token)
    with pytest.raises(RuntimeError, match=r"^remote: .*python process closed stdout \(crashed\?\)"):
        g.forward([[1.0, 2.0]])
    deadline = time.monotonic() + HANG
    while zombies_of(w.proc.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert zombies_of(w.proc.pid) == []


@pytest.mark.parametrize("token", ["o", "or"])
def test_short_tokens_leave_error_texts_whole(stub_worker, token):
    def failure(address):
        g = fitted(AddOne())
        g.add_worker(address, token=token)
        with pytest.raises(RuntimeError) as info:
            g.forward([[1.0]])
        return str(info.value)

    assert failure(dead_address()) == "WS connect: IO error: Connection refused"
    # The stub takes the short token: what it records plays no part here,
    # so another process that guessed it changes nothing.
    stub_worker.token = token
    stub_worker.frames = []
    assert failure(stub_worker.address) == "worker closed without result"
    # A download that fails quotes its URL, with the token hidden.
    ref = {"type": "Local", "path": "/tmp/out"}
    stub_worker.frames = [(1, plan_result(ref=ref).encode())]
    stub_worker.download = None
    url = f"http://127.0.0.1:{stub_worker.port}/download?ref={quote(json.dumps(ref, separators=(',', ':')))}&token=***"
    assert failure(stub_worker.address).startswith(f"HTTP download: error sending request for url ({url}): ")


def test_a_local_store_stays_the_directory_it_was_set_to(served_worker, tmp_path, monkeypatch):
    # A relative store directory is taken from the driver's working directory
    # when set: a worker started elsewhere reads the input by reference, and
    # a later chdir of the driver changes nothing.
    driver_dir = tmp_path / "driver"
    driver_dir.mkdir()
    (tmp_path / "worker").mkdir()
    w = served_worker(cwd=tmp_path / "worker")
    monkeypatch.chdir(driver_dir)
    g = fitted(AddOne())
    g.set_data_store("local", path="store")
    g.add_worker(w.address, token=w.token)
    monkeypatch.chdir(tmp_path)
    assert g.forward([[1.0]]) == [[2.0]]
    store = driver_dir / "store"
    assert len(os.listdir(store)) == 1

    # Renamed and replaced: the put fails before it writes, and no worker is
    # sent to the one that now has its name.
    store.rename(driver_dir / "moved")
    store.mkdir()
    with pytest.raises(RuntimeError) as info:
        g.forward([[5.0]])
    assert str(info.value) == (
        f"data store error: directory {store} is no longer the data store's directory: "
        "it was moved or replaced after the store was set")
    assert os.listdir(store) == []
    assert len(os.listdir(driver_dir / "moved")) == 1


def literal_worker_ids():
    """The worker ids written as text in this suite's sources."""
    found = set()
    for path in pathlib.Path(__file__).parent.glob("*.py"):
        found.update(re.findall(r"""worker_id\s*=\s*["']([\w.-]+)["']""", path.read_text()))
    return found


def test_folders_another_user_made_first_under_the_ids_of_these_tests_change_nothing(served_worker, private_tmp,
                                                                                      tmp_path):
    # A worker's id names its folders in /tmp, which any local user may make
    # first: here, in a /tmp of the worker's own, another user's folders
    # under every id written in these tests.
    fake, _ = private_tmp
    squatted = [fake / f"vela-{kind}-{worker_id}" for worker_id in literal_worker_ids() for kind in ("uploads", "envs")]
    for folder in squatted:
        folder.mkdir()
        os.chown(folder, 65534, 65534)
    try:
        driver_dir = tmp_path / "driver"
        driver_dir.mkdir()
        w = served_worker(through=private_tmp_command(fake, kept=[driver_dir]), env={"TMPDIR": "/tmp"})
        stored = fitted(AddOne())
        stored.set_data_store("local", path=str(driver_dir / "store"))
        stored.add_worker(w.address, token=w.token)
        assert stored.forward([[1.0]]) == [[2.0]]
        # Over the inline limit: through the worker's uploads folder.
        uploaded = fitted(AddOne())
        uploaded.add_worker(w.address, token=w.token)
        rows = 700_000
        out = uploaded.forward([[float(i)] for i in range(rows)])
        assert len(out) == rows and out[-1] == [float(rows)]
    finally:
        for folder in squatted:
            shutil.rmtree(folder, ignore_errors=True)


def test_two_threads_dispatch_at_once(served_worker):
    w = served_worker()
    g = fitted(WhereAmI())
    g.add_worker(w.address, token=w.token)
    results, errors = [], []

    def call():
        try:
            results.append(g.forward([[1.0]]))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=call) for _ in range(2)]
    for t in threads:
        t.start()
    # While both wait on the worker the interpreter lock is free, and the
    # shared borrow lets other shared members run.
    assert g.to_text()
    for t in threads:
        t.join(HANG)
    assert errors == [] and len(results) == 2


def test_fit_dispatch_holds_the_graph_exclusively(served_worker, tmp_path):
    w = served_worker()
    started, release = tmp_path / "started", tmp_path / "release"
    g = vela.Graph()
    g.node(Held(str(started), str(release)))
    g.add_worker(w.address, token=w.token)
    t = threading.Thread(target=lambda: g.fit([[2.0, 2.0]]), daemon=True)
    t.start()
    try:
        deadline = time.monotonic() + HANG
        while not started.exists():
            assert time.monotonic() < deadline and t.is_alive(), "the fit did not reach the worker"
            time.sleep(0.01)
        # The fit waits on the worker, which holds it until released.
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            g.to_text()
    finally:
        release.touch()
        t.join(HANG)
    assert not t.is_alive()
    assert g.to_text()


def test_shutdown_workers_with_one_live_and_one_dead(served_worker, capfd):
    w = served_worker(token="s&t")
    dead = dead_address()
    g = vela.Graph()
    g.add_worker(dead)
    g.add_worker(w.address, token=w.token)
    assert g.shutdown_workers(reason="end of experiment") is None
    assert w.wait_exit() == 0
    err = capfd.readouterr().err
    assert err == f"Warning: failed to shutdown {dead}: RuntimeError: WS connect: IO error: Connection refused\n"
    # Still listed; a dispatch to it now fails to connect.
    assert [x["address"] for x in g.workers()] == [dead, w.address]
    with pytest.raises(RuntimeError, match="^WS connect: "):
        g.shutdown_worker(w.address)


def test_shutdown_worker_uses_the_first_matching_token(served_worker):
    w = served_worker(token="")
    g = vela.Graph()
    g.add_worker(w.address, token=w.token)
    g.add_worker(w.address, token="wrong")
    g.shutdown_worker(w.address, reason="maintenance")
    assert w.wait_exit() == 0


@pytest.mark.private_network
def test_shutdown_worker_never_added_goes_without_a_token(served_worker):
    w = served_worker(token="")
    g = vela.Graph()
    with pytest.raises(RuntimeError) as info:
        g.shutdown_worker(w.address)
    assert str(info.value) == "WS connect: HTTP error: 401 Unauthorized"
    assert w.proc.poll() is None
    open_worker = served_worker(tokenless=True)
    assert g.shutdown_workers() is None  # no workers: nothing
    g.shutdown_worker(open_worker.address)
    assert open_worker.wait_exit() == 0


def test_streams_go_to_a_worker_whatever_the_targets(served_worker):
    w = served_worker()
    g = vela.Graph()
    a = g.node(AddOne(), target="local")
    b = g.node(WhereAmI())
    g.edge(a, b)
    g.fit(X)
    here = g.forward([[1.0]])
    assert here == [[float(os.getpid())]]  # "local" keeps the whole forward here
    g.add_worker(w.address, token=w.token)
    assert g.forward([[1.0]]) == here
    there = bounded(lambda: g.forward([[1.0], [2.0]], stream=True, chunk_size=1))
    assert len(there) == 2 and there[0] != [float(os.getpid())]

    g.add_worker(dead_address())  # only the first worker is used
    dead_first = vela.Graph()
    dead_first.node(AddOne(), target="local")
    dead_first.fit(X)
    dead_first.add_worker(dead_address())
    with pytest.raises(RuntimeError, match="^WS connect: "):
        dead_first.forward(X, stream=True)


# ---------------------------------------------------------------- an S3 data store

S3_BUCKET = "vela-remote"


@pytest.fixture
def s3_server(tmp_path):
    """moto's S3 over TLS with a throw-away CA (tests/support/s3_server.py)."""
    with support_server("s3_server.py", "--dir", str(tmp_path / "s3-certs"), "--bucket", S3_BUCKET) as served:
        yield served.info


def s3_client(info, **config):
    """boto3's S3 client of the stand-in whose line is `info`; `config`
    goes to botocore's Config."""
    import boto3
    from botocore.config import Config

    return boto3.client("s3", endpoint_url="https://" + info["endpoint"], verify=info["ca_file"],
                        region_name="us-east-1", aws_access_key_id=info["access_key"],
                        aws_secret_access_key=info["secret_key"], config=Config(**config))


def test_an_s3_store_keeps_the_input_and_the_worker_gets_it_readable(served_worker, s3_server, tmp_path,
                                                                      monkeypatch):
    w = served_worker()
    g = fitted(AddOne())
    g.add_worker(w.address, token=w.token)

    def use_store():
        g.set_data_store("s3", bucket=S3_BUCKET, prefix="runs/", endpoint=s3_server["endpoint"],
                         access_key=s3_server["access_key"], secret_key=s3_server["secret_key"],
                         cache_dir=str(tmp_path / "copies"))

    # The worker reads no object store: a reference into one would leave it
    # nothing to run on. The input is stored, and travels to it inline.
    monkeypatch.setenv("AWS_CA_BUNDLE", s3_server["ca_file"])
    use_store()
    assert g.forward([[1.0, 2.0]]) == [[2.0, 3.0]]
    s3 = s3_client(s3_server)
    keys = [o["Key"] for o in s3.list_objects_v2(Bucket=S3_BUCKET, Prefix="runs/")["Contents"]]
    assert len(keys) == 1
    body = s3.get_object(Bucket=S3_BUCKET, Key=keys[0])["Body"].read()
    assert json.loads(body) == tensor([1.0, 2.0], [1, 2])

    # A store that cannot take the input fails the call before anything is
    # sent: here the endpoint's certificate is no longer trusted.
    monkeypatch.delenv("AWS_CA_BUNDLE")
    use_store()
    with pytest.raises(RuntimeError, match="S3 PUT failed: "):
        g.forward([[5.0, 6.0]])


# What another local user may send the S3 stand-in: requests unsigned, or
# signed with a key of nobody's, to moto's IAM, its S3 and its own routes.
FOREIGN_SIGNATURE = ("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20250101/us-east-1/{}/aws4_request, "
                     "SignedHeaders=host, Signature=" + "0" * 64)
IAM_FORM = {"Content-Type": "application/x-www-form-urlencoded", "Authorization": FOREIGN_SIGNATURE.format("iam")}
INTRUSIONS = [
    ("POST", "/", IAM_FORM, b"Action=CreateUser&UserName=intruder&Version=2010-05-08"),
    ("POST", "/", IAM_FORM, b"Action=CreateAccessKey&UserName=vela&Version=2010-05-08"),
    ("GET", "/", {}, b""),
    ("GET", f"/{S3_BUCKET}", {"Authorization": FOREIGN_SIGNATURE.format("s3")}, b""),
    ("PUT", f"/{S3_BUCKET}/planted", {}, b"planted"),
    ("PUT", "/planted-bucket", {}, b""),
    ("GET", "/moto-api/data.json", {}, b""),
    ("POST", "/moto-api/reset-auth", {}, b"1000000"),
    ("POST", "/moto-api/reset-auth", {"Authorization": FOREIGN_SIGNATURE.format("s3")}, b"1000000"),
    ("POST", "/moto-api/reset", {}, b""),
]


def intrusion_status(port, method, path, headers, body):
    """The status of the answer to one intrusion (None: no answer)."""
    import http.client
    import ssl

    unverified = ssl.create_default_context()
    unverified.check_hostname, unverified.verify_mode = False, ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=unverified, timeout=HANG)
    try:
        conn.request(method, path, body=body, headers=headers)
        return conn.getresponse().status
    except (OSError, http.client.HTTPException):
        return None
    finally:
        conn.close()


def test_the_s3_stand_in_serves_nothing_unsigned_from_the_moment_it_listens(tmp_path):
    answers, ready = [], threading.Event()

    def intrude(proc):
        # From the moment the port listens (requests sent before it serves
        # wait for it) until two rounds after the stand-in said it serves.
        deadline = time.monotonic() + HANG
        while not (ports := listening_ports({proc.pid})):
            if proc.poll() is not None or time.monotonic() > deadline:
                return
            time.sleep(0.002)
        port = next(iter(ports))
        rounds_after = 0
        while rounds_after < 2 and time.monotonic() < deadline:
            after = ready.is_set()
            answers.extend((r[:2], intrusion_status(port, *r)) for r in INTRUSIONS)
            rounds_after += after

    intruders = []

    def start_intruder(proc):
        intruders.append(threading.Thread(target=intrude, args=(proc,), daemon=True))
        intruders[0].start()

    certs = tmp_path / "s3-certs"
    with support_server("s3_server.py", "--dir", str(certs), "--bucket", S3_BUCKET, on_start=start_intruder) as served:
        ready.set()
        intruders[0].join(2 * HANG)
        assert not intruders[0].is_alive(), "the intruder did not end in time"
        assert [status for _, status in answers if status is not None], "no intrusion was answered"
        assert [(request, status) for request, status in answers if status is not None and status < 400] == []
        # Nothing of the intruder's was kept, and the stand-in's own are as made.
        s3 = s3_client(served.info)
        assert [b["Name"] for b in s3.list_buckets()["Buckets"]] == [S3_BUCKET]
        assert s3.list_objects_v2(Bucket=S3_BUCKET).get("Contents", []) == []


# Another local user's process: connections to the port given that send
# nothing, and one that sends half a TLS ClientHello (a record announcing
# 512 bytes, then 9 of them). Once a line comes on its standard input, it
# says how each connection is: "open" (nothing came on it, and the stand-in
# did not close it), or what it met. It holds them until its input closes.
IDLE_PEER = f"""
import socket, sys
port = int(sys.argv[1])
held = [socket.create_connection(("127.0.0.1", port), timeout={HANG}) for _ in range(4)]
held[-1].sendall(bytes.fromhex("1603010200" "010001fc0303"))
print("held", flush=True)
sys.stdin.readline()
for conn in held:
    conn.setblocking(False)
    try:
        print("closed" if conn.recv(1, socket.MSG_PEEK) == b"" else "answered")
    except BlockingIOError:
        print("open")
    except OSError as e:
        print(type(e).__name__)
sys.stdout.flush()
sys.stdin.read()
"""
# How long a signed request may take while they are held: a hang bound,
# below the stand-in's limit on a handshake (and the client's own limits).
ANSWER_WAIT = HANG


def test_the_s3_stand_in_answers_a_signed_request_while_connections_that_send_nothing_are_held(s3_server):
    port = s3_server["endpoint"].rsplit(":", 1)[1]
    idle = subprocess.Popen([sys.executable, "-c", IDLE_PEER, port], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        assert idle.stdout.readline() == "held\n"
        answered = {}

        def put_and_get():
            s3 = s3_client(s3_server, connect_timeout=2 * ANSWER_WAIT, read_timeout=2 * ANSWER_WAIT,
                           retries={"total_max_attempts": 1})
            s3.put_object(Bucket=S3_BUCKET, Key="while-held", Body=b"answered")
            answered["body"] = s3.get_object(Bucket=S3_BUCKET, Key="while-held")["Body"].read()

        client = threading.Thread(target=put_and_get, daemon=True)
        client.start()
        client.join(ANSWER_WAIT)
        assert answered.get("body") == b"answered"
        # The held connections are still open, and unanswered, now that the
        # signed request has its answer.
        idle.stdin.write("\n")
        idle.stdin.flush()
        assert [idle.stdout.readline() for _ in range(4)] == ["open\n"] * 4
    finally:
        end_by_stdin(idle)
