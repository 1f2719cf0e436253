"""Archive extraction with containment, verification and file hashing.

Hostile archives are built here with zipfile/tarfile/gzip directly.  Most
extraction tests run twice: through `Packfold` itself and through a subclass
that replaces `_ensure_within_root` and `_copy_stream` with thin delegations,
which sends every member through the step-by-step interpreter route; both
must give the same files and the same errors.
"""

from __future__ import annotations

import bz2
import gzip
import hashlib
import io
import lzma
import os
import random
import stat
import tarfile
import zipfile
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from archive_bytes import tar_bytes
from vantrel_core.utils import packfold
from vantrel_core.utils.packfold import Packfold


class Interp(Packfold):
    """Same behaviour, but through overridden operations (the interpreter route)."""

    calls: list = []

    @staticmethod
    def _ensure_within_root(root, target):
        Interp.calls.append(("ensure", target))
        return Packfold._ensure_within_root(root, target)

    @classmethod
    def _copy_stream(cls, src, dst, chunk_size=None):
        Interp.calls.append(("copy", None))
        return super()._copy_stream(src, dst, chunk_size)


@pytest.fixture(params=[Packfold, Interp], ids=["native", "interp"])
def cls(request):
    Interp.calls = []
    return request.param


@pytest.fixture
def dest(tmp_path):
    d = tmp_path / "dest"
    d.mkdir()
    return d.resolve()


@pytest.fixture
def outside(tmp_path):
    d = tmp_path / "outside"
    d.mkdir()
    (d / "keep.txt").write_bytes(b"keep")
    return d.resolve()


# ---- archive builders ------------------------------------------------------------


def zip_bytes(entries):
    """entries: (name, data) pairs, written as given (no name cleaning)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in entries:
            zf.writestr(zipfile.ZipInfo(name), data)
    return buf.getvalue()


def write_zip(path, entries):
    path.write_bytes(zip_bytes(entries))
    return path


def tar_entry(name, kind, linkname=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = linkname
    return info


def write_tar(path, members, mode="w"):
    path.write_bytes(tar_bytes(members, mode))
    return path


def tree(root):
    """Every path below root with its kind and content."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = Path(dirpath, n)
            rel = p.relative_to(root).as_posix()
            if p.is_symlink():
                out[rel] = ("link", os.readlink(p))
            elif p.is_dir():
                out[rel] = ("dir", None)
            else:
                out[rel] = ("file", p.read_bytes())
    return out


def unsafe(path):
    return f"Unsafe path detected during extraction: {path}"


# ---- containment test ------------------------------------------------------------


@pytest.mark.parametrize(
    "target, ok",
    [
        (".", True),
        ("a/b/c", True),
        ("a/../b", True),
        ("..", False),
        ("../dest-other/x", False),  # shares the text prefix "dest", not the folder
        ("../destx", False),
        ("/etc/passwd", False),
        ("inlink/x", True),
        ("outlink/x", False),
    ],
)
def test_ensure_within_root(tmp_path, dest, outside, target, ok):
    (dest / "inlink").symlink_to(dest / "a")
    (dest / "outlink").symlink_to(outside)
    t = dest / target
    if ok:
        assert Packfold._ensure_within_root(dest, t) is None
    else:
        with pytest.raises(ValueError) as info:
            Packfold._ensure_within_root(dest, t)
        assert str(info.value) == unsafe(t.resolve())


def test_ensure_within_root_resolves_both(tmp_path, dest, monkeypatch):
    monkeypatch.chdir(dest)
    Packfold._ensure_within_root(Path("."), Path("sub/../x"))
    with pytest.raises(ValueError):
        Packfold._ensure_within_root(Path("."), Path(".."))


def test_ensure_within_root_uses_module_commonpath(dest, monkeypatch):
    seen = []
    real = os.path.commonpath

    def spy(paths):
        seen.append(list(paths))
        return real(paths)

    monkeypatch.setattr(packfold.os.path, "commonpath", spy)
    Packfold._ensure_within_root(dest, dest / "x")
    assert seen == [[str(dest)], [str(dest), str(dest / "x")]]


# ---- hostile members -------------------------------------------------------------


HOSTILE = [
    "../evil.txt",
    "a/../../evil.txt",
    "../outside/evil.txt",
    "sub/../../outside/evil.txt",
]


@pytest.mark.parametrize("kind", ["zip", "tar"])
@pytest.mark.parametrize("name", HOSTILE + ["ABSOLUTE"])
def test_escaping_member_refused(cls, tmp_path, dest, outside, kind, name):
    if name == "ABSOLUTE":
        name = str(outside / "evil.txt")
    entries = [("first.txt", b"1"), (name, b"evil"), ("last.txt", b"2")]
    if kind == "zip":
        archive = write_zip(tmp_path / "a.zip", entries)
    else:
        archive = write_tar(tmp_path / "a.tar", entries)
    with pytest.raises(ValueError) as info:
        cls.extract(archive, dest)
    assert str(info.value) == unsafe((dest / name).resolve())
    assert tree(dest) == {"first.txt": ("file", b"1")}
    assert tree(outside) == {"keep.txt": ("file", b"keep")}
    assert not (tmp_path / "evil.txt").exists()


@pytest.mark.parametrize(
    "member",
    [
        tar_entry("../link", tarfile.SYMTYPE, "x"),
        tar_entry("../hard", tarfile.LNKTYPE, "first.txt"),
        tar_entry("../dir", tarfile.DIRTYPE),
        tar_entry("../fifo", tarfile.FIFOTYPE),
    ],
    ids=["symlink", "hardlink", "dir", "fifo"],
)
def test_escaping_link_folder_or_fifo_refused(cls, tmp_path, dest, member):
    archive = write_tar(tmp_path / "a.tar", [("first.txt", b"1"), member])
    with pytest.raises(ValueError, match="^Unsafe path detected during extraction: "):
        cls.extract(archive, dest)
    assert set(os.listdir(tmp_path)) == {"a.tar", "dest"}


def test_links_devices_and_fifos_are_never_created(cls, tmp_path, dest, outside):
    chr_dev = tar_entry("dev/null", tarfile.CHRTYPE)
    chr_dev.devmajor, chr_dev.devminor = 1, 3
    blk_dev = tar_entry("dev/blk", tarfile.BLKTYPE)
    archive = write_tar(
        tmp_path / "a.tar",
        [
            tar_entry("out", tarfile.SYMTYPE, str(outside)),
            tar_entry("rel", tarfile.SYMTYPE, "../outside/keep.txt"),
            tar_entry("hard_out", tarfile.LNKTYPE, str(outside / "keep.txt")),
            tar_entry("hard_missing", tarfile.LNKTYPE, "nowhere.txt"),
            chr_dev,
            blk_dev,
            tar_entry("pipe", tarfile.FIFOTYPE),
            ("plain.txt", b"p"),
            ("out2/x.txt", b"x"),
        ],
    )
    cls.extract(archive, dest)
    assert tree(dest) == {
        "dev": ("dir", None),
        "plain.txt": ("file", b"p"),
        "out2": ("dir", None),
        "out2/x.txt": ("file", b"x"),
    }
    assert tree(outside) == {"keep.txt": ("file", b"keep")}


