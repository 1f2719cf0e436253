"""Tests of the self-test launcher ``python -m vantrel_core``."""

from __future__ import annotations

import subprocess
import sys

import pytest

from vantrel_core import __main__ as launcher


def run(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "vantrel_core", *args], capture_output=True, text=True)


def test_listing_names_every_module():
    r = run()
    assert r.returncode == 0
    for path in launcher.SELF_TESTS:
        assert path in r.stdout


@pytest.mark.parametrize(
    "paths, name, expected",
    [
        (("a.b.leaf",), "leaf", "a.b.leaf"),
        (("a.b.leaf",), "a.b.leaf", "a.b.leaf"),
        (("a.b.leaf",), "b.leaf", "a.b.leaf"),
        (("a.x.leaf", "a.y.leaf"), "leaf", None),
        (("a.x.leaf", "a.y.leaf"), "a.y.leaf", "a.y.leaf"),
        (("a.x.leaf", "a.y.leaf"), "y.leaf", "a.y.leaf"),
        (("a.b.leaf",), "other", None),
    ],
)
def test_names_resolve_by_leaf_or_dotted_path(monkeypatch, paths, name, expected):
    monkeypatch.setattr(launcher, "SELF_TESTS", paths)
    assert launcher._resolve(name) == expected


def test_unknown_module_is_refused():
    r = run("no-such-module")
    assert r.returncode == 2
    assert "no-such-module" in r.stderr


def test_a_short_name_two_modules_share_needs_the_dotted_path():
    # vantrel_core.system.inspector and vantrel_core.system.gpu.inspector
    assert launcher._modules_named("inspector") == 2
    assert launcher._resolve("inspector") is None
    assert launcher._resolve("vantrel_core.system.gpu.inspector") == "vantrel_core.system.gpu.inspector"
    assert launcher._resolve("platdesc") == "vantrel_core.utils.environment.system.platdesc"
