"""Tests of the value-coercion module ``vantrel_core.utils.valshape``."""

from __future__ import annotations

import inspect
import json
import math
import pickle
import re
import subprocess
import sys
import types
from datetime import date, datetime, timedelta, timezone
from decimal import Decimal
from fractions import Fraction
from typing import Any, Optional

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vantrel_core.utils import valshape as vs

MODULE = "vantrel_core.utils.valshape"
V = vs.Valshape
FAIL = (False, None)
NAN = float("nan")
INF = float("inf")


# ---- helpers ----------------------------------------------------------------------

class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class DictSub(dict):
    pass


class DateSub(date):
    pass


class Raises:
    """An object whose conversions raise the given exception."""

    def __init__(self, exc):
        self.exc = exc

    def _raise(self, *args):
        raise self.exc

    __int__ = __float__ = __str__ = __bool__ = __index__ = _raise


class WithIndex:
    def __index__(self):
        return 7


def key(pair):
    """A pair made comparable: NaN equal to NaN, and the value's type included
    (1 == 1.0 == True)."""
    assert type(pair) is tuple and len(pair) == 2 and type(pair[0]) is bool
    ok, v = pair
    return ok, type(v), "nan" if isinstance(v, float) and math.isnan(v) else v


def same(got, expected):
    assert key(got) == key(expected)


# ---- the class --------------------------------------------------------------------

METHODS = ["fInt", "fFloat", "fBool", "fDate", "fEnum", "fJSON"]


def test_class_is_a_plain_namespace_of_static_methods():
    assert V.__bases__ == (object,)
    assert V.__module__ == MODULE and V.__qualname__ == "Valshape"
    for name in METHODS:
        assert isinstance(V.__dict__[name], staticmethod)
        fn = getattr(V, name)
        assert fn.__qualname__ == f"Valshape.{name}" and fn.__module__ == MODULE
    inst = V()
    inst.note = 1  # instances have a __dict__
    assert inst.fInt("5") == V.fInt("5") == (True, 5)

    class Sub(V):
        @staticmethod
        def fInt(value):
            return (True, -1)

    assert Sub.fInt("5") == (True, -1) and Sub.fFloat("5") == (True, 5.0)


SIGNATURES = [
    ("fInt", "(value: Any) -> tuple[bool, Optional[int]]",
     {"value": Any, "return": tuple[bool, Optional[int]]}),
    ("fFloat", "(value: Any) -> tuple[bool, Optional[float]]",
     {"value": Any, "return": tuple[bool, Optional[float]]}),
    ("fBool", "(value: Any) -> tuple[bool, Optional[bool]]",
     {"value": Any, "return": tuple[bool, Optional[bool]]}),
    ("fDate", "(value: Any, fmt: str = '%Y-%m-%d') -> tuple[bool, Optional[date]]",
     {"value": Any, "fmt": str, "return": tuple[bool, Optional[date]]}),
    ("fEnum", "(value: Any, choices: set[str] | list[str]) -> tuple[bool, Optional[str]]",
     {"value": Any, "choices": set[str] | list[str], "return": tuple[bool, Optional[str]]}),
    ("fJSON", "(value: Any) -> tuple[bool, Optional[dict]]",
     {"value": Any, "return": tuple[bool, Optional[dict]]}),
]


@pytest.mark.parametrize("name, text, annotations", SIGNATURES)
def test_signatures_carry_evaluated_annotations(name, text, annotations):
    fn = getattr(V, name)
    assert fn.__annotations__ == annotations
    assert list(fn.__annotations__) == list(annotations)
    sig = inspect.signature(fn)
    rendered = str(sig).replace("typing.", "").replace("datetime.date", "date")
    assert rendered == text
    for p in sig.parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


def test_module_binds_its_imports():
    assert vs.json is json and vs.Any is Any and vs.Optional is Optional
    assert vs.datetime is datetime and vs.date is date


def test_methods_pickle_by_name():
    assert pickle.loads(pickle.dumps(V.fDate)) is V.fDate


# Plain-Python functions of the same signatures, for the argument errors.
_REFERENCE = {}
exec(
    "class Valshape:\n"
    "    @staticmethod\n"
    "    def fInt(value): ...\n"
    "    @staticmethod\n"
    "    def fDate(value, fmt='%Y-%m-%d'): ...\n"
    "    @staticmethod\n"
    "    def fEnum(value, choices): ...\n",
    _REFERENCE,
)

