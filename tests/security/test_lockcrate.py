"""Tests of the sealed-blob box ``vantrel_core.security.lockcrate``."""

from __future__ import annotations

import base64
import binascii
import inspect
import json
import os
import subprocess
import sys
import textwrap

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.scrypt import Scrypt

from vantrel_core.security import lockcrate
from vantrel_core.security.lockcrate import LockCrate

MAGIC = b"CFGBOX\n"
AAD = b"CFGBOX-v1"
SALT = bytes(range(16))
NONCE = bytes(range(100, 112))
KEY = bytes(range(32))
# Cheap scrypt parameters; the defaults get a test of their own.
FAST = {"scrypt_n": 16, "scrypt_r": 1, "scrypt_p": 1}
FAST_HEADER = {"n": 16, "r": 1, "p": 1}


def scrypt_key(password, salt, n=16, r=1, p=1):
    return Scrypt(salt=salt, length=32, n=n, r=r, p=p).derive(password.encode("utf-8"))


def seal(header, ct):
    """A blob made by hand from a header object and ciphertext."""
    return MAGIC + json.dumps(header, separators=(",", ":")).encode("utf-8") + b"\n" + ct


def password_blob(plaintext=b"secret", password="pw", params=FAST_HEADER, **changes):
    """A blob sealed with SALT and NONCE under `params`; `changes` rewrite header keys afterwards."""
    ct = AESGCM(scrypt_key(password, SALT, params["n"], params["r"], params["p"])).encrypt(NONCE, plaintext, AAD)
    header = {"v": 1, "alg": "AESGCM", "kdf": "scrypt", "salt": base64.b64encode(SALT).decode(),
              "nonce": base64.b64encode(NONCE).decode(), "scrypt": dict(params)}
    header.update(changes)
    return seal(header, ct)


def header_of(blob):
    return json.loads(blob[len(MAGIC):].split(b"\n", 1)[0])


@pytest.fixture
def fixed_random(monkeypatch):
    """os.urandom gives SALT for 16 bytes and NONCE for 12; the calls are recorded."""
    calls = []

    def urandom(n):
        calls.append(n)
        return {16: SALT, 12: NONCE}[n]

    monkeypatch.setattr(os, "urandom", urandom)
    return calls


class FakeScrypt:
    """Stands in for the derivation: records its arguments, derives a wrong key."""

    calls: list = []

    def __init__(self, **kwargs):
        FakeScrypt.calls.append(kwargs)

    def derive(self, password):
        return b"\0" * 32


@pytest.fixture
def fake_scrypt(monkeypatch):
    FakeScrypt.calls = []
    monkeypatch.setattr(lockcrate, "Scrypt", FakeScrypt)
    return FakeScrypt.calls


def fails_with(box, blob, message):
    with pytest.raises(ValueError) as info:
        box.decrypt(blob)
    assert str(info.value) == message
    return info.value


# ---- interface -------------------------------------------------------------------

def test_module_and_class_shape():
    assert lockcrate.AESGCM is AESGCM and lockcrate.Scrypt is Scrypt
    assert lockcrate.default_backend.__module__.startswith("cryptography")
    assert lockcrate.os is os and lockcrate.json is json and lockcrate.base64 is base64
    assert LockCrate.__bases__ == (object,)
    assert LockCrate.__module__ == "vantrel_core.security.lockcrate"
    assert (LockCrate.MAGIC, LockCrate.AAD) == (MAGIC, AAD)
    assert [name for name in vars(LockCrate) if not name.startswith("__") or name == "__init__"] == [
        "MAGIC", "AAD", "__init__", "_derive_key", "is_encrypted", "encrypt", "decrypt"]
    assert isinstance(vars(LockCrate)["is_encrypted"], staticmethod)
    assert str(inspect.signature(LockCrate)) == (
        "(*, key: Optional[bytes] = None, password: Optional[str] = None, kdf: Literal['scrypt'] = 'scrypt', "
        "scrypt_n: int = 16384, scrypt_r: int = 8, scrypt_p: int = 1, salt: Optional[bytes] = None) -> None")


