"""Graph.set_data_store: argument rules, environment fallbacks and errors."""

import inspect
import os

import pytest

import vela
from remote_filters import SkScaler
from worker_support import module_worker  # noqa: F401


S3 = dict(bucket="b", endpoint="127.0.0.1:9", access_key="ak", secret_key="sk")


@pytest.fixture
def no_aws_env(monkeypatch):
    monkeypatch.delenv("AWS_ACCESS_KEY_ID", raising=False)
    monkeypatch.delenv("AWS_SECRET_ACCESS_KEY", raising=False)


def test_signature():
    assert str(inspect.signature(vela.Graph.set_data_store)) == (
        "(self, /, store_type, path=None, bucket=None, prefix=None, endpoint=None, "
        "access_key=None, secret_key=None, cache_dir=None)")


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(store_type="S3", **S3), ValueError, "unknown store type: 'S3'. Available: local, s3"),
    (dict(store_type="Local", path="/tmp"), ValueError, "unknown store type: 'Local'. Available: local, s3"),
    (dict(store_type="local", bucket="b", endpoint="e"), ValueError, "local store requires 'path'"),
    (dict(store_type="s3"), ValueError, "s3 store requires 'bucket'"),
    (dict(store_type="s3", bucket="b", path="/tmp"), ValueError, "s3 store requires 'endpoint'"),
    (dict(store_type="s3", bucket="b", endpoint="e"), ValueError,
     "s3 store requires 'access_key' or AWS_ACCESS_KEY_ID env var"),
    (dict(store_type="s3", bucket="b", endpoint="e", access_key="ak"), ValueError,
     "s3 store requires 'secret_key' or AWS_SECRET_ACCESS_KEY env var"),
    (dict(store_type="local", path=5), TypeError, "argument 'path': 'int' object cannot be converted to 'str'"),
    (dict(store_type=None), TypeError, "argument 'store_type': 'NoneType' object cannot be converted to 'str'"),
])
def test_argument_errors(no_aws_env, kwargs, exc, message):
    g = vela.Graph()
    with pytest.raises(exc) as info:
        g.set_data_store(**kwargs)
    assert str(info.value) == message


def test_environment_fallbacks(no_aws_env, monkeypatch, tmp_path):
    g = vela.Graph()
    # An empty value counts as given.
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "secret")
    g.set_data_store("s3", bucket="b", endpoint="127.0.0.1:9", cache_dir=str(tmp_path / "copies"))
    monkeypatch.delenv("AWS_SECRET_ACCESS_KEY")
    with pytest.raises(ValueError, match="secret_key"):
        g.set_data_store("s3", bucket="b", endpoint="127.0.0.1:9")


def test_local_store_round_trip_and_failed_calls_keep_the_slot(tmp_path, no_aws_env):
    g = vela.Graph()
    g.set_data_store("local", path=str(tmp_path / "a" / "b"), bucket="ignored")
    with pytest.raises(ValueError):
        g.set_data_store("s3", bucket="b")
    # A second successful call replaces the store; S3 ignores `path`.
    g.set_data_store("s3", path="/nonexistent", cache_dir=str(tmp_path / "c"), **S3)


def test_secret_never_in_errors(no_aws_env):
    g = vela.Graph()
    with pytest.raises(RuntimeError) as info:
        g.set_data_store("s3", bucket="b", endpoint="http://bad/path", access_key="ak",
                         secret_key="TOPSECRET")
    assert "TOPSECRET" not in str(info.value)


STORE_RULE = "a data store directory must be owned by the current user and writable by no one else"


@pytest.mark.parametrize("exists, mode, theirs, fault", [
    pytest.param(False, None, False, None, id="made"),
    pytest.param(True, 0o700, False, None, id="ours, private"),
    pytest.param(True, 0o755, False, None, id="ours, readable by all"),
    pytest.param(True, 0o775, False, "is writable by group or others", id="ours, group writable"),
    pytest.param(True, 0o777, False, "is writable by group or others", id="ours, open to all"),
    pytest.param(True, 0o1777, False, "is writable by group or others", id="ours, sticky and open to all"),
    pytest.param(True, 0o755, True, "is owned by another user", id="theirs"),
    pytest.param(True, 0o777, True, "is owned by another user", id="theirs, open to all"),
])
def test_a_local_store_must_be_ours_alone(tmp_path, exists, mode, theirs, fault):
    # Workers read its files by reference: a directory another user owns or
    # may write could hand them anything.
    if theirs and os.geteuid() != 0:
        pytest.skip("giving a directory to another user needs root")
    path = tmp_path / "parent" / "store"
    if exists:
        path.mkdir(parents=True)
        path.chmod(mode)
        if theirs:
            os.chown(path, 65534, 65534)
    g = vela.Graph()
    if fault is None:
        g.set_data_store("local", path=str(path))
        # Left as it was, or made readable by a worker of another user.
        assert path.stat().st_mode & 0o7777 == (mode or 0o755 & ~current_umask())
        return
    with pytest.raises(RuntimeError) as info:
        g.set_data_store("local", path=str(path))
    assert str(info.value) == (
        f"data store error: data store directory refused: directory {path} {fault}; {STORE_RULE}")
    assert path.stat().st_mode & 0o7777 == mode
    assert list(path.iterdir()) == []


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_a_local_store_that_is_a_link_or_cannot_be_made(tmp_path):
    (tmp_path / "mine").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "mine")
    (tmp_path / "file").write_text("x")
    g = vela.Graph()
    for path, text in [
        (tmp_path / "link", f"data store directory refused: directory {tmp_path / 'link'} is a symbolic link; "
                            f"{STORE_RULE}"),
        (tmp_path / "file" / "store", f"directory {tmp_path / 'file' / 'store'}: Not a directory"),
    ]:
        with pytest.raises(RuntimeError) as info:
            g.set_data_store("local", path=str(path))
        assert str(info.value) == "data store error: " + text


