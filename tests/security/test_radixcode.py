"""Tests of the Base64 helpers ``vantrel_core.security.radixcode``."""

from __future__ import annotations

import base64
import inspect
import os
import random
import string
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from rewriting import rewritten
from vantrel_core.security import radixcode as rc

ALPHABET = string.ascii_uppercase + string.ascii_lowercase + string.digits + "+/"


# ---- the definitions the functions must equal ----------------------------------

def ref_encode(b):
    if not isinstance(b, (bytes, bytearray)):
        raise TypeError("b64e 入参必须是 bytes/bytearray")
    return base64.b64encode(b).decode("ascii")


def ref_decode(s):
    if not isinstance(s, str):
        raise TypeError("b64d 入参必须是 str")
    try:
        return base64.b64decode(s, validate=True)
    except Exception as e:
        raise ValueError(f"Base64 解码失败: {e}") from e


def outcome(fn, arg):
    """The result, or what was raised with its cause, in comparable form."""
    try:
        value = fn(arg)
    except Exception as e:
        cause = e.__cause__
        return ("raised", type(e), str(e), type(cause), str(cause) if cause else None)
    return ("value", type(value), value)


def assert_same_decode(s):
    assert outcome(rc.b64decode, s) == outcome(ref_decode, s)


# ---- interface ---------------------------------------------------------------------

def test_signatures_and_documentation():
    assert str(inspect.signature(rc.b64encode)) == "(b: bytes) -> str"
    assert str(inspect.signature(rc.b64decode)) == "(s: str) -> bytes"
    assert rc.b64encode.__doc__ == "Base64 编码为 ASCII 字符串（无换行），入参必须是 bytes。"
    assert rc.b64decode.__doc__ == "Base64 字符串解码为 bytes；附带基本校验。"
    assert rc.__doc__ is None
    assert rc.base64 is base64


# ---- encoding ----------------------------------------------------------------------

def test_encode_edge_cases():
    assert rc.b64encode(b"") == ""
    assert rc.b64encode(bytearray(b"\x00\xff\x10")) == rc.b64encode(b"\x00\xff\x10") == "AP8Q"
    text = rc.b64encode(bytes(range(256)) * 3)
    assert type(text) is str and text.isascii() and "\n" not in text


class BytesSub(bytes):
    pass


class BytearraySub(bytearray):
    pass


@pytest.mark.parametrize("value", [BytesSub(b"subclass"), BytearraySub(b"sub\x00class")])
def test_encode_accepts_subclasses(value):
    assert rc.b64encode(value) == ref_encode(value)


@pytest.mark.parametrize("value", ["text", memoryview(b"view"), None, 12, [1, 2]])
def test_encode_refuses_other_types(value):
    with pytest.raises(TypeError) as info:
        rc.b64encode(value)
    assert str(info.value) == "b64e 入参必须是 bytes/bytearray"


# Lengths around every block size of the codec (12, 16, 24, 28, 32, 48, 52
# input bytes) and around the size from which the GIL is released.
LENGTHS = sorted(set(range(0, 160)) | {255, 256, 257, 1000, 4095, 4096, 4097}
                 | {(1 << 16) + d for d in range(-4, 5)} | {(1 << 20) + 1, (1 << 20) + 2, 3 << 20})


@pytest.mark.parametrize("n", LENGTHS)
def test_round_trip_against_base64_for_lengths(n):
    data = random.Random(n).randbytes(n)
    text = rc.b64encode(data)
    assert text == ref_encode(data)
    assert rc.b64encode(bytearray(data)) == text
    decoded = rc.b64decode(text)
    assert type(decoded) is bytes and decoded == data


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=600))
def test_encode_and_decode_equal_base64(data):
    assert rc.b64encode(data) == ref_encode(data)
    assert rc.b64decode(ref_encode(data)) == data


def unaligned(data, offset):
    """A bytearray holding `data` whose buffer starts `offset` bytes into its
    allocation (deleting from the front moves the start, not the bytes)."""
    moved = bytearray(bytes(offset) + data)
    del moved[:offset]
    return moved


# Stand in for a character at one position: outside the alphabet, padding
# in the wrong place, a line break, the URL-safe alphabet, non-ASCII.
BAD_CHARACTERS = "*=\n-é"


