"""The GPU report ``inspector.GPUInfo``: every probe name of the module is a
stand-in that records its calls, and the toolkit variables are the test's
own.  One run goes end to end through the real probes and fake tools."""

from __future__ import annotations

import copy
import inspect
import json
import re
import subprocess
import sys
import time
import types
from typing import Any, Dict

import pytest

import gpu_samples as s
from gpu_fakes import TOOLKIT_VARIABLES, cudnn_folder, set_system
from vantrel_core.system.gpu import general, inspector
from vantrel_core.system.gpu.nvidia import cardpoll, cudnn, kitprobe

# The probes in the order they run, with what each answers on a host that has nothing.
PROBES = {
    "_probe_nvidia_smi": {"available": False},
    "_probe_nvcc": {"available": False},
    "_probe_cudnn": {"available": False},
    "_probe_rocm": {"available": False},
    "_probe_opencl": {"available": False},
    "_probe_gpu_adapters_generic": [],
    "_probe_metal_support": None,
}
KEYS = ["timestamp", "duration_sec", "adapters", "nvidia", "cuda_toolkit", "cudnn", "rocm", "opencl",
        "apple_metal_supported", "env"]
RECORD_KEYS = {"nvidia": "_probe_nvidia_smi", "cuda_toolkit": "_probe_nvcc", "cudnn": "_probe_cudnn",
               "rocm": "_probe_rocm", "opencl": "_probe_opencl"}
TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")


class Probes:
    """Stand-ins for the seven probes.  `answers[name]` is what a probe
    returns (the same object on every call), or an exception it raises;
    `events` records every call, in order."""

    def __init__(self, monkeypatch):
        self.answers = {name: copy.deepcopy(answer) for name, answer in PROBES.items()}
        self.events: list = []
        for name in PROBES:
            monkeypatch.setattr(inspector, name, self._probe(name))

    def _probe(self, name):
        def probe(*args, **kwargs):
            self.events.append(name if not (args or kwargs) else (name, args, kwargs))
            answer = self.answers[name]
            if isinstance(answer, BaseException):
                raise answer
            return answer

        return probe

    def calls(self):
        return [e for e in self.events if e in PROBES]


@pytest.fixture
def probes(monkeypatch):
    return Probes(monkeypatch)


class FakeTime:
    """The inspector's `time`: a performance counter that answers `counter`
    in turn, a wall clock that runs backwards, and local time stamps that
    answer `stamps` in turn.  Every call lands in `events`."""

    def __init__(self, events, counter, stamps=("2031-02-03 04:05:06",)):
        self.events, self.counter, self.stamps = events, list(counter), list(stamps)
        self.wall = 2_000_000_000.0

    def perf_counter(self):
        self.events.append("perf_counter")
        return self.counter.pop(0)

    monotonic = perf_counter

    def time(self):
        self.events.append("time")
        self.wall -= 3600.0
        return self.wall

    def localtime(self, *args):
        self.events.append(("localtime", args))
        return "local-struct"

    def strftime(self, fmt, t):
        self.events.append(("strftime", fmt, t))
        return self.stamps.pop(0)


def nothing_report(info):
    return {**dict.fromkeys(KEYS), "timestamp": info["timestamp"], "duration_sec": info["duration_sec"]}


def test_host_with_nothing(probes):
    info = inspector.GPUInfo().get_data()
    assert list(info) == KEYS
    assert info == nothing_report(info)
    assert TIMESTAMP.fullmatch(info["timestamp"])
    assert type(info["duration_sec"]) is float and info["duration_sec"] >= 0
    assert round(info["duration_sec"], 3) == info["duration_sec"]
    assert probes.events == list(PROBES)  # once each, in order, without arguments


def test_probing_order_and_the_clocks(probes, monkeypatch):
    # The span runs from before the first probe to after the time stamp; it
    # is read from the monotonic counter, never from the wall clock.
    clock = FakeTime(probes.events, counter=[100.0, 101.23456])
    monkeypatch.setattr(inspector, "time", clock)
    info = inspector.GPUInfo().get_data()
    assert probes.events == ["perf_counter", *PROBES, ("localtime", ()),
                             ("strftime", "%Y-%m-%d %H:%M:%S", "local-struct"), "perf_counter"]
    assert info["timestamp"] == "2031-02-03 04:05:06"
    assert info["duration_sec"] == 1.235


def test_wall_clock_running_backwards(probes, monkeypatch):
    # Every read of the wall clock goes an hour back: the duration stays a
    # small span, the time stamp a local time.
    wall = [2_000_000_000.0]

    def backwards():
        wall[0] -= 3600.0
        return wall[0]

    monkeypatch.setattr(time, "time", backwards)
    info = inspector.GPUInfo().get_data()
    assert 0 <= info["duration_sec"] < 3600
    assert TIMESTAMP.fullmatch(info["timestamp"])


