"""Compression: source lists, member names, the six writers and the chunked stream copy."""

from __future__ import annotations

import contextlib
import gzip
import io
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vantrel_core.utils import packfold
from vantrel_core.utils.packfold import Packfold

DATA = bytes(range(256)) * 41 + b"tail"  # 10500 bytes, not a multiple of common chunk sizes


# ---- the chunked stream copy ---------------------------------------------------


class Recorder:
    """A plain reader that serves at most `limit` bytes per read and records the sizes asked for."""

    def __init__(self, data, limit=None):
        self.data, self.pos, self.limit, self.asked = data, 0, limit, []

    def read(self, n=-1):
        self.asked.append(n)
        if n is None or n < 0:
            n = len(self.data)
        if self.limit is not None:
            n = min(n, self.limit)
        out = self.data[self.pos : self.pos + n]
        self.pos += len(out)
        return out


class Keeper:
    """A writer that keeps the objects it is given, as a list of chunks would."""

    def __init__(self):
        self.chunks = []

    def write(self, chunk):
        self.chunks.append(chunk)

    def value(self):
        return b"".join(bytes(c) for c in self.chunks)


def _sources(tmp_path):
    path = tmp_path / "src.bin"
    path.write_bytes(DATA)
    gz = tmp_path / "src.gz"
    gz.write_bytes(gzip.compress(DATA))
    return {
        "bytesio": lambda: io.BytesIO(DATA),
        "buffered": lambda: open(path, "rb"),
        "raw": lambda: open(path, "rb", buffering=0),
        "random": lambda: open(path, "r+b"),
        "gzip": lambda: gzip.open(gz, "rb"),
        "short-reads": lambda: Recorder(DATA, limit=333),
    }


@pytest.mark.parametrize("src_kind", ["bytesio", "buffered", "raw", "random", "gzip", "short-reads"])
@pytest.mark.parametrize("dst_kind", ["bytesio", "file", "keeper"])
@pytest.mark.parametrize("chunk_size", [None, 1, 7, 4096, 10500, 1 << 20, -1])
def test_copy_stream_copies_everything(tmp_path, src_kind, dst_kind, chunk_size):
    src = _sources(tmp_path)[src_kind]()
    out_path = tmp_path / "out.bin"
    dst = {"bytesio": io.BytesIO, "file": lambda: open(out_path, "wb"), "keeper": Keeper}[dst_kind]()
    try:
        assert Packfold._copy_stream(src, dst, chunk_size) is None
        if dst_kind == "keeper":
            got = dst.value()
            # every chunk handed over is a bytes object of its own, never a view of a reused buffer
            assert all(type(c) is bytes for c in dst.chunks)
        elif dst_kind == "file":
            dst.close()
            got = out_path.read_bytes()
        else:
            got = dst.getvalue()
    finally:
        if hasattr(src, "close"):
            src.close()
        if hasattr(dst, "close"):
            dst.close()
    assert got == DATA


def _reference_copy(src, dst, chunk_size):
    while True:
        chunk = src.read(chunk_size)
        if not chunk:
            break
        dst.write(chunk)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    data=st.binary(max_size=40_000),
    chunk_size=st.one_of(st.none(), st.integers(min_value=-1, max_value=70_000)),
    kind=st.sampled_from(["bytesio", "buffered", "raw", "random"]),
    skip=st.integers(min_value=0, max_value=50),
)
def test_copy_stream_hands_over_the_chunks_read_would(tmp_path, data, chunk_size, kind, skip):
    path = tmp_path / "h.bin"
    path.write_bytes(data)
    opener = {
        "bytesio": lambda: io.BytesIO(data),
        "buffered": lambda: open(path, "rb"),
        "raw": lambda: open(path, "rb", buffering=0),
        "random": lambda: open(path, "r+b"),
    }[kind]
    with opener() as a, opener() as b:
        a.seek(min(skip, len(data)))
        b.seek(min(skip, len(data)))
        ours, ref = Keeper(), Keeper()
        Packfold._copy_stream(a, ours, chunk_size)
        _reference_copy(b, ref, Packfold.DEFAULT_CHUNK_SIZE if chunk_size is None else chunk_size)
        assert ours.chunks == ref.chunks
        assert a.tell() == b.tell()
        out = io.BytesIO()
        a.seek(min(skip, len(data)))
        Packfold._copy_stream(a, out, chunk_size)
        assert out.getvalue() == (b"" if chunk_size == 0 else data[skip:])


def test_copy_stream_chunk_size_from_the_class():
    src = Recorder(DATA)
    Packfold._copy_stream(src, io.BytesIO())
    assert src.asked == [1048576, 1048576]

    class Small(Packfold):
        DEFAULT_CHUNK_SIZE = 4000

    src = Recorder(DATA)
    Small._copy_stream(src, io.BytesIO())
    assert src.asked == [4000, 4000, 4000, 4000]

    src = Recorder(DATA)
    Small._copy_stream(src, io.BytesIO(), 5000)
    assert src.asked == [5000, 5000, 5000, 5000]


