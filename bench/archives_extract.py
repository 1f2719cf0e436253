"""Extraction, verification and hashing speed of `Packfold` against the tools a
caller would otherwise use.

    python bench/archives_extract.py [--dir DIR] [--files 20000] [--hash-mib 1024] [--rounds 3]

Extraction: a tree of 20,000 files of 2-8 KiB in 200 folders, packed as zip, tar and
tar.gz, extracted by `Packfold.extract` (every containment test included),
`zipfile.ZipFile.extractall`, `tarfile.TarFile.extractall(filter="data")`,
`unzip -q` and `tar xf`.  Verification: `Packfold.verify` against
`zipfile.testzip`, `unzip -tq` and `gzip -t`.  Hashing: a 1 GiB file with
sha256 and sha512 against a plain hashlib loop and `sha256sum`/`sha512sum`.

Contenders run in interleaved rounds on the same data; each figure is the best
round.  "x peer" is our time divided by the peer's (below 1: we are faster).
Targets: extraction at least as fast as zipfile/tarfile and within 1.5x of
`unzip -q` and `tar xf`; hashing within 1.1x of `sha256sum`.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import random
import shutil
import subprocess
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

from vantrel_core.utils.packfold import Packfold

MIB = 1 << 20


def make_tree(root: Path, files: int, folders: int = 200, salt: int = 7) -> int:
    """Writes the source tree; returns its total size in bytes."""
    rng = random.Random(salt)
    total = 0
    per = max(1, files // folders)
    for d in range(folders):
        sub = root / f"d{d:03d}"
        sub.mkdir(parents=True)
        for f in range(per):
            data = rng.randbytes(rng.randint(2048, 8192))
            (sub / f"f{f:04d}.txt").write_bytes(data)
            total += len(data)
    return total


def build_archives(base: Path, tree: Path) -> dict[str, Path]:
    out = {"zip": base / "tree.zip", "tar": base / "tree.tar", "tar.gz": base / "tree.tar.gz"}
    with zipfile.ZipFile(out["zip"], "w", zipfile.ZIP_DEFLATED) as zf:
        for p in sorted(tree.rglob("*")):
            zf.write(p, p.relative_to(tree.parent).as_posix())
    for kind, mode in (("tar", "w"), ("tar.gz", "w:gz")):
        with tarfile.open(out[kind], mode) as tf:
            tf.add(tree, arcname=tree.name)
    return out


def make_big(path: Path, mib: int) -> None:
    block = os.urandom(MIB)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def run(cmd: list[str]) -> None:
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def have(tool: str) -> bool:
    return shutil.which(tool) is not None


def extraction_contenders(archives: dict[str, Path], out: Path) -> dict[str, dict[str, callable]]:
    z, t, tgz = archives["zip"], archives["tar"], archives["tar.gz"]
    groups = {
        "zip": {
            "Packfold.extract": lambda: Packfold.extract(z, out),
            "zipfile.extractall": lambda: zipfile.ZipFile(z).extractall(out),
        },
        "tar": {
            "Packfold.extract": lambda: Packfold.extract(t, out),
            "tarfile.extractall": lambda: tarfile.open(t).extractall(out, filter="data"),
        },
        "tar.gz": {
            "Packfold.extract": lambda: Packfold.extract(tgz, out),
            "tarfile.extractall": lambda: tarfile.open(tgz).extractall(out, filter="data"),
        },
    }
    if have("unzip"):
        groups["zip"]["unzip -q"] = lambda: run(["unzip", "-q", str(z), "-d", str(out)])
    if have("tar"):
        groups["tar"]["tar xf"] = lambda: run(["tar", "xf", str(t), "-C", str(out)])
        groups["tar.gz"]["tar xf"] = lambda: run(["tar", "xf", str(tgz), "-C", str(out)])
    return groups


def verify_contenders(archives: dict[str, Path]) -> dict[str, dict[str, callable]]:
    z, t, tgz = archives["zip"], archives["tar"], archives["tar.gz"]

    def testzip() -> None:
        with zipfile.ZipFile(z) as zf:
            assert zf.testzip() is None

    def ours(p: Path):
        def go() -> None:
            if not Packfold.verify(p):
                raise AssertionError(f"verify failed: {p}")

        return go

    groups = {
        "zip": {"Packfold.verify": ours(z), "zipfile.testzip": testzip},
        "tar": {"Packfold.verify": ours(t)},
        "tar.gz": {"Packfold.verify": ours(tgz)},
    }
    if have("unzip"):
        groups["zip"]["unzip -tq"] = lambda: run(["unzip", "-tq", str(z)])
    if have("tar"):
        groups["tar"]["tar tf"] = lambda: run(["tar", "tf", str(t)])
    if have("gzip"):
        groups["tar.gz"]["gzip -t"] = lambda: run(["gzip", "-t", str(tgz)])
    return groups


def hash_contenders(big: Path) -> dict[str, dict[str, callable]]:
    def plain(algo: str):
        def go() -> None:
            h = hashlib.new(algo)
            with open(big, "rb") as f:
                while chunk := f.read(MIB):
                    h.update(chunk)
            h.hexdigest()

        return go

    groups = {}
    for algo in ("sha256", "sha512"):
        g = {
            "Packfold.hash_file": lambda a=algo: Packfold.hash_file(big, algo=a),
            "hashlib loop": plain(algo),
        }
        if have(f"{algo}sum"):
            g[f"{algo}sum"] = lambda a=algo: run([f"{a}sum", str(big)])
        groups[algo] = g
    return groups


def race(contenders: dict[str, callable], rounds: int, reset=None) -> dict[str, float]:
    """Best time of each contender over interleaved rounds."""
    best = {name: float("inf") for name in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            if reset:
                reset()
            t = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - t)
    return best


def table(title: str, best: dict[str, float], files: int | None, nbytes: int) -> str:
    ours_name = next(iter(best))
    ours = best[ours_name]
    lines = [f"\n{title}", f"  {'contender':24s} {'seconds':>9s} {'files/s':>10s} {'MB/s':>9s} {'x peer':>8s}"]
    for name, seconds in best.items():
        fps = f"{files / seconds:10.0f}" if files else f"{'':10s}"
        ratio = "" if name == ours_name else f"{ours / seconds:8.2f}"
        lines.append(f"  {name:24s} {seconds:9.3f} {fps} {nbytes / seconds / 1e6:9.1f} {ratio}")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", type=Path, default=None, help="work folder (default: a temporary one)")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--folders", type=int, default=200)
    ap.add_argument("--hash-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args(argv)

    base = Path(tempfile.mkdtemp(prefix="archives-extract-", dir=args.dir))
    try:
        tree = base / "tree"
        nbytes = make_tree(tree, args.files, args.folders)
        files = sum(1 for p in tree.rglob("*") if p.is_file())
        archives = build_archives(base, tree)
        out = base / "out"

        def fresh() -> None:
            # The removal's own disk work must not land in the next timing.
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            os.sync()
            time.sleep(0.5)

        print(f"tree: {files} files, {nbytes / 1e6:.1f} MB; rounds: {args.rounds}")
        for kind, contenders in extraction_contenders(archives, out).items():
            print(table(f"extract {kind}", race(contenders, args.rounds, fresh), files, nbytes))
        for kind, contenders in verify_contenders(archives).items():
            size = archives[kind].stat().st_size
            print(table(f"verify {kind} ({size / 1e6:.1f} MB)", race(contenders, args.rounds), files, size))
        shutil.rmtree(out, ignore_errors=True)

        if args.hash_mib:
            big = base / "big.bin"
            make_big(big, args.hash_mib)
            size = big.stat().st_size
            for algo, contenders in hash_contenders(big).items():
                race(contenders, 1)  # warm the page cache
                print(table(f"hash {algo} ({size >> 20} MiB)", race(contenders, args.rounds), None, size))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
