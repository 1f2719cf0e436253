"""Tests of hybrid encryption and signatures ``vantrel_core.security.sealwork``."""

from __future__ import annotations

import base64
import binascii
import errno
import inspect
import json
import os
import stat
import subprocess
import sys
import threading
import time
import types

import pytest
from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from vantrel_core.security import sealwork
from vantrel_core.security.sealwork import AsymmetricCrypto as AC
from vantrel_core.security.sealwork import AsymmetricCryptoError
from vantrel_core.utils import strings

PASSWORD = b"s3cret"
MiB = 1 << 20
OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
PSS = padding.PSS(mgf=padding.MGF1(algorithm=hashes.SHA256()), salt_length=padding.PSS.MAX_LENGTH)


# ---- shared keys: RSA generation is slow, so every pair is made once --------------------

@pytest.fixture(scope="session")
def pairs():
    """One unencrypted pair of each supported size."""
    return {bits: AC.generate_keypair(key_size=bits) for bits in (2048, 3072, 4096)}


@pytest.fixture(scope="session")
def pair(pairs):
    return pairs[2048]


@pytest.fixture(scope="session")
def locked_pair():
    """A 2048-bit pair whose private key is encrypted with PASSWORD."""
    return AC.generate_keypair(private_password=PASSWORD)


@pytest.fixture(scope="session")
def default_pair():
    """What generate_keypair() gives without arguments (also serves as 'another' pair)."""
    return AC.generate_keypair()


@pytest.fixture(scope="session")
def ec_pair():
    key = ec.generate_private_key(ec.SECP256R1())
    return (key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()),
            key.public_key().public_bytes(serialization.Encoding.PEM,
                                          serialization.PublicFormat.SubjectPublicKeyInfo))


# ---- helpers ----------------------------------------------------------------------------

def b64(text: str) -> bytes:
    return base64.b64decode(text, validate=True)


def dumps(pkg: dict) -> bytes:
    return json.dumps(pkg, separators=(",", ":")).encode()


def plain_encrypt(plaintext: bytes, public_pem: bytes, aad=None) -> bytes:
    """An encryption package made with plain cryptography, base64 and json calls."""
    key = AESGCM.generate_key(bit_length=256)
    nonce = os.urandom(12)
    pkg = {"v": 1, "alg": "RSA-OAEP-AESGCM",
           "ek": base64.b64encode(serialization.load_pem_public_key(public_pem).encrypt(key, OAEP)).decode(),
           "n": base64.b64encode(nonce).decode(),
           "ct": base64.b64encode(AESGCM(key).encrypt(nonce, plaintext, aad)).decode()}
    if aad is not None:
        pkg["aad"] = base64.b64encode(aad).decode()
    return dumps(pkg)


def plain_decrypt(blob: bytes, private_pem: bytes, password=None) -> bytes:
    pkg = json.loads(blob)
    key = serialization.load_pem_private_key(private_pem, password=password).decrypt(b64(pkg["ek"]), OAEP)
    aad = b64(pkg["aad"]) if "aad" in pkg else None
    return AESGCM(key).decrypt(b64(pkg["n"]), b64(pkg["ct"]), aad)


def flip(text: str, index: int = 0) -> str:
    """The Base64 text of the same bytes with one byte changed."""
    raw = bytearray(b64(text))
    raw[index] ^= 0x01
    return base64.b64encode(bytes(raw)).decode()


class WrappedAESGCM:
    """AESGCM in a class that tests can derive from (the library's class cannot be)."""

    generate_key = staticmethod(AESGCM.generate_key)

    def __init__(self, key):
        self._aead = AESGCM(key)

    def encrypt(self, nonce, data, aad):
        return self._aead.encrypt(nonce, data, aad)

    def decrypt(self, nonce, data, aad):
        return self._aead.decrypt(nonce, data, aad)


class Proxy:
    """A module stand-in: the real module's attributes, some replaced."""

    def __init__(self, real, **overrides):
        self._real = real
        self.__dict__.update(overrides)

    def __getattr__(self, name):
        return getattr(self._real, name)


@pytest.fixture(params=["direct", "generic"])
def codec_path(request, monkeypatch):
    """Runs a test with the module's own codec functions, and again with equal stand-ins,
    which take the package through a dict and texts: both must answer alike."""
    if request.param == "generic":
        monkeypatch.setattr(sealwork, "b64encode", lambda data: strings.b64encode(data))
        monkeypatch.setattr(sealwork, "b64d", lambda text: strings.b64d(text))
        monkeypatch.setattr(sealwork, "json_dumps_bytes", lambda obj: strings.json_dumps_bytes(obj))
        monkeypatch.setattr(sealwork, "json_loads_bytes", lambda data: strings.json_loads_bytes(data))
    return request.param


def wrapped(excinfo, *, message=None, prefix=None, cause=None):
    """Checks the uniform error style: the operation's prefix followed by the text of the caught
    error, which is attached as the cause, with the context suppressed."""
    err = excinfo.value
    assert type(err) is AsymmetricCryptoError
    assert err.__cause__ is not None and err.__suppress_context__
    if message is not None:
        assert str(err) == message
        prefix = message[: message.index(": ") + 2]
    assert str(err) == prefix + str(err.__cause__)
    if cause is not None:
        assert isinstance(err.__cause__, cause)
    return err


# ---- round trips ------------------------------------------------------------------------

@pytest.mark.parametrize("bits", [2048, 3072, 4096])
def test_round_trip_for_every_key_size(pairs, bits):
    private_pem, public_pem = pairs[bits]
    key = serialization.load_pem_private_key(private_pem, password=None)
    assert key.key_size == bits and key.public_key().public_numbers().e == 65537
    message = os.urandom(1000)
    blob = AC.encrypt(message, public_pem, aad=b"meta:example")
    assert len(b64(json.loads(blob)["ek"])) == bits // 8
    assert AC.decrypt(blob, private_pem) == message
    signature = AC.sign(message, private_pem)
    assert len(b64(json.loads(signature)["sig"])) == bits // 8
    assert AC.verify(message, signature, public_pem) is True


