"""Tests of the display module ``vantrel_core.system.monitors``.

screeninfo's ``get_monitors`` is replaced on the module attribute of that
name; nothing here depends on the machine's screens.
"""

from __future__ import annotations

import json
from types import SimpleNamespace

import pytest
import screeninfo

from vantrel_core.system import monitors
from vantrel_core.system.monitors import MonitorInfo

KEYS = ["index", "name", "width", "height", "x", "y", "is_primary", "physical_width", "physical_height"]


def display(**overrides):
    """A display object with the given attributes replaced; `drop` lists attributes to leave out."""
    attrs = dict(name="HDMI-1", width=1920, height=1080, x=0, y=0, is_primary=True, width_mm=530, height_mm=300)
    for name in overrides.pop("drop", ()):
        del attrs[name]
    attrs.update(overrides)
    return SimpleNamespace(**attrs)


@pytest.fixture
def screens(monkeypatch):
    calls = []

    def install(items):
        def get_monitors():
            calls.append(())
            return iter(items)  # iterated once, like any iterable

        monkeypatch.setattr(monitors, "get_monitors", get_monitors)
        return calls

    return install


def test_records_in_order(screens):
    calls = screens([
        display(),
        screeninfo.Monitor(x=1920, y=-200, width=2560, height=1440, width_mm=None, height_mm=None,
                           name="DP-2", is_primary=False),
    ])
    info = MonitorInfo()
    data = info.get_data()
    assert [list(d) for d in data] == [KEYS, KEYS]
    assert [list(d.values()) for d in data] == [
        [0, "HDMI-1", 1920, 1080, 0, 0, True, 530, 300],
        [1, "DP-2", 2560, 1440, 1920, -200, False, None, None],
    ]
    str(info)
    info.get_data()
    assert len(calls) == 1


def test_names(screens):
    screens([display(name=None), display(name="eDP-1"), display(drop=["name"]), display(drop=["name"])])
    assert [d["name"] for d in MonitorInfo().get_data()] == [None, "eDP-1", "DISPLAY-2", "DISPLAY-3"]


def test_missing_physical_sizes_are_null(screens):
    screens([display(drop=["width_mm", "height_mm"]), display(drop=["height_mm"])])
    data = MonitorInfo().get_data()
    assert [(d["physical_width"], d["physical_height"]) for d in data] == [(None, None), (530, None)]


@pytest.mark.parametrize("missing", ["width", "height", "x", "y", "is_primary"])
def test_missing_plain_attribute_ends_the_construction(screens, missing):
    screens([display(), display(drop=[missing])])
    with pytest.raises(AttributeError, match=missing):
        MonitorInfo()


def test_get_monitors_errors_pass(monkeypatch):
    error = screeninfo.ScreenInfoError("No enumerators available")

    def get_monitors():
        raise error

    monkeypatch.setattr(monitors, "get_monitors", get_monitors)
    with pytest.raises(screeninfo.ScreenInfoError) as info:
        MonitorInfo()
    assert info.value is error


def test_no_displays(screens):
    screens([])
    info = MonitorInfo()
    assert (info.get_data(), str(info)) == ([], "[]")


def test_data_is_a_deep_copy(screens):
    screens([display(name=["nested"]), display()])
    info = MonitorInfo()
    text = str(info)
    data = info.get_data()
    data[0]["name"].append("changed")
    data[1]["width"] = 0
    data.pop()
    assert info.get_data() == json.loads(text)
    assert str(info) == text
    assert info.__dict__ == {"_info": json.loads(text)}


def test_text_form_is_ascii_json(screens):
    screens([display(name="显示器")])
    assert str(MonitorInfo()) == (
        '[{"index": 0, "name": "\\u663e\\u793a\\u5668", "width": 1920, "height": 1080, "x": 0, "y": 0, '
        '"is_primary": true, "physical_width": 530, "physical_height": 300}]'
    )


def test_module_binds_screeninfo_get_monitors():
    assert monitors.get_monitors is screeninfo.get_monitors
