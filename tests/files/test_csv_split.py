"""Tests of the CSV splitter: frame helpers, the three split modes, failures
part-way, and the byte route against the interpreter route.

The splitter runs its row loop on bytes when the stock frame functions and
csv module are in place and the codecs allow it; replacing
``_open_input_csv`` with a wrapper of the original forces the route through
the interpreter's csv module.  Behaviour tests run on both routes (the
``route`` fixture); the differential tests at the end compare the routes on
generated input, errors included.
"""

from __future__ import annotations

import codecs
import csv
import inspect
import subprocess
import sys
import types
import typing
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vantrel_core.utils.files.csv import split

ORIGINAL_OPEN_INPUT = split._open_input_csv

# Files opened through the interpreter's io.open (the byte route opens its
# files below the interpreter and never shows up here).
_OPENED: list[tuple[str, str]] = []


def _audit(event, args):
    if event == "open" and isinstance(args[0], str) and args[0].endswith(".csv"):
        _OPENED.append((args[0], args[1]))


sys.addaudithook(_audit)


@pytest.fixture(params=["bytes", "interp"])
def route(request, monkeypatch):
    if request.param == "interp":
        monkeypatch.setattr(split, "_open_input_csv", lambda file_path, encoding: ORIGINAL_OPEN_INPUT(file_path, encoding))
    return request.param


@pytest.fixture
def no_charset_normalizer(monkeypatch):
    monkeypatch.setitem(sys.modules, "charset_normalizer", None)


def write(path: Path, data: bytes | str) -> Path:
    path.write_bytes(data.encode() if isinstance(data, str) else data)
    return path


def contents(paths):
    return [p.read_bytes() for p in paths]


def names(paths):
    return [p.name for p in paths]


# ---------------------------------------------------------------------------
# module frame
# ---------------------------------------------------------------------------


def test_module_names_in_definition_order():
    defined = [n for n in vars(split) if n.startswith(("_", "split_")) and callable(getattr(split, n))]
    defined = [n for n in defined if not n.startswith("__")]
    assert defined == [
        "_increase_csv_field_limit",
        "_ensure_output_dir",
        "_build_part_filename",
        "_open_output_csv",
        "_detect_csv_encoding",
        "_open_input_csv",
        "_resolve_selected_column_indexes",
        "split_by_rows",
        "split_by_columns",
        "_CsvLineEncoder",
        "split_by_size",
    ]
    assert split.ColumnSelector == typing.Union[str, int]
    assert split._DEFAULT_INPUT_ENCODING is None
    assert split._ENCODING_SAMPLE_SIZE == 1048576
    assert split.__annotations__ == {"_DEFAULT_INPUT_ENCODING": typing.Optional[str]}
    assert split.csv is csv and split.Path is Path


@pytest.mark.parametrize(
    "fn, text",
    [
        (
            split.split_by_rows,
            "(input_csv: Union[str, pathlib.Path], output_dir: Union[str, pathlib.Path], rows_per_file: int, *, "
            "input_encoding: Optional[str] = None, output_encoding: str = 'utf-8', delimiter: str = ',', "
            "include_header: bool = True) -> List[pathlib.Path]",
        ),
        (
            split.split_by_columns,
            "(input_csv: Union[str, pathlib.Path], output_dir: Union[str, pathlib.Path], "
            "selected_columns: Sequence[Union[str, int]], *, rows_per_file: Optional[int] = None, "
            "input_encoding: Optional[str] = None, output_encoding: str = 'utf-8', delimiter: str = ',', "
            "include_header: bool = True) -> List[pathlib.Path]",
        ),
        (
            split.split_by_size,
            "(input_csv: Union[str, pathlib.Path], output_dir: Union[str, pathlib.Path], max_size_mb: int, *, "
            "input_encoding: Optional[str] = None, output_encoding: str = 'utf-8', delimiter: str = ',', "
            "include_header: bool = True) -> List[pathlib.Path]",
        ),
        (split._increase_csv_field_limit, "() -> None"),
        (split._ensure_output_dir, "(output_dir: Union[str, pathlib.Path]) -> pathlib.Path"),
        (
            split._build_part_filename,
            "(input_path: pathlib.Path, output_dir: pathlib.Path, part_index: int, suffix: str = 'part') -> pathlib.Path",
        ),
        (split._open_output_csv, "(file_path: pathlib.Path, encoding: str) -> <class 'TextIO'>"),
        (split._detect_csv_encoding, "(file_path: pathlib.Path) -> str"),
        (split._open_input_csv, "(file_path: pathlib.Path, encoding: Optional[str]) -> <class 'TextIO'>"),
        (
            split._resolve_selected_column_indexes,
            "(header: Sequence[str], selected_columns: Sequence[Union[str, int]]) -> List[int]",
        ),
        (split._CsvLineEncoder, "(delimiter: str = ',')"),
        (split._CsvLineEncoder.encode_row, "(self, row: Sequence[str]) -> str"),
    ],
)
def test_signatures(fn, text):
    # typing renders a class by its defining module, which differs between
    # interpreter versions (pathlib.Path lives in pathlib._local on 3.13).
    text = text.replace("pathlib.Path", f"{Path.__module__}.{Path.__qualname__}")
    assert str(inspect.signature(fn)) == text


def test_default_encoding_is_bound_at_load(tmp_path, monkeypatch):
    src = write(tmp_path / "in.csv", "h\n\xe9\n".encode("latin-1"))
    monkeypatch.setattr(split, "_DEFAULT_INPUT_ENCODING", "latin-1")
    # still detected: the default was taken when the module loaded
    out = split.split_by_rows(src, tmp_path / "out", 5)
    assert contents(out) == ["h\r\n\xe9\r\n".encode()]


@pytest.mark.parametrize("fn, third", [(split.split_by_rows, 1), (split.split_by_columns, [0]), (split.split_by_size, 1)])
def test_options_are_keyword_only(tmp_path, fn, third):
    with pytest.raises(TypeError, match="positional argument"):
        fn(tmp_path / "in.csv", tmp_path / "out", third, "utf-8")
    assert not (tmp_path / "out").exists()


