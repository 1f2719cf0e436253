"""The tool-only GPU probes of ``vantrel_core.system.gpu.general`` against a
recording stand-in for the command runner: display adapters, ROCm, OpenCL
and Metal."""

from __future__ import annotations

import json

import pytest

import gpu_samples as s
from gpu_fakes import set_system
from vantrel_core.system.gpu import general

OK = 0
FAIL = (1, "", "error")

CIM = "Get-CimInstance Win32_VideoController | Select-Object Name,DriverVersion,AdapterRAM,PNPDeviceID | Format-List"
WMIC = ("wmic", "path", "win32_VideoController", "get", "Name,DriverVersion,AdapterRAM,PNPDeviceID", "/format:list")
PS = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"
PWSH = "C:\\Program Files\\PowerShell\\7\\pwsh.exe"
LSPCI = "lspci | egrep -i 'vga|3d|display'"
SP_JSON = ("system_profiler", "SPDisplaysDataType", "-json")
SP_TEXT = ("system_profiler", "SPDisplaysDataType")
SP = {"system_profiler": "/usr/sbin/system_profiler"}


def windows(monkeypatch, fake_host, tools, answers):
    set_system(monkeypatch, general, "Windows")
    return fake_host(general, tools, answers)


# ---- adapters: choice of source ----------------------------------------------------


@pytest.mark.parametrize("name", ["", "FreeBSD", "windows", "Java"])
def test_adapters_other_systems_look_nothing_up(monkeypatch, fake_host, name):
    set_system(monkeypatch, general, name)
    host = fake_host(general, {"lspci": "/usr/bin/lspci", "wmic": "wmic", **SP})
    assert general._probe_gpu_adapters_generic() == []
    assert host.calls == []


def test_adapters_reads_the_system_name_at_call_time(monkeypatch, fake_host):
    calls = []
    monkeypatch.setattr(general.platform, "system", lambda: calls.append(1) or "Plan9")
    fake_host(general)
    assert general._probe_gpu_adapters_generic() == []
    assert calls == [1]


# ---- adapters: Windows -------------------------------------------------------------


@pytest.mark.parametrize("ending", ["\n", "\r\n", "\r\r\n"])
def test_windows_powershell_blocks(monkeypatch, fake_host, ending):
    ps_cmd = (PS, "-NoProfile", "-Command", CIM)
    host = windows(monkeypatch, fake_host, {"powershell": PS, "wmic": "wmic"},
                   {ps_cmd: (0, s.crlf(s.POWERSHELL_LIST, ending), "")})
    adapters = general._probe_gpu_adapters_generic()
    assert adapters == s.WINDOWS_ADAPTERS
    assert [list(a) for a in adapters] == [["name", "driver_version", "vram_bytes", "pnp_device_id"]] * 2
    # PowerShell gave entries: wmic is neither looked up nor run.
    assert host.calls == [("which", "powershell"), ("run", list, list(ps_cmd), {})]


def test_windows_pwsh_path_heads_the_vector(monkeypatch, fake_host):
    ps_cmd = (PWSH, "-NoProfile", "-Command", CIM)
    host = windows(monkeypatch, fake_host, {"pwsh": PWSH}, {ps_cmd: (0, s.POWERSHELL_LIST, "")})
    assert general._probe_gpu_adapters_generic() == s.WINDOWS_ADAPTERS
    assert host.looked_up == ["powershell", "pwsh"]
    assert host.runs == [ps_cmd]


@pytest.mark.parametrize(
    "tools, ps_answer, looked_up, runs",
    [
        pytest.param({}, None, ["powershell", "pwsh", "wmic"], [WMIC], id="no-powershell"),
        pytest.param({"powershell": PS}, (0, " \r\n\r\n  \r\n", ""), ["powershell", "wmic"],
                     [(PS, "-NoProfile", "-Command", CIM), WMIC], id="whitespace-only"),
        pytest.param({"powershell": PS}, (1, s.POWERSHELL_LIST, ""), ["powershell", "wmic"],
                     [(PS, "-NoProfile", "-Command", CIM), WMIC], id="powershell-fails"),
        pytest.param({"powershell": PS}, (0, "No Instance(s) Available.\r\n", ""), ["powershell", "wmic"],
                     [(PS, "-NoProfile", "-Command", CIM), WMIC], id="no-property-block"),
    ],
)
def test_windows_falls_back_to_wmic_by_bare_name(monkeypatch, fake_host, tools, ps_answer, looked_up, runs):
    answers = {WMIC: (0, s.WMIC_LIST, "")}
    if ps_answer:
        answers[(PS, "-NoProfile", "-Command", CIM)] = ps_answer
    host = windows(monkeypatch, fake_host, {**tools, "wmic": "C:\\Windows\\System32\\wbem\\WMIC.exe"}, answers)
    assert general._probe_gpu_adapters_generic() == s.WINDOWS_ADAPTERS
    assert host.looked_up == looked_up
    assert host.runs == runs


