"""Benchmark: file-type detection over a tree of small mixed files.

    python bench/detect.py [--files N] [--repeat R]

Compares, on the same generated files (page cache warmed first, best of R runs):

* ours   - ``detect_file_type`` with the libmagic sniffer switched off;
* floor  - what a caller would write in Python for the same evidence:
           ``mimetypes.guess_type(str(p))`` plus reading the first 4 KiB;
* file   - ``file --mime-type -b`` over the same paths, batched into as few
           invocations as the command line allows (skipped without ``file``).

Targets: ours within 1.5x of the Python floor, and faster than ``file`` per file.
"""

from __future__ import annotations

import argparse
import gc
import gzip
import io
import mimetypes
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

from vantrel_core.utils.files.text import sniffkin

HEAD = 4096


# ---- the file tree --------------------------------------------------------------

def _png(rng: random.Random) -> bytes:
    body = bytes(rng.getrandbits(8) for _ in range(rng.randint(64, 900)))
    return b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + body


def _zip(rng: random.Random) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("readme.txt", "line of text %d\n" % rng.randint(0, 10**6) * rng.randint(2, 40))
    return buf.getvalue()


def _sdf(rng: random.Random) -> bytes:
    record = ("mol%d\n  bench\n\n  2  1  0  0  0  0  0  0  0  0999 V2000\n"
              "    0.0000    0.0000    0.0000 C   0  0\n    1.5000    0.0000    0.0000 O   0  0\n"
              "  1  2  1  0\nM  END\n$$$$\n")
    return "".join(record % (rng.randint(0, 10**6)) for _ in range(rng.randint(1, 12))).encode()


def _text(rng: random.Random) -> bytes:
    words = ["alpha", "beta", "gamma", "delta", "数据", "文本", "epsilon"]
    lines = (" ".join(rng.choice(words) for _ in range(rng.randint(3, 12))) for _ in range(rng.randint(1, 60)))
    return "\n".join(lines).encode()


def _csv(rng: random.Random) -> bytes:
    rows = ["id,name,value"] + [f"{i},item{i},{rng.random():.4f}" for i in range(rng.randint(2, 120))]
    return "\n".join(rows).encode()


def _json(rng: random.Random) -> bytes:
    items = ", ".join(f'{{"id": {i}, "v": {rng.randint(0, 999)}}}' for i in range(rng.randint(1, 80)))
    return f'{{"items": [{items}]}}'.encode()


def _xml(rng: random.Random) -> bytes:
    items = "".join(f"<item id='{i}'>{rng.randint(0, 999)}</item>" for i in range(rng.randint(1, 80)))
    return f"<?xml version='1.0' encoding='utf-8'?>\n<root>{items}</root>\n".encode()


def _gzip(rng: random.Random) -> bytes:
    return gzip.compress(_text(rng), mtime=0)


def _binary(rng: random.Random) -> bytes:
    return bytes(rng.getrandbits(8) for _ in range(rng.randint(16, 2000)))


MAKERS = [(".txt", _text), (".csv", _csv), (".json", _json), (".xml", _xml), (".png", _png), (".zip", _zip),
          (".gz", _gzip), (".sdf", _sdf), (".bin", _binary)]


def make_tree(root: Path, count: int) -> list[Path]:
    rng = random.Random(20240601)
    paths = []
    per_dir = 200
    for i in range(count):
        folder = root / f"d{i // per_dir:03d}"
        if i % per_dir == 0:
            folder.mkdir()
        suffix, maker = MAKERS[i % len(MAKERS)]
        p = folder / f"f{i:05d}{suffix}"
        p.write_bytes(maker(rng))
        paths.append(p)
    return paths


def warm(paths: list[Path]) -> None:
    for p in paths:
        with open(p, "rb") as f:
            while f.read(1 << 16):
                pass


# ---- the contenders -------------------------------------------------------------

def run_ours(paths: list[Path]) -> None:
    detect = sniffkin.detect_file_type
    for p in paths:
        detect(p)


def run_floor(paths: list[Path]) -> None:
    guess = mimetypes.guess_type
    for p in paths:
        guess(str(p))
        with open(p, "rb") as f:
            f.read(HEAD)


def run_floor_with_queries(paths: list[Path]) -> None:
    """The floor plus the path queries detection must answer (exists, is_file, size)."""
    guess = mimetypes.guess_type
    for p in paths:
        q = Path(p)
        if q.exists() and q.is_file():
            q.stat().st_size
        guess(str(q))
        with open(q, "rb") as f:
            f.read(HEAD)


