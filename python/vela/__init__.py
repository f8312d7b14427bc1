"""Vela: a dataflow engine for ML pipelines."""

from vela._vela import *  # noqa: F401,F403
from vela._vela import __version__
