"""Merge and split throughput of the text-file tools against what a caller
would otherwise write.

    python bench/text_tools.py [--dir DIR] [--split-mib 1024] [--merge-files 64] [--merge-mib 16]

Split: one SDF-style file (records ending "$$$$") cut into about 200 pieces,
against a plain Python rendering (read the text, str.split, write each piece).
Merge: 64 files joined into one, against the Python rendering (read each text,
join, write) and against `cat`.  The page cache is warmed first and each figure
is the best of a few runs.  Targets: at least 5x the Python rendering, within
2x of `cat`.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from vantrel_core.utils.files.text import pagemend, sniffkin

MIB = 1 << 20
MARKER = "$$$$"


def write_sdf(path: Path, total: int, records: int) -> None:
    atom = "    1.2345   -0.9876    0.1234 C   0  0  0  0  0  0  0  0  0  0  0  0\n"
    record_size = total // records
    with open(path, "w", encoding="utf-8", newline="") as f:
        for r in range(records):
            header = f"mol-{r}\n  bench\n\n 99 98  0  0  0  0  0  0  0  0999 V2000\n"
            body = atom * max(1, (record_size - len(header) - 6) // len(atom))
            f.write(header + body + "M  END\n" + MARKER + "\n")


def write_log(path: Path, size: int, worker: int) -> None:
    line = f"2026-12-26 10:00:{worker % 60:02d} INFO worker-{worker} processed batch ok\n"
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(line * (size // len(line)))


def best_of(runs: int, fn, reset=None) -> float:
    times = []
    for _ in range(runs):
        if reset:
            reset()
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def python_split(src: Path, out: Path) -> None:
    with open(src, encoding="utf-8", newline="") as f:
        text = f.read()
    parts = text.split(MARKER)
    parts = [parts[0]] + [MARKER + p for p in parts[1:]]
    parts = [p for p in parts if p]
    width = len(str(len(parts)))
    for i, part in enumerate(parts, 1):
        with open(out / f"part_{i:0{width}d}.sdf", "w", encoding="utf-8", newline="") as f:
            f.write(part)


def python_merge(sources: list[Path], out: Path) -> None:
    texts = []
    for s in sources:
        with open(s, encoding="utf-8", newline="") as f:
            texts.append(f.read())
    with open(out, "w", encoding="utf-8", newline="") as f:
        f.write("\n".join(texts))


def cat_merge(sources: list[Path], out: Path) -> None:
    with open(out, "wb") as f:
        subprocess.run(["cat", *map(str, sources)], stdout=f, check=True)


def row(name: str, seconds: float, nbytes: int, ours: float | None) -> str:
    rate = nbytes / MIB / seconds
    ratio = "" if ours is None else f"{seconds / ours:8.2f}x"
    return f"  {name:<44} {seconds:8.3f} s {rate:9.0f} MB/s {ratio}"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dir", help="work folder (default: a temporary folder)")
    ap.add_argument("--split-mib", type=int, default=1024)
    ap.add_argument("--records", type=int, default=200)
    ap.add_argument("--merge-files", type=int, default=64)
    ap.add_argument("--merge-mib", type=int, default=16)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    root = Path(args.dir) if args.dir else Path(tempfile.mkdtemp(prefix="vc-bench-text-"))
    root.mkdir(parents=True, exist_ok=True)
    try:
        installed = pagemend._HAS_CHARSET_NORMALIZER
        sniffer = sniffkin._HAS_MAGIC
        print(f"work folder {root}; charset-normalizer installed: {installed}; MIME sniffer installed: {sniffer}")
        # The headline runs measure the tools' own work: without the optional
        # encoding detector and MIME sniffer, whose speed is their own affair.
        # Runs with them installed are shown on lines of their own.
        sniffkin._HAS_MAGIC = False

        # ---- split
        src = root / "big.sdf"
        write_sdf(src, args.split_mib * MIB, args.records)
        size = src.stat().st_size
        src.read_bytes()  # warm the cache
        outs = {name: root / name for name in ("split-ours", "split-ours-detect", "split-py")}

        def fresh(d: Path):
            return lambda: (shutil.rmtree(d, ignore_errors=True), d.mkdir())

        pagemend._HAS_CHARSET_NORMALIZER = False
        t_ours = best_of(args.runs, lambda: pagemend.split_text_file(src, MARKER, outs["split-ours"], encoding="utf-8"),
                         fresh(outs["split-ours"]))
        t_detect = best_of(args.runs, lambda: pagemend.split_text_file(src, MARKER, outs["split-ours-detect"]),
                           fresh(outs["split-ours-detect"]))
        t_py = best_of(args.runs, lambda: python_split(src, outs["split-py"]), fresh(outs["split-py"]))
        pieces = len(list(outs["split-ours"].iterdir()))
        same = all((outs["split-ours"] / p.name).read_bytes() == p.read_bytes() for p in outs["split-py"].iterdir())
        print(f"\nsplit {size / MIB:.0f} MiB into {pieces} pieces (identical to the Python rendering: {same})")
        print(row("split_text_file, encoding given", t_ours, size, None))
        print(row("split_text_file, encoding detected", t_detect, size, t_ours))
        print(row("Python rendering (read, str.split, write)", t_py, size, t_ours))
        print(f"  speed-up over the Python rendering: {t_py / t_ours:.2f}x (target >= 5x)")
        shutil.rmtree(outs["split-py"], ignore_errors=True)
        shutil.rmtree(outs["split-ours-detect"], ignore_errors=True)
        shutil.rmtree(outs["split-ours"], ignore_errors=True)
        src.unlink()

        # ---- merge
        srcdir = root / "merge-src"
        srcdir.mkdir(exist_ok=True)
        sources = []
        for i in range(args.merge_files):
            p = srcdir / f"log-{i:03d}.log"
            write_log(p, args.merge_mib * MIB, i)
            sources.append(p)
        total = sum(p.stat().st_size for p in sources)
        for p in sources:
            p.read_bytes()
        out_ours, out_py, out_cat = root / "merged-ours.log", root / "merged-py.log", root / "merged-cat.log"

        pagemend._HAS_CHARSET_NORMALIZER = False
        t_ours = best_of(args.runs, lambda: pagemend.merge_text_files(sources, out_ours, overwrite=True))
        t_py = best_of(args.runs, lambda: python_merge(sources, out_py))
        t_cat = best_of(args.runs, lambda: cat_merge(sources, out_cat)) if shutil.which("cat") else None
        same = out_ours.read_bytes() == out_py.read_bytes()
        print(f"\nmerge {len(sources)} files of {args.merge_mib} MiB (identical to the Python rendering: {same})")
        print(row("merge_text_files", t_ours, total, None))
        print(row("Python rendering (read, join, write)", t_py, total, t_ours))
        if t_cat is not None:
            print(row("cat", t_cat, total, t_ours))
        print(f"  speed-up over the Python rendering: {t_py / t_ours:.2f}x (target >= 5x)")
        if t_cat is not None:
            print(f"  time relative to cat: {t_ours / t_cat:.2f}x (target <= 2x)")
        if installed or sniffer:
            pagemend._HAS_CHARSET_NORMALIZER, sniffkin._HAS_MAGIC = installed, sniffer
            t_lib = best_of(1, lambda: pagemend.merge_text_files(sources, out_ours, overwrite=True))
            print(row("merge_text_files with the optional libraries", t_lib, total, t_ours))
        return 0
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
