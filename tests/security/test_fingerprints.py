"""Tests of the hardware fingerprint ``generate_hardware_fingerprint``.

Most tests hand fixed records in through the module globals ``SystemInfo``,
``GPUInfo`` and ``hashlib``; the end-to-end tests use the real classes on this
machine with its tools kept off PATH."""

from __future__ import annotations

import hashlib
import inspect
import os
import re
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest

from vantrel_core.security import fingerprints
from vantrel_core.security.fingerprints import generate_hardware_fingerprint
from vantrel_core.system.gpu.nvidia import cudnn

SALT_VARIABLE = "VANTREL_FINGERPRINT_SALT"
DEMO_SALT = "5f0c9e2a7b41d8630e9f2c7a1b4d6e83"
TOOLKIT_VARIABLES = ("CUDA_PATH", "CUDA_HOME", "CUDA_ROOT", "CUDNN_PATH", "CUDNN_ROOT",
                     "ROCM_PATH", "ROCM_HOME", "HIP_PATH", "HIP_HOME")
LIBRARY_PATH_VARIABLES = ("LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH")
FID = re.compile(r"[0-9A-F]{128}")

WINDOWS_BOARD = {
    "vendor": "ASUSTeK COMPUTER INC.", "product": "PRIME B550M-A", "version": "Rev X.0x", "serial": "210386",
    "bios_version": "3002", "bios_release_date_raw": "20230418000000.000000+000",
    "system_uuid": "4C4C4544-0042-3510-8052-B4C04F4E3332",
}
LINUX_BOARD = {
    "vendor": "Dell Inc.", "product": "0KWVT8", "version": "A00", "system_vendor": "Dell Inc.",
    "bios_version": "1.21.0", "bios_date": "06/14/2023",
}
CPU = {
    "brand_raw": "AMD Ryzen 7 5800X 8-Core Processor", "arch": "X86_64", "bits": 64, "count_logical": 16,
    "hz_advertised": "3.8000 GHz", "l2_cache_size": 4194304,
}


def fid_of(raw: str) -> str:
    return hashlib.sha512(raw.encode("utf-8")).hexdigest().upper()


class Formatted:
    """A value whose format() text differs from its str() text."""

    def __format__(self, format_spec):
        return f"formatted[{format_spec}]"

    def __str__(self):
        return "str"


class Boom(Exception):
    pass


@pytest.fixture
def host(monkeypatch):
    """host(data, gpu=None) makes SystemInfo answer `data` itself and GPUInfo
    answer `gpu` (a new report when None); returns the list of calls made."""
    calls = []

    def install(data, gpu=None, failing=None):
        report = {"timestamp": "2025-01-01 00:00:00", "nvidia": None} if gpu is None else gpu

        class FakeSystemInfo:
            def __init__(self):
                calls.append("SystemInfo()")

            def get_data(self):
                calls.append("SystemInfo.get_data")
                if failing == "SystemInfo":
                    raise Boom
                return data

        class FakeGPUInfo:
            def __init__(self):
                calls.append("GPUInfo()")

            def get_data(self):
                calls.append("GPUInfo.get_data")
                if failing == "GPUInfo":
                    raise Boom
                return report

        monkeypatch.setattr(fingerprints, "SystemInfo", FakeSystemInfo)
        monkeypatch.setattr(fingerprints, "GPUInfo", FakeGPUInfo)
        return calls

    return install


@pytest.fixture
def hashed(monkeypatch):
    """Records every input of the module's hashlib.sha512."""
    seen = []

    def sha512(data):
        seen.append(data)
        return hashlib.sha512(data)

    monkeypatch.setattr(fingerprints, "hashlib", SimpleNamespace(sha512=sha512))
    return seen


