"""The peer libraries the benchmarks compare against. scripts/setup.sh
installs them (bench/requirements.txt); a bench run without them says how to
install them instead of failing on the import."""

import importlib
import os

REQUIREMENTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "requirements.txt")
INSTALL = f"bash scripts/setup.sh, or: .venv/bin/python -m pip install -r {os.path.relpath(REQUIREMENTS)}"


def peer(module):
    """The module, or None after printing how to install it."""
    try:
        return importlib.import_module(module)
    except ImportError as e:
        print(f"{module} is not installed ({e}); its half of this comparison is skipped. Install it with: {INSTALL}")
        return None
