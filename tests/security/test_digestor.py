"""Tests of the MD5 helper ``vantrel_core.security.digestor``."""

from __future__ import annotations

import hashlib
import inspect
import types

import pytest

from vantrel_core.security import digestor
from vantrel_core.security.digestor import md5

FAIL = (False, None)


def hex_of(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


class BadStr:
    def __str__(self):
        raise RuntimeError("no text form")


class Interrupting:
    def __str__(self):
        raise KeyboardInterrupt


class Truthless:
    def __bool__(self):
        raise ValueError("no truth value")


class LoudStr(str):
    def encode(self, *args, **kwargs):
        return b"replaced"


class Shouting:
    def __str__(self):
        return LoudStr("quiet")


def test_signature_and_documentation():
    assert str(inspect.signature(md5)) == (
        "(text: Any, length: int = 32, isHex: bool = True) -> tuple[bool, typing.Optional[str]]")
    assert md5.__doc__ == "计算输入内容的 MD5 值。"
    assert digestor.__doc__ is None
    assert digestor.hashlib is hashlib


@pytest.mark.parametrize("args, kwargs, expected", [
    (("",), {}, (True, "d41d8cd98f00b204e9800998ecf8427e")),
    ((None,), {}, FAIL),
    ((None, 16, False), {}, FAIL),
    (("abc",), {}, (True, "900150983cd24fb0d6963f7d28e17f72")),
    ((123,), {}, (True, hex_of("123"))),
    (("123",), {}, (True, hex_of("123"))),
    ((b"abc",), {}, (True, hex_of("b'abc'"))),
    (("中文，全角",), {}, (True, hex_of("中文，全角"))),
    (("abc", 16), {}, (True, "900150983cd24fb0d6963f7d28e17f72"[8:24])),
    (("abc", 16.0), {}, (True, "900150983cd24fb0d6963f7d28e17f72"[8:24])),
    (("abc", True), {}, FAIL),                 # True == 1, neither 16 nor 32
    (("abc", "16"), {}, FAIL),
    (("abc", 64), {}, FAIL),
    (("abc", 64, False), {}, (True, "900150983cd24fb0d6963f7d28e17f72")),
    (("abc", 16, 0), {}, (True, "900150983cd24fb0d6963f7d28e17f72")),   # length ignored
    (("abc", 16, ""), {}, (True, "900150983cd24fb0d6963f7d28e17f72")),
    (("abc", 16, None), {}, (True, "900150983cd24fb0d6963f7d28e17f72")),
    (("abc", 16, "yes"), {}, (True, "900150983cd24fb0d6963f7d28e17f72"[8:24])),
    ((), {"text": "abc", "length": 16, "isHex": True}, (True, "900150983cd24fb0d6963f7d28e17f72"[8:24])),
    ((BadStr(),), {}, FAIL),
    (("\ud800",), {}, FAIL),                  # not encodable as UTF-8
    (("abc", 32, Truthless()), {}, FAIL),
    ((Shouting(),), {}, (True, hashlib.md5(b"replaced").hexdigest())),
])
def test_md5(args, kwargs, expected):
    assert md5(*args, **kwargs) == expected


def test_short_form_is_the_middle_of_the_full_one():
    for value in ("", "x", 3.5, ["list"], {"k": 1}):
        ok, full = md5(value)
        assert ok and len(full) == 32
        assert md5(value, 16) == (True, full[8:24])


def test_hashing_errors_answer_failure(monkeypatch):
    # As on an interpreter whose OpenSSL refuses MD5.
    def refused(data):
        raise ValueError("unsupported hash type md5")

    monkeypatch.setattr(digestor, "hashlib", types.SimpleNamespace(md5=refused))
    assert md5("abc") == FAIL


def test_interrupt_is_not_swallowed():
    with pytest.raises(KeyboardInterrupt):
        md5(Interrupting())


def test_argument_errors_are_the_interpreters():
    with pytest.raises(TypeError, match=r"md5\(\) missing 1 required positional argument: 'text'"):
        md5()
    with pytest.raises(TypeError, match="takes from 1 to 3 positional arguments but 4 were given"):
        md5("a", 32, True, None)
