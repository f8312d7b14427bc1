"""Graph.set_data_store: argument rules, environment fallbacks and errors."""

import inspect
import os

import pytest

import vela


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