def test_constructor_sets_fields_in_order():
    box = LockCrate(password="päss", kdf="scrypt", scrypt_n=32, scrypt_r=2, scrypt_p=3, salt=SALT)
    assert list(vars(box).items()) == [("_kdf_name", "scrypt"), ("_scrypt_params", {"n": 32, "r": 2, "p": 3}),
                                       ("_password", "päss".encode()), ("_key", None), ("_salt", SALT)]
    assert list(box._scrypt_params) == ["n", "r", "p"]


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, ValueError, "You must provide either a 32-byte key or a password."),
    ({"key": None, "password": None, "salt": SALT}, ValueError,
     "You must provide either a 32-byte key or a password."),
    ({"password": b"bytes"}, AttributeError, None),
])
def test_constructor_refusals(kwargs, error, message):
    with pytest.raises(error) as info:
        LockCrate(**kwargs)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("kwargs", [{"key": b""}, {"password": ""}, {"key": b"short", "kdf": "other"},
                                    {"password": "x", "scrypt_n": 3, "scrypt_r": -1, "salt": "not bytes"}])
def test_constructor_checks_nothing_else(kwargs):
    LockCrate(**kwargs)


def test_constructor_is_keyword_only():
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        LockCrate(KEY)


def test_missing_library_is_refused_first(monkeypatch):
    monkeypatch.setattr(lockcrate, "AESGCM", None)
    for kwargs in ({}, {"key": KEY}, {"password": "pw"}):
        with pytest.raises(RuntimeError) as info:
            LockCrate(**kwargs)
        assert str(info.value) == "Missing dependency: 'cryptography'. Please `pip install cryptography`."


# ---- the blob format ----------------------------------------------------------------

def test_password_blob_byte_for_byte(fixed_random):
    blob = LockCrate(password="pw", **FAST).encrypt(b"secret")
    assert blob == (b'CFGBOX\n{"v":1,"alg":"AESGCM","kdf":"scrypt","salt":"AAECAwQFBgcICQoLDA0ODw==",'
                    b'"nonce":"ZGVmZ2hpamtsbW5v","scrypt":{"n":16,"r":1,"p":1}}\n'
                    + AESGCM(scrypt_key("pw", SALT)).encrypt(NONCE, b"secret", AAD))
    assert blob == password_blob()
    assert fixed_random == [16, 12]


def test_raw_key_blob_byte_for_byte(fixed_random):
    blob = LockCrate(key=KEY, password="ignored", **FAST).encrypt(b"secret")
    assert blob == (b'CFGBOX\n{"v":1,"alg":"AESGCM","kdf":null,"salt":"AAECAwQFBgcICQoLDA0ODw==",'
                    b'"nonce":"ZGVmZ2hpamtsbW5v","scrypt":null}\n'
                    + AESGCM(KEY).encrypt(NONCE, b"secret", AAD))
    assert fixed_random == [16, 12]   # a salt is drawn even though the key ignores it


def test_fixed_salt_is_written_and_only_the_nonce_is_drawn(fixed_random):
    salt = b"fixed salt bytes"
    box = LockCrate(password="pw", salt=salt, **FAST)
    blob = box.encrypt(b"same")
    assert fixed_random == [12]
    assert header_of(blob)["salt"] == base64.b64encode(salt).decode()
    assert LockCrate(key=scrypt_key("pw", salt)).decrypt(blob) == b"same"


def test_fixed_salt_with_real_nonces():
    box = LockCrate(password="pw", salt=b"fixed salt bytes", **FAST)
    first, second = box.encrypt(b"same"), box.encrypt(b"same")
    assert header_of(first)["salt"] == header_of(second)["salt"]
    assert header_of(first)["nonce"] != header_of(second)["nonce"] and first != second
    assert box.decrypt(first) == box.decrypt(second) == b"same"


def test_empty_fixed_salt_counts_as_none(fixed_random):
    LockCrate(password="pw", salt=b"", **FAST).encrypt(b"x")
    assert fixed_random == [16, 12]


