"""A worker served from a process of its own, for the benchmarks that time
a worker: started on port 0, its port read back from its log, waited for
through "/health", and killed when the block ends, also when the block
fails. Every local user reaches the machine's addresses, and a worker runs
the code of whoever reaches it: each gets a token made fresh for it, handed
to it in its environment (a command line is every local user's to read)."""

import collections
import contextlib
import os
import re
import secrets
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from python_timing import HANG

# The line a worker logs once it is bound, with the port the system gave it.
LISTENING = re.compile(r"Worker server listening on [\d.]+:(\d+)")


class Served(collections.namedtuple("Served", "port token")):
    """A served worker's port and token."""

    @property
    def address(self):
        """What a graph's add_worker takes, with `token`."""
        return f"ws://127.0.0.1:{self.port}"

    @property
    def ws_url(self):
        return f"{self.address}/ws?" + urllib.parse.urlencode({"token": self.token})


@contextlib.contextmanager
def served_worker(timeout=HANG, env_extra=None, log_file=None):
    """Yields the worker as a Served (port, token). Its standard error goes
    to `log_file` (an open file with a name) when given, else to a temporary
    file shown when the environment sets BENCH_WORKER_LOG; `env_extra` adds
    to its environment (TMPDIR there replaces the worker's own temporary
    directory)."""
    with served_worker_process(timeout, env_extra, log_file) as (port, _, token):
        yield Served(port, token)


def resident_mib(pid, field="VmRSS"):
    """A process's resident memory ("VmRSS") or its peak ("VmHWM"), in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} for {pid}")


def reset_peak(pid):
    """Starts a process's peak resident size anew; False where the kernel
    does not allow it (the peak then counts from the process's start)."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def read_text(path):
    """A file's text, whatever bytes it holds (a worker's log)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


@contextlib.contextmanager
def served_worker_process(timeout=HANG, env_extra=None, log_file=None, own_group=False):
    """As `served_worker`, yielding (port, process, token); with `own_group`
    the worker leads a process group of its own, which a bench may signal
    whole."""
    token = secrets.token_hex(16)
    env = dict(os.environ, **(env_extra or {}), VELA_TOKEN=token)
    # The worker's children run "python3" from its search path: this
    # interpreter's, which has cloudpickle.
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    with contextlib.ExitStack() as stack:
        # Its environments, jobs and uploads go in a directory of its own,
        # removed at the end, unless the caller gave it one.
        if "TMPDIR" not in (env_extra or {}):
            env["TMPDIR"] = stack.enter_context(
                tempfile.TemporaryDirectory(prefix="vela-bench-worker-", ignore_cleanup_errors=True))
        log = log_file if log_file is not None else stack.enter_context(
            tempfile.NamedTemporaryFile(prefix="vela-bench-worker-", suffix=".log", mode="w"))
        # -P: the worker imports nothing from the directory it is started in.
        proc = subprocess.Popen(
            [sys.executable, "-P", "-c",
             "import os, vela; vela.Worker(port=0, token=os.environ.pop('VELA_TOKEN')).serve()"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log, env=env,
            process_group=0 if own_group else None,
        )
        try:
            deadline = time.monotonic() + timeout
            port = None
            while True:
                if proc.poll() is not None:
                    raise RuntimeError(f"worker exited with {proc.returncode}:\n{read_text(log.name)}")
                if port is None:
                    if found := LISTENING.search(read_text(log.name)):
                        port = int(found[1])
                        continue
                else:
                    with contextlib.suppress(OSError):
                        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1) as r:
                            if r.status == 200:
                                break
                if time.monotonic() > deadline:
                    raise RuntimeError(f"worker did not answer /health in {timeout} s:\n{read_text(log.name)}")
                time.sleep(0.05)
            yield port, proc, token
        finally:
            proc.kill()
            proc.wait(timeout=HANG)
            if log_file is None and os.environ.get("BENCH_WORKER_LOG"):
                sys.stderr.write(read_text(log.name))