@pytest.mark.parametrize("kind", ["zip", "tar"])
@pytest.mark.parametrize(
    "link_to, name",
    [
        ("OUTSIDE", "link/new.txt"),  # folder link leading out
        ("OUTSIDE/keep.txt", "link"),  # file link leading out
        ("OUTSIDE/absent.txt", "link"),  # dangling link leading out
        ("OUTSIDE", "link/sub/deeper.txt"),
    ],
)
def test_links_already_in_destination_cannot_redirect(cls, tmp_path, dest, outside, kind, link_to, name):
    (dest / "link").symlink_to(link_to.replace("OUTSIDE", str(outside)))
    entries = [(name, b"evil")]
    archive = write_zip(tmp_path / "a.zip", entries) if kind == "zip" else write_tar(tmp_path / "a.tar", entries)
    with pytest.raises(ValueError) as info:
        cls.extract(archive, dest, overwrite=True)
    assert str(info.value) == unsafe((dest / name).resolve())
    assert tree(outside) == {"keep.txt": ("file", b"keep")}


def test_link_inside_destination_is_followed(cls, tmp_path, dest):
    (dest / "real").mkdir()
    (dest / "alias").symlink_to("real")
    archive = write_zip(tmp_path / "a.zip", [("alias/f.txt", b"via link")])
    cls.extract(archive, dest)
    assert (dest / "real" / "f.txt").read_bytes() == b"via link"


def test_symlink_loop_in_destination(cls, tmp_path, dest, outside):
    (dest / "loop").symlink_to("loop")
    archive = write_zip(tmp_path / "a.zip", [("loop/x.txt", b"x")])
    with pytest.raises((RuntimeError, OSError)):
        cls.extract(archive, dest)
    assert tree(outside) == {"keep.txt": ("file", b"keep")}


def link_chain(dest, n):
    """l0 -> l1 -> ... -> l<n-1> -> real, in dest."""
    (dest / "real").mkdir()
    for i in range(n):
        os.symlink(f"l{i + 1}" if i + 1 < n else "real", dest / f"l{i}")


@pytest.mark.parametrize("n", [1, 31, 32, 33, 100])
def test_chain_of_links_in_destination_is_followed(cls, tmp_path, dest, n):
    link_chain(dest, n)
    archive = write_zip(tmp_path / "a.zip", [("l0/x.txt", b"x")])
    cls.extract(archive, dest)
    assert (dest / "real" / "x.txt").read_bytes() == b"x"


DEEP_SCRIPT = r"""
import io, json, os, sys, threading, zipfile
from pathlib import Path
from vantrel_core.utils.packfold import Packfold

class Interp(Packfold):
    @staticmethod
    def _ensure_within_root(root, target):
        return Packfold._ensure_within_root(root, target)

case, base = sys.argv[1], Path(sys.argv[2])
results = []
for cls in (Packfold, Interp):
    dest = base / cls.__name__
    dest.mkdir()
    if case == "links":
        (dest / "real").mkdir()
        for i in range(3000):
            os.symlink(f"l{i + 1}" if i + 1 < 3000 else "real", dest / f"l{i}")
        name = "l0/x"
    else:
        name = "d/" * 1900 + "x"
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        zf.writestr(name, b"x")
    (base / "a.zip").write_bytes(buf.getvalue())

    def run():
        try:
            cls.extract(base / "a.zip", dest)
            results.append(["ok", (dest / "real" / "x").exists() if case == "links" else (dest / name).exists()])
        except Exception as e:
            results.append([type(e).__name__])

    threading.stack_size(512 * 1024)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    # Folders this deep are more than a recursive removal can take.
    p = dest / name
    while p != dest:
        if p.is_file():
            p.unlink()
        elif p.is_dir():
            p.rmdir()
        p = p.parent
print(json.dumps(results))
"""


# Links followed within links, and missing folders made within missing
# folders, take the native walk one level of the stack each: past a few
# levels the name goes to the interpreter, whose outcome both routes give.
@pytest.mark.parametrize("case", ["links", "folders"])
def test_deep_names_do_not_overflow_a_small_stack(tmp_path, case):
    import json
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", DEEP_SCRIPT, case, str(tmp_path)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    native, interp = json.loads(out.stdout)
    assert native == interp


# The native resolution must agree with Path.resolve() and the interpreter
# route for any mix of components and links already on disk.
COMPONENTS = st.sampled_from(["a", "b", "..", ".", "", "in", "up", "out", "dir", "f.txt"])


@pytest.mark.filterwarnings("ignore:Duplicate name")
@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(names=st.lists(st.lists(COMPONENTS, min_size=1, max_size=5).map("/".join), min_size=1, max_size=4))
def test_native_route_matches_interpreter_route(tmp_path_factory, names):
    results = []
    for route in (Packfold, Interp):
        base = tmp_path_factory.mktemp("r")
        (base / "outside").mkdir()
        d = base / "dest"
        (d / "dir").mkdir(parents=True)
        (d / "in").symlink_to("dir")
        (d / "up").symlink_to("..")
        (d / "out").symlink_to(base / "outside")
        archive = write_zip(base / "a.zip", [(n, n.encode()) for n in names])
        try:
            route.extract(archive, d.resolve(), overwrite=True)
            outcome = None
        except (ValueError, OSError) as e:
            outcome = (type(e), str(e).replace(str(base), "BASE"))
        links_neutral = {k: (kind, v.replace(str(base), "BASE") if kind == "link" else v) for k, (kind, v) in tree(d).items()}
        results.append((outcome, links_neutral))
        assert tree(base / "outside") == {}
    assert results[0] == results[1]


# ---- per-member rules --------------------------------------------------------------


def test_zip_folders_and_names(cls, tmp_path, dest):
    archive = write_zip(
        tmp_path / "a.zip",
        [
            ("sub/", b""),
            ("deep/er/file.txt", b"d"),
            ("a/../b.txt", b"b"),
            ("", b"ignored"),
            ("empty.txt", b""),
            ("./dot.txt", b"."),
        ],
    )
    cls.extract(archive, dest)
    assert tree(dest) == {
        "sub": ("dir", None),
        "deep": ("dir", None),
        "deep/er": ("dir", None),
        "deep/er/file.txt": ("file", b"d"),
        "b.txt": ("file", b"b"),
        "empty.txt": ("file", b""),
        "dot.txt": ("file", b"."),
    }


def test_zip_symlink_entry_becomes_regular_file(cls, tmp_path, dest):
    info = zipfile.ZipInfo("link")
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        zf.writestr(info, "/etc/passwd")
    cls.extract_from_stream(io.BytesIO(buf.getvalue()), dest, archive_type="zip")
    assert tree(dest) == {"link": ("file", b"/etc/passwd")}


@pytest.mark.filterwarnings("ignore:Duplicate name")
@pytest.mark.parametrize("kind", ["zip", "tar"])
def test_duplicate_names_and_overwrite(cls, tmp_path, dest, kind):
    entries = [("same.txt", b"first"), ("same.txt", b"second")]
    archive = write_zip(tmp_path / "a.zip", entries) if kind == "zip" else write_tar(tmp_path / "a.tar", entries)
    with pytest.raises(FileExistsError) as info:
        cls.extract(archive, dest)
    assert str(info.value) == f"Target file already exists: {dest / 'same.txt'}"
    assert (dest / "same.txt").read_bytes() == b"first"
    cls.extract(archive, dest, overwrite=True)
    assert (dest / "same.txt").read_bytes() == b"second"


def _outcome(klass, archive, dest, overwrite):
    try:
        klass.extract(archive, dest, overwrite=overwrite)
        error = None
    except FileExistsError as e:
        error = str(e).replace(str(dest), "<dest>")
    return error, tree(dest)


