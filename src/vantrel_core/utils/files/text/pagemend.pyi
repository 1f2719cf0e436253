from pathlib import Path
from typing import Callable, List, Optional, Union

from .sniffkin import BizFileKind as BizFileKind
from .sniffkin import detect_file_type as detect_file_type

_HAS_CHARSET_NORMALIZER: bool
# Bound only when charset_normalizer could be imported.
from_bytes: Callable[..., object]

def _detect_encoding(file_path: Union[str, Path]) -> str: ...
def _is_unstructured_text_file(file_path: Union[str, Path]) -> tuple[bool, str]: ...
def merge_text_files(
    source_files: List[Union[str, Path]],
    output_file: Union[str, Path],
    separator: str = "\n",
    encoding: str = "utf-8",
    overwrite: bool = False,
) -> Path: ...
def split_text_file(
    source_file: Union[str, Path],
    marker: str,
    output_dir: Optional[Union[str, Path]] = None,
    output_prefix: str = "part",
    keep_marker: bool = True,
    strict: bool = False,
    encoding: Optional[str] = None,
) -> List[Path]: ...
