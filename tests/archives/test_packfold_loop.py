"""Extraction and verification against the plain loop of plain_loop.py.

The native routes read ahead, write on threads and walk tar archives in one
pass; whatever they do, a failure must leave what the plain loop leaves (the
same files, the same bytes in the file of the member that failed, the same
error), and verification must answer what a loop over every member answers.
Write failures are made in child processes with RLIMIT_FSIZE (the child
ignores SIGXFSZ, as the interpreter does, so a write past the limit fails
with EFBIG).
"""

from __future__ import annotations

import bz2
import gzip
import hashlib
import io
import json
import lzma
import os
import random
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from archive_bytes import tar_bytes
from plain_loop import Loop, loop_verify_tar
from vantrel_core.utils.packfold import Packfold

MiB = 1 << 20
HERE = Path(__file__).resolve().parent


class Interp(Packfold):
    """The same class with every member through the interpreter's route."""

    @staticmethod
    def _ensure_within_root(root, target):
        return Packfold._ensure_within_root(root, target)


def routes(native):
    """The native class and its interpreter-route twin (same chunk size)."""
    return native, type(f"Interp{native.__name__}", (Interp, native), {})


def link(name, kind, target=""):
    info = tarfile.TarInfo(name)
    info.type = {"hard": tarfile.LNKTYPE, "sym": tarfile.SYMTYPE, "dir": tarfile.DIRTYPE}[kind]
    info.linkname = target
    return info