@pytest.mark.filterwarnings("ignore:Duplicate name")
@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize(
    "names",
    [
        ["Same.txt", "same.txt", "SAME.TXT"],
        ["sub/A.txt", "sub/a.txt", "SUB/a.txt"],
        ["old/Keep.txt", "old/keep.txt"],
        ["é.txt", "é.txt", "x.txt"],
        ["Ünï/a.txt", "ünï/A.txt", "Ünï/a.txt"],
        ["k.txt", "\u212a.txt", "K.txt"],
    ],
)
def test_names_one_file_system_may_fold_match_a_one_by_one_loop(tmp_path, names, overwrite):
    # On a file system that ignores letter case these names are one file; on
    # others they are several.  Either way the native route must leave what the
    # step-by-step route leaves, and raise where it raises.
    archive = write_zip(tmp_path / "a.zip", [(n, f"{i}:{n}".encode()) for i, n in enumerate(names)])
    results = []
    for klass in (Packfold, Interp):
        d = tmp_path / f"out-{klass.__name__}"
        (d / "old").mkdir(parents=True)
        (d / "old" / "Keep.txt").write_bytes(b"kept")
        results.append(_outcome(klass, archive, d.resolve(), overwrite))
    assert results[0] == results[1]


@pytest.mark.parametrize("existing", ["file", "dir"])
def test_existing_output(cls, tmp_path, dest, existing):
    target = dest / "x.txt"
    if existing == "file":
        target.write_bytes(b"old content that is longer")
    else:
        target.mkdir()
    archive = write_zip(tmp_path / "a.zip", [("x.txt", b"new")])
    with pytest.raises(FileExistsError, match=f"^Target file already exists: {target}$"):
        cls.extract(archive, dest)
    if existing == "file":
        cls.extract(archive, dest, overwrite=True)
        assert target.read_bytes() == b"new"
    else:
        with pytest.raises(IsADirectoryError):
            cls.extract(archive, dest, overwrite=True)


def test_folder_blocked_by_file(cls, tmp_path, dest):
    (dest / "sub").write_bytes(b"file")
    archive = write_zip(tmp_path / "a.zip", [("sub/x.txt", b"x")])
    with pytest.raises(FileExistsError) as info:
        cls.extract(archive, dest, overwrite=True)
    assert info.value.errno == 17 and info.value.filename == str(dest / "sub")


def test_tar_fifo_over_existing_target(cls, tmp_path, dest):
    (dest / "pipe").write_bytes(b"old")
    archive = write_tar(tmp_path / "a.tar", [tar_entry("pipe", tarfile.FIFOTYPE)])
    with pytest.raises(FileExistsError):
        cls.extract(archive, dest)
    cls.extract(archive, dest, overwrite=True)
    assert (dest / "pipe").read_bytes() == b"old"


@pytest.mark.parametrize(
    "members, expected",
    [
        # A hard link to an earlier regular member is written as a copy.
        ([("a.txt", b"A"), tar_entry("b.txt", tarfile.LNKTYPE, "a.txt")], {"a.txt": b"A", "b.txt": b"A"}),
        ([("d/a.txt", b"A"), tar_entry("c.txt", tarfile.LNKTYPE, "./d//a.txt")], {"d/a.txt": b"A", "c.txt": b"A"}),
        # The last earlier member of that name counts.
        (
            [("a.txt", b"1"), ("a.txt", b"2"), tar_entry("b.txt", tarfile.LNKTYPE, "a.txt")],
            {"a.txt": b"2", "b.txt": b"2"},
        ),
        # A later member, a missing one, a folder or a link is no source.
        ([tar_entry("b.txt", tarfile.LNKTYPE, "a.txt"), ("a.txt", b"A")], {"a.txt": b"A"}),
        ([tar_entry("b.txt", tarfile.LNKTYPE, "missing.txt")], {}),
        ([tar_entry("d", tarfile.DIRTYPE), tar_entry("b", tarfile.LNKTYPE, "d")], {}),
        (
            [("a.txt", b"A"), tar_entry("s", tarfile.SYMTYPE, "a.txt"), tar_entry("h", tarfile.LNKTYPE, "s")],
            {"a.txt": b"A"},
        ),
    ],
)
def test_tar_hard_links(cls, tmp_path, dest, members, expected):
    archive = write_tar(tmp_path / "a.tar", members)
    cls.extract(archive, dest, overwrite=True)
    got = {k: v[1] for k, v in tree(dest).items() if v[0] != "dir"}
    assert got == expected
    assert not any(p.is_symlink() for p in dest.rglob("*"))
    if "b.txt" in expected:
        assert os.stat(dest / "b.txt").st_ino != os.stat(dest / "a.txt").st_ino


def test_hard_link_copy_obeys_overwrite(cls, tmp_path, dest):
    (dest / "b.txt").write_bytes(b"mine")
    archive = write_tar(tmp_path / "a.tar", [("a.txt", b"A"), tar_entry("b.txt", tarfile.LNKTYPE, "a.txt")])
    with pytest.raises(FileExistsError):
        cls.extract(archive, dest)
    assert (dest / "b.txt").read_bytes() == b"mine"


def test_non_utf8_member_names(cls, tmp_path, dest):
    raw = b"caf\xe9-\xff.txt"
    name = os.fsdecode(raw)
    archive = write_tar(tmp_path / "a.tar", [(name, b"latin")])
    cls.extract(archive, dest)
    assert os.listdir(os.fsencode(dest)) == [raw]


def test_archive_protected_from_itself(cls, tmp_path):
    folder = tmp_path / "box"
    folder.mkdir()
    archive = folder / "self.zip"
    write_zip(archive, [("self.zip", b"overwritten")])
    before = archive.read_bytes()
    for overwrite in (False, True):
        with pytest.raises(FileExistsError, match=f"^Target file already exists: {archive.resolve()}$"):
            cls.extract(archive, folder, overwrite=overwrite)
        assert archive.read_bytes() == before
    tar = folder / "self.tar"
    write_tar(tar, [("self.tar", b"overwritten")])
    before = tar.read_bytes()
    with pytest.raises(FileExistsError):
        cls.extract(tar, folder, overwrite=True)
    assert tar.read_bytes() == before


def test_archive_protected_through_a_hard_link(cls, tmp_path):
    folder = tmp_path / "box"
    folder.mkdir()
    archive = write_zip(tmp_path / "a.zip", [("alias.zip", b"overwritten")])
    os.link(archive, folder / "alias.zip")
    before = archive.read_bytes()
    with pytest.raises(FileExistsError):
        cls.extract(archive, folder, overwrite=True)
    assert archive.read_bytes() == before


def test_members_used_through_class(tmp_path, dest):
    archive = write_zip(tmp_path / "a.zip", [("d/", b""), ("d/x.txt", b"x"), ("y.txt", b"y")])
    Interp.calls = []
    Interp.extract(archive, dest)
    assert [k for k, _ in Interp.calls] == ["ensure", "ensure", "copy", "ensure", "copy"]
    assert Interp.calls[1][1] == dest / "d" / "x.txt"


def test_default_chunk_size_through_class(tmp_path, dest):
    sizes = []

    class Reader(io.RawIOBase):
        def __init__(self, f):
            self.f = f

        def read(self, n=-1):
            sizes.append(n)
            return self.f.read(n)

        def close(self):
            self.f.close()
            super().close()

    class Recording(zipfile.ZipFile):
        def open(self, *args, **kwargs):
            return Reader(super().open(*args, **kwargs))

    class Small(Packfold):
        DEFAULT_CHUNK_SIZE = 5

    archive = write_zip(tmp_path / "a.zip", [("x.txt", b"0123456789ab")])
    with Recording(archive) as zf:
        Small._extract_zip_from_zipfile(zf, dest, overwrite=False)
    assert (dest / "x.txt").read_bytes() == b"0123456789ab"
    assert sizes == [5, 5, 5, 5]