# ---- the report -------------------------------------------------------------------------

class OnlyGet:
    """A record that is no dict: the report asks it through `get` alone."""

    def get(self, key):
        return key == "available"


@pytest.mark.parametrize("key", RECORD_KEYS)
@pytest.mark.parametrize(
    "record, kept",
    [
        pytest.param({"available": True, "version": "9.1.0"}, True, id="available"),
        pytest.param({"available": 1}, True, id="truthy"),
        pytest.param(OnlyGet(), True, id="get-lookup"),
        pytest.param({"available": False, "devices": [{"name": "GPU", "uuid": "GPU-1"}]}, False, id="false-with-facts"),
        pytest.param({"available": None}, False, id="none"),
        pytest.param({"available": ""}, False, id="falsy"),
        pytest.param({"version": "9.1.0"}, False, id="no-available-key"),
    ],
)
def test_record_rule(probes, key, record, kept):
    probes.answers[RECORD_KEYS[key]] = record
    info = inspector.GPUInfo()._info
    assert info[key] is (record if kept else None)  # the probe's own answer, not a copy
    assert all(info[k] is None for k in RECORD_KEYS if k != key)


@pytest.mark.parametrize(
    "adapters, metal, expected_adapters",
    [
        pytest.param([], None, None, id="no-adapters"),
        pytest.param([{"lspci": "01:00.0 VGA compatible controller: X"}], True, "same", id="adapters-metal"),
        pytest.param([{"name": "显卡"}], False, "same", id="metal-unsupported"),
        pytest.param((), "odd", None, id="empty-tuple-metal-unchanged"),
    ],
)
def test_adapters_and_metal(probes, adapters, metal, expected_adapters):
    probes.answers["_probe_gpu_adapters_generic"] = adapters
    probes.answers["_probe_metal_support"] = metal
    info = inspector.GPUInfo()._info
    assert info["adapters"] is (adapters if expected_adapters == "same" else None)
    assert info["apple_metal_supported"] is metal


