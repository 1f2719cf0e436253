"""The probes end to end: the real command runner runs small fake tools from
a temporary PATH that print recorded outputs.  PATH holds nothing else but
grep for the lspci pipeline, so the machine's own tools never answer."""

from __future__ import annotations

import pytest

import gpu_samples as s
from gpu_fakes import set_system
from vantrel_core.system import common
from vantrel_core.system.gpu import general
from vantrel_core.system.gpu.nvidia import cardpoll, kitprobe

QUERY = "--query-gpu=name,driver_version,memory.total,compute_cap,uuid --format=csv,noheader,nounits"
CIM = "Get-CimInstance Win32_VideoController | Select-Object Name,DriverVersion,AdapterRAM,PNPDeviceID | Format-List"


@pytest.fixture(autouse=True)
def real_runner():
    # Every probe module holds the package's own runner, not a stand-in.
    for module in (cardpoll, kitprobe, general):
        assert module._run_cmd is common._run_cmd and module._which is common._which


def test_nothing_on_path(fake_tools, monkeypatch):
    # The machine's own CUDA compiler (and anything else it has) stays unseen.
    set_system(monkeypatch, general, "Linux")
    assert kitprobe._probe_nvcc() == {"available": False}
    assert cardpoll._probe_nvidia_smi() == {"available": False}
    assert general._probe_rocm() == {"available": False}
    assert general._probe_opencl() == {"available": False}
    assert general._probe_gpu_adapters_generic() == []


def test_nvidia_smi(fake_tools):
    fake_tools.add("nvidia-smi", {"": (0, s.NVIDIA_SMI), QUERY: (0, s.NVIDIA_SMI_CSV), "-L": (0, s.NVIDIA_SMI_L)})
    assert cardpoll._probe_nvidia_smi() == {
        "available": True,
        "driver_version": "535.104.05",
        "cuda_version_from_smi": "12.2",
        "devices": s.NVIDIA_SMI_CSV_DEVICES,
    }
    assert fake_tools.calls() == ["nvidia-smi ", f"nvidia-smi {QUERY}"]


def test_nvidia_smi_list_fallback(fake_tools):
    fake_tools.add("nvidia-smi", {
        "": (9, "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n"),
        QUERY: (2, 'Field "compute_cap" is not a valid field to query.\n'),
        "-L": (0, s.NVIDIA_SMI_L),
    })
    assert cardpoll._probe_nvidia_smi() == {"available": False, "devices": s.NVIDIA_SMI_L_DEVICES}
    assert fake_tools.calls() == ["nvidia-smi ", f"nvidia-smi {QUERY}", "nvidia-smi -L"]


def test_nvcc_runs_by_its_path(fake_tools):
    nvcc = fake_tools.add("nvcc", {"--version": (0, s.NVCC_VERSION)})
    assert kitprobe._probe_nvcc() == {
        "available": True,
        "nvcc_path": str(nvcc),
        "cuda_toolkit_version": "12.2",
        "cuda_toolkit_build": "12.2.140",
    }
    assert fake_tools.calls() == ["nvcc --version"]


def test_rocm(fake_tools):
    fake_tools.add("hipcc", {"--version": (0, s.HIPCC_VERSION)})
    fake_tools.add("rocminfo", {"": (0, s.ROCMINFO)})
    fake_tools.add("rocm-smi", {"": (0, s.ROCM_SMI)})
    assert general._probe_rocm() == {
        "available": True,
        "hip_version": "5.7.31921",
        "hipcc_raw": s.HIPCC_VERSION,
        "devices_guess": s.ROCMINFO_DEVICES,
        "rocm_smi_raw": s.ROCM_SMI,
    }
    assert fake_tools.calls() == ["hipcc --version", "rocminfo ", "rocm-smi "]


def test_rocm_only_smi_installed(fake_tools):
    fake_tools.add("rocm-smi", {"": (0, s.ROCM_SMI_DRIVER)})
    assert general._probe_rocm() == {
        "available": True,
        "driver_version_guess": "6.2.4-1.",
        "rocm_smi_raw": s.ROCM_SMI_DRIVER,
    }


@pytest.mark.parametrize(
    "answers, expected, calls",
    [
        pytest.param({"-l": (0, s.CLINFO_LIST)}, {"available": True, "platforms": s.CLINFO_LIST_PLATFORMS},
                     ["clinfo -l"], id="listing"),
        pytest.param({"-l": (0, ""), "": (0, s.CLINFO_FULL_NONE)}, {"available": False, "raw": s.CLINFO_FULL_NONE},
                     ["clinfo -l", "clinfo "], id="no-platform"),
        pytest.param({"-l": (1, ""), "": (0, s.CLINFO_FULL)}, {"available": True, "raw": s.CLINFO_FULL},
                     ["clinfo -l", "clinfo "], id="full-report"),
    ],
)
def test_opencl(fake_tools, answers, expected, calls):
    fake_tools.add("clinfo", answers)
    assert general._probe_opencl() == expected
    assert fake_tools.calls() == calls


def test_linux_adapters_through_the_shell_pipeline(fake_tools, monkeypatch):
    set_system(monkeypatch, general, "Linux")
    fake_tools.add("lspci", {"": (0, s.LSPCI)})
    assert general._probe_gpu_adapters_generic() == s.LSPCI_ADAPTERS
    assert fake_tools.calls() == ["lspci "]


def test_windows_adapters_powershell(fake_tools, monkeypatch):
    set_system(monkeypatch, general, "Windows")
    fake_tools.add("powershell", {f"-NoProfile -Command {CIM}": (0, s.crlf(s.POWERSHELL_LIST))})
    fake_tools.add("wmic", {})
    assert general._probe_gpu_adapters_generic() == s.WINDOWS_ADAPTERS
    assert fake_tools.calls() == [f"powershell -NoProfile -Command {CIM}"]


def test_windows_adapters_wmic(fake_tools, monkeypatch):
    set_system(monkeypatch, general, "Windows")
    fake_tools.add("pwsh", {f"-NoProfile -Command {CIM}": (1, "Get-CimInstance: access denied\r\n")})
    fake_tools.add("wmic", {"path win32_VideoController get Name,DriverVersion,AdapterRAM,PNPDeviceID /format:list":
                            (0, s.WMIC_LIST)})
    assert general._probe_gpu_adapters_generic() == s.WINDOWS_ADAPTERS
    assert [c.split()[0] for c in fake_tools.calls()] == ["pwsh", "wmic"]


def test_macos_json_report(fake_tools, monkeypatch):
    set_system(monkeypatch, general, "Darwin")
    fake_tools.add("system_profiler", {"SPDisplaysDataType -json": (0, s.SYSTEM_PROFILER_JSON),
                                       "SPDisplaysDataType": (0, s.SYSTEM_PROFILER_TEXT)})
    assert general._probe_gpu_adapters_generic() == s.SYSTEM_PROFILER_JSON_ADAPTERS
    assert general._probe_metal_support() is True
    assert fake_tools.calls() == ["system_profiler SPDisplaysDataType -json", "system_profiler SPDisplaysDataType"]


def test_macos_text_report(fake_tools, monkeypatch):
    set_system(monkeypatch, general, "Darwin")
    fake_tools.add("system_profiler", {"SPDisplaysDataType -json": (1, ""),
                                       "SPDisplaysDataType": (0, s.SYSTEM_PROFILER_TEXT_APPLE)})
    assert general._probe_gpu_adapters_generic() == [{"name": "Apple M2 Pro", "vram": None}]
    assert general._probe_metal_support() is True
