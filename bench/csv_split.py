"""CSV splitting throughput against what a caller would otherwise use.

    python bench/csv_split.py [--size MIB] [--dir DIR] [--runs N] [--no-python]

One generated UTF-8 CSV file (12 columns, some quoted fields holding commas,
quotes and line breaks; 1024 MiB by default) is split three ways:

- by rows, 1,000,000 data rows per part;
- by columns, three columns selected;
- by size, 64 MiB parts;

each against a plain Python loop over csv.reader / csv.writer (what a caller
would write), Miller (`mlr`) where it is installed, and `cp` of the same file
as the physical floor.  The page cache is warmed first and written back before
every run; every figure is the best of a few interleaved rounds.  Targets: at
least 10x the Python loop and within 2.5x of `cp` for rows and size, at least
10x the Python loop for columns.  The peak resident size of every run is
printed too: it must not grow with the input.
"""

from __future__ import annotations

import argparse
import csv
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MIB = 1 << 20
ROWS_PER_PART = 1_000_000
COLUMNS = ["id", "score", "city"]


def generate(path: Path, size: int) -> int:
    """Writes about `size` bytes of CSV; returns the number of data rows."""
    rng = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "straße", "naïve", "北京", "東京", "x", "", "42", "3.14159"]
    tricky = ['a, b', 'say "hi"', "two\nlines", "crlf\r\nhere", '"quoted"', "comma,and \"quote\""]
    header = ["id", "name", "city", "score", "note", "flag", "qty", "price", "tag", "code", "when", "extra"]
    # A block of distinct rows, repeated with fresh ids.
    block = []
    for i in range(4096):
        row = [
            "",
            rng.choice(words) + str(i),
            rng.choice(["Berlin", "Paris", "北京", "São Paulo", "Zürich"]),
            str(rng.randint(0, 100000)),
            rng.choice(tricky) if i % 5 == 0 else rng.choice(words),
            rng.choice(["true", "false"]),
            str(rng.randint(1, 999)),
            f"{rng.random() * 1000:.2f}",
            rng.choice(words),
            f"C{rng.randint(0, 99999):05d}",
            "2026-12-26T10:00:00",
            rng.choice(tricky) if i % 11 == 0 else "",
        ]
        block.append(row)
    rows = 0
    with open(path, "w", encoding="utf-8", newline="") as f:
        w = csv.writer(f)
        w.writerow(header)
        while f.tell() < size:
            for row in block:
                row[0] = str(rows)
                rows += 1
            w.writerows(block)
    return rows


