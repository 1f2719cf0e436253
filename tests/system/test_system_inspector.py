"""Tests of ``SystemInfo``: the mainboard and CPU classes replaced through the
module globals, and loading in a fresh interpreter."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from vantrel_core.system import inspector
from vantrel_core.system.inspector import SystemInfo


class Boom(Exception):
    pass


@pytest.fixture
def records(monkeypatch):
    """Replaces MainboardInfo and CPUInfo by fakes that answer a new record per
    instance; returns the list of what was called, in order."""
    calls = []

    def fake(name, record, fail=False):
        class Fake:
            def __init__(self):
                calls.append(f"{name}()")
                if fail:
                    raise Boom(name)

            def get_data(self):
                calls.append(f"{name}.get_data")
                return dict(record)

        return Fake

    def install(mb=None, cpu=None, failing=None):
        monkeypatch.setattr(inspector, "MainboardInfo", fake("MainboardInfo", mb or {}, failing == "MainboardInfo"))
        monkeypatch.setattr(inspector, "CPUInfo", fake("CPUInfo", cpu or {}, failing == "CPUInfo"))
        return calls

    return install


def test_data_holds_both_records_collected_on_every_call(records):
    mb = {"vendor": "ASUSTeK COMPUTER INC.", "product": "PRIME B550M-A"}
    cpu = {"brand_raw": "AMD Ryzen 7 5800X", "bits": 64}
    calls = records(mb, cpu)
    info = SystemInfo()
    assert calls == []  # making the object collects nothing

    first = info.get_data()
    assert list(first.items()) == [("mb", mb), ("cpu", cpu)]
    assert calls == ["MainboardInfo()", "MainboardInfo.get_data", "CPUInfo()", "CPUInfo.get_data"]

    first["mb"]["vendor"] = "changed"
    first["salt"] = "added by a caller"
    second = info.get_data()
    assert second is not first
    assert second == {"mb": mb, "cpu": cpu}
    assert len(calls) == 8  # both classes made anew


@pytest.mark.parametrize("failing, reached", [
    ("MainboardInfo", ["MainboardInfo()"]),
    ("CPUInfo", ["MainboardInfo()", "MainboardInfo.get_data", "CPUInfo()"]),
])
def test_errors_of_the_record_classes_reach_the_caller(records, failing, reached):
    calls = records(failing=failing)
    with pytest.raises(Boom, match=failing):
        SystemInfo().get_data()
    assert calls == reached


def run(code: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_loading_binds_the_record_classes_and_collects_nothing():
    r = run("""
        import vantrel_core.system.mainboard as mainboard, vantrel_core.system.cpu as cpu
        calls = []
        mainboard.MainboardInfo.__init__ = lambda self: calls.append("mb")
        cpu.CPUInfo.__init__ = lambda self: calls.append("cpu")
        import vantrel_core.system.inspector as m
        assert calls == [], calls
        assert m.MainboardInfo is mainboard.MainboardInfo and m.CPUInfo is cpu.CPUInfo
        print([n for n in vars(m) if not n.startswith("__")])
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == repr(["Any", "Dict", "MainboardInfo", "CPUInfo", "SystemInfo"])


@pytest.mark.parametrize("missing", ["vantrel_core.system.mainboard", "vantrel_core.system.cpu"])
def test_missing_record_module_fails_the_import(missing):
    r = run(f"""
        import sys
        sys.modules[{missing!r}] = None
        try:
            import vantrel_core.system.inspector
        except ImportError as e:
            assert e.name == {missing!r}, e.name
        else:
            raise SystemExit("imported")
    """)
    assert r.returncode == 0, r.stderr
