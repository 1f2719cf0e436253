"""The archive class's member loops written plainly, for differential tests.

`Loop` extracts one member at a time: the member's data stream is opened,
then its output, and the data is copied by reads of DEFAULT_CHUNK_SIZE bytes,
each written before the next read.  `loop_verify_tar` checks a tar as a loop
over getmembers() and extractfile() does.

Where the module keeps a sound behaviour of its own on purpose, the loop does
the same: a tar hard link to an earlier regular member is extracted as a copy
of it (other links are skipped); the archive file itself is never an output;
a tar whose member list ends at anything but zeros or the end of the data is
damaged (tarfile takes a header it cannot read for the end), and so is a
compressed tar whose stream, read to its end after the members, fails its
trailer; and verification does not follow a symbolic link (a link that leads
out of the archive is no damage).
"""

from __future__ import annotations

import bz2
import gzip
import lzma
import os
import posixpath
import tarfile

from vantrel_core.utils.packfold import Packfold


def identity(path):
    st = os.stat(path)
    return st.st_dev, st.st_ino


def refuse_existing(target, archive, overwrite):
    if target.exists() and ((archive is not None and identity(target) == archive) or not overwrite):
        raise FileExistsError(f"Target file already exists: {target}")


def archive_identity(name):
    return identity(name) if isinstance(name, (str, bytes, os.PathLike)) else None


def link_source(earlier, link):
    want = posixpath.normpath(link.linkname)
    for member in reversed(earlier):
        if posixpath.normpath(member.name) == want:
            return member if member.isreg() else None
    return None


def check_end_of_members(tf, offset):
    fo = tf.fileobj
    if not fo.seekable():
        return
    fo.seek(offset)
    block = fo.read(512)
    if not block.strip(b"\0"):
        return
    message = "invalid header"
    try:
        tf.tarinfo.frombuf(block, tf.encoding, tf.errors)
    except tarfile.HeaderError as e:
        message = str(e)
    raise tarfile.ReadError(message)


def read_to_end(tf, chunk_size):
    if isinstance(tf.fileobj, (gzip.GzipFile, bz2.BZ2File, lzma.LZMAFile)):
        while tf.fileobj.read(chunk_size):
            pass


class Loop(Packfold):
    @classmethod
    def _copy_stream(cls, src, dst, chunk_size=None):
        if chunk_size is None:
            chunk_size = cls.DEFAULT_CHUNK_SIZE
        while True:
            chunk = src.read(chunk_size)
            if not chunk:
                break
            dst.write(chunk)

    @classmethod
    def _extract_zip_from_zipfile(cls, zf, dest_root, *, overwrite):
        archive = archive_identity(zf.filename)
        for info in zf.infolist():
            name = info.filename
            if not name:
                continue
            target = (dest_root / name).resolve()
            cls._ensure_within_root(dest_root, target)
            if name.endswith("/"):
                target.mkdir(parents=True, exist_ok=True)
                continue
            target.parent.mkdir(parents=True, exist_ok=True)
            refuse_existing(target, archive, overwrite)
            with zf.open(info, "r") as src:
                with open(target, "wb") as dst:
                    cls._copy_stream(src, dst)

    @classmethod
    def _extract_tar_from_tarfile(cls, tf, dest_root, *, overwrite):
        archive = archive_identity(tf.name)
        members = tf.getmembers()
        check_end_of_members(tf, tf.offset)
        for index, member in enumerate(members):
            name = member.name
            if not name:
                continue
            target = (dest_root / name).resolve()
            cls._ensure_within_root(dest_root, target)
            if member.isdir():
                target.mkdir(parents=True, exist_ok=True)
                continue
            if member.issym():
                continue
            source = link_source(members[:index], member) if member.islnk() else member
            if source is None:
                continue
            target.parent.mkdir(parents=True, exist_ok=True)
            refuse_existing(target, archive, overwrite)
            f = tf.extractfile(source)
            if f is None:
                continue
            with f:
                with open(target, "wb") as dst:
                    cls._copy_stream(f, dst)
        read_to_end(tf, cls.DEFAULT_CHUNK_SIZE)


def loop_verify_tar(archive, chunk_size=Packfold.DEFAULT_CHUNK_SIZE):
    try:
        with tarfile.open(archive, "r:*") as tf:
            members = tf.getmembers()
            end = tf.offset
            for member in members:
                if member.isdir() or member.issym():
                    continue
                f = tf.extractfile(member)
                if f is None:
                    continue
                with f:
                    while f.read(chunk_size):
                        pass
            check_end_of_members(tf, end)
            read_to_end(tf, chunk_size)
        return True
    except Exception:
        return False