def test_import_has_no_side_effects():
    code = (
        "import csv, sys\n"
        "before = csv.field_size_limit()\n"
        "from vantrel_core.utils.files.csv import split\n"
        "assert csv.field_size_limit() == before\n"
        "assert 'charset_normalizer' not in sys.modules\n"
        "assert not hasattr(split, 'from_bytes')\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, cwd="/")


# ---------------------------------------------------------------------------
# frame helpers
# ---------------------------------------------------------------------------


def test_field_limit_is_raised_to_the_largest_accepted_value(monkeypatch):
    calls = []

    def field_size_limit(n):
        calls.append(n)
        if n > 2147483647:
            raise OverflowError("Python int too large to convert to C long")
        return 131072

    monkeypatch.setattr(split, "csv", types.SimpleNamespace(field_size_limit=field_size_limit))
    assert split._increase_csv_field_limit() is None
    assert len(calls) == 11 and calls[0] == 9223372036854775807 and calls[-1] == 922337203


def test_field_limit_lets_other_errors_through(monkeypatch):
    def field_size_limit(n):
        raise ValueError("nope")

    monkeypatch.setattr(split, "csv", types.SimpleNamespace(field_size_limit=field_size_limit))
    with pytest.raises(ValueError, match="nope"):
        split._increase_csv_field_limit()


def test_field_limit_on_this_host():
    split._increase_csv_field_limit()
    assert csv.field_size_limit() == 9223372036854775807


@pytest.mark.parametrize(
    "name, index, suffix, expected",
    [
        ("large.csv", 1, "part", "large_part_0001.csv"),
        ("large.csv", 12345, "part", "large_part_12345.csv"),
        ("report.txt", 1, "part", "report_part_0001.csv"),
        ("archive.tar.csv", 1, "part", "archive.tar_part_0001.csv"),
        ("noext", 7, "columns", "noext_columns_0007.csv"),
        ("data.csv", 42, "size", "data_size_0042.csv"),
    ],
)
def test_build_part_filename(tmp_path, name, index, suffix, expected):
    out = split._build_part_filename(Path("some/dir") / name, tmp_path, index, suffix=suffix)
    assert out == tmp_path / expected
    assert not out.exists()


def test_build_part_filename_default_suffix():
    assert split._build_part_filename(Path("x.csv"), Path("o"), 3) == Path("o/x_part_0003.csv")


def test_ensure_output_dir(tmp_path):
    target = tmp_path / "a" / "b"
    assert split._ensure_output_dir(str(target)) == target and target.is_dir()
    assert split._ensure_output_dir(target) == target
    write(tmp_path / "f", b"")
    with pytest.raises(FileExistsError):
        split._ensure_output_dir(tmp_path / "f")


def test_open_output_csv_truncates_and_keeps_line_ends(tmp_path):
    p = write(tmp_path / "p.csv", b"old content")
    with split._open_output_csv(p, "utf-8") as f:
        f.write("a\r\nb\n")
    assert p.read_bytes() == b"a\r\nb\n"


# ---------------------------------------------------------------------------
# encoding detection
# ---------------------------------------------------------------------------

CUT_UTF8 = "ab中".encode()  # 5 bytes: a sample of 4 ends inside 中


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"", "utf-8-sig"),
        (b"id,name\n1,x\n", "utf-8-sig"),
        ("名字,值\n".encode(), "utf-8-sig"),
        (b"\xef\xbb\xbfid\n", "utf-8-sig"),
        (b"\xff\xfei\x00d\x00", "utf-16"),
        (b"\xfe\xff\x00i\x00d", "utf-16"),
        ("名字,值\n".encode("gbk"), "gb18030"),
        (b"caf\xe9\n", "cp1252"),
    ],
)
def test_detect_encoding(tmp_path, data, expected):
    assert split._detect_csv_encoding(write(tmp_path / "in.csv", data)) == expected


def test_detect_undecodable_sample_without_package(tmp_path, no_charset_normalizer):
    assert split._detect_csv_encoding(write(tmp_path / "in.csv", b"\x81 x")) == "latin-1"


@pytest.mark.parametrize("answer, expected", [("koi8_r", "koi8_r"), ("", "latin-1"), (None, "latin-1")])
def test_detect_undecodable_sample_asks_the_package(tmp_path, monkeypatch, answer, expected):
    seen = []

    class Best:
        encoding = answer

    def from_bytes(sample):
        seen.append(sample)
        return types.SimpleNamespace(best=lambda: None if answer is None else Best())

    monkeypatch.setitem(sys.modules, "charset_normalizer", types.SimpleNamespace(from_bytes=from_bytes))
    assert split._detect_csv_encoding(write(tmp_path / "in.csv", b"\x81 x")) == expected
    assert seen == [b"\x81 x"]


def test_detect_package_failure_falls_back(tmp_path, monkeypatch):
    def from_bytes(sample):
        raise RuntimeError("broken")

    monkeypatch.setitem(sys.modules, "charset_normalizer", types.SimpleNamespace(from_bytes=from_bytes))
    assert split._detect_csv_encoding(write(tmp_path / "in.csv", b"\x81 x")) == "latin-1"


def test_detect_reads_the_sample_size_at_call_time(tmp_path, monkeypatch):
    src = write(tmp_path / "in.csv", b"abcd\xff")
    assert split._detect_csv_encoding(src) == "cp1252"
    monkeypatch.setattr(split, "_ENCODING_SAMPLE_SIZE", 4)
    assert split._detect_csv_encoding(src) == "utf-8-sig"


@pytest.mark.parametrize(
    "data, size, expected",
    [
        # a longer file whose sample ends inside a character stays UTF-8
        (CUT_UTF8, 4, "utf-8-sig"),
        (CUT_UTF8 + b"more", 4, "utf-8-sig"),
        # ... but a file that ends inside a character is not UTF-8
        (CUT_UTF8[:4], 4, "gb18030"),
        # an invalid byte inside the sample still rules UTF-8 out
        (b"a\xff\xe4\xb8", 4, "cp1252"),
    ],
)
def test_detect_sample_cut_inside_a_character(tmp_path, monkeypatch, data, size, expected):
    monkeypatch.setattr(split, "_ENCODING_SAMPLE_SIZE", size)
    assert split._detect_csv_encoding(write(tmp_path / "in.csv", data)) == expected