def test_generate_keypair_defaults(default_pair):
    private_pem, public_pem = default_pair
    assert private_pem.startswith(b"-----BEGIN PRIVATE KEY-----\n")
    assert public_pem.startswith(b"-----BEGIN PUBLIC KEY-----\n")
    assert serialization.load_pem_private_key(private_pem, password=None).key_size == 2048
    assert serialization.load_pem_public_key(public_pem).key_size == 2048


@pytest.mark.parametrize("form", ["empty bytes", "password"])
def test_password_forms(form, locked_pair, codec_path):
    if form == "empty bytes":
        # An empty password counts as none: the key comes unencrypted.
        private_pem, public_pem = AC.generate_keypair(private_password=b"")
        assert private_pem.startswith(b"-----BEGIN PRIVATE KEY-----")
        password = None
    else:
        private_pem, public_pem = locked_pair
        assert private_pem.startswith(b"-----BEGIN ENCRYPTED PRIVATE KEY-----")
        password = PASSWORD
    blob = AC.encrypt(b"secret text", public_pem, aad=b"meta")
    assert AC.decrypt(blob, private_pem, private_password=password) == b"secret text"
    signature = AC.sign(b"secret text", private_pem, private_password=password)
    assert AC.verify(b"secret text", signature, public_pem)


def test_generated_keys_serve_plain_cryptography(locked_pair):
    private_pem, public_pem = locked_pair
    key = serialization.load_pem_private_key(private_pem, password=PASSWORD)
    assert isinstance(key, rsa.RSAPrivateKey)
    assert key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo) == public_pem


# ---- packages ---------------------------------------------------------------------------

def test_encryption_package_layout(pair, codec_path):
    blob = AC.encrypt(b"hello", pair[1], aad=b"meta")
    pkg = json.loads(blob)
    assert list(pkg) == ["v", "alg", "ek", "n", "ct", "aad"]
    assert pkg["v"] == 1 and type(pkg["v"]) is int and pkg["alg"] == "RSA-OAEP-AESGCM"
    assert (len(b64(pkg["ek"])), len(b64(pkg["n"])), len(b64(pkg["ct"]))) == (256, 12, 5 + 16)
    assert b64(pkg["aad"]) == b"meta"
    assert blob == dumps(pkg)  # compact, keys in order


@pytest.mark.parametrize("aad, keys", [(None, ["v", "alg", "ek", "n", "ct"]), (b"", ["v", "alg", "ek", "n", "ct", "aad"])])
def test_aad_key_only_when_given(pair, aad, keys, codec_path):
    blob = AC.encrypt(b"x", pair[1], aad=aad)
    assert list(json.loads(blob)) == keys
    assert AC.decrypt(blob, pair[0]) == b"x"


@pytest.mark.parametrize("plaintext", [b"", bytearray(b"from a bytearray"), os.urandom(5 * MiB + 7)])
def test_plaintext_forms(pair, plaintext, codec_path):
    blob = AC.encrypt(plaintext, pair[1])
    assert len(b64(json.loads(blob)["ct"])) == len(plaintext) + 16
    result = AC.decrypt(blob, pair[0])
    assert type(result) is bytes and result == plaintext


def test_bytearray_aad_being_rewritten_is_carried_in_one_state(pair):
    """The package is written without the GIL; a bytearray aad that another thread keeps
    changing is carried as one state of it, never a mix of two."""
    aad = bytearray(2 * MiB)
    fills = [bytes([k]) * len(aad) for k in range(2)]
    stop = threading.Event()

    def rewrite():
        k = 0
        while not stop.is_set():
            aad[:] = fills[k & 1]
            k += 1
            time.sleep(0)  # hand the GIL back at once

    worker = threading.Thread(target=rewrite)
    worker.start()
    try:
        blobs = [AC.encrypt(b"x", pair[1], aad=aad) for _ in range(20)]
    finally:
        stop.set()
        worker.join()
    states = [b64(json.loads(blob)["aad"]) for blob in blobs]
    assert all(state.count(state[:1]) == len(state) for state in states)


def test_every_encryption_is_fresh(pair):
    a, b = (json.loads(AC.encrypt(b"same", pair[1], aad=b"m")) for _ in range(2))
    assert all(a[k] != b[k] for k in ("ek", "n", "ct"))
    assert (a["v"], a["alg"], a["aad"]) == (b["v"], b["alg"], b["aad"])


def test_signature_package_layout(pair, codec_path):
    signature = AC.sign(b"data", pair[0])
    pkg = json.loads(signature)
    assert list(pkg) == ["v", "alg", "sig"] and pkg["v"] == 1 and pkg["alg"] == "RSA-PSS-SHA256"
    assert signature == dumps(pkg)
    # The largest salt: plain cryptography verifies it with an explicit salt length of 222 bytes.
    public = serialization.load_pem_public_key(pair[1])
    public.verify(b64(pkg["sig"]), b"data", padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=222),
                  hashes.SHA256())
    assert AC.sign(b"data", pair[0]) != signature  # fresh salt


@pytest.mark.parametrize("aad", [None, b"meta:example"])
@pytest.mark.parametrize("size", [0, 100, 3 * MiB + 1])
def test_interoperates_with_plain_cryptography(pair, aad, size, codec_path):
    message = os.urandom(size)
    assert plain_decrypt(AC.encrypt(message, pair[1], aad=aad), pair[0]) == message
    assert AC.decrypt(plain_encrypt(message, pair[1], aad=aad), pair[0]) == message


def test_signatures_interoperate_with_plain_cryptography(pair):
    signature = b64(json.loads(AC.sign(b"data", pair[0]))["sig"])
    serialization.load_pem_public_key(pair[1]).verify(signature, b"data", PSS, hashes.SHA256())
    plain = serialization.load_pem_private_key(pair[0], password=None).sign(b"data", PSS, hashes.SHA256())
    blob = dumps({"v": 1, "alg": "RSA-PSS-SHA256", "sig": base64.b64encode(plain).decode()})
    assert AC.verify(b"data", blob, pair[1])