def test_default_parameters_and_lengths():
    box = LockCrate(password="pw")
    blob = box.encrypt(b"payload")
    header_line = blob[len(MAGIC):].split(b"\n", 1)[0]
    header = json.loads(header_line)
    assert list(header) == ["v", "alg", "kdf", "salt", "nonce", "scrypt"]
    assert header["scrypt"] == {"n": 16384, "r": 8, "p": 1}
    assert b'"scrypt":{"n":16384,"r":8,"p":1}' in header_line and b" " not in header_line
    assert len(header["salt"]) == 24 and header["salt"].endswith("==") and len(header["nonce"]) == 16
    assert len(blob) == 7 + len(header_line) + 1 + len(b"payload") + 16
    assert box.decrypt(blob) == b"payload"


@pytest.mark.parametrize("kwargs", [{"key": KEY}, {"password": "pw"}, {"password": ""}, {"password": "中文密码"},
                                    {"key": KEY, "password": "pw"}, {"password": "pw", "salt": SALT}])
@pytest.mark.parametrize("plaintext", [b"", b"line\nbreaks\n\n", bytes(range(256)) * 10])
def test_round_trip(kwargs, plaintext):
    box = LockCrate(**kwargs, **FAST)
    blob = box.encrypt(plaintext)
    assert LockCrate.is_encrypted(blob)
    assert box.decrypt(blob) == plaintext
    assert box.decrypt(bytearray(blob)) == plaintext
    header_line = blob[len(MAGIC):].split(b"\n", 1)[0]
    assert len(blob) == 7 + len(header_line) + 1 + len(plaintext) + 16


def test_empty_password_derives_from_no_bytes():
    blob = LockCrate(password="", **FAST).encrypt(b"x")
    header = header_of(blob)
    key = scrypt_key("", base64.b64decode(header["salt"]))
    assert LockCrate(key=key).decrypt(blob) == b"x"


def test_key_wins_over_password():
    both = LockCrate(key=KEY, password="pw", **FAST)
    blob = both.encrypt(b"x")
    assert header_of(blob)["kdf"] is None and header_of(blob)["scrypt"] is None
    assert LockCrate(key=KEY).decrypt(blob) == b"x"
    assert both._derive_key(b"any salt") is KEY


def test_password_blob_opens_with_the_derived_raw_key_only():
    blob = password_blob(scrypt={"n": 3})   # parameters a raw-key box never reads
    key_box = LockCrate(key=scrypt_key("pw", SALT))
    assert key_box.decrypt(blob) == b"secret"
    assert key_box._scrypt_params == {"n": 16384, "r": 8, "p": 1}
    fails_with(LockCrate(key=KEY), blob, "Decryption failed: ")


def test_unsupported_kdf_name():
    box = LockCrate(password="pw", kdf="pbkdf2", **FAST)
    with pytest.raises(ValueError) as info:
        box.encrypt(b"x")
    assert str(info.value) == "Unsupported KDF: pbkdf2"
    error = fails_with(box, password_blob(), "Decryption failed: Unsupported KDF: pbkdf2")
    assert str(error.__cause__) == "Unsupported KDF: pbkdf2"
    raw = LockCrate(key=KEY, kdf="pbkdf2")
    assert raw.decrypt(raw.encrypt(b"x")) == b"x"


@pytest.mark.parametrize("kwargs, plaintext, error", [
    ({"key": b"short"}, b"x", ValueError),
    ({"key": KEY}, "text", TypeError),
    ({"password": "pw", "scrypt_n": 3}, b"x", ValueError),
])
def test_encrypt_lets_primitive_errors_through(kwargs, plaintext, error):
    with pytest.raises(error) as info:
        LockCrate(**{**FAST, **kwargs}).encrypt(plaintext)
    assert not str(info.value).startswith("Decryption failed")


# ---- opening failures -----------------------------------------------------------------

