"""Tests of the network-adapter module ``vantrel_core.system.linkroster``.

psutil is replaced by a stub on the module attribute ``psutil``; nothing here
reads the machine's own interfaces.
"""

from __future__ import annotations

import enum
import inspect
import json
import socket
from collections import namedtuple
from types import SimpleNamespace

import pytest

from vantrel_core.system import linkroster
from vantrel_core.system.linkroster import LinkRosterInfo

Addr = namedtuple("Addr", "family address")
Stat = namedtuple("Stat", "isup speed mtu")


class Family(enum.IntEnum):
    LINK = 9999


class TextFamily:
    """A family known only by its text form, as enum members printed before 3.11."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class NamedFamily:
    """A family known only by its `name` attribute."""

    def __init__(self, name):
        self.name = name

    def __str__(self):
        return "?"


def link(mac):
    return Addr(Family.LINK, mac)


def ip4(address):
    return Addr(socket.AF_INET, address)


def ip6(address):
    return Addr(socket.AF_INET6, address)


def up(speed=1000, mtu=1500):
    return Stat(True, speed, mtu)


class FakePsutil:
    def __init__(self, addrs, stats, af_link=Family.LINK):
        self.calls = []
        self._addrs = addrs
        self._stats = stats
        if af_link is not None:
            self.AF_LINK = af_link

    def net_if_addrs(self):
        self.calls.append("net_if_addrs")
        return self._addrs

    def net_if_stats(self):
        self.calls.append("net_if_stats")
        return self._stats


@pytest.fixture
def use_psutil(monkeypatch):
    def install(addrs, stats=None, **kw):
        fake = FakePsutil(addrs, stats, **kw)
        monkeypatch.setattr(linkroster, "psutil", fake)
        return fake

    return install


@pytest.fixture
def roster(use_psutil):
    """An instance over no interfaces, for the helper methods."""
    use_psutil({})
    return LinkRosterInfo()


def names(data):
    return [e["name"] for e in data]


# ---- the helpers ------------------------------------------------------------------

@pytest.mark.parametrize(
    "mac, expected",
    [
        ("aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF"),
        ("  aa:bb:cc:dd:ee:ff \n", "AA:BB:CC:DD:EE:FF"),
        ("Aa:bB-cc:DD-ee:ff", "AA:BB:CC:DD:EE:FF"),
        (None, None),
        ("", None),
        ("GG:BB:CC:DD:EE:FF", None),
        ("aa:bb:cc:dd:ee:ff:00:11", None),  # EUI-64
        ("0:1:2:3:4:5", None),
        ("aabbccddeeff", None),
        ("aa:bb:cc:dd:ee:", None),
        # groups that int(x, 16) takes although they are not two hex digits
        ("aa: b:cc:dd:ee:ff", "AA: B:CC:DD:EE:FF"),
        ("+a:bb:cc:dd:ee:+f", "+A:BB:CC:DD:EE:+F"),
        # an outer space is stripped away, leaving a one-character group
        (" a:bb:cc:dd:ee:ff", None),
        ("aa:bb:cc:dd:ee:f ", None),
    ],
)
def test_norm_mac(roster, mac, expected):
    assert roster._norm_mac(mac) == expected


def test_norm_mac_expects_text(roster):
    with pytest.raises(AttributeError):
        roster._norm_mac(0x0A0B0C0D0E0F)


@pytest.mark.parametrize(
    "mac, is_laa, is_multicast",
    [
        ("02:00:00:00:00:01", True, False),
        ("01:00:5E:00:00:01", False, True),
        ("03:00:00:00:00:01", True, True),
        ("00:00:00:00:00:00", False, False),
        ("AA:BB:CC:DD:EE:FF", True, False),
        ("0F", True, True),
        (None, False, False),
        ("ZZ:00:00:00:00:00", False, False),
    ],
)
def test_mac_flags(roster, mac, is_laa, is_multicast):
    flags = roster._mac_flags(mac)
    assert list(flags.items()) == [("is_laa", is_laa), ("is_multicast", is_multicast)]
    assert roster._mac_flags(mac) is not flags


@pytest.mark.parametrize(
    "name, desc, expected",
    [
        ("docker0", None, True),
        ("br-1a2b3c", None, True),
        ("virbr0", None, True),
        ("vmnet8", None, True),
        ("vboxnet0", None, True),
        ("tailscale0", None, True),
        ("zt7nnig26", None, False),
        ("ZeroTier One", None, True),
        ("utun3", None, True),
        ("tap0", None, True),
        ("tun0", None, True),
        ("vEthernet (WSL)", None, True),
        ("Loopback Pseudo-Interface 1", None, True),
        ("Wi-Fi", None, False),
        ("Microsoft Wi-Fi Direct Virtual Adapter", None, True),
        ("eth0", None, False),
        ("eth0", "Hyper-V Virtual Ethernet Adapter", True),
        ("eth0", "Intel(R) Ethernet", False),
        ("enp0s31f6-bridge", "", False),
        (None, None, False),
        ("", "hyperv switch", True),
    ],
)
def test_looks_virtual(roster, name, desc, expected):
    assert roster._looks_virtual(name, desc) is expected


# ---- enumeration ------------------------------------------------------------------

UAA = "00:1B:21:00:00:%02X"  # universally administered unicast

# One host of every kind that the filters tell apart, in enumeration order.
ROSTER_ADDRS = {
    "lo": [link("00:00:00:00:00:00"), ip4("127.0.0.1"), ip6("::1")],
    "eth0": [link("00-1b-21-00-00-01"), ip4("192.168.1.2")],
    "eth1": [link("  00:1b:21:00:00:02  ")],
    "docker0": [link("02:42:ac:11:00:01"), ip4("172.17.0.1")],
    "wlan0": [link(UAA % 3), ip6("fe80::1%wlan0")],
    "nostat0": [link(UAA % 4)],
    "dup0": [link("00:1b:21:00:00:01")],
    "bad0": [link("GG:BB:CC:00:00:05")],
    "zero0": [link("00:00:00:00:00:00")],
    "iponly0": [ip4("10.0.0.1")],
}
ROSTER_STATS = {
    "lo": up(speed=0, mtu=65536),
    "eth0": up(1000),
    "eth1": up(100),
    "docker0": up(None),
    "wlan0": Stat(False, 0, 1500),
    "dup0": up(10),
    "bad0": up(),
    "zero0": up(0),
    "iponly0": up(),
}


@pytest.mark.parametrize(
    "flags, expected",
    [
        ({}, ["eth0", "eth1"]),
        ({"only_up": False}, ["eth0", "eth1", "wlan0", "nostat0"]),
        ({"include_virtual": True}, ["eth0", "eth1", "docker0"]),
        # lo and zero0 share the all-zero MAC and rank alike: lo came first
        ({"include_loopback": True}, ["eth0", "eth1", "lo"]),
        ({"require_ip": True}, ["eth0"]),
        ({"require_ip": True, "only_up": False}, ["eth0", "wlan0"]),
        (
            {"include_virtual": True, "include_loopback": True, "only_up": False},
            ["eth0", "eth1", "lo", "wlan0", "nostat0", "docker0"],
        ),
        # flags count by their truth value
        ({"only_up": 0, "require_ip": "yes"}, ["eth0", "wlan0"]),
    ],
)
def test_filters(use_psutil, flags, expected):
    use_psutil(ROSTER_ADDRS, ROSTER_STATS)
    assert names(LinkRosterInfo(**flags).get_data()) == expected


def test_entries(use_psutil):
    use_psutil(ROSTER_ADDRS, ROSTER_STATS)
    data = LinkRosterInfo(include_loopback=True, only_up=False).get_data()
    by_name = {e["name"]: e for e in data}
    assert list(by_name["eth0"].items()) == [
        ("name", "eth0"),
        ("mac", "00:1B:21:00:00:01"),
        ("is_up", True),
        ("has_ip", True),
        ("is_loopback", False),
        ("is_virtual", False),
        ("speed", 1000),
        ("mtu", 1500),
        ("desc", None),
        ("flags", {"is_laa": False, "is_multicast": False}),
    ]
    lo = by_name["lo"]
    assert (lo["is_loopback"], lo["is_virtual"], lo["has_ip"], lo["speed"], lo["mtu"]) == (True, False, False, 0, 65536)
    assert lo["flags"] == {"is_laa": False, "is_multicast": False}
    nostat = by_name["nostat0"]
    assert (nostat["is_up"], nostat["speed"], nostat["mtu"]) == (False, None, None)
    assert by_name["wlan0"]["is_up"] is False


def test_all_zero_mac_outside_loopback_keeps_its_name_flag(use_psutil):
    use_psutil({"eth9": [link("00-00-00-00-00-00")]}, {"eth9": up()})
    assert LinkRosterInfo().get_data() == []
    [entry] = LinkRosterInfo(include_loopback=True).get_data()
    assert (entry["mac"], entry["is_loopback"]) == ("00:00:00:00:00:00", False)


@pytest.mark.parametrize("name", ["lo", "LO", "lo0", "Lo0"])
def test_loopback_names(use_psutil, name):
    use_psutil({name: [link(UAA % 1)]}, {name: up()})
    assert LinkRosterInfo().get_data() == []
    assert LinkRosterInfo(include_loopback=True).get_data()[0]["is_loopback"] is True


@pytest.mark.parametrize(
    "addresses, expected",
    [
        ([link(UAA % 1), link("")], None),
        ([link(""), link(UAA % 1)], UAA % 1),
        ([link(UAA % 1), link("GG:00:00:00:00:00")], None),
        ([link(UAA % 1), ip4("10.0.0.1"), link(UAA % 2)], UAA % 2),
        ([link(None)], None),
        ([ip4("10.0.0.1"), ip6("2001:db8::1")], None),
    ],
)
def test_last_link_layer_address_decides(use_psutil, addresses, expected):
    use_psutil({"eth0": addresses}, {"eth0": up()})
    macs = [e["mac"] for e in LinkRosterInfo(include_loopback=True, include_virtual=True, only_up=False).get_data()]
    assert macs == ([] if expected is None else [expected])


@pytest.mark.parametrize(
    "addresses, has_ip",
    [
        ([ip4("127.0.0.1"), ip6("::1")], False),
        ([ip4("127.0.0.2")], True),
        ([ip6("fe80::1%eth0")], True),
        ([ip6("::1%lo")], False),
        ([ip6("%eth0")], False),
        ([ip4(None)], False),
        ([ip4("")], False),
        ([Addr(TextFamily("AddressFamily.AF_INET"), "10.1.1.1")], True),
        ([Addr(TextFamily("AddressFamily.AF_INET6"), "2001:db8::1")], True),
        ([Addr(TextFamily("AddressFamily.AF_UNIX"), "10.1.1.1")], False),
        ([Addr(NamedFamily("AF_INET"), "10.1.1.1")], True),
        ([Addr(NamedFamily("AF_INET6"), "2001:db8::1")], True),
        ([Addr(NamedFamily("AF_PACKET"), "10.1.1.1")], False),
        ([Addr(7, "10.1.1.1")], False),
        ([ip4("127.0.0.1"), ip4("10.0.0.1"), ip4("127.0.0.1")], True),
    ],
)
def test_ip_addresses_by_name_and_text_form(use_psutil, addresses, has_ip):
    use_psutil({"eth0": [link(UAA % 1), *addresses]}, {"eth0": up()})
    [entry] = LinkRosterInfo().get_data()
    assert entry["has_ip"] is has_ip
    assert names(LinkRosterInfo(require_ip=True).get_data()) == (["eth0"] if has_ip else [])


def test_ranking(use_psutil):
    addrs = {
        "a": [link(UAA % 1)],
        "b": [link(UAA % 2)],
        "c": [link("06:00:00:00:00:03")],  # locally administered
        "d": [link(UAA % 4)],
        "e": [link(UAA % 5)],
        "f": [link(UAA % 6)],
        "veth1": [link(UAA % 7)],
        "g": [link("01:00:00:00:00:08")],  # multicast
        "h": [link("03:00:00:00:00:09")],  # both bits
    }
    stats = {
        "a": up(100),
        "b": up(1000),
        "c": up(10000),
        "d": up(None),
        "e": up(0),
        "f": up(5000.0),  # not an integer: ranks like 0
        "veth1": up(0),
        "g": up(0),
        "h": up(40000),
    }
    use_psutil(addrs, stats)
    assert names(LinkRosterInfo(include_virtual=True).get_data()) == ["b", "a", "d", "e", "f", "veth1", "c", "g", "h"]


@pytest.mark.parametrize(
    "first_speed, second_speed, survivor",
    [(10, 1000, "second"), (1000, 10, "first"), (100, 100, "first"), (None, 0, "first")],
)
def test_duplicate_macs_keep_the_best_ranked(use_psutil, first_speed, second_speed, survivor):
    use_psutil(
        {"first": [link(UAA % 1)], "other": [link(UAA % 2)], "second": [link(UAA % 1)]},
        {"first": up(first_speed), "other": up(500), "second": up(second_speed)},
    )
    data = LinkRosterInfo().get_data()
    assert sorted(names(data)) == sorted([survivor, "other"])


def test_no_interfaces(use_psutil):
    fake = use_psutil({})
    info = LinkRosterInfo()
    assert (info.get_data(), str(info)) == ([], "[]")
    assert fake.calls == ["net_if_addrs", "net_if_stats"]


def test_false_answers_count_as_empty(use_psutil):
    use_psutil(None, None)
    assert LinkRosterInfo().get_data() == []
    use_psutil({"eth0": [link(UAA % 1)]}, None)
    assert [(e["name"], e["is_up"], e["speed"]) for e in LinkRosterInfo(only_up=False).get_data()] == [
        ("eth0", False, None)
    ]


def test_status_records_are_read_through_get(use_psutil):
    class GetOnly:
        def get(self, name):
            return {"eth0": SimpleNamespace(isup=1)}.get(name)

    use_psutil({"eth0": [link(UAA % 1)], "eth1": [link(UAA % 2)]}, GetOnly())
    data = LinkRosterInfo(only_up=False).get_data()
    assert [(e["name"], e["is_up"], e["speed"], e["mtu"]) for e in data] == [
        ("eth0", True, None, None),
        ("eth1", False, None, None),
    ]


def test_without_af_link_no_address_is_link_layer(use_psutil):
    use_psutil(ROSTER_ADDRS, ROSTER_STATS, af_link=None)
    assert LinkRosterInfo(include_virtual=True, include_loopback=True, only_up=False).get_data() == []


def test_psutil_is_read_once_per_enumeration(use_psutil):
    fake = use_psutil(ROSTER_ADDRS, ROSTER_STATS)
    info = LinkRosterInfo()
    info.get_data()
    str(info)
    assert fake.calls == ["net_if_addrs", "net_if_stats"]
    assert info._get_mac_addresses(only_up=False) == LinkRosterInfo(only_up=False).get_data()
    assert fake.calls == ["net_if_addrs", "net_if_stats"] * 3


@pytest.mark.parametrize("failing", ["net_if_addrs", "net_if_stats"])
def test_psutil_errors_pass(use_psutil, failing):
    fake = use_psutil(ROSTER_ADDRS, ROSTER_STATS)
    error = RuntimeError("permission denied")

    def boom():
        raise error

    setattr(fake, failing, boom)
    with pytest.raises(RuntimeError) as info:
        LinkRosterInfo()
    assert info.value is error


def test_a_broken_address_record_ends_the_construction(use_psutil):
    use_psutil({"eth0": [SimpleNamespace(family=Family.LINK)]}, {"eth0": up()})
    with pytest.raises(AttributeError):
        LinkRosterInfo()


def test_helpers_are_called_through_the_instance(use_psutil):
    seen = []

    class Custom(LinkRosterInfo):
        def _norm_mac(self, mac):
            return None if mac == "skip" else super()._norm_mac(mac)

        def _looks_virtual(self, name, desc=None):
            seen.append((name, desc))
            return name == "eth1"

        def _mac_flags(self, mac):
            return {"is_laa": False, "is_multicast": False, "mine": True}

    use_psutil({"eth0": [link(UAA % 1)], "eth1": [link(UAA % 2)], "eth2": [link("skip")]},
               {n: up() for n in ("eth0", "eth1", "eth2")})
    data = Custom().get_data()
    assert names(data) == ["eth0"]
    assert data[0]["flags"]["mine"] is True
    assert seen == [("eth0", None), ("eth1", None), ("eth2", None)]


def test_constructor_passes_the_flags_on_by_keyword(use_psutil):
    got = []

    class Spy(LinkRosterInfo):
        def _get_mac_addresses(self, **flags):
            got.append(flags)
            return ["sentinel"]

    use_psutil({})
    assert Spy(only_up=0, include_virtual=1).get_data() == ["sentinel"]
    assert got == [{"include_virtual": 1, "include_loopback": False, "only_up": 0, "require_ip": False}]


@pytest.mark.parametrize("method", ["__init__", "_get_mac_addresses"])
def test_flags_are_keyword_only(method):
    params = list(inspect.signature(getattr(LinkRosterInfo, method)).parameters.values())
    assert [(p.name, p.kind, p.default) for p in params[1:]] == [
        ("include_virtual", inspect.Parameter.KEYWORD_ONLY, False),
        ("include_loopback", inspect.Parameter.KEYWORD_ONLY, False),
        ("only_up", inspect.Parameter.KEYWORD_ONLY, True),
        ("require_ip", inspect.Parameter.KEYWORD_ONLY, False),
    ]


def test_positional_flag_is_refused(use_psutil):
    use_psutil({})
    with pytest.raises(TypeError):
        LinkRosterInfo(True)
    with pytest.raises(TypeError):
        LinkRosterInfo()._get_mac_addresses(True)


def test_data_is_a_deep_copy(use_psutil):
    use_psutil(ROSTER_ADDRS, ROSTER_STATS)
    info = LinkRosterInfo()
    text = str(info)
    data = info.get_data()
    data[0]["flags"]["is_laa"] = "changed"
    data[0]["name"] = "changed"
    data.append({})
    assert info.get_data() == json.loads(text)
    assert str(info) == text
    assert info.__dict__ == {"_info": json.loads(text)}


def test_text_form_is_ascii_json(use_psutil):
    use_psutil({"以太网": [link(UAA % 1)]}, {"以太网": up(100, 1500)})
    assert str(LinkRosterInfo()) == (
        '[{"name": "\\u4ee5\\u592a\\u7f51", "mac": "00:1B:21:00:00:01", "is_up": true, "has_ip": false, '
        '"is_loopback": false, "is_virtual": false, "speed": 100, "mtu": 1500, "desc": null, '
        '"flags": {"is_laa": false, "is_multicast": false}}]'
    )


def test_help_texts():
    assert LinkRosterInfo._norm_mac.__doc__ == "标准化 MAC -> AA:BB:CC:DD:EE:FF（失败返回 None）"
    assert LinkRosterInfo._mac_flags.__doc__ == "本地管理位/多播位"