def test_direct_package_equals_the_codec_functions_output(pair, monkeypatch):
    """With every random input fixed, the one-pass package equals b64encode + json_dumps_bytes."""
    fixed_key, fixed_nonce, fixed_ek = bytes(range(32)), bytes(range(12)), bytes(range(256))

    class FixedAESGCM(WrappedAESGCM):
        @staticmethod
        def generate_key(bit_length):
            return fixed_key

    class FixedPublicKey:
        def encrypt(self, key, pad):
            return fixed_ek

    monkeypatch.setattr(sealwork, "AESGCM", FixedAESGCM)
    monkeypatch.setattr(sealwork, "os", Proxy(os, urandom=lambda n: fixed_nonce))
    monkeypatch.setattr(sealwork, "serialization", Proxy(serialization, load_pem_public_key=lambda pem: FixedPublicKey()))
    message = os.urandom(4 * MiB + 1)
    for aad in (None, b"", bytearray(b"meta"), memoryview(b"view")):
        direct = AC.encrypt(message, pair[1], aad=aad)
        with monkeypatch.context() as m:
            m.setattr(sealwork, "b64encode", lambda data: strings.b64encode(data))
            assert AC.encrypt(message, pair[1], aad=aad) == direct


# ---- errors: encrypt and decrypt ---------------------------------------------------------

class Spy:
    def __init__(self):
        self.calls = []

    def __call__(self, name):
        def record(*args, **kwargs):
            self.calls.append(name)
            raise AssertionError(f"{name} must not be called")
        return record


@pytest.mark.parametrize("plaintext", ["text", memoryview(b"view"), None, 5])
def test_encrypt_refuses_other_plaintexts_first(pair, plaintext, monkeypatch):
    spy = Spy()
    monkeypatch.setattr(sealwork, "serialization", Proxy(serialization, load_pem_public_key=spy("load")))
    monkeypatch.setattr(sealwork, "os", Proxy(os, urandom=spy("urandom")))
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.encrypt(plaintext, pair[1])
    err = wrapped(info, message="加密失败: plaintext 必须是 bytes 或 bytearray。", cause=TypeError)
    assert str(err.__cause__) == "plaintext 必须是 bytes 或 bytearray。"
    assert spy.calls == []


@pytest.mark.parametrize("public_pem", [b"not a key", "text", None])
def test_encrypt_with_a_bad_public_key(public_pem):
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.encrypt(b"x", public_pem)
    wrapped(info, prefix="加密失败: ")


def test_encrypt_with_a_non_rsa_key(ec_pair):
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.encrypt(b"x", ec_pair[1])
    wrapped(info, prefix="加密失败: ")


def mutate(blob: bytes, change) -> bytes:
    pkg = json.loads(blob)
    change(pkg)
    return dumps(pkg)


VERSION_MESSAGE = "解密失败: 不支持的版本或算法。"

# (name, change of the package, expected message or prefix, cause)
BAD_PACKAGES = [
    ("v is 2", lambda p: p.update(v=2), VERSION_MESSAGE, ValueError),
    ("no v", lambda p: p.pop("v"), VERSION_MESSAGE, ValueError),
    ("v is a text", lambda p: p.update(v="1"), VERSION_MESSAGE, ValueError),
    ("other alg", lambda p: p.update(alg="RSA-PSS-SHA256"), VERSION_MESSAGE, ValueError),
    ("no alg", lambda p: p.pop("alg"), VERSION_MESSAGE, ValueError),
    ("v checked before the fields", lambda p: (p.update(v=2), p.pop("ek"), p.pop("ct")), VERSION_MESSAGE, ValueError),
    ("no ek", lambda p: p.pop("ek"), "解密失败: 'ek'", KeyError),
    ("no n", lambda p: p.pop("n"), "解密失败: 'n'", KeyError),
    ("no ct", lambda p: p.pop("ct"), "解密失败: 'ct'", KeyError),
    ("ek not Base64", lambda p: p.update(ek="!!!!"), "解密失败: ", binascii.Error),
    ("ct with a line break", lambda p: p.update(ct=p["ct"][:8] + "\n" + p["ct"][8:]), "解密失败: ", binascii.Error),
    ("ct a number", lambda p: p.update(ct=5), "解密失败: ", TypeError),
    ("n a list", lambda p: p.update(n=[1]), "解密失败: ", Exception),
    ("ct changed", lambda p: p.update(ct=flip(p["ct"])), "解密失败: ", InvalidTag),
    ("tag changed", lambda p: p.update(ct=flip(p["ct"], -1)), "解密失败: ", InvalidTag),
    ("n changed", lambda p: p.update(n=flip(p["n"])), "解密失败: ", InvalidTag),
    ("aad changed", lambda p: p.update(aad=base64.b64encode(b"other").decode()), "解密失败: ", InvalidTag),
    ("aad removed", lambda p: p.pop("aad"), "解密失败: ", InvalidTag),
    ("ek changed", lambda p: p.update(ek=flip(p["ek"])), "解密失败: ", ValueError),
    ("ct of another package", None, "解密失败: ", InvalidTag),
]


@pytest.mark.parametrize("name, change, expected, cause", BAD_PACKAGES, ids=[c[0] for c in BAD_PACKAGES])
def test_decrypt_failures(pair, name, change, expected, cause, codec_path):
    blob = AC.encrypt(b"payload", pair[1], aad=b"meta")
    if change is None:
        other = json.loads(AC.encrypt(b"payload", pair[1], aad=b"meta"))
        change = lambda p: p.update(ct=other["ct"])  # noqa: E731
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.decrypt(mutate(blob, change), pair[0])
    if expected == VERSION_MESSAGE or "'" in expected:
        wrapped(info, message=expected, cause=cause)
    else:
        wrapped(info, prefix=expected, cause=cause)
    if cause is InvalidTag:
        assert str(info.value) == "解密失败: "  # the library's error has no text


