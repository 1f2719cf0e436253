"""What the three probe modules share: their surface, what loading them
does, and how they call the command runner (result unpacking, equality with
0, errors that pass through, text that stays text)."""

from __future__ import annotations

import inspect
import re
import subprocess
import sys
from typing import Any, Dict, List, Optional

import pytest

from gpu_fakes import set_system
from vantrel_core.system import common
from vantrel_core.system.gpu import general
from vantrel_core.system.gpu.nvidia import cardpoll, kitprobe

RECORD = Dict[str, Any]

SURFACE = [
    (cardpoll, "_probe_nvidia_smi", "使用 nvidia-smi（若存在）探测驱动、CUDA 版本、设备列表等。", RECORD),
    (kitprobe, "_probe_nvcc", "探测 CUDA Toolkit (nvcc) 版本及路径", RECORD),
    (
        general,
        "_probe_gpu_adapters_generic",
        "通用方式列出系统 GPU 适配器的基础信息（名称/VRAM/驱动版本…）\n- Windows: 优先 PowerShell CIM，其次 wmic\n"
        "- Linux  : lspci（若有）\n- macOS  : system_profiler",
        List[RECORD],
    ),
    (
        general,
        "_probe_rocm",
        "探测 ROCm/AMD:\n- rocminfo: 版本、设备列表（可能较长）\n- rocm-smi: 驱动版本、电源/频率等（若有）\n"
        "- hipcc --version: HIP/Clang 版本",
        RECORD,
    ),
    (general, "_probe_opencl", "探测 OpenCL 平台/设备（若安装 clinfo）。", RECORD),
    (general, "_probe_metal_support", None, Optional[bool]),
]


@pytest.mark.parametrize("module, name, doc, result", SURFACE, ids=[s[1] for s in SURFACE])
def test_function_surface(module, name, doc, result):
    fn = getattr(module, name)
    assert str(inspect.signature(fn)) == f"() -> {inspect.formatannotation(result)}"
    assert fn.__annotations__ == {"return": result}
    assert inspect.getdoc(fn) == doc
    assert fn.__module__ == module.__name__ and fn.__name__ == name
    with pytest.raises(TypeError):
        fn(1)


@pytest.mark.parametrize(
    "module, names",
    [
        (cardpoll, ["re", "Dict", "List", "Any", "_run_cmd", "_safe_int", "_which"]),
        (kitprobe, ["re", "Dict", "Any", "_run_cmd", "_which"]),
        (general, ["json", "re", "platform", "Dict", "List", "Any", "Optional", "_kv", "_run_cmd", "_safe_int", "_which"]),
    ],
)
def test_module_globals_are_the_imported_objects(module, names):
    import json
    import platform
    import typing

    sources = {"re": re, "json": json, "platform": platform}
    for name in names:
        expected = sources.get(name) or getattr(common, name, None) or getattr(typing, name)
        assert getattr(module, name) is expected, name
    assert module.__doc__ is None


LOAD = """
import sys, types
common = types.ModuleType("vantrel_core.system.common")
def refuse(*args, **kwargs):
    raise AssertionError("called at import")
for name in ("_run_cmd", "_which", "_safe_int", "_kv"):
    setattr(common, name, refuse)
import vantrel_core.system
sys.modules[common.__name__] = common
from vantrel_core.system.gpu import general
from vantrel_core.system.gpu.nvidia import cardpoll, kitprobe
assert general._run_cmd is refuse and cardpoll._which is refuse and kitprobe._run_cmd is refuse
sys.modules[common.__name__] = None
for mod in ("general", "nvidia.cardpoll", "nvidia.kitprobe"):
    name = "vantrel_core.system.gpu." + mod
    del sys.modules[name]
    try:
        __import__(name)
    except ImportError as e:
        print(type(e).__name__)
    else:
        print("loaded")
"""


def test_loading_runs_nothing_and_needs_the_runner_module():
    # A fresh interpreter: loading binds names only, and without the command
    # runner module it fails with the import error.
    done = subprocess.run([sys.executable, "-c", LOAD], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ModuleNotFoundError"] * 3
    assert done.stderr == ""


# ---- runs ----------------------------------------------------------------------------

# Each probe with what makes it reach its first run.
PROBES = [
    pytest.param(cardpoll._probe_nvidia_smi, cardpoll, None, {"nvidia-smi": "nvidia-smi"}, id="nvidia-smi"),
    pytest.param(kitprobe._probe_nvcc, kitprobe, None, {"nvcc": "/usr/bin/nvcc"}, id="nvcc"),
    pytest.param(general._probe_gpu_adapters_generic, general, "Linux", {"lspci": "lspci"}, id="adapters-linux"),
    pytest.param(general._probe_gpu_adapters_generic, general, "Windows", {"powershell": "ps"}, id="adapters-windows"),
    pytest.param(general._probe_gpu_adapters_generic, general, "Darwin", {"system_profiler": "sp"}, id="adapters-macos"),
    pytest.param(general._probe_rocm, general, None, {}, id="rocm"),
    pytest.param(general._probe_opencl, general, None, {"clinfo": "clinfo"}, id="opencl"),
    pytest.param(general._probe_metal_support, general, "Darwin", {"system_profiler": "sp"}, id="metal"),
]


def python_unpack_error(make):
    try:
        rc, out, _ = make()
    except Exception as e:  # noqa: BLE001 - the interpreter's own error is the reference
        return type(e), str(e)
    raise AssertionError("unpacks")


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: (0, "x"), id="two"),
        pytest.param(lambda: (0, "x", "", ""), id="four"),
        pytest.param(lambda: [0], id="list-of-one"),
        pytest.param(lambda: None, id="none"),
        pytest.param(lambda: 0, id="int"),
        pytest.param(lambda: iter([0, "x", "", "more"]), id="long-iterator"),
        pytest.param(lambda: {"rc": 0, "out": 1}, id="dict-of-two"),
    ],
)
@pytest.mark.parametrize("probe, module, system, tools", PROBES)
def test_results_unpack_as_exactly_three(monkeypatch, probe, module, system, tools, make):
    if system:
        set_system(monkeypatch, module, system)
    monkeypatch.setattr(module, "_which", tools.get)
    monkeypatch.setattr(module, "_run_cmd", lambda *a, **k: make())
    kind, message = python_unpack_error(make)
    with pytest.raises(kind) as caught:
        probe()
    assert str(caught.value) == message