def test_detected_utf8_file_longer_than_the_sample_splits_intact(tmp_path, monkeypatch, route):
    monkeypatch.setattr(split, "_ENCODING_SAMPLE_SIZE", 8)
    src = write(tmp_path / "in.csv", "h\n中文字\n".encode())  # byte 8 falls inside 字
    assert contents(split.split_by_rows(src, tmp_path / "out", 5)) == ["h\r\n中文字\r\n".encode()]


def test_detect_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        split._detect_csv_encoding(tmp_path / "missing.csv")


@pytest.mark.parametrize(
    "encoding, first", [("utf-8", "\ufeffid"), ("utf-8-sig", "id"), (None, "id")]
)
def test_open_input_keeps_or_drops_the_mark(tmp_path, encoding, first):
    src = write(tmp_path / "in.csv", b"\xef\xbb\xbfid,x\r\n")
    with split._open_input_csv(src, encoding) as f:
        assert f.read() == first + ",x\r\n"


def test_open_input_does_not_detect_a_given_encoding(tmp_path, monkeypatch):
    monkeypatch.setattr(split, "_detect_csv_encoding", lambda p: pytest.fail("detected"))
    with split._open_input_csv(write(tmp_path / "in.csv", b"x"), "latin-1") as f:
        assert f.encoding == "latin-1"


# ---------------------------------------------------------------------------
# column selectors
# ---------------------------------------------------------------------------

HEADER = ["id", "name", "score", "id"]


@pytest.mark.parametrize(
    "header, selected, expected",
    [
        (HEADER, ["score", 0], [2, 0]),
        (HEADER, ["name", "name"], [1, 1]),
        (HEADER, ["id"], [3]),  # the last column of a repeated name
        (HEADER, [True, False], [1, 0]),
        (HEADER, (3,), [3]),
        (["i", "x", "d"], "id", [0, 2]),  # a text is walked character by character
        (HEADER, iter([1, "score"]), [1, 2]),
    ],
)
def test_resolve_columns(header, selected, expected):
    assert split._resolve_selected_column_indexes(header, selected) == expected


@pytest.mark.parametrize(
    "selected, error, message",
    [
        ([], ValueError, "selected_columns 不能为空"),
        (None, ValueError, "selected_columns 不能为空"),
        ([4], IndexError, "列索引越界: 4, 当前 CSV 总列数为 4"),
        ([-1], IndexError, "列索引越界: -1, 当前 CSV 总列数为 4"),
        (["nope"], KeyError, "列名不存在: nope. 当前表头为: ['id', 'name', 'score', 'id']"),
        (["ID"], KeyError, "列名不存在: ID. 当前表头为: ['id', 'name', 'score', 'id']"),
        ([2.5], TypeError, "不支持的列选择器类型: <class 'float'>，只能是 str 或 int"),
        ([0, None], TypeError, "不支持的列选择器类型: <class 'NoneType'>，只能是 str 或 int"),
    ],
)
def test_resolve_columns_errors(selected, error, message):
    with pytest.raises(error) as info:
        split._resolve_selected_column_indexes(HEADER, selected)
    assert info.value.args == (message,)


# ---------------------------------------------------------------------------
# split_by_rows
# ---------------------------------------------------------------------------


def rows_file(tmp_path, n, header="h1,h2"):
    lines = [header] + [f"r{i},{i}" for i in range(1, n + 1)]
    return write(tmp_path / "data.csv", "\n".join(lines) + "\n")


@pytest.mark.parametrize("n, per, sizes", [(10, 3, [3, 3, 3, 1]), (6, 3, [3, 3]), (1, 5, [1]), (5, 1, [1] * 5)])
def test_rows_counts(tmp_path, route, n, per, sizes):
    out = split.split_by_rows(rows_file(tmp_path, n), tmp_path / "out", per)
    assert names(out) == [f"data_part_{i:04d}.csv" for i in range(1, len(sizes) + 1)]
    expected, k = [], 1
    for size in sizes:
        expected.append(b"h1,h2\r\n" + b"".join(f"r{i},{i}\r\n".encode() for i in range(k, k + size)))
        k += size
    assert contents(out) == expected


def test_rows_without_header(tmp_path, route):
    out = split.split_by_rows(rows_file(tmp_path, 3), tmp_path / "out", 2, include_header=0)
    assert contents(out) == [b"r1,1\r\nr2,2\r\n", b"r3,3\r\n"]


@pytest.mark.parametrize("data", [b"", b"h1,h2\n", b"h1,h2"])
def test_rows_no_data_rows(tmp_path, route, data):
    out_dir = tmp_path / "o" / "deep"
    assert split.split_by_rows(write(tmp_path / "in.csv", data), out_dir, 2) == []
    assert out_dir.is_dir() and list(out_dir.iterdir()) == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s, o: split.split_by_rows(s, o, 0), "rows_per_file must more than 0"),
        (lambda s, o: split.split_by_rows(s, o, -1), "rows_per_file must more than 0"),
        (lambda s, o: split.split_by_columns(s, o, [0], rows_per_file=0), "rows_per_file must be None or a positive integer."),
        (lambda s, o: split.split_by_columns(s, o, [0], rows_per_file=-2.5), "rows_per_file must be None or a positive integer."),
        (lambda s, o: split.split_by_size(s, o, 0), "max_size_mb 必须大于 0"),
        (lambda s, o: split.split_by_size(s, o, -0.5), "max_size_mb 必须大于 0"),
    ],
)
def test_bad_limits_touch_nothing(tmp_path, monkeypatch, call, message):
    monkeypatch.setattr(split, "_increase_csv_field_limit", lambda: pytest.fail("limit raised"))
    with pytest.raises(ValueError) as info:
        call(tmp_path / "missing.csv", tmp_path / "out")
    assert info.value.args == (message,)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "call",
    [
        lambda s, o: split.split_by_rows(s, o, None),
        lambda s, o: split.split_by_rows(s, o, "3"),
        lambda s, o: split.split_by_columns(s, o, [0], rows_per_file="3"),
        lambda s, o: split.split_by_size(s, o, None),
    ],
)
def test_uncomparable_limits(tmp_path, call):
    with pytest.raises(TypeError):
        call(tmp_path / "missing.csv", tmp_path / "out")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "call",
    [
        lambda s, o: split.split_by_rows(s, o, 1),
        lambda s, o: split.split_by_columns(s, o, [0]),
        lambda s, o: split.split_by_size(s, o, 1),
        lambda s, o: split.split_by_rows(s, o, 1, input_encoding="utf-8"),
        lambda s, o: split.split_by_rows(s, o, 1, input_encoding="no-such-codec"),
    ],
)
def test_missing_input_after_folder(tmp_path, route, call):
    with pytest.raises(FileNotFoundError) as info:
        call(tmp_path / "missing.csv", tmp_path / "out")
    assert info.value.filename == str(tmp_path / "missing.csv")
    assert (tmp_path / "out").is_dir()