@pytest.mark.parametrize(
    "name, change, aad",
    [
        ("v as a float", lambda p: p.update(v=1.0), b"m"),
        ("v as true", lambda p: p.update(v=True), b"m"),
        ("extra keys", lambda p: p.update(extra="x", kid=7), b"m"),
        ("empty aad removed", lambda p: p.pop("aad"), b""),
        ("empty aad added", lambda p: p.update(aad=""), None),
        ("repeated key, last wins", None, b"m"),
    ],
)
def test_decrypt_accepts(pair, name, change, aad, codec_path):
    blob = AC.encrypt(b"payload", pair[1], aad=aad)
    if change is None:
        text = blob.decode()
        blob = text.replace('"v":1,', '"v":7,"v":1,').encode()
    else:
        blob = mutate(blob, change)
    assert AC.decrypt(blob, pair[0]) == b"payload"


@pytest.fixture(scope="module")
def long_package(pair):
    """A package whose ciphertext is long enough to be decoded while the private key loads."""
    return AC.encrypt(os.urandom(5 * MiB), pair[1], aad=b"meta")


def b64d_error(text) -> str:
    with pytest.raises(Exception) as info:
        strings.b64d(text)
    return str(info.value)


@pytest.mark.parametrize("also", [None, "wrong key", "aad broken", "key loader replaced"])
def test_ciphertext_fault_comes_before_later_steps(pair, default_pair, long_package, monkeypatch, also, codec_path):
    """A fault in the ciphertext field is reported even when the steps after it fail too, and the
    steps after it do not run."""
    text = json.loads(long_package)["ct"]
    bad_ct = text[:3 * MiB] + "*" + text[3 * MiB + 1:]
    change = {"ct": bad_ct}
    private_pem = pair[0]
    loads = []
    if also == "wrong key":
        private_pem = default_pair[0]
    elif also == "aad broken":
        change["aad"] = "not base64"
    elif also == "key loader replaced":
        def load(*args, **kwargs):
            loads.append(args)
            return serialization.load_pem_private_key(*args, **kwargs)
        monkeypatch.setattr(sealwork, "serialization", Proxy(serialization, load_pem_private_key=load))
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.decrypt(mutate(long_package, lambda p: p.update(change)), private_pem)
    wrapped(info, message="解密失败: " + b64d_error(bad_ct), cause=binascii.Error)
    assert loads == []


@pytest.mark.parametrize("case", ["wrong key", "locked key without password", "aad broken"])
def test_later_faults_of_a_long_package(pair, default_pair, locked_pair, long_package, case, codec_path):
    blob, private_pem = long_package, pair[0]
    if case == "wrong key":
        private_pem = default_pair[0]
    elif case == "locked key without password":
        private_pem = locked_pair[0]
    else:
        blob = mutate(long_package, lambda p: p.update(aad="not base64"))
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.decrypt(blob, private_pem)
    err = wrapped(info, prefix="解密失败: ")
    if case == "aad broken":
        assert str(err) == "解密失败: " + b64d_error("not base64")


def test_long_package_with_a_replaced_key_loader(pair, long_package, monkeypatch):
    loads = []

    def load(*args, **kwargs):
        loads.append(args)
        return serialization.load_pem_private_key(*args, **kwargs)

    monkeypatch.setattr(sealwork, "serialization", Proxy(serialization, load_pem_private_key=load))
    assert len(AC.decrypt(long_package, pair[0])) == 5 * MiB
    assert loads == [(pair[0],)]


@pytest.mark.parametrize("blob", [b"not json", b"[1, 2]", b"", "text", None, b"\xff{}"])
def test_decrypt_of_what_is_no_package(pair, blob, codec_path):
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.decrypt(blob, pair[0])
    wrapped(info, prefix="解密失败: ")


def test_decrypt_with_the_wrong_key(pair, default_pair, ec_pair):
    blob = AC.encrypt(b"payload", pair[1])
    for private_pem in (default_pair[0], ec_pair[0], b"garbage"):
        with pytest.raises(AsymmetricCryptoError) as info:
            AC.decrypt(blob, private_pem)
        wrapped(info, prefix="解密失败: ")


@pytest.mark.parametrize("password", [None, b"wrong", "s3cret"])
def test_decrypt_with_a_locked_key_and_a_wrong_password(locked_pair, password):
    blob = AC.encrypt(b"payload", locked_pair[1])
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.decrypt(blob, locked_pair[0], private_password=password)
    wrapped(info, prefix="解密失败: ")


# ---- sign and verify ---------------------------------------------------------------------

@pytest.mark.parametrize("data", [b"", b"x" * 1000, bytearray(b"from a bytearray")])
def test_sign_and_verify(pair, data, codec_path):
    signature = AC.sign(data, pair[0])
    assert AC.verify(data, signature, pair[1]) is True
    assert AC.verify(bytes(data), AC.sign(bytearray(data), pair[0]), pair[1]) is True


def test_sign_refuses_text_data(pair):
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.sign("text", pair[0])
    wrapped(info, message="签名失败: data 必须是 bytes 或 bytearray。", cause=TypeError)


@pytest.mark.parametrize("key", ["garbage", "ec", "locked without password", "locked with wrong password"])
def test_sign_with_an_unusable_key(key, ec_pair, locked_pair):
    args = {"garbage": (b"garbage", None), "ec": (ec_pair[0], None),
            "locked without password": (locked_pair[0], None),
            "locked with wrong password": (locked_pair[0], b"wrong")}[key]
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.sign(b"data", args[0], private_password=args[1])
    wrapped(info, prefix="签名失败: ")


@pytest.fixture(scope="module")
def signed(pair):
    return AC.sign(b"data", pair[0])