@pytest.mark.parametrize("data, salt, raw", [
    pytest.param({}, None, "||||||||||||", id="no records, no salt"),
    pytest.param({}, "s3cr3t", "s3cr3t||||||||||||", id="no records, salted"),
    pytest.param({"mb": WINDOWS_BOARD, "cpu": CPU}, None,
                 "||AMD Ryzen 7 5800X 8-Core Processor|X86_64|64|16|4194304"
                 "||ASUSTeK COMPUTER INC.|PRIME B550M-A|Rev X.0x|3002|4C4C4544-0042-3510-8052-B4C04F4E3332",
                 id="windows board, cpu before board"),
    pytest.param({"mb": LINUX_BOARD, "cpu": CPU}, "k",
                 "k||AMD Ryzen 7 5800X 8-Core Processor|X86_64|64|16|4194304||Dell Inc.|0KWVT8|A00|1.21.0|",
                 id="linux board without uuid"),
    pytest.param({"cpu": {"brand_raw": None, "bits": None}}, None, "||None||None||||||||",
                 id="null is None, absent is empty"),
    pytest.param({"cpu": {"brand_raw": True, "arch": False, "bits": 64.0, "count_logical": 0.1,
                          "l2_cache_size": 1e16}}, None, "||True|False|64.0|0.1|1e+16||||||",
                 id="booleans and floats"),
    pytest.param({"cpu": {"brand_raw": 2**70, "arch": [1, "a"], "bits": {"k": None}, "count_logical": Formatted(),
                          "l2_cache_size": ""}}, None,
                 "||1180591620717411303424|[1, 'a']|{'k': None}|formatted[]|||||||",
                 id="other values through format"),
    pytest.param({"mb": {"vendor": "联想（北京）有限公司", "product": "ThinkPad™"}, "cpu": {"brand_raw": "Intel® Core™"}},
                 "盐", "盐||Intel® Core™||||||联想（北京）有限公司|ThinkPad™|||", id="non-ascii, utf-8 hashed"),
    pytest.param({"os": "Linux", "gpu": {"nvidia": "x"}, "mb": {"serial": "S1", "chassis_serial": "C1"},
                  "cpu": {"hz_advertised": "1 GHz"}}, None, "||||||||||||", id="unread keys take no part"),
])
def test_hashed_text_and_fid(host, hashed, data, salt, raw):
    host(data)
    result = generate_hardware_fingerprint(salt=salt)
    assert hashed == [raw.encode("utf-8")]
    assert list(result) == ["fid", "hash", "inputs"]
    assert result["fid"] == fid_of(raw)
    assert FID.fullmatch(result["fid"])
    assert result["hash"] == "sha512"
    assert result["inputs"]["salt"] == (salt or "")


@pytest.mark.parametrize("salt", [None, "", 0, False, []])
def test_false_salt_is_stored_as_empty_text_and_hashed_as_none(host, salt):
    host({"cpu": dict(CPU)})
    result = generate_hardware_fingerprint(False, salt)
    assert result["inputs"]["salt"] == ""
    assert type(result["inputs"]["salt"]) is str
    assert result["fid"] == generate_hardware_fingerprint()["fid"]
    assert result["fid"] != generate_hardware_fingerprint(salt="x")["fid"]


@pytest.mark.parametrize("is_gpu", [False, True])
def test_inputs_is_the_system_data_itself(host, is_gpu):
    mb, cpu, extra = dict(WINDOWS_BOARD), dict(CPU), ["kept", "as", "is"]
    data = {"host": "pc-01", "mb": mb, "extra": extra, "cpu": cpu}
    report = {"timestamp": "2025-01-01 00:00:00"}
    host(data, gpu=report)
    result = generate_hardware_fingerprint(is_gpu, "k")
    assert result["inputs"] is data
    assert list(data) == ["host", "mb", "extra", "cpu"] + (["gpu"] if is_gpu else []) + ["salt"]
    assert data["mb"] is mb and data["cpu"] is cpu and data["extra"] is extra
    assert mb == WINDOWS_BOARD and cpu == CPU
    if is_gpu:
        assert data["gpu"] is report and report == {"timestamp": "2025-01-01 00:00:00"}
    assert data["salt"] == "k"


