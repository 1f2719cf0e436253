"""The type stubs against the modules they describe."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy.stubtest")

ALLOWLIST = Path(__file__).resolve().parents[2] / "stubtest-allowlist.txt"


def test_stubs_match_the_modules(tmp_path):
    # The whole package at once, as a user would check it.  The allow-list
    # holds what stubtest cannot judge; an entry it no longer needs is an
    # error too, so the list stays short.  Run outside the source tree so
    # that the installed package is the one imported.
    r = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vantrel_core", "--allowlist", str(ALLOWLIST)],
        cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