@pytest.mark.parametrize("chunk_size, copied", [(0, b""), (-1, DATA), (True, DATA)])
def test_copy_stream_chunk_size_is_passed_unchanged(chunk_size, copied):
    # 0 is a value, not "use the default": read(0) gives b"" and the copy ends at once
    src, dst = Recorder(DATA), io.BytesIO()
    Packfold._copy_stream(src, dst, chunk_size)
    assert dst.getvalue() == copied
    assert src.asked[0] is chunk_size


def test_copy_stream_leaves_streams_open_and_in_place():
    src = io.BytesIO(b"skip" + DATA)
    src.seek(4)
    dst = io.BytesIO()
    dst.write(b"head")
    Packfold._copy_stream(src, dst, 1000)
    assert not src.closed and not dst.closed
    assert src.tell() == 4 + len(DATA)
    assert dst.tell() == 4 + len(DATA)
    assert dst.getvalue() == b"head" + DATA


def test_copy_stream_empty_source_writes_nothing():
    dst = Keeper()
    Packfold._copy_stream(io.BytesIO(b""), dst)
    assert dst.chunks == []


def test_copy_stream_stops_on_any_false_result():
    class NoneReader:
        def read(self, n):
            return None

    class NoWriter:
        pass

    # nothing is read, so write is never looked up
    Packfold._copy_stream(NoneReader(), NoWriter())
    Packfold._copy_stream(io.BytesIO(b""), NoWriter())


def test_copy_stream_calls_the_methods_a_subclass_defines():
    class Upper(io.BytesIO):
        def read(self, n=-1):
            return super().read(n).upper()

    class Doubling(io.BytesIO):
        def write(self, b):
            return super().write(bytes(b) * 2)

    dst = Doubling()
    Packfold._copy_stream(Upper(b"abc"), dst, 2)
    assert dst.getvalue() == b"ABABCC"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda p: open(p, "rb"), "read of closed file"),
        (lambda p: open(p, "rb", buffering=0), "I/O operation on closed file"),
        (lambda p: io.BytesIO(b"x"), "I/O operation on closed file."),
    ],
)
def test_copy_stream_closed_source(tmp_path, make, message):
    path = tmp_path / "f"
    path.write_bytes(b"x")
    src = make(path)
    src.close()
    with pytest.raises(ValueError) as info:
        Packfold._copy_stream(src, io.BytesIO())
    assert str(info.value) == message


def test_copy_stream_errors_propagate():
    class Failing:
        def write(self, b):
            raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="No space left"):
        Packfold._copy_stream(io.BytesIO(DATA), Failing())
    with pytest.raises(TypeError):
        Packfold._copy_stream(io.BytesIO(DATA), io.BytesIO(), 1.5)
    with pytest.raises(AttributeError):
        Packfold._copy_stream(object(), io.BytesIO())


# ---- fixtures ------------------------------------------------------------------------

import tarfile  # noqa: E402
import types  # noqa: E402
import zipfile  # noqa: E402
from pathlib import Path  # noqa: E402

TYPES = ["zip", "tar", "tar.gz", "tar.bz2", "tar.xz", "gz"]
SUFFIX = {"zip": ".zip", "tar": ".tar", "tar.gz": ".tar.gz", "tar.bz2": ".tar.bz2", "tar.xz": ".tar.xz", "gz": ".gz"}


@pytest.fixture
def tree(tmp_path):
    """x/data holding a.txt, sub/b.txt and an empty folder; x/y/report.pdf; x/a.txt."""
    root = tmp_path / "x"
    (root / "data" / "sub").mkdir(parents=True)
    (root / "data" / "empty").mkdir()
    (root / "data" / "a.txt").write_bytes(b"alpha\n")
    (root / "data" / "sub" / "b.txt").write_bytes(b"beta\n" * 100)
    (root / "y").mkdir()
    (root / "y" / "report.pdf").write_bytes(b"%PDF-1.4 report")
    (root / "a.txt").write_bytes(b"top-level a")
    return root


def members(archive, archive_type=None):
    """[(name, data)] of an archive given as a path or a buffer; a tar link member gives ("link", target)."""
    if isinstance(archive, io.BytesIO):
        archive.seek(0)
    else:
        archive_type = archive_type or Packfold.guess_type(archive)
    if archive_type == "zip":
        with zipfile.ZipFile(archive) as zf:
            return [(i.filename, zf.read(i)) for i in zf.infolist()]
    opened = tarfile.open(fileobj=archive) if isinstance(archive, io.BytesIO) else tarfile.open(archive)
    with opened as tf:
        return [(m.name, ("link", m.linkname) if m.issym() else tf.extractfile(m).read()) for m in tf.getmembers()]


def names(archive, archive_type=None):
    return [n for n, _ in members(archive, archive_type)]


# ---- source lists ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda r: str(r / "y" / "report.pdf"), ["y/report.pdf"]),
        (lambda r: r / "data", ["data"]),
        (lambda r: (str(r / "a.txt"), str(r / "data")), ["a.txt", "data"]),
        (lambda r: [r / "a.txt", str(r / "a.txt")], ["a.txt", "a.txt"]),
        (lambda r: (p for p in [r / "data", r / "a.txt"]), ["data", "a.txt"]),
        (lambda r: {str(r / "a.txt"): 1}, ["a.txt"]),
    ],
)
def test_normalize_sources(tree, make, expected):
    got = Packfold._normalize_sources(make(tree))
    assert type(got) is list
    assert all(type(p) is type(Path()) for p in got)
    assert got == [tree / e for e in expected]


