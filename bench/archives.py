"""Benchmark: archive compression, extraction, verification and hashing.

    python bench/archives.py [--only SECTION ...] [--files N] [--big-mib M] [--repeat R] [--repeat-big R]
                             [--level L] [--workdir DIR]

Generates, once per run, a tree of small files (default 20,000 files of 2-8 KiB in 200 folders) and one
large file (default 1 GiB) of text-like data, warms the page cache, and times every contender of a
section on the same data.  Contenders take turns in every round (best of R), so drift in the machine's
speed reaches all of them alike.

Section "compress" writes zip, tar, tar.gz and gz at one compression level (default 6, the level the
command-line tools use by default):

* ours   - ``Packfold.compress``;
* python - what a caller would write in plain Python: ``shutil.make_archive`` for zip, ``tarfile``
           with ``add`` for tar and tar.gz, ``gzip.open`` fed by ``shutil.copyfileobj`` for gz;
* tool   - ``zip -qr``, ``tar cf``/``tar czf`` and ``gzip -c`` on the same data (each skipped when
           the tool is missing).

Target: ours within 1.2x of the command-line tool's time at the same level.  The "cpu s" column adds
the processor time of child processes: ``tar czf`` runs gzip as a second process beside tar.

Section "extract" runs ``bench/archives_extract.py`` (extraction, verification and hashing against
``zipfile``/``tarfile``, ``unzip -q``, ``tar xf``, ``gzip -t`` and ``sha256sum``/``sha512sum``) with the
same file count, large-file size and rounds; it prints its own tables.

A section is a function registered with ``@section("name")``; it gets the shared ``Workspace`` (the
generated data, made on first use) and the parsed options, and returns ``Row``s for the table.
"""

from __future__ import annotations

import argparse
import gc
import gzip
import os
import random
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from vantrel_core.utils.packfold import Packfold

MiB = 1 << 20


# ---- generated data ----------------------------------------------------------------

WORDS = ("archive member folder stream chunk buffer deflate header central directory record entry "
         "alpha beta gamma delta epsilon zeta theta lambda sigma omega 0 1 2 3 4 5 6 7 8 9 "
         "value name size time mode owner group link path data text line file block end").split()


def make_corpus(size: int = 4 * MiB, start: int = 20240601) -> bytes:
    """Text-like bytes: words, numbers and line breaks (compresses about as well as prose or logs)."""
    rng = random.Random(start)
    parts, total = [], 0
    while total < size:
        line = " ".join(rng.choice(WORDS) if rng.random() < 0.85 else str(rng.getrandbits(24))
                        for _ in range(rng.randint(4, 16))) + "\n"
        parts.append(line)
        total += len(line)
    return "".join(parts).encode()[:size]