@pytest.mark.parametrize("probe, module, system, tools", PROBES)
def test_any_iterable_of_three_is_a_result(monkeypatch, probe, module, system, tools):
    if system:
        set_system(monkeypatch, module, system)
    monkeypatch.setattr(module, "_which", tools.get)
    monkeypatch.setattr(module, "_run_cmd", lambda *a, **k: iter([1, "output", "third"]))
    probe()


@pytest.mark.parametrize("probe, module, system, tools", PROBES)
def test_runner_errors_pass_through(monkeypatch, probe, module, system, tools):
    class Boom(Exception):
        pass

    def fail(*args, **kwargs):
        raise Boom()

    if system:
        set_system(monkeypatch, module, system)
    monkeypatch.setattr(module, "_which", fail if tools else tools.get)
    monkeypatch.setattr(module, "_run_cmd", fail)
    with pytest.raises(Boom):
        probe()


@pytest.mark.parametrize("probe, module, system, tools", [p for p in PROBES if p.values[2]])
def test_system_name_errors_pass_through(monkeypatch, probe, module, system, tools):
    def fail():
        raise OSError("uname")

    monkeypatch.setattr(module.platform, "system", fail)
    with pytest.raises(OSError, match="uname"):
        probe()


@pytest.mark.parametrize("probe, module, system, tools", [p for p in PROBES if "macos" not in p.id])
def test_output_is_never_decoded_from_bytes(monkeypatch, probe, module, system, tools):
    # Python code handed bytes fails in its text work; so do the probes.
    if system:
        set_system(monkeypatch, module, system)
    monkeypatch.setattr(module, "_which", tools.get)
    out = b"Name : x\r\n\r\nPlatform #0: x\nDriver Version: 1.2 release 1.2 Metal: Supported\n00:02.0 VGA compatible controller"
    monkeypatch.setattr(module, "_run_cmd", lambda *a, **k: (0, out, b""))
    with pytest.raises(TypeError):
        probe()


@pytest.mark.parametrize("rc, counts", [(0, True), (0.0, True), (False, True), ("0", False), (None, False), (1, False)])
def test_exit_code_is_compared_with_zero(fake_host, rc, counts):
    fake_host(cardpoll, {"nvidia-smi": "nvidia-smi"}, {("nvidia-smi",): (rc, "Driver Version: 550.54", "")})
    assert cardpoll._probe_nvidia_smi()["available"] is counts


class RecordingRe:
    """The `re` module, with the pattern calls recorded."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        value = getattr(re, name)
        if name not in ("search", "match", "findall", "split"):
            return value

        def call(pattern, text, *flags):
            self.calls.append((name, pattern, flags))
            return value(pattern, text, *flags)

        return call


@pytest.mark.parametrize(
    "probe, system, tools, answers, expected",
    [
        pytest.param(
            "_probe_nvidia_smi", None, {"nvidia-smi": "x"},
            {("nvidia-smi",): (0, "Driver Version: 1", ""), ("nvidia-smi", "-L"): (0, "GPU 0: A (UUID: B)", "")},
            [("search", r"Driver Version:\s*([\d.]+)", ()), ("search", r"CUDA Version:\s*([\d.]+)", ()),
             ("match", r"GPU\s+\d+:\s+(.+?)\s+\(UUID:\s*([^)]+)\)", ())],
            id="nvidia-smi",
        ),
        pytest.param(
            "_probe_nvcc", None, {"nvcc": "nvcc"}, {("nvcc", "--version"): (0, "release 1.2", "")},
            [("search", r"release\s+(\d+\.\d+)", (re.I,)), ("search", r"\bV(\d+\.\d+\.\d+)\b", ())],
            id="nvcc",
        ),
        pytest.param(
            "_probe_gpu_adapters_generic", "Windows", {"wmic": "wmic"},
            {("wmic", "path", "win32_VideoController", "get", "Name,DriverVersion,AdapterRAM,PNPDeviceID",
              "/format:list"): (0, "Name=A", "")},
            [("split", r"\n\s*\n", ())],
            id="property-blocks",
        ),
        pytest.param(
            "_probe_metal_support", "Darwin", {"system_profiler": "sp"},
            {("system_profiler", "SPDisplaysDataType"): (0, "Metal: none", "")},
            [("search", re.I), ("search", r"Metal:\s*Unsupported", (re.I,))],
            id="metal",
        ),
    ],
)
def test_pattern_calls(monkeypatch, fake_host, probe, system, tools, answers, expected):
    module = next(m for m in (cardpoll, kitprobe, general) if hasattr(m, probe))
    recorder = RecordingRe()
    monkeypatch.setattr(module, "re", recorder)
    if system:
        set_system(monkeypatch, module, system)
    fake_host(module, tools, answers)
    getattr(module, probe)()
    # The supported-Metal pattern is a mended one: only its call and flag are fixed.
    calls = [(c[0], c[2][0]) if expected[i][1] is re.I else c for i, c in enumerate(recorder.calls)]
    assert calls == expected