def test_normalize_sources_keeps_paths_as_written(tree, monkeypatch):
    monkeypatch.chdir(tree)
    assert Packfold._normalize_sources(["data/../a.txt", "./data"]) == [Path("data/../a.txt"), Path("data")]
    assert str(Packfold._normalize_sources("data/../a.txt")[0]) == "data/../a.txt"


def test_normalize_sources_consumes_an_iterator_once(tree):
    seen = []

    def gen():
        for p in [tree / "a.txt", tree / "data"]:
            seen.append(p)
            yield p

    assert len(Packfold._normalize_sources(gen())) == 2
    assert seen == [tree / "a.txt", tree / "data"]


@pytest.mark.parametrize("source", [[], (), iter([]), ""])
def test_normalize_sources_empty(source, tmp_path, monkeypatch):
    if source == "":
        # the empty text is one path, ".", which exists: not empty
        monkeypatch.chdir(tmp_path)
        assert Packfold._normalize_sources("") == [Path(".")]
        return
    with pytest.raises(ValueError) as info:
        Packfold._normalize_sources(source)
    assert str(info.value) == "source is empty"


def test_normalize_sources_reports_first_missing(tree, monkeypatch):
    monkeypatch.chdir(tree)
    with pytest.raises(FileNotFoundError) as info:
        Packfold._normalize_sources(["a.txt", "missing1", "missing2"])
    assert str(info.value) == "Source not found: missing1"
    os.symlink(tree / "gone", tree / "dangling")
    with pytest.raises(FileNotFoundError, match="^Source not found: dangling$"):
        Packfold._normalize_sources(["dangling"])


@pytest.mark.parametrize("source", [3, [b"a.txt"], [1], __import__("pathlib").PurePosixPath("a.txt")])
def test_normalize_sources_type_errors(source):
    with pytest.raises(TypeError):
        Packfold._normalize_sources(source)


def test_normalize_sources_uses_path_at_call_time(tree, monkeypatch):
    made = []

    class Tracked(type(Path())):
        def __new__(cls, *a):
            made.append(a)
            return super().__new__(cls, *a)

    monkeypatch.setattr(packfold, "Path", Tracked)
    got = Packfold._normalize_sources(Tracked(tree / "a.txt"))
    assert type(got[0]) is Tracked and made


# ---- member names ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, base, expected",
    [
        ("/a/b/c.txt", "/a", "b/c.txt"),
        ("/a/b/c.txt", "/z", "c.txt"),
        ("/a/b/c.txt", None, "c.txt"),
        ("rel/d/e.txt", "rel", "d/e.txt"),
        ("rel/d/e.txt", "/rel", "e.txt"),
        ("/a/b", "/a/b", "."),
    ],
)
def test_make_arcname(path, base, expected):
    base_dir = None if base is None else Path(base)
    got = Packfold._make_arcname(Path(path), base_dir)
    assert got == Path(expected) and isinstance(got, Path)

    class Sub(Packfold):
        pass

    assert Sub._make_arcname(Path(path), base_dir) == Path(expected)


def test_make_arcname_lets_other_errors_through():
    with pytest.raises(TypeError):
        Packfold._make_arcname(Path("/a/b"), 3)
    with pytest.raises(TypeError):
        Packfold._make_arcname(Path("/a/b"))


@pytest.mark.filterwarnings("ignore:Duplicate name")
@pytest.mark.parametrize("kind", ["zip", "tar"])
@pytest.mark.parametrize(
    "sources, expected",
    [
        (["data"], ["data/a.txt", "data/sub/b.txt"]),
        (["y/report.pdf"], ["report.pdf"]),
        (["a.txt", "data/a.txt"], ["a.txt", "a.txt"]),
        (["a.txt", "a.txt"], ["a.txt", "a.txt"]),
        (["data", "y"], ["data/a.txt", "data/sub/b.txt", "y/report.pdf"]),
        (["y", "a.txt"], ["y/report.pdf", "a.txt"]),
        (["data/sub/.."], ["data/a.txt", "data/sub/b.txt"]),
        (["data/empty"], []),
    ],
)
def test_member_names(tree, monkeypatch, kind, sources, expected):
    monkeypatch.chdir(tree)
    buf = io.BytesIO()
    Packfold.compress_to_stream(sources if len(sources) > 1 else sources[0], buf, archive_type=kind)
    assert sorted(names(buf, kind)) == sorted(expected)
    out = tree.parent / f"out.{kind}"
    Packfold.compress(sources, out)
    assert sorted(names(out)) == sorted(expected)


@pytest.mark.parametrize("kind", ["zip", "tar"])
def test_folder_dot_has_no_prefix(tree, monkeypatch, kind):
    monkeypatch.chdir(tree / "data")
    buf = io.BytesIO()
    Packfold.compress_to_stream(".", buf, archive_type=kind)
    assert sorted(names(buf, kind)) == ["a.txt", "sub/b.txt"]