@pytest.mark.parametrize("wmic", [None, (1, "", "")])
def test_windows_nothing_found(monkeypatch, fake_host, wmic):
    tools = {"wmic": "wmic"} if wmic else {}
    host = windows(monkeypatch, fake_host, tools, {WMIC: wmic} if wmic else {})
    assert general._probe_gpu_adapters_generic() == []
    assert host.runs == ([WMIC] if wmic else [])


def test_windows_missing_properties(monkeypatch, fake_host):
    seen = []
    real_safe_int = general._safe_int
    monkeypatch.setattr(general, "_safe_int", lambda v: seen.append(v) or real_safe_int(v))
    out = "Name          : Microsoft Basic Display Adapter\r\nDriverVersion : 10.0.22621.1\r\n"
    ps_cmd = (PS, "-NoProfile", "-Command", CIM)
    windows(monkeypatch, fake_host, {"powershell": PS}, {ps_cmd: (0, out, "")})
    [adapter] = general._probe_gpu_adapters_generic()
    assert seen == [None]
    assert adapter == {
        "name": "Microsoft Basic Display Adapter",
        "driver_version": "10.0.22621.1",
        "vram_bytes": real_safe_int(None),
        "pnp_device_id": None,
    }


# ---- adapters: Linux ---------------------------------------------------------------


def test_linux_lspci_pipeline(monkeypatch, fake_host):
    set_system(monkeypatch, general, "Linux")
    host = fake_host(general, {"lspci": "/usr/bin/lspci"}, {LSPCI: (0, s.LSPCI_FILTERED, "")})
    assert general._probe_gpu_adapters_generic() == s.LSPCI_ADAPTERS
    assert host.calls == [("which", "lspci"), ("run", str, LSPCI, {"shell": True})]


def test_linux_only_display_controllers_count(monkeypatch, fake_host):
    # The filter passes a bus address 3d:..., a "DisplayPort" audio device and
    # an AMD audio function; none of them is an adapter.
    set_system(monkeypatch, general, "Linux")
    out = (
        "3d:00.0 System peripheral: Intel Corporation Ice Lake Memory Map/VT-d (rev 04)\n"
        "5e:00.0 Audio device: NVIDIA Corporation DisplayPort Audio Controller (rev a1)\n"
        "0000:c1:00.0 VGA compatible controller: Advanced Micro Devices, Inc. [AMD/ATI] Navi 31   \n"
        "02:00.1 Audio device: [AMD/ATI] HDMI Audio [Radeon HD 7700/7800 Series] VGA\n"
        "00:02.0 Display controller [0380]: Intel Corporation Device a780 (rev 04)\n"
    )
    fake_host(general, {"lspci": "/usr/bin/lspci"}, {LSPCI: (0, out, "")})
    assert general._probe_gpu_adapters_generic() == [
        # untrimmed, exactly as split off
        {"lspci": "0000:c1:00.0 VGA compatible controller: Advanced Micro Devices, Inc. [AMD/ATI] Navi 31   "},
        {"lspci": "00:02.0 Display controller [0380]: Intel Corporation Device a780 (rev 04)"},
    ]


@pytest.mark.parametrize("tools, answer", [({}, None), ({"lspci": "/usr/bin/lspci"}, (1, s.LSPCI_FILTERED, ""))])
def test_linux_nothing(monkeypatch, fake_host, tools, answer):
    set_system(monkeypatch, general, "Linux")
    host = fake_host(general, tools, {LSPCI: answer} if answer else {})
    assert general._probe_gpu_adapters_generic() == []
    assert host.runs == ([LSPCI] if answer else [])


# ---- adapters: macOS ---------------------------------------------------------------


