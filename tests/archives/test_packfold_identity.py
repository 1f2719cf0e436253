"""File identities as the archive class takes them: from the module's `os`.

Whether an output or a source is the archive file itself is decided by the
(st_dev, st_ino) pair of `os.stat`.  On Windows st_ino is the file index (64
bits, or a 128-bit file id on ReFS) and st_dev the volume serial number,
while the C runtime's own stat() answers inode 0 for every file.  Here the
module's `os` is replaced by one whose stat results carry such values, so
the rules run on this machine with the inputs they get on Windows: another
file is never taken for the archive, and the archive under any name is.
"""

from __future__ import annotations

import gzip
import io
import os
import tarfile
import types
import zipfile

import pytest

from vantrel_core.utils import packfold
from vantrel_core.utils.packfold import Packfold

VOLUME = 0x5E1F_A11C  # a volume serial number

# Windows identities made from this machine's, one to one, so that two names
# share an identity exactly when they name one file.
WINDOWS_IDS = {
    "64-bit file index": lambda dev, ino: (VOLUME, (1 << 63) | ino),
    # every file's low 64 bits are equal: only the upper half tells them apart
    "128-bit file id": lambda dev, ino: ((VOLUME, (ino << 64) | 0xFFFF_FFFF_FFFF_FFFF)),
    # one file index on as many volumes as files
    "one index, other volumes": lambda dev, ino: (ino & 0xFFFF_FFFF, 7),
}


class Interp(Packfold):
    @staticmethod
    def _ensure_within_root(root, target):
        return Packfold._ensure_within_root(root, target)

    @classmethod
    def _copy_stream(cls, src, dst, chunk_size=None):
        return super()._copy_stream(src, dst, chunk_size)


@pytest.fixture(params=[Packfold, Interp], ids=["native", "interp"])
def cls(request):
    return request.param


@pytest.fixture(params=sorted(WINDOWS_IDS))
def windows_os(request, monkeypatch):
    """Replaces the module's os; gives the list of what its stat functions were asked."""
    make = WINDOWS_IDS[request.param]
    asked = []

    def windows(real):
        def stat(target, *args, **kwargs):
            st = real(target, *args, **kwargs)
            asked.append(target)
            fields = list(st[:10])
            fields[2], fields[1] = make(st.st_dev, st.st_ino)
            return os.stat_result(fields)

        return stat

    stand_in = types.ModuleType("os")
    stand_in.__dict__.update(vars(os))
    for name in ("stat", "lstat", "fstat"):
        setattr(stand_in, name, windows(getattr(os, name)))
    monkeypatch.setattr(packfold, "os", stand_in)
    return asked


def zip_of(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for name, data in entries:
            zf.writestr(name, data)
    return buf.getvalue()


def tar_of(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tf:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tf.addfile(info, io.BytesIO(data))
    return buf.getvalue()


MAKE = {".zip": zip_of, ".tar": tar_of, ".gz": lambda entries: gzip.compress(entries[0][1])}


@pytest.mark.parametrize("suffix", sorted(MAKE))
def test_extraction_tells_the_archive_from_other_files(cls, tmp_path, windows_os, suffix):
    box = tmp_path / "box"
    box.mkdir()
    # an existing output that is another file is replaced
    archive = box / f"old.txt{suffix}"
    archive.write_bytes(MAKE[suffix]([("old.txt", b"new")]))
    (box / "old.txt").write_bytes(b"old")
    cls.extract(archive, box, overwrite=True)
    assert (box / "old.txt").read_bytes() == b"new"
    assert windows_os  # the identities came from the stand-in
    # the archive itself, under its own name or through a hard link, is never an output
    own = box / f"self{suffix}"
    name = own.name if suffix != ".gz" else "self"
    own.write_bytes(MAKE[suffix]([(name, b"overwritten")]))
    if suffix == ".gz":
        os.link(own, box / "self")
    before = own.read_bytes()
    with pytest.raises(FileExistsError, match="^Target file already exists: "):
        cls.extract(own, box, overwrite=True)
    assert own.read_bytes() == before


def test_gz_stream_output_over_another_file(cls, tmp_path, windows_os):
    (tmp_path / "x.bin").write_bytes(b"old")
    cls.extract_from_stream(
        io.BytesIO(gzip.compress(b"new")), tmp_path, archive_type="gz", gz_member_name="x.bin", overwrite=True
    )
    assert (tmp_path / "x.bin").read_bytes() == b"new"


@pytest.mark.parametrize("suffix", [".zip", ".tar", ".tar.gz"])
def test_compression_leaves_out_only_the_archive(tmp_path, windows_os, suffix):
    data = tmp_path / "data"
    (data / "sub").mkdir(parents=True)
    (data / "a.txt").write_bytes(b"a")
    (data / "sub" / "b.txt").write_bytes(b"b")
    archive = data / f"out{suffix}"
    Packfold.compress(data, archive)
    opener = zipfile.ZipFile if suffix == ".zip" else tarfile.open
    with opener(archive) as af:
        names = af.namelist() if suffix == ".zip" else af.getnames()
    assert sorted(names) == ["data/a.txt", "data/sub/b.txt"]
    assert windows_os
    # a destination that is one of the sources, under another name, is refused before
    # anything is written; another existing file is replaced
    os.link(data / "a.txt", data / "hard.txt")
    kind = suffix[1:]
    with pytest.raises(ValueError, match="^Destination is one of the sources: "):
        Packfold.compress(data / "hard.txt", data / "a.txt", archive_type=kind, overwrite=True)
    assert (data / "a.txt").read_bytes() == b"a"
    Packfold.compress(data / "hard.txt", data / "sub" / "b.txt", archive_type=kind, overwrite=True)
    assert (data / "sub" / "b.txt").read_bytes() != b"b"
