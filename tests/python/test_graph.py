"""Graph construction and its caches, node registration, edges, renderings,
captured sources, and the filter bridge's behaviour."""

import contextlib
import json
import os
import pickle
import re
import subprocess
import sys
import textwrap
import threading
import types
import warnings

import numpy as np
import pytest

import vela
from pipeline_filters import Double, EventLog, Fails, Identity, Returns, Scale
from worker_support import HANG, served_worker  # noqa: F401


# ---------------------------------------------------------------- caches

def test_cache_kinds(tmp_path):
    vela.Graph()
    vela.Graph(cache="memory", cache_max_bytes=0)
    local = tmp_path / "a" / "b"
    vela.Graph(cache="local", cache_path=str(local))
    assert local.is_dir()
    tiered = tmp_path / "t"
    vela.Graph(cache="tiered", cache_path=str(tiered), cache_max_bytes=1 << 20)
    assert tiered.is_dir()


@pytest.mark.parametrize(
    "kwargs,text",
    [
        ({"cache": "Memory"}, 'unknown cache type: "Memory" (expected "memory", "local", or "tiered")'),
        ({"cache": 'we"ird\n'}, 'unknown cache type: "we\\"ird\\n" (expected "memory", "local", or "tiered")'),
        ({"cache": "local"}, 'cache_path is required for cache="local"'),
        ({"cache": "tiered", "cache_path": None}, 'cache_path is required for cache="tiered"'),
    ],
)
def test_cache_errors(kwargs, text):
    with pytest.raises(ValueError) as info:
        vela.Graph(**kwargs)
    assert str(info.value) == text