def test_codec_at_every_length_alignment_and_position():
    # Every length from 0 to 300 bytes covers each vector width's block and
    # tail with every padding; each position of each text in turn gets a bad
    # character, and over the lengths every position meets each kind.
    for n in range(301):
        data = random.Random(n).randbytes(n)
        text = ref_encode(data)
        assert rc.b64encode(data) == text, n
        for offset in range(1, 8):
            assert rc.b64encode(unaligned(data, offset)) == text, (n, offset)
        assert rc.b64decode(text) == data, n
        for pos in range(len(text)):
            bad = text[:pos] + BAD_CHARACTERS[(pos + n) % len(BAD_CHARACTERS)] + text[pos + 1:]
            assert outcome(rc.b64decode, bad) == outcome(ref_decode, bad), (n, pos)


@pytest.mark.parametrize("round_no", range(3))
def test_codec_on_large_random_sizes(round_no):
    # Sizes past the one from which the GIL is released; bad characters at
    # the ends and at random places in between.
    rng = random.Random(round_no)
    n = rng.randrange(1 << 16, 1 << 21)
    data = rng.randbytes(n)
    text = ref_encode(data)
    assert rc.b64encode(data) == text
    assert rc.b64encode(unaligned(data, 1 + round_no)) == text
    assert rc.b64decode(text) == data
    positions = [0, 1, 31, 32, 33] + [len(text) - k for k in range(1, 9)] + rng.sample(range(len(text)), 6)
    for pos in positions:
        bad = text[:pos] + rng.choice(BAD_CHARACTERS) + text[pos + 1:]
        assert outcome(rc.b64decode, bad) == outcome(ref_decode, bad), (n, pos)


@pytest.mark.parametrize("size", [1 << 20, 4 << 20])
@pytest.mark.parametrize("encode", [rc.b64encode, ref_encode], ids=["native", "python"])
def test_encoding_a_bytearray_being_rewritten_sees_one_state(encode, size):
    # From the size on which bytes are coded without the GIL: a bytearray can
    # change whenever the GIL is free, so it is read with the GIL held and the
    # text is that of one state of it, never a mix of two.
    buffer = bytearray(size)
    with rewritten(buffer):
        states = [base64.b64decode(encode(buffer)) for _ in range(60)]
    assert all(state.count(state[:1]) == len(state) for state in states)


# ---- decoding ----------------------------------------------------------------------

@pytest.mark.parametrize("value", [b"QQ==", bytearray(b"QQ=="), None, 5, memoryview(b"QQ==")])
def test_decode_refuses_non_text_unwrapped(value):
    with pytest.raises(TypeError) as info:
        rc.b64decode(value)
    assert str(info.value) == "b64d 入参必须是 str"
    assert info.value.__cause__ is None


class StrSub(str):
    pass


class EncodingStr(str):
    """Text whose own encode() the standard decoder calls."""

    def encode(self, *args, **kwargs):
        return b"QUJD"


NON_CANONICAL = [
    "QQ==\n",            # line break after valid text
    "QQ==\r\n",
    " QQ==",
    "QU JD",
    "QQ",                # padding missing
    "QQ=",
    "QUI",
    "Q",
    "Q===",
    "====",
    "=QQ=",
    "QQ=a",              # padding in the middle
    "QQ==QQ==",
    "QUJD=",             # extra padding after a whole quad
    "QUJD==",
    "QUJDRA===",
    "QR==",              # leftover bits not zero
    "QUJ=",
    "QUK=",
    "-_8=",              # the URL-safe alphabet
    "QUJD\x00",
    "QUJDé===",          # non-ASCII
    "QUJD\u4e2d",
    "\ud800QUJD",         # lone surrogate
    StrSub("QUJD"),
    StrSub("QUJD="),
    EncodingStr("not even base64"),
]


@pytest.mark.parametrize("text", NON_CANONICAL, ids=repr)
def test_non_canonical_input_gets_the_hosts_verdict(text):
    assert_same_decode(text)


@pytest.mark.parametrize("text", ["QQ==\n", "QQ", "-_8=", "QUJDé==="])
def test_decode_errors_are_wrapped(text):
    with pytest.raises(ValueError) as info:
        rc.b64decode(text)
    cause = info.value.__cause__
    assert cause is not None and info.value.__suppress_context__
    assert str(info.value) == "Base64 解码失败: " + str(cause)


def test_empty_text_decodes_to_empty_bytes():
    assert rc.b64decode("") == b""


def test_every_ascii_character_at_every_position():
    # 200 characters reach every lane of every vector width and the scalar
    # tail; one character is replaced at a time.
    text = ref_encode(random.Random(7).randbytes(150))
    for pos in range(len(text)):
        for code in range(128):
            assert_same_decode(text[:pos] + chr(code) + text[pos + 1:])