@pytest.mark.parametrize("kind", ["zip", "tar", "tar.gz"])
@pytest.mark.parametrize(
    "spelling, expected",
    [
        ("..", ["data/a.txt", "data/sub/b.txt"]),
        ("../sub/..", ["data/a.txt", "data/sub/b.txt"]),
        ("../..", ["x/a.txt", "x/data/a.txt", "x/data/sub/b.txt", "x/y/report.pdf"]),
        ("../../y/..", ["x/a.txt", "x/data/a.txt", "x/data/sub/b.txt", "x/y/report.pdf"]),
    ],
)
def test_parent_folder_source_is_named_from_the_resolved_folder(tree, monkeypatch, kind, spelling, expected):
    monkeypatch.chdir(tree / "data" / "sub")
    buf = io.BytesIO()
    Packfold.compress_to_stream(spelling, buf, archive_type=kind)
    assert sorted(names(buf, kind)) == expected
    # also among several sources, where no base folder is chosen
    buf = io.BytesIO()
    Packfold.compress_to_stream([spelling, "b.txt"], buf, archive_type=kind)
    assert sorted(names(buf, kind)) == sorted(expected + ["b.txt"])


def test_parent_folder_source_with_an_explicit_base(tree):
    zf_members = []

    class Recording:
        def write(self, path, arcname):
            zf_members.append(arcname)

    Packfold._add_sources_to_zipfile(Recording(), [tree / "data" / "sub" / ".."], tree)
    assert sorted(zf_members) == ["data/a.txt", "data/sub/b.txt"]
    zf_members.clear()
    Packfold._add_sources_to_zipfile(Recording(), [tree / "data" / "sub" / ".."], None)
    assert sorted(zf_members) == ["data/a.txt", "data/sub/b.txt"]


def test_adders_pass_the_writer_calls_of_each_format(tree):
    calls = []

    class FakeZip:
        def write(self, *a, **k):
            calls.append(("zip", a, k))

    class FakeTar:
        def add(self, *a, **k):
            calls.append(("tar", a, k))

    Packfold._add_sources_to_zipfile(FakeZip(), [tree / "a.txt", tree / "y"], None)
    Packfold._add_sources_to_tarfile(FakeTar(), [tree / "a.txt", tree / "y"], None)
    assert calls == [
        ("zip", (tree / "a.txt", "a.txt"), {}),
        ("zip", (tree / "y" / "report.pdf", "y/report.pdf"), {}),
        ("tar", (tree / "a.txt",), {"arcname": "a.txt"}),
        ("tar", (tree / "y" / "report.pdf",), {"arcname": "y/report.pdf"}),
    ]
    assert all(type(c[1][1] if c[0] == "zip" else c[2]["arcname"]) is str for c in calls)


@pytest.mark.parametrize("kind", ["zip", "tar"])
def test_symbolic_links_below_a_folder(tree, monkeypatch, kind):
    data = tree / "data"
    os.symlink(data / "a.txt", data / "link.txt")
    os.symlink(tree / "y", data / "linkdir")
    os.symlink(data, tree / "alias")
    monkeypatch.chdir(tree)
    buf = io.BytesIO()
    Packfold.compress_to_stream("data", buf, archive_type=kind)
    got = dict(members(buf, kind))
    assert "data/linkdir/report.pdf" not in got and "data/linkdir" not in got
    assert got["data/link.txt"] == (b"alpha\n" if kind == "zip" else ("link", str(data / "a.txt")))
    buf = io.BytesIO()
    Packfold.compress_to_stream("alias", buf, archive_type=kind)
    assert "alias/sub/b.txt" in names(buf, kind)


# ---- the destination inside a folder source -------------------------------------------------


@pytest.mark.filterwarnings("ignore:Duplicate name")
@pytest.mark.parametrize("kind", ["zip", "tar", "tar.gz", "tar.bz2", "tar.xz"])
def test_archive_inside_a_folder_source_is_not_a_member(tree, kind):
    dest = tree / "data" / f"self{SUFFIX[kind]}"
    Packfold.compress(tree / "data", dest)
    assert sorted(names(dest)) == ["data/a.txt", "data/sub/b.txt"]
    # written again over itself, and with the folder given twice
    Packfold.compress([tree / "data", tree / "data"], dest, overwrite=True)
    assert sorted(names(dest)) == sorted(["data/a.txt", "data/sub/b.txt"] * 2)


@pytest.mark.parametrize("kind", ["zip", "tar", "tar.gz"])
def test_stream_file_inside_a_folder_source_is_not_a_member(tree, kind):
    dest = tree / "data" / f"s{SUFFIX[kind]}"
    with open(dest, "wb") as f:
        Packfold.compress_to_stream(tree / "data", f, archive_type=kind)
    assert sorted(names(dest)) == ["data/a.txt", "data/sub/b.txt"]


def test_other_archives_in_the_folder_are_members(tree):
    Packfold.compress(tree / "y", tree / "data" / "old.zip")
    Packfold.compress(tree / "data", tree / "out.zip")
    assert sorted(names(tree / "out.zip")) == ["data/a.txt", "data/old.zip", "data/sub/b.txt"]


@pytest.mark.parametrize("kind", TYPES)
def test_destination_that_is_a_source_file_is_refused(tree, kind):
    src = tree / "a.txt"
    with pytest.raises(ValueError) as info:
        Packfold.compress(src, src, archive_type=kind, overwrite=True)
    assert str(info.value) == f"Destination is one of the sources: {src}"
    assert src.read_bytes() == b"top-level a"
    hard = tree / "hard.txt"
    os.link(src, hard)
    with pytest.raises(ValueError):
        Packfold.compress(hard, src, archive_type=kind, overwrite=True)
    assert src.read_bytes() == b"top-level a"