def make_tree(root: Path, files: int, folders: int, corpus: bytes, start: int = 7) -> int:
    """`files` files of 2-8 KiB spread over `folders` folders below root; returns the total size."""
    rng = random.Random(start)
    per_folder = max(1, -(-files // folders))
    total = 0
    for i in range(files):
        folder = root / f"d{i // per_folder:03d}"
        if i % per_folder == 0:
            folder.mkdir(parents=True)
        n = rng.randint(2048, 8192)
        at = rng.randrange(0, len(corpus) - n)
        (folder / f"f{i:05d}.txt").write_bytes(corpus[at:at + n])
        total += n
    return total


def make_big_file(path: Path, size: int, corpus: bytes, start: int = 11) -> int:
    """One file of `size` bytes cut from the corpus in 64 KiB slices at random offsets."""
    rng = random.Random(start)
    slice_size = 64 * 1024
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(slice_size, left)
            at = rng.randrange(0, len(corpus) - n)
            f.write(corpus[at:at + n])
            left -= n
    return size


def warm(paths) -> None:
    for p in paths:
        with open(p, "rb") as f:
            while f.read(MiB):
                pass


@dataclass
class Workspace:
    """The generated data of one run, made on first use and shared by every section."""

    root: Path
    files: int
    folders: int
    big_size: int
    _corpus: bytes | None = None
    _tree: Path | None = None
    _tree_bytes: int = 0
    _big: Path | None = None
    out: Path = field(init=False)

    def __post_init__(self) -> None:
        self.out = self.root / "out"
        self.out.mkdir()

    @property
    def corpus(self) -> bytes:
        if self._corpus is None:
            self._corpus = make_corpus()
        return self._corpus

    def tree(self) -> tuple[Path, int]:
        """(folder holding the tree, total bytes)."""
        if self._tree is None:
            self._tree = self.root / "tree"
            self._tree_bytes = make_tree(self._tree, self.files, self.folders, self.corpus)
            warm(p for p in self._tree.rglob("*") if p.is_file())
        return self._tree, self._tree_bytes

    def big(self) -> tuple[Path, int]:
        """(the large file, its size)."""
        if self._big is None:
            self._big = self.root / "big.dat"
            make_big_file(self._big, self.big_size, self.corpus)
            warm([self._big])
        return self._big, self.big_size

    def fresh(self, name: str) -> Path:
        """An output path in the output folder, with any earlier output of that name removed."""
        p = self.out / name
        if p.is_dir():
            shutil.rmtree(p)
        elif p.exists():
            p.unlink()
        return p


# ---- timing and the table ------------------------------------------------------------


@dataclass
class Row:
    group: str  # e.g. "tree -> zip"
    contender: str  # "ours", "python", "tool"
    seconds: float | None  # None: skipped
    bytes_in: int
    files: int
    out_bytes: int = 0
    note: str = ""
    cpu: float = 0.0


@dataclass
class Timing:
    seconds: float  # wall time of the best round
    cpu: float  # processor time of that round, this process and its children together


def _cpu_now() -> float:
    own = time.process_time()
    try:
        import resource
        ch = resource.getrusage(resource.RUSAGE_CHILDREN)
        return own + ch.ru_utime + ch.ru_stime
    except ImportError:  # no resource module on Windows: this process only
        return own


def race(contenders: dict[str, Callable[[], object]], repeat: int,
         before: Callable[[str], None] | None = None) -> dict[str, Timing]:
    """Best time of each contender over `repeat` interleaved rounds; `before(name)` runs untimed ahead of each."""
    best: dict[str, Timing] = {}
    for _ in range(repeat):
        for name, fn in contenders.items():
            if before:
                before(name)
            gc.collect()
            gc.disable()
            try:
                cpu = _cpu_now()
                start = time.perf_counter()
                fn()
                wall = time.perf_counter() - start
                cpu = _cpu_now() - cpu
            finally:
                gc.enable()
            if name not in best or wall < best[name].seconds:
                best[name] = Timing(wall, cpu)
    return best


def run_tool(argv: list[str], cwd: Path | None = None, stdout_to: Path | None = None) -> None:
    if stdout_to is None:
        subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, check=True)
    else:
        with open(stdout_to, "wb") as out:
            subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, check=True)


# Groups measured against the target; the others are printed for reference.
TARGET_GROUPS = ("tree -> zip", "tree -> tar.gz", "big -> zip", "big -> tar.gz", "big -> gz")


def print_table(rows: list[Row], target: float) -> None:
    print(f"{'data -> format':<22} {'contender':<40} {'seconds':>8} {'cpu s':>7} {'MB/s':>7} {'files/s':>9} "
          f"{'out MB':>7} {'vs tool':>8}")
    print("-" * 114)
    groups: dict[str, list[Row]] = {}
    for r in rows:
        groups.setdefault(r.group, []).append(r)
    verdicts = []
    for group, items in groups.items():
        tool = next((r for r in items if r.contender.startswith("tool") and r.seconds), None)
        ours = next((r for r in items if r.contender.startswith("ours") and r.seconds), None)
        for r in items:
            if r.seconds is None:
                print(f"{group:<22} {r.contender:<40} {'skipped':>8}  {r.note}")
                continue
            mbs = r.bytes_in / r.seconds / 1e6
            fps = f"{r.files / r.seconds:>9,.0f}" if r.files > 1 else f"{'':>9}"
            vs = f"{r.seconds / tool.seconds:>7.2f}x" if tool else f"{'':>8}"
            print(f"{group:<22} {r.contender:<40} {r.seconds:>8.3f} {r.cpu:>7.2f} {mbs:>7.1f} {fps} "
                  f"{r.out_bytes / 1e6:>7.1f} {vs}  {r.note}")
        if tool and ours and group in TARGET_GROUPS:
            ratio = ours.seconds / tool.seconds
            verdicts.append(f"{group:<22} ours / tool {ratio:5.2f}x   target <= {target:.2f}x   "
                            f"{'met' if ratio <= target else 'MISSED'}")
    print()
    for v in verdicts:
        print(v)


