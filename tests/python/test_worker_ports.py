"""The ports of the workers the tests, benches and fuzzers serve. Another
local user reads every command line, and may listen on a port told there
before the worker it is told to binds it: it would be sent the worker's
token and plans, and its answers taken for the worker's (unpickled). So a
worker binds the port the system gives it, read back from its own words,
and nothing is sent to a port before the worker is seen to hold it."""

import contextlib
import errno
import json
import os
import socket
import subprocess
import sys

import pytest

import vela
from test_worker_dirs import SERVED_WAYS
from test_worker_serve import serve  # noqa: F401  (fixture)
from worker_support import (  # noqa: F401  (fixtures)
    end_by_stdin,
    module_workers,
    served_worker,
    support_server,
    unused_port,
)


NOBODY = 65534


def maps_nobody():
    """Whether nobody's user and group ids are mapped in this process's user
    namespace: always in the machine's own; in one of the test's own (made
    by a user who is not root, where this user shows as root) they are not,
    and no process there can become nobody."""
    for table in ("/proc/self/uid_map", "/proc/self/gid_map"):
        with open(table) as f:
            if not any(inside <= NOBODY < inside + count
                       for inside, _, count in (map(int, row.split()) for row in f)):
                return False
    return True


def port_taker(*args):
    """Another local user (as root: nobody; else, or where nobody cannot be
    had, this one) taking, from now on, every port told on the command line
    of a process below this test: see tests/support/port_taker.py."""
    user = ["--user", str(NOBODY)] if os.geteuid() == 0 and maps_nobody() else []
    return support_server("port_taker.py", "--below", str(os.getpid()), *user, *args)


@contextlib.contextmanager
def told_port():
    """A port told on the command line of a process below this test, held
    as the tests once held a worker's: bound with reuse, not listening."""
    with socket.socket() as held:
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.bind(("127.0.0.1", 0))
        port = held.getsockname()[1]
        proc = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()", f"vela.Worker(port={port})"],
                                stdin=subprocess.PIPE)
        try:
            yield port
        finally:
            end_by_stdin(proc)


@pytest.mark.parametrize("started", SERVED_WAYS)
def test_another_user_taking_every_port_told_to_a_worker_is_sent_nothing(request, started):
    from remote_filters import AddOne

    with port_taker() as taker:
        # It takes what a command line tells, before any worker binds it.
        with told_port() as port:
            assert taker.next_line() == {"took": port}
        with started(request) as (_, port, token):
            g = vela.Graph()
            g.node(AddOne())
            g.fit([[1.0]])
            g.add_worker(f"ws://127.0.0.1:{port}", token=token)
            try:
                got = g.forward([[1.0, 2.0]])
            except RuntimeError as e:
                got = e
        heard = taker.finish()
    # No port was told to the worker, none taken, nothing sent there.
    assert heard == [{"done": True}]
    assert got == [[2.0, 3.0]]


# The helpers that tell a worker the port it is to bind.
NAMING = {
    "served_worker": lambda request, port: request.getfixturevalue("served_worker")(port=port),
    "serve": lambda request, port: request.getfixturevalue("serve")(
        "import vela; vela.Worker(port={port}, token={token}).serve()", port=port).wait_ready(),
}


@pytest.mark.private_network
@pytest.mark.parametrize("helper", sorted(NAMING))
def test_a_worker_whose_port_another_user_listens_on_fails_at_once_and_is_sent_nothing(request, helper):
    # Another user listens on the port first, answering "/health" 200 as a
    # worker would: the start fails, saying so, without a word sent there.
    with port_taker("--listen") as taker:
        port = taker.info["listening"]
        with pytest.raises(pytest.fail.Exception, match=rf"port {port} is held by another process|"
                                                        "Address already in use"):
            NAMING[helper](request, port)
        heard = taker.finish()
    assert heard == [{"done": True}]


@pytest.mark.parametrize("helper", sorted(NAMING))
def test_outside_a_network_of_its_own_no_worker_is_told_its_port(request, helper):
    with pytest.raises(pytest.fail.Exception, match="only in a test marked private_network"):
        NAMING[helper](request, unused_port())


def ipv6_loopback_missing():
    """Why no socket can listen on ::1 here, or None."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError as e:
        return f"no IPv6 loopback here ({e.strerror}): a worker then holds IPv4 alone"
    return None


@pytest.mark.private_network
@pytest.mark.parametrize("tokenless", [False, True], ids=["token", "tokenless"])
def test_a_worker_holds_its_port_in_ipv6_too(served_worker, tokenless):
    # A driver naming the worker by a host name may reach ::1 before
    # 127.0.0.1: another user listening there would be sent the token, or
    # without one the plans. The worker holds the port in both families.
    from remote_filters import AddOne

    if why := ipv6_loopback_missing():
        pytest.skip(why)
    w = served_worker(tokenless=tokenless)
    for address in ("::1", "::"):
        with socket.socket(socket.AF_INET6) as other:
            other.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            with pytest.raises(OSError) as taken:
                other.bind((address, w.port))
                other.listen()
            assert taken.value.errno == errno.EADDRINUSE, address
    # Whatever the names resolve to here, the driver reaches the worker.
    for host in ("localhost", "[::1]"):
        g = vela.Graph()
        g.node(AddOne())
        g.fit([[1.0]])
        g.add_worker(f"ws://{host}:{w.port}", token=w.token)
        assert g.forward([[1.0, 2.0]]) == [[2.0, 3.0]], host