@pytest.mark.parametrize("kind", ["zip", "gz", "tar", "tar.gz"])
def test_source_link_to_the_destination(tree, kind):
    # zip and gz would read the destination through the link; tar stores the link itself
    src = tree / "a.txt"
    link = tree / "link.txt"
    os.symlink(src, link)
    if kind in ("zip", "gz"):
        with pytest.raises(ValueError, match="^Destination is one of the sources: "):
            Packfold.compress(link, src, archive_type=kind, overwrite=True)
        assert src.read_bytes() == b"top-level a"
    else:
        Packfold.compress(link, src, archive_type=kind, overwrite=True)
        assert members(src, kind) == [("link.txt", ("link", str(src)))]


# ---- round trips ------------------------------------------------------------------------


def _read_back(archive_type, target):
    if archive_type == "gz":
        with gzip.open(target) as f:
            return [("report.pdf", f.read())]
    return sorted(members(target, archive_type))


FOLDER_MEMBERS = [("data/a.txt", b"alpha\n"), ("data/sub/b.txt", b"beta\n" * 100)]


@pytest.mark.parametrize("archive_type", TYPES)
@pytest.mark.parametrize("level", [None, 1])
def test_round_trip_to_a_path(tree, archive_type, level):
    source = tree / "y" / "report.pdf" if archive_type == "gz" else tree / "data"
    dest = tree.parent / f"out{SUFFIX[archive_type]}"
    kwargs = {} if level is None or archive_type in ("tar", "tar.xz") else {"compresslevel": level}
    got = Packfold.compress(source, dest, **kwargs)
    assert got == dest and type(got) is type(Path())
    expected = [("report.pdf", b"%PDF-1.4 report")] if archive_type == "gz" else FOLDER_MEMBERS
    assert _read_back(archive_type, dest) == expected


@pytest.mark.parametrize("archive_type", TYPES)
def test_round_trip_to_a_stream(tree, archive_type):
    source = str(tree / "y" / "report.pdf") if archive_type == "gz" else str(tree / "data")
    buf = io.BytesIO()
    buf.write(b"earlier bytes")
    assert Packfold.compress_to_stream(source, buf, archive_type=archive_type) is None
    assert not buf.closed
    raw = buf.getvalue()
    assert raw.startswith(b"earlier bytes")
    rest = io.BytesIO(raw[len(b"earlier bytes") :])
    if archive_type == "gz":
        assert gzip.decompress(rest.getvalue()) == b"%PDF-1.4 report"
    else:
        assert sorted(members(rest, archive_type)) == FOLDER_MEMBERS


def test_gz_header_name_comes_from_the_destination(tmp_path):
    src = tmp_path / "report.csv"
    src.write_bytes(b"a,b\n1,2\n")
    Packfold.compress(src, tmp_path / "data.gz")
    raw = (tmp_path / "data.gz").read_bytes()
    assert raw[3] & 0x08  # FNAME
    assert raw[10 : raw.index(b"\0", 10)] == b"data"
    assert b"report" not in raw
    assert gzip.decompress(raw) == b"a,b\n1,2\n"


def test_gz_of_a_link_to_a_file(tree):
    os.symlink(tree / "a.txt", tree / "link")
    Packfold.compress(tree / "link", tree.parent / "l.gz")
    assert gzip.decompress((tree.parent / "l.gz").read_bytes()) == b"top-level a"


def test_zip_takes_files_dated_before_1980(tree):
    old = tree / "data" / "a.txt"
    os.utime(old, (315_000_000 - 10 * 365 * 86400, 315_000_000 - 10 * 365 * 86400))  # 1970s
    for target in (tree.parent / "old.zip", io.BytesIO()):
        if isinstance(target, io.BytesIO):
            Packfold.compress_to_stream(tree / "data", target, archive_type="zip")
        else:
            Packfold.compress(tree / "data", target)
        with zipfile.ZipFile(target) as zf:
            info = zf.getinfo("data/a.txt")
            assert info.date_time == (1980, 1, 1, 0, 0, 0)
            assert zf.read(info) == b"alpha\n"
            assert zf.testzip() is None


# ---- check order and messages of compress -------------------------------------------------


def test_existing_destination_wins_over_everything(tmp_path):
    dest = tmp_path / "taken.unknown"
    dest.write_bytes(b"keep")
    for kwargs in ({}, {"archive_type": "nope"}, {"archive_type": "zip"}):
        with pytest.raises(FileExistsError) as info:
            Packfold.compress(tmp_path / "missing", dest, **kwargs)
        assert str(info.value) == f"Destination already exists: {dest}"
    (tmp_path / "folder.zip").mkdir()
    with pytest.raises(FileExistsError, match="folder.zip$"):
        Packfold.compress(tmp_path / "missing", tmp_path / "folder.zip")
    assert dest.read_bytes() == b"keep"