def _batches(args: list[str], fixed: list[str]) -> list[list[str]]:
    """Split args into command lines that fit the system's argument limit."""
    try:
        limit = os.sysconf("SC_ARG_MAX")
    except (ValueError, OSError, AttributeError):
        limit = 128 * 1024
    env_size = sum(len(k) + len(v) + 2 for k, v in os.environ.items())
    budget = max(16 * 1024, limit - env_size - 64 * 1024)  # leave room for the loader and the pointers
    batches, current, size = [], [], sum(len(a) + 1 + 8 for a in fixed)
    for a in args:
        cost = len(a.encode()) + 1 + 8
        if current and size + cost > budget:
            batches.append(current)
            current, size = [], sum(len(x) + 1 + 8 for x in fixed)
        current.append(a)
        size += cost
    if current:
        batches.append(current)
    return batches


def make_run_file(paths: list[Path], tool: str):
    fixed = [tool, "--mime-type", "-b", "--"]
    batches = _batches([str(p) for p in paths], fixed)

    def run() -> None:
        lines = 0
        for batch in batches:
            out = subprocess.run(fixed + batch, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, check=True).stdout
            lines += out.count(b"\n")
        if lines != len(paths):
            raise RuntimeError(f"file answered {lines} lines for {len(paths)} paths")

    return run, len(batches)


def best_of(fn, paths, repeat: int) -> float:
    return race({"only": fn}, paths, repeat)["only"]


def race(contenders: dict, paths, repeat: int) -> dict:
    """Best time of each contender; the contenders take turns in every round,
    so drift in the machine's speed reaches all of them alike."""
    best = {name: float("inf") for name in contenders}
    for _ in range(repeat):
        for name, fn in contenders.items():
            gc.collect()
            gc.disable()
            try:
                start = time.perf_counter()
                fn(paths)
                best[name] = min(best[name], time.perf_counter() - start)
            finally:
                gc.enable()
    return best


# ---- main -----------------------------------------------------------------------

def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)

    sniffkin._HAS_MAGIC = False  # time our own pipeline, not libmagic
    with tempfile.TemporaryDirectory(prefix="detect-bench-") as tmp:
        paths = make_tree(Path(tmp), args.files)
        warm(paths)
        # First use initialises the MIME tables; keep that out of every timing.
        mimetypes.guess_type("x.txt")
        run_ours(paths[:50])

        results: list[tuple[str, float, str]] = []
        texts = [str(p) for p in paths]
        times = race({"ours": run_ours, "floor": run_floor, "queries": run_floor_with_queries,
                  "ours-str": lambda _p: run_ours(texts), "floor-str": lambda _p: run_floor(texts)},
                 paths, args.repeat)
        t_ours, t_floor, t_queries = times["ours"], times["floor"], times["queries"]
        results.append(("ours: detect_file_type (no sniffer)", t_ours, "Path arguments"))
        results.append(("floor: guess_type + read 4 KiB", t_floor, "Path arguments"))
        results.append(("  floor + exists/is_file/stat", t_queries, "for reference, no target"))
        results.append(("ours, str arguments", times["ours-str"], ""))
        results.append(("floor, str arguments", times["floor-str"], ""))

        tool = shutil.which("file")
        t_file = None
        if tool:
            run_file, n_batches = make_run_file(paths, tool)
            t_file = best_of(lambda _paths: run_file(), paths, max(1, min(args.repeat, 3)))
            results.append(("file --mime-type -b", t_file, f"{n_batches} invocation(s)"))

    n = len(paths)
    print(f"file-type detection, {n} small mixed files "
          f"({', '.join(s.lstrip('.') for s, _ in MAKERS)}), best of {args.repeat}")
    print(f"python {sys.version.split()[0]}, {sys.platform}")
    print()
    print(f"{'contender':<40} {'seconds':>9} {'files/s':>11} {'us/file':>9}  note")
    print("-" * 96)
    for name, t, note in results:
        print(f"{name:<40} {t:>9.3f} {n / t:>11,.0f} {t / n * 1e6:>9.2f}  {note}")
    print()
    ratio_floor = t_ours / t_floor
    print(f"ours / floor time             : {ratio_floor:5.2f}x   target <= 1.50x   "
          f"{'met' if ratio_floor <= 1.5 else 'MISSED'}")
    ratio_str = times["ours-str"] / times["floor-str"]
    print(f"  with str arguments          : {ratio_str:5.2f}x   target <= 1.50x   "
          f"{'met' if ratio_str <= 1.5 else 'MISSED'}")
    print(f"ours / (floor + path queries) : {t_ours / t_queries:5.2f}x   (for reference)")
    if t_file is not None:
        ratio_file = t_ours / t_file
        print(f"ours / file time              : {ratio_file:5.2f}x   target <  1.00x   "
              f"{'met' if ratio_file < 1.0 else 'MISSED'}   (file is {t_file / t_ours:.1f}x slower per file)")
    else:
        print("ours / file time              : skipped (no `file` command)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
