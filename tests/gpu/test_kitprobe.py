"""The CUDA compiler probe ``kitprobe._probe_nvcc`` against a recording
stand-in for the command runner."""

from __future__ import annotations

import pytest

from gpu_samples import NVCC_VERSION
from vantrel_core.system.gpu.nvidia import kitprobe

NVCC = "/opt/cuda-12.2/bin/nvcc"


@pytest.mark.parametrize("answer", [None, "", False])
def test_no_compiler_no_run(fake_host, answer):
    host = fake_host(kitprobe, tools={"nvcc": answer})
    assert kitprobe._probe_nvcc() == {"available": False}
    assert host.calls == [("which", "nvcc")]


def test_full_record_runs_the_found_path(fake_host):
    host = fake_host(kitprobe, {"nvcc": NVCC}, {(NVCC, "--version"): (0, NVCC_VERSION, "")})
    info = kitprobe._probe_nvcc()
    assert info == {
        "available": True,
        "nvcc_path": NVCC,
        "cuda_toolkit_version": "12.2",
        "cuda_toolkit_build": "12.2.140",
    }
    assert list(info) == ["available", "nvcc_path", "cuda_toolkit_version", "cuda_toolkit_build"]
    assert host.calls == [("which", "nvcc"), ("run", list, [NVCC, "--version"], {})]


def test_path_object_is_stored_as_given(fake_host):
    class Path(str):
        pass

    path = Path(NVCC)
    fake_host(kitprobe, {"nvcc": path}, {(NVCC, "--version"): (0, "", "")})
    assert kitprobe._probe_nvcc()["nvcc_path"] is path


@pytest.mark.parametrize(
    "rc, out, expected",
    [
        pytest.param(0, "", {}, id="exit-0-empty-output"),
        pytest.param(1, NVCC_VERSION, {}, id="failing-run-not-searched"),
        pytest.param(0, "Cuda compilation tools, RELEASE 11.8, V11.8.89\n", {"cuda_toolkit_version": "11.8",
                                                                            "cuda_toolkit_build": "11.8.89"},
                     id="release-any-case"),
        pytest.param(0, "prerelease 10.1\n", {"cuda_toolkit_version": "10.1"}, id="release-inside-a-word"),
        pytest.param(0, "release 12.4.1, v12.4.131\n", {"cuda_toolkit_version": "12.4"}, id="lower-case-v-no-build"),
        pytest.param(0, "release\n  9.2 build V9.2.148.\n", {"cuda_toolkit_version": "9.2",
                                                              "cuda_toolkit_build": "9.2.148"}, id="release-newline"),
        pytest.param(0, "nvcc V12.2.140x and XV1.2.3\n", {}, id="build-needs-word-bounds"),
        pytest.param(0, "no version text\n", {}, id="neither-pattern"),
    ],
)
def test_version_reading(fake_host, rc, out, expected):
    fake_host(kitprobe, {"nvcc": NVCC}, {(NVCC, "--version"): (rc, out, "")})
    assert kitprobe._probe_nvcc() == {"available": rc == 0, "nvcc_path": NVCC, **expected}


def test_available_is_the_comparison_itself(fake_host):
    class Code:
        def __eq__(self, other):
            return "yes" if other == 0 else NotImplemented

    fake_host(kitprobe, {"nvcc": NVCC}, {(NVCC, "--version"): (Code(), "", "")})
    assert kitprobe._probe_nvcc()["available"] == "yes"