# ---- sections ------------------------------------------------------------------------------

SECTIONS: dict[str, Callable[[Workspace, argparse.Namespace], list[Row]]] = {}


def section(name: str):
    def register(fn):
        SECTIONS[name] = fn
        return fn
    return register


@section("compress")
def bench_compress(ws: Workspace, opts: argparse.Namespace) -> list[Row]:
    level = opts.level
    rows: list[Row] = []
    zip_tool, tar_tool, gzip_tool = shutil.which("zip"), shutil.which("tar"), shutil.which("gzip")
    # tar czf compresses at gzip's default level, 6; another level goes through -I
    tgz_flags = ["czf"] if level == 6 else ["-I", f"gzip -{level}", "-cf"]

    def add(group, results, labels, bytes_in, files, outputs, notes=None):
        for key, label in labels.items():
            if key not in results:
                rows.append(Row(group, label, None, bytes_in, files, note=(notes or {}).get(key, "")))
                continue
            out = outputs[key]
            t = results[key]
            rows.append(Row(group, label, t.seconds, bytes_in, files, out.stat().st_size if out.exists() else 0,
                            (notes or {}).get(key, ""), t.cpu))

    def clean(outputs):
        """Removes the output of the contender about to run (the others' stay for the size column)."""
        return lambda name: ws.fresh(outputs[name].name)

    # -- the tree of small files --------------------------------------------------------
    tree, tree_bytes = ws.tree()
    parent = tree.parent
    files = opts.files

    o = {"ours": ws.out / "ours.zip", "python": ws.out / "python.zip", "tool": ws.out / "tool.zip"}
    contenders = {
        "ours": lambda: Packfold.compress(tree, o["ours"], compresslevel=level),
        "python": lambda: shutil.make_archive(str(o["python"].with_suffix("")), "zip", root_dir=parent,
                                              base_dir=tree.name),
    }
    if zip_tool:
        contenders["tool"] = lambda: run_tool([zip_tool, "-qr", f"-{level}", str(o["tool"]), tree.name], cwd=parent)
    res = race(contenders, opts.repeat, clean(o))
    add("tree -> zip", res, {"ours": "ours: Packfold.compress",
                             "python": "python: shutil.make_archive (level 6)",
                             "tool": f"tool: zip -qr -{level}"}, tree_bytes, files, o,
        {"tool": "" if zip_tool else "no zip command"})

    for archive_type, suffix, mode, flags in (("tar", ".tar", "w", ["cf"]), ("tar.gz", ".tar.gz", "w:gz", tgz_flags)):
        o = {k: ws.out / f"{k}{suffix}" for k in ("ours", "python", "tool")}
        kw = {} if archive_type == "tar" else {"compresslevel": level}

        def python_tar(dest=o["python"], mode=mode, kw=kw):
            with tarfile.open(dest, mode, **kw) as tf:
                tf.add(tree, arcname=tree.name)

        contenders = {
            "ours": lambda dest=o["ours"], kw=kw: Packfold.compress(tree, dest, **kw),
            "python": python_tar,
        }
        if tar_tool:
            contenders["tool"] = (lambda dest=o["tool"], flags=flags: run_tool(
                [tar_tool, *flags, str(dest), tree.name], cwd=parent))
        res = race(contenders, opts.repeat, clean(o))
        add(f"tree -> {archive_type}", res,
            {"ours": "ours: Packfold.compress", "python": f"python: tarfile.open({mode!r}) + add",
             "tool": f"tool: tar {' '.join(flags)}"}, tree_bytes, files, o,
            {"tool": "no tar command" if not tar_tool else "reference: per-file cost alone" if archive_type == "tar"
             else ""})

    # -- one large file ------------------------------------------------------------------------
    if not ws.big_size:
        return rows
    big, big_bytes = ws.big()
    bparent = big.parent
    repeat = opts.repeat_big

    o = {k: ws.out / f"big-{k}.zip" for k in ("ours", "python", "tool")}

    def python_zip(dest=o["python"]):
        import zipfile
        with zipfile.ZipFile(dest, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as zf:
            zf.write(big, big.name)

    contenders = {"ours": lambda: Packfold.compress(big, o["ours"], compresslevel=level), "python": python_zip}
    if zip_tool:
        contenders["tool"] = lambda: run_tool([zip_tool, "-q", f"-{level}", str(o["tool"]), big.name], cwd=bparent)
    res = race(contenders, repeat, clean(o))
    add("big -> zip", res, {"ours": "ours: Packfold.compress", "python": "python: zipfile write",
                            "tool": f"tool: zip -q -{level}"}, big_bytes, 1, o)

    o = {k: ws.out / f"big-{k}.tar.gz" for k in ("ours", "python", "tool")}

    def python_tgz(dest=o["python"]):
        with tarfile.open(dest, "w:gz", compresslevel=level) as tf:
            tf.add(big, arcname=big.name)

    contenders = {"ours": lambda: Packfold.compress(big, o["ours"], compresslevel=level), "python": python_tgz}
    if tar_tool:
        contenders["tool"] = lambda: run_tool([tar_tool, *tgz_flags, str(o["tool"]), big.name], cwd=bparent)
    res = race(contenders, repeat, clean(o))
    add("big -> tar.gz", res, {"ours": "ours: Packfold.compress", "python": "python: tarfile.open('w:gz') + add",
                               "tool": f"tool: tar {' '.join(tgz_flags)}"}, big_bytes, 1, o)

    o = {k: ws.out / f"big-{k}.gz" for k in ("ours", "python", "tool")}

    def python_gz(dest=o["python"]):
        with open(big, "rb") as f_in, gzip.open(dest, "wb", compresslevel=level) as f_out:
            shutil.copyfileobj(f_in, f_out, MiB)

    contenders = {"ours": lambda: Packfold.compress(big, o["ours"], compresslevel=level), "python": python_gz}
    if gzip_tool:
        contenders["tool"] = lambda: run_tool([gzip_tool, f"-{level}", "-c", str(big)], stdout_to=o["tool"])
    res = race(contenders, repeat, clean(o))
    add("big -> gz", res, {"ours": "ours: Packfold.compress", "python": "python: gzip.open + copyfileobj",
                           "tool": f"tool: gzip -{level} -c"}, big_bytes, 1, o)
    return rows


# ---- main ---------------------------------------------------------------------------------------


@section("extract")
def bench_extract(ws: Workspace, opts: argparse.Namespace) -> list[Row]:
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import archives_extract

    archives_extract.main(["--files", str(opts.files), "--folders", str(opts.folders),
                           "--hash-mib", str(opts.big_mib), "--rounds", str(opts.repeat)]
                          + (["--dir", str(opts.workdir)] if opts.workdir else []))
    return []


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", choices=sorted(SECTIONS), help="sections to run (default: all)")
    parser.add_argument("--files", type=int, default=20_000)
    parser.add_argument("--folders", type=int, default=200)
    parser.add_argument("--big-mib", type=int, default=1024, help="size of the large file (0: leave it out)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds for the tree of small files")
    parser.add_argument("--repeat-big", type=int, default=1, help="rounds for the large file")
    parser.add_argument("--level", type=int, default=6)
    parser.add_argument("--target", type=float, default=1.2, help="ours / tool time to meet")
    parser.add_argument("--workdir", type=Path, default=None, help="where to generate the data (default: temp)")
    opts = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="archives-bench-", dir=opts.workdir) as tmp:
        ws = Workspace(Path(tmp), opts.files, opts.folders, opts.big_mib * MiB)
        print(f"archives benchmark: {opts.files} files of 2-8 KiB in {opts.folders} folders, "
              f"one {opts.big_mib} MiB file; level {opts.level}; best of {opts.repeat} (tree) / "
              f"{opts.repeat_big} (large file)")
        print(f"python {sys.version.split()[0]}, {sys.platform}, {os.cpu_count()} cores")
        for name in opts.only or list(SECTIONS):
            print()
            print(f"== {name} ==")
            rows = SECTIONS[name](ws, opts)
            if rows:
                print_table(rows, opts.target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