def test_macos_json_report(monkeypatch, fake_host):
    set_system(monkeypatch, general, "Darwin")
    host = fake_host(general, SP, {SP_JSON: (0, s.SYSTEM_PROFILER_JSON, "")})
    adapters = general._probe_gpu_adapters_generic()
    assert adapters == s.SYSTEM_PROFILER_JSON_ADAPTERS
    assert list(adapters[0]) == ["name", "vram", "vendor", "metal"]
    assert host.calls == [("which", "system_profiler"), ("run", list, list(SP_JSON), {"timeout": 8})]


def test_macos_json_values_are_kept_as_given(monkeypatch, fake_host):
    set_system(monkeypatch, general, "Darwin")
    out = json.dumps({"SPDisplaysDataType": [{"sppci_model": ["a", 1], "spdisplays_vram": 8, "spdisplays_metal": None}]})
    fake_host(general, SP, {SP_JSON: (0, out, "")})
    assert general._probe_gpu_adapters_generic() == [{"name": ["a", 1], "vram": 8, "vendor": None, "metal": None}]


@pytest.mark.parametrize(
    "json_out",
    [
        pytest.param("not json {", id="invalid"),
        pytest.param('{"SPDisplaysDataType": []}', id="empty-list"),
        pytest.param('{"SPOtherDataType": [{}]}', id="no-displays-key"),
        pytest.param('[{"sppci_model": "x"}]', id="top-level-without-get"),
        pytest.param('{"SPDisplaysDataType": 5}', id="displays-not-iterable"),
        pytest.param('{"SPDisplaysDataType": [3, {"sppci_model": "x"}]}', id="first-item-without-get"),
    ],
)
def test_macos_json_unusable_falls_back_to_text(monkeypatch, fake_host, json_out):
    set_system(monkeypatch, general, "Darwin")
    host = fake_host(general, SP, {SP_JSON: (0, json_out, ""), SP_TEXT: (0, s.SYSTEM_PROFILER_TEXT, "")})
    assert general._probe_gpu_adapters_generic() == [{"name": "AMD Radeon Pro 5500M", "vram": "8 GB"}]
    assert host.calls[-1] == ("run", list, list(SP_TEXT), {})
    assert host.runs == [SP_JSON, SP_TEXT]


def test_macos_json_keeps_entries_made_before_an_error(monkeypatch, fake_host):
    set_system(monkeypatch, general, "Darwin")
    out = '{"SPDisplaysDataType": [{"sppci_model": "Apple M1"}, 7]}'
    host = fake_host(general, SP, {SP_JSON: (0, out, ""), SP_TEXT: (0, s.SYSTEM_PROFILER_TEXT, "")})
    assert general._probe_gpu_adapters_generic() == [{"name": "Apple M1", "vram": None, "vendor": None, "metal": None}]
    assert host.runs == [SP_JSON]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_macos_json_guard_catches_exception_only(monkeypatch, fake_host, exc):
    class Json:
        @staticmethod
        def loads(text):
            raise exc()

    set_system(monkeypatch, general, "Darwin")
    monkeypatch.setattr(general, "json", Json)
    fake_host(general, SP, {SP_JSON: (0, "{}", "")})
    with pytest.raises(exc):
        general._probe_gpu_adapters_generic()


@pytest.mark.parametrize("json_answer", [FAIL, (0, "", "")])
def test_macos_failed_json_run_falls_back(monkeypatch, fake_host, json_answer):
    set_system(monkeypatch, general, "Darwin")
    host = fake_host(general, SP, {SP_JSON: json_answer, SP_TEXT: (0, s.SYSTEM_PROFILER_TEXT_APPLE, "")})
    assert general._probe_gpu_adapters_generic() == [{"name": "Apple M2 Pro", "vram": None}]
    assert host.runs == [SP_JSON, SP_TEXT]


def test_macos_without_system_profiler_looks_twice(monkeypatch, fake_host):
    set_system(monkeypatch, general, "Darwin")
    host = fake_host(general)
    assert general._probe_gpu_adapters_generic() == []
    assert host.calls == [("which", "system_profiler"), ("which", "system_profiler")]


