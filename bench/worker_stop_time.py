"""How long a worker's stop takes, against the README's "within about a
second": a worker served in a process of its own runs a plan whose filter
sleeps (one that ends at SIGTERM, and one that ignores it, which the stop
kills after its grace); the worker is stopped by SIGTERM, by Ctrl-C
(SIGINT), by either sent to its whole process group (as a terminal sends
Ctrl-C, which the plan's child takes too) or by a Shutdown message, and the
time is taken from the stop to the worker's exit, and to the driver's
failed result ("worker stopped"). Then a stop by SIGTERM while the worker
sends a result of about 7 MB to a driver that reads nothing (suspended):
the time from the stop to the worker's exit. Each is the median of --repeat
stops (5 by default), each on a fresh worker. The tests bound a stop only as
a hang would take; its time is told here.

    PATH=$PWD/.venv/bin:$PATH python bench/worker_stop_time.py [--repeat N]
"""

import os
import secrets
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_timing import HANG, check, sized  # noqa: E402
from served_worker import read_text, served_worker_process  # noqa: E402

import vela  # noqa: E402

README_SECONDS = 1.0  # "within about a second"


class Asleep:
    """Stateless; in a plan (its input's first number is positive) touches
    the file `started`, takes SIGTERM as `on_sigterm` says ("end" or
    "ignore"), then sleeps."""

    _kind = "stateless"

    def __init__(self, started, on_sigterm):
        self.started, self.on_sigterm = started, on_sigterm

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        import signal
        import time

        if x[0][0] > 0:
            if self.on_sigterm == "ignore":
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
            open(self.started, "w").close()
            time.sleep(x[0][0])
        return x


def shutdown(port, token):
    from websockets.sync.client import connect

    with connect(f"ws://127.0.0.1:{port}/ws?token={token}", open_timeout=HANG) as ws:
        ws.send('{"type":"Shutdown","reason":"bench"}')
        check(ws.recv(timeout=HANG) == '{"type":"ShutdownAck"}', "the Shutdown was not acknowledged")


STOPS = {
    "SIGTERM": (lambda proc, port, token: proc.send_signal(signal.SIGTERM), -signal.SIGTERM),
    "Ctrl-C": (lambda proc, port, token: proc.send_signal(signal.SIGINT), -signal.SIGINT),
    # The worker leads a group of its own: nothing else gets these.
    "group SIGTERM": (lambda proc, port, token: os.killpg(proc.pid, signal.SIGTERM), -signal.SIGTERM),
    "group Ctrl-C": (lambda proc, port, token: os.killpg(proc.pid, signal.SIGINT), -signal.SIGINT),
    "Shutdown": (lambda proc, port, token: shutdown(port, token), 0),
}


def one_stop(how, on_sigterm, tmp):
    """(seconds to the worker's exit, seconds to the driver's result) of one stop."""
    stop, status = STOPS[how]
    started = os.path.join(tmp, "started-" + secrets.token_hex(8))
    with served_worker_process(env_extra={"TMPDIR": tmp}, own_group=True) as (port, proc, token):
        g = vela.Graph()
        g.node(Asleep(started, on_sigterm))
        g.fit([[0.0]])
        g.add_worker(f"ws://127.0.0.1:{port}", token=token)
        answered = {}

        def drive():
            try:
                g.forward([[float(HANG)]])
            except RuntimeError as e:
                answered["error"] = str(e)
            answered["at"] = time.perf_counter()

        driver = threading.Thread(target=drive, daemon=True)
        driver.start()
        deadline = time.monotonic() + HANG
        while not os.path.exists(started):
            check(time.monotonic() < deadline and proc.poll() is None, "the plan's filter did not start")
            time.sleep(0.01)
        time.sleep(0.2)  # the filter sleeps, SIGTERM taken as it says
        t0 = time.perf_counter()
        stop(proc, port, token)
        code = proc.wait(timeout=HANG)
        exited = time.perf_counter() - t0
        driver.join(HANG)
        check(not driver.is_alive(), "the driver got no answer")
    check(code == status, f"stopped by {how}, the worker exited with {code}, not {status}")
    check("worker stopped" in answered.get("error", ""), f"the driver's answer: {answered}")
    return exited, answered["at"] - t0


# A driver whose answer of about 7 MB waits on the worker until released.
UNREAD_DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support",
                             "unread_answer_driver.py")


def one_unread_stop(tmp):
    """Seconds from a SIGTERM to the worker's exit while it sends a result
    to a driver that reads nothing."""
    started = os.path.join(tmp, "started-" + secrets.token_hex(8))
    release = os.path.join(tmp, "release-" + secrets.token_hex(8))
    with tempfile.NamedTemporaryFile(prefix="vela-bench-stop-", suffix=".log", mode="w", dir=tmp) as log, \
            served_worker_process(env_extra={"TMPDIR": tmp}, log_file=log) as (port, proc, token):
        env = dict(os.environ, VELA_TOKEN=token)
        env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
        driver = subprocess.Popen(
            [sys.executable, UNREAD_DRIVER, started, release, f"ws://127.0.0.1:{port}", str(HANG)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env, cwd=tmp)
        try:
            deadline = time.monotonic() + HANG
            while not os.path.exists(started):
                check(time.monotonic() < deadline and driver.poll() is None and proc.poll() is None,
                      "the plan's filter did not start")
                time.sleep(0.01)
            driver.send_signal(signal.SIGSTOP)
            open(release, "w").close()
            while "Plan completed successfully" not in read_text(log.name):
                check(time.monotonic() < deadline and proc.poll() is None, "the plan did not complete")
                time.sleep(0.01)
            t0 = time.perf_counter()
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=HANG)
            exited = time.perf_counter() - t0
            driver.send_signal(signal.SIGCONT)
            out, _ = driver.communicate(timeout=HANG)
        finally:
            driver.kill()
            driver.communicate(timeout=HANG)
    check(code == -signal.SIGTERM, f"stopped by SIGTERM, the worker exited with {code}")
    check("once it stops" in out, f"the driver's answer: {out!r}")
    return exited


def main():
    repeat = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else sized(5, 1)
    print(f"a worker's stop while a plan's filter sleeps, median of {repeat}; README: within about a second")
    with tempfile.TemporaryDirectory(prefix="vela-bench-stop-") as tmp:
        for on_sigterm in ("end", "ignore"):
            for how in STOPS:
                exits, answers = zip(*(one_stop(how, on_sigterm, tmp) for _ in range(repeat)))
                exit_s, answer_s = statistics.median(exits), statistics.median(answers)
                print(f"  {how:13} filter that {'ends at' if on_sigterm == 'end' else 'ignores'} SIGTERM: "
                      f"worker exited after {exit_s:.2f} s, driver answered after {answer_s:.2f} s; "
                      f"ratio to about a second {exit_s / README_SECONDS:.2f} "
                      f"({'met' if exit_s <= 1.5 * README_SECONDS else 'MISSED'})")
        exit_s = statistics.median(one_unread_stop(tmp) for _ in range(repeat))
        print(f"  {'SIGTERM':13} while a result goes to a driver that reads nothing: worker exited after {exit_s:.2f} s; "
              f"ratio to about a second {exit_s / README_SECONDS:.2f} "
              f"({'met' if exit_s <= 1.5 * README_SECONDS else 'MISSED'})")


if __name__ == "__main__":
    main()