ABOVE_RULE = ("every directory above it must be owned by the current user or root, and one that group or others may "
              "write must have the sticky bit; so must every link on the way be owned by one of those two")
X = [[1.0, 2.0], [3.0, 5.0], [4.0, 1.0]]


def scaled(g, x):
    """`g`, a SkScaler, fitted on X and run on `x`."""
    g.fit(X)
    return g.forward(x)


@pytest.mark.parametrize("modes, fault", [
    pytest.param({"shared": 0o777}, "shared", id="parent open to all"),
    pytest.param({"shared": 0o777, "shared/mine": 0o700}, "shared", id="grandparent open to all"),
    pytest.param({"shared": 0o1777}, None, id="parent sticky and open to all"),
    pytest.param({"mine": 0o700}, None, id="own private directory"),
])
def test_every_directory_above_a_local_store_is_beyond_other_users(module_worker, tmp_path, modes, fault):
    # A worker reads each input by its path: another user who could rename a
    # directory on it could put theirs in its place between the put and the
    # read.
    for rel, mode in modes.items():
        (tmp_path / rel).mkdir()
        (tmp_path / rel).chmod(mode)
    store = tmp_path / list(modes)[-1] / "store"
    g = vela.Graph()
    g.node(SkScaler())
    g.add_worker(module_worker.address, token=module_worker.token)
    if fault is not None:
        with pytest.raises(RuntimeError) as info:
            g.set_data_store("local", path=str(store))
        assert str(info.value) == (
            f"data store error: data store directory refused: directory {tmp_path / fault}, above {store}, "
            f"is writable by group or others without the sticky bit; {ABOVE_RULE}")
        assert not store.exists()
        return
    g.set_data_store("local", path=str(store))
    local = vela.Graph()
    local.node(SkScaler())
    assert scaled(g, [[2.0, 2.0]]) == scaled(local, [[2.0, 2.0]])
    held = sorted(os.listdir(store))
    assert len(held) == 2, "the fit's and the forward's inputs went by reference"

    # Made open to others once set: the next put fails before it writes.
    store.parent.chmod(0o777)
    with pytest.raises(RuntimeError) as info:
        g.forward([[9.0, 9.0]])
    assert str(info.value) == (
        f"data store error: data store directory refused: directory {store.parent}, above {store}, "
        f"is writable by group or others without the sticky bit; {ABOVE_RULE}")
    assert sorted(os.listdir(store)) == held


def test_a_store_directory_opened_to_others_after_it_was_set_takes_no_put(module_worker, tmp_path):
    # Another user who may write the directory could replace the files a
    # worker loads by reference: the next put refuses it, as set_data_store
    # would, before anything is written.
    store = tmp_path / "store"
    g = vela.Graph()
    g.node(SkScaler())
    g.add_worker(module_worker.address, token=module_worker.token)
    g.set_data_store("local", path=str(store))
    g.fit(X)
    held = sorted(os.listdir(store))
    assert len(held) == 1, "the fit's input went by reference"

    store.chmod(0o777)
    refused = f"data store error: data store directory refused: directory {store} is writable by group or others; " \
              f"{STORE_RULE}"
    with pytest.raises(RuntimeError) as info:
        g.forward([[9.0, 9.0]])
    assert str(info.value) == refused
    with pytest.raises(RuntimeError) as info:
        vela.Graph().set_data_store("local", path=str(store))
    assert str(info.value) == refused
    assert sorted(os.listdir(store)) == held

    store.chmod(0o755)
    local = vela.Graph()
    local.node(SkScaler())
    assert g.forward([[9.0, 9.0]]) == scaled(local, [[9.0, 9.0]])
    assert len(os.listdir(store)) == 2
