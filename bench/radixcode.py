"""Benchmark: Base64 helpers against the standard library and pybase64.

    python bench/radixcode.py [--big-mib M] [--rounds R]

Encodes M MiB (default 64) and 1 KiB of random bytes, and decodes their
Base64 text, with:
  - vantrel   radixcode.b64encode / radixcode.b64decode
  - base64    base64.b64encode(b).decode("ascii") / base64.b64decode(s, validate=True)
  - pybase64  pybase64.b64encode_as_string(b) / pybase64.b64decode(s, validate=True)
              (a SIMD codec; `pip install '.[bench]'`, skipped when missing)
All sides get the same objects and must give the same results.  Rounds are
interleaved and the best round counts.  Printed: MB/s of binary data (10^6
bytes per second, before encoding and after decoding) and the speed ratio of
vantrel to each peer (above 1 means vantrel is faster).

Targets: on the large input, encoding at least 3x and decoding at least 5x
the base64 module, and neither slower than pybase64; on 1 KiB, neither
slower than the base64 module.
"""

from __future__ import annotations

import argparse
import base64
import gc
import os
import time

from vantrel_core.security import radixcode

try:
    import pybase64
except ImportError:
    pybase64 = None


def peers():
    encoders = {
        "vantrel": radixcode.b64encode,
        "base64": lambda b: base64.b64encode(b).decode("ascii"),
    }
    decoders = {
        "vantrel": radixcode.b64decode,
        "base64": lambda s: base64.b64decode(s, validate=True),
    }
    if pybase64 is not None:
        as_string = getattr(pybase64, "b64encode_as_string", None)
        encoders["pybase64"] = as_string or (lambda b: pybase64.b64encode(b).decode("ascii"))
        decoders["pybase64"] = lambda s: pybase64.b64decode(s, validate=True)
    return encoders, decoders


def best_rate(fns, arg, size, reps, rounds):
    """MB/s per name: the best of `rounds` interleaved rounds of `reps` calls."""
    best = {name: float("inf") for name in fns}
    gc.collect()
    gc.disable()
    try:
        for _ in range(rounds):
            for name, fn in fns.items():
                t0 = time.perf_counter()
                for _ in range(reps):
                    fn(arg)
                best[name] = min(best[name], (time.perf_counter() - t0) / reps)
    finally:
        gc.enable()
    return {name: size / seconds / 1e6 for name, seconds in best.items()}


def report(label, rates, targets):
    """One table row: rates, ratios to both peers, and how the targets fare."""
    ours = rates["vantrel"]
    cells = [f"{label:16}"]
    cells += [f"{rates[name]:10.0f}" if name in rates else f"{'-':>10}" for name in ("vantrel", "base64", "pybase64")]
    cells += [f"{ours / rates[name]:9.2f}x" if name in rates else f"{'-':>10}" for name in ("base64", "pybase64")]
    notes = []
    for peer, need in targets:
        if peer in rates:
            met = ours / rates[peer] >= need
            notes.append(f"{need:g}x {peer}: {'met' if met else 'MISSED'}")
    print(" ".join(cells) + ("   " + ", ".join(notes) if notes else ""))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--big-mib", type=int, default=64, help="size of the large input in MiB (default 64)")
    ap.add_argument("--rounds", type=int, default=5, help="interleaved rounds, best counts (default 5)")
    args = ap.parse_args()

    encoders, decoders = peers()
    if pybase64 is None:
        print("pybase64 is not installed: that peer is skipped (pip install '.[bench]')")
    print(f"best of {args.rounds} interleaved rounds; MB/s of binary data; x = vantrel speed / peer speed\n")
    print(f"{'case':16} {'vantrel':>10} {'base64':>10} {'pybase64':>10} {'x base64':>10} {'x pybase64':>10}   targets")

    cases = [
        (f"{args.big_mib} MiB", args.big_mib << 20, 1, [("base64", 3), ("pybase64", 1)], [("base64", 5), ("pybase64", 1)]),
        ("1 KiB", 1024, 20000, [("base64", 1)], [("base64", 1)]),
    ]
    for label, size, reps, encode_targets, decode_targets in cases:
        data = os.urandom(size)
        text = base64.b64encode(data).decode("ascii")
        for name, fn in encoders.items():
            assert fn(data) == text, f"{name} encodes differently"
        for name, fn in decoders.items():
            assert fn(text) == data, f"{name} decodes differently"
        report(f"encode {label}", best_rate(encoders, data, size, reps, args.rounds), encode_targets)
        report(f"decode {label}", best_rate(decoders, text, size, reps, args.rounds), decode_targets)
        del data, text


if __name__ == "__main__":
    main()