@pytest.mark.parametrize("overwrite", [True, 1, "yes"])
def test_overwrite_replaces_the_destination(tree, overwrite):
    dest = tree.parent / "out.zip"
    dest.write_bytes(b"old contents")
    Packfold.compress(tree / "a.txt", dest, overwrite=overwrite)
    assert names(dest) == ["a.txt"]


@pytest.mark.parametrize("overwrite", [False, 0, "", None])
def test_overwrite_is_a_truth_test(tree, overwrite):
    dest = tree.parent / "out.zip"
    dest.write_bytes(b"old")
    with pytest.raises(FileExistsError):
        Packfold.compress(tree / "a.txt", dest, overwrite=overwrite)


def test_unknown_suffix_without_a_type(tree):
    with pytest.raises(ValueError) as info:
        Packfold.compress(tree / "missing", tree / "out.rar")
    assert str(info.value) == f"Unsupported archive type for path: {tree / 'out.rar'}"
    assert Packfold.compress(tree / "data", tree.parent / "out.rar", archive_type="zip") == tree.parent / "out.rar"
    assert zipfile.is_zipfile(tree.parent / "out.rar")
    Packfold.compress(tree / "data", tree.parent / "t.zip", archive_type="tar.gz")
    assert sorted(names(tree.parent / "t.zip", "tar.gz")) == ["data/a.txt", "data/sub/b.txt"]


@pytest.mark.parametrize("archive_type", ["", None, 0, False])
def test_false_type_is_guessed(tree, archive_type):
    dest = tree.parent / "g.tar.bz2"
    Packfold.compress(tree / "data", dest, archive_type=archive_type)
    with tarfile.open(dest, "r:bz2") as tf:
        assert sorted(tf.getnames()) == ["data/a.txt", "data/sub/b.txt"]


@pytest.mark.parametrize("archive_type", ["ZIP", "tgz", ".zip", "rar", 3, ["zip"]])
def test_unknown_type_comes_after_the_sources(tree, archive_type):
    dest = tree.parent / "o.zip"
    with pytest.raises(FileNotFoundError):
        Packfold.compress(tree / "missing", dest, archive_type=archive_type)
    with pytest.raises(ValueError) as info:
        Packfold.compress(tree / "data", dest, archive_type=archive_type)
    assert str(info.value) == f"Unsupported archive_type: {archive_type}"
    assert not dest.exists()


def test_type_names_compare_with_equality(tree):
    class Name(str):
        pass

    dest = tree.parent / "o.bin"
    Packfold.compress(tree / "data", dest, archive_type=Name("tar.gz"))
    assert sorted(names(dest, "tar.gz")) == ["data/a.txt", "data/sub/b.txt"]


def test_destination_is_returned_as_written(tree, monkeypatch):
    monkeypatch.chdir(tree.parent)
    (tree.parent / "out").mkdir()
    got = Packfold.compress("x/data", "out/a.zip")
    assert got == Path("out/a.zip") and not got.is_absolute()


def test_missing_destination_folder_is_not_created(tree):
    dest = tree.parent / "no" / "such" / "a.zip"
    for archive_type in TYPES:
        source = tree / "a.txt"
        with pytest.raises(FileNotFoundError):
            Packfold.compress(source, dest, archive_type=archive_type)
    assert not (tree.parent / "no").exists()


@pytest.mark.parametrize("make_source", [lambda t: [t / "a.txt", t / "data" / "a.txt"], lambda t: t / "data"])
def test_gz_takes_one_regular_file(tree, make_source):
    dest = tree.parent / "x.gz"
    with pytest.raises(ValueError) as info:
        Packfold.compress(make_source(tree), dest)
    assert str(info.value) == "gz archive only supports a single source file"
    assert not dest.exists()
    buf = io.BytesIO()
    with pytest.raises(ValueError, match="^gz archive only supports a single source file$"):
        Packfold.compress_to_stream(make_source(tree), buf, archive_type="gz")
    assert buf.getvalue() == b""


def test_gz_source_that_cannot_be_read_leaves_no_destination(tree, monkeypatch):
    def refuse(*a, **k):
        raise PermissionError(13, "Permission denied", str(a[0]))

    monkeypatch.setattr(packfold, "open", refuse, raising=False)
    dest = tree.parent / "x.gz"
    with pytest.raises(PermissionError):
        Packfold.compress(tree / "a.txt", dest)
    assert not dest.exists()


def test_archive_type_is_keyword_only(tree):
    with pytest.raises(TypeError):
        Packfold.compress(tree / "a.txt", tree.parent / "a.zip", "zip")
    with pytest.raises(TypeError):
        Packfold.compress_to_stream(tree / "a.txt", io.BytesIO(), "zip")
    with pytest.raises(TypeError) as info:
        Packfold.compress_to_stream(tree / "a.txt", io.BytesIO())
    assert "archive_type" in str(info.value)


@pytest.mark.parametrize("archive_type", [None, "ZIP", "7z"])
def test_compress_to_stream_unknown_type_after_the_sources(tree, archive_type):
    buf = io.BytesIO()
    with pytest.raises(FileNotFoundError, match="^Source not found: "):
        Packfold.compress_to_stream(tree / "missing", buf, archive_type=archive_type)
    with pytest.raises(ValueError) as info:
        Packfold.compress_to_stream(tree / "a.txt", buf, archive_type=archive_type)
    assert str(info.value) == f"Unsupported archive_type: {archive_type}"
    with pytest.raises(ValueError, match="^source is empty$"):
        Packfold.compress_to_stream([], buf, archive_type=archive_type)
    assert buf.getvalue() == b""


