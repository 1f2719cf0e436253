"""Tests of the operating-system facts ``vantrel_core.utils.environment.system.platdesc``.

The module globals ``platform`` and ``locale`` are replaced by recording
stubs; the real modules are used only where a test is about them.
"""

from __future__ import annotations

import itertools
import locale
import subprocess
import sys
import warnings
from types import SimpleNamespace

import pytest

from vantrel_core.utils.environment.system import platdesc
from vantrel_core.utils.environment.system.platdesc import PlatDesc

KEYS = ["system", "version", "release", "architecture", "machine", "processor", "language", "encoding"]
MODULE = "vantrel_core.utils.environment.system.platdesc"


class Host:
    """Stub platform and locale modules that record their calls in one list."""

    def __init__(self, processor="Intel64 Family 6", uname_processor="x86_64", pair=("zh_CN", "cp936"),
                 deprecated=True):
        self.calls = []
        machines = itertools.cycle(["AMD64", "AMD64-again"])
        self.platform = SimpleNamespace(
            system=self._rec("system", "Windows"),
            version=self._rec("version", "10.0.22631"),
            release=self._rec("release", "11"),
            machine=lambda: self._log("machine", next(machines)),
            processor=self._rec("processor", processor),
            uname=self._rec("uname", SimpleNamespace(processor=uname_processor)),
        )
        self.locale = SimpleNamespace(
            getlocale=self._rec("getlocale", ("de_DE", "ISO8859-1")),
            getencoding=self._rec("getencoding", "UTF-8"),
        )
        if deprecated:
            def getdefaultlocale():
                warnings.warn("getdefaultlocale is deprecated", DeprecationWarning, stacklevel=2)
                return self._log("getdefaultlocale", pair)

            self.locale.getdefaultlocale = getdefaultlocale

    def _log(self, name, value):
        self.calls.append(name)
        return value

    def _rec(self, name, value):
        return lambda: self._log(name, value)


@pytest.fixture
def host(monkeypatch):
    def install(**kw):
        h = Host(**kw)
        monkeypatch.setattr(platdesc, "platform", h.platform)
        monkeypatch.setattr(platdesc, "locale", h.locale)
        return h

    return install


PLATFORM_CALLS = ["system", "version", "release", "machine", "machine", "processor"]


@pytest.mark.parametrize(
    "processor, uname_processor, expected, calls",
    [
        ("Intel64 Family 6", "unused", "Intel64 Family 6", PLATFORM_CALLS),
        ("", "x86_64", "x86_64", [*PLATFORM_CALLS, "uname"]),
        ("", "", "", [*PLATFORM_CALLS, "uname"]),
        (None, "arm", "arm", [*PLATFORM_CALLS, "uname"]),
    ],
)
def test_record_and_call_order(host, processor, uname_processor, expected, calls):
    h = host(processor=processor, uname_processor=uname_processor)
    record = PlatDesc.get_platdesc()
    assert list(record.items()) == [
        ("system", "Windows"),
        ("version", "10.0.22631"),
        ("release", "11"),
        ("architecture", "AMD64"),
        ("machine", "AMD64-again"),
        ("processor", expected),
        ("language", "zh_CN"),
        ("encoding", "cp936"),
    ]
    assert h.calls == [*calls, "getdefaultlocale"]


@pytest.mark.parametrize("pair", [(None, None), ("en_US", None), (None, "UTF-8")])
def test_null_locale_items_stay_null(host, pair):
    host(pair=pair)
    record = PlatDesc.get_platdesc()
    assert (record["language"], record["encoding"]) == pair


def test_deprecation_warning_never_reaches_the_caller(host):
    host()
    before = list(warnings.filters)
    for action in ("always", "error"):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter(action)
            assert PlatDesc.get_platdesc()["language"] == "zh_CN"
        assert caught == []
    assert warnings.filters == before


def test_other_warnings_still_reach_the_caller(host):
    h = host()

    def getdefaultlocale():
        warnings.warn("something else", UserWarning)
        return ("en_US", "UTF-8")

    h.locale.getdefaultlocale = getdefaultlocale
    with pytest.warns(UserWarning, match="something else"):
        PlatDesc.get_platdesc()


def test_without_getdefaultlocale(host):
    h = host(deprecated=False)
    record = PlatDesc.get_platdesc()
    assert (record["language"], record["encoding"]) == ("de_DE", "UTF-8")
    assert h.calls[-2:] == ["getlocale", "getencoding"]


def test_real_locale_without_getdefaultlocale(monkeypatch):
    monkeypatch.delattr(locale, "getdefaultlocale", raising=False)
    record = PlatDesc.get_platdesc()
    assert (record["language"], record["encoding"]) == (locale.getlocale()[0], locale.getencoding())


def test_real_host_under_deprecation_errors():
    code = (
        "from vantrel_core.utils.environment.system.platdesc import PlatDesc; "
        "import locale, platform; r = PlatDesc.get_platdesc(); "
        "assert r['architecture'] == r['machine'] == platform.machine(); "
        "assert r['system'] == platform.system(); print(list(r))"
    )
    r = subprocess.run([sys.executable, "-W", "error::DeprecationWarning", "-c", code],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == repr(KEYS)


def test_every_call_builds_a_new_record(host):
    host()
    first = PlatDesc.get_platdesc()
    first["system"] = "changed"
    second = PlatDesc.get_platdesc()
    assert second["system"] == "Windows" and second is not first


@pytest.mark.parametrize("failing", ["system", "processor", "uname", "getdefaultlocale"])
def test_errors_pass(host, failing):
    h = host(processor="")
    error = OSError("no answer")

    def boom():
        raise error

    target = h.locale if failing == "getdefaultlocale" else h.platform
    setattr(target, failing, boom)
    with pytest.raises(OSError) as info:
        PlatDesc.get_platdesc()
    assert info.value is error


def test_static_and_alone():
    assert isinstance(PlatDesc.__dict__["get_platdesc"], staticmethod)
    assert PlatDesc.__bases__ == (object,)


def test_self_test_prints_the_record(host, capsys):
    host(pair=(None, "UTF-8"))
    assert platdesc._main([]) == 0
    assert capsys.readouterr().out == (
        "system:\tWindows\nversion:\t10.0.22631\nrelease:\t11\narchitecture:\tAMD64\n"
        "machine:\tAMD64-again\nprocessor:\tIntel64 Family 6\nlanguage:\tNone\nencoding:\tUTF-8\n"
    )


def test_self_test_takes_no_arguments(host, capsys):
    h = host()
    assert platdesc._main(["extra"]) == 2
    assert "usage" in capsys.readouterr().err
    assert h.calls == []


def test_self_test_through_the_launcher():
    r = subprocess.run([sys.executable, "-W", "error::DeprecationWarning", "-m", "vantrel_core", "platdesc"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert [line.partition(":\t")[0] for line in lines] == KEYS
    assert all(":\t" in line for line in lines)
