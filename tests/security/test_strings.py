"""Tests of the codec layer ``vantrel_core.utils.strings``."""

from __future__ import annotations

import base64
import binascii
import inspect
import json
import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from rewriting import rewritten
from vantrel_core.utils import strings

MiB = 1 << 20

# Sizes that cross the points where the codecs split work over threads or
# switch between block and tail handling.
BULK_SIZES = [3 * MiB - 1, 3 * MiB, 3 * MiB + 1, 4 * MiB + 2, 9 * MiB + 5]


def payload(n: int) -> bytes:
    """Deterministic bytes of every value, without the cost of random generation."""
    return bytes(range(256)) * (n // 256) + bytes(range(n % 256))


# ---- b64encode ------------------------------------------------------------------------

@pytest.mark.parametrize(
    "data, text",
    [  # RFC 4648, section 10
        (b"", ""), (b"f", "Zg=="), (b"fo", "Zm8="), (b"foo", "Zm9v"),
        (b"foob", "Zm9vYg=="), (b"fooba", "Zm9vYmE="), (b"foobar", "Zm9vYmFy"),
        (b"\xfb\xff\xbf", "+/+/"),
    ],
)
def test_b64encode_known_texts(data, text):
    assert strings.b64encode(data) == text
    assert strings.b64d(text) == data


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview])
def test_b64encode_takes_bytes_like_objects(wrap):
    result = strings.b64encode(wrap(b"\x00\x01\xfe\xff"))
    assert type(result) is str and result == "AAH+/w=="


@pytest.mark.parametrize("size", [0, 1, 2, 3, 15, 16, 17, 47, 48, 49, 4095, 4096, 4097] + BULK_SIZES)
def test_b64encode_equals_the_standard_library(size):
    data = payload(size)
    text = strings.b64encode(data)
    assert text == base64.b64encode(data).decode("ascii")
    assert "\n" not in text
    assert strings.b64d(text) == data
    assert strings.b64d(text.encode("ascii")) == data


@given(st.binary(max_size=300))
@settings(max_examples=300, deadline=None)
def test_b64_round_trip_matches_the_standard_library(data):
    text = strings.b64encode(data)
    assert text == base64.b64encode(data).decode("ascii")
    assert strings.b64d(text) == data


def test_b64encode_of_a_bytearray_being_rewritten_sees_one_state():
    """A bytearray can change whenever the GIL is free: it is read while the GIL is held, so
    the text is always that of one state of it, never a mix."""
    buffer = bytearray(2 * MiB)
    with rewritten(buffer):
        states = [base64.b64decode(strings.b64encode(buffer)) for _ in range(20)]
    assert all(state.count(state[:1]) == len(state) for state in states)


@pytest.mark.parametrize("value", ["text", 5, None, [1, 2]])
def test_b64encode_refuses_non_bytes(value):
    with pytest.raises(TypeError):
        strings.b64encode(value)


# ---- b64d -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, message",
    [
        ("Zm9v\n", "'\\n' at position 4 is not a Base64 character"),
        ("Zm9vYmFy\r\n", "'\\r' at position 8 is not a Base64 character"),
        ("Zm 9v", "' ' at position 2 is not a Base64 character"),
        (" Zm9v", "' ' at position 0 is not a Base64 character"),
        ("Zm9v\t", "'\\t' at position 4 is not a Base64 character"),
        ("Zm-_", "'-' at position 2 is not a Base64 character"),
        ("Zm9vé===", "'é' at position 4 is not a Base64 character"),
        ("Zm9v\u20ac", "'€' at position 4 is not a Base64 character"),
        ("Zm9v\U0001f510", "'\U0001f510' at position 4 is not a Base64 character"),
        ("Zg", "length 2 is not a multiple of 4"),
        ("Zg=", "length 3 is not a multiple of 4"),
        ("Zm9vY", "length 5 is not a multiple of 4"),
        ("Zg===", "'=' at position 2 before the end"),
        ("Z===", "'=' at position 1 before the end"),
        ("====", "'=' at position 0 before the end"),
        ("Zg==Zm9v", "'=' at position 2 before the end"),
        ("Z=g=", "'=' at position 1 before the end"),
        ("Zh==", "unused bits of the last group are not zero"),
        ("Zm9=", "unused bits of the last group are not zero"),
    ],
)
def test_b64d_is_strict(text, message):
    for form in ([text, text.encode("utf-8")] if text.isascii() else [text]):
        with pytest.raises(binascii.Error) as info:
            strings.b64d(form)
        assert message in str(info.value)
    assert issubclass(binascii.Error, ValueError)


