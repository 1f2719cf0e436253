"""Tests of ``MainboardInfo``: recorded tool output through a fake ``_run_cmd``,
the firmware-identity folder through a temporary tree."""

from __future__ import annotations

import copy
import json
import os
import re
import subprocess
import sys
from types import SimpleNamespace

import pytest

from vantrel_core.system import mainboard
from vantrel_core.system.mainboard import MainboardInfo

DMI = "/sys/class/dmi/id"


def on(monkeypatch, system: str) -> None:
    monkeypatch.setattr(mainboard, "platform", SimpleNamespace(system=lambda: system))


class FakeRunner:
    """Answers recorded output per argument vector; anything else is a missing tool."""

    def __init__(self, answers: dict[tuple[str, ...], tuple[int, str, str] | str]):
        self.answers = answers
        self.calls: list[tuple[tuple[str, ...], dict]] = []

    def __call__(self, cmd, **kwargs):
        assert isinstance(cmd, list)
        self.calls.append((tuple(cmd), kwargs))
        answer = self.answers.get(tuple(cmd), (127, "", "not found"))
        return (0, answer, "") if isinstance(answer, str) else answer

    @property
    def commands(self) -> list[tuple[str, ...]]:
        return [cmd for cmd, _ in self.calls]


@pytest.fixture
def runner(monkeypatch):
    def install(answers, system: str):
        on(monkeypatch, system)
        fake = FakeRunner(answers)
        monkeypatch.setattr(mainboard, "_run_cmd", fake)
        return fake

    return install


def record(**kv) -> dict:
    return dict(kv)


# ---- cleaning --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        ("", None),
        (0, None),
        ("  \n\t ", None),
        *[
            (text, None)
            for text in [
                "None", "unknown", "DEFAULT", "String", "To Be Filled", "not provided", "N/A", "na", "n/A",
                "System Manufacturer", "system product name", "  Unknown \n",
            ]
        ],
        ("To be filled by O.E.M.", "To be filled by O.E.M."),
        ("Default string", "Default string"),
        ("N/A N/A", "N/A N/A"),
        ("  ASUSTeK COMPUTER INC.\n", "ASUSTeK COMPUTER INC."),
        ("line one\nline two", "line one\nline two"),
        (1302, "1302"),
    ],
)
def test_clean(value, expected):
    assert MainboardInfo._clean(None, value) == expected


def test_placeholder_pattern_is_compiled_ignoring_case():
    assert isinstance(mainboard._PLACEHOLDER_RE, re.Pattern)
    assert mainboard._PLACEHOLDER_RE.flags & re.I


def test_get_info_drops_values_that_clean_to_nothing_without_rewriting_the_rest(monkeypatch):
    on(monkeypatch, "Linux")

    class Board(MainboardInfo):
        def _mb_linux(self):
            return {"vendor": "  ASUS ", "product": "N/A", "version": None, "serial": "x"}

    assert Board().get_data() == {"vendor": "  ASUS ", "serial": "x"}


# ---- Linux -----------------------------------------------------------------------------


@pytest.fixture
def dmi(tmp_path, monkeypatch):
    """A temporary tree standing in for /sys/class/dmi/id, on a Linux host."""
    root = tmp_path / "dmi"
    root.mkdir()
    real = os.path
    asked: list[str] = []

    def redirect(p: str) -> str:
        return str(root) + p[len(DMI):] if p.startswith(DMI) else p

    def isdir(p):
        asked.append(p)
        return real.isdir(redirect(p))

    fake_os = SimpleNamespace(path=SimpleNamespace(isdir=isdir, join=lambda a, *rest: real.join(redirect(a), *rest)))
    monkeypatch.setattr(mainboard, "os", fake_os)
    on(monkeypatch, "Linux")

    def write(**files: str | bytes) -> None:
        for name, content in files.items():
            (root / name).write_bytes(content if isinstance(content, bytes) else content.encode())

    write.root = root
    write.asked = asked
    return write


FULL_DMI = {
    "board_vendor": "ASUSTeK COMPUTER INC.\n",
    "board_name": "PRIME Z390-A\n",
    "board_version": "Rev X.0x\n",
    "board_serial": "190436779200297\n",
    "sys_vendor": "System manufacturer\n",
    "product_name": "System Product Name\n",
    "bios_version": "1302\n",
    "bios_date": "04/17/2019\n",
    "chassis_serial": "Default string\n",
}


