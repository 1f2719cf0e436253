"""The archive module's frame: what loading binds, the class shape and type guessing."""

from __future__ import annotations

import inspect
import subprocess
import sys
import typing
from pathlib import Path

import pytest

from vantrel_core.utils import packfold
from vantrel_core.utils.packfold import Packfold


def test_module_names():
    assert packfold.PathLike == typing.Union[str, Path]
    assert typing.get_args(packfold.ArchiveType) == ("zip", "tar", "tar.gz", "tar.bz2", "tar.xz", "gz")
    for name in ("os", "tarfile", "gzip", "zipfile", "hashlib"):
        assert getattr(packfold, name) is sys.modules[name]
    assert packfold.Path is Path


def test_class_shape():
    assert Packfold.__bases__ == (object,)
    assert Packfold.__module__ == "vantrel_core.utils.packfold"
    assert Packfold.__qualname__ == "Packfold"
    assert Packfold.DEFAULT_CHUNK_SIZE == 1048576
    assert Packfold.__annotations__ == {"DEFAULT_CHUNK_SIZE": "int"}
    sig = inspect.signature(Packfold.guess_type)
    assert str(sig) == "(path: 'PathLike') -> 'ArchiveType'"
    assert Packfold.guess_type.__qualname__ == "Packfold.guess_type"


@pytest.mark.parametrize(
    "name, kind",
    [
        ("Backup.TAR.GZ", "tar.gz"),
        ("a.TGZ", "tar.gz"),
        ("a.tbz2", "tar.bz2"),
        ("a.tar.bz2", "tar.bz2"),
        ("a.txz", "tar.xz"),
        ("a.tar.xz", "tar.xz"),
        ("notes.gz", "gz"),
        ("x.tar.gz.zip", "zip"),
        ("x.gz.tar", "tar"),
        (".zip", "zip"),
        ("data/set.zip/inner.tar", "tar"),
        ("missing/folder/out.zip", "zip"),
    ],
)
def test_guess_type(name, kind):
    assert Packfold.guess_type(name) == kind
    assert Packfold.guess_type(Path(name)) == kind


@pytest.mark.parametrize("name", ["x.tar.bz", "x.rar", "noext", "data.zip/readme"])
def test_guess_type_refuses(name):
    with pytest.raises(ValueError) as info:
        Packfold.guess_type(name)
    assert str(info.value) == f"Unsupported archive type for path: {Path(name)}"


def test_guess_type_empty_and_bad_argument():
    with pytest.raises(ValueError, match=r"^Unsupported archive type for path: \.$"):
        Packfold.guess_type("")
    with pytest.raises(TypeError):
        Packfold.guess_type(3)


def test_guess_type_reads_path_at_call_time(monkeypatch):
    class Named(type(Path())):
        @property
        def name(self):
            return "FORCED.TAR"

    monkeypatch.setattr(packfold, "Path", Named)
    assert Packfold.guess_type("a.zip") == "tar"