@pytest.mark.parametrize("writer", ["_compress_tar_to_path", "_compress_tar_to_stream"])
@pytest.mark.parametrize("archive_type", ["zip", "gz", "TAR", None])
def test_tar_writer_refuses_other_types(tree, writer, archive_type):
    target = tree.parent / "t.tar" if writer.endswith("path") else io.BytesIO()
    with pytest.raises(ValueError) as info:
        getattr(Packfold, writer)([tree / "a.txt"], target, archive_type)
    assert str(info.value) == f"Unsupported tar archive_type: {archive_type}"
    assert not (tree.parent / "t.tar").exists()


# ---- levels ------------------------------------------------------------------------


@pytest.mark.parametrize("archive_type", ["tar", "tar.xz"])
def test_level_with_tar_or_xz_creates_nothing(tree, archive_type):
    dest = tree.parent / f"l{SUFFIX[archive_type]}"
    with pytest.raises(TypeError) as info:
        Packfold.compress(tree / "data", dest, compresslevel=5)
    assert str(info.value) == "TarFile.__init__() got an unexpected keyword argument 'compresslevel'"
    assert not dest.exists()
    buf = io.BytesIO(b"before")
    buf.seek(6)
    with pytest.raises(TypeError, match="unexpected keyword argument 'compresslevel'"):
        Packfold.compress_to_stream(tree / "data", buf, archive_type=archive_type, compresslevel=0)
    assert buf.getvalue() == b"before" and buf.tell() == 6


@pytest.mark.parametrize("archive_type", ["zip", "tar.gz", "tar.bz2", "gz"])
def test_level_changes_the_output(tmp_path, archive_type):
    src = tmp_path / "big.txt"
    src.write_bytes(b"".join(b"line %d of some repetitive text\n" % (i % 977) for i in range(20000)))
    sizes = {}
    for level in (1, 9):
        dest = tmp_path / f"l{level}{SUFFIX[archive_type]}"
        Packfold.compress(src, dest, compresslevel=level)
        sizes[level] = dest.stat().st_size
    assert sizes[9] < sizes[1]


@pytest.mark.parametrize("level", [-5, 10, "9", 1.5])
def test_level_the_writer_refuses(tree, level):
    with pytest.raises((ValueError, TypeError)):
        Packfold.compress(tree / "a.txt", tree.parent / "a.gz", compresslevel=level)


# ---- writer options, looked up at call time ---------------------------------------------------


class Spy:
    """Stands in for a host writer: records the call, then lets the real one do the work."""

    def __init__(self, real):
        self.real, self.calls = real, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.real(*args, **kwargs)


@pytest.fixture
def spies(monkeypatch):
    out = {
        "zip": Spy(zipfile.ZipFile),
        "tar": Spy(tarfile.open),
        "gzip.open": Spy(gzip.open),
        "gzip.GzipFile": Spy(gzip.GzipFile),
    }
    monkeypatch.setattr(
        packfold, "zipfile", types.SimpleNamespace(ZipFile=out["zip"], ZIP_DEFLATED=zipfile.ZIP_DEFLATED)
    )
    monkeypatch.setattr(packfold, "tarfile", types.SimpleNamespace(open=out["tar"], TarFile=tarfile.TarFile))
    monkeypatch.setattr(packfold, "gzip", types.SimpleNamespace(open=out["gzip.open"], GzipFile=out["gzip.GzipFile"]))
    return out


@pytest.mark.parametrize(
    "archive_type, level",
    [(t, lv) for t in TYPES for lv in (None, 0, 7) if lv is None or t not in ("tar", "tar.xz")],
)
@pytest.mark.parametrize("to_path", [True, False])
def test_writer_options(tree, spies, level, archive_type, to_path):
    source = tree / "a.txt"
    target = tree.parent / f"w{SUFFIX[archive_type]}" if to_path else io.BytesIO()
    # bzip2 has no level 0: the host's refusal propagates after the call was made
    refused = pytest.raises(ValueError) if (archive_type, level) == ("tar.bz2", 0) else contextlib.nullcontext()
    with refused:
        if to_path:
            Packfold.compress(source, target, compresslevel=level)
        else:
            Packfold.compress_to_stream(source, target, archive_type=archive_type, compresslevel=level)
    lvl = {} if level is None else {"compresslevel": level}
    if archive_type == "zip":
        expected = ("zip", ((target,), {"mode": "w", "compression": zipfile.ZIP_DEFLATED, **lvl}))
    elif archive_type == "gz":
        if to_path:
            expected = ("gzip.open", ((target, "wb"), lvl))
        else:
            expected = ("gzip.GzipFile", ((), {"fileobj": target, "mode": "wb", **lvl}))
    else:
        mode = {"tar": "w", "tar.gz": "w:gz", "tar.bz2": "w:bz2", "tar.xz": "w:xz"}[archive_type]
        expected = ("tar", ((), {"mode": mode, ("name" if to_path else "fileobj"): target, **lvl}))
    used = {k: v.calls for k, v in spies.items() if v.calls}
    assert list(used) == [expected[0]]
    (args, kwargs), = used[expected[0]]
    if archive_type == "zip":
        # files dated before 1980 are accepted
        assert kwargs.pop("strict_timestamps") is False
    # the options in the order the writer builds them
    assert args == expected[1][0]
    assert list(kwargs.items()) == list(expected[1][1].items())


