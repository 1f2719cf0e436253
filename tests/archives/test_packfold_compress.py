"""Compression: source lists, member names, the six writers and the chunked stream copy."""

from __future__ import annotations

import gzip
import io
import os

import pytest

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