@pytest.mark.parametrize("is_gpu, salt, gpu, stored", [
    (True, "new", "report", "new"),
    (False, None, "stale", ""),
])
def test_existing_gpu_and_salt_replaced_in_place(host, hashed, is_gpu, salt, gpu, stored):
    report = {"timestamp": "2025-01-01 00:00:00"}
    data = {"salt": "stale", "mb": {}, "gpu": "stale", "cpu": {}}
    host(data, gpu=report)
    generate_hardware_fingerprint(is_gpu, salt)
    assert list(data) == ["salt", "mb", "gpu", "cpu"]
    assert data["gpu"] is (report if gpu == "report" else "stale")
    assert data["salt"] == stored
    assert hashed == [(stored + "|" * 12).encode()]  # the stale salt does not enter


@pytest.mark.parametrize("data, salt, error, message", [
    ({"mb": None, "cpu": {}}, None, AttributeError, "'NoneType' object has no attribute 'get'"),
    ({"mb": {}, "cpu": None}, None, AttributeError, "'NoneType' object has no attribute 'get'"),
    ({"cpu": ["AMD"]}, None, AttributeError, "'list' object has no attribute 'get'"),
    ({}, 5, TypeError, "unsupported operand type(s) for +: 'int' and 'str'"),
    ({}, b"salt", TypeError, "can't concat str to bytes"),
    (None, None, TypeError, "'NoneType' object does not support item assignment"),
])
def test_unusable_data_raises_as_python_would(host, data, salt, error, message):
    host(data)
    with pytest.raises(error) as caught:
        generate_hardware_fingerprint(salt=salt)
    assert str(caught.value) == message


@pytest.mark.parametrize("is_gpu, with_gpu", [
    (False, False), (0, False), ("", False), (None, False), (True, True), (1, True), ("yes", True),
])
def test_construction_order_and_counts(host, is_gpu, with_gpu):
    calls = host({})
    generate_hardware_fingerprint(is_gpu)
    generate_hardware_fingerprint(isGPU=is_gpu, salt="k")
    once = ["SystemInfo()", "SystemInfo.get_data"] + (["GPUInfo()", "GPUInfo.get_data"] if with_gpu else [])
    assert calls == once * 2


@pytest.mark.parametrize("failing, reached", [
    ("SystemInfo", ["SystemInfo()", "SystemInfo.get_data"]),
    ("GPUInfo", ["SystemInfo()", "SystemInfo.get_data", "GPUInfo()", "GPUInfo.get_data"]),
])
def test_errors_of_the_data_classes_reach_the_caller(host, failing, reached):
    calls = host({}, failing=failing)
    with pytest.raises(Boom):
        generate_hardware_fingerprint(True)
    assert calls == reached


def test_signature_and_documentation():
    assert str(inspect.signature(generate_hardware_fingerprint)) == \
        "(isGPU: bool = False, salt: Optional[str] = None) -> dict"
    assert generate_hardware_fingerprint.__doc__.splitlines()[0] == "生成硬件指纹（不包含TPM）"


def run(args, env=None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env)


def test_loading_binds_names_in_order_and_probes_nothing():
    r = run(["-c", textwrap.dedent("""
        import vantrel_core.system.gpu.inspector as gpu, vantrel_core.system.inspector as system
        calls = []
        gpu.GPUInfo.__init__ = lambda self: calls.append("gpu")
        system.SystemInfo.__init__ = lambda self: calls.append("system")
        import vantrel_core.security.fingerprints as m
        assert calls == [], calls
        assert m.GPUInfo is gpu.GPUInfo and m.SystemInfo is system.SystemInfo
        print([n for n in vars(m) if not n.startswith("__")])
    """)])
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == repr(["hashlib", "GPUInfo", "SystemInfo", "generate_hardware_fingerprint", "_main"])