@pytest.mark.parametrize(
    "case",
    ["data changed", "data longer", "encryption package", "v is 2", "no v", "no sig", "sig not Base64",
     "sig changed", "not JSON", "a JSON array", "text blob", "other key", "bad public key", "text data",
     "ec key"],
)
def test_verify_answers_false(case, pair, default_pair, ec_pair, signed, codec_path):
    data, blob, public_pem = b"data", signed, pair[1]
    if case == "data changed":
        data = b"dbta"
    elif case == "data longer":
        data = b"data!"
    elif case == "encryption package":
        blob = AC.encrypt(b"data", pair[1])
    elif case == "v is 2":
        blob = mutate(signed, lambda p: p.update(v=2))
    elif case == "no v":
        blob = mutate(signed, lambda p: p.pop("v"))
    elif case == "no sig":
        blob = mutate(signed, lambda p: p.pop("sig"))
    elif case == "sig not Base64":
        blob = mutate(signed, lambda p: p.update(sig=p["sig"][:-2]))
    elif case == "sig changed":
        blob = mutate(signed, lambda p: p.update(sig=flip(p["sig"])))
    elif case == "not JSON":
        blob = b"{not json"
    elif case == "a JSON array":
        blob = b"[]"
    elif case == "text blob":
        blob = signed.decode()
    elif case == "other key":
        public_pem = default_pair[1]
    elif case == "bad public key":
        public_pem = b"garbage"
    elif case == "text data":
        data = "data"
    elif case == "ec key":
        public_pem = ec_pair[1]
    assert AC.verify(data, blob, public_pem) is False


@pytest.mark.parametrize(
    "replacement, interrupted, expected",
    [
        ("not a class", False, TypeError),
        (("a tuple", InvalidSignature), False, TypeError),
        ("not a class", True, TypeError),
        (KeyboardInterrupt, True, False),
        ((ValueError, KeyboardInterrupt), True, False),
        (ValueError, True, KeyboardInterrupt),
    ],
)
def test_verify_reads_invalid_signature_when_it_catches(pair, signed, monkeypatch, replacement, interrupted,
                                                         expected):
    """As in Python, the name of an except clause is looked up and checked whenever an error is
    matched against it, whatever the error; an error raised doing so has the caught one as its
    context, not as its cause."""
    monkeypatch.setattr(sealwork, "InvalidSignature", replacement)
    assert AC.verify(b"data", signed, pair[1]) is True
    if interrupted:
        monkeypatch.setattr(sealwork, "json_loads_bytes", interrupt)
    if expected is False:
        assert AC.verify(b"dbta", signed, pair[1]) is False
        return
    with pytest.raises(expected) as info:
        AC.verify(b"dbta", signed, pair[1])
    if expected is TypeError:
        err = info.value
        assert str(err) == "catching classes that do not inherit from BaseException is not allowed"
        assert err.__cause__ is None and not err.__suppress_context__
        assert isinstance(err.__context__, KeyboardInterrupt if interrupted else InvalidSignature)


# ---- what the guards catch ----------------------------------------------------------------

def interrupt(*args, **kwargs):
    raise KeyboardInterrupt


@pytest.mark.parametrize(
    "target, value, call",
    [
        ("os", Proxy(os, urandom=interrupt), lambda p: AC.encrypt(b"x", p[1])),
        ("json_loads_bytes", interrupt, lambda p: AC.decrypt(b"{}", p[0])),
        ("json_dumps_bytes", interrupt, lambda p: AC.sign(b"x", p[0])),
        ("json_loads_bytes", interrupt, lambda p: AC.verify(b"x", b"{}", p[1])),
        ("rsa", Proxy(rsa, generate_private_key=interrupt), lambda p: AC.generate_keypair()),
    ],
)
def test_only_exceptions_are_caught(pair, monkeypatch, target, value, call):
    monkeypatch.setattr(sealwork, target, value)
    with pytest.raises(KeyboardInterrupt):
        call(pair)


# ---- names read at call time --------------------------------------------------------------

def test_codec_functions_are_read_when_called(pair, monkeypatch):
    seen = []

    def b64encode(data):
        seen.append(bytes(data))
        return strings.b64encode(data)

    monkeypatch.setattr(sealwork, "b64encode", b64encode)
    blob = AC.encrypt(b"x", pair[1], aad=b"meta")
    pkg = json.loads(blob)
    assert seen == [b64(pkg["ek"]), b64(pkg["n"]), b64(pkg["ct"]), b"meta"]
    monkeypatch.setattr(sealwork, "json_dumps_bytes", lambda obj: b"replaced:" + ",".join(obj).encode())
    assert AC.encrypt(b"x", pair[1]) == b"replaced:v,alg,ek,n,ct"
    assert AC.sign(b"x", pair[0]) == b"replaced:v,alg,sig"
    monkeypatch.setattr(sealwork, "json_loads_bytes", lambda data: {"v": 1, "alg": "RSA-OAEP-AESGCM"})
    with pytest.raises(AsymmetricCryptoError, match="^解密失败: 'ek'$"):
        AC.decrypt(blob, pair[0])


def test_library_names_are_read_when_called(pair, monkeypatch):
    monkeypatch.setattr(sealwork, "os", Proxy(os, urandom=lambda n: b"N" * n))
    used = []

    class TracingAESGCM(WrappedAESGCM):
        def encrypt(self, nonce, data, aad):
            used.append((nonce, type(data), aad))
            return super().encrypt(nonce, data, aad)

    monkeypatch.setattr(sealwork, "AESGCM", TracingAESGCM)
    blob = AC.encrypt(bytearray(b"x"), pair[1], aad=b"m")
    assert b64(json.loads(blob)["n"]) == b"NNNNNNNNNNNN"
    assert used == [(b"NNNNNNNNNNNN", bytes, b"m")]  # the plaintext is handed on as bytes


class Refusing:
    """A stand-in whose every attribute read fails."""

    def __getattr__(self, name):
        raise RuntimeError(f"{name} read too early")


class Bare:
    """A key without the methods that the operations call."""