@pytest.mark.parametrize(
    "env, expected",
    [
        pytest.param({}, None, id="none-set"),
        pytest.param({"CUDA_PATH": "", "HIP_HOME": "/opt/rocm/hip"}, {"HIP_HOME": "/opt/rocm/hip"}, id="empty-left-out"),
        pytest.param({name: f" /opt/{name.lower()} " for name in reversed(TOOLKIT_VARIABLES)},
                     {name: f" /opt/{name.lower()} " for name in TOOLKIT_VARIABLES}, id="fixed-order-values-as-held"),
        pytest.param({"CUDNN_HOME": "/x", "ROCM_ROOT": "/y", "HIP_ROOT": "/z"}, None, id="other-variables"),
        pytest.param({name: "" for name in TOOLKIT_VARIABLES}, None, id="all-empty"),
    ],
)
def test_toolkit_variables(probes, monkeypatch, env, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    info = inspector.GPUInfo()._info
    assert info["env"] == expected
    if expected:
        assert list(info["env"]) == list(expected)


def test_environment_read_when_the_report_is_built(probes, monkeypatch):
    gpu = inspector.GPUInfo()
    monkeypatch.setenv("ROCM_PATH", "/opt/rocm")
    assert gpu._info["env"] is None
    assert gpu._generate_gpu_info()["env"] == {"ROCM_PATH": "/opt/rocm"}


class ProbeFailed(Exception):
    pass


@pytest.mark.parametrize("failing", list(PROBES))
def test_probe_that_raises(probes, failing):
    error = ProbeFailed(failing)
    probes.answers[failing] = error
    with pytest.raises(ProbeFailed) as caught:
        inspector.GPUInfo()
    assert caught.value is error
    order = list(PROBES)
    assert probes.calls() == order[: order.index(failing) + 1]  # nothing after it runs


@pytest.mark.parametrize("name", list(RECORD_KEYS.values()))
def test_record_without_get(probes, name):
    probes.answers[name] = ["available"]
    with pytest.raises(AttributeError):
        inspector.GPUInfo()


# ---- copies and the text form -----------------------------------------------------------

@pytest.fixture
def full(probes):
    probes.answers.update(
        _probe_nvidia_smi={"available": True, "driver_version": "535.104.05", "devices": s.NVIDIA_SMI_CSV_DEVICES},
        _probe_gpu_adapters_generic=[{"name": "显卡 “A”", "vram": None}],
        _probe_metal_support=False,
    )
    return probes


def test_get_data_is_a_deep_copy(full):
    gpu = inspector.GPUInfo()
    a, b = gpu.get_data(), gpu.get_data()
    assert a == b == gpu._info
    assert a is not b and a is not gpu._info
    a["nvidia"]["devices"][0]["name"] = "changed"
    a["adapters"].append("more")
    assert b == gpu._info and gpu._info["nvidia"]["devices"][0]["name"] == s.NVIDIA_SMI_CSV_DEVICES[0]["name"]
    assert full.calls() == list(PROBES)  # get_data probes nothing


def test_text_form(full):
    gpu = inspector.GPUInfo()
    text = str(gpu)
    assert text == json.dumps(gpu._info)
    assert "\n" not in text and text.isascii()
    assert '"adapters": [{"name": "\\u663e\\u5361 \\u201cA\\u201d", "vram": null}]' in text
    assert list(json.loads(text)) == KEYS
    assert str(gpu) == text and full.calls() == list(PROBES)  # the stored report, not a new one


def test_text_form_after_reset_makes_a_new_report(probes, monkeypatch):
    clock = FakeTime(probes.events, counter=[0.0, 0.5, 10.0, 10.25], stamps=["2030-01-01 00:00:00",
                                                                              "2030-01-01 00:00:09"])
    monkeypatch.setattr(inspector, "time", clock)
    gpu = inspector.GPUInfo()
    gpu._info = None
    text = str(gpu)
    assert gpu._info["timestamp"] == "2030-01-01 00:00:09" and gpu._info["duration_sec"] == 0.25
    assert text == json.dumps(gpu._info)
    assert probes.calls() == list(PROBES) * 2


def test_text_form_regenerates_for_none_only(probes):
    gpu = inspector.GPUInfo()
    gpu._info = {}
    assert str(gpu) == "{}"
    assert probes.calls() == list(PROBES)


def test_text_form_of_what_json_cannot_encode(probes):
    probes.answers["_probe_rocm"] = {"available": True, "raw": b"bytes"}
    gpu = inspector.GPUInfo()
    with pytest.raises(TypeError):
        str(gpu)


def test_failed_regeneration_leaves_no_report(probes):
    gpu = inspector.GPUInfo()
    gpu._info = None
    probes.answers["_probe_opencl"] = ProbeFailed("later")
    with pytest.raises(ProbeFailed):
        str(gpu)
    assert gpu._info is None


# ---- the class and the module -------------------------------------------------------------

def test_class_shape(probes):
    cls = inspector.GPUInfo
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "vantrel_core.system.gpu.inspector" and cls.__qualname__ == "GPUInfo"
    assert [n for n, v in vars(cls).items() if callable(v)] == ["__init__", "__str__", "get_data", "_generate_gpu_info"]
    for name in ("__init__", "__str__", "get_data", "_generate_gpu_info"):
        assert str(inspect.signature(getattr(cls, name))).startswith("(self)")
        with pytest.raises(TypeError):
            getattr(cls(), name)(1)
    assert cls._generate_gpu_info.__doc__ == "返回结构化 GPU/加速环境信息（dict）"
    assert cls._generate_gpu_info.__annotations__ == {"return": Dict[str, Any]}
    assert list(vars(cls())) == ["_info"]
    with pytest.raises(TypeError):
        cls(1)


def test_methods_reach_their_siblings_through_the_instance(probes):
    class Fixed(inspector.GPUInfo):
        def _generate_gpu_info(self):
            return {"made": "here"}

    gpu = Fixed()
    assert gpu._info == {"made": "here"} and probes.calls() == []
    gpu._info = None
    assert str(gpu) == '{"made": "here"}'


def test_module_globals():
    import os
    import typing

    expected = {
        "copy": copy, "json": json, "os": os, "time": time, "Any": typing.Any, "Dict": typing.Dict,
        "_probe_gpu_adapters_generic": general._probe_gpu_adapters_generic,
        "_probe_metal_support": general._probe_metal_support, "_probe_opencl": general._probe_opencl,
        "_probe_rocm": general._probe_rocm, "_probe_cudnn": cudnn._probe_cudnn,
        "_probe_nvcc": kitprobe._probe_nvcc, "_probe_nvidia_smi": cardpoll._probe_nvidia_smi,
    }
    for name, value in expected.items():
        assert getattr(inspector, name) is value, name


LOAD = """
import sys
from vantrel_core.system import common
def refuse(*args, **kwargs):
    raise AssertionError("called at import")
common._run_cmd = common._which = refuse
import os
os.environ = None  # nothing may read the environment either
from vantrel_core.system.gpu import inspector
assert inspector._probe_nvcc.__module__ == "vantrel_core.system.gpu.nvidia.kitprobe"
assert not hasattr(inspector, "info")
for name in [m for m in sys.modules if m.startswith("vantrel_core.system.gpu")]:
    del sys.modules[name]
sys.modules["vantrel_core.system.gpu.nvidia.cudnn"] = None
try:
    import vantrel_core.system.gpu.inspector
except ImportError as e:
    print(type(e).__name__)
"""


def test_loading_probes_nothing_and_needs_every_probe_module():
    done = subprocess.run([sys.executable, "-c", LOAD], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ModuleNotFoundError\n" and done.stderr == ""


def test_self_test_binds_info_and_prints_it(full, monkeypatch, capsys):
    monkeypatch.setattr(inspector, "info", None, raising=False)  # removed again afterwards
    assert inspector._main([]) == 0
    out = capsys.readouterr().out
    assert out == json.dumps(inspector.info, ensure_ascii=False, indent=2) + "\n"
    assert '"name": "显卡 “A”"' in out
    assert list(inspector.info) == KEYS and inspector.info["nvidia"] == full.answers["_probe_nvidia_smi"]
    assert inspector.info["nvidia"] is not full.answers["_probe_nvidia_smi"]  # the copy of get_data


# ---- end to end ---------------------------------------------------------------------------

QUERY = "--query-gpu=name,driver_version,memory.total,compute_cap,uuid --format=csv,noheader,nounits"


def test_end_to_end_with_fake_tools(fake_tools, tmp_path, monkeypatch):
    set_system(monkeypatch, general, "Linux")
    fake_tools.add("nvidia-smi", {"": (0, s.NVIDIA_SMI), QUERY: (0, s.NVIDIA_SMI_CSV)})
    nvcc = fake_tools.add("nvcc", {"--version": (0, s.NVCC_VERSION)})
    fake_tools.add("clinfo", {"-l": (0, s.CLINFO_LIST)})
    fake_tools.add("lspci", {"": (0, s.LSPCI)})
    root = cudnn_folder(tmp_path / "cudnn", version=(8, 9, 7), library="lib/libcudnn.so.8")
    monkeypatch.setenv("CUDNN_PATH", str(root))
    monkeypatch.setenv("CUDA_HOME", "")
    info = inspector.GPUInfo().get_data()
    assert info == {
        "timestamp": info["timestamp"],
        "duration_sec": info["duration_sec"],
        "adapters": s.LSPCI_ADAPTERS,
        "nvidia": {"available": True, "driver_version": "535.104.05", "cuda_version_from_smi": "12.2",
                   "devices": s.NVIDIA_SMI_CSV_DEVICES},
        "cuda_toolkit": {"available": True, "nvcc_path": str(nvcc), "cuda_toolkit_version": "12.2",
                         "cuda_toolkit_build": "12.2.140"},
        "cudnn": {"available": True, "version": "8.9.7",
                  "header_path": str(root / "include" / "cudnn_version.h"),
                  "library_path": str(root / "lib" / "libcudnn.so.8")},
        "rocm": None,
        "opencl": {"available": True, "platforms": s.CLINFO_LIST_PLATFORMS},
        "apple_metal_supported": None,
        "env": {"CUDNN_PATH": str(root)},
    }
    assert list(info) == KEYS and TIMESTAMP.fullmatch(info["timestamp"])
    assert fake_tools.calls() == ["nvidia-smi ", f"nvidia-smi {QUERY}", "nvcc --version", "clinfo -l", "lspci "]


# The dotted path: the leaf name "inspector" is shared with the host report.
@pytest.mark.parametrize("name", ["vantrel_core.system.gpu.inspector", "system.gpu.inspector"])
def test_self_test_through_the_launcher(fake_tools, tmp_path, monkeypatch, name):
    nvcc = fake_tools.add("nvcc", {"--version": (0, s.NVCC_VERSION)})
    root = cudnn_folder(tmp_path / "cudnn")
    monkeypatch.setenv("CUDA_PATH", str(root))
    done = subprocess.run([sys.executable, "-m", "vantrel_core", name], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    info = json.loads(done.stdout)
    assert done.stdout == json.dumps(info, ensure_ascii=False, indent=2) + "\n"
    assert list(info) == KEYS
    assert info["cuda_toolkit"]["nvcc_path"] == str(nvcc)
    assert info["cudnn"] == {"available": True, "version": "9.1.0",
                             "header_path": str(root / "include" / "cudnn_version.h"),
                             "library_path": str(root / "lib64" / "libcudnn.so.9")}
    assert info["env"] == {"CUDA_PATH": str(root)}
