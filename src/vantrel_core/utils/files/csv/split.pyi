import csv as csv
from pathlib import Path
from typing import List, Optional, Sequence, TextIO, Union

ColumnSelector = Union[str, int]
_DEFAULT_INPUT_ENCODING: Optional[str]
_ENCODING_SAMPLE_SIZE: int

def _increase_csv_field_limit() -> None: ...
def _ensure_output_dir(output_dir: Union[str, Path]) -> Path: ...
def _build_part_filename(input_path: Path, output_dir: Path, part_index: int, suffix: str = "part") -> Path: ...
def _open_output_csv(file_path: Path, encoding: str) -> TextIO: ...
def _detect_csv_encoding(file_path: Path) -> str: ...
def _open_input_csv(file_path: Path, encoding: Optional[str]) -> TextIO: ...
def _resolve_selected_column_indexes(header: Sequence[str], selected_columns: Sequence[ColumnSelector]) -> List[int]: ...
def split_by_rows(
    input_csv: Union[str, Path],
    output_dir: Union[str, Path],
    rows_per_file: int,
    *,
    input_encoding: Optional[str] = None,
    output_encoding: str = "utf-8",
    delimiter: str = ",",
    include_header: bool = True,
) -> List[Path]: ...
def split_by_columns(
    input_csv: Union[str, Path],
    output_dir: Union[str, Path],
    selected_columns: Sequence[ColumnSelector],
    *,
    rows_per_file: Optional[int] = None,
    input_encoding: Optional[str] = None,
    output_encoding: str = "utf-8",
    delimiter: str = ",",
    include_header: bool = True,
) -> List[Path]: ...

class _CsvLineEncoder:
    _buffer: object
    _writer: object
    def __init__(self, delimiter: str = ",") -> None: ...
    def encode_row(self, row: Sequence[str]) -> str: ...

def split_by_size(
    input_csv: Union[str, Path],
    output_dir: Union[str, Path],
    max_size_mb: int,
    *,
    input_encoding: Optional[str] = None,
    output_encoding: str = "utf-8",
    delimiter: str = ",",
    include_header: bool = True,
) -> List[Path]: ...