@pytest.mark.parametrize(
    "operation, overrides, missing",
    [
        ("encrypt", {"serialization": {"load_pem_public_key": lambda pem: Bare()}, "padding": Refusing()}, "encrypt"),
        ("decrypt", {"serialization": {"load_pem_private_key": lambda pem, password: Bare()},
                     "padding": Refusing()}, "decrypt"),
        ("sign", {"serialization": {"load_pem_private_key": lambda pem, password: Bare()},
                  "padding": Refusing()}, "sign"),
        ("generate_keypair", {"rsa": {"generate_private_key": lambda **kwargs: Bare()},
                              "serialization": {"Encoding": Refusing()}}, "private_bytes"),
    ],
)
def test_methods_are_looked_up_before_their_arguments(pair, monkeypatch, operation, overrides, missing):
    """As in Python, `key.method(<arguments>)` reads the method before it builds the arguments."""
    real = {"serialization": serialization, "padding": padding, "rsa": rsa}
    for name, value in overrides.items():
        monkeypatch.setattr(sealwork, name, Proxy(real[name], **value) if isinstance(value, dict) else value)
    blob = strings.json_dumps_bytes({"v": 1, "alg": "RSA-OAEP-AESGCM", "ek": "", "n": "", "ct": ""})
    call, prefix = {
        "encrypt": (lambda: AC.encrypt(b"x", pair[1]), "加密失败: "),
        "decrypt": (lambda: AC.decrypt(blob, pair[0]), "解密失败: "),
        "sign": (lambda: AC.sign(b"x", pair[0]), "签名失败: "),
        "generate_keypair": (lambda: AC.generate_keypair(), "生成密钥对失败: "),
    }[operation]
    with pytest.raises(AsymmetricCryptoError) as info:
        call()
    wrapped(info, message=f"{prefix}'Bare' object has no attribute '{missing}'", cause=AttributeError)


def test_constants_are_read_through_the_class(pair, monkeypatch):
    old = AC.encrypt(b"x", pair[1])
    monkeypatch.setattr(AC, "VERSION", 2)
    monkeypatch.setattr(AC, "ENC_ALG", "other")
    monkeypatch.setattr(AC, "SIG_ALG", "other-sig")
    new = AC.encrypt(b"x", pair[1])
    assert json.loads(new)["v"] == 2 and json.loads(new)["alg"] == "other"
    assert AC.decrypt(new, pair[0]) == b"x"
    with pytest.raises(AsymmetricCryptoError, match=VERSION_MESSAGE):
        AC.decrypt(old, pair[0])
    signature = AC.sign(b"x", pair[0])
    assert json.loads(signature)["alg"] == "other-sig" and AC.verify(b"x", signature, pair[1])


# ---- generate_keypair: checks and failures ----------------------------------------------

@pytest.mark.parametrize("key_size", [1024, 2047, 8192, "2048", None])
def test_unsupported_key_sizes(key_size, tmp_path):
    target = tmp_path / "new" / "keys"
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.generate_keypair(key_size=key_size, save_to=str(target))
    wrapped(info, message="生成密钥对失败: RSA key_size 仅支持 2048/3072/4096。", cause=ValueError)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "kwargs",
    [{"key_size": 2048.0}, {"private_password": "text"}, {"private_password": 5}],
)
def test_library_refusals_are_wrapped(kwargs, tmp_path):
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.generate_keypair(save_to=str(tmp_path / "keys"), **kwargs)
    wrapped(info, prefix="生成密钥对失败: ")
    assert list(tmp_path.iterdir()) == []


def test_keyword_only_parameters(pair):
    with pytest.raises(TypeError) as info:
        AC.generate_keypair(2048)
    assert not isinstance(info.value, AsymmetricCryptoError)
    with pytest.raises(TypeError):
        AC.encrypt(b"x", pair[1], b"aad")
    with pytest.raises(TypeError):
        AC.decrypt(b"{}", pair[0], b"pw")
    with pytest.raises(TypeError):
        AC.sign(b"x", pair[0], b"pw")


# ---- key files ----------------------------------------------------------------------------

@pytest.fixture
def fast_rsa(monkeypatch, pair, default_pair):
    """generate_private_key hands out the two shared keys in turn: the key files are the subject."""
    keys = [serialization.load_pem_private_key(p[0], password=None) for p in (pair, default_pair)]
    calls = []

    def generate_private_key(*, public_exponent, key_size):
        calls.append((public_exponent, key_size))
        return keys[(len(calls) - 1) % 2]

    monkeypatch.setattr(sealwork, "rsa", Proxy(rsa, generate_private_key=generate_private_key))
    return calls


def mode(path) -> int:
    return stat.S_IMODE(os.lstat(path).st_mode)


def current_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_key_files_are_written(tmp_path, fast_rsa):
    target = tmp_path / "a" / "b"
    private_pem, public_pem = AC.generate_keypair(save_to=str(target))
    assert fast_rsa == [(65537, 2048)]
    assert sorted(os.listdir(target)) == ["private.pem", "public.pem"]
    assert (target / "private.pem").read_bytes() == private_pem
    assert (target / "public.pem").read_bytes() == public_pem
    assert mode(target / "private.pem") == 0o600
    assert mode(target / "public.pem") == 0o666 & ~current_umask()


@pytest.mark.parametrize("save_to", [None, ""])
def test_no_key_files_without_a_folder(tmp_path, fast_rsa, monkeypatch, save_to):
    monkeypatch.chdir(tmp_path)
    AC.generate_keypair(save_to=save_to)
    assert list(tmp_path.iterdir()) == []


def test_key_files_are_replaced(tmp_path, fast_rsa):
    (tmp_path / "private.pem").write_bytes(b"old private")
    (tmp_path / "public.pem").write_bytes(b"old public")
    os.chmod(tmp_path / "private.pem", 0o644)
    os.chmod(tmp_path / "public.pem", 0o640)
    first = AC.generate_keypair(save_to=str(tmp_path))
    second = AC.generate_keypair(save_to=str(tmp_path))
    assert first != second
    assert (tmp_path / "private.pem").read_bytes() == second[0]
    assert (tmp_path / "public.pem").read_bytes() == second[1]
    assert mode(tmp_path / "private.pem") == 0o600  # wider rights are taken back
    assert mode(tmp_path / "public.pem") == 0o640  # the old file's mode stays
    assert sorted(os.listdir(tmp_path)) == ["private.pem", "public.pem"]