BAD_CALLS = [
    ("fInt", (), {}),
    ("fInt", (1, 2), {}),
    ("fInt", (), {"val": 1}),
    ("fInt", (1,), {"value": 1}),
    ("fDate", (), {"fmt": "%Y"}),
    ("fDate", ("a", "b", "c"), {}),
    ("fEnum", ("a",), {}),
    ("fEnum", (), {}),
    ("fEnum", ("a", "b"), {"choice": 1}),
]


@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS)
def test_argument_errors_are_raised_like_python_functions(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        getattr(_REFERENCE["Valshape"], name)(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(V, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_every_parameter_is_accepted_by_keyword():
    assert V.fInt(value="3") == (True, 3)
    assert V.fDate(fmt="%Y", value="2020") == (True, date(2020, 1, 1))
    assert V.fEnum(choices=["a"], value="a") == (True, "a")


def test_import_binds_names_and_is_silent():
    code = (
        "import sys\n"
        f"import {MODULE} as m\n"
        "print(sorted(k for k in vars(m) if not k.startswith('__')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stderr == ""
    assert out.stdout.strip() == "['Any', 'Optional', 'Valshape', 'date', 'datetime', 'json']"


# ---- fInt -------------------------------------------------------------------------

INT_CASES = [
    ("42", (True, 42)),
    (" 42 ", (True, 42)),
    ("\t-7\n", (True, -7)),
    ("1_000", (True, 1000)),
    ("１２", (True, 12)),            # full-width digits, as int() reads them
    ("3.5", FAIL),
    ("0x10", FAIL),
    ("", FAIL),
    (3.9, (True, 3)),
    (-3.9, (True, -3)),
    (True, (True, 1)),
    (False, (True, 0)),
    (IntSub(5), (True, 5)),
    (b"12", (True, 12)),
    (bytearray(b" 8 "), (True, 8)),
    (Decimal("9.99"), (True, 9)),
    (Fraction(7, 2), (True, 3)),
    (WithIndex(), (True, 7)),
    (None, FAIL),
    ([], FAIL),
    ({}, FAIL),
    (NAN, FAIL),
    ("1" * 5000, FAIL),              # beyond the interpreter's digit limit: ValueError
    # Overflow answers like every other unusable value.
    (INF, FAIL),
    (-INF, FAIL),
    (Decimal("Infinity"), FAIL),
]


@pytest.mark.parametrize("value, expected", INT_CASES)
def test_fint(value, expected):
    same(V.fInt(value), expected)


def test_fint_hands_back_an_exact_int_itself():
    big = 10**30
    assert V.fInt(big)[1] is big


# ---- fFloat -----------------------------------------------------------------------

FLOAT_CASES = [
    ("3.5", (True, 3.5)),
    (" 1e3 ", (True, 1000.0)),
    ("1_0.5", (True, 10.5)),
    ("-inf", (True, -INF)),
    ("1e400", (True, INF)),          # the parser rounds to infinity, no error
    ("nan", (True, NAN)),
    (2, (True, 2.0)),
    (True, (True, 1.0)),
    (FloatSub(1.25), (True, 1.25)),
    (StrSub("2.5"), (True, 2.5)),
    (b"2.5", (True, 2.5)),
    (Decimal("1.5"), (True, 1.5)),
    (Fraction(1, 4), (True, 0.25)),
    (WithIndex(), (True, 7.0)),
    ("abc", FAIL),
    ("", FAIL),
    ("3,5", FAIL),
    (None, FAIL),
    ([1.0], FAIL),
    # An int too large for a float answers instead of raising.
    (10**400, FAIL),
    (-(10**400), FAIL),
    (Fraction(10**400, 3), FAIL),
]


@pytest.mark.parametrize("value, expected", FLOAT_CASES)
def test_ffloat(value, expected):
    same(V.fFloat(value), expected)


def test_ffloat_hands_back_an_exact_float_itself():
    x = 12345.678
    assert V.fFloat(x)[1] is x


CONVERSION_ERRORS = [
    (ValueError("bad"), FAIL),
    (UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad"), FAIL),   # a ValueError subclass
    (TypeError("bad"), FAIL),
    (OverflowError("big"), FAIL),
    (RuntimeError("boom"), RuntimeError),
    (ZeroDivisionError("zero"), ZeroDivisionError),
    (KeyboardInterrupt(), KeyboardInterrupt),
    (SystemExit(3), SystemExit),
]


@pytest.mark.parametrize("method", ["fInt", "fFloat"])
@pytest.mark.parametrize("exc, expected", CONVERSION_ERRORS)
def test_fint_ffloat_catch_only_conversion_errors(method, exc, expected):
    fn = getattr(V, method)
    if isinstance(expected, tuple):
        assert fn(Raises(exc)) == expected
    else:
        with pytest.raises(expected):
            fn(Raises(exc))


# ---- fBool ------------------------------------------------------------------------

BOOL_CASES = [
    (False, (True, False)),
    (True, (True, True)),
    (" YES ", (True, True)),
    ("N", (True, False)),
    ("1", (True, True)),
    ("0", (True, False)),
    ("TrUe", (True, True)),
    ("\tfalse\n", (True, False)),
    ("y", (True, True)),
    ("no", (True, False)),
    ("\u3000yes\u2003", (True, True)),     # white space beyond ASCII is stripped too
    ("\x1cn\x1f", (True, False)),
    (StrSub(" Yes "), (True, True)),
    ("", FAIL),
    ("   ", FAIL),
    ("on", FAIL),
    ("off", FAIL),
    ("2", FAIL),
    ("yes!", FAIL),
    ("y e s", FAIL),
    ("ｙｅｓ", FAIL),                       # full-width letters are not the word
    ("\u212a", FAIL),                       # Kelvin sign lower-cases to "k", no word
    ("truE\x00", FAIL),
    (0, (True, False)),
    (0.0, (True, False)),
    (-0.0, (True, False)),
    (-1, (True, True)),
    (0.5, (True, True)),
    (NAN, (True, True)),
    (IntSub(0), (True, False)),
    (FloatSub(2.0), (True, True)),
    (None, FAIL),
    (b"1", FAIL),
    (bytearray(b"yes"), FAIL),
    ([], FAIL),
    ({"a": 1}, FAIL),
    (Decimal(1), FAIL),
    (Fraction(1, 2), FAIL),
    (1j, FAIL),
]


@pytest.mark.parametrize("value, expected", BOOL_CASES)
def test_fbool(value, expected):
    same(V.fBool(value), expected)


def test_fbool_text_subclass_uses_its_own_methods():
    class Loud(str):
        def strip(self):
            return Loud("YES?")

        def lower(self):
            return "yes"

    assert V.fBool(Loud("whatever")) == (True, True)


def test_fbool_catches_nothing():
    class Bad(int):
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError):
        V.fBool(Bad(3))

    class BadText(str):
        def strip(self):
            raise ValueError("no strip")

    with pytest.raises(ValueError):
        V.fBool(BadText("yes"))


# ---- fDate ------------------------------------------------------------------------

AWARE = datetime(2024, 1, 5, 10, 30, tzinfo=timezone(timedelta(hours=8)))

DATE_CASES = [
    (("2024-01-05",), (True, date(2024, 1, 5))),
    (("2024-1-5",), (True, date(2024, 1, 5))),
    (("2024-10-31",), (True, date(2024, 10, 31))),
    (("2024-01- 5",), (True, date(2024, 1, 5))),       # %d also reads a blank and a digit
    (("2024-02-29",), (True, date(2024, 2, 29))),
    (("2000-02-29",), (True, date(2000, 2, 29))),
    (("0001-01-01",), (True, date(1, 1, 1))),
    (("9999-12-31",), (True, date(9999, 12, 31))),
    ((StrSub("2024-03-04"),), (True, date(2024, 3, 4))),
    (("٢٠٢٤-1-5",), (True, date(2024, 1, 5))),        # other decimal digits where strptime reads them
    (("٢٠٢٤-٠١-٠٥",), FAIL),
    ((" 2024-01-05",), FAIL),
    (("2024-01-05 ",), FAIL),
    (("2024-01-05\n",), FAIL),
    (("2024/01/05",), FAIL),
    (("24-01-05",), FAIL),
    (("20240105",), FAIL),
    (("2024-01-050",), FAIL),
    (("2024-001-05",), FAIL),
    (("2024-13-01",), FAIL),
    (("2024-00-10",), FAIL),
    (("2024-01-00",), FAIL),
    (("2024-01-32",), FAIL),
    (("2024-04-31",), FAIL),
    (("2023-02-29",), FAIL),
    (("1900-02-29",), FAIL),
    (("0000-01-01",), FAIL),
    (("",), FAIL),
    ((None,), FAIL),
    (([2024, 1, 5],), FAIL),
    ((20240105, "%Y%m%d"), (True, date(2024, 1, 5))),  # the text form of the int is parsed
    (("2024-01-05 23:59:58", "%Y-%m-%d %H:%M:%S"), (True, date(2024, 1, 5))),
    (("05/01/2024", "%d/%m/%Y"), (True, date(2024, 1, 5))),
    (("2024-01-05", "%d/%m/%Y"), FAIL),
    (("2024-01-05", 5), FAIL),
    (("2024-01-05", None), FAIL),
    (("2024-01-05", StrSub("%Y-%m-%d")), (True, date(2024, 1, 5))),
    ((date(2024, 1, 5), "%d"), (True, date(2024, 1, 5))),
]


@pytest.mark.parametrize("args, expected", DATE_CASES)
def test_fdate(args, expected):
    same(V.fDate(*args), expected)


@pytest.mark.parametrize("value", [AWARE, date(2021, 6, 1), DateSub(2021, 6, 2), datetime(2020, 1, 1)])
def test_fdate_hands_back_a_date_itself(value):
    ok, got = V.fDate(value, fmt=None)
    assert ok is True and got is value


def test_fdate_reads_datetime_and_date_at_call_time(monkeypatch):
    calls = []

    class Clock(datetime):
        @classmethod
        def strptime(cls, text, fmt):
            calls.append((text, fmt))
            return datetime(1999, 9, 9, 9, 9)

    monkeypatch.setattr(vs, "datetime", Clock)
    assert V.fDate("2024-01-05") == (True, date(1999, 9, 9))
    assert calls == [("2024-01-05", "%Y-%m-%d")]

    monkeypatch.setattr(vs, "date", int)
    assert V.fDate(5) == (True, 5)

    monkeypatch.delattr(vs, "date")
    assert V.fDate(date(2024, 1, 1)) == FAIL   # NameError is an Exception


@pytest.mark.parametrize("exc, expected", [
    (ValueError("x"), FAIL),
    (RuntimeError("x"), FAIL),
    (KeyboardInterrupt(), KeyboardInterrupt),
    (SystemExit(1), SystemExit),
])
def test_fdate_guard_catches_exception_only(exc, expected):
    if isinstance(expected, tuple):
        assert V.fDate(Raises(exc)) == expected
    else:
        with pytest.raises(expected):
            V.fDate(Raises(exc))


def _strptime_date(text, fmt="%Y-%m-%d"):
    try:
        return True, datetime.strptime(text, fmt).date()
    except Exception:
        return FAIL


DATE_TEXT = st.one_of(
    st.text(alphabet="0123456789- ", max_size=12),
    st.builds(lambda y, m, d, a, b: f"{y}{a}{m}{b}{d}",
              st.integers(0, 10000).map(str), st.integers(0, 40).map(str), st.integers(0, 40).map(str),
              st.sampled_from(["-", "--", "", " ", "-0", "/"]), st.sampled_from(["-", "- ", "-0", " ", ""])),
    st.dates().map(lambda d: d.strftime("%Y-%m-%d") if d.year >= 1000 else f"{d.year:04d}-{d.month}-{d.day}"),
    st.text(max_size=12),
)


@settings(max_examples=1500, deadline=None)
@given(DATE_TEXT)
def test_fdate_default_format_matches_strptime(text):
    assert V.fDate(text) == _strptime_date(text)


# ---- fEnum ------------------------------------------------------------------------

ENUM_CASES = [
    (1, {"1", "2"}, (True, "1")),
    (1, {1, 2}, FAIL),
    (" a ", ["a"], (True, "a")),
    ("\u3000a\n", ("a",), (True, "a")),
    ("A", {"a"}, FAIL),
    ("a", {"A"}, FAIL),
    ("x", None, FAIL),
    ("x", 5, FAIL),
    (None, ["None"], (True, "None")),
    (None, {"none"}, FAIL),
    (2.0, ["2", "2.0"], (True, "2.0")),
    ("b", "abc", (True, "b")),       # text choices: substring test
    ("  ", "abc", (True, "")),
    ("k", {"k": 1}, (True, "k")),    # a dict: its keys
    ("v", {"k": "v"}, FAIL),
    ("x", [], FAIL),
    (b"a", ["a", "b'a'"], (True, "b'a'")),
    (StrSub(" z "), ["z"], (True, "z")),
]


@pytest.mark.parametrize("value, choices, expected", ENUM_CASES)
def test_fenum(value, choices, expected):
    same(V.fEnum(value, choices), expected)


def test_fenum_hands_back_the_text_itself_when_nothing_is_stripped():
    text = "".join(["ch", "oice"])
    ok, got = V.fEnum(text, {"choice"})
    assert ok is True and got is text


def test_fenum_leaves_choices_alone():
    choices = ["b", " a"]
    assert V.fEnum(" a ", choices) == FAIL
    assert choices == ["b", " a"]


class Members:
    def __init__(self, exc):
        self.exc = exc

    def __contains__(self, item):
        raise self.exc


@pytest.mark.parametrize("value, choices, expected", [
    (Raises(ValueError("x")), ["x"], FAIL),
    (Raises(KeyboardInterrupt()), ["x"], KeyboardInterrupt),
    ("x", Members(LookupError("x")), FAIL),
    ("x", Members(KeyboardInterrupt()), KeyboardInterrupt),
    ("x", Members(SystemExit(2)), SystemExit),
])
def test_fenum_guard_catches_exception_only(value, choices, expected):
    if isinstance(expected, tuple):
        assert V.fEnum(value, choices) == expected
    else:
        with pytest.raises(expected):
            V.fEnum(value, choices)


def test_fenum_strip_of_a_text_subclass_is_its_own():
    class Padded(str):
        def strip(self):
            return "picked"

    class Value:
        def __str__(self):
            return Padded(" other ")

    assert V.fEnum(Value(), {"picked"}) == (True, "picked")


@settings(max_examples=500, deadline=None)
@given(st.text(alphabet=st.characters(codec="utf-8"), max_size=8))
def test_fenum_strips_like_str_strip(text):
    assert V.fEnum(text, "") == ((True, "") if text.strip() == "" else FAIL)
    ok, got = V.fEnum(text, [text.strip()])
    assert ok is True and got == text.strip()


# ---- fJSON ------------------------------------------------------------------------

JSON_CASES = [
    ("[1, 2]", (True, [1, 2])),
    ('{"a": {"b": null}}', (True, {"a": {"b": None}})),
    ("null", (True, None)),
    ("true", (True, True)),
    ('"text"', (True, "text")),
    ("1.5", (True, 1.5)),
    (" 7 ", (True, 7)),
    ('"\\u6570\\u636e"', (True, "数据")),
    (b'{"a": 1}', (True, {"a": 1})),
    ('{"k": "值"}'.encode("utf-16"), (True, {"k": "值"})),
    (bytearray(b"[true]"), (True, [True])),
    (StrSub("[3]"), (True, [3])),
    ("", FAIL),
    ("   ", FAIL),
    ("{bad", FAIL),
    ("[1, 2] x", FAIL),
    ("\ufeff{}", FAIL),
    ("{'a': 1}", FAIL),
    (None, FAIL),
    ([1], FAIL),
    (5, FAIL),
    (b"\xff", FAIL),
    ("[" * 100000, FAIL),            # the reader's RecursionError is an Exception too
]


@pytest.mark.parametrize("value, expected", JSON_CASES)
def test_fjson(value, expected):
    same(V.fJSON(value), expected)


def test_fjson_parses_nan_as_the_reader_does():
    ok, got = V.fJSON("NaN")
    assert ok is True and math.isnan(got)


@pytest.mark.parametrize("value", [{}, {"a": [1]}, DictSub(x=1)])
def test_fjson_hands_back_a_dict_itself(value):
    ok, got = V.fJSON(value)
    assert ok is True and got is value


def test_fjson_reads_json_loads_at_call_time(monkeypatch):
    seen = []

    def loads(text):
        seen.append(text)
        if text == "boom":
            raise KeyboardInterrupt
        return "parsed"

    monkeypatch.setattr(vs, "json", types.SimpleNamespace(loads=loads))
    assert V.fJSON("x") == (True, "parsed")
    with pytest.raises(KeyboardInterrupt):
        V.fJSON("boom")
    assert seen == ["x", "boom"]
    monkeypatch.setattr(vs, "json", types.SimpleNamespace())
    assert V.fJSON("[]") == FAIL    # AttributeError inside the guard


def _swap_code(monkeypatch):
    def decode(self, s, _w=None):
        return "own code"

    monkeypatch.setattr(json.JSONDecoder.decode, "__code__", decode.__code__)


# Each replaces one part of the standard reader; fJSON must see it as
# json.loads does.
READER_PATCHES = [
    pytest.param(lambda mp: mp.setattr(json, "_default_decoder", json.JSONDecoder(parse_int=str)),
                 id="default decoder"),
    pytest.param(lambda mp: mp.setattr(json.JSONDecoder, "decode", lambda self, s: "own decode"),
                 id="decode method"),
    pytest.param(lambda mp: mp.setattr(json.JSONDecoder, "raw_decode", lambda self, s, idx=0: ("own raw", len(s))),
                 id="raw_decode method"),
    pytest.param(lambda mp: mp.setattr(json._default_decoder, "scan_once", lambda s, idx: ("own scan", len(s))),
                 id="scanner"),
    pytest.param(lambda mp: mp.setattr(json._default_decoder, "decode", lambda s: "instance decode", raising=False),
                 id="decode on the instance"),
    pytest.param(lambda mp: mp.setitem(json.loads.__kwdefaults__, "parse_int", str), id="loads default changed"),
    pytest.param(lambda mp: mp.setattr(json.loads, "__kwdefaults__",
                                       dict(json.loads.__kwdefaults__, parse_float=str)),
                 id="loads defaults replaced"),
    pytest.param(lambda mp: mp.setattr(json.JSONDecoder.decode, "__defaults__", (re.compile(r"[ 1]*").match,)),
                 id="decode white space"),
    pytest.param(_swap_code, id="decode code"),
    pytest.param(lambda mp: mp.setattr(json.JSONDecoder, "scan_once",
                                       property(lambda self: lambda s, idx: ("class scan", len(s))), raising=False),
                 id="scanner on the class"),
]


@pytest.mark.parametrize("patch", READER_PATCHES)
def test_fjson_follows_a_replaced_reader_part(monkeypatch, patch):
    texts = ["12", " [1.5] ", "{}"]
    before = [json.loads(t) for t in texts]
    patch(monkeypatch)
    after = [json.loads(t) for t in texts]
    assert after != before
    assert [V.fJSON(t) for t in texts] == [(True, x) for x in after]


JSON_TEXT = st.one_of(
    st.recursive(
        st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=5),
        lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner, max_size=3),
        max_leaves=8,
    ).flatmap(lambda v: st.tuples(st.just(json.dumps(v, ensure_ascii=False)),
                                  st.sampled_from(["", " ", "\t\r\n", "\u00a0", "\ufeff", "x"]),
                                  st.sampled_from(["", " ", "\n ", "\u3000", ",", "]"]))
              ).map(lambda t: t[1] + t[0] + t[2]),
    st.text(alphabet='[]{}",:0123456789.eE+- \t\ntruefalsn\\u', max_size=12),
)


@settings(max_examples=1500, deadline=None)
@given(JSON_TEXT)
def test_fjson_on_text_matches_json_loads(text):
    try:
        expected = True, json.loads(text)
    except Exception:
        expected = FAIL
    assert V.fJSON(text) == expected


# ---- the pairs against plain conversions ------------------------------------------

MIXED = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=10), st.text(alphabet=" \t\n+-_.0123456789eEinfatyYNoO", max_size=10),
    st.binary(max_size=6), st.decimals(), st.fractions(), st.lists(st.integers(), max_size=2),
)


def _plain(conv, value):
    try:
        return True, conv(value)
    except (ValueError, TypeError, OverflowError):
        return FAIL


def _plain_bool(value):
    if isinstance(value, bool):
        return True, value
    if isinstance(value, str):
        val = value.strip().lower()
        if val in ("1", "true", "yes", "y"):
            return True, True
        if val in ("0", "false", "no", "n"):
            return True, False
        return FAIL
    if isinstance(value, (int, float)):
        return True, bool(value)
    return FAIL


@settings(max_examples=1500, deadline=None)
@given(MIXED)
def test_pairs_match_the_plain_conversions(value):
    assert key(V.fInt(value)) == key(_plain(int, value))
    assert key(V.fFloat(value)) == key(_plain(float, value))
    assert key(V.fBool(value)) == key(_plain_bool(value))
    assert V.fDate(value) == _strptime_date(str(value))
