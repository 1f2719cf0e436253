"""Fixtures of the GPU probe tests.

Every test here runs with PATH pointing at an empty folder and without the
GPU toolkit variables, so the build machine's own tools (its CUDA compiler
among them) never answer a probe."""

from __future__ import annotations

import sys

import pytest

from gpu_fakes import TOOLKIT_VARIABLES, FakeHost, FakeTools


@pytest.fixture(autouse=True)
def isolated_host(tmp_path_factory, monkeypatch):
    empty = tmp_path_factory.mktemp("nobin")
    monkeypatch.setenv("PATH", str(empty))
    for name in TOOLKIT_VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def fake_host(monkeypatch):
    """fake_host(module, tools=..., answers=...) patches the module's
    `_which` and `_run_cmd` and returns the FakeHost."""

    def install(module, tools=None, answers=None):
        host = FakeHost(tools, answers)
        monkeypatch.setattr(module, "_which", host.which)
        monkeypatch.setattr(module, "_run_cmd", host.run_cmd)
        return host

    return install


@pytest.fixture
def fake_tools(tmp_path, monkeypatch):
    """Fake tools on PATH for the real command runner (skipped off POSIX)."""
    if sys.platform == "win32":
        pytest.skip("fake tools are POSIX shell scripts")
    tools = FakeTools(tmp_path)
    monkeypatch.setenv("PATH", tools.path)
    return tools
