"""Tests of ``CPUInfo``: py-cpuinfo replaced through the module global ``get_cpu``."""

from __future__ import annotations

import json
import subprocess
import sys
from types import SimpleNamespace

import pytest

from vantrel_core.system import cpu
from vantrel_core.system.cpu import CPUInfo

KEYS = ["brand_raw", "arch", "bits", "count_logical", "hz_advertised", "l2_cache_size"]

FACTS = {
    "python_version": "3.12.1.final.0 (64 bit)",
    "brand_raw": "AMD Ryzen 9 7950X 16-Core Processor",
    "arch": "X86_64",
    "bits": 64,
    "count": 32,
    "hz_advertised_friendly": "4.5000 GHz",
    "hz_advertised": [4500000000, 0],
    "l2_cache_size": 16777216,
    "flags": ["avx2", "sse4_2"],
}


@pytest.fixture
def host(monkeypatch):
    """Installs a fake py-cpuinfo answer and a fake processor text; records processor() calls."""
    calls = []

    def install(get_cpu, processor: str = "x86_64"):
        monkeypatch.setattr(cpu, "get_cpu", get_cpu)

        def fake_processor():
            calls.append(True)
            return processor

        monkeypatch.setattr(cpu, "platform", SimpleNamespace(processor=fake_processor))
        return calls

    return install


def test_record_of_six_facts_in_order(host):
    calls = host(lambda: dict(FACTS))
    data = CPUInfo().get_data()
    assert list(data.items()) == [
        ("brand_raw", "AMD Ryzen 9 7950X 16-Core Processor"),
        ("arch", "X86_64"),
        ("bits", 64),
        ("count_logical", 32),
        ("hz_advertised", "4.5000 GHz"),
        ("l2_cache_size", 16777216),
    ]
    assert calls == []  # a brand was there: the processor text is not asked for


class Boom(Exception):
    pass


class FlakyFacts(dict):
    """Fails on the fourth read, after three good ones."""

    def get(self, key, default=None):
        if key == "count":
            raise Boom
        return super().get(key, default)


def raise_boom():
    raise Boom


@pytest.mark.parametrize(
    "get_cpu",
    [
        pytest.param(raise_boom, id="library-raises"),
        pytest.param(lambda: 42, id="result-without-get"),
        pytest.param(lambda: FlakyFacts(FACTS), id="read-fails-midway"),
    ],
)
@pytest.mark.parametrize("processor, brand", [("x86_64", "x86_64"), ("", None)])
def test_failure_leaves_the_brand_alone(host, get_cpu, processor, brand):
    host(get_cpu, processor)
    assert CPUInfo().get_data() == {"brand_raw": brand}


@pytest.mark.parametrize("missing", [None, "", 0])
def test_empty_brand_is_the_processor_text_in_first_place(host, missing):
    facts = {**FACTS, "brand_raw": missing}
    host(lambda: facts, "Intel64 Family 6 Model 158")
    data = CPUInfo().get_data()
    assert list(data) == KEYS
    assert data["brand_raw"] == "Intel64 Family 6 Model 158"


def test_absent_entries_are_null(host):
    host(lambda: {"arch": "ARM_8", "bits": 64}, "")
    assert list(CPUInfo().get_data().items()) == [
        ("brand_raw", None),
        ("arch", "ARM_8"),
        ("bits", 64),
        ("count_logical", None),
        ("hz_advertised", None),
        ("l2_cache_size", None),
    ]


def test_interrupts_and_processor_errors_are_not_caught(host):
    def interrupt():
        raise KeyboardInterrupt

    host(interrupt)
    with pytest.raises(KeyboardInterrupt):
        CPUInfo()
    host(raise_boom)
    cpu.platform.processor = raise_boom
    with pytest.raises(Boom):
        CPUInfo()


def test_copies_and_text_form(host):
    host(lambda: {**FACTS, "brand_raw": "Processor™"})
    info = CPUInfo()
    data = info.get_data()
    data["bits"] = 32
    assert info.get_data()["bits"] == 64 and info.get_data() is not info.get_data()
    assert str(info) == json.dumps(info._info)
    assert str(info).startswith('{"brand_raw": "Processor\\u2122", "arch": "X86_64"')


def test_real_library_on_this_host():
    data = CPUInfo().get_data()
    assert list(data) == KEYS
    json.dumps(data)


def test_class_shape_and_binding():
    import cpuinfo

    assert cpu.get_cpu is cpuinfo.get_cpu_info
    assert CPUInfo.__bases__ == (object,) and CPUInfo.__module__ == "vantrel_core.system.cpu"


def test_import_needs_py_cpuinfo():
    code = (
        "import sys; sys.modules['cpuinfo'] = None\n"
        "try:\n    import vantrel_core.system.cpu\nexcept ImportError:\n    print('refused')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out == "refused\n"