def test_cache_directory_that_cannot_be_made(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    for kind in ("local", "tiered"):
        with pytest.raises(RuntimeError, match="^cache init: "):
            vela.Graph(cache=kind, cache_path=str(blocker / "sub"))


SECOND_PROCESS = textwrap.dedent(
    """
    import sys
    import vela
    from pipeline_filters import Scale
    g = vela.Graph(cache=sys.argv[1], cache_path=sys.argv[2])
    s = Scale(factor=3.0)
    g.node(s)
    g.fit([[1.0, 2.0], [3.0, 4.0]])
    print(s._fits, g.forward([[5.0, 6.0]]))
    """
)


def in_second_process(kind, path):
    """Runs SECOND_PROCESS on a disk cache (bounded in time); its fit count and forward."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run(
        [sys.executable, "-c", SECOND_PROCESS, kind, str(path)],
        capture_output=True, text=True, env=env, cwd=os.path.dirname(__file__), check=True, timeout=HANG,
    ).stdout.split(None, 1)


@pytest.mark.parametrize("kind", ["local", "tiered"])
def test_second_process_reuses_a_disk_cache(tmp_path, kind):
    runs = [in_second_process(kind, tmp_path / "cache") for _ in range(2)]
    assert runs[0][0] == "1"  # fitted in the first process
    assert runs[1][0] == "0"  # the second found the state on disk
    assert runs[0][1] == runs[1][1]


@pytest.mark.parametrize("kind", ["local", "tiered"])
def test_entries_that_are_no_files_are_fitted_again(tmp_path, kind):
    # A FIFO in place of each entry file: opening one to read would wait for
    # a writer for ever.
    path = tmp_path / "cache"
    first = in_second_process(kind, path)
    entries = sorted(path.rglob("*.json"))
    assert len(entries) == 2
    for entry in entries:
        entry.unlink()
        os.mkfifo(entry)
    again = in_second_process(kind, path)
    assert again == ["1", first[1]]  # fitted again, with the same answer
    assert all(entry.is_file() for entry in entries)


def test_memory_cache_is_per_graph():
    s = Scale()
    for _ in range(2):
        g = vela.Graph()
        g.node(s)
        g.fit([[1.0]])
    assert s._fits == 2


class Rows:
    """Trainable; its state is rows of numbers, which a cache keeps as a tensor."""

    def __init__(self):
        self._fits = 0

    def fit(self, x, y):
        self._fits += 1
        return [[1.0, 2.0], [3.0, 4.0]]

    def forward(self, x, state):
        return state


def fit_rows(kind, root):
    """Fits a fresh Rows graph on a disk cache; its fit count and forward."""
    g = vela.Graph(cache=kind, cache_path=str(root))
    f = Rows()
    g.node(f)
    g.fit([[1.0]])
    return f._fits, g.forward([[1.0]])


def state_file(root):
    [state] = [p for p in root.rglob("*.json") if not p.name.endswith(".meta.json")]
    return state


RULE = "a cache directory must be owned by the current user and writable by no one else"


@pytest.mark.parametrize("kind", ["local", "tiered"])
@pytest.mark.parametrize("mode", [0o770, 0o757, 0o777, 0o1777])
def test_a_cache_others_may_write_is_refused(tmp_path, kind, mode):
    root = tmp_path / "shared"
    root.mkdir()
    root.chmod(mode)
    with pytest.raises(RuntimeError) as info:
        vela.Graph(cache=kind, cache_path=str(root))
    assert str(info.value) == (
        f"cache init: cache error: cache directory refused: directory {root} is writable by group or others; {RULE}"
    )
    assert list(root.iterdir()) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a directory to another user needs root")
def test_a_cache_of_another_user_is_refused(tmp_path):
    root = tmp_path / "theirs"
    root.mkdir(mode=0o755)
    os.chown(root, 65534, 65534)
    for kind in ("local", "tiered"):
        with pytest.raises(RuntimeError) as info:
            vela.Graph(cache=kind, cache_path=str(root))
        assert str(info.value) == (
            f"cache init: cache error: cache directory refused: directory {root} is owned by another user; {RULE}"
        )


def test_what_a_fit_writes_is_private_and_an_earlier_cache_stays_usable(tmp_path):
    root = tmp_path / "made" / "cache"
    mask = os.umask(0)
    try:
        assert fit_rows("local", root)[0] == 1
    finally:
        os.umask(mask)
    made = [tmp_path / "made", root, *root.rglob("*")]
    assert sorted(oct(p.stat().st_mode & 0o7777) for p in made if p.is_dir()) == [oct(0o700)] * 4
    assert sorted(oct(p.stat().st_mode & 0o7777) for p in made if p.is_file()) == [oct(0o600)] * 2

    # As an earlier version left it in the user's own directory: still read.
    for p in made:
        p.chmod(0o755 if p.is_dir() else 0o644)
    assert fit_rows("local", root)[0] == 0
    assert fit_rows("tiered", root)[0] == 0


def snapshot(directory):
    """Every path below `directory` with its bytes (None for a directory)."""
    return {p: None if p.is_dir() else p.read_bytes() for p in directory.rglob("*")}


PLANTED = '{"type":"Tensor","data":{"values":[9],"shape":[1,1]}}'


@pytest.mark.parametrize("kind", ["local", "tiered"])
@pytest.mark.parametrize("move", ["renamed and replaced", "chdir"])
def test_a_live_cache_stays_in_the_directory_it_checked(tmp_path, monkeypatch, kind, move):
    # A project folder every user may write: another user can rename the
    # cache away and put a directory of theirs in its place.
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    monkeypatch.chdir(shared)
    root = shared / "cache"
    g = vela.Graph(cache=kind, cache_path="cache" if move == "chdir" else str(root))
    f = Rows()
    g.node(f)
    g.fit([[1.0]])
    entry = state_file(root).relative_to(root)

    if move == "chdir":
        held, other = root, tmp_path / "elsewhere" / "cache"
        other.parent.mkdir()
        monkeypatch.chdir(other.parent)
    else:
        held, other = shared / "moved", root
        root.rename(held)
    # Theirs, open to all, holding a state of theirs under the entry's name.
    (other / entry).parent.mkdir(parents=True)
    (other / entry).write_text(PLANTED)
    if os.geteuid() == 0:
        for p in [other, *other.rglob("*")]:
            os.chown(p, 65534, 65534)
    for p in [other, *other.rglob("*")]:
        p.chmod(0o777)
    before = snapshot(other)

    g.fit([[1.0]])
    assert f._fits == 1  # the state found where it was written
    assert g.forward([[1.0]]) == [[1.0, 2.0], [3.0, 4.0]]
    g.fit([[2.0]])
    assert f._fits == 2
    assert len([p for p in held.rglob("*.json") if not p.name.endswith(".meta.json")]) == 2
    assert snapshot(other) == before


@pytest.mark.parametrize(
    "level, mode, theirs",
    [
        pytest.param("first", 0o775, False, id="first level group writable"),
        pytest.param("second", 0o757, False, id="second level others writable"),
        pytest.param("second", 0o1777, False, id="second level sticky and open to all"),
        pytest.param("first", 0o755, True, id="first level of another user"),
        pytest.param("second", 0o700, True, id="second level of another user"),
    ],
)
def test_a_directory_in_the_cache_not_ours_alone_is_never_used(tmp_path, level, mode, theirs):
    if theirs and os.geteuid() != 0:
        pytest.skip("giving a directory to another user needs root")
    root = tmp_path / "cache"
    fit_rows("local", root)
    state = state_file(root)
    directory = state.parent if level == "second" else state.parent.parent
    # Stands for a state someone else could have put there.
    state.write_text(PLANTED)
    directory.chmod(mode)
    if theirs:
        os.chown(directory, 65534, 65534)
    before = snapshot(directory)
    # Fitted again each time: nothing is read from it nor written to it, and
    # each graph says so once.
    for kind in ("local", "tiered", "local"):
        told = f"^cache directory refused: directory {re.escape(str(directory))} "
        with pytest.warns(RuntimeWarning, match=told) as seen:
            assert fit_rows(kind, root) == (1, [[1.0, 2.0], [3.0, 4.0]])
        assert len(seen) == 1
    assert snapshot(directory) == before


# ---------------------------------------------------------------- cache warnings


def refusing_cache(root):
    """A cache directory whose every first level is open to all: whatever
    key a call uses, it meets a directory the cache refuses."""
    root.mkdir(mode=0o700)
    for i in range(256):
        (root / f"{i:02x}").mkdir()
        (root / f"{i:02x}").chmod(0o777)
    return root


def refusal(root):
    """The warning for a refused first level of `root`, as a pattern."""
    return (
        rf"cache directory refused: directory {re.escape(str(root))}/[0-9a-f]{{2}} is writable by group or others; "
        rf"{RULE}; its entries count as missing and nothing is written there"
    )


def cache_warnings(call):
    """`call()` and the RuntimeWarnings it gave: (message, file) each."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = call()
    return result, [(str(w.message), w.filename) for w in seen if w.category is RuntimeWarning]


def fit_thrice(g, x):
    for _ in range(3):
        g.fit(x)


def study_fitting(g, x):
    def trial(params):
        g.fit(x)
        return {"loss": params["x"]}

    vela.Study("s", [{"type": "float", "name": "x", "low": 0.0, "high": 1.0}], "random", 3,
               [("loss", "minimize")]).run(trial)


# Each road to a disk cache that meets a refused directory: one warning per
# graph naming it, however often it is met, from the user's own line; the
# results are those of a graph without a disk cache.
@pytest.mark.parametrize(
    "kind, make, calls, fits",
    [
        pytest.param("local", Scale, fit_thrice, 7, id="fits, each fitting anew"),
        pytest.param("tiered", Scale, fit_thrice, 1, id="fits kept in memory"),
        pytest.param("local", Scale, study_fitting, 7, id="fits in a study's trials"),
        pytest.param("local", Double, lambda g, x: [g.forward(x) for _ in range(3)], None, id="forwards"),
        pytest.param("local", Double, lambda g, x: [g.compile() for _ in range(3)], None, id="compiles"),
    ],
)
def test_a_refused_cache_directory_warns_once_per_graph_naming_it(tmp_path, kind, make, calls, fits):
    root = refusing_cache(tmp_path / "cache")
    x = [[1.0, 2.0], [3.0, 4.0]]
    plain = vela.Graph()
    plain.node(make())
    plain.fit(x)
    g, f = vela.Graph(cache=kind, cache_path=str(root)), make()
    g.node(f)
    _, seen = cache_warnings(lambda: (g.fit(x), calls(g, x), calls(g, x)))
    [(message, filename)] = seen
    assert re.fullmatch(refusal(root), message)
    assert filename == __file__
    assert cache_warnings(lambda: g.forward(x))[0] == plain.forward(x)
    assert getattr(f, "_fits", None) == fits


# A forward sent to a worker, whole or streamed, checks the driver's cache
# here first: the warning is shown here, once.
def test_remote_forwards_warn_once_of_the_drivers_cache(tmp_path, served_worker):
    root = refusing_cache(tmp_path / "cache")
    x = [[1.0, 2.0], [3.0, 4.0]]
    g = vela.Graph(cache="local", cache_path=str(root))
    g.node(Double())
    g.fit(x)
    w = served_worker()
    g.add_worker(w.address, token=w.token)
    outs, seen = cache_warnings(lambda: [g.forward(x), g.forward(x, stream=True), g.forward(x)])
    assert outs == [[[2.0, 4.0], [6.0, 8.0]]] * 3
    [(message, filename)] = seen
    assert re.fullmatch(refusal(root), message) and filename == __file__


# Warnings made errors: a call that did its work still returns, a call that
# failed keeps its own exception, and the warning goes to sys.unraisablehook.
def test_a_cache_warning_made_an_error_leaves_the_call_as_it_was(tmp_path, monkeypatch):
    root = refusing_cache(tmp_path / "cache")
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    good, failing = (vela.Graph(cache="local", cache_path=str(root)) for _ in range(2))
    f = Scale()
    good.node(f)
    failing.edge(failing.node(Scale()), failing.node(Fails()))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert good.fit([[1.0, 2.0], [3.0, 4.0]]) is None
        with pytest.raises(RuntimeError, match="ValueError: boom"):
            failing.fit([[1.0, 2.0], [3.0, 4.0]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert good.forward([[5.0, 6.0]]) == [[3.0, 4.0]] and f._fits == 1
    assert [type(u.exc_value) for u in unraisable] == [RuntimeWarning, RuntimeWarning]
    assert all(re.fullmatch(refusal(root), str(u.exc_value)) for u in unraisable)
    assert [(u.object, u.err_msg) for u in unraisable] == [("Graph.fit()", None)] * 2


UNRAISABLE_CACHE_WARNINGS = textwrap.dedent(
    """
    import sys, warnings
    import vela
    from pipeline_filters import Double, Scale

    root = sys.argv[1]
    x = [[1.0, 2.0], [3.0, 4.0]]
    warnings.simplefilter("error")
    fitted = vela.Graph(cache="local", cache_path=root)
    fitted.node(Scale())
    fitted.fit(x)
    forwarded, compiled = (vela.Graph(cache="local", cache_path=root) for _ in range(2))
    for g in (forwarded, compiled):
        g.node(Double())
        g.fit(x)  # a stateless filter: nothing cached, nothing told
    out = forwarded.forward(x)
    compiled.compile()
    print(out)
    """
)


# With Python's own hook, a warning made an error is printed as Python prints
# what it had to ignore: a line naming the call, the caller's line, the
# warning; and each call returns as it would have.
def test_a_cache_warning_made_an_error_is_printed_naming_the_call(tmp_path):
    root = refusing_cache(tmp_path / "cache")
    run = subprocess.run([sys.executable, "-c", UNRAISABLE_CACHE_WARNINGS, str(root)], capture_output=True, text=True,
                         cwd=os.path.dirname(__file__), timeout=HANG)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "[[2.0, 4.0], [6.0, 8.0]]\n"
    told = [
        rf"Exception ignored in: '{re.escape(call)}'\n"
        rf"Traceback \(most recent call last\):\n"
        rf'  File "<string>", line {line}, in <module>\n'
        rf"RuntimeWarning: {refusal(root)}\n"
        for call, line in [("Graph.fit()", 11), ("Graph.forward()", 16), ("Graph.compile()", 17)]
    ]
    assert re.fullmatch("".join(told), run.stderr), run.stderr


UNWRITABLE_CACHE = textwrap.dedent(
    """
    import ctypes, json, os, sys, warnings
    import vela
    from pipeline_filters import Scale

    MS_RDONLY, MS_REC, MS_PRIVATE = 1, 1 << 14, 1 << 18
    libc = ctypes.CDLL(None, use_errno=True)

    def mount(source, target, fstype, flags, options):
        if libc.mount(source, target, fstype, flags, options) != 0:
            print("cannot mount:", os.strerror(ctypes.get_errno()))
            sys.exit(77)

    root, case = sys.argv[1], sys.argv[2]
    # A mount namespace of this process's own, nothing of which reaches the
    # test's.
    try:
        os.unshare(os.CLONE_NEWNS)
    except OSError as e:
        print("cannot make a mount namespace:", e)
        sys.exit(77)
    mount(None, b"/", None, MS_REC | MS_PRIVATE, None)
    if case == "read-only":
        mount(b"tmpfs", root.encode(), b"tmpfs", MS_RDONLY, b"mode=0700")
    else:
        mount(b"tmpfs", root.encode(), b"tmpfs", 0, b"mode=0700,size=64k")
        with open(os.path.join(root, "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"x" * 4096)
                    f.flush()
            except OSError:
                pass
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        # Four keys (the factors differ), so four directories of the cache.
        g, filters = vela.Graph(cache="local", cache_path=root), [Scale(k) for k in (1.0, 2.0, 3.0, 4.0)]
        ids = [g.node(f"scale{i}", f) for i, f in enumerate(filters)]
        for a, b in zip(ids, ids[1:]):
            g.edge(a, b)
        for _ in range(3):
            g.fit([[1.0, 2.0], [3.0, 4.0]])
        out = g.forward([[5.0, 6.0]])
    print(json.dumps({"fits": [f._fits for f in filters], "out": out,
                      "warnings": [str(w.message) for w in seen]}))
    """
)


# A state that cannot be written is told once per cause, naming where it met
# it first and why, however many of the cache's directories and files meet
# the same cause, and the fits go on as without a disk cache. The file system
# is a tmpfs mounted in a mount namespace of a child's own (root can write to
# any directory).
@pytest.mark.parametrize(
    "case, written, cause",
    [
        pytest.param("read-only", r"directory {root}/[0-9a-f]{{2}}", "Read-only file system", id="read-only"),
        pytest.param("full", r"file {root}(/[0-9a-f]{{2}}){{2}}/[0-9a-f]{{64}}\.json", "No space left on device",
                     id="full"),
    ],
)
def test_a_state_that_cannot_be_written_warns_once(tmp_path, case, written, cause):
    root = tmp_path / "cache"
    root.mkdir(mode=0o700)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run(
        [sys.executable, "-c", UNWRITABLE_CACHE, str(root), case],
        capture_output=True, text=True, env=env, cwd=os.path.dirname(__file__), timeout=HANG,
    )
    if run.returncode == 77:
        pytest.skip(run.stdout.strip())
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)
    [message] = got["warnings"]
    pattern = written.format(root=re.escape(str(root)))
    assert re.fullmatch(rf"value not cached: {pattern}: {cause}; it is computed again when next needed", message)
    assert got["fits"] == [3] * 4 and got["out"] == [[72.0, 96.0]]
    assert list(root.iterdir()) == []  # the mount stayed the child's


@pytest.mark.parametrize("where", ["file", "directory"])
def test_a_link_planted_in_the_cache_is_never_followed(tmp_path, where):
    root = tmp_path / "cache"
    fit_rows("local", root)
    state = state_file(root)
    outside = tmp_path / "outside"
    if where == "file":
        # Stands for a file of someone else's that a fit must not overwrite.
        outside.mkdir()
        (outside / "victim").write_text("keep")
        for entry in (state, state.with_name(state.name.replace(".json", ".meta.json"))):
            entry.unlink()
            entry.symlink_to(outside / "victim")
    else:
        # The entry's directory elsewhere, holding a state the fit must not read.
        state.parent.rename(outside)
        (outside / state.name).write_text('{"type":"Tensor","data":{"values":[9],"shape":[1,1]}}')
        state.parent.symlink_to(outside)
    before = {p.name: p.read_bytes() for p in outside.iterdir()}

    # A link in a directory's place fails the put, which the graph tells.
    link_told = pytest.warns(RuntimeWarning, match=f"^value not cached: directory {re.escape(str(state.parent))}: ")
    with link_told if where == "directory" else contextlib.nullcontext():
        assert fit_rows("local", root) == (1, [[1.0, 2.0], [3.0, 4.0]])
    assert {p.name: p.read_bytes() for p in outside.iterdir()} == before
    if where == "file":
        # The links were replaced by the entry, which is found from then on.
        assert not state.is_symlink()
        assert fit_rows("local", root)[0] == 0


@pytest.mark.parametrize("kind", ["local", "tiered"])
def test_an_entry_that_does_not_fill_its_shape_is_fitted_again(tmp_path, kind):
    root = tmp_path / "cache"
    assert fit_rows(kind, root)[0] == 1
    state = state_file(root)
    state.write_text('{"type":"Tensor","data":{"values":[1,2,3],"shape":[2,2]}}')
    assert fit_rows(kind, root) == (1, [[1.0, 2.0], [3.0, 4.0]])
    # Replaced by the state fitted again, and found from then on.
    assert json.loads(state.read_text())["data"]["values"] == [1.0, 2.0, 3.0, 4.0]
    assert fit_rows(kind, root)[0] == 0


def fit_scales(kind, root, first=None):
    """Fits a fresh chain of two Scale filters on a disk cache: the fit count
    of each, and the graph's forward."""
    g = vela.Graph(cache=kind, cache_path=str(root))
    first, last = first or Scale(), Scale(factor=2.0)
    g.edge(g.node(first), g.node(last))
    g.fit([[1.0, 2.0], [3.0, 4.0]])
    return (first._fits, last._fits), g.forward([[5.0, 6.0]])


def scale_states(root):
    """The state file of each node of fit_scales: the first's holds the mean
    2.0, the last's 0.0."""
    return {
        "first" if pickle.loads(bytes(json.loads(p.read_text())["data"]))["mean"] == 2.0 else "last": p
        for p in root.rglob("*.json")
        if not p.name.endswith(".meta.json")
    }


def pickle_naming_a_gone_module():
    module = types.ModuleType("vela_test_gone")

    class Fitted:
        pass

    Fitted.__module__, Fitted.__qualname__, module.Fitted = module.__name__, "Fitted", Fitted
    sys.modules[module.__name__] = module
    try:
        return pickle.dumps({"mean": Fitted()})
    finally:
        del sys.modules[module.__name__]


def flip_middle(data):
    mid = len(data) // 2
    return data[: mid - 2] + bytes(b ^ 0xFF for b in data[mid - 2 : mid + 2]) + data[mid + 2 :]


# Each turns a state's pickle into one that still reads as a cache entry but
# does not load back as a state.
DAMAGES = {
    "bytes changed in the middle": flip_middle,
    "cut in the middle": lambda p: p[: len(p) // 2],
    "a pickle of a text": lambda p: pickle.dumps("no state"),
    "naming a module that is gone": lambda p: pickle_naming_a_gone_module(),
}


@pytest.mark.parametrize("kind", ["local", "tiered"])
@pytest.mark.parametrize("node", ["first", "last"])
@pytest.mark.parametrize("damage", list(DAMAGES))
def test_a_state_that_does_not_load_is_fitted_again(tmp_path, kind, node, damage):
    root = tmp_path / "cache"
    fits, out = fit_scales(kind, root)
    assert fits == (1, 1)
    state = scale_states(root)[node]
    entry = json.loads(state.read_text())
    good = entry["data"]
    entry["data"] = list(DAMAGES[damage](bytes(good)))
    state.write_text(json.dumps(entry, separators=(",", ":")))

    # Only the damaged node is fitted again, and the forward is right.
    assert fit_scales(kind, root) == ((1, 0) if node == "first" else (0, 1), out)
    # Replaced by the state fitted again, and found from then on.
    assert json.loads(state.read_text())["data"] == good
    assert fit_scales(kind, root) == ((0, 0), out)


class Refusing(Scale):
    """A Scale whose forward raises while `_refuse` is set."""

    _refuse = False

    def forward(self, x, state):
        if self._refuse:
            raise ValueError("refused")
        return super().forward(x, state)


def test_a_forward_that_raises_on_a_cached_state_fails_the_fit(tmp_path):
    root = tmp_path / "cache"
    assert fit_scales("local", root, Refusing())[0] == (1, 1)
    before = {p: p.read_bytes() for p in root.rglob("*.json")}
    refusing = Refusing()
    refusing._refuse = True
    with pytest.raises(RuntimeError, match="^Python forward\\(\\) error: ValueError: refused$"):
        fit_scales("local", root, refusing)
    # The filter's own error is no damaged entry: nothing is fitted again.
    assert refusing._fits == 0
    assert {p: p.read_bytes() for p in root.rglob("*.json")} == before


# ---------------------------------------------------------------- node

class MyFilter(Identity):
    pass


class PCA(Identity):
    pass


class Scaler2D(Identity):
    pass


class ÄrgerFilter(Identity):
    pass


def test_derived_and_explicit_ids():
    g = vela.Graph()
    assert [g.node(MyFilter()) for _ in range(3)] == ["my_filter", "my_filter_2", "my_filter_3"]
    assert [g.node("scaler", Identity()) for _ in range(2)] == ["scaler", "scaler_2"]
    assert g.node(PCA()) == "p_c_a"
    assert g.node(Scaler2D()) == "scaler2_d"
    assert g.node(ÄrgerFilter()) == "Ärger_filter"
    assert g.node("my_filter", Identity()) == "my_filter_4"
    assert len(g) == 9


def test_node_arguments():
    g = vela.Graph()
    for args, n in [((), 0), ((Identity(), Identity(), Identity()), 3)]:
        with pytest.raises(ValueError) as info:
            g.node(*args)
        assert str(info.value) == f"node() takes 1 or 2 positional arguments, got {n}"
    with pytest.raises(TypeError) as info:
        g.node(7, Identity())
    assert str(info.value) == "'int' object cannot be converted to 'str'"
    assert g.node(Identity(), target="gpu") == "identity"
    assert g.node(Identity(), target=None) == "identity_2"
    assert len(g) == 2


class Slotted:
    __slots__ = ("a",)

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return x


class HoldsSet(Identity):
    def __init__(self, public):
        super().__init__()
        if public:
            self.tags = {1, 2}
        else:
            self._tags = {1, 2}


def test_objects_that_cannot_be_captured_leave_the_graph_unchanged():
    g = vela.Graph()
    with pytest.raises(AttributeError):
        g.node(Slotted())
    with pytest.raises(TypeError, match="not JSON serializable"):
        g.node(HoldsSet(public=True))
    with pytest.raises(Exception, match="pickle"):
        g.node("unpicklable", Returns(threading.Lock()))
    assert repr(g) == "Graph(0 nodes, 0 edges, fitted=false)"
    assert g.filter_sources_dict() == {}
    assert g.node(HoldsSet(public=False)) == "holds_set"


class UpperStateless(Scale):
    _kind = "Stateless"


def test_stateless_class_attribute():
    Upper = UpperStateless

    g = vela.Graph()
    g.node(Upper())
    log = EventLog()
    g.on_event(log)
    g.fit([[1.0]])
    events = log.wait_count(2)
    assert events[0]["kind"] == "Trainable"


# ---------------------------------------------------------------- sources

def test_filter_sources(tmp_path):
    g = vela.Graph()
    a = g.node(Scale())
    assert "class Scale:" in g.filter_source(a)
    assert g.filter_source(node_id=a) == g.filter_sources_dict()[a]
    assert g.filter_source("missing") is None
    with pytest.raises(TypeError, match="^argument 'node_id': "):
        g.filter_source(1)


SCRIPT = textwrap.dedent(
    """
    import json, numpy, vela

    class InScript:
        _kind = "stateless"
        def fit(self, x, y):
            return None
        def forward(self, x, state):
            return x

    g = vela.Graph()
    g.node(InScript())
    exec("class Typed(InScript):\\n    pass")
    g.node(Typed())
    print(json.dumps(g.filter_sources_dict()))
    """
)


def test_source_of_a_script_and_of_unreadable_code(tmp_path):
    script = tmp_path / "script.py"
    script.write_text(SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, check=True).stdout
    import json

    sources = json.loads(out)
    assert "class InScript" in sources["in_script"]
    # A class defined from a string has its module (the script) as source.
    assert "class InScript" in sources["typed"]


def test_filter_defined_interactively_has_no_source():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    code = textwrap.dedent(
        """
        import vela, json
        ns = {}
        exec("class Typed:\\n    _kind = 'stateless'\\n    def fit(self, x, y): return None\\n"
             "    def forward(self, x, s): return x\\n", ns)
        ns["Typed"].__module__ = "not_a_module"
        g = vela.Graph()
        g.node(ns["Typed"]())
        print(json.dumps(g.filter_sources_dict()))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True).stdout
    assert out.strip() == '{"typed": ""}'


# ---------------------------------------------------------------- edges and renderings

def test_edges_and_renderings():
    g = vela.Graph()
    g.edge("a", "b")
    assert repr(g) == "Graph(0 nodes, 1 edges, fitted=false)"
    g.edge("a", "a")
    g.edge("b", "c")
    g.connect("c", "d")
    assert 'e_0' not in g.to_text()  # ids are internal; the count shows them
    assert repr(g) == "Graph(0 nodes, 4 edges, fitted=false)"

    g = vela.Graph()
    a, b = g.node(Scale()), g.node(Identity())
    for _ in range(5):
        g.edge(a, b)
    assert len(g) == 2
    assert str(g) == g.to_text()
    assert g.to_text().startswith("Graph (2 nodes, 5 edges)")
    assert g.to_graphviz().startswith("digraph G")
    assert "graph" in g.to_mermaid().lower()
    assert g.filter_sources_dict().keys() == {a, b}


def test_self_edge_fails_only_when_fitted():
    g = vela.Graph()
    g.node("a", Identity())
    g.edge("a", "a")
    with pytest.raises(RuntimeError):
        g.fit([[1.0]])
    with pytest.raises(RuntimeError):
        g.compile()
    assert repr(g) == "Graph(1 nodes, 1 edges, fitted=false)"


# ---------------------------------------------------------------- bridge

def test_state_reaches_forward_and_stateless_gets_none():
    g = vela.Graph()
    a = g.node(Scale())
    ident = Identity()
    b = g.node(ident)
    g.edge(a, b)
    g.fit([[1.0, 0.0], [3.0, 0.0]])
    assert ident._states == [None]
    assert g.forward([[2.0, 2.0]]) == [[0.0, 0.0]]


class BadFilters:
    class FitNone:
        def fit(self, x, y):
            return None

        def forward(self, x, state):
            return x

    class OneArg:
        _kind = "stateless"

        def fit(self, x, y):
            return None

        def forward(self, x):
            return x

    class NoForward:
        _kind = "stateless"

        def fit(self, x, y):
            return None

    class Returns:
        _kind = "stateless"

        def __init__(self, out):
            self.out = out

        def forward(self, x, state):
            return self.out


CANNOT = "Cannot convert Python object to Value. Expected list, 2D list, dict, or JSON string."


@pytest.mark.parametrize(
    "flt,text",
    [
        # The error reaches Python as a RuntimeError that names its type once.
        (BadFilters.FitNone(), CANNOT),
        (BadFilters.Returns(1.5), CANNOT),
        (BadFilters.Returns("hello"), CANNOT),
        (BadFilters.Returns(None), CANNOT),
        (BadFilters.OneArg(),
         "Python forward() error: TypeError: BadFilters.OneArg.forward() takes 2 positional arguments but 3 were given"),
        (BadFilters.NoForward(),
         "Python forward() error: AttributeError: 'NoForward' object has no attribute 'forward'"),
    ],
)
def test_bridge_errors(flt, text):
    g = vela.Graph()
    g.node(flt)
    with pytest.raises(RuntimeError) as info:
        g.fit([[1.0]])
    assert str(info.value) == text


class Chunks:
    """Reports the rows it was given: per chunk, or all at once for a barrier."""

    def __init__(self, mode):
        if mode is not None:
            self._stream_mode = mode

    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[float(len(x))] for _ in x]


@pytest.mark.parametrize(
    "mode,expected",
    [(None, [1.0] * 4), ("Evolving", [1.0] * 4), ("barrier", [4.0] * 4), (3, [1.0] * 4)],
)
def test_stream_mode_is_read_from_the_object(mode, expected):
    g = vela.Graph()
    g.node(Chunks(mode))
    g.fit([[0.0]])
    out = g.forward([[1.0], [2.0], [3.0], [4.0]], stream=True, chunk_size=1)
    assert [row[0] for row in out] == expected


class KindByInstance(Identity):
    def __init__(self):
        super().__init__()
        self._kind = "stateless"

    _kind = "trainable"

    def fit(self, x, y):
        return {"unused": 1}


def test_meta_attributes_read_from_the_instance():
    g = vela.Graph()
    g.node(KindByInstance())
    log = EventLog()
    g.on_event(log)
    g.fit([[1.0]])
    assert log.wait_count(1)[0]["kind"] == "Stateless"


class Configured:
    def __init__(self, alpha, extra=None):
        self.alpha = alpha
        self._fits = 0
        if extra is not None:
            self.extra = extra

    def fit(self, x, y):
        self._fits += 1
        return {"alpha": self.alpha}

    def forward(self, x, state):
        return x


def test_configuration_hash_decides_cache_reuse(tmp_path):
    def fits(obj):
        g = vela.Graph(cache="local", cache_path=str(tmp_path))
        g.node(obj)
        g.fit([[1.0]])
        return obj._fits

    assert fits(Configured(1.0)) == 1
    assert fits(Configured(1.0)) == 0  # equal public attributes: same hash
    assert fits(Configured(2.0)) == 1
    assert fits(Configured(1.0, extra=[1])) == 1  # one more public attribute
    # The hash is taken when the fit runs, not when the node is added.
    obj = Configured(1.0)
    g = vela.Graph(cache="local", cache_path=str(tmp_path))
    g.node(obj)
    obj.alpha = 9.0
    g.fit([[1.0]])
    assert obj._fits == 1