def flip(blob, index):
    data = bytearray(blob)
    data[index] ^= 1
    return bytes(data)


@pytest.mark.parametrize("blob, message, cause", [
    (MAGIC + b'{"v":1}', "not enough values to unpack (expected 2, got 1)", ValueError),
    (MAGIC + b"{not json\n" + b"x" * 16, None, json.JSONDecodeError),
    (MAGIC + b"\xff\xfe\n" + b"x" * 16, None, UnicodeDecodeError),
    (MAGIC + b"[1, 2]\n" + b"x" * 16, "'list' object has no attribute 'get'", AttributeError),
    (password_blob(v=2), "Unsupported header version/alg.", ValueError),
    (password_blob(v="1"), "Unsupported header version/alg.", ValueError),
    (password_blob(alg="AES-GCM"), "Unsupported header version/alg.", ValueError),
    (seal({"alg": "AESGCM", "salt": "AA==", "nonce": "AA=="}, b""), "Unsupported header version/alg.", ValueError),
    (seal({"v": 1, "salt": "AA==", "nonce": "AA=="}, b""), "Unsupported header version/alg.", ValueError),
    (seal({"v": 1, "alg": "AESGCM", "nonce": "AA=="}, b""), "Malformed header (salt/nonce missing).", ValueError),
    (password_blob(salt=""), "Malformed header (salt/nonce missing).", ValueError),
    (password_blob(nonce=None), "Malformed header (salt/nonce missing).", ValueError),
    (password_blob(salt="AAECAwQFBgcICQoLDA0ODw"), "Incorrect padding", binascii.Error),
    (password_blob(kdf=None), "This blob requires a raw key, but only password was provided.", ValueError),
    (seal({"v": 1, "alg": "AESGCM", "salt": "AA==", "nonce": "AA=="}, b""),
     "This blob requires a raw key, but only password was provided.", ValueError),
    (password_blob(scrypt={"n": "sixteen"}), None, ValueError),
    (password_blob(scrypt={"r": [1]}), None, TypeError),
    (password_blob(scrypt=["n"]), None, TypeError),
    (password_blob(password="wrong"), "", InvalidTag),
    (flip(password_blob(), -1), "", InvalidTag),          # tag
    (flip(password_blob(), -17), "", InvalidTag),         # ciphertext
    (password_blob(nonce="AAAAAAAAAAAAAAAA"), "", InvalidTag),
    (password_blob(salt="AAAAAAAAAAAAAAAAAAAAAA=="), "", InvalidTag),
])
def test_opening_failures_are_wrapped(blob, message, cause):
    box = LockCrate(password="pw", **FAST)
    with pytest.raises(ValueError) as info:
        box.decrypt(blob)
    error = info.value
    assert type(error.__cause__) is cause and error.__suppress_context__
    assert str(error) == "Decryption failed: " + str(error.__cause__)
    if message is not None:
        assert str(error.__cause__) == message
    # The box stays usable and unchanged.
    assert box._scrypt_params == {"n": 16, "r": 1, "p": 1}
    assert box.decrypt(box.encrypt(b"ok")) == b"ok"


@pytest.mark.parametrize("blob", [b"", b"CFGBOX", b"cfgbox\n{}", b"x" + MAGIC])
def test_missing_magic_is_not_wrapped(blob):
    error = fails_with(LockCrate(password="pw"), blob, "Not an encrypted CFGBOX blob or magic header missing.")
    assert error.__cause__ is None and error.__context__ is None


def test_raw_key_blob_refused_before_any_derivation(fake_scrypt):
    blob = LockCrate(key=KEY).encrypt(b"x")
    fails_with(LockCrate(password="pw"), blob,
               "Decryption failed: This blob requires a raw key, but only password was provided.")
    assert fake_scrypt == []


def test_header_salt_is_decoded_leniently():
    header = header_of(password_blob())
    lenient = password_blob(salt="AA!ECAw QFBgc*ICQoLDA0ODw==", nonce=header["nonce"] + "\n")
    assert LockCrate(password="pw", **FAST).decrypt(lenient) == b"secret"