def test_b64d_bytes_are_checked_as_bytes():
    with pytest.raises(binascii.Error, match=r"b'\\xff' at position 1 is not"):
        strings.b64d(b"Z\xffg=")


@pytest.mark.parametrize("wrap", [bytearray, memoryview])
def test_b64d_takes_bytes_like_text(wrap):
    assert strings.b64d(wrap(b"Zm9vYg==")) == b"foob"


@pytest.mark.parametrize("value", [5, None, 1.5, ["Zm9v"]])
def test_b64d_refuses_other_types(value):
    with pytest.raises(TypeError, match="b64d"):
        strings.b64d(value)


@pytest.mark.parametrize("where", [0, 1, 2, 3, 5 * MiB // 3 * 4, 9 * MiB // 3 * 4 - 5])
def test_b64d_finds_a_fault_anywhere_in_a_long_text(where):
    text = strings.b64encode(payload(9 * MiB))
    bad = text[:where] + "*" + text[where + 1:]
    with pytest.raises(binascii.Error, match=f"at position {where} is not"):
        strings.b64d(bad)


def test_b64d_refuses_unused_bits_after_a_long_text():
    text = strings.b64encode(payload(9 * MiB + 1))  # ends in "=="
    assert text.endswith("==")
    with pytest.raises(binascii.Error, match="unused bits"):
        strings.b64d(text[:-3] + "B==")


# ---- json_dumps_bytes -----------------------------------------------------------------

def reference_dumps(obj) -> bytes:
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8")


@pytest.mark.parametrize(
    "obj",
    [
        {},
        {"v": 1, "alg": "RSA-OAEP-AESGCM", "ek": "QUJD"},
        {"b": 2, "a": 1},  # keys stay in their order
        {"t": True, "f": False, "n": None, "neg": -12, "zero": 0, "big": 2**63 - 1, "small": -(2**63)},
        {"huge": 2**64, "tiny": -(2**64) - 1},
        {"text": "\"quoted\" back\\slash /slash"},
        {"ctl": "\x00\x01\x08\t\n\x0b\x0c\r\x1f\x7f"},
        {"名前": "值 ü é 🔐 \u2028\u2029", "ключ": ""},
        {"nested": {"a": [1, 2.5, "x"]}, "list": [], "float": 1.5},
        {1: "int key", None: "none key", True: "bool key", 2.5: "float key"},
    ],
)
def test_json_dumps_bytes_is_compact_utf8_json(obj):
    assert strings.json_dumps_bytes(obj) == reference_dumps(obj)


class DictSub(dict):
    pass


def test_json_dumps_bytes_takes_dict_subclasses():
    assert strings.json_dumps_bytes(DictSub(a="x", b=1)) == b'{"a":"x","b":1}'


@pytest.mark.parametrize("value", [[1], "text", None, 5, (("a", 1),)])
def test_json_dumps_bytes_refuses_other_than_dicts(value):
    with pytest.raises(TypeError, match="must be a dict"):
        strings.json_dumps_bytes(value)


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_json_dumps_bytes_refuses_non_finite_numbers(value):
    with pytest.raises(ValueError):
        strings.json_dumps_bytes({"x": value})


@pytest.mark.parametrize("obj", [{"x": "a\ud800b"}, {"\udfff": 1}])
def test_json_dumps_bytes_refuses_lone_surrogates(obj):
    with pytest.raises(UnicodeEncodeError):
        strings.json_dumps_bytes(obj)


def test_json_dumps_bytes_long_values():
    long_text = "A" * (5 * MiB) + "\n\"" + "é" * 1000
    obj = {"ct": strings.b64encode(payload(6 * MiB)), "plain": "B" * (3 * MiB), "escaped": long_text}
    assert strings.json_dumps_bytes(obj) == reference_dumps(obj)


json_scalars = (st.text() | st.integers() | st.booleans() | st.none()
                | st.floats(allow_nan=False, allow_infinity=False))
def json_containers(inner):
    return st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=5), inner, max_size=3)


json_values = st.recursive(json_scalars, json_containers, max_leaves=6)


@given(st.dictionaries(st.text(max_size=8), json_scalars | json_values, max_size=6))
@settings(max_examples=300, deadline=None)
def test_json_round_trip_matches_the_json_module(obj):
    try:
        expected = reference_dumps(obj)
    except UnicodeEncodeError:
        with pytest.raises(UnicodeEncodeError):
            strings.json_dumps_bytes(obj)
        return
    data = strings.json_dumps_bytes(obj)
    assert data == expected
    assert strings.json_loads_bytes(data) == json.loads(data)