def test_linux_record_in_order(dmi):
    dmi(**FULL_DMI)
    info = MainboardInfo()
    assert list(info.get_data().items()) == [
        ("vendor", "ASUSTeK COMPUTER INC."),
        ("product", "PRIME Z390-A"),
        ("version", "Rev X.0x"),
        ("serial", "190436779200297"),
        ("bios_version", "1302"),
        ("bios_date", "04/17/2019"),
        ("chassis_serial", "Default string"),
    ]
    assert dmi.asked == [DMI]


@pytest.mark.parametrize(
    "board_vendor",
    [
        pytest.param("   \n", id="blank"),
        pytest.param("To Be Filled\n", id="placeholder"),
        pytest.param(b"\xffASUS\n", id="not-utf-8"),
    ],
)
def test_linux_unusable_file_leaves_its_key_out(dmi, board_vendor):
    dmi(**{**FULL_DMI, "board_vendor": board_vendor})
    data = MainboardInfo().get_data()
    assert "vendor" not in data and data["product"] == "PRIME Z390-A"


def test_linux_unreadable_and_missing_files(dmi, monkeypatch):
    files = dict(FULL_DMI)
    del files["board_version"]
    dmi(**files)
    real_open = open

    def guarded_open(path, *args, **kwargs):
        if str(path).endswith("board_serial"):
            raise PermissionError(13, "Permission denied", str(path))
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(mainboard, "open", guarded_open, raising=False)
    data = MainboardInfo().get_data()
    assert "serial" not in data and "version" not in data
    assert data["vendor"] == "ASUSTeK COMPUTER INC." and data["bios_date"] == "04/17/2019"


def test_linux_whole_content_is_the_value(dmi):
    dmi(board_name="first line\r\nsecond line\n\n")
    assert MainboardInfo().get_data() == {"product": "first line\nsecond line"}


def test_linux_without_the_folder(dmi):
    dmi.root.rmdir()
    assert MainboardInfo().get_data() == {}
    dmi.root.write_text("not a folder")
    assert MainboardInfo().get_data() == {}


# ---- Windows ---------------------------------------------------------------------------

BASEBOARD = ("wmic", "baseboard", "get", "Manufacturer,Product,Version,SerialNumber", "/format:list")
BIOS = ("wmic", "bios", "get", "SMBIOSBIOSVersion,ReleaseDate", "/format:list")
CSPRODUCT = ("wmic", "csproduct", "get", "UUID", "/format:list")

WMIC_BASEBOARD = (
    "\r\r\n\r\r\nManufacturer=ASUSTeK COMPUTER INC.\r\r\nProduct=PRIME Z390-A\r\r\n"
    "SerialNumber=190436779200297\r\r\nVersion=Rev X.0x\r\r\n\r\r\n\r\r\n"
)
WMIC_BIOS = "\r\r\n\r\r\nReleaseDate=20190417000000.000000+000\r\r\nSMBIOSBIOSVersion=1302\r\r\n\r\r\n\r\r\n"
WMIC_CSPRODUCT = "\r\r\n\r\r\nUUID=03000200-0400-0500-0006-000700080009\r\r\n\r\r\n\r\r\n"


def test_windows_record_in_order(runner):
    fake = runner({BASEBOARD: WMIC_BASEBOARD, BIOS: WMIC_BIOS, CSPRODUCT: WMIC_CSPRODUCT}, "Windows")
    info = MainboardInfo()
    assert list(info.get_data().items()) == [
        ("vendor", "ASUSTeK COMPUTER INC."),
        ("product", "PRIME Z390-A"),
        ("version", "Rev X.0x"),
        ("serial", "190436779200297"),
        ("bios_version", "1302"),
        ("bios_release_date_raw", "20190417000000.000000+000"),
        ("system_uuid", "03000200-0400-0500-0006-000700080009"),
    ]
    assert fake.calls == [(BASEBOARD, {}), (BIOS, {}), (CSPRODUCT, {})]


@pytest.mark.parametrize(
    "answers, expected",
    [
        pytest.param(
            {BASEBOARD: "  MANUFACTURER   = Gigabyte\nProduct=\nVersion=x=1\nSerialNumber=None\nstray line\n"},
            {"vendor": "Gigabyte", "version": "x=1"},
            id="names-trimmed-lowered-values-cleaned",
        ),
        pytest.param(
            {BASEBOARD: "Product=A\nProduct=B\n"}, {"product": "B"}, id="later-line-wins"
        ),
        pytest.param(
            {CSPRODUCT: "\r\r\n  uuid=\r\r\nUUID=03000200-0400-0500-0006-000700080009\r\r\n"},
            {},
            id="first-uuid-line-decides",
        ),
        pytest.param(
            {BASEBOARD: (1, WMIC_BASEBOARD, ""), BIOS: (0, "", ""), CSPRODUCT: WMIC_CSPRODUCT},
            {"system_uuid": "03000200-0400-0500-0006-000700080009"},
            id="runs-that-do-not-count",
        ),
        pytest.param({}, {}, id="all-queries-fail"),
    ],
)
def test_windows_cases(runner, answers, expected):
    runner(answers, "Windows")
    assert MainboardInfo().get_data() == expected