def test_other_aad_does_not_open():
    class OtherAad(LockCrate):
        AAD = b"CFGBOX-v2"

    fails_with(OtherAad(password="pw", **FAST), password_blob(), "Decryption failed: ")


def test_interrupt_while_opening_is_not_wrapped():
    class Interrupted(LockCrate):
        def _derive_key(self, salt):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Interrupted(password="pw", **FAST).decrypt(password_blob())


# ---- scrypt parameters from a header --------------------------------------------------

def test_parameters_of_an_opened_blob_are_adopted():
    blob = LockCrate(password="pw", scrypt_n=32, scrypt_r=2, scrypt_p=1).encrypt(b"x")
    box = LockCrate(password="pw", **FAST)
    params = box._scrypt_params
    assert box.decrypt(blob) == b"x"
    assert box._scrypt_params is params and params == {"n": 32, "r": 2, "p": 1}
    assert header_of(box.encrypt(b"y"))["scrypt"] == {"n": 32, "r": 2, "p": 1}


@pytest.mark.parametrize("header_params, adopted", [
    ({"n": 32}, {"n": 32, "r": 1, "p": 1}),          # only what the header holds
    ({"n": 32.9, "r": "1"}, {"n": 32, "r": 1, "p": 1}),  # int(): floats truncated, texts parsed
    ({}, {"n": 16, "r": 1, "p": 1}),
    (None, {"n": 16, "r": 1, "p": 1}),
])
def test_adoption_key_by_key(header_params, adopted):
    n = int(header_params.get("n", 16)) if header_params else 16
    blob = password_blob(params={"n": n, "r": 1, "p": 1}, scrypt=header_params)
    box = LockCrate(password="pw", **FAST)
    assert box.decrypt(blob) == b"secret"
    assert box._scrypt_params == adopted and all(type(v) is int for v in box._scrypt_params.values())
    assert header_of(box.encrypt(b"y"))["scrypt"] == adopted


@pytest.mark.parametrize("forged", [{"n": 2, "r": 1, "p": 1}, {"n": 1024}, {"p": 2}])
def test_forged_header_parameters_are_not_adopted(forged):
    # The header is not covered by the tag: an attacker may rewrite it.  The
    # derived key then differs, the blob does not open, and the box keeps
    # sealing with its own parameters.
    honest = password_blob()
    forged_blob = password_blob(scrypt=forged)
    assert forged_blob.endswith(honest[-(6 + 16):])   # same ciphertext and tag
    box = LockCrate(password="pw", **FAST)
    fails_with(box, forged_blob, "Decryption failed: ")
    assert box._scrypt_params == {"n": 16, "r": 1, "p": 1}
    assert header_of(box.encrypt(b"y"))["scrypt"] == FAST_HEADER


def test_parameters_of_a_tampered_blob_are_not_adopted():
    blob = flip(password_blob(params={"n": 32, "r": 1, "p": 1}), -1)
    box = LockCrate(password="pw", **FAST)
    fails_with(box, blob, "Decryption failed: ")
    assert box._scrypt_params == {"n": 16, "r": 1, "p": 1}


def test_derivation_uses_the_header_parameters(fake_scrypt):
    box = LockCrate(password="pw", **FAST)
    fails_with(box, password_blob(scrypt={"n": 64, "p": 2}), "Decryption failed: ")
    assert [(c["n"], c["r"], c["p"], c["salt"], c["length"]) for c in fake_scrypt] == [(64, 1, 2, SALT, 32)]
    assert list(fake_scrypt[0]) == ["salt", "length", "n", "r", "p", "backend"]


BOUNDS = "Decryption failed: scrypt parameter {}={} in the header is out of bounds ({})."
N_RANGE = "a power of two from 2 to 1048576"
MEMORY = ("Decryption failed: scrypt parameters n={}, r={} in the header need more than 1 GiB of memory "
          "(128*n*r bytes).")


