"""Fixtures of the GPU probe tests.

Every test here runs with PATH pointing at an empty folder and without the
GPU toolkit variables, so the build machine's own tools (its CUDA compiler
among them) never answer a probe.  The cuDNN probe sees no loader search path
and no system folders either, so headers and libraries that the machine may
have never answer it."""

from __future__ import annotations

import sys

import pytest

from gpu_fakes import LIBRARY_PATH_VARIABLES, TOOLKIT_VARIABLES, FakeHost, FakeTools
from vantrel_core.system.gpu.nvidia import cudnn


@pytest.fixture(autouse=True)
def isolated_host(tmp_path_factory, monkeypatch):
    empty = tmp_path_factory.mktemp("nobin")
    monkeypatch.setenv("PATH", str(empty))
    for name in TOOLKIT_VARIABLES + LIBRARY_PATH_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(cudnn, "_SYSTEM_INCLUDE_DIRS", ())
    monkeypatch.setattr(cudnn, "_SYSTEM_LIBRARY_DIRS", ())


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