@pytest.mark.parametrize("name", ["private.pem", "public.pem"])
def test_planted_links_are_replaced_not_followed(tmp_path, fast_rsa, name):
    outside = tmp_path / "outside"
    outside.write_bytes(b"keep me")
    os.chmod(outside, 0o644)
    folder = tmp_path / "keys"
    folder.mkdir()
    os.symlink(outside, folder / name)
    private_pem, public_pem = AC.generate_keypair(save_to=str(folder))
    assert outside.read_bytes() == b"keep me" and mode(outside) == 0o644
    assert not os.path.islink(folder / name)
    assert (folder / name).read_bytes() == (private_pem if name == "private.pem" else public_pem)
    assert mode(folder / "private.pem") == 0o600


def test_dangling_link_is_replaced(tmp_path, fast_rsa):
    os.symlink(tmp_path / "nowhere", tmp_path / "private.pem")
    private_pem, _ = AC.generate_keypair(save_to=str(tmp_path))
    assert not (tmp_path / "nowhere").exists()
    assert (tmp_path / "private.pem").read_bytes() == private_pem


@pytest.mark.parametrize("case", ["folder is a file", "parent is a file", "name too long below a new folder"])
def test_folder_that_cannot_be_made(tmp_path, fast_rsa, case):
    blocker = tmp_path / "blocker"
    blocker.write_bytes(b"x")
    target = {"folder is a file": blocker, "parent is a file": blocker / "sub",
              "name too long below a new folder": tmp_path / "new" / ("x" * 300)}[case]
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.generate_keypair(save_to=str(target))
    err = wrapped(info, prefix="生成密钥对失败: ", cause=OSError)
    assert str(target) in str(err)
    # Folders that makedirs made before it failed are gone again.
    assert sorted(os.listdir(tmp_path)) == ["blocker"] and blocker.read_bytes() == b"x"


@pytest.mark.parametrize("save_to", [5, ["keys"], object()])
def test_folder_of_another_type(tmp_path, fast_rsa, monkeypatch, save_to):
    """A folder value that the path functions refuse fails as os.makedirs reports it."""
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as expected:
        os.makedirs(save_to, exist_ok=True)
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.generate_keypair(save_to=save_to)
    wrapped(info, message="生成密钥对失败: " + str(expected.value), cause=TypeError)
    assert list(tmp_path.iterdir()) == []


def test_private_key_file_is_owner_only_from_its_creation(tmp_path, fast_rsa, monkeypatch):
    """The private key's file never exists with wider rights, not even before its mode is set."""
    created = {}

    def tracing_open(path, flags, mode=0o777):
        fd = os.open(path, flags, mode)
        created[os.path.basename(path).split(".")[1]] = stat.S_IMODE(os.fstat(fd).st_mode)
        return fd

    monkeypatch.setattr(sealwork, "os", Proxy(os, open=tracing_open))
    old_mask = os.umask(0o022)
    try:
        AC.generate_keypair(save_to=str(tmp_path))
    finally:
        os.umask(old_mask)
    assert created == {"private": 0o600, "public": 0o644}


@pytest.mark.parametrize("name", ["private.pem", "public.pem"])
def test_key_file_name_taken_by_a_folder(tmp_path, fast_rsa, name):
    (tmp_path / name).mkdir()
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.generate_keypair(save_to=str(tmp_path))
    path = os.path.join(str(tmp_path), name)
    wrapped(info, message=f"生成密钥对失败: [Errno {errno.EISDIR}] {os.strerror(errno.EISDIR)}: {path!r}",
            cause=IsADirectoryError)
    assert sorted(os.listdir(tmp_path)) == [name]


def failing_when(real, test):
    def call(*args, **kwargs):
        if test(*args):
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        return real(*args, **kwargs)
    return call


@pytest.mark.parametrize("old_pair", [True, False])
@pytest.mark.parametrize("failing", ["replace public.pem", "replace private.pem", "write", "fsync"])
def test_failure_keeps_the_old_pair_whole(tmp_path, fast_rsa, monkeypatch, old_pair, failing):
    if old_pair:
        (tmp_path / "private.pem").write_bytes(b"old private")
        (tmp_path / "public.pem").write_bytes(b"old public")
    fakes = {
        "replace public.pem": {"replace": failing_when(os.replace, lambda src, dst: str(dst).endswith("public.pem"))},
        "replace private.pem": {"replace": failing_when(os.replace, lambda src, dst: str(dst).endswith("private.pem"))},
        "write": {"write": failing_when(os.write, lambda fd, data: True)},
        "fsync": {"fsync": failing_when(os.fsync, lambda fd: True)},
    }[failing]
    monkeypatch.setattr(sealwork, "os", Proxy(os, **fakes))
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.generate_keypair(save_to=str(tmp_path))
    wrapped(info, message=f"生成密钥对失败: [Errno {errno.EIO}] {os.strerror(errno.EIO)}", cause=OSError)
    if old_pair:
        assert sorted(os.listdir(tmp_path)) == ["private.pem", "public.pem"]
        assert (tmp_path / "private.pem").read_bytes() == b"old private"
        assert (tmp_path / "public.pem").read_bytes() == b"old public"
    else:
        assert os.listdir(tmp_path) == []


def test_failure_removes_the_folders_it_made(tmp_path, fast_rsa, monkeypatch):
    monkeypatch.setattr(sealwork, "os", Proxy(os, write=failing_when(os.write, lambda fd, data: True)))
    (tmp_path / "existing").mkdir()
    with pytest.raises(AsymmetricCryptoError):
        AC.generate_keypair(save_to=str(tmp_path / "existing" / "new" / "deeper"))
    assert os.listdir(tmp_path) == ["existing"] and os.listdir(tmp_path / "existing") == []