def chunk_archive(tmp_path, kind):
    entries = [("a.txt", b"alpha" * 7), ("d/b.txt", b"bravo")]
    if kind == "zip":
        return write_zip(tmp_path / "a.zip", entries)
    if kind == "gz":
        path = tmp_path / "a.txt.gz"
        path.write_bytes(gzip.compress(entries[0][1]))
        return path
    return write_tar(tmp_path / f"a.{kind}", entries, "w:gz" if kind == "tar.gz" else "w")


# A subclass's DEFAULT_CHUNK_SIZE reaches every read of both routes.  Below 1
# it would read nothing: extraction refuses it before the first member (an
# existing output stays as it was) and verification answers False.  A text
# fails in the reads themselves.
@pytest.mark.parametrize("chunk", [0, 3, "7"])
@pytest.mark.parametrize("kind", ["zip", "tar", "tar.gz", "gz"])
@pytest.mark.parametrize("how", ["path", "stream"])
def test_class_chunk_size_on_both_routes(tmp_path, kind, how, chunk):
    archive = chunk_archive(tmp_path, kind)
    results = []
    for base in (Packfold, Interp):
        sub = type("Sub", (base,), {"DEFAULT_CHUNK_SIZE": chunk})
        d = tmp_path / base.__name__
        d.mkdir()
        (d / "a.txt").write_bytes(b"old")
        try:
            if how == "path":
                sub.extract(archive, d, overwrite=True)
            else:
                with open(archive, "rb") as stream:
                    sub.extract_from_stream(stream, d, archive_type=kind, overwrite=True, gz_member_name="a.txt")
            outcome = None
        except Exception as e:  # compared between the routes
            outcome = (type(e), str(e))
        results.append((outcome, tree(d), sub.verify(archive)))
    assert results[0] == results[1]
    outcome, files, verified = results[0]
    if chunk == 0:
        assert outcome == (ValueError, "chunk_size must be a positive integer: 0")
        assert files == {"a.txt": ("file", b"old")} and verified is False
    elif chunk == 3:
        assert outcome is None and verified is True
        assert files["a.txt"] == ("file", b"alpha" * 7)
    else:
        assert outcome[0] is TypeError
        assert verified is (kind == "zip")  # the zip check reads through testzip, whatever the chunk size


@pytest.mark.parametrize("chunk", [-1, False])
def test_class_chunk_size_below_one_is_refused(tmp_path, dest, chunk):
    sub = type("Sub", (Packfold,), {"DEFAULT_CHUNK_SIZE": chunk})
    archive = chunk_archive(tmp_path, "tar")
    with pytest.raises(ValueError, match=f"^chunk_size must be a positive integer: {chunk}$"):
        sub.extract(archive, dest)
    assert tree(dest) == {} and sub.verify(archive) is False


# ---- damaged data -----------------------------------------------------------------


def cut(data, n=1):
    return data[:-n]


def flip_crc(data):
    # The gzip trailer: CRC-32 then length, four bytes each.
    b = bytearray(data)
    b[-8] ^= 0xFF
    return bytes(b)


TAR_MEMBERS = [("a.txt", b"alpha" * 100), ("d/b.txt", b"beta" * 50)]
NOISE = random.Random(5).randbytes(40_000)


