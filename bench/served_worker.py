"""A worker served from a process of its own on 127.0.0.1, for the benchmarks
that time a worker: started on a port held for it, waited for through
"/health", and killed when the block ends."""

import contextlib
import os
import socket
import subprocess
import sys
import time
import urllib.request


def held_port():
    """A socket bound to a port of 127.0.0.1 that never listens: while it is
    open the system gives that port to no other socket (a port found free and
    closed again may be taken before the worker binds it), and the worker
    binds it all the same, since both sockets allow reuse and neither
    listens yet."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    return s


@contextlib.contextmanager
def served_worker(timeout=60, env_extra=None, log_file=None):
    """Yields the worker's port. Its standard error goes to `log_file` (an
    open file) when given, else is shown when the environment sets
    BENCH_WORKER_LOG; `env_extra` adds to its environment."""
    with served_worker_process(timeout, env_extra, log_file) as (port, _):
        yield port


@contextlib.contextmanager
def served_worker_process(timeout=60, env_extra=None, log_file=None):
    """As `served_worker`, yielding (port, process)."""
    held = held_port()
    port = held.getsockname()[1]
    env = dict(os.environ, **(env_extra or {}))
    # The worker's children run "python3" from its search path: this
    # interpreter's, which has cloudpickle.
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    proc = subprocess.Popen(
        [sys.executable, "-c", f"import vela; vela.Worker(port={port}).serve()"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=log_file if log_file is not None else None if os.environ.get("BENCH_WORKER_LOG") else subprocess.DEVNULL,
        env=env,
    )
    try:
        deadline = time.monotonic() + timeout
        while True:
            if proc.poll() is not None:
                raise RuntimeError(f"worker exited with {proc.returncode}")
            with contextlib.suppress(OSError):
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1) as r:
                    if r.status == 200:
                        break
            if time.monotonic() > deadline:
                raise RuntimeError("worker did not start")
            time.sleep(0.1)
        yield port, proc
    finally:
        held.close()
        proc.kill()
        proc.wait(timeout=15)