@pytest.mark.parametrize(
    "text, expected",
    [
        pytest.param(s.SYSTEM_PROFILER_TEXT, [{"name": "AMD Radeon Pro 5500M", "vram": "8 GB"}], id="last-gpu"),
        pytest.param(
            "Chipset Model: AMD Radeon Pro W5700X\nVRAM (Total): 16 GB\nChipset Model: Intel UHD Graphics 630\n"
            "Type: GPU\n",
            [{"name": "Intel UHD Graphics 630", "vram": None}],
            id="vram-not-carried-over",
        ),
        pytest.param("VRAM (Total): 8 GB\nVendor: AMD\n", [], id="no-chipset-line"),
        pytest.param("Chipset Model:   \nVRAM: 8 GB\n", [], id="empty-model-name"),
        pytest.param("  Chipset Model: X: rev 2\n  VRAM 4 GB\n", [{"name": "X: rev 2", "vram": "VRAM 4 GB"}],
                     id="first-colon-and-no-colon"),
        pytest.param(s.crlf("Chipset Model: Radeon\nVRAM (Total): 4 GB\n", "\r\r\n"),
                     [{"name": "Radeon", "vram": "4 GB"}], id="cr-endings"),
    ],
)
def test_macos_text_report(monkeypatch, fake_host, text, expected):
    set_system(monkeypatch, general, "Darwin")
    fake_host(general, SP, {SP_JSON: FAIL, SP_TEXT: (0, text, "")})
    assert general._probe_gpu_adapters_generic() == expected


def test_adapter_lists_are_new_on_every_call(monkeypatch, fake_host):
    set_system(monkeypatch, general, "Linux")
    fake_host(general, {"lspci": "/usr/bin/lspci"}, {LSPCI: (0, s.LSPCI_FILTERED, "")})
    first = general._probe_gpu_adapters_generic()
    first[0]["lspci"] = "changed"
    first.clear()
    assert general._probe_gpu_adapters_generic() == s.LSPCI_ADAPTERS


# ---- ROCm --------------------------------------------------------------------------

HIPCC = ("hipcc", "--version")
ROCMINFO = ("rocminfo",)
ROCM_SMI = ("rocm-smi",)


def test_rocm_without_tools_runs_all_three(fake_host):
    host = fake_host(general)
    assert general._probe_rocm() == {"available": False}
    # No lookups: the three tools run directly, in this order.
    assert host.calls == [("run", list, list(HIPCC), {}), ("run", list, list(ROCMINFO), {}),
                          ("run", list, list(ROCM_SMI), {})]


def test_rocm_full_record(fake_host):
    fake_host(general, answers={HIPCC: (0, s.HIPCC_VERSION, ""), ROCMINFO: (0, "ROCm Version: 6.0.2\n" + s.ROCMINFO, ""),
                                ROCM_SMI: (0, s.ROCM_SMI_DRIVER, "")})
    info = general._probe_rocm()
    assert info == {
        "available": True,
        "hip_version": "5.7.31921",
        "hipcc_raw": s.HIPCC_VERSION,
        "rocm_version_guess": "6.0.2",
        "devices_guess": s.ROCMINFO_DEVICES,
        "driver_version_guess": "6.2.4-1.",  # the pattern takes the dot before "el9"
        "rocm_smi_raw": s.ROCM_SMI_DRIVER,
    }
    assert list(info) == ["available", "hip_version", "hipcc_raw", "rocm_version_guess", "devices_guess",
                          "driver_version_guess", "rocm_smi_raw"]


@pytest.mark.parametrize(
    "answers, expected",
    [
        pytest.param({HIPCC: (0, "hip version: 5.7.1\nclang\n", "")},
                     {"available": True, "hipcc_raw": "hip version: 5.7.1\nclang\n"}, id="hip-pattern-case-sensitive"),
        pytest.param({ROCMINFO: (0, "rocm version : 5.4\n", "")}, {"available": True, "rocm_version_guess": "5.4"},
                     id="rocm-version-any-case"),
        pytest.param({ROCM_SMI: (0, "DRIVER VERSION: 6.7.0\n", "")},
                     {"available": True, "driver_version_guess": "6.7.0", "rocm_smi_raw": "DRIVER VERSION: 6.7.0\n"},
                     id="driver-any-case"),
        pytest.param({ROCMINFO: (0, "HSA System Attributes\nMachine Model: LARGE\n", "")}, {"available": True},
                     id="rocminfo-without-matches"),
        pytest.param({ROCM_SMI: (0, s.ROCM_SMI, "")}, {"available": True, "rocm_smi_raw": s.ROCM_SMI},
                     id="smi-without-driver"),
        pytest.param({HIPCC: (1, s.HIPCC_VERSION, ""), ROCMINFO: (0, "", ""), ROCM_SMI: (2, s.ROCM_SMI, "")},
                     {"available": False}, id="all-runs-fail"),
    ],
)
def test_rocm_partial_records(fake_host, answers, expected):
    host = fake_host(general, answers=answers)
    assert general._probe_rocm() == expected
    assert host.runs == [HIPCC, ROCMINFO, ROCM_SMI]