def test_loading_touches_nothing():
    code = (
        "import sys, builtins\n"
        "opened = []\n"
        "real = builtins.open\n"
        "builtins.open = lambda *a, **k: (opened.append(a), real(*a, **k))[1]\n"
        "import vantrel_core.utils.packfold\n"
        "print(opened)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
    assert out.stderr == ""


_SRC = "'PathLike | Sequence[PathLike]'"
_LVL = "compresslevel: 'Optional[int]' = None"
COMPRESSION_OPS = [
    ("compress", classmethod,
     f"(source: {_SRC}, dest: 'PathLike', *, archive_type: 'Optional[ArchiveType]' = None, "
     f"overwrite: 'bool' = False, {_LVL}) -> 'Path'"),
    ("compress_to_stream", classmethod,
     f"(source: {_SRC}, stream: 'BinaryIO', *, archive_type: 'ArchiveType', {_LVL}) -> 'None'"),
    ("_normalize_sources", classmethod, f"(source: {_SRC}) -> 'list[Path]'"),
    ("_compress_zip_to_path", classmethod, f"(sources: 'Sequence[Path]', dest: 'Path', *, {_LVL}) -> 'None'"),
    ("_compress_tar_to_path", classmethod,
     f"(sources: 'Sequence[Path]', dest: 'Path', archive_type: 'ArchiveType', *, {_LVL}) -> 'None'"),
    ("_compress_gz_to_path", classmethod, f"(sources: 'Sequence[Path]', dest: 'Path', *, {_LVL}) -> 'None'"),
    ("_compress_zip_to_stream", classmethod,
     f"(sources: 'Sequence[Path]', stream: 'BinaryIO', *, {_LVL}) -> 'None'"),
    ("_compress_tar_to_stream", classmethod,
     f"(sources: 'Sequence[Path]', stream: 'BinaryIO', archive_type: 'ArchiveType', *, {_LVL}) -> 'None'"),
    ("_compress_gz_to_stream", classmethod,
     f"(sources: 'Sequence[Path]', stream: 'BinaryIO', *, {_LVL}) -> 'None'"),
    ("_copy_stream", classmethod,
     "(src: 'BinaryIO', dst: 'BinaryIO', chunk_size: 'Optional[int]' = None) -> 'None'"),
    ("_make_arcname", staticmethod, "(path: 'Path', base_dir: 'Optional[Path]') -> 'Path'"),
    ("_add_sources_to_zipfile", classmethod,
     "(zf: 'zipfile.ZipFile', sources: 'Sequence[Path]', base_dir: 'Optional[Path]') -> 'None'"),
    ("_add_sources_to_tarfile", classmethod,
     "(tf: 'tarfile.TarFile', sources: 'Sequence[Path]', base_dir: 'Optional[Path]') -> 'None'"),
]


def test_compression_operations_in_class_order():
    defined = [name for name in Packfold.__dict__ if name in {op[0] for op in COMPRESSION_OPS}]
    assert defined == [op[0] for op in COMPRESSION_OPS]
    order = list(Packfold.__dict__)
    assert order.index("guess_type") < order.index("compress")


@pytest.mark.parametrize("name, kind, signature", COMPRESSION_OPS)
def test_compression_operation_shape(name, kind, signature):
    assert type(Packfold.__dict__[name]) is kind
    fn = getattr(Packfold, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__qualname__ == f"Packfold.{name}"
    assert fn.__module__ == "vantrel_core.utils.packfold"


CLASS_ORDER = [
    "guess_type", "compress", "compress_to_stream", "extract", "extract_from_stream", "verify", "hash_file",
    "_normalize_sources", "_compress_zip_to_path", "_compress_tar_to_path", "_compress_gz_to_path",
    "_compress_zip_to_stream", "_compress_tar_to_stream", "_compress_gz_to_stream",
    "_extract_zip_from_zipfile", "_extract_tar_from_tarfile", "_extract_gz_from_path", "_extract_gz_from_stream",
    "_verify_zip", "_verify_tar", "_verify_gz", "_copy_stream", "_ensure_within_root", "_make_arcname",
    "_add_sources_to_zipfile", "_add_sources_to_tarfile",
]


def test_class_holds_exactly_its_operations_in_order():
    names = [n for n in Packfold.__dict__ if not n.startswith("__")]
    assert names == ["DEFAULT_CHUNK_SIZE", *CLASS_ORDER]
    static = {n for n in CLASS_ORDER if type(Packfold.__dict__[n]) is staticmethod}
    assert static == {"_ensure_within_root", "_make_arcname"}
    assert all(type(Packfold.__dict__[n]) is classmethod for n in CLASS_ORDER if n not in static)
    # Annotations are kept as texts, never evaluated.
    for n in CLASS_ORDER:
        anns = getattr(Packfold, n).__annotations__
        assert anns and all(type(v) is str for v in anns.values()), n