def zip_bytes(entries, method=zipfile.ZIP_STORED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as zf:
        for name, data in entries:
            zf.writestr(zipfile.ZipInfo(name), data, compress_type=method)
    return buf.getvalue()


def damage_crc(data, name):
    """The zip with the CRC-32 recorded for member `name` changed (in its
    local header and its central entry): the member's reader fails at its
    last read, once all of its data has been read."""
    with zipfile.ZipFile(io.BytesIO(data)) as zf:
        local = zf.getinfo(name).header_offset
    b = bytearray(data)
    b[local + 14] ^= 0xFF
    pos = data.find(b"PK\x01\x02")
    while pos >= 0:
        length = int.from_bytes(data[pos + 28 : pos + 30], "little")
        if data[pos + 46 : pos + 46 + length] == name.encode():
            b[pos + 16] ^= 0xFF
        pos = data.find(b"PK\x01\x02", pos + 4)
    return bytes(b)


def tree(root):
    out = {}
    for dirpath, _, filenames in os.walk(root):
        for n in filenames:
            p = Path(dirpath, n)
            out[p.relative_to(root).as_posix()] = p.read_bytes()
    return out


def outcome(klass, archive, dest, how="path", archive_type=None, overwrite=False):
    try:
        if how == "path":
            klass.extract(archive, dest, overwrite=overwrite)
        else:
            with open(archive, "rb") as stream:
                klass.extract_from_stream(stream, dest, archive_type=archive_type, overwrite=overwrite)
        error = None
    except Exception as e:  # noqa: BLE001 - the error is what is compared
        error = (type(e).__name__, str(e).replace(str(dest), "<dest>"))
    return error, tree(dest)


# ---- verify: tar members after links ----------------------------------------------

A, B, C = ("a", b"A" * 700), ("b", b"B" * 3000), ("c", b"C")

LINK_SHAPES = {
    # a link to nothing after a sound link, before it, or with members after it
    "after a link": [A, link("h", "hard", "a"), link("z", "hard", "missing")],
    "before a link": [link("z", "hard", "missing"), A, link("h", "hard", "a")],
    "members after it": [A, link("h", "hard", "a"), B, C, link("z", "hard", "missing"), ("d", b"d" * 5000)],
    "second of two": [A, link("h", "hard", "a"), B, link("h2", "hard", "b"), link("z", "hard", "nowhere/a")],
    "to a later member": [A, link("h", "hard", "a"), link("l", "hard", "b"), B],
    # sound archives with hard links
    "sound": [A, link("h", "hard", "a"), B, link("h2", "hard", "b"), C],
    "link to a link": [A, link("h", "hard", "a"), link("h2", "hard", "h"), B],
    "link to a folder": [link("d", "dir"), link("h", "hard", "d"), A],
    "link to a symbolic link": [A, link("s", "sym", "a"), link("h", "hard", "s"), B],
    "links first": [A, link("h1", "hard", "a"), link("h2", "hard", "./a"), link("h3", "hard", "a"), B, C],
    "dangling symbolic link after a hard link": [A, link("h", "hard", "a"), link("s", "sym", "/nowhere"), B],
}
TAR_MODES = {"tar": "w", "tar.gz": "w:gz", "tar.bz2": "w:bz2", "tar.xz": "w:xz"}


@pytest.mark.parametrize("kind", sorted(TAR_MODES))
@pytest.mark.parametrize("shape", sorted(LINK_SHAPES))
def test_verify_members_after_a_hard_link(tmp_path, kind, shape):
    archive = tmp_path / f"x.{kind}"
    archive.write_bytes(tar_bytes(LINK_SHAPES[shape], TAR_MODES[kind]))
    expected = loop_verify_tar(archive)
    assert expected is (shape not in {"after a link", "before a link", "members after it", "second of two",
                                      "to a later member"})
    assert Packfold.verify(archive) is expected
    assert Packfold._verify_tar(archive) is expected


class SmallChunks(Packfold):
    DEFAULT_CHUNK_SIZE = 100


# Damage that a loop over the members would not see (a header after the
# first that tarfile takes for the end, a compressed stream's trailer) is
# still found when a hard link had the member list read before it.
@pytest.mark.parametrize("klass", [Packfold, SmallChunks])
@pytest.mark.parametrize("kind", sorted(TAR_MODES))
def test_verify_damage_after_a_hard_link(tmp_path, klass, kind):
    members = [A, link("h", "hard", "a"), B, C]
    plain = tar_bytes(members)
    with tarfile.open(fileobj=io.BytesIO(plain)) as tf:
        last = tf.getmembers()[-1]
    damaged = bytearray(plain)
    damaged[last.offset] ^= 1  # the last header's name: its checksum fails
    compress = {"tar": bytes, "tar.gz": gzip.compress, "tar.bz2": bz2.compress, "tar.xz": lzma.compress}[kind]
    archive = tmp_path / f"x.{kind}"
    archive.write_bytes(compress(bytes(damaged)))
    assert klass.verify(archive) is False
    archive.write_bytes(compress(plain))
    assert klass.verify(archive) is True
    if kind != "tar":
        archive.write_bytes(compress(plain)[:-1])  # trailer cut short
        assert klass.verify(archive) is False


# Generated archives of regular members, folders and links of every sort
# (to earlier, later and missing members), in every tar type.
ENTRY = st.one_of(
    st.tuples(st.just("file"), st.sampled_from(["a", "b", "d/c", "./a"]), st.integers(0, 1500)),
    st.tuples(st.sampled_from(["hard", "sym"]), st.sampled_from(["h", "i", "d/j"]),
              st.sampled_from(["a", "b", "d/c", "./a", "h", "d", "missing", "/abs"])),
    st.tuples(st.just("dir"), st.just("d"), st.just("")),
)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(entries=st.lists(ENTRY, max_size=7), kind=st.sampled_from(sorted(TAR_MODES)))
def test_verify_matches_a_loop_over_the_members(tmp_path_factory, entries, kind):
    members = []
    for i, (what, name, extra) in enumerate(entries):
        if what == "file":
            members.append((name, bytes([65 + i]) * extra))
        else:
            members.append(link(name, what, extra))
    archive = tmp_path_factory.mktemp("v") / f"x.{kind}"
    archive.write_bytes(tar_bytes(members, TAR_MODES[kind]))
    assert Packfold.verify(archive) is loop_verify_tar(archive)


# ---- what stays after a member whose data fails at its last read ----------------


class OneByte(Packfold):
    DEFAULT_CHUNK_SIZE = 1


class OneByteLoop(Loop):
    DEFAULT_CHUNK_SIZE = 1


@pytest.mark.parametrize(
    "native, loop, size, method",
    [
        (Packfold, Loop, 3 * MiB + 54321, zipfile.ZIP_STORED),
        (Packfold, Loop, 3 * MiB + 54321, zipfile.ZIP_DEFLATED),
        (Packfold, Loop, 2 * MiB, zipfile.ZIP_STORED),
        (Packfold, Loop, MiB + 1, zipfile.ZIP_STORED),
        (Packfold, Loop, MiB, zipfile.ZIP_STORED),
        (Packfold, Loop, 1000, zipfile.ZIP_STORED),
        (OneByte, OneByteLoop, 30000, zipfile.ZIP_STORED),
        (OneByte, OneByteLoop, 30000, zipfile.ZIP_DEFLATED),
    ],
)
@pytest.mark.parametrize("how", ["path", "stream"])
def test_member_failing_at_its_last_read_keeps_what_was_written(tmp_path, native, loop, size, method, how):
    data = random.Random(size).randbytes(size)
    entries = [("first.txt", b"first"), ("big.bin", data), ("after.txt", b"after")]
    archive = tmp_path / "a.zip"
    archive.write_bytes(damage_crc(zip_bytes(entries, method), "big.bin"))
    results = [outcome(klass, archive, tmp_path / klass.__name__, how, "zip") for klass in (loop, *routes(native))]
    assert results[0] == results[1] == results[2]
    error, files = results[0]
    assert error == ("BadZipFile", "Bad CRC-32 for file 'big.bin'")
    assert set(files) == {"first.txt", "big.bin"}
    assert data.startswith(files["big.bin"])
    if native is Packfold and size > MiB:
        assert len(files["big.bin"]) >= (size - 1) // MiB * MiB  # every whole block read before the last


# Damage found while a member is read (a bad CRC in a zip, a gzip stream
# cut short or altered inside a tar.gz), for any chunk size and member
# sizes around it: the loop's files and error.
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    sizes=st.lists(st.integers(0, 20000), min_size=1, max_size=4),
    bad=st.integers(0, 4),
    chunk=st.sampled_from([1, 7, 512, 4096, 10000]),
    kind=st.sampled_from(["zip", "zip-deflated", "tar.gz-cut", "tar.gz-flip"]),
    how=st.sampled_from(["path", "stream"]),
)
def test_read_failures_match_the_loop(tmp_path_factory, sizes, bad, chunk, kind, how):
    base = tmp_path_factory.mktemp("r")
    rng = random.Random(repr((sizes, bad, chunk, kind)))
    entries = [(f"m{i}.bin", rng.randbytes(n)) for i, n in enumerate(sizes)]
    bad = min(bad, len(entries) - 1)
    if kind.startswith("zip"):
        method = zipfile.ZIP_DEFLATED if kind == "zip-deflated" else zipfile.ZIP_STORED
        data = damage_crc(zip_bytes(entries, method), entries[bad][0])
        archive, archive_type = base / "a.zip", "zip"
    else:
        packed = gzip.compress(tar_bytes(entries))
        if kind == "tar.gz-cut":
            data = packed[: len(packed) * (bad + 1) // 6]
        else:
            b = bytearray(packed)
            b[len(packed) * (bad + 1) // 6] ^= 0x55
            data = bytes(b)
        archive, archive_type = base / "a.tar.gz", "tar.gz"
    archive.write_bytes(data)
    native = type("Native", (Packfold,), {"DEFAULT_CHUNK_SIZE": chunk})
    plain = type("Plain", (Loop,), {"DEFAULT_CHUNK_SIZE": chunk})
    results = [outcome(klass, archive, base / klass.__name__, how, archive_type) for klass in (plain, *routes(native))]
    assert results[0] == results[1] == results[2]


# ---- write failures: child processes with RLIMIT_FSIZE -------------------------------

FSIZE_CHILD = r"""
import hashlib, json, resource, signal, sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
from plain_loop import Loop
from vantrel_core.utils.packfold import Packfold

class Interp(Packfold):
    @staticmethod
    def _ensure_within_root(root, target):
        return Packfold._ensure_within_root(root, target)

# The interpreter ignores SIGXFSZ from its start; the child keeps it so.
assert signal.getsignal(signal.SIGXFSZ) == signal.SIG_IGN
cases = json.loads(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
out = []
for case in cases:
    row = {}
    for name, base in (("loop", Loop), ("native", Packfold), ("interp", Interp)):
        cls = type(name, (base,), {"DEFAULT_CHUNK_SIZE": case["chunk"]}) if case["chunk"] else base
        dest = Path(case["dest"]) / name
        dest.mkdir(parents=True)
        for existing in case["existing"]:
            (dest / existing).write_bytes(b"old")
        resource.setrlimit(resource.RLIMIT_FSIZE, (case["limit"], hard))
        try:
            if case["how"] == "path":
                cls.extract(case["archive"], dest, overwrite=bool(case["existing"]))
            else:
                with open(case["archive"], "rb") as stream:
                    cls.extract_from_stream(stream, dest, archive_type=case["type"], overwrite=bool(case["existing"]))
            error = None
        except OSError as e:
            error = [type(e).__name__, e.errno, str(e).replace(str(dest), "<dest>")]
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        files = {p.name: [p.stat().st_size, hashlib.sha256(p.read_bytes()).hexdigest()] for p in dest.iterdir()}
        row[name] = [error, files]
    out.append(row)
print(json.dumps(out))
"""

ARCHIVE_TYPES = {"zip": "a.zip", "tar": "a.tar", "tar.gz": "a.tar.gz"}


def write_archive(path, kind, entries):
    if kind == "zip":
        path.write_bytes(zip_bytes(entries, zipfile.ZIP_DEFLATED))
    else:
        path.write_bytes(tar_bytes(entries, "w:gz" if kind == "tar.gz" else "w"))


def run_children(cases):
    """Runs the cases in one child; each gives the loop's, the native route's
    and the interpreter route's (error, {file: [size, sha256]})."""
    out = subprocess.run(
        [sys.executable, "-c", FSIZE_CHILD, str(HERE), json.dumps(cases)],
        capture_output=True, text=True, check=True,
    )
    return json.loads(out.stdout)


def digest(data):
    return hashlib.sha256(data).hexdigest()


# One large member written past the limit: the file holds exactly the bytes
# below the limit, as the loop leaves it.
@pytest.mark.parametrize("kind", sorted(ARCHIVE_TYPES))
@pytest.mark.parametrize("how", ["path", "stream"])
def test_write_failure_keeps_what_was_written(tmp_path, kind, how):
    data = random.Random(kind).randbytes(3 * MiB + 4321)
    archive = tmp_path / ARCHIVE_TYPES[kind]
    write_archive(archive, kind, [("small.txt", b"s" * 100), ("big.bin", data)])
    cases = []
    for limit in (2 * MiB, 2 * MiB + 1000, MiB // 2):
        cases.append({"archive": str(archive), "type": kind, "how": how, "chunk": None, "limit": limit,
                      "existing": [], "dest": str(tmp_path / f"out{limit}")})
    for case, row in zip(cases, run_children(cases)):
        assert row["native"] == row["loop"] == row["interp"]
        error, files = row["loop"]
        assert error[:2] == ["OSError", 27]
        assert files == {"small.txt": [100, digest(b"s" * 100)],
                         "big.bin": [case["limit"], digest(data[: case["limit"]])]}


# A small first member fails, larger ones follow: no later file is made and
# the first failure is the one raised.
@pytest.mark.parametrize("kind", sorted(ARCHIVE_TYPES))
@pytest.mark.parametrize(
    "sizes, existing",
    [
        ([100, 3 * MiB, 2 * MiB], []),
        ([100, 40, 3 * MiB, 30, MiB + 1], []),
        ([10] * 20 + [100] + [2 * MiB] + [10] * 20, []),
        ([100, 3 * MiB, 10], ["m1.bin", "m2.bin"]),
        ([20, 100, 2 * MiB], ["m0.bin"]),
    ],
)
def test_no_member_is_written_after_a_failed_write(tmp_path, kind, sizes, existing):
    entries = [(f"m{i}.bin", bytes([97 + i % 26]) * n) for i, n in enumerate(sizes)]
    archive = tmp_path / ARCHIVE_TYPES[kind]
    write_archive(archive, kind, entries)
    cases = [{"archive": str(archive), "type": kind, "how": how, "chunk": None, "limit": 50,
              "existing": existing, "dest": str(tmp_path / how)} for how in ("path", "stream")]
    for row in run_children(cases):
        assert row["native"] == row["loop"] == row["interp"]
        error, files = row["loop"]
        assert error[:2] == ["OSError", 27]
        first = next(i for i, n in enumerate(sizes) if n > 50)
        expected = {name: [3, digest(b"old")] for name in existing}
        expected.update({name: [len(data), digest(data)] for name, data in entries[:first]})
        expected[entries[first][0]] = [50, digest(entries[first][1][:50])]
        assert files == expected


# Generated archives, chunk sizes and limits: every route leaves the loop's
# files, sizes and bytes, and raises the loop's error.
def test_generated_write_failures_match_the_loop(tmp_path):
    rng = random.Random(23)
    cases = []
    for n in range(60):
        kind = rng.choice(sorted(ARCHIVE_TYPES))
        chunk = rng.choice([None, 7, 100, 4096])
        top = 3 * (chunk or MiB)
        sizes = [rng.choice([0, 1, rng.randrange(top), rng.randrange(top), top + 5]) for _ in range(rng.randrange(1, 7))]
        entries = [(f"m{i}.bin", rng.randbytes(s)) for i, s in enumerate(sizes)]
        archive = tmp_path / f"{n}-{ARCHIVE_TYPES[kind]}"
        write_archive(archive, kind, entries)
        existing = [name for name, _ in entries if rng.random() < 0.2]
        cases.append({"archive": str(archive), "type": kind, "how": rng.choice(["path", "stream"]), "chunk": chunk,
                      "limit": rng.randrange(1, max(sizes) + 2), "existing": existing,
                      "dest": str(tmp_path / f"out{n}")})
    for case, row in zip(cases, run_children(cases)):
        assert row["native"] == row["loop"] == row["interp"], case