def flip_middle(data):
    b = bytearray(data)
    b[len(b) // 2] ^= 0x55
    return bytes(b)


@pytest.mark.parametrize(
    "suffix, mode, damage",
    [
        (".tar.gz", "w:gz", cut),
        (".tar.gz", "w:gz", flip_crc),
        (".tar.bz2", "w:bz2", cut),
        (".tar.xz", "w:xz", cut),
        (".tgz", "w:gz", lambda d: cut(d, 4)),
    ],
)
def test_damaged_compression_trailer(cls, tmp_path, dest, suffix, mode, damage):
    archive = tmp_path / ("a" + suffix)
    archive.write_bytes(damage(tar_bytes(TAR_MEMBERS, mode)))
    assert cls.verify(archive) is False
    with pytest.raises(Exception) as info:
        cls.extract(archive, dest)
    assert not isinstance(info.value, (ValueError, FileExistsError))
    with pytest.raises(Exception):
        cls.extract_from_stream(io.BytesIO(archive.read_bytes()), dest, archive_type="tar", overwrite=True)


class SmallChunks(Packfold):
    DEFAULT_CHUNK_SIZE = 1000


# Members that fit in one chunk are read from the decompressed (or in-memory)
# archive in one call; larger ones through extractfile in chunks.  Sizes
# around the chunk size, an empty member, a hard-link copy and members after
# a large one must all come out as tarfile reads them.
@pytest.mark.parametrize("klass", [Packfold, SmallChunks, Interp], ids=["default", "small", "interp"])
@pytest.mark.parametrize("source", ["path.tar", "path.tar.gz", "stream.tar", "stream.tar.gz"])
def test_tar_member_sizes_around_chunk(tmp_path, dest, klass, source):
    rng = random.Random(5)
    sizes = [0, 1, 999, 1000, 1001, 2500, 1 << 20, (1 << 20) + 1, 7]
    members = [(f"d/m{i}_{n}.bin", rng.randbytes(n)) for i, n in enumerate(sizes)]
    members.append(tar_entry("d/link.bin", tarfile.LNKTYPE, "d/m3_1000.bin"))
    members.append(("e/" + "long" * 40 + ".bin", b"after the link"))
    how, kind = source.split(".", 1)
    data = tar_bytes(members, "w:gz" if kind == "tar.gz" else "w")
    if how == "path":
        archive = tmp_path / ("a." + kind)
        archive.write_bytes(data)
        klass.extract(archive, dest)
    else:
        stream = io.BytesIO(data)
        klass.extract_from_stream(stream, dest, archive_type=kind)
        assert not stream.closed
    expected = {"d": ("dir", None), "e": ("dir", None)}
    expected.update({m[0]: ("file", m[1]) for m in members if isinstance(m, tuple)})
    expected["d/link.bin"] = ("file", members[3][1])
    assert tree(dest) == expected


@pytest.mark.parametrize("suffix, mode", [(".tar.gz", "w:gz"), (".tar.bz2", "w:bz2"), (".tar.xz", "w:xz")])
def test_intact_compressed_tar_round_trip(cls, tmp_path, dest, suffix, mode):
    archive = tmp_path / ("a" + suffix)
    archive.write_bytes(tar_bytes(TAR_MEMBERS, mode))
    assert cls.verify(archive) is True
    cls.extract(archive, dest)
    assert {k: v for k, v in tree(dest).items() if v[0] == "file"} == {
        "a.txt": ("file", b"alpha" * 100),
        "d/b.txt": ("file", b"beta" * 50),
    }


def test_damaged_zip_member(cls, tmp_path, dest):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as zf:
        zf.writestr("a.txt", b"A" * 100)
        zf.writestr("b.txt", b"hello world, this is stored")
    data = bytearray(buf.getvalue())
    data[data.index(b"hello")] ^= 0x01
    archive = tmp_path / "a.zip"
    archive.write_bytes(bytes(data))
    assert cls.verify(archive) is False
    with pytest.raises(zipfile.BadZipFile):
        cls.extract(archive, dest)
    assert (dest / "a.txt").read_bytes() == b"A" * 100


def encrypted_zip():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as zf:
        zf.writestr("secret.txt", b"0123456789" * 3)
    data = bytearray(buf.getvalue())
    for sig, flag_at in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        i = data.index(sig)
        data[i + flag_at] |= 0x01
    return bytes(data)


def test_encrypted_zip_entry(cls, tmp_path, dest):
    archive = tmp_path / "enc.zip"
    archive.write_bytes(encrypted_zip())
    with pytest.raises(RuntimeError, match="encrypted"):
        cls.extract(archive, dest)
    assert not (dest / "enc" / "secret.txt").exists() and not (dest / "secret.txt").exists()
    assert cls.verify(archive) is False
    with pytest.raises(RuntimeError):
        cls._verify_zip(archive)


def test_corrupt_zip_leaves_empty_destination(cls, tmp_path):
    archive = tmp_path / "bad.zip"
    archive.write_bytes(b"not a zip at all")
    with pytest.raises(zipfile.BadZipFile):
        cls.extract(archive)
    assert tree(tmp_path / "bad") == {}


# ---- gzip ----------------------------------------------------------------------------


@pytest.mark.parametrize("name, out", [("data.csv.gz", "data.csv"), ("LOG.GZ", "LOG"), ("Report.CSV.GZ", "Report.CSV")])
def test_gz_output_names(cls, tmp_path, name, out):
    archive = tmp_path / name
    archive.write_bytes(gzip.compress(b"payload"))
    assert cls.extract(archive) == tmp_path.resolve()
    assert (tmp_path / out).read_bytes() == b"payload"


def test_gz_named_only_suffix_never_overwrites_itself(cls, tmp_path):
    archive = tmp_path / ".gz"
    archive.write_bytes(gzip.compress(b"payload"))
    before = archive.read_bytes()
    for overwrite in (False, True):
        with pytest.raises(FileExistsError, match=f"^Target file already exists: {archive.resolve()}$"):
            cls.extract(archive, overwrite=overwrite)
        assert archive.read_bytes() == before


def test_gz_concatenated_members_and_overwrite(cls, tmp_path, dest):
    archive = tmp_path / "x.bin.gz"
    archive.write_bytes(gzip.compress(b"one ") + gzip.compress(b"") + gzip.compress(b"two"))
    (dest / "x.bin").write_bytes(b"old")
    with pytest.raises(FileExistsError):
        cls.extract(archive, dest)
    cls.extract(archive, dest, overwrite=True)
    assert (dest / "x.bin").read_bytes() == b"one two"


def test_gz_output_link_is_contained(cls, tmp_path, dest, outside):
    archive = tmp_path / "notes.txt.gz"
    archive.write_bytes(gzip.compress(b"evil"))
    (dest / "notes.txt").symlink_to(outside / "keep.txt")
    with pytest.raises(ValueError) as info:
        cls.extract(archive, dest, overwrite=True)
    assert str(info.value) == unsafe(outside / "keep.txt")
    assert (outside / "keep.txt").read_bytes() == b"keep"
    with pytest.raises(ValueError):
        cls.extract_from_stream(
            io.BytesIO(gzip.compress(b"evil")), dest, archive_type="gz", gz_member_name="notes.txt", overwrite=True
        )
    assert (outside / "keep.txt").read_bytes() == b"keep"


@pytest.mark.parametrize(
    "content, error",
    [
        (b"plain text, not gzip", gzip.BadGzipFile),
        (b"", gzip.BadGzipFile),
        (gzip.compress(b"x" * 5000)[:20], EOFError),
    ],
    ids=["not-gzip", "empty", "cut-header-data"],
)
def test_gz_source_checked_before_output_is_touched(cls, tmp_path, dest, content, error):
    archive = tmp_path / "notes.txt.gz"
    archive.write_bytes(content)
    (dest / "notes.txt").write_bytes(b"precious")
    with pytest.raises(error):
        cls.extract(archive, dest, overwrite=True)
    assert (dest / "notes.txt").read_bytes() == b"precious"
    with pytest.raises(error):
        cls.extract_from_stream(io.BytesIO(content), dest, archive_type="gz", gz_member_name="notes.txt", overwrite=True)
    assert (dest / "notes.txt").read_bytes() == b"precious"


def test_gz_damaged_after_first_data_fails_while_copying(cls, tmp_path, dest):
    data = os.urandom(300_000)
    archive = tmp_path / "big.bin.gz"
    archive.write_bytes(flip_crc(gzip.compress(data)))
    with pytest.raises(gzip.BadGzipFile):
        cls.extract(archive, dest)


@pytest.mark.parametrize(
    "member, outcome",
    [
        ("x.bin", "ok"),
        ("../x.bin", ValueError),
        ("/tmp/x.bin", ValueError),
        ("sub/x.bin", FileNotFoundError),
    ],
)
def test_gz_stream_member_name(cls, tmp_path, dest, member, outcome):
    stream = io.BytesIO(gzip.compress(b"payload"))
    if outcome == "ok":
        assert cls.extract_from_stream(stream, dest, archive_type="gz", gz_member_name=member) == dest
        assert (dest / member).read_bytes() == b"payload"
    else:
        with pytest.raises(outcome):
            cls.extract_from_stream(stream, dest, archive_type="gz", gz_member_name=member)
        assert tree(dest) == {}
    assert not stream.closed


@pytest.mark.parametrize("step", ["_extract_gz_from_path", "_extract_gz_from_stream"])
def test_gz_root_must_be_folder(tmp_path, step):
    archive = tmp_path / "a.gz"
    archive.write_bytes(gzip.compress(b"x"))
    args = (archive,) if step == "_extract_gz_from_path" else (io.BytesIO(archive.read_bytes()),)
    extra = () if step == "_extract_gz_from_path" else ("x",)
    with pytest.raises(ValueError, match="^dest_root must be a directory for gz extraction$"):
        getattr(Packfold, step)(*args, tmp_path / "missing", *extra, overwrite=False)


# ---- extract: destinations and messages --------------------------------------------


@pytest.mark.parametrize(
    "name, folder",
    [
        ("data.tar.gz", "data"),
        ("Backup.TGZ", "Backup"),
        ("logs.tar.xz", "logs"),
        ("a.b.zip", "a.b"),
        ("x.tbz2", "x"),
        ("plain.tar", "plain"),
        (".zip", "."),
        ("..zip", "."),
        ("...zip", "."),
        ("..tar.gz", "."),
    ],
)
def test_default_destination(cls, tmp_path, name, folder):
    box = tmp_path / "box"
    box.mkdir()
    archive = box / name
    if name.endswith(".zip"):
        write_zip(archive, [("m.txt", b"m")])
    else:
        archive.write_bytes(tar_bytes([("m.txt", b"m")], "w:gz" if "gz" in name.lower() else "w"))
    if name.lower().endswith(".tbz2"):
        archive.write_bytes(tar_bytes([("m.txt", b"m")], "w:bz2"))
    if name.endswith(".tar.xz"):
        archive.write_bytes(tar_bytes([("m.txt", b"m")], "w:xz"))
    expected = (box / folder).resolve()
    assert cls.extract(archive) == expected
    assert (expected / "m.txt").read_bytes() == b"m"
    assert not (tmp_path / "m.txt").exists()


def test_given_destination_relative_and_empty(cls, tmp_path, monkeypatch):
    archive = write_zip(tmp_path / "a.zip", [("m.txt", b"m")])
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    assert cls.extract(archive, "new/deeper") == (work / "new" / "deeper").resolve()
    assert (work / "new" / "deeper" / "m.txt").exists()
    assert cls.extract(archive, "") == work.resolve()
    assert (work / "m.txt").exists()


@pytest.mark.parametrize("make", ["missing", "folder"])
def test_extract_missing_archive(cls, tmp_path, make):
    archive = tmp_path / "sub" / "a.zip"
    if make == "folder":
        archive.mkdir(parents=True)
    with pytest.raises(FileNotFoundError) as info:
        cls.extract(str(archive))
    assert str(info.value) == f"Archive not found: {archive}"
    assert not (tmp_path / "sub" / "a").exists()


def test_extract_unknown_suffix_creates_nothing(cls, tmp_path):
    archive = tmp_path / "a.rar"
    archive.write_bytes(b"x")
    with pytest.raises(ValueError, match="^Unsupported archive type for path: "):
        cls.extract(archive, tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_destination_is_a_file(cls, tmp_path):
    archive = write_zip(tmp_path / "a.zip", [("m.txt", b"m")])
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(FileExistsError):
        cls.extract(archive, tmp_path / "file")


def test_tar_type_from_content_not_name(cls, tmp_path, dest):
    for mode in ("w", "w:bz2"):
        archive = tmp_path / "x.tar.gz"
        archive.write_bytes(tar_bytes([("m.txt", mode.encode())], mode))
        cls.extract(archive, dest, overwrite=True)
        assert (dest / "m.txt").read_bytes() == mode.encode()


# ---- extract_from_stream -------------------------------------------------------------


@pytest.mark.parametrize("archive_type", ["zip", "tar", "tar.gz", "tar.bz2", "tar.xz", "gz"])
def test_stream_round_trip_leaves_stream_open(cls, tmp_path, archive_type):
    if archive_type == "zip":
        data = zip_bytes(TAR_MEMBERS)
    elif archive_type == "gz":
        data = gzip.compress(b"alpha" * 100)
    else:
        mode = {"tar": "w", "tar.gz": "w:gz", "tar.bz2": "w:bz2", "tar.xz": "w:xz"}[archive_type]
        data = tar_bytes(TAR_MEMBERS, mode)
    stream = io.BytesIO(data)
    out = cls.extract_from_stream(stream, tmp_path / "new" / "out", archive_type=archive_type, gz_member_name="a.txt")
    assert out == (tmp_path / "new" / "out").resolve()
    assert (out / "a.txt").read_bytes() == b"alpha" * 100
    assert not stream.closed


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"archive_type": "ZIP"}, "Unsupported archive_type: ZIP"),
        ({"archive_type": None}, "Unsupported archive_type: None"),
        ({"archive_type": "gz"}, "gz_member_name is required when extracting gz from stream."),
        ({"archive_type": "gz", "gz_member_name": ""}, "gz_member_name is required when extracting gz from stream."),
    ],
)
def test_stream_errors_after_destination_made(cls, tmp_path, kwargs, message):
    out = tmp_path / "made"
    with pytest.raises(ValueError) as info:
        cls.extract_from_stream(io.BytesIO(b""), out, **kwargs)
    assert str(info.value) == message
    assert out.is_dir()