@pytest.mark.parametrize(
    "data, expected",
    [
        # blank lines are rows without fields
        (b"h\n\nx\n\n", b"h\r\n\r\nx\r\n\r\n"),
        # line ends become \r\n; a lone \r ends a line too
        (b"h\ra\r\nb\nc", b"h\r\na\r\nb\r\nc\r\n"),
        # quoted without need comes out bare; needed quoting is kept
        (b'h\n"plain","a,b","q""q","l\r\nl"\n', b'h\r\nplain,"a,b","q""q","l\r\nl"\r\n'),
        # a quote inside an unquoted field, text after a closing quote
        (b'h\nab"c,"x"y"z"\n', b'h\r\n"ab""c","xy""z"""\r\n'),
        # a quoted empty field alone, an empty field among others
        (b'h\n""\n,\n""\n', b'h\r\n""\r\n,\r\n""\r\n'),
        # an unterminated quote runs to the end
        (b'h\n"open,\nstill\n', b'h\r\n"open,\nstill\n"\r\n'),
        # rows keep their own field counts; NUL is an ordinary character
        (b"a,b,c\n1\n1,2,3,4\nx\x00y\n", b"a,b,c\r\n1\r\n1,2,3,4\r\nx\x00y\r\n"),
    ],
)
def test_rows_reserialised(tmp_path, route, data, expected):
    out = split.split_by_rows(write(tmp_path / "in.csv", data), tmp_path / "out", 100)
    assert contents(out) == [expected]


def test_rows_blank_first_line_is_the_header(tmp_path, route):
    out = split.split_by_rows(write(tmp_path / "in.csv", b"\na\nb\n"), tmp_path / "out", 1)
    assert contents(out) == [b"\r\na\r\n", b"\r\nb\r\n"]


def test_rows_delimiter(tmp_path, route):
    src = write(tmp_path / "in.csv", b"a;b\n1,5;x\n")
    out = split.split_by_rows(src, tmp_path / "out", 5, delimiter=";")
    assert contents(out) == [b"a;b\r\n1,5;x\r\n"]
    out = split.split_by_rows(src, tmp_path / "out2", 5, delimiter="\t")
    assert contents(out) == [b"a;b\r\n1,5;x\r\n"]
    out = split.split_by_rows(src, tmp_path / "out3", 5, delimiter=",")
    assert contents(out) == [b"a;b\r\n1,5;x\r\n"]


def test_rows_field_beyond_default_limit(tmp_path, route):
    big = "x" * 200_000
    src = write(tmp_path / "in.csv", f'h\n"{big}"\n')
    assert contents(split.split_by_rows(src, tmp_path / "out", 5)) == [f"h\r\n{big}\r\n".encode()]


def test_rows_overwrite_parts_and_leave_others(tmp_path, route):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    write(out_dir / "data_part_0001.csv", b"stale and long content")
    write(out_dir / "data_part_0009.csv", b"older run")
    out = split.split_by_rows(rows_file(tmp_path, 2), out_dir, 5)
    assert contents(out) == [b"h1,h2\r\nr1,1\r\nr2,2\r\n"]
    assert (out_dir / "data_part_0009.csv").read_bytes() == b"older run"


