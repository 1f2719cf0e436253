"""Benchmark: hybrid encryption and signatures, native against the same calls in plain Python.

    python bench/sealwork.py [--rounds R] [--big-mib M] [--key-size BITS]

One key pair (default 2048 bits) serves every case.  Cases: encrypt and decrypt 1 KiB and M MiB
(default 64), sign and verify 1 KiB.  Contenders:

* ours   - ``AsymmetricCrypto`` of ``vantrel_core.security.sealwork``;
* python - the same operations written in plain Python on cryptography, base64 and json
           (``PlainCrypto`` below: the packages are byte for byte the same);
* aesgcm - for the large messages, the AES-GCM primitive alone (``AESGCM.encrypt``/``decrypt`` of the
           same data), and for decryption also the primitives a decryption cannot avoid: loading the
           private key, unwrapping the AES key and AES-GCM.

Contenders take turns in every round, each round starting with the next one; the best of R rounds
counts.  Printed: ms per call, MB/s of
message data, python / ours (above 1: ours is faster) and ours / aesgcm.

Targets: ours no slower than python; for the large messages, ours within 1.1x of the AES-GCM
primitive's time (decryption: of the primitives' time).
"""

from __future__ import annotations

import argparse
import base64
import gc
import json
import os
import time
from typing import Callable, Optional, Tuple

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from vantrel_core.security.sealwork import AsymmetricCrypto

KiB = 1 << 10
MiB = 1 << 20


class PlainCrypto:
    """The operations in plain Python: what a caller would write without the package."""

    @staticmethod
    def _oaep() -> padding.OAEP:
        return padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)

    @staticmethod
    def _pss() -> padding.PSS:
        return padding.PSS(mgf=padding.MGF1(algorithm=hashes.SHA256()), salt_length=padding.PSS.MAX_LENGTH)

    @staticmethod
    def _dumps(obj: dict) -> bytes:
        return json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8")

    @staticmethod
    def encrypt(plaintext: bytes, public_pem: bytes, *, aad: Optional[bytes] = None) -> bytes:
        pub = serialization.load_pem_public_key(public_pem)
        key = AESGCM.generate_key(bit_length=256)
        nonce = os.urandom(12)
        ct = AESGCM(key).encrypt(nonce, bytes(plaintext), aad)
        ek = pub.encrypt(key, PlainCrypto._oaep())
        pkg = {"v": 1, "alg": "RSA-OAEP-AESGCM", "ek": base64.b64encode(ek).decode(),
               "n": base64.b64encode(nonce).decode(), "ct": base64.b64encode(ct).decode()}
        if aad is not None:
            pkg["aad"] = base64.b64encode(aad).decode()
        return PlainCrypto._dumps(pkg)

    @staticmethod
    def decrypt(blob: bytes, private_pem: bytes, *, private_password: Optional[bytes] = None) -> bytes:
        pkg = json.loads(blob)
        if pkg.get("v") != 1 or pkg.get("alg") != "RSA-OAEP-AESGCM":
            raise ValueError("unsupported package")
        ek = base64.b64decode(pkg["ek"], validate=True)
        nonce = base64.b64decode(pkg["n"], validate=True)
        ct = base64.b64decode(pkg["ct"], validate=True)
        aad = base64.b64decode(pkg["aad"], validate=True) if "aad" in pkg else None
        priv = serialization.load_pem_private_key(private_pem, password=private_password)
        key = priv.decrypt(ek, PlainCrypto._oaep())
        return AESGCM(key).decrypt(nonce, ct, aad)

    @staticmethod
    def sign(data: bytes, private_pem: bytes, *, private_password: Optional[bytes] = None) -> bytes:
        priv = serialization.load_pem_private_key(private_pem, password=private_password)
        sig = priv.sign(data, PlainCrypto._pss(), hashes.SHA256())
        return PlainCrypto._dumps({"v": 1, "alg": "RSA-PSS-SHA256", "sig": base64.b64encode(sig).decode()})

    @staticmethod
    def verify(data: bytes, signature_blob: bytes, public_pem: bytes) -> bool:
        try:
            pkg = json.loads(signature_blob)
            if pkg.get("v") != 1 or pkg.get("alg") != "RSA-PSS-SHA256":
                return False
            sig = base64.b64decode(pkg["sig"], validate=True)
            pub = serialization.load_pem_public_key(public_pem)
            pub.verify(sig, data, PlainCrypto._pss(), hashes.SHA256())
            return True
        except (InvalidSignature, Exception):
            return False


def make_keys(bits: int) -> Tuple[bytes, bytes]:
    key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    private_pem = key.private_bytes(encoding=serialization.Encoding.PEM, format=serialization.PrivateFormat.PKCS8,
                                    encryption_algorithm=serialization.NoEncryption())
    public_pem = key.public_key().public_bytes(encoding=serialization.Encoding.PEM,
                                               format=serialization.PublicFormat.SubjectPublicKeyInfo)
    return private_pem, public_pem