def test_rocm_device_names_trimmed_unique_sorted(fake_host):
    out = (
        "  Name:                    gfx90a   \n"
        "  Name:                    gfx90a\n"
        "  Marketing Name:          AMD Instinct MI210\n"
        "  Name:                    amd Radeon (lower)\n"
    )
    fake_host(general, answers={ROCMINFO: (0, out, "")})
    assert general._probe_rocm()["devices_guess"] == ["AMD Instinct MI210", "amd Radeon (lower)", "gfx90a"]


@pytest.mark.parametrize(
    "answers, expected",
    [
        pytest.param({ROCMINFO: (0, "  Name:\n  Uuid:                    GPU-XX\n  Name: gfx1030\n", "")},
                     {"available": True, "devices_guess": ["gfx1030"]}, id="empty-name-value"),
        pytest.param({ROCMINFO: (0, "  Marketing Name:     \r\n  Vendor Name:  AMD\r\n", "")},
                     {"available": True, "devices_guess": ["AMD"]}, id="blank-value-crlf"),
        pytest.param({ROCMINFO: (0, "ROCm Version:\n6.0.2\n", "")}, {"available": True}, id="rocm-version-next-line"),
        pytest.param({HIPCC: (0, "HIP version:\n5.7.1\n", "")}, {"available": True, "hipcc_raw": "HIP version:\n5.7.1\n"},
                     id="hip-version-next-line"),
        pytest.param({ROCM_SMI: (0, "Driver version:\n6.7.0\n", "")},
                     {"available": True, "rocm_smi_raw": "Driver version:\n6.7.0\n"}, id="driver-next-line"),
        pytest.param({ROCMINFO: (0, "ROCm\nVersion: 6.1\n", "")}, {"available": True}, id="rocm-label-split"),
        pytest.param({ROCMINFO: (0, "ROCm \t Version \t: \t6.1\n", "")},
                     {"available": True, "rocm_version_guess": "6.1"}, id="tabs-within-a-line"),
    ],
)
def test_rocm_patterns_stay_on_their_line(fake_host, answers, expected):
    fake_host(general, answers=answers)
    assert general._probe_rocm() == expected


# ---- OpenCL ------------------------------------------------------------------------

CLINFO_L = ("clinfo", "-l")
CLINFO = ("clinfo",)
CL = {"clinfo": "/usr/bin/clinfo"}


def test_opencl_without_clinfo(fake_host):
    host = fake_host(general)
    assert general._probe_opencl() == {"available": False}
    assert host.calls == [("which", "clinfo")]


def test_opencl_listing(fake_host):
    host = fake_host(general, CL, {CLINFO_L: (0, s.CLINFO_LIST, "")})
    info = general._probe_opencl()
    assert info == {"available": True, "platforms": s.CLINFO_LIST_PLATFORMS}
    assert list(info) == ["available", "platforms"]
    assert list(info["platforms"][0]) == ["name", "devices"]
    assert host.calls == [("which", "clinfo"), ("run", list, list(CLINFO_L), {})]


@pytest.mark.parametrize(
    "listing, platforms",
    [
        pytest.param(
            "Platform #0: NVIDIA CUDA\n   +-- Device #0: GPU: A\n  +-- Device #1:  B \nPlatform #1: Mesa\n",
            [{"name": "NVIDIA CUDA", "devices": ["GPU: A", "B"]}, {"name": "Mesa", "devices": []}],
            id="indented-devices-and-empty-platform",
        ),
        pytest.param(
            " `-- Device #0: orphan\nPlatform #0: pocl\n `-- Device #0: cpu\n",
            [{"name": "pocl", "devices": ["cpu"]}],
            id="device-before-platform-dropped",
        ),
        pytest.param(
            s.crlf("Platform #0: Intel(R) OpenCL\n `-- Device #0: Intel(R) Iris(R) Xe Graphics\n"),
            [{"name": "Intel(R) OpenCL", "devices": ["Intel(R) Iris(R) Xe Graphics"]}],
            id="crlf",
        ),
        pytest.param(
            " Platform #0: not at the margin\nPlatform #1\n |-- Device #0: other marker\n",
            [{"name": "Platform #1", "devices": []}],
            id="untrimmed-platform-test-and-no-colon",
        ),
    ],
)
def test_opencl_listing_shapes(fake_host, listing, platforms):
    host = fake_host(general, CL, {CLINFO_L: (0, listing, "")})
    assert general._probe_opencl() == {"available": True, "platforms": platforms}
    assert host.runs == [CLINFO_L]