def test_stream_needs_keywords():
    with pytest.raises(TypeError):
        Packfold.extract_from_stream(io.BytesIO(), ".")
    with pytest.raises(TypeError):
        Packfold._extract_zip_from_zipfile(None, Path("."))
    with pytest.raises(TypeError):
        Packfold.extract("a.zip", ".", True)


# ---- verify --------------------------------------------------------------------------


def test_verify_intact_archives(tmp_path):
    cases = {
        "a.zip": zip_bytes(TAR_MEMBERS),
        "a.tar": tar_bytes(TAR_MEMBERS),
        "empty.tar": tar_bytes([]),
        "a.tar.gz": tar_bytes(TAR_MEMBERS, "w:gz"),
        "a.tar.bz2": tar_bytes(TAR_MEMBERS, "w:bz2"),
        "a.tar.xz": tar_bytes(TAR_MEMBERS, "w:xz"),
        "gzipped.tar": tar_bytes(TAR_MEMBERS, "w:gz"),
        "a.gz": gzip.compress(b"x" * 10000),
        "multi.gz": gzip.compress(b"a") + gzip.compress(b"b"),
        "of-empty.gz": gzip.compress(b""),
    }
    for name, data in cases.items():
        (tmp_path / name).write_bytes(data)
        assert Packfold.verify(tmp_path / name) is True, name
        assert Packfold.verify(str(tmp_path / name)) is True, name


@pytest.mark.parametrize(
    "name, data",
    [
        ("text.zip", b"just text"),
        ("empty.zip", b""),
        ("empty.tar", b""),
        ("empty.gz", b""),
        ("text.gz", b"just text"),
        ("cut.gz", gzip.compress(b"x" * 1000)[:-1]),
        ("stray.gz", gzip.compress(b"x") + b"stray"),
        ("cut.tar.gz", tar_bytes(TAR_MEMBERS, "w:gz")[:-1]),
        ("mid.tar.gz", flip_middle(tar_bytes([("n.bin", NOISE), ("m.txt", b"m")], "w:gz"))),
        ("mid.tar.bz2", flip_middle(tar_bytes([("n.bin", NOISE), ("m.txt", b"m")], "w:bz2"))),
        ("mid.tar.xz", flip_middle(tar_bytes([("n.bin", NOISE), ("m.txt", b"m")], "w:xz"))),
        ("enc.zip", encrypted_zip()),
        ("truncated.tar", tar_bytes(TAR_MEMBERS)[:700]),
    ],
)
def test_verify_damaged(tmp_path, name, data):
    (tmp_path / name).write_bytes(data)
    assert Packfold.verify(tmp_path / name) is False


def test_verify_missing_and_odd_paths(tmp_path):
    assert Packfold.verify(tmp_path / "missing.rar") is False
    (tmp_path / "data.zip").mkdir()
    assert Packfold.verify(tmp_path / "data.zip") is False
    (tmp_path / "dangling.zip").symlink_to(tmp_path / "nowhere")
    assert Packfold.verify(tmp_path / "dangling.zip") is False
    (tmp_path / "notes.txt").write_bytes(b"x")
    with pytest.raises(ValueError, match=f"^Unsupported archive type for path: {tmp_path / 'notes.txt'}$"):
        Packfold.verify(tmp_path / "notes.txt")
    with pytest.raises(TypeError):
        Packfold.verify(3)


def test_verify_tar_links(tmp_path):
    archive = write_tar(
        tmp_path / "links.tar",
        [("a.txt", b"A"), tar_entry("to-a", tarfile.SYMTYPE, "a.txt"), tar_entry("away", tarfile.SYMTYPE, "/nowhere")],
    )
    assert Packfold.verify(archive) is True
    broken = write_tar(tmp_path / "hard.tar", [tar_entry("h", tarfile.LNKTYPE, "missing")])
    assert Packfold.verify(broken) is False


