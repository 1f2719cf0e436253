from __future__ import annotations

import tarfile
import zipfile
from pathlib import Path
from typing import BinaryIO, Literal, Optional, Sequence, Union

PathLike = Union[str, Path]
ArchiveType = Literal["zip", "tar", "tar.gz", "tar.bz2", "tar.xz", "gz"]

class Packfold:
    DEFAULT_CHUNK_SIZE: int
    @classmethod
    def guess_type(cls, path: PathLike) -> ArchiveType: ...
    @classmethod
    def compress(
        cls,
        source: PathLike | Sequence[PathLike],
        dest: PathLike,
        *,
        archive_type: Optional[ArchiveType] = None,
        overwrite: bool = False,
        compresslevel: Optional[int] = None,
    ) -> Path: ...
    @classmethod
    def compress_to_stream(
        cls,
        source: PathLike | Sequence[PathLike],
        stream: BinaryIO,
        *,
        archive_type: ArchiveType,
        compresslevel: Optional[int] = None,
    ) -> None: ...
    @classmethod
    def extract(cls, archive: PathLike, dest_dir: Optional[PathLike] = None, *, overwrite: bool = False) -> Path: ...
    @classmethod
    def extract_from_stream(
        cls,
        stream: BinaryIO,
        dest_dir: PathLike,
        *,
        archive_type: ArchiveType,
        overwrite: bool = False,
        gz_member_name: Optional[str] = None,
    ) -> Path: ...
    @classmethod
    def verify(cls, archive: PathLike) -> bool: ...
    @classmethod
    def hash_file(cls, path: PathLike, *, algo: str = "sha256", chunk_size: Optional[int] = None) -> str: ...
    @classmethod
    def _normalize_sources(cls, source: PathLike | Sequence[PathLike]) -> list[Path]: ...
    @classmethod
    def _compress_zip_to_path(cls, sources: Sequence[Path], dest: Path, *, compresslevel: Optional[int] = None) -> None: ...
    @classmethod
    def _compress_tar_to_path(
        cls, sources: Sequence[Path], dest: Path, archive_type: ArchiveType, *, compresslevel: Optional[int] = None
    ) -> None: ...
    @classmethod
    def _compress_gz_to_path(cls, sources: Sequence[Path], dest: Path, *, compresslevel: Optional[int] = None) -> None: ...
    @classmethod
    def _compress_zip_to_stream(
        cls, sources: Sequence[Path], stream: BinaryIO, *, compresslevel: Optional[int] = None
    ) -> None: ...
    @classmethod
    def _compress_tar_to_stream(
        cls, sources: Sequence[Path], stream: BinaryIO, archive_type: ArchiveType, *, compresslevel: Optional[int] = None
    ) -> None: ...
    @classmethod
    def _compress_gz_to_stream(
        cls, sources: Sequence[Path], stream: BinaryIO, *, compresslevel: Optional[int] = None
    ) -> None: ...
    @classmethod
    def _extract_zip_from_zipfile(cls, zf: zipfile.ZipFile, dest_root: Path, *, overwrite: bool) -> None: ...
    @classmethod
    def _extract_tar_from_tarfile(cls, tf: tarfile.TarFile, dest_root: Path, *, overwrite: bool) -> None: ...
    @classmethod
    def _extract_gz_from_path(cls, archive: Path, dest_root: Path, *, overwrite: bool) -> None: ...
    @classmethod
    def _extract_gz_from_stream(cls, stream: BinaryIO, dest_root: Path, gz_member_name: str, *, overwrite: bool) -> None: ...
    @classmethod
    def _verify_zip(cls, archive: Path) -> bool: ...
    @classmethod
    def _verify_tar(cls, archive: Path) -> bool: ...
    @classmethod
    def _verify_gz(cls, archive: Path) -> bool: ...
    @classmethod
    def _copy_stream(cls, src: BinaryIO, dst: BinaryIO, chunk_size: Optional[int] = None) -> None: ...
    @staticmethod
    def _ensure_within_root(root: Path, target: Path) -> None: ...
    @staticmethod
    def _make_arcname(path: Path, base_dir: Optional[Path]) -> Path: ...
    @classmethod
    def _add_sources_to_zipfile(cls, zf: zipfile.ZipFile, sources: Sequence[Path], base_dir: Optional[Path]) -> None: ...
    @classmethod
    def _add_sources_to_tarfile(cls, tf: tarfile.TarFile, sources: Sequence[Path], base_dir: Optional[Path]) -> None: ...