# ---- subclass dispatch ------------------------------------------------------------------


def test_every_step_goes_through_the_class(tree):
    seen = []

    class Traced(Packfold):
        DEFAULT_CHUNK_SIZE = 3

    def wrap(name):
        original = getattr(Packfold, name)
        if isinstance(Packfold.__dict__[name], staticmethod):

            def traced(*a, **k):
                seen.append(name)
                return original(*a, **k)

            setattr(Traced, name, staticmethod(traced))
        else:

            def traced(cls, *a, **k):
                assert cls is Traced
                seen.append(name)
                return getattr(super(Traced, cls), name)(*a, **k)

            setattr(Traced, name, classmethod(traced))

    for name in [
        "guess_type", "_normalize_sources", "_compress_zip_to_path", "_compress_tar_to_path",
        "_compress_gz_to_path", "_compress_zip_to_stream", "_compress_tar_to_stream", "_compress_gz_to_stream",
        "_copy_stream", "_make_arcname", "_add_sources_to_zipfile", "_add_sources_to_tarfile",
    ]:
        wrap(name)

    Traced.compress(tree / "data", tree.parent / "s.zip")
    assert seen == ["guess_type", "_normalize_sources", "_compress_zip_to_path", "_add_sources_to_zipfile",
                    "_make_arcname", "_make_arcname"]
    seen.clear()
    Traced.compress([tree / "a.txt"], tree.parent / "s.tgz")
    assert seen == ["guess_type", "_normalize_sources", "_compress_tar_to_path", "_add_sources_to_tarfile",
                    "_make_arcname"]
    seen.clear()
    Traced.compress(tree / "a.txt", tree.parent / "s.bin", archive_type="gz")
    assert seen == ["_normalize_sources", "_compress_gz_to_path", "_copy_stream"]
    seen.clear()
    for archive_type, writer in [("zip", "_compress_zip_to_stream"), ("tar.bz2", "_compress_tar_to_stream"),
                                 ("gz", "_compress_gz_to_stream")]:
        Traced.compress_to_stream(tree / "a.txt", io.BytesIO(), archive_type=archive_type)
        assert seen[:2] == ["_normalize_sources", writer]
        seen.clear()


def test_replaced_steps_change_the_result(tree):
    class Renamed(Packfold):
        @staticmethod
        def _make_arcname(path, base_dir):
            return Path("renamed") / path.name

        @classmethod
        def guess_type(cls, path):
            return "tar"

        @classmethod
        def _normalize_sources(cls, source):
            return [tree / "a.txt"]

    dest = tree.parent / "r.zip"
    Renamed.compress("anything", dest)
    assert names(dest, "tar") == ["renamed/a.txt"]


def test_chunk_size_of_a_subclass_reaches_gz_compression(tree, monkeypatch):
    sizes = []

    class Counting(Packfold):
        DEFAULT_CHUNK_SIZE = 4

    class Reader(io.BufferedReader):
        def read(self, n=-1):
            sizes.append(n)
            return super().read(n)

    monkeypatch.setattr(packfold, "open", lambda p, m: Reader(io.FileIO(p, m.replace("b", ""))), raising=False)
    buf = io.BytesIO()
    Counting.compress_to_stream(tree / "a.txt", buf, archive_type="gz")
    assert set(sizes) == {4} and len(sizes) == len(b"top-level a") // 4 + 2
    assert gzip.decompress(buf.getvalue()) == b"top-level a"


@pytest.mark.parametrize("kind", ["zip", "tar", "tar.gz"])
@pytest.mark.parametrize("alias", ["hard link", "symbolic link"])
def test_archive_reached_under_another_name_is_not_a_member(tree, kind, alias):
    # the tar writer skips a member whose absolute name is its own; another name for the same file
    # must not slip through either.  A symbolic link is a link member in a tar: no archive data read.
    dest = tree / f"out{SUFFIX[kind]}"
    dest.write_bytes(b"")
    link = tree / "data" / f"alias{SUFFIX[kind]}"
    (os.link if alias == "hard link" else os.symlink)(dest, link)
    Packfold.compress(tree / "data", dest, overwrite=True)
    got = dict(members(dest))
    expected = {"data/a.txt": b"alpha\n", "data/sub/b.txt": b"beta\n" * 100}
    if alias == "symbolic link" and kind != "zip":
        expected[f"data/alias{SUFFIX[kind]}"] = ("link", str(dest))
    assert got == expected


@pytest.mark.parametrize("kind", ["zip", "tar", "tar.gz"])
def test_nameless_stream_file_inside_a_folder_source_is_not_a_member(tree, kind):
    dest = tree / "data" / f"s{SUFFIX[kind]}"
    with os.fdopen(os.open(dest, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), "wb") as f:
        assert not isinstance(f.name, str)
        Packfold.compress_to_stream(tree / "data", f, archive_type=kind)
    assert sorted(names(dest)) == ["data/a.txt", "data/sub/b.txt"]