def test_rows_relative_paths(tmp_path, route, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rows_file(tmp_path, 2)
    out = split.split_by_rows("data.csv", "rel/out", 1)
    assert out == [Path("rel/out/data_part_0001.csv"), Path("rel/out/data_part_0002.csv")]


@pytest.mark.parametrize("per, sizes", [(2.5, [3, 1]), (True, [1, 1, 1, 1]), (10**30, [4]), (float("inf"), [4])])
def test_rows_per_file_other_numbers(tmp_path, route, per, sizes):
    out = split.split_by_rows(rows_file(tmp_path, 4), tmp_path / "out", per, include_header=False)
    assert [p.read_bytes().count(b"\r\n") for p in out] == sizes


@pytest.mark.parametrize(
    "data, encoding, expected",
    [
        (b"\xef\xbb\xbfid\n1\n", None, b"id\r\n1\r\n"),
        (b"\xef\xbb\xbfid\n1\n", "utf-8", b"\xef\xbb\xbfid\r\n1\r\n"),
        (b"\xef\xbb\xbfid\n1\n", "utf-8-sig", b"id\r\n1\r\n"),
        ("名\n值\n".encode("gbk"), None, "名\r\n值\r\n".encode()),
        ("é\nü\n".encode("latin-1"), "latin-1", "é\r\nü\r\n".encode()),
        (b"ab\nc\n", "ascii", b"ab\r\nc\r\n"),
    ],
)
def test_rows_input_encodings(tmp_path, route, data, encoding, expected):
    out = split.split_by_rows(write(tmp_path / "in.csv", data), tmp_path / "out", 5, input_encoding=encoding)
    assert contents(out) == [expected]


def test_rows_output_encoding(tmp_path, route):
    src = write(tmp_path / "in.csv", "名,v\n值,1\n".encode())
    out = split.split_by_rows(src, tmp_path / "out", 5, output_encoding="gbk")
    assert contents(out) == ["名,v\r\n值,1\r\n".encode("gbk")]
    with pytest.raises(UnicodeEncodeError):
        split.split_by_rows(src, tmp_path / "out2", 5, output_encoding="ascii")
    with pytest.raises(LookupError):
        split.split_by_rows(src, tmp_path / "out3", 5, output_encoding="no-such-codec")


# ---------------------------------------------------------------------------
# split_by_columns
# ---------------------------------------------------------------------------

COLS = b"id,name,score\n1,ann,9\n2,bob,7\n3,cy,8\n4,di,6\n5,ed,5\n"


@pytest.mark.parametrize(
    "selected, kwargs, expected",
    [
        (["score", 0], {}, [b"score,id\r\n9,1\r\n7,2\r\n8,3\r\n6,4\r\n5,5\r\n"]),
        ([1, 1], {"rows_per_file": 2}, [b"name,name\r\nann,ann\r\nbob,bob\r\n", b"name,name\r\ncy,cy\r\ndi,di\r\n",
                                         b"name,name\r\ned,ed\r\n"]),
        (["id"], {"rows_per_file": 5, "include_header": False}, [b"1\r\n2\r\n3\r\n4\r\n5\r\n"]),
        (["name"], {"rows_per_file": 2.5}, [b"name\r\nann\r\nbob\r\ncy\r\n", b"name\r\ndi\r\ned\r\n"]),
    ],
)
def test_columns(tmp_path, route, selected, kwargs, expected):
    out = split.split_by_columns(write(tmp_path / "scores.csv", COLS), tmp_path / "out", selected, **kwargs)
    assert names(out) == [f"scores_columns_{i:04d}.csv" for i in range(1, len(expected) + 1)]
    assert contents(out) == expected


def test_columns_four_rows_two_per_part(tmp_path, route):
    src = write(tmp_path / "in.csv", b"a\n1\n2\n3\n4\n")
    assert len(split.split_by_columns(src, tmp_path / "out", [0], rows_per_file=2)) == 2


def test_columns_short_long_and_blank_rows(tmp_path, route):
    src = write(tmp_path / "in.csv", b'a,b,c\n1\n\n1,2,3,4\n"x,y",,"q"""\n')
    out = split.split_by_columns(src, tmp_path / "out", [2, 0])
    assert contents(out) == [b'c,a\r\n,1\r\n,\r\n3,1\r\n"q""","x,y"\r\n']
    out = split.split_by_columns(src, tmp_path / "out1", ["b"])
    assert contents(out) == [b'b\r\n""\r\n""\r\n2\r\n""\r\n']


def test_columns_selector_errors_after_header(tmp_path, route):
    src = write(tmp_path / "in.csv", b"id,name\n1,x\n")
    with pytest.raises(KeyError) as info:
        split.split_by_columns(src, tmp_path / "out", ["nope"])
    assert info.value.args == ("列名不存在: nope. 当前表头为: ['id', 'name']",)
    assert list((tmp_path / "out").iterdir()) == []


@pytest.mark.parametrize("data", [b"", b"id,name\n"])
def test_columns_no_data_rows(tmp_path, route, data):
    src = write(tmp_path / "in.csv", data)
    if data:
        with pytest.raises(IndexError):
            split.split_by_columns(src, tmp_path / "out", [5])
    else:
        assert split.split_by_columns(src, tmp_path / "out", []) == []
    assert split.split_by_columns(src, tmp_path / "out", [0]) == []
    assert list((tmp_path / "out").iterdir()) == []


@pytest.mark.parametrize("encoding, ok", [("utf-8", False), (None, True)])
def test_columns_marked_header(tmp_path, route, encoding, ok):
    src = write(tmp_path / "in.csv", b"\xef\xbb\xbfid,x\n1,2\n")
    if ok:
        assert contents(split.split_by_columns(src, tmp_path / "out", ["id"], input_encoding=encoding)) == [b"id\r\n1\r\n"]
    else:
        with pytest.raises(KeyError):
            split.split_by_columns(src, tmp_path / "out", ["id"], input_encoding=encoding)


@pytest.mark.parametrize(
    "resolved, expected",
    [
        ([-1], [b'c\r\nz\r\n""\r\n']),  # Python indexing of the padded row
        ((0, 2), [b"a,c\r\nx,z\r\n,\r\n"]),
    ],
)
def test_columns_replaced_resolver(tmp_path, route, monkeypatch, resolved, expected):
    monkeypatch.setattr(split, "_resolve_selected_column_indexes", lambda header, selected: resolved)
    src = write(tmp_path / "in.csv", b"a,b,c\nx,y,z\n\n")
    assert contents(split.split_by_columns(src, tmp_path / "out", ["ignored"])) == expected


# ---------------------------------------------------------------------------
# split_by_size
# ---------------------------------------------------------------------------

# A 10-byte header line and rows of 12, 8 and 9 bytes, as written.
SIZED = b"header,1\n" + b"r1,aaaaaaa\n" + b"r2,bbb\n" + b"r3,cccc\n"
T30 = 30 / 1048576


def test_size_exact_target(tmp_path, route):
    out = split.split_by_size(write(tmp_path / "in.csv", SIZED), tmp_path / "out", T30)
    assert names(out) == ["in_size_0001.csv", "in_size_0002.csv"]
    assert contents(out) == [b"header,1\r\nr1,aaaaaaa\r\nr2,bbb\r\n", b"header,1\r\nr3,cccc\r\n"]


def test_size_large_rows_sit_alone(tmp_path, route):
    big = "x" * 40
    src = write(tmp_path / "in.csv", f"h\na\n{big}\nb\nc\n")
    out = split.split_by_size(src, tmp_path / "out", 12 / 1048576)
    assert contents(out) == [b"h\r\na\r\n", f"h\r\n{big}\r\n".encode(), b"h\r\nb\r\nc\r\n"]


def test_size_header_only_and_empty(tmp_path, route):
    src = write(tmp_path / "in.csv", b"a,b\n")
    assert contents(split.split_by_size(src, tmp_path / "out", 1)) == [b"a,b\r\n"]
    assert contents(split.split_by_size(src, tmp_path / "out2", 1, include_header=False)) == [b""]
    empty = write(tmp_path / "empty.csv", b"")
    assert split.split_by_size(empty, tmp_path / "out3", 1) == []
    assert (tmp_path / "out3").is_dir()


def test_size_without_header_honours_the_target(tmp_path, route):
    # Each row is 10 bytes; the header (12 bytes) is not written.
    rows = b"".join(f"row{i:05d}\n".encode() for i in range(7))
    src = write(tmp_path / "in.csv", b"the,header\n" + rows)
    out = split.split_by_size(src, tmp_path / "out", 25 / 1048576, include_header=False)
    assert [p.stat().st_size for p in out] == [20, 20, 20, 10]
    # a row larger than the target still goes whole into its own part
    out = split.split_by_size(src, tmp_path / "out2", 5 / 1048576, include_header=False)
    assert [p.stat().st_size for p in out] == [10] * 7


def test_size_counts_bytes_of_the_output_codec(tmp_path, route):
    # "h" + 3 rows of two Chinese characters: 6+2 bytes in UTF-8, 4+2 in GBK
    src = write(tmp_path / "in.csv", "h\n中文\n中文\n中文\n".encode())
    out = split.split_by_size(src, tmp_path / "u", 19 / 1048576)
    assert [p.read_bytes().count(b"\r\n") for p in out] == [3, 2]
    out = split.split_by_size(src, tmp_path / "g", 15 / 1048576, output_encoding="gbk")
    assert [p.read_bytes().count(b"\r\n") for p in out] == [3, 2]


@pytest.mark.parametrize("mb", [0.5, 1, 2**70, float("inf"), float("nan")])
def test_size_number_types(tmp_path, route, mb):
    rows = b"h\n" + b"x" * 1000 + b"\n"
    src = write(tmp_path / "in.csv", rows * 1)
    assert len(split.split_by_size(src, tmp_path / "out", mb)) == 1


def test_size_half_mebibyte(tmp_path, route):
    row = b"y" * 1022 + b"\n"  # 1024 bytes written
    src = write(tmp_path / "in.csv", b"h\n" + row * 1024)
    out = split.split_by_size(src, tmp_path / "out", 0.5, include_header=False)
    assert [p.stat().st_size for p in out] == [524288, 524288]


def test_size_blank_and_quoted_rows_counted_as_written(tmp_path, route):
    src = write(tmp_path / "in.csv", b'h\n\n"a,b"\n"q""q"\n')
    out = split.split_by_size(src, tmp_path / "out", 1)
    assert contents(out) == [b'h\r\n\r\n"a,b"\r\n"q""q"\r\n']


def test_line_encoder():
    enc = split._CsvLineEncoder(delimiter=";")
    assert enc.encode_row(["a;b", 'q"', "x"]) == '"a;b";"q""";x\r\n'
    assert enc.encode_row([]) == "\r\n"
    assert enc._buffer.getvalue() == "\r\n"
    assert split._CsvLineEncoder().encode_row(["1", "2"]) == "1,2\r\n"
    assert type(enc).__bases__ == (object,) and type(enc).__module__ == split.__name__


# ---------------------------------------------------------------------------
# failures part-way and the order of side effects
# ---------------------------------------------------------------------------


def test_decoding_error_keeps_what_was_written(tmp_path, route):
    good = b"".join(f"{i},v\n".encode() for i in range(3000))  # well past one decoding chunk
    src = write(tmp_path / "in.csv", b"h,v\n" + good + b"\xff,bad\n")
    with pytest.raises(UnicodeDecodeError):
        split.split_by_rows(src, tmp_path / "out", 1000, input_encoding="utf-8")
    parts = sorted((tmp_path / "out").iterdir())
    assert len(parts) == 3
    assert all(p.read_bytes().startswith(b"h,v\r\n0,v\r\n" if i == 0 else b"h,v\r\n") for i, p in enumerate(parts))


def row_before_bad_bytes(at, row=b"x\r\r", bad=b"\xe4\xb8"):
    """A header, rows, and `row` ending at offset `at`, where `bad` begins."""
    head = b"h\nr0\nr1\n"
    return head + b"f" * (at - len(head) - len(row) - 1) + b"\n" + row + bad


ONE_ROW_PER_PART = {
    "rows": lambda src, out, **kw: split.split_by_rows(src, out, 1, **kw),
    "columns": lambda src, out, **kw: split.split_by_columns(src, out, [0], rows_per_file=1, **kw),
    "size": lambda src, out, **kw: split.split_by_size(src, out, 1 / 1048576, **kw),
}


# The text stream holds back only the last carriage return it decoded: the
# first of two is a line end, so the row before it is complete when the
# decoding error comes, and reaches its part.
@pytest.mark.parametrize(
    "data, kwargs",
    [
        (b"h\nx\r\r\xe4\xb8", {"input_encoding": "utf-8"}),
        (row_before_bad_bytes(8192), {"input_encoding": "utf-8"}),
        (row_before_bad_bytes(8192, bad=b"\xff\nz\n"), {"input_encoding": "utf-8"}),
        (row_before_bad_bytes(3 * 8192, row=b'"x"\r\r', bad=b"\xff"), {"input_encoding": "ascii"}),
        (row_before_bad_bytes(1048576 + 5 * 8192), {}),  # detected past the sample
    ],
    ids=["smallest", "chunk-edge", "chunk-edge-then-rows", "quoted-ascii", "detected"],
)
@pytest.mark.parametrize("mode", sorted(ONE_ROW_PER_PART))
def test_row_ended_by_cr_before_a_decoding_error_is_written(tmp_path, route, data, kwargs, mode):
    src = write(tmp_path / "in.csv", data)
    with pytest.raises(UnicodeDecodeError):
        ONE_ROW_PER_PART[mode](src, tmp_path / "out", **kwargs)
    parts = sorted((tmp_path / "out").iterdir())
    assert parts[-1].read_bytes() == b"h\r\nx\r\n"
    assert len(parts) == (1 if len(data) < 10 else 4)


def test_unencodable_row_in_size_mode_is_not_written(tmp_path, route):
    src = write(tmp_path / "in.csv", "h\nok\n名\n".encode())
    with pytest.raises(UnicodeEncodeError):
        split.split_by_size(src, tmp_path / "out", 1, output_encoding="ascii")
    assert (tmp_path / "out" / "in_size_0001.csv").read_bytes() == b"h\r\nok\r\n"


def test_unencodable_header_in_size_mode_creates_no_part(tmp_path, route):
    src = write(tmp_path / "in.csv", "名\nok\n".encode())
    with pytest.raises(UnicodeEncodeError):
        split.split_by_size(src, tmp_path / "out", 1, output_encoding="ascii")
    assert list((tmp_path / "out").iterdir()) == []


def test_part_that_cannot_be_created(tmp_path, route):
    out_dir = tmp_path / "out"
    (out_dir / "data_part_0002.csv").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        split.split_by_rows(rows_file(tmp_path, 3), out_dir, 2)
    assert (out_dir / "data_part_0001.csv").read_bytes() == b"h1,h2\r\nr1,1\r\nr2,2\r\n"


def test_output_folder_is_a_file(tmp_path, route):
    write(tmp_path / "out", b"")
    with pytest.raises(FileExistsError):
        split.split_by_rows(rows_file(tmp_path, 1), tmp_path / "out", 2)


def test_side_effect_order(tmp_path, monkeypatch, route):
    log = []
    orig = {n: getattr(split, n) for n in ("_increase_csv_field_limit", "_ensure_output_dir", "_build_part_filename",
                                            "_open_output_csv", "_detect_csv_encoding")}

    def spy(name):
        def f(*a, **k):
            log.append(name)
            return orig[name](*a, **k)

        return f

    for n in orig:
        monkeypatch.setattr(split, n, spy(n))
    src = rows_file(tmp_path, 3)
    split.split_by_rows(src, tmp_path / "out", 2)
    assert log == ["_increase_csv_field_limit", "_ensure_output_dir", "_detect_csv_encoding",
                   "_build_part_filename", "_open_output_csv", "_build_part_filename", "_open_output_csv"]
    log.clear()
    split.split_by_size(src, tmp_path / "out", 1)
    assert log == ["_increase_csv_field_limit", "_ensure_output_dir", "_detect_csv_encoding",
                   "_build_part_filename", "_open_output_csv"]


def test_parts_named_through_module_globals(tmp_path, monkeypatch, route):
    seen = []

    def build(input_path, output_dir, part_index, suffix="part"):
        seen.append((part_index, suffix))
        return output_dir / f"p{part_index}.csv"

    monkeypatch.setattr(split, "_build_part_filename", build)
    out = split.split_by_columns(rows_file(tmp_path, 3), tmp_path / "out", [0], rows_per_file=2)
    assert names(out) == ["p1.csv", "p2.csv"] and seen == [(1, "columns"), (2, "columns")]


def test_field_limit_is_raised_by_each_call(tmp_path, route):
    csv.field_size_limit(131072)
    try:
        split.split_by_rows(rows_file(tmp_path, 1), tmp_path / "out", 2)
        assert csv.field_size_limit() == 9223372036854775807
    finally:
        csv.field_size_limit(131072)


def test_lowered_field_limit_is_enforced(tmp_path, monkeypatch, route):
    monkeypatch.setattr(split, "_increase_csv_field_limit", lambda: None)
    csv.field_size_limit(10)
    try:
        src = write(tmp_path / "in.csv", b"h\n" + b"x" * 11 + b"\n")
        with pytest.raises(csv.Error, match="field larger than field limit"):
            split.split_by_rows(src, tmp_path / "out", 2)
    finally:
        csv.field_size_limit(131072)


@pytest.mark.parametrize("delimiter", ["", ";;", 1])
def test_bad_delimiter(tmp_path, route, delimiter):
    with pytest.raises(TypeError):
        split.split_by_rows(rows_file(tmp_path, 1), tmp_path / "out", 2, delimiter=delimiter)


def test_byte_route_is_taken_for_utf8(tmp_path):
    src = rows_file(tmp_path, 3)
    _OPENED.clear()
    split.split_by_rows(src, tmp_path / "out", 2)
    # only the detection's sample read went through io.open
    assert [mode for _, mode in _OPENED] == ["r"]
    _OPENED.clear()
    split.split_by_rows(src, tmp_path / "out", 2, output_encoding="utf-16")
    assert [mode for _, mode in _OPENED] == ["r", "r", "w", "w"]


# ---------------------------------------------------------------------------
# byte route against the interpreter route
# ---------------------------------------------------------------------------

TOKENS = [b"a", b"bc", "é".encode(), "中".encode(), b",", b";", b'"', b'""', b"\r", b"\n", b"\r\n", b" ", b"\x00", b"\t"]
BAD = [b"\xff", b"\xe4\xb8", b"\xed\xa0\x80", b"\xc3", b"\x80"]


def run_both(tmp_path, monkeypatch, data, call):
    """Results (part bytes or the error) of both routes on the same input."""
    tmp_path.mkdir(parents=True, exist_ok=True)
    src = write(tmp_path / "in.csv", data)
    results = []
    for n, forced in enumerate((False, True)):
        out = tmp_path / f"out{n}"
        with monkeypatch.context() as m:
            if forced:
                m.setattr(split, "_open_input_csv", lambda file_path, encoding: ORIGINAL_OPEN_INPUT(file_path, encoding))
            try:
                res = call(src, out)
                outcome = ("ok", names(res))
            except Exception as e:  # compared below, type and text
                outcome = ("error", type(e), str(e), e.args)
        files = {p.name: p.read_bytes() for p in sorted(out.iterdir())} if out.exists() else None
        results.append((outcome, files))
    return results


MODES = {
    "rows": lambda kw: (lambda s, o: split.split_by_rows(s, o, kw["n"], input_encoding=kw["enc"],
                                                          delimiter=kw["delim"], include_header=kw["hdr"])),
    "columns": lambda kw: (lambda s, o: split.split_by_columns(s, o, kw["cols"], rows_per_file=kw["n"],
                                                                input_encoding=kw["enc"], delimiter=kw["delim"],
                                                                include_header=kw["hdr"])),
    "size": lambda kw: (lambda s, o: split.split_by_size(s, o, kw["n"] * 7 / 1048576, input_encoding=kw["enc"],
                                                          delimiter=kw["delim"], include_header=kw["hdr"])),
}

settings_fast = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@settings_fast
@given(
    parts=st.lists(st.sampled_from(TOKENS + BAD[:1]), max_size=40),
    mode=st.sampled_from(sorted(MODES)),
    n=st.integers(1, 4),
    enc=st.sampled_from([None, "utf-8", "utf-8-sig", "ascii"]),
    delim=st.sampled_from([",", ";", "\t"]),
    hdr=st.booleans(),
    cols=st.lists(st.integers(0, 2), min_size=1, max_size=3),
    bom=st.booleans(),
)
def test_routes_agree(tmp_path_factory, monkeypatch, parts, mode, n, enc, delim, hdr, cols, bom):
    data = (b"\xef\xbb\xbf" if bom else b"") + b"x,y,z\n" + b"".join(parts)
    tmp = tmp_path_factory.mktemp("d")
    a, b = run_both(tmp, monkeypatch, data, MODES[mode](dict(n=n, enc=enc, delim=delim, hdr=hdr, cols=cols)))
    assert a == b


@settings_fast
@given(
    pad=st.integers(8192 - 12, 8192 + 4),
    tail=st.lists(st.sampled_from(TOKENS + BAD), max_size=6),
    lines=st.integers(1, 40),
    chunks=st.integers(0, 2),
    enc=st.sampled_from(["utf-8", "utf-8-sig", "ascii", None]),
    mode=st.sampled_from(sorted(MODES)),
)
def test_routes_agree_at_decoding_chunk_edges(tmp_path_factory, monkeypatch, pad, tail, lines, chunks, enc, mode):
    # Rows and a troublesome stretch placed around the edge of a decoding chunk.
    body = b"".join(b"r%d,%s\n" % (i, b"q" * (i % 7)) for i in range(lines))
    head = b"h,v\n" + body
    filler = b"f" * max(0, pad + chunks * 8192 - len(head))
    data = head + filler + b"".join(tail) + b"\nend,1\n"
    tmp = tmp_path_factory.mktemp("e")
    a, b = run_both(tmp, monkeypatch, data, MODES[mode](dict(n=3, enc=enc, delim=",", hdr=True, cols=[1, 0])))
    assert a == b


@settings_fast
@given(
    field=st.sampled_from([b"x", b'"x', b'x,"y', b'"a\r\nb', b""]),
    end=st.sampled_from([b"\r", b"\r\r", b"\r\n", b"\r\n\r", b"\r\r\r", b"\n\r", b'"', b'"\r', b'"\r\r', b'"\r\n']),
    bad=st.sampled_from(BAD),
    chunk=st.integers(1, 3),
    shift=st.integers(-3, 3),
    after=st.sampled_from([b"", b"\nz,1\n"]),
    enc=st.sampled_from(["utf-8", "utf-8-sig", "ascii"]),
    mode=st.sampled_from(sorted(MODES)),
)
def test_routes_agree_on_decoding_errors_after_line_ends(tmp_path_factory, monkeypatch, field, end, bad, chunk,
                                                         shift, after, enc, mode):
    # A row's line end or closing quote right before undecodable bytes, on
    # and around the edge of a decoding chunk, and at the end of the file.
    data = row_before_bad_bytes(chunk * 8192 + shift, row=field + end, bad=bad) + after
    tmp = tmp_path_factory.mktemp("c")
    a, b = run_both(tmp, monkeypatch, data, MODES[mode](dict(n=1, enc=enc, delim=",", hdr=True, cols=[0])))
    assert a == b


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    rows=st.lists(st.lists(st.text(alphabet='ab,;"\r\n \x00é中', max_size=6), max_size=4), max_size=30),
    n=st.integers(1, 5),
)
def test_written_rows_read_back(tmp_path_factory, monkeypatch, rows, n):
    import io

    buf = io.StringIO()
    csv.writer(buf).writerows([["c1", "c2"]] + rows)
    data = buf.getvalue().encode()
    tmp = tmp_path_factory.mktemp("w")
    (a, files), other = run_both(tmp, monkeypatch, data, lambda s, o: split.split_by_rows(s, o, n))
    assert (a, files) == other
    back = []
    for name in sorted(files):
        back.extend(list(csv.reader(io.StringIO(files[name].decode(), newline="")))[1:])
    assert back == list(csv.reader(io.StringIO(data.decode(), newline="")))[1:]