@pytest.mark.parametrize("header_params, message", [
    ({"n": 2}, None),
    ({"n": 2 ** 20}, None),
    ({"n": 2 ** 20, "r": 8}, None),                    # 128 * n * r = 1 GiB exactly
    ({"n": 2 ** 10, "r": 32, "p": 16}, None),
    ({"r": 1, "p": 1}, None),
    ({"n": 1}, BOUNDS.format("n", 1, N_RANGE)),
    ({"n": 0}, BOUNDS.format("n", 0, N_RANGE)),
    ({"n": -2}, BOUNDS.format("n", -2, N_RANGE)),
    ({"n": 3}, BOUNDS.format("n", 3, N_RANGE)),
    ({"n": 2 ** 20 + 2}, BOUNDS.format("n", 2 ** 20 + 2, N_RANGE)),
    ({"n": 2 ** 21}, BOUNDS.format("n", 2 ** 21, N_RANGE)),
    ({"n": 2 ** 64}, BOUNDS.format("n", 2 ** 64, N_RANGE)),
    ({"r": 0}, BOUNDS.format("r", 0, "1 to 32")),
    ({"r": 33}, BOUNDS.format("r", 33, "1 to 32")),
    ({"p": 0}, BOUNDS.format("p", 0, "1 to 16")),
    ({"p": 17}, BOUNDS.format("p", 17, "1 to 16")),
    ({"n": 2 ** 20, "r": 9}, MEMORY.format(2 ** 20, 9)),
    ({"n": 2 ** 16, "r": 32, "p": 99}, BOUNDS.format("p", 99, "1 to 16")),
])
def test_header_parameter_bounds(fake_scrypt, header_params, message):
    box = LockCrate(password="pw", **FAST)
    error = fails_with(box, password_blob(scrypt=header_params), message or "Decryption failed: ")
    if message is None:
        assert len(fake_scrypt) == 1          # reached the derivation
    else:
        assert fake_scrypt == []              # refused before it
        assert type(error.__cause__) is ValueError
        assert "Decryption failed: " + str(error.__cause__) == message
    assert box._scrypt_params == {"n": 16, "r": 1, "p": 1}


def test_memory_bound_counts_the_boxs_own_block_size(fake_scrypt):
    # The box's r is its own choice; a header that raises n with it is judged
    # on the product.
    box = LockCrate(password="pw", scrypt_n=16, scrypt_r=16, scrypt_p=1)
    fails_with(box, password_blob(scrypt={"n": 2 ** 20}), MEMORY.format(2 ** 20, 16))
    fails_with(box, password_blob(scrypt={"n": 2 ** 19}), "Decryption failed: ")
    assert len(fake_scrypt) == 1


@pytest.mark.parametrize("own, header_params", [({"scrypt_n": -4}, {"r": 2}), ({"scrypt_r": -1}, {"n": 32})])
def test_boxs_own_unusable_parameter_is_left_to_the_primitive(own, header_params):
    # The memory bound judges what the header brings; a value of the box's
    # own that scrypt refuses fails with scrypt's text, as it does when the
    # box seals.
    box = LockCrate(password="pw", **{**FAST, **own})
    with pytest.raises(Exception) as sealing:
        box.encrypt(b"x")
    error = fails_with(box, password_blob(scrypt=header_params), "Decryption failed: " + str(sealing.value))
    assert type(error.__cause__) is type(sealing.value)


def test_constructor_parameters_are_not_bounded(fake_scrypt):
    box = LockCrate(password="pw", scrypt_n=2 ** 22, scrypt_r=64, scrypt_p=32)
    box.encrypt(b"x")
    assert [(c["n"], c["r"], c["p"]) for c in fake_scrypt] == [(2 ** 22, 64, 32)]
    fails_with(box, password_blob(scrypt=None), "Decryption failed: ")
    assert [(c["n"], c["r"], c["p"]) for c in fake_scrypt[1:]] == [(2 ** 22, 64, 32)]


# ---- subclasses and is_encrypted --------------------------------------------------------