# ---- json_loads_bytes -----------------------------------------------------------------

@pytest.mark.parametrize(
    "data",
    [
        b"{}",
        b' \t\r\n{ "a" : 1 , "b" :\t"x" }\n ',
        b'{"a":1,"a":2,"b":3}',  # the last value wins, the first place stays
        b'{"a":-0,"b":0,"c":123456789012345678,"d":1234567890123456789012}',
        b'{"a":1.5,"b":1e3,"c":-2E-2}',
        b'{"t":true,"f":false,"n":null}',
        b'{"esc":"\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\udd10"}',
        b'{"lone":"\\ud800"}',
        '{"名前":"值 🔐","k":"\u2028"}'.encode("utf-8"),
        b'{"nested":{"a":[1,{"b":null}]},"list":[]}',
    ],
)
def test_json_loads_bytes_reads_what_json_reads(data):
    result = strings.json_loads_bytes(data)
    expected = json.loads(data)
    assert result == expected
    assert list(result) == list(expected)
    assert [type(v) for v in result.values()] == [type(v) for v in expected.values()]


@pytest.mark.parametrize("wrap", [bytearray, memoryview])
def test_json_loads_bytes_takes_bytes_like_objects(wrap):
    assert strings.json_loads_bytes(wrap(b'{"a":"b"}')) == {"a": "b"}


@pytest.mark.parametrize(
    "data, error",
    [
        (b"", json.JSONDecodeError),
        (b"{", json.JSONDecodeError),
        (b'{"a":1,}', json.JSONDecodeError),
        (b'{"a" 1}', json.JSONDecodeError),
        (b"{'a':1}", json.JSONDecodeError),
        (b'{"a":01}', json.JSONDecodeError),
        (b'{"a":1} x', json.JSONDecodeError),
        (b'{"a":"x\ny"}', json.JSONDecodeError),
        (b'{"a":"\\x"}', json.JSONDecodeError),
        (b'\xef\xbb\xbf{"a":1}', json.JSONDecodeError),
        (b'{"a":"\xff"}', UnicodeDecodeError),
        (b'{"a":"\xed\xa0\x80"}', UnicodeDecodeError),
        (b'{"a":NaN}', ValueError),
        (b'{"a":-Infinity}', ValueError),
        (b"Infinity", ValueError),
    ],
)
def test_json_loads_bytes_refuses_what_is_not_json(data, error):
    with pytest.raises(error):
        strings.json_loads_bytes(data)


@pytest.mark.parametrize(
    "data, kind",
    [(b"[1]", "an array"), (b'"x"', "a string"), (b"1", "a number"), (b"true", "a boolean"), (b"null", "null")],
)
def test_json_loads_bytes_wants_an_object(data, kind):
    with pytest.raises(ValueError, match=f"JSON document is {kind}, not an object"):
        strings.json_loads_bytes(data)


@pytest.mark.parametrize("value", ['{"a":1}', 5, None])
def test_json_loads_bytes_refuses_text_and_other_types(value):
    with pytest.raises(TypeError):
        strings.json_loads_bytes(value)


def test_json_loads_bytes_long_strings():
    ct = strings.b64encode(payload(6 * MiB))
    obj = {"v": 1, "ct": ct, "aad": "x", "wide": "é" * (2 * MiB) + "A" * (2 * MiB)}
    data = strings.json_dumps_bytes(obj)
    assert strings.json_loads_bytes(data) == obj
    assert strings.json_loads_bytes(bytearray(data)) == obj
    # A fault near the end of a long text is still found.
    broken = data.replace(b'","aad"', b'\x01","aad"')
    with pytest.raises(json.JSONDecodeError):
        strings.json_loads_bytes(broken)
    with pytest.raises(UnicodeDecodeError):
        strings.json_loads_bytes(data.replace(b'","aad"', b'\xff","aad"'))


# ---- module ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "name, params",
    [("b64encode", ["data"]), ("b64d", ["text"]), ("json_dumps_bytes", ["obj"]), ("json_loads_bytes", ["data"])],
)
def test_signatures(name, params):
    fn = getattr(strings, name)
    assert list(inspect.signature(fn).parameters) == params
    assert fn.__module__ == "vantrel_core.utils.strings"