def test_routes_agree_on_a_long_quoted_field_across_reads(tmp_path, monkeypatch):
    field = ('x,"\r\n' * 400_000)[:2_500_000]
    quoted = '"' + field.replace('"', '""') + '"'
    data = ("a,b\n1," + quoted + "\n2,z\n").encode()
    a, b = run_both(tmp_path, monkeypatch, data, lambda s, o: split.split_by_rows(s, o, 1))
    assert a == b and a[0][0] == "ok"


@pytest.mark.parametrize("enc", ["utf-8", "utf-8-sig", "ascii"])
@pytest.mark.parametrize("tail", [b"\xff", b"\xe4\xb8", b"\xed\xa0", b"\xed\xa0\x80", b"\xed\x9f", b"\r\xff", b"\r",
                                  "中".encode(), b"\xe4\xb8\r\xff"])
@pytest.mark.parametrize("end", [8189, 8190, 8191, 8192, 8193])
def test_routes_agree_at_each_chunk_edge_offset(tmp_path, monkeypatch, enc, tail, end):
    # The troublesome bytes start `end` bytes into the file, with rows before
    # them and, in one case, nothing after them.
    head = b"h,v\n" + b"".join(b"r%d,x\n" % i for i in range(20))
    data = head + b"f" * (end - len(head)) + tail
    for suffix in (b"", b"\nlast,1\n"):
        a, b = run_both(tmp_path / str(len(suffix)), monkeypatch, data + suffix,
                        lambda s, o: split.split_by_rows(s, o, 4, input_encoding=enc))
        assert a == b