@pytest.mark.parametrize("missing", ["vantrel_core.system.gpu.inspector", "vantrel_core.system.inspector"])
def test_missing_data_module_fails_the_import(missing):
    r = run(["-c", textwrap.dedent(f"""
        import sys
        sys.modules[{missing!r}] = None
        try:
            import vantrel_core.security.fingerprints
        except ImportError as e:
            assert e.name == {missing!r}, e.name
        else:
            raise SystemExit("imported")
    """)])
    assert r.returncode == 0, r.stderr


# ---- self-test ---------------------------------------------------------------


@pytest.mark.parametrize("setting, salt", [(None, DEMO_SALT), ("", DEMO_SALT), ("my own salt", "my own salt")])
def test_self_test_prints_salt_two_fids_and_stars(host, monkeypatch, capsys, setting, salt):
    if setting is None:
        monkeypatch.delenv(SALT_VARIABLE, raising=False)
    else:
        monkeypatch.setenv(SALT_VARIABLE, setting)
    for name in ("salt", "fp_salted_1", "fp_salted_2"):
        monkeypatch.setattr(fingerprints, name, None, raising=False)
    calls = host({"cpu": dict(CPU)})

    assert fingerprints._main([]) == 0
    fid = fid_of(salt + "||AMD Ryzen 7 5800X 8-Core Processor|X86_64|64|16|4194304||||||")
    assert capsys.readouterr().out.splitlines() == [salt, fid, fid, "*" * 80]
    assert calls.count("GPUInfo()") == 2  # both taken with GPU data
    assert fingerprints.salt == salt
    assert fingerprints.fp_salted_1["fid"] == fingerprints.fp_salted_2["fid"] == fid


def test_self_test_refuses_arguments(host, capsys):
    calls = host({})
    assert fingerprints._main(["extra"]) == 2
    assert "usage" in capsys.readouterr().err
    assert calls == []


# ---- this machine, its tools kept off PATH ------------------------------------


@pytest.fixture(scope="module")
def offline(tmp_path_factory):
    """PATH points at an empty folder; no GPU toolkit or loader variables, no
    cuDNN system folders and no salt setting."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("PATH", str(tmp_path_factory.mktemp("nobin")))
        for name in TOOLKIT_VARIABLES + LIBRARY_PATH_VARIABLES + (SALT_VARIABLE,):
            mp.delenv(name, raising=False)
        mp.setattr(cudnn, "_SYSTEM_INCLUDE_DIRS", ())
        mp.setattr(cudnn, "_SYSTEM_LIBRARY_DIRS", ())
        yield dict(os.environ)


@pytest.fixture(scope="module")
def this_host(offline):
    """The fingerprint of this machine with the demonstration salt, without GPU data."""
    return generate_hardware_fingerprint(salt=DEMO_SALT)


def test_end_to_end_on_this_machine(this_host):
    inputs = this_host["inputs"]
    assert list(inputs) == ["mb", "cpu", "salt"]
    mb, cpu = inputs["mb"], inputs["cpu"]
    raw = (DEMO_SALT
           + "||" + "|".join(f"{cpu.get(k, '')}" for k in ("brand_raw", "arch", "bits", "count_logical", "l2_cache_size"))
           + "||" + "|".join(f"{mb.get(k, '')}" for k in ("vendor", "product", "version", "bios_version", "system_uuid")))
    assert this_host["fid"] == fid_of(raw)

    with_gpu = generate_hardware_fingerprint(True, DEMO_SALT)
    assert with_gpu["fid"] == this_host["fid"]  # stable, and the GPU report is only stored
    assert list(with_gpu["inputs"]) == ["mb", "cpu", "gpu", "salt"]
    gpu = with_gpu["inputs"]["gpu"]
    assert len(gpu) == 10
    assert gpu["cuda_toolkit"] is None and gpu["env"] is None  # the machine's nvcc was not seen


def test_self_test_through_the_launcher(offline, this_host):
    r = run(["-m", "vantrel_core", "fingerprints"], env=offline)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [DEMO_SALT, this_host["fid"], this_host["fid"], "*" * 80]