class OtherFormat(LockCrate):
    MAGIC = b"OTHER\n"
    AAD = b"OTHER-v01"
    seen: list = []

    def _derive_key(self, salt):
        OtherFormat.seen.append(dict(self._scrypt_params))
        return super()._derive_key(salt)


def test_subclass_constants_and_derivation_are_honoured():
    OtherFormat.seen = []
    box = OtherFormat(password="pw", **FAST)
    blob = box.encrypt(b"x")
    assert blob.startswith(b"OTHER\n{")
    assert box.decrypt(blob) == b"x"
    assert OtherFormat.seen == [FAST_HEADER, FAST_HEADER]
    fails_with(box, password_blob(), "Not an encrypted CFGBOX blob or magic header missing.")
    body = blob[len(b"OTHER\n"):]
    fails_with(LockCrate(password="pw", **FAST), MAGIC + body, "Decryption failed: ")
    # is_encrypted reads LockCrate.MAGIC, whatever class it is called on.
    assert not OtherFormat.is_encrypted(blob) and not box.is_encrypted(blob)
    assert OtherFormat.is_encrypted(MAGIC + body)


def test_replaced_derivation_sees_header_parameters_for_one_call():
    OtherFormat.seen = []
    box = OtherFormat(password="pw", **FAST)
    params = box._scrypt_params
    blob = password_blob(params={"n": 32, "r": 1, "p": 1}).replace(MAGIC, b"OTHER\n", 1)
    fails_with(box, blob, "Decryption failed: ")  # other AAD
    assert OtherFormat.seen == [{"n": 32, "r": 1, "p": 1}]
    assert box._scrypt_params is params and params == FAST_HEADER


def test_is_encrypted_reads_the_class_at_call_time(monkeypatch):
    monkeypatch.setattr(LockCrate, "MAGIC", b"NEW\n")
    assert LockCrate.is_encrypted(b"NEW\nrest") and not LockCrate.is_encrypted(MAGIC)


@pytest.mark.parametrize("blob, expected", [
    (None, False), (b"", False), (bytearray(), False), (MAGIC, True), (MAGIC + b"anything", True),
    (bytearray(MAGIC + b"x"), True), (b"CFGBOX", False), (b"CFGBOX\r\n", False), (b"cfgbox\n", False),
])
def test_is_encrypted(blob, expected):
    assert LockCrate.is_encrypted(blob) is expected


# ---- without cryptography -----------------------------------------------------------------

BLOCKER = """
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == {name!r} or name.startswith({name!r} + "."):
            raise {error}
sys.meta_path.insert(0, Block())
"""

WITHOUT = """
from vantrel_core.security import lockcrate
print(lockcrate.AESGCM, lockcrate.Scrypt, lockcrate.default_backend)
print(lockcrate.LockCrate.is_encrypted(b"CFGBOX\\nx"), lockcrate.LockCrate.is_encrypted(b"plain"))
for kwargs in ({}, {"key": b"k" * 32}, {"password": "pw"}):
    try:
        lockcrate.LockCrate(**kwargs)
    except RuntimeError as e:
        print(e)
"""


@pytest.mark.parametrize("blocked, error", [
    ("cryptography", "ModuleNotFoundError(name)"),
    ("cryptography.hazmat.backends", "ImportError('broken backend')"),   # after AESGCM and Scrypt
    ("cryptography.hazmat.primitives.kdf", "RuntimeError('any other failure')"),
])
def test_loads_without_cryptography(blocked, error):
    code = BLOCKER.format(name=blocked, error=error) + WITHOUT
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    message = "Missing dependency: 'cryptography'. Please `pip install cryptography`."
    assert result.stdout.splitlines() == ["None None None", "True False", message, message, message]


def test_interrupt_during_the_optional_import_propagates():
    code = BLOCKER.format(name="cryptography", error="KeyboardInterrupt") + textwrap.dedent("""
        try:
            import vantrel_core.security.lockcrate
        except KeyboardInterrupt:
            print("interrupted")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.stdout == "interrupted\n", result.stderr