def best_times(contenders: dict[str, Callable[[], object]], rounds: int) -> dict[str, float]:
    """Best wall time of each contender in seconds; contenders take turns in every round.

    As with timeit, a call's time includes releasing what it returns: a caller pays for that too
    (for 64 MiB, freeing the result takes several percent of AES-GCM's own time)."""
    best = {name: float("inf") for name in contenders}
    names = list(contenders)
    for r in range(rounds):
        # Each round starts with the next contender: a contender's time must not depend on which
        # one ran before it (a large free just before makes the next large allocation cheaper).
        for name in names[r % len(names):] + names[:r % len(names)]:
            fn = contenders[name]
            gc.collect()
            start = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--big-mib", type=int, default=64)
    parser.add_argument("--key-size", type=int, default=2048)
    args = parser.parse_args()

    ours, plain = AsymmetricCrypto, PlainCrypto
    private_pem, public_pem = make_keys(args.key_size)
    small = os.urandom(KiB)
    big = os.urandom(args.big_mib * MiB)

    # The packages of both sides are interchangeable: check once before timing.
    for data in (small, big):
        assert ours.decrypt(plain.encrypt(data, public_pem), private_pem) == data
        assert plain.decrypt(ours.encrypt(data, public_pem), private_pem) == data
    assert plain.verify(small, ours.sign(small, private_pem), public_pem)
    assert ours.verify(small, plain.sign(small, private_pem), public_pem)

    key = AESGCM.generate_key(bit_length=256)
    nonce = os.urandom(12)
    aes = AESGCM(key)
    big_ct = aes.encrypt(nonce, big, None)
    oaep = PlainCrypto._oaep()
    wrapped = serialization.load_pem_public_key(public_pem).encrypt(key, oaep)

    def decrypt_primitives() -> bytes:
        priv = serialization.load_pem_private_key(private_pem, password=None)
        return AESGCM(priv.decrypt(wrapped, oaep)).decrypt(nonce, big_ct, None)

    rows = []

    def case(name: str, size: int, contenders: dict[str, Callable[[], object]]) -> None:
        times = best_times(contenders, args.rounds)
        rows.append((name, size, times))

    small_blob = ours.encrypt(small, public_pem)
    big_blob = ours.encrypt(big, public_pem)
    signature = ours.sign(small, private_pem)
    case("encrypt 1 KiB", KiB, {"ours": lambda: ours.encrypt(small, public_pem),
                                "python": lambda: plain.encrypt(small, public_pem)})
    case("decrypt 1 KiB", KiB, {"ours": lambda: ours.decrypt(small_blob, private_pem),
                                "python": lambda: plain.decrypt(small_blob, private_pem)})
    case(f"encrypt {args.big_mib} MiB", len(big), {"ours": lambda: ours.encrypt(big, public_pem),
                                                   "python": lambda: plain.encrypt(big, public_pem),
                                                   "aesgcm": lambda: aes.encrypt(nonce, big, None)})
    case(f"decrypt {args.big_mib} MiB", len(big), {"ours": lambda: ours.decrypt(big_blob, private_pem),
                                                   "python": lambda: plain.decrypt(big_blob, private_pem),
                                                   "aesgcm": lambda: aes.decrypt(nonce, big_ct, None),
                                                   "primitives": decrypt_primitives})
    case("sign 1 KiB", KiB, {"ours": lambda: ours.sign(small, private_pem),
                             "python": lambda: plain.sign(small, private_pem)})
    case("verify 1 KiB", KiB, {"ours": lambda: ours.verify(small, signature, public_pem),
                               "python": lambda: plain.verify(small, signature, public_pem)})

    print(f"RSA-{args.key_size}, best of {args.rounds} rounds; MB/s of message data")
    print(f"{'case':<18} {'ours ms':>9} {'MB/s':>8} {'python ms':>10} {'MB/s':>8} {'py/ours':>8} "
          f"{'aesgcm ms':>10} {'ours/aes':>9} {'prims ms':>9} {'ours/prims':>10}")
    for name, size, t in rows:
        mbps = lambda s: size / s / 1e6  # noqa: E731
        line = (f"{name:<18} {t['ours'] * 1e3:9.2f} {mbps(t['ours']):8.1f} {t['python'] * 1e3:10.2f} "
                f"{mbps(t['python']):8.1f} {t['python'] / t['ours']:8.2f}")
        if "aesgcm" in t:
            line += f" {t['aesgcm'] * 1e3:10.2f} {t['ours'] / t['aesgcm']:9.3f}"
        if "primitives" in t:
            line += f" {t['primitives'] * 1e3:9.2f} {t['ours'] / t['primitives']:10.3f}"
        print(line)


if __name__ == "__main__":
    main()