def test_key_files_get_line_feeds_only(tmp_path, monkeypatch):
    """The files hold the PEMs with CR LF turned into LF; the returned PEMs are untouched."""
    recorded = {}

    class FakePublicKey:
        def public_bytes(self, **kwargs):
            recorded["public"] = kwargs
            return b"PUBLIC\r\nKEY\r\n"

    class FakeKey:
        def private_bytes(self, **kwargs):
            recorded["private"] = kwargs
            return b"PRIVATE\r\nKEY\rLONE CR\r\n"

        def public_key(self):
            return FakePublicKey()

    def generate_private_key(**kwargs):
        recorded["generate"] = kwargs
        return FakeKey()

    monkeypatch.setattr(sealwork, "rsa", Proxy(rsa, generate_private_key=generate_private_key))
    result = AC.generate_keypair(key_size=3072, private_password=b"pw", save_to=str(tmp_path))
    assert result == (b"PRIVATE\r\nKEY\rLONE CR\r\n", b"PUBLIC\r\nKEY\r\n")
    assert (tmp_path / "private.pem").read_bytes() == b"PRIVATE\nKEY\rLONE CR\n"
    assert (tmp_path / "public.pem").read_bytes() == b"PUBLIC\nKEY\n"
    assert recorded["generate"] == {"public_exponent": 65537, "key_size": 3072}
    assert list(recorded["private"]) == ["encoding", "format", "encryption_algorithm"]
    assert recorded["private"]["encoding"] is serialization.Encoding.PEM
    assert recorded["private"]["format"] is serialization.PrivateFormat.PKCS8
    assert isinstance(recorded["private"]["encryption_algorithm"], serialization.BestAvailableEncryption)
    assert recorded["public"] == {"encoding": serialization.Encoding.PEM,
                                  "format": serialization.PublicFormat.SubjectPublicKeyInfo}


def test_key_files_must_be_utf8(tmp_path, monkeypatch):
    class FakeKey:
        def private_bytes(self, **kwargs):
            return b"\xff"

        def public_key(self):
            return types.SimpleNamespace(public_bytes=lambda **kwargs: b"public")

    monkeypatch.setattr(sealwork, "rsa", Proxy(rsa, generate_private_key=lambda **kwargs: FakeKey()))
    with pytest.raises(AsymmetricCryptoError) as info:
        AC.generate_keypair(save_to=str(tmp_path / "keys"))
    wrapped(info, prefix="生成密钥对失败: ", cause=UnicodeDecodeError)
    assert list(tmp_path.iterdir()) == []


# ---- self-test ----------------------------------------------------------------------------

SELF_TEST_OUTPUT = "Decrypt OK: hello, asymmetric crypto! \U0001f510\nVerify OK: True\nVerify with tamper: False\n"


def test_self_test_through_the_launcher():
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    env.pop("VANTREL_SEALWORK_DEMO_PASSWORD", None)
    r = subprocess.run([sys.executable, "-m", "vantrel_core", "sealwork"], capture_output=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode("utf-8").replace("\r\n", "\n") == SELF_TEST_OUTPUT


@pytest.mark.parametrize("setting, password", [(None, b"demo"), ("", b"demo"), ("另一个", "另一个".encode())])
def test_self_test_password_is_a_setting(monkeypatch, capsys, locked_pair, setting, password):
    if setting is None:
        monkeypatch.delenv("VANTREL_SEALWORK_DEMO_PASSWORD", raising=False)
    else:
        monkeypatch.setenv("VANTREL_SEALWORK_DEMO_PASSWORD", setting)
    seen = []
    key = serialization.load_pem_private_key(locked_pair[0], password=PASSWORD)

    def generate_keypair(*, key_size, private_password, save_to=None):
        seen.append((key_size, private_password, save_to))
        locked = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                   serialization.BestAvailableEncryption(private_password))
        return locked, locked_pair[1]

    monkeypatch.setattr(AC, "generate_keypair", staticmethod(generate_keypair))
    assert sealwork._main([]) is None
    assert seen == [(2048, password, None)]
    assert capsys.readouterr().out == SELF_TEST_OUTPUT


# ---- module frame ---------------------------------------------------------------------------

def test_module_names_in_binding_order():
    names = ["annotations", "Tuple", "Optional", "Dict", "Any", "os", "serialization", "hashes", "rsa",
             "padding", "AESGCM", "InvalidSignature", "b64d", "b64encode", "json_dumps_bytes",
             "json_loads_bytes", "AsymmetricCryptoError", "AsymmetricCrypto"]
    bound = list(vars(sealwork))
    assert [n for n in bound if n in names] == names
    assert sealwork.b64d is strings.b64d and sealwork.AESGCM is AESGCM and sealwork.os is os


def test_classes():
    assert AsymmetricCryptoError.__bases__ == (Exception,)
    assert AsymmetricCryptoError.__doc__ == "统一异常封装，便于上层捕获与处理"
    assert AsymmetricCryptoError.__module__ == "vantrel_core.security.sealwork"
    assert str(AsymmetricCryptoError("m")) == "m"
    assert AC.__bases__ == (object,) and AC.__module__ == "vantrel_core.security.sealwork"
    assert (AC.VERSION, AC.ENC_ALG, AC.SIG_ALG) == (1, "RSA-OAEP-AESGCM", "RSA-PSS-SHA256")
    members = [n for n in vars(AC) if not n.startswith("__")]
    assert members == ["VERSION", "ENC_ALG", "SIG_ALG", "generate_keypair", "encrypt", "decrypt", "sign", "verify"]
    assert all(isinstance(vars(AC)[n], staticmethod) for n in members[3:])


@pytest.mark.parametrize(
    "name, signature",
    [
        ("generate_keypair", "(*, key_size: 'int' = 2048, private_password: 'Optional[bytes]' = None, "
                             "save_to: 'Optional[str]' = None) -> 'Tuple[bytes, bytes]'"),
        ("encrypt", "(plaintext: 'bytes', public_pem: 'bytes', *, aad: 'Optional[bytes]' = None) -> 'bytes'"),
        ("decrypt", "(blob: 'bytes', private_pem: 'bytes', *, private_password: 'Optional[bytes]' = None) -> 'bytes'"),
        ("sign", "(data: 'bytes', private_pem: 'bytes', *, private_password: 'Optional[bytes]' = None) -> 'bytes'"),
        ("verify", "(data: 'bytes', signature_blob: 'bytes', public_pem: 'bytes') -> 'bool'"),
    ],
)
def test_signatures(name, signature):
    fn = getattr(AC, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__qualname__ == f"AsymmetricCrypto.{name}"
