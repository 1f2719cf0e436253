"""Benchmark: value coercion, native methods against the same methods in plain Python.

    python bench/valshape.py [--n N] [--rounds R]

Each method gets N mixed values (texts that convert and texts that do not, numbers,
booleans, None, dates, dicts, bytes) and is called once per value; both sides see the
same list.  Rounds are interleaved and the best round counts.  Printed: ns per call
and the ratio plain / native (above 1 means the native method is faster).

Target: no method slower than its plain-Python equivalent.
"""

from __future__ import annotations

import argparse
import gc
import json
import random
import time
from datetime import date, datetime
from decimal import Decimal
from typing import Any, Optional

from vantrel_core.utils.valshape import Valshape


class PlainValshape:
    """The same six methods written in Python."""

    @staticmethod
    def fInt(value: Any) -> tuple[bool, Optional[int]]:
        try:
            int_value = int(value)
        except (ValueError, TypeError, OverflowError):
            return False, None
        return True, int_value

    @staticmethod
    def fFloat(value: Any) -> tuple[bool, Optional[float]]:
        try:
            float_value = float(value)
        except (ValueError, TypeError, OverflowError):
            return False, None
        return True, float_value

    @staticmethod
    def fBool(value: Any) -> tuple[bool, Optional[bool]]:
        if isinstance(value, bool):
            return True, value
        if isinstance(value, str):
            val = value.strip().lower()
            if val in ("1", "true", "yes", "y"):
                return True, True
            if val in ("0", "false", "no", "n"):
                return True, False
            return False, None
        if isinstance(value, (int, float)):
            return True, bool(value)
        return False, None

    @staticmethod
    def fDate(value: Any, fmt: str = "%Y-%m-%d") -> tuple[bool, Optional[date]]:
        try:
            if isinstance(value, date):
                return True, value
            return True, datetime.strptime(str(value), fmt).date()
        except Exception:
            return False, None

    @staticmethod
    def fEnum(value: Any, choices: set[str] | list[str]) -> tuple[bool, Optional[str]]:
        try:
            str_value = str(value).strip()
            if str_value in choices:
                return True, str_value
            return False, None
        except Exception:
            return False, None

    @staticmethod
    def fJSON(value: Any) -> tuple[bool, Optional[dict]]:
        if isinstance(value, dict):
            return True, value
        try:
            return True, json.loads(value)
        except Exception:
            return False, None


# ---- inputs -----------------------------------------------------------------------

def _numbers(rng: random.Random) -> list:
    return [
        str(rng.randint(-10**6, 10**6)), f" {rng.randint(0, 999)} ", rng.randint(-10**9, 10**9),
        rng.uniform(-1e6, 1e6), f"{rng.uniform(-100, 100):.3f}", True, None, "abc", "", [1],
        10**rng.randint(20, 40), b"17", float("inf"), Decimal("2.5"),
    ]


def _bools(rng: random.Random) -> list:
    return [
        rng.choice(["yes", "No", " TRUE ", "false", "y", "n", "1", "0", "maybe", "", "on"]),
        rng.choice([True, False]), rng.randint(-3, 3), rng.random(), None, b"1", [],
        rng.choice(["\u3000yes", "是"]),
    ]


def _dates(rng: random.Random) -> list:
    d = date(2000, 1, 1).fromordinal(rng.randint(700000, 740000))
    return [
        d.isoformat(), f"{d.year}-{d.month}-{d.day}", d, datetime(d.year, d.month, d.day, 12),
        f"{d.year}-13-01", f" {d.isoformat()}", "not a date", None, int(d.strftime("%Y%m%d")),
        f"{d.year}-02-30",
    ]


def _choices(rng: random.Random) -> list:
    return [rng.choice(["red", " green ", "blue", "RED", "purple", "", "\tblue\n"]), rng.randint(0, 5), None, 2.0]


def _json(rng: random.Random) -> list:
    return [
        f'{{"id": {rng.randint(0, 999)}, "name": "n{rng.randint(0, 99)}"}}', "[1, 2, 3]", "null", "{bad",
        "", {"a": 1}, b'{"b": 2}', None, str(rng.random()), '"text"',
    ]


def _mixed(make, n: int, rng: random.Random) -> list:
    pool = [v for _ in range(200) for v in make(rng)]
    return [rng.choice(pool) for _ in range(n)]


def _run(fn, values, extra) -> float:
    gc.collect()
    gc.disable()
    try:
        if extra is None:
            t0 = time.perf_counter()
            for v in values:
                fn(v)
            t1 = time.perf_counter()
        else:
            t0 = time.perf_counter()
            for v in values:
                fn(v, extra)
            t1 = time.perf_counter()
    finally:
        gc.enable()
    return t1 - t0


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000, help="values per method (default 1000000)")
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds, best counts (default 3)")
    args = ap.parse_args()

    rng = random.Random(20240105)
    cases = [
        ("fInt", _numbers, None),
        ("fFloat", _numbers, None),
        ("fBool", _bools, None),
        ("fDate", _dates, None),
        ("fEnum", _choices, {"red", "green", "blue"}),
        ("fJSON", _json, None),
    ]
    print(f"{args.n} mixed values per method, best of {args.rounds} interleaved rounds\n")
    print(f"{'method':8} {'native ns':>10} {'plain ns':>10} {'plain/native':>13}")
    for name, make, extra in cases:
        values = _mixed(make, args.n, rng)
        native, plain = getattr(Valshape, name), getattr(PlainValshape, name)
        for v in values[:2000]:  # the two sides agree on these inputs
            a, b = (native(v), plain(v)) if extra is None else (native(v, extra), plain(v, extra))
            assert a == b or (a[1] != a[1] and b[1] != b[1]), (name, v, a, b)
        best_n = best_p = float("inf")
        for _ in range(args.rounds):
            best_n = min(best_n, _run(native, values, extra))
            best_p = min(best_p, _run(plain, values, extra))
        ns_n, ns_p = best_n / args.n * 1e9, best_p / args.n * 1e9
        print(f"{name:8} {ns_n:10.1f} {ns_p:10.1f} {ns_p / ns_n:12.2f}x")


if __name__ == "__main__":
    main()