def test_verify_compressed_folder_with_outward_link(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f.txt").write_bytes(b"f")
    (src / "dangling").symlink_to(tmp_path / "not-archived")
    for name in ("x.tar", "x.tar.gz"):
        archive = Packfold.compress(src, tmp_path / name)
        assert Packfold.verify(archive) is True


def test_verify_dispatch_through_class(tmp_path):
    seen = []

    class Sub(Packfold):
        @classmethod
        def guess_type(cls, path):
            return "weird" if path.name == "w.zip" else super().guess_type(path)

        @classmethod
        def _verify_zip(cls, archive):
            seen.append(archive)
            raise OSError("boom")

    (tmp_path / "a.zip").write_bytes(b"")
    (tmp_path / "w.zip").write_bytes(b"")
    assert Sub.verify(str(tmp_path / "a.zip")) is False
    assert seen == [tmp_path / "a.zip"]
    assert Sub.verify(tmp_path / "w.zip") is False


def test_verify_lets_interrupts_through(tmp_path, monkeypatch):
    (tmp_path / "a.zip").write_bytes(zip_bytes([("a", b"a")]))

    def interrupted(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr(packfold.zipfile, "ZipFile", interrupted)
    with pytest.raises(KeyboardInterrupt):
        Packfold.verify(tmp_path / "a.zip")


# ---- hash_file ---------------------------------------------------------------------


@pytest.fixture
def blob(tmp_path):
    p = tmp_path / "blob.bin"
    p.write_bytes(os.urandom(3 * 1048576 + 12345))
    return p


@pytest.mark.parametrize("algo, digits", [("sha256", 64), ("md5", 32), ("sha1", 40), ("sha512", 128), ("sha3_256", 64)])
def test_hash_algorithms(blob, algo, digits):
    digest = Packfold.hash_file(blob, algo=algo)
    assert digest == hashlib.new(algo, blob.read_bytes()).hexdigest()
    assert len(digest) == digits


@pytest.mark.parametrize("chunk_size", [1, 7, 4096, 1048576, 10**12, True])
def test_hash_chunk_sizes(tmp_path, chunk_size):
    p = tmp_path / "f.bin"
    p.write_bytes(os.urandom(50_000))
    assert Packfold.hash_file(str(p), chunk_size=chunk_size) == hashlib.sha256(p.read_bytes()).hexdigest()


def test_hash_empty_file(tmp_path):
    (tmp_path / "e").write_bytes(b"")
    assert Packfold.hash_file(tmp_path / "e") == hashlib.sha256(b"").hexdigest()


@pytest.mark.parametrize("chunk_size", [0, -1, -4096, False])
def test_hash_refuses_chunk_below_one(blob, chunk_size):
    with pytest.raises(ValueError, match=f"^chunk_size must be a positive integer: {chunk_size}$"):
        Packfold.hash_file(blob, chunk_size=chunk_size)


def test_hash_errors(tmp_path, blob):
    for missing in (tmp_path / "missing", tmp_path):
        with pytest.raises(FileNotFoundError) as info:
            Packfold.hash_file(missing)
        assert str(info.value) == f"File not found: {missing}"
    with pytest.raises(FileNotFoundError):
        Packfold.hash_file(tmp_path / "missing", algo="no-such-algo")
    with pytest.raises(ValueError):
        Packfold.hash_file(blob, algo="no-such-algo")
    with pytest.raises(TypeError):
        Packfold.hash_file(blob, chunk_size=2.5)


def test_hash_through_replaced_hashlib(blob, monkeypatch):
    updates = []

    class Fake:
        def update(self, data):
            updates.append(len(data))

        def hexdigest(self):
            return "fake"

    monkeypatch.setattr(packfold, "hashlib", type("M", (), {"new": staticmethod(lambda algo: Fake())}))
    assert Packfold.hash_file(blob, chunk_size=1048576) == "fake"
    assert updates == [1048576, 1048576, 1048576, 12345]


def test_hash_chunk_from_class(blob):
    class Sub(Packfold):
        DEFAULT_CHUNK_SIZE = 0

    with pytest.raises(ValueError):
        Sub.hash_file(blob)


# ---- large members and write failures -------------------------------------------------


@pytest.mark.parametrize("kind", ["zip", "tar", "tar-stream"])
def test_large_members_and_many_files(cls, tmp_path, dest, kind):
    big = os.urandom(3 * 1048576 + 17)
    entries = [(f"d{i % 3}/f{i}.bin", bytes([i % 256]) * (i * 37 % 900)) for i in range(300)]
    entries.insert(150, ("d1/big.bin", big))
    if kind == "zip":
        archive = write_zip(tmp_path / "a.zip", entries)
        cls.extract(archive, dest)
    elif kind == "tar":
        archive = write_tar(tmp_path / "a.tar", entries)
        cls.extract(archive, dest)
    else:
        archive = write_tar(tmp_path / "a.tar", entries)
        with open(archive, "rb") as stream:
            cls.extract_from_stream(stream, dest, archive_type="tar")
            assert not stream.closed
    for name, data in entries:
        assert (dest / name).read_bytes() == data, name


def test_truncated_plain_tar(cls, tmp_path, dest):
    data = tar_bytes([("a.txt", b"a" * 600), ("b.txt", b"b" * 5000)])
    archive = tmp_path / "cut.tar"
    archive.write_bytes(data[: 512 * 4 + 100])
    with pytest.raises(tarfile.ReadError, match="unexpected end of data"):
        cls.extract(archive, dest)
    assert tree(dest) == {}  # the member list is read whole before anything is written


def flip_bit(data, at, bit=0):
    b = bytearray(data)
    b[at] ^= 1 << bit
    return bytes(b)


HEADER_MEMBERS = [("a.txt", b"a" * 600), ("b.txt", b"b" * 10), ("c.txt", b"c")]
PLAIN = tar_bytes(HEADER_MEMBERS)  # headers at 0, 1536 and 2560; end blocks from 3584
COMPRESSORS = {"tar": lambda d: d, "tar.gz": gzip.compress, "tar.bz2": bz2.compress, "tar.xz": lzma.compress}


# tarfile takes a header it cannot read, after the first, for the end of the
# archive; the walk must end at the end of the data or at zeros.
@pytest.mark.parametrize(
    "data, damaged",
    [
        (flip_bit(PLAIN, 1536), "bad checksum"),  # the second header's name
        (flip_bit(PLAIN, 1536 + 124 + 9, 3), "bad checksum"),  # its size
        (flip_bit(PLAIN, 2560 + 150), "bad checksum"),  # the third header's checksum
        (flip_bit(PLAIN, 3584 + 7), "bad checksum"),  # the first end block
        (PLAIN[: 1536 + 100], "truncated header"),
        (PLAIN, None),
        (PLAIN[:3584], None),  # ends at a member boundary, without end blocks
        (PLAIN + bytes(5120), None),  # extra end blocks
        (PLAIN[:3584] + bytes(100), None),  # a cut end block
        (flip_bit(PLAIN, 4096 + 7), None),  # the second end block is never read
    ],
)
@pytest.mark.parametrize("kind", sorted(COMPRESSORS))
def test_damaged_later_header(cls, tmp_path, dest, kind, data, damaged):
    archive = tmp_path / f"a.{kind}"
    archive.write_bytes(COMPRESSORS[kind](data))
    assert cls.verify(archive) is (damaged is None)
    expected = {} if damaged else {n: ("file", d) for n, d in HEADER_MEMBERS}
    for how in ("path", "stream"):
        d = dest / how
        if damaged:
            with pytest.raises(tarfile.ReadError, match=f"^{damaged}$"):
                if how == "path":
                    cls.extract(archive, d)
                else:
                    cls.extract_from_stream(io.BytesIO(archive.read_bytes()), d, archive_type=kind)
        elif how == "path":
            cls.extract(archive, d)
        else:
            cls.extract_from_stream(io.BytesIO(archive.read_bytes()), d, archive_type=kind)
        assert tree(d) == expected  # no member is written before the walk is judged


# One flipped bit anywhere in a tar (plain or inside gzip): a flip in a
# header after the first, or in the first end block, is damage; the first
# header's checksum fails the open; a flip elsewhere changes data only, and
# byte 155 of a header lies outside both the checksum and its field's text.
@pytest.mark.filterwarnings("ignore:Duplicate name")
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    sizes=st.lists(st.integers(0, 1100), min_size=1, max_size=4),
    spot=st.floats(0, 1, exclude_max=True),
    bit=st.integers(0, 7),
    kind=st.sampled_from(["tar", "tar.gz"]),
)
def test_one_flipped_bit_in_a_tar(tmp_path_factory, sizes, spot, bit, kind):
    members = [(f"m{i}.bin", bytes([65 + i]) * n) for i, n in enumerate(sizes)]
    plain = tar_bytes(members)
    with tarfile.open(fileobj=io.BytesIO(plain)) as tf:
        infos = tf.getmembers()
    end = infos[-1].offset_data + -(-infos[-1].size // 512) * 512
    at = int(spot * (end + 1024))
    damaged = flip_bit(plain, at, bit)
    in_header = any(i.offset <= at < i.offset + 512 and at - i.offset != 155 for i in infos)
    bad = in_header or end <= at < end + 512
    base = tmp_path_factory.mktemp("t")
    archive = base / f"a.{kind}"
    archive.write_bytes(COMPRESSORS[kind](damaged))
    expected = {i.name: ("file", damaged[i.offset_data:i.offset_data + i.size]) for i in infos}
    for klass in (Packfold, Interp):
        d = base / klass.__name__
        assert klass.verify(archive) is not bad
        if bad:
            with pytest.raises(tarfile.ReadError):
                klass.extract(archive, d)
            assert tree(d) == {}
        else:
            klass.extract(archive, d)
            assert tree(d) == expected


FSIZE_SCRIPT = r"""
import json, os, resource, signal, sys, tarfile, zipfile, io
from pathlib import Path
from vantrel_core.utils.packfold import Packfold

class Interp(Packfold):
    @staticmethod
    def _ensure_within_root(root, target):
        return Packfold._ensure_within_root(root, target)

kind, route, archive, dest, overwrite = sys.argv[1:]
cls = Packfold if route == "native" else Interp
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
try:
    cls.extract(archive, dest, overwrite=overwrite == "1")
    outcome = None
except OSError as e:
    outcome = [type(e).__name__, e.errno]
files = {p.name: p.stat().st_size for p in Path(dest).iterdir()}
print(json.dumps([outcome, files]))
"""


# Outputs are written on threads while the loop reads on; many small members
# around the failing one let later outputs be under way when it fails.
# `existing` files are in the destination beforehand (extracted with
# overwrite=True): those listed before the failing member are rewritten,
# those after it keep their content.
@pytest.mark.parametrize(
    "before, after, existing",
    [
        (1, 1, {}),
        (40, 60, {}),
        (40, 60, {"s005.txt": b"old", **{f"a{i:03d}.txt": b"old" for i in (0, 3, 7, 8, 12, 16, 30, 59)}}),
        (0, 200, {}),
    ],
)
@pytest.mark.parametrize("kind", ["zip", "tar"])
def test_failed_write_stops_extraction_in_order(tmp_path, kind, before, after, existing):
    import json
    import subprocess
    import sys

    entries = [(f"s{i:03d}.txt", b"s" * 10) for i in range(before)]
    entries += [("big.txt", b"b" * 5000)]
    entries += [(f"a{i:03d}.txt", b"a" * 20) for i in range(after)]
    archive = write_zip(tmp_path / "a.zip", entries) if kind == "zip" else write_tar(tmp_path / "a.tar", entries)
    results = []
    for route in ("native", "interp"):
        d = tmp_path / route
        d.mkdir()
        for name, data in existing.items():
            (d / name).write_bytes(data)
        out = subprocess.run(
            [sys.executable, "-c", FSIZE_SCRIPT, kind, route, str(archive), str(d), "1" if existing else "0"],
            capture_output=True,
            text=True,
            check=True,
        )
        results.append(json.loads(out.stdout))
    assert results[0] == results[1]
    outcome, files = results[0]
    assert outcome == ["OSError", 27]
    expected = {name: len(data) for name, data in existing.items()}
    expected.update({f"s{i:03d}.txt": 10 for i in range(before)})
    expected["big.txt"] = 1000
    assert files == expected


NOFILE_SCRIPT = r"""
import bz2, gzip, json, lzma, os, resource, sys
from pathlib import Path
from vantrel_core.utils.packfold import Packfold

class Interp(Packfold):
    @staticmethod
    def _ensure_within_root(root, target):
        return Packfold._ensure_within_root(root, target)

route, archive, dest = sys.argv[1:]
cls = Packfold if route == "native" else Interp

def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False

# The lowest limit that leaves two descriptors free: one for the archive,
# one for an output.
limit, free = 0, 0
while free < 2:
    free += not is_open(limit)
    limit += 1
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
try:
    cls.extract(archive, dest)
    outcome = None
except OSError as e:
    outcome = [type(e).__name__, e.errno]
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
print(json.dumps([outcome, {p.name: p.read_bytes().decode() for p in Path(dest).iterdir()}]))
"""


# With one descriptor to spare for outputs, the writer threads cannot each
# hold an output open: they take turns, and the outcome is that of the
# one-by-one loop.
@pytest.mark.parametrize("name", ["a.zip", "a.tar", "a.tar.gz"])
def test_extraction_with_one_descriptor_for_outputs(tmp_path, name):
    import json
    import subprocess
    import sys

    entries = [(f"f{i:03d}.txt", str(i) * (i % 40)) for i in range(400)]
    data = [(n, t.encode()) for n, t in entries]
    if name == "a.zip":
        archive = write_zip(tmp_path / name, data)
    else:
        archive = write_tar(tmp_path / name, data, "w:gz" if name.endswith(".gz") else "w")
    results = []
    for route in ("native", "interp"):
        d = tmp_path / route
        d.mkdir()
        out = subprocess.run([sys.executable, "-c", NOFILE_SCRIPT, route, str(archive), str(d)],
                             capture_output=True, text=True, check=True)
        results.append(json.loads(out.stdout))
    assert results[0] == results[1] == [None, dict(entries)]


@pytest.mark.parametrize(
    "name, signature, kind",
    [
        ("extract", "(archive: 'PathLike', dest_dir: 'Optional[PathLike]' = None, *, overwrite: 'bool' = False) -> 'Path'", classmethod),
        (
            "extract_from_stream",
            "(stream: 'BinaryIO', dest_dir: 'PathLike', *, archive_type: 'ArchiveType', overwrite: 'bool' = False, "
            "gz_member_name: 'Optional[str]' = None) -> 'Path'",
            classmethod,
        ),
        ("verify", "(archive: 'PathLike') -> 'bool'", classmethod),
        (
            "hash_file",
            "(path: 'PathLike', *, algo: 'str' = 'sha256', chunk_size: 'Optional[int]' = None) -> 'str'",
            classmethod,
        ),
        ("_extract_zip_from_zipfile", "(zf: 'zipfile.ZipFile', dest_root: 'Path', *, overwrite: 'bool') -> 'None'", classmethod),
        ("_extract_tar_from_tarfile", "(tf: 'tarfile.TarFile', dest_root: 'Path', *, overwrite: 'bool') -> 'None'", classmethod),
        ("_extract_gz_from_path", "(archive: 'Path', dest_root: 'Path', *, overwrite: 'bool') -> 'None'", classmethod),
        (
            "_extract_gz_from_stream",
            "(stream: 'BinaryIO', dest_root: 'Path', gz_member_name: 'str', *, overwrite: 'bool') -> 'None'",
            classmethod,
        ),
        ("_verify_zip", "(archive: 'Path') -> 'bool'", classmethod),
        ("_verify_tar", "(archive: 'Path') -> 'bool'", classmethod),
        ("_verify_gz", "(archive: 'Path') -> 'bool'", classmethod),
        ("_ensure_within_root", "(root: 'Path', target: 'Path') -> 'None'", staticmethod),
    ],
)
def test_signatures(name, signature, kind):
    import inspect

    assert str(inspect.signature(getattr(Packfold, name))) == signature
    assert isinstance(Packfold.__dict__[name], kind)
    assert getattr(Packfold, name).__qualname__ == f"Packfold.{name}"