def test_windows_record_has_no_bios_date(runner):
    runner({BIOS: WMIC_BIOS}, "Windows")
    assert MainboardInfo().get_data() == {"bios_version": "1302", "bios_release_date_raw": "20190417000000.000000+000"}


# ---- macOS -----------------------------------------------------------------------------

HW_JSON = ("system_profiler", "SPHardwareDataType", "-json")
HW_TEXT = ("system_profiler", "SPHardwareDataType")
IOREG = ("ioreg", "-rd1", "-c", "IOPlatformExpertDevice")

JSON_APPLE_SILICON = json.dumps(
    {
        "SPHardwareDataType": [
            {
                "_name": "hardware_overview",
                "boot_rom_version": "10151.41.12",
                "chip_type": "Apple M2 Pro",
                "machine_model": "Mac14,10",
                "machine_name": "MacBook Pro",
                "model_number": "MPHE3LL/A",
                "physical_memory": "16 GB",
                "platform_UUID": "6F1A1C4E-2B7D-5E6F-8A9B-0C1D2E3F4A5B",
                "serial_number": "X7Q2M4N9PL",
            }
        ]
    },
    indent=2,
)
JSON_INTEL = json.dumps(
    {
        "SPHardwareDataType": [
            {
                "cpu_type": "Quad-Core Intel Core i7",
                "chip_type": "",
                "hw_model": "MacBookPro15,2",
                "serial_number_system": "C02XK0XXJHD3",
            }
        ]
    }
)
TEXT_REPORT = """Hardware:

    Hardware Overview:

      Model Name: MacBook Pro
      Model Identifier: MacBookPro15,2
      Processor Name: Quad-Core Intel Core i7
      Processor Speed: 2.7 GHz
      Serial Number (system): C02XK0XXJHD3
      Hardware UUID: 5A3B9C1D-0E2F-4A6B-8C7D-9E0F1A2B3C4D
"""
IOREG_OUT = """+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000221, registered, matched, active, busy 0 (1453 ms), retain 36>
    {
      "IOPlatformSerialNumber" = "X7Q2M4N9PL"
      "IOPlatformUUID" = "6F1A1C4E-2B7D-5E6F-8A9B-0C1D2E3F4A5B"
      "model" = <"Mac14,10">
    }
"""
UUID = "6F1A1C4E-2B7D-5E6F-8A9B-0C1D2E3F4A5B"


def test_macos_json_report_and_uuid(runner):
    fake = runner({HW_JSON: JSON_APPLE_SILICON, IOREG: IOREG_OUT}, "Darwin")
    assert list(MainboardInfo().get_data().items()) == [
        ("model_identifier", "Mac14,10"),
        ("serial", "X7Q2M4N9PL"),
        ("chip", "Apple M2 Pro"),
        ("system_uuid", UUID),
    ]
    assert fake.calls == [(HW_JSON, {"timeout": 8}), (IOREG, {})]


def test_macos_json_second_members(runner):
    runner({HW_JSON: JSON_INTEL}, "Darwin")
    assert MainboardInfo().get_data() == {
        "model_identifier": "MacBookPro15,2",
        "serial": "C02XK0XXJHD3",
        "chip": "Quad-Core Intel Core i7",
    }


def test_macos_json_without_the_member_skips_the_text_report(runner):
    fake = runner({HW_JSON: '{"other": []}', HW_TEXT: TEXT_REPORT, IOREG: IOREG_OUT}, "Darwin")
    assert MainboardInfo().get_data() == {"system_uuid": UUID}
    assert HW_TEXT not in fake.commands


@pytest.mark.parametrize(
    "json_answer",
    [
        pytest.param("{not json", id="unparsable"),
        pytest.param('{"SPHardwareDataType": []}', id="empty-list"),
        pytest.param('["a list"]', id="no-get"),
        pytest.param((1, JSON_APPLE_SILICON, ""), id="failed-run"),
    ],
)
def test_macos_text_report_when_the_json_step_gives_nothing(runner, json_answer):
    fake = runner({HW_JSON: json_answer, HW_TEXT: TEXT_REPORT}, "Darwin")
    assert list(MainboardInfo().get_data().items()) == [
        ("model_identifier", "MacBookPro15,2"),
        ("chip", "Quad-Core Intel Core i7"),
        ("serial", "C02XK0XXJHD3"),
    ]
    assert fake.calls[:2] == [(HW_JSON, {"timeout": 8}), (HW_TEXT, {"timeout": 8})]