@pytest.mark.parametrize(
    "answers, expected",
    [
        pytest.param({CLINFO_L: (0, "clinfo: no ICD\n", "")}, {"available": False, "platforms": []},
                     id="listing-without-platform"),
        pytest.param({CLINFO_L: (0, "", ""), CLINFO: (0, s.CLINFO_FULL_NONE, "")},
                     {"available": False, "raw": s.CLINFO_FULL_NONE}, id="number-of-platforms-0"),
        pytest.param({CLINFO_L: (0, "", ""), CLINFO: (0, s.crlf(s.CLINFO_FULL_NONE), "")},
                     {"available": False, "raw": s.crlf(s.CLINFO_FULL_NONE)}, id="number-of-platforms-0-crlf"),
        pytest.param({CLINFO_L: (0, "", ""), CLINFO: (0, "", "")}, {"available": False}, id="both-empty"),
        pytest.param({CLINFO_L: (1, "", ""), CLINFO: (1, s.CLINFO_FULL, "")}, {"available": False}, id="both-fail"),
        pytest.param({CLINFO_L: (1, "", ""), CLINFO: (0, s.CLINFO_FULL, "")}, {"available": True, "raw": s.CLINFO_FULL},
                     id="full-report"),
        pytest.param({CLINFO_L: (1, "", ""), CLINFO: (0, "Number of platforms   10\n", "")},
                     {"available": True, "raw": "Number of platforms   10\n"}, id="ten-platforms"),
    ],
)
def test_opencl_availability(fake_host, answers, expected):
    host = fake_host(general, CL, answers)
    assert general._probe_opencl() == expected
    assert host.runs == [CLINFO_L] if "platforms" in expected else [CLINFO_L, CLINFO]


def test_opencl_raw_is_cut_by_code_points(fake_host):
    report = ("平台名称 NVIDIA CUDA ✓\n" * 800)[:12000]
    assert len(report) == 12000
    fake_host(general, CL, {CLINFO_L: (1, "", ""), CLINFO: (0, report, "")})
    info = general._probe_opencl()
    assert info == {"available": True, "raw": report[:5000]}


# ---- Metal -------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["Linux", "Windows", "darwin", ""])
def test_metal_off_macos(monkeypatch, fake_host, name):
    set_system(monkeypatch, general, name)
    host = fake_host(general, SP)
    assert general._probe_metal_support() is None
    assert host.calls == []


@pytest.mark.parametrize("tools, answer", [({}, None), (SP, FAIL), (SP, (0, "", ""))])
def test_metal_no_report(monkeypatch, fake_host, tools, answer):
    set_system(monkeypatch, general, "Darwin")
    host = fake_host(general, tools, {SP_TEXT: answer} if answer else {})
    assert general._probe_metal_support() is None
    assert host.runs == ([SP_TEXT] if answer else [])


@pytest.mark.parametrize(
    "report, answer",
    [
        pytest.param(s.SYSTEM_PROFILER_TEXT_MOJAVE, True, id="metal-supported"),
        pytest.param("      metal:   supported\n", True, id="lower-case"),
        pytest.param(s.SYSTEM_PROFILER_TEXT, True, id="metal-family-supported"),
        pytest.param(s.SYSTEM_PROFILER_TEXT_APPLE, True, id="metal-support-metal-3"),
        pytest.param("      Metal: Unsupported\n", False, id="unsupported"),
        pytest.param("Metal: Unsupported\nMetal: Supported\n", True, id="both-supported-wins"),
        pytest.param("Chipset Model: NVIDIA GeForce GT 120\nVRAM (Total): 512 MB\n", None, id="neither"),
        pytest.param("Metal Support: Unknown\n", None, id="other-support-text"),
    ],
)
def test_metal_answers(monkeypatch, fake_host, report, answer):
    set_system(monkeypatch, general, "Darwin")
    host = fake_host(general, SP, {SP_TEXT: (0, report, "")})
    assert general._probe_metal_support() is answer
    assert host.calls == [("which", "system_profiler"), ("run", list, list(SP_TEXT), {})]
