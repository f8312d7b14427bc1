"""Served workers and a stub coordinator for the remote tests.

`served_worker` starts `vela.Worker(...).serve()` in a child Python process
on 127.0.0.1 with a free port and stops it when the test ends, whatever the
outcome. `coordinator_stub` is an HTTP server on 127.0.0.1 that records every
request and answers GET /workers with a body the test chooses.

Import the fixtures into a test module:
    from worker_support import served_worker, coordinator_stub  # noqa: F401
"""

import contextlib
import http.server
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

START_TIMEOUT = 60  # capability detection runs external programs
EXIT_TIMEOUT = 15


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServedWorker:
    def __init__(self, proc, port, token, err_path):
        self.proc = proc
        self.port = port
        self.token = token
        self.err_path = err_path

    @property
    def address(self):
        return f"ws://127.0.0.1:{self.port}"

    @property
    def http_base(self):
        return f"http://127.0.0.1:{self.port}"

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                pytest.fail(f"worker exited with {self.proc.returncode}:\n{self.stderr()}")
            with contextlib.suppress(OSError):
                with urllib.request.urlopen(self.http_base + "/health", timeout=1) as r:
                    if r.status == 200:
                        return self
            time.sleep(0.1)
        pytest.fail("worker did not answer /health in time:\n" + self.stderr())

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("worker did not exit in time:\n" + self.stderr())

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=EXIT_TIMEOUT)


@pytest.fixture
def served_worker(tmp_path):
    """`start(token=None, tags=None, cwd=None)` -> a ready ServedWorker."""
    started = []

    def start(token=None, tags=None, cwd=None, worker_id="w-test"):
        port = free_port()
        err_path = tmp_path / f"worker-{len(started)}.stderr"
        code = (
            "import vela; vela.Worker(port=%d, token=%r, tags=%r, worker_id=%r).serve()"
            % (port, token, tags, worker_id)
        )
        env = dict(os.environ)
        # The worker's child interpreters find the filters' modules by value,
        # and "python3" must be this interpreter's, which has cloudpickle.
        env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen(
                [sys.executable, "-c", code],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                cwd=cwd or tmp_path, env=env,
            )
        w = ServedWorker(proc, port, token, err_path)
        started.append(w)
        return w.wait_ready()

    yield start
    for w in started:
        w.kill()


class CoordinatorStub:
    """Records (method, target, body) of every request; GET answers `workers_body`."""

    def __init__(self):
        self.requests = []
        self.workers_body = b"[]"
        self.status = 200
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _record(self, body):
                # The target as sent: `self.path` has leading slashes folded.
                outer.requests.append((self.command, self.requestline.split()[1], body))

            def do_POST(self):
                self._record(self.rfile.read(int(self.headers.get("Content-Length", 0))))
                self.send_response(outer.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                self._record(b"")
                body = outer.workers_body
                self.send_response(outer.status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def coordinator_stub():
    stub = CoordinatorStub()
    yield stub
    stub.close()