def python_rows(src: Path, out: Path) -> None:
    with open(src, encoding="utf-8", newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        part, count, w, o = 0, 0, None, None
        for row in reader:
            if o is None or count >= ROWS_PER_PART:
                if o:
                    o.close()
                part += 1
                count = 0
                o = open(out / f"py_part_{part:04d}.csv", "w", encoding="utf-8", newline="")
                w = csv.writer(o)
                w.writerow(header)
            w.writerow(row)
            count += 1
        if o:
            o.close()


def python_columns(src: Path, out: Path) -> None:
    with open(src, encoding="utf-8", newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        idx = [header.index(c) for c in COLUMNS]
        with open(out / "py_columns_0001.csv", "w", encoding="utf-8", newline="") as o:
            w = csv.writer(o)
            w.writerow([header[i] for i in idx])
            for row in reader:
                row += [""] * (len(header) - len(row))
                w.writerow([row[i] for i in idx])


def python_size(src: Path, out: Path, target: int) -> None:
    import io

    buf = io.StringIO()
    enc = csv.writer(buf)

    def line(row):
        buf.seek(0)
        buf.truncate(0)
        enc.writerow(row)
        return buf.getvalue()

    with open(src, encoding="utf-8", newline="") as f:
        reader = csv.reader(f)
        header = line(next(reader))
        hsize = len(header.encode())
        part, size, o = 0, 0, None

        def new_part():
            nonlocal part, size, o
            if o:
                o.close()
            part += 1
            o = open(out / f"py_size_{part:04d}.csv", "w", encoding="utf-8", newline="")
            o.write(header)
            size = hsize

        new_part()
        for row in reader:
            text = line(row)
            n = len(text.encode())
            if size > hsize and size + n > target:
                new_part()
            o.write(text)
            size += n
        o.close()


def settle() -> None:
    # Every run starts with no dirty pages of an earlier run still waiting
    # to be written back, so none pays for another's writes.
    os.sync()


def run_child(code: str) -> tuple[float, int]:
    """Runs `code` in a fresh interpreter; returns (seconds, peak RSS in KiB)."""
    settle()
    script = (
        "import time, resource, sys\n"
        "t = time.perf_counter()\n" + code + "\n"
        "dt = time.perf_counter() - t\n"
        "print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1])


def run_tool(argv: list[str], stdout=None) -> tuple[float, int]:
    settle()
    t = time.perf_counter()
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    subprocess.run(argv, check=True, stdout=stdout)
    dt = time.perf_counter() - t
    return dt, max(before, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=1024, help="input size in MiB (default 1024)")
    ap.add_argument("--dir", default=None, help="work folder (default: a new folder under /tmp)")
    ap.add_argument("--runs", type=int, default=3, help="rounds; each figure is the best round")
    ap.add_argument("--no-python", action="store_true", help="skip the (slow) Python loop")
    args = ap.parse_args()

    work = Path(args.dir or tempfile.mkdtemp(prefix="csv-split-bench-", dir="/tmp"))
    work.mkdir(parents=True, exist_ok=True)
    src = work / "input.csv"
    size = args.size * MIB
    if not src.exists() or abs(src.stat().st_size - size) > 4 * MIB:
        print(f"generating {args.size} MiB ...", flush=True)
        rows = generate(src, size)
    else:
        rows = None
    total = src.stat().st_size
    with open(src, "rb") as f:  # warm the page cache
        while f.read(16 * MIB):
            pass
    print(f"input: {total / MIB:.0f} MiB, {rows if rows is not None else 'cached'} rows, in {work}")

    mlr = shutil.which("mlr")
    size_mib = 64
    lib = "from vantrel_core.utils.files.csv.split import split_by_rows, split_by_columns, split_by_size\n"
    bench = Path(__file__).resolve()
    peers = f"import sys; sys.path.insert(0, {str(bench.parent)!r}); import csv_split as b; from pathlib import Path\n"

    def out(name: str) -> Path:
        d = work / name
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir()
        return d

    cases = {
        "rows": {
            "vantrel": lambda: run_child(lib + f"split_by_rows({str(src)!r}, {str(out('v_rows'))!r}, {ROWS_PER_PART})"),
            "python": lambda: run_child(peers + f"b.python_rows(Path({str(src)!r}), Path({str(out('p_rows'))!r}))"),
            "mlr": lambda: run_tool([mlr, "--csv", "--from", str(src), "split", "-n", str(ROWS_PER_PART),
                                     "--prefix", str(out("m_rows") / "part")]),
        },
        "columns": {
            "vantrel": lambda: run_child(lib + f"split_by_columns({str(src)!r}, {str(out('v_cols'))!r}, {COLUMNS!r})"),
            "python": lambda: run_child(peers + f"b.python_columns(Path({str(src)!r}), Path({str(out('p_cols'))!r}))"),
            "mlr": lambda: run_tool([mlr, "--csv", "--from", str(src), "cut", "-o", "-f", ",".join(COLUMNS)],
                                    stdout=open(out("m_cols") / "cols.csv", "wb")),
        },
        "size": {
            "vantrel": lambda: run_child(lib + f"split_by_size({str(src)!r}, {str(out('v_size'))!r}, {size_mib})"),
            "python": lambda: run_child(peers + f"b.python_size(Path({str(src)!r}), Path({str(out('p_size'))!r}), "
                                        f"{size_mib * MIB})"),
        },
    }
    cp = lambda: run_tool(["cp", str(src), str(out("cp") / "copy.csv")])

    best: dict[tuple[str, str], tuple[float, int]] = {}

    def record(key, result):
        if key not in best or result[0] < best[key][0]:
            best[key] = (result[0], max(result[1], best.get(key, (0, 0))[1]))

    for r in range(args.runs):
        record(("cp", "cp"), cp())
        for mode, peers_of in cases.items():
            for name, fn in peers_of.items():
                if name == "python" and (args.no_python or r > 0):
                    continue  # one round: it takes minutes at full size
                if name == "mlr" and not mlr:
                    continue
                record((mode, name), fn())
        print(f"round {r + 1} done", flush=True)

    cp_t = best[("cp", "cp")][0]
    mb = total / 1e6
    print(f"\n{'mode':8} {'tool':8} {'seconds':>8} {'MB/s':>8} {'peak MiB':>9}  ratios")
    print(f"{'copy':8} {'cp':8} {cp_t:8.2f} {mb / cp_t:8.0f} {'':>9}")
    for mode in cases:
        v = best[(mode, "vantrel")][0]
        for name in cases[mode]:
            if (mode, name) not in best:
                continue
            t, rss = best[(mode, name)]
            note = ""
            if name == "vantrel":
                note = f"{t / cp_t:.2f}x cp"
            else:
                note = f"vantrel is {t / v:.1f}x faster"
            print(f"{mode:8} {name:8} {t:8.2f} {mb / t:8.0f} {rss / 1024:9.0f}  {note}")
    shutil.rmtree(work / "cp", ignore_errors=True)


if __name__ == "__main__":
    main()