@pytest.mark.parametrize("n", [1, 2, 4, 5, 31, 32, 47, 48, 95, 96])
def test_every_last_character_before_padding(n):
    # The character before "=" or "==" carries leftover bits; only values
    # that leave them zero are canonical.
    text = ref_encode(random.Random(n).randbytes(n))
    body = text.rstrip("=")
    pad = text[len(body):]
    for ch in ALPHABET:
        assert_same_decode(body[:-1] + ch + pad)


canonical_texts = st.binary(max_size=300).map(ref_encode)


@st.composite
def mutated_texts(draw):
    text = draw(canonical_texts)
    chars = list(text)
    for _ in range(draw(st.integers(0, 3))):
        op = draw(st.sampled_from(["replace", "insert", "delete"]))
        pos = draw(st.integers(0, len(chars)))
        ch = draw(st.sampled_from(ALPHABET + "=\n -_.\x00é"))
        if op == "insert":
            chars.insert(pos, ch)
        elif chars and pos < len(chars):
            if op == "replace":
                chars[pos] = ch
            else:
                del chars[pos]
    return "".join(chars)


@settings(max_examples=500, deadline=None)
@given(mutated_texts())
def test_mutated_text_decodes_as_the_host_does(text):
    assert_same_decode(text)


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=ALPHABET + "=", max_size=64))
def test_any_alphabet_text_decodes_as_the_host_does(text):
    assert_same_decode(text)


# The same functions with the fast path switched off: a stand-in for the
# module's `base64` that forwards to the real one.
FORWARDING = types.SimpleNamespace(b64encode=base64.b64encode, b64decode=base64.b64decode)


def through_host(fn, arg):
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(rc, "base64", FORWARDING)
        return outcome(fn, arg)


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=400), mutated_texts())
def test_native_and_host_routes_agree(data, text):
    assert outcome(rc.b64encode, data) == through_host(rc.b64encode, data)
    assert outcome(rc.b64encode, bytearray(data)) == through_host(rc.b64encode, bytearray(data))
    assert outcome(rc.b64decode, text) == through_host(rc.b64decode, text)


def test_large_invalid_text_falls_back():
    text = ref_encode(os.urandom(3 << 18))
    bad = text[:500000] + "*" + text[500001:]
    assert_same_decode(bad)


# ---- the module's base64 decides ------------------------------------------------

def test_replaced_base64_functions_are_called(monkeypatch):
    calls = []

    def fake_encode(b):
        calls.append(("encode", b))
        return b"ENCODED"

    def fake_decode(s, validate=False):
        calls.append(("decode", s, validate))
        return b"decoded"

    monkeypatch.setattr(base64, "b64encode", fake_encode)
    monkeypatch.setattr(base64, "b64decode", fake_decode)
    assert rc.b64encode(b"abc") == "ENCODED"
    assert rc.b64decode("YWJj") == b"decoded"
    assert calls == [("encode", b"abc"), ("decode", "YWJj", True)]


def test_replaced_base64_module_is_used(monkeypatch):
    def failing_decode(s, validate=False):
        raise RuntimeError("decoder down")

    fake = types.SimpleNamespace(b64encode=lambda b: b"X" * len(b), b64decode=failing_decode)
    monkeypatch.setattr(rc, "base64", fake)
    assert rc.b64encode(b"abc") == "XXX"
    with pytest.raises(ValueError) as info:
        rc.b64decode("YWJj")
    assert str(info.value) == "Base64 解码失败: decoder down"
    assert isinstance(info.value.__cause__, RuntimeError)


def test_missing_base64_global(monkeypatch):
    monkeypatch.delattr(rc, "base64")
    with pytest.raises(NameError):
        rc.b64encode(b"abc")
    # The lookup lies inside the decoder's guard.
    with pytest.raises(ValueError) as info:
        rc.b64decode("YWJj")
    assert str(info.value) == "Base64 解码失败: name 'base64' is not defined"
    assert isinstance(info.value.__cause__, NameError)


def test_interrupt_in_decoder_is_not_wrapped(monkeypatch):
    def interrupted(s, validate=False):
        raise KeyboardInterrupt

    monkeypatch.setattr(base64, "b64decode", interrupted)
    with pytest.raises(KeyboardInterrupt):
        rc.b64decode("YWJj")