@pytest.mark.parametrize(
    "lines, expected",
    [
        pytest.param(
            ["Serial Number (system): AAA", "Chip: Apple M1"],
            [("serial", "AAA"), ("chip", "Apple M1")],
            id="serial-first",
        ),
        pytest.param(
            ["Chip: Apple M1", "Serial Number (system): AAA"],
            [("chip", "Apple M1"), ("serial", "AAA")],
            id="chip-first",
        ),
        pytest.param(
            ["Model Identifier: Mac1,1", "Model Identifier: Not Provided"], [], id="later-null-model-replaces"
        ),
        # A serial line without a colon used to raise IndexError and lose the whole record.
        pytest.param(
            ["Model Identifier: Mac1,1", "Serial Number", "Chip: Apple M1"],
            [("model_identifier", "Mac1,1"), ("chip", "Apple M1")],
            id="serial-line-without-colon",
        ),
        # A later empty serial line used to remove the serial already found.
        pytest.param(
            ["Serial Number (system): AAA", "Serial Number (processor tray): ", "Chip: Apple M1"],
            [("serial", "AAA"), ("chip", "Apple M1")],
            id="later-null-serial-keeps-the-first",
        ),
        pytest.param(
            ["Serial Number (system): N/A", "Serial Number (processor tray): BBB"],
            [("serial", "BBB")],
            id="later-serial-fills-a-null-one",
        ),
        pytest.param(
            ["Serial Number (system): AAA", "Serial Number (processor tray): BBB"],
            [("serial", "BBB")],
            id="later-serial-replaces",
        ),
    ],
)
def test_macos_text_report_lines(runner, lines, expected):
    text = "Hardware:\n\n    Hardware Overview:\n\n" + "".join(f"      {line}\n" for line in lines)
    runner({HW_TEXT: text}, "Darwin")
    assert list(MainboardInfo().get_data().items()) == expected


@pytest.mark.parametrize(
    "ioreg, expected",
    [
        pytest.param(f'"IOPlatformUUID"  =  "{UUID}"', {}, id="two-spaces"),
        pytest.param(f'"IOPlatformUUID"\t=\t"{UUID}"', {"system_uuid": UUID}, id="tabs"),
        pytest.param('"IOPlatformUUID" = "unknown"', {}, id="placeholder"),
    ],
)
def test_macos_ioreg_pattern(runner, ioreg, expected):
    runner({IOREG: ioreg}, "Darwin")
    assert MainboardInfo().get_data() == expected


# ---- other systems, object shape, errors -----------------------------------------------


def test_other_system_runs_nothing(runner):
    fake = runner({}, "FreeBSD")
    info = MainboardInfo()
    assert info.get_data() == {} and str(info) == "{}" and fake.calls == []


def test_copies_and_text_form(runner):
    runner({BASEBOARD: "Manufacturer=技嘉 GIGABYTE\nProduct=B650\n"}, "Windows")
    info = MainboardInfo()
    data = info.get_data()
    data["vendor"] = "changed"
    assert info.get_data()["vendor"] == "技嘉 GIGABYTE"
    assert str(info) == '{"vendor": "\\u6280\\u5609 GIGABYTE", "product": "B650"}'
    assert info._info is not info.get_data() and vars(info) == {"_info": info.get_data()}


def test_class_shape():
    assert MainboardInfo.__bases__ == (object,)
    assert MainboardInfo.__module__ == "vantrel_core.system.mainboard"
    assert MainboardInfo._clean.__qualname__ == "MainboardInfo._clean"


@pytest.mark.parametrize(
    "break_it",
    [
        pytest.param(lambda mp: mp.setattr(mainboard, "_run_cmd", lambda *a, **k: 1 / 0), id="runner-raises"),
        pytest.param(lambda mp: mp.setattr(mainboard, "_run_cmd", lambda *a, **k: (0, "x")), id="two-items"),
        pytest.param(
            lambda mp: mp.setattr(mainboard, "platform", SimpleNamespace(system=lambda: 1 / 0)),
            id="platform-raises",
        ),
    ],
)
def test_errors_leave_the_constructor(monkeypatch, break_it):
    on(monkeypatch, "Windows")
    break_it(monkeypatch)
    with pytest.raises((ZeroDivisionError, ValueError)):
        MainboardInfo()


def test_import_needs_the_command_runner():
    code = (
        "import sys; sys.modules['vantrel_core.system.common'] = None\n"
        "try:\n    import vantrel_core.system.mainboard\nexcept ImportError:\n    print('refused')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out == "refused\n"
