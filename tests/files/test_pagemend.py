"""Tests of the text-file tools: the gate, encoding detection, merging and splitting.

The module works on bytes where the codecs allow it and through the
interpreter's codecs and file objects otherwise; replacing its global ``open``
forces the interpreter route for all file access.  Most behaviour tests run on
both routes (the ``route`` fixture), and the differential tests at the end
compare both routes with a plain-Python rendering of merge and split.
"""

from __future__ import annotations

import builtins
import codecs
import inspect
import locale
import os
import subprocess
import sys
import tempfile
import textwrap
import typing
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vantrel_core.utils.files.text import pagemend, sniffkin

FileKind = sniffkin.FileKind
BizFileKind = sniffkin.BizFileKind

OK = (True, "文件类型检查通过")

# An ASCII block longer than the detector's 4096-byte head: files that start
# with it pass the gate whatever bytes follow.
HEAD = b"header line\n" * 360


# ---------------------------------------------------------------------------
# fixtures and helpers
# ---------------------------------------------------------------------------


@pytest.fixture(autouse=True)
def _no_content_sniffer(monkeypatch):
    # The detector's answer then depends on the file name and bytes alone,
    # whether or not libmagic is installed on the host.
    monkeypatch.setattr(sniffkin, "_HAS_MAGIC", False)


@pytest.fixture
def fixed_codecs(monkeypatch):
    """Encoding detection by the fixed codec list only."""
    monkeypatch.setattr(pagemend, "_HAS_CHARSET_NORMALIZER", False)


def _py_open(*args, **kwargs):
    return builtins.open(*args, **kwargs)


@pytest.fixture(params=["bytes", "interpreter"])
def route(request, monkeypatch):
    """Runs a test on the byte route and, with ``open`` replaced, on the interpreter route."""
    if request.param == "interpreter":
        monkeypatch.setattr(pagemend, "open", _py_open, raising=False)
    return request.param


def _open_failing(predicate, exc):
    """An ``open`` that raises ``exc`` for the calls ``predicate(path, mode)`` selects."""

    def fake_open(file, mode="r", *args, **kwargs):
        if predicate(Path(file), mode):
            raise exc
        return builtins.open(file, mode, *args, **kwargs)

    return fake_open


def write(path: Path, data) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data.encode("utf-8") if isinstance(data, str) else data)
    return path


def raised(fn, *args, **kwargs) -> BaseException:
    try:
        fn(*args, **kwargs)
    except BaseException as exc:  # noqa: BLE001 - the tests inspect whatever comes out
        return exc
    pytest.fail("no exception raised")


def open_error(path, mode) -> OSError:
    """The error the interpreter's own open() gives for this path and mode."""
    try:
        builtins.open(path, mode).close()
    except OSError as exc:
        return exc
    pytest.fail(f"open({path!r}, {mode!r}) succeeded")


def assert_wrapped(exc, prefix, cause_type):
    assert type(exc) is OSError
    assert isinstance(exc.__cause__, cause_type)
    assert str(exc) == prefix + str(exc.__cause__)
    assert exc.__suppress_context__ is True


def listing(folder: Path):
    return sorted(p.name for p in folder.iterdir())


def gbk_file(path: Path, text="中文内容，第二行\n") -> Path:
    # GBK bytes after an ASCII head: the detector's text test looks at the head only.
    return write(path, HEAD + text.encode("gbk"))


class ExplodingBool:
    def __bool__(self):
        raise RuntimeError("truth-tested")


# ---------------------------------------------------------------------------
# module frame
# ---------------------------------------------------------------------------


def test_module_binds_its_imports():
    import charset_normalizer

    assert pagemend.Path is Path
    assert pagemend.List is typing.List
    assert pagemend.Union is typing.Union
    assert pagemend.Optional is typing.Optional
    assert pagemend.detect_file_type is sniffkin.detect_file_type
    assert pagemend.BizFileKind is sniffkin.BizFileKind
    assert pagemend._HAS_CHARSET_NORMALIZER is True
    assert pagemend.from_bytes is charset_normalizer.from_bytes


@pytest.mark.parametrize(
    "name, params",
    [
        ("_detect_encoding", [("file_path", inspect.Parameter.empty)]),
        ("_is_unstructured_text_file", [("file_path", inspect.Parameter.empty)]),
        (
            "merge_text_files",
            [
                ("source_files", inspect.Parameter.empty),
                ("output_file", inspect.Parameter.empty),
                ("separator", "\n"),
                ("encoding", "utf-8"),
                ("overwrite", False),
            ],
        ),
        (
            "split_text_file",
            [
                ("source_file", inspect.Parameter.empty),
                ("marker", inspect.Parameter.empty),
                ("output_dir", None),
                ("output_prefix", "part"),
                ("keep_marker", True),
                ("strict", False),
                ("encoding", None),
            ],
        ),
    ],
)
def test_signatures(name, params):
    sig = inspect.signature(getattr(pagemend, name))
    got = [(p.name, p.default) for p in sig.parameters.values()]
    assert got == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    for p in sig.parameters.values():
        if p.default is not inspect.Parameter.empty:
            assert type(p.default) is type(dict(params)[p.name])


PathArg = typing.Union[str, Path]


@pytest.mark.parametrize(
    "name, annotations",
    [
        ("_detect_encoding", {"file_path": PathArg, "return": str}),
        ("_is_unstructured_text_file", {"file_path": PathArg, "return": tuple[bool, str]}),
        (
            "merge_text_files",
            {
                "source_files": typing.List[PathArg],
                "output_file": PathArg,
                "separator": str,
                "encoding": str,
                "overwrite": bool,
                "return": Path,
            },
        ),
        (
            "split_text_file",
            {
                "source_file": PathArg,
                "marker": str,
                "output_dir": typing.Optional[PathArg],
                "output_prefix": str,
                "keep_marker": bool,
                "strict": bool,
                "encoding": typing.Optional[str],
                "return": typing.List[Path],
            },
        ),
    ],
)
def test_annotations_are_evaluated(name, annotations):
    fn = getattr(pagemend, name)
    assert fn.__annotations__ == annotations
    assert typing.get_type_hints(fn) == annotations
    sig = inspect.signature(fn)
    assert sig.return_annotation == annotations["return"]
    assert {p.name: p.annotation for p in sig.parameters.values()} == {
        k: v for k, v in annotations.items() if k != "return"
    }


def run_python(code: str, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
    )


_BLOCKERS = {
    "meta_path": """
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "charset_normalizer" or name.startswith("charset_normalizer."):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None
        sys.meta_path.insert(0, Block())
    """,
    "sys_modules_none": """
        sys.modules["charset_normalizer"] = None
    """,
    "module_without_from_bytes": """
        import types
        sys.modules["charset_normalizer"] = types.ModuleType("charset_normalizer")
    """,
}


@pytest.mark.parametrize("blocker", sorted(_BLOCKERS))
def test_import_without_charset_normalizer(tmp_path, blocker):
    write(tmp_path / "plain.txt", "only ascii here\n")
    write(tmp_path / "gbk.txt", "中文".encode("gbk"))
    code = "import sys\n" + textwrap.dedent(_BLOCKERS[blocker]) + textwrap.dedent("""
        from vantrel_core.utils.files.text import pagemend
        print(pagemend._HAS_CHARSET_NORMALIZER is False, hasattr(pagemend, "from_bytes"))
        print(pagemend._detect_encoding("plain.txt"), pagemend._detect_encoding("gbk.txt"))
    """)
    proc = run_python(code, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["True False", "utf-8 gbk"]
    assert proc.stderr == ""


def test_import_prints_nothing(tmp_path):
    proc = run_python("from vantrel_core.utils.files.text import pagemend\n", tmp_path)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")


_LOAD_PROBE = """
    try:
        from vantrel_core.utils.files.text import pagemend
    except BaseException as exc:
        print(type(exc).__name__, isinstance(exc, ImportError), str(exc))
    else:
        print("loaded")
"""


@pytest.mark.parametrize(
    "setup, expected",
    [
        # an optional import that fails with anything but ImportError fails the load
        (
            """
            class Broken:
                def find_spec(self, name, path=None, target=None):
                    if name == "charset_normalizer":
                        raise RuntimeError("detector is broken")
                    return None
            sys.meta_path.insert(0, Broken())
            """,
            "RuntimeError False detector is broken",
        ),
        # the sibling detector is imported unguarded
        (
            """
            sys.modules["vantrel_core.utils.files.text.sniffkin"] = None
            """,
            None,
        ),
        (
            """
            class Broken:
                def find_spec(self, name, path=None, target=None):
                    if name == "vantrel_core.utils.files.text.sniffkin":
                        raise RuntimeError("sibling is broken")
                    return None
            sys.meta_path.insert(0, Broken())
            """,
            "RuntimeError False sibling is broken",
        ),
    ],
    ids=["charset_normalizer_raises", "sibling_missing", "sibling_raises"],
)
def test_failing_imports_fail_the_load(tmp_path, setup, expected):
    proc = run_python("import sys\n" + textwrap.dedent(setup) + textwrap.dedent(_LOAD_PROBE), tmp_path)
    assert proc.returncode == 0, proc.stderr
    line = proc.stdout.strip()
    assert line != "loaded"
    if expected is None:
        assert line.split()[1] == "True", line  # an ImportError of some kind
    else:
        # the error itself reaches the importer, as from a Python module body
        assert line == expected


def test_loading_outside_its_package_fails(tmp_path):
    proc = run_python(
        f"""
        import importlib.util
        found = importlib.util.spec_from_file_location("pagemend", {pagemend.__file__!r})
        try:
            module = importlib.util.module_from_spec(found)
            found.loader.exec_module(module)
        except ImportError:
            print("ImportError")
        else:
            print("loaded")
        """,
        tmp_path,
    )
    assert proc.stdout.strip() == "ImportError", proc.stderr


# ---------------------------------------------------------------------------
# the gate
# ---------------------------------------------------------------------------

PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01"

_DATA_TABLE = "文件类型不支持: {p} (检测为 BizFileKind.DATA_TABLE, 仅支持非结构化文本文件)"
_DOCUMENT = "文件类型不支持: {p} (检测为 BizFileKind.DOCUMENT, 仅支持非结构化文本文件)"


@pytest.mark.parametrize(
    "name, content, biz, message",
    [
        ("empty.txt", b"", BizFileKind.GENERIC_TEXT, None),
        ("notes.txt", b"first line\nsecond line\n", BizFileKind.GENERIC_TEXT, None),
        ("server.log", b"INFO start\nINFO stop\n", BizFileKind.GENERIC_TEXT, None),
        ("mols.sdf", b"mol1\n  tool\n\n$$$$\n", BizFileKind.CHEM_STRUCTURE, None),
        ("tool.py", b"import os\nprint(os.sep)\n", BizFileKind.CONFIG_OR_CODE, None),
        ("rows.csv", b"a;b\n1;2\n", BizFileKind.DATA_TABLE, _DATA_TABLE),
        ("prose.txt", b"Hello, world\nsecond line\n", BizFileKind.DATA_TABLE, _DATA_TABLE),
        ("data.json", b'{"a": 1}\n', BizFileKind.DOCUMENT, _DOCUMENT),
        ("doc.xml", b'<?xml version="1.0"?>\n<a/>\n', BizFileKind.DOCUMENT, _DOCUMENT),
        ("page.html", b"<html><body>x</body></html>\n", BizFileKind.DOCUMENT, _DOCUMENT),
        ("readme.md", b"# Title\n\nsome text\n", BizFileKind.DOCUMENT, _DOCUMENT),
        ("blob.bin", b"\x00\x01\x02\x03binary", None, "文件不是文本类型: {p} (检测为 FileKind.BINARY)"),
        ("paper.pdf", b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", None, "文件不是文本类型: {p} (检测为 FileKind.PDF)"),
        ("pic.png", PNG, None, "文件不是文本类型: {p} (检测为 FileKind.IMAGE_PNG)"),
    ],
)
@pytest.mark.parametrize("form", ["str", "path"])
def test_gate_on_real_files(tmp_path, name, content, biz, message, form):
    write(tmp_path / "sub" / name, content)
    # A string is inserted as given; a path object as its text form.
    raw = f"{tmp_path}/./sub//{name}"
    arg = raw if form == "str" else Path(raw)
    if biz is not None:  # the detector says what the case is about
        assert sniffkin.detect_file_type(arg).biz_kind is biz
    result = pagemend._is_unstructured_text_file(arg)
    assert type(result) is tuple
    expected = OK if message is None else (False, message.format(p=raw if form == "str" else str(arg)))
    assert result == expected
    assert type(result[0]) is bool


@pytest.mark.parametrize(
    "case, message",
    [
        ("missing", "文件不存在: {p}"),
        ("folder", "路径不是普通文件: {p}"),
        ("unreadable", "文件不是文本类型: {p} (检测为 FileKind.UNKNOWN)"),
    ],
)
@pytest.mark.parametrize("form", ["str", "path"])
def test_gate_refuses_what_is_not_a_readable_file(tmp_path, monkeypatch, case, message, form):
    (tmp_path / "sub").mkdir()
    raw = f"{tmp_path}/sub//entry.txt"
    if case == "folder":
        (tmp_path / "sub" / "entry.txt").mkdir()
    elif case == "unreadable":
        write(tmp_path / "sub" / "entry.txt", "text\n")
        # the detector cannot read the head (as for a file without read permission)
        monkeypatch.setattr(sniffkin, "_read_head", lambda path, n=4096: b"")
    arg = raw if form == "str" else Path(raw)
    assert pagemend._is_unstructured_text_file(arg) == (False, message.format(p=raw if form == "str" else str(arg)))


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files without read permission")
def test_gate_on_file_without_read_permission(tmp_path):
    p = write(tmp_path / "secret.txt", "text\n")
    p.chmod(0)
    try:
        assert pagemend._is_unstructured_text_file(p) == (False, f"文件不是文本类型: {p} (检测为 FileKind.UNKNOWN)")
    finally:
        p.chmod(0o644)


class FakeRecord:
    """A detection record whose unset fields must not be read."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __getattr__(self, name):
        raise AssertionError(f"the gate read the field {name!r}")


@pytest.mark.parametrize(
    "fields, expected",
    [
        ({"exists": 0}, (False, "文件不存在: some/where.txt")),
        ({"exists": "yes", "is_file": []}, (False, "路径不是普通文件: some/where.txt")),
        (
            {"exists": 1, "is_file": [0], "is_text": "", "kind": FileKind.PDF},
            (False, "文件不是文本类型: some/where.txt (检测为 FileKind.PDF)"),
        ),
        (
            {"exists": True, "is_file": True, "is_text": True, "biz_kind": BizFileKind.IMAGE},
            (False, "文件类型不支持: some/where.txt (检测为 BizFileKind.IMAGE, 仅支持非结构化文本文件)"),
        ),
        ({"exists": True, "is_file": True, "is_text": 2, "biz_kind": BizFileKind.CONFIG_OR_CODE}, OK),
    ],
)
def test_gate_reads_fields_in_order_and_only_when_needed(monkeypatch, fields, expected):
    seen = []

    def fake_detect(path):
        seen.append(path)
        return FakeRecord(**fields)

    monkeypatch.setattr(pagemend, "detect_file_type", fake_detect)
    arg = "some/where.txt"
    assert pagemend._is_unstructured_text_file(arg) == expected
    assert len(seen) == 1 and seen[0] is arg


@pytest.mark.parametrize("biz", list(BizFileKind), ids=lambda m: m.name)
def test_gate_accepts_exactly_three_business_kinds(monkeypatch, biz):
    record = FakeRecord(exists=True, is_file=True, is_text=True, biz_kind=biz)
    monkeypatch.setattr(pagemend, "detect_file_type", lambda path: record)
    accepted = biz in {BizFileKind.GENERIC_TEXT, BizFileKind.CHEM_STRUCTURE, BizFileKind.CONFIG_OR_CODE}
    expected = OK if accepted else (False, f"文件类型不支持: x.txt (检测为 BizFileKind.{biz.name}, 仅支持非结构化文本文件)")
    assert pagemend._is_unstructured_text_file(Path("x.txt")) == expected


def test_gate_lets_detector_errors_through(monkeypatch):
    boom = PermissionError(13, "denied")

    def fake_detect(path):
        raise boom

    monkeypatch.setattr(pagemend, "detect_file_type", fake_detect)
    assert raised(pagemend._is_unstructured_text_file, "x.txt") is boom


# ---------------------------------------------------------------------------
# encoding detection
# ---------------------------------------------------------------------------

CANDIDATES = ["utf-8", "utf-8-sig", "ascii", "gbk", "gb2312", "big5", "shift_jis", "cp1252", "latin-1"]


def reference_fixed_list(raw: bytes) -> str:
    for enc in CANDIDATES:
        try:
            raw.decode(enc)
        except (UnicodeDecodeError, LookupError):
            continue
        return enc
    raise AssertionError("latin-1 decodes everything")


@pytest.mark.parametrize(
    "raw, expected",
    [
        (b"", "utf-8"),
        (b"plain ascii text\n", "utf-8"),
        (codecs.BOM_UTF8 + "héllo wörld".encode("utf-8"), "utf-8"),
        ("naïve 中文 😀".encode("utf-8"), "utf-8"),
        ("中文测试内容".encode("gbk"), "gbk"),
        (b"\xa1@", "big5"),  # a Big5 ideographic space, not valid GBK
        (b"\xa1", "shift_jis"),  # a half-width katakana byte
        (b"\x80 euro", "cp1252"),
        (b"\x80\x81", "latin-1"),  # refused by every earlier candidate
    ],
)
def test_detect_encoding_fixed_list(tmp_path, fixed_codecs, raw, expected):
    p = write(tmp_path / "f.txt", raw)
    assert reference_fixed_list(raw) == expected  # the case is what it claims
    assert pagemend._detect_encoding(p) == expected
    assert pagemend._detect_encoding(str(p)) == expected


class FakeMatches:
    def __init__(self, best):
        self._best = best
        self.best_args = None

    def best(self, *args, **kwargs):
        self.best_args = (args, kwargs)
        if isinstance(self._best, BaseException):
            raise self._best
        return self._best


class Match:
    def __init__(self, encoding):
        self.encoding = encoding


class RaisingMatch:
    @property
    def encoding(self):
        raise ValueError("no encoding")


def failing_detector(raw):
    raise ValueError("detector failed")


@pytest.mark.parametrize(
    "answer",
    [
        pytest.param(lambda raw: FakeMatches(None), id="no_best_match"),
        pytest.param(lambda raw: FakeMatches(Match(None)), id="encoding_none"),
        pytest.param(lambda raw: FakeMatches(Match("")), id="encoding_empty"),
        pytest.param(lambda raw: FakeMatches(RuntimeError("best failed")), id="best_raises"),
        pytest.param(lambda raw: FakeMatches(RaisingMatch()), id="encoding_raises"),
        pytest.param(failing_detector, id="detector_raises"),
    ],
)
def test_detector_failures_fall_back_to_fixed_list(tmp_path, monkeypatch, answer):
    monkeypatch.setattr(pagemend, "from_bytes", answer)
    gbk = write(tmp_path / "gbk.txt", "中文测试".encode("gbk"))
    ascii_ = write(tmp_path / "a.txt", b"ascii only")
    assert pagemend._detect_encoding(gbk) == "gbk"
    assert pagemend._detect_encoding(ascii_) == "utf-8"


def test_detector_answer_is_returned_unchanged(tmp_path, monkeypatch):
    raw = b"plain ascii text\n"
    p = write(tmp_path / "f.txt", raw)
    answer = "CP1252"
    calls = []

    def fake_from_bytes(*args, **kwargs):
        calls.append((args, kwargs))
        return matches

    matches = FakeMatches(Match(answer))
    monkeypatch.setattr(pagemend, "from_bytes", fake_from_bytes)
    assert pagemend._detect_encoding(p) is answer
    assert calls == [((raw,), {})]
    assert matches.best_args == ((), {})


def test_detector_flag_is_read_at_call_time(tmp_path, monkeypatch, fixed_codecs):
    calls = []
    monkeypatch.setattr(pagemend, "from_bytes", lambda raw: calls.append(raw) or FakeMatches(Match("cp1252")))
    p = write(tmp_path / "f.txt", b"abc")
    assert pagemend._detect_encoding(p) == "utf-8"
    assert calls == []
    monkeypatch.setattr(pagemend, "_HAS_CHARSET_NORMALIZER", True)
    assert pagemend._detect_encoding(p) == "cp1252"


def test_flag_set_without_detector_bound_falls_back(tmp_path, monkeypatch):
    monkeypatch.delattr(pagemend, "from_bytes")
    monkeypatch.setattr(pagemend, "_HAS_CHARSET_NORMALIZER", True)
    assert pagemend._detect_encoding(write(tmp_path / "g.txt", "中文".encode("gbk"))) == "gbk"


def test_detector_interrupt_is_not_swallowed(tmp_path, monkeypatch):
    def fake_from_bytes(raw):
        raise KeyboardInterrupt

    monkeypatch.setattr(pagemend, "from_bytes", fake_from_bytes)
    with pytest.raises(KeyboardInterrupt):
        pagemend._detect_encoding(write(tmp_path / "f.txt", b"abc"))


@pytest.mark.parametrize("raw", [" 中文".encode("utf-8"), "中文测试".encode("gbk"), b"plain"])
def test_real_detector_answers_a_known_codec(tmp_path, raw):
    answer = pagemend._detect_encoding(write(tmp_path / "f.txt", raw))
    assert isinstance(answer, str)
    codecs.lookup(answer)


@pytest.mark.parametrize("kind", ["missing", "folder"])
@pytest.mark.parametrize("form", ["str", "path"])
def test_detect_encoding_needs_a_regular_file(tmp_path, kind, form):
    raw = f"{tmp_path}/./sub//target.txt"
    (tmp_path / "sub").mkdir()
    if kind == "folder":
        (tmp_path / "sub" / "target.txt").mkdir()
    exc = raised(pagemend._detect_encoding, raw if form == "str" else Path(raw))
    assert type(exc) is FileNotFoundError
    assert str(exc) == "File not found: " + str(Path(raw))


def test_detect_encoding_lets_read_errors_through(tmp_path, monkeypatch):
    p = write(tmp_path / "f.txt", b"abc")
    boom = PermissionError(13, "Permission denied")
    monkeypatch.setattr(pagemend, "open", _open_failing(lambda path, mode: True, boom), raising=False)
    assert raised(pagemend._detect_encoding, p) is boom


_CODEC_BYTES = st.one_of(
    st.binary(max_size=40),
    st.tuples(
        st.sampled_from(["", "\ufeff"]),
        st.text(alphabet="abc 中文字測試ｱｲｳ€éß\n", max_size=20),
        st.sampled_from(["utf-8", "gbk", "big5", "shift_jis", "cp1252", "latin-1"]),
    ).map(lambda t: (t[0] + t[1]).encode(t[2], "ignore")),
)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(raw=_CODEC_BYTES)
def test_detect_encoding_fixed_list_matches_reference(fixed_codecs, raw):
    with tempfile.TemporaryDirectory() as d:
        p = write(Path(d) / "f.txt", raw)
        assert pagemend._detect_encoding(p) == reference_fixed_list(raw)


# ---------------------------------------------------------------------------
# merging
# ---------------------------------------------------------------------------


def test_merge_defaults_and_result(tmp_path, monkeypatch, route):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "a.txt", "alpha")
    write(tmp_path / "b.txt", "beta")
    # a tuple of a text and a path object; a relative output is not resolved
    result = pagemend.merge_text_files(("a.txt", Path("b.txt")), "out/merged.txt")
    assert result == Path("out/merged.txt")
    assert isinstance(result, Path) and not result.is_absolute()
    assert (tmp_path / "out" / "merged.txt").read_bytes() == b"alpha\nbeta"
    assert (tmp_path / "a.txt").read_bytes() == b"alpha"


@pytest.mark.parametrize(
    "contents, separator, expected",
    [
        (["a", "b"], "\n", b"a\nb"),
        (["a\n", "b\n"], "\n", b"a\n\nb\n"),
        (["a", "b"], "", b"ab"),
        (["a", "b", "c"], "\r\n", b"a\r\nb\r\nc"),
        (["one\n", "two\n", "three\n"], "---\n", b"one\n---\ntwo\n---\nthree\n"),
        (["a", "b"], "§ 分隔 §", "a§ 分隔 §b".encode("utf-8")),
        (["", "b", ""], "|", b"|b|"),
    ],
)
def test_merge_separator(tmp_path, route, contents, separator, expected):
    sources = [write(tmp_path / f"s{i}.txt", c) for i, c in enumerate(contents)]
    out = pagemend.merge_text_files(sources, tmp_path / "m.txt", separator)
    assert out.read_bytes() == expected


@pytest.mark.parametrize("encoding", ["utf-8", "gbk", "latin-1", "ascii", "utf-16", "cp1252", "utf-8-sig"])
def test_merge_output_encoding_with_replacement(tmp_path, fixed_codecs, route, encoding):
    texts = ["naïve 中文 😀\n", "€ end ß"]
    sources = [write(tmp_path / f"s{i}.txt", t) for i, t in enumerate(texts)]
    out = pagemend.merge_text_files(sources, tmp_path / "m.txt", " ¦ ", encoding)
    # characters the codec cannot represent are written as "?"
    assert out.read_bytes() == " ¦ ".join(texts).encode(encoding, "replace")


def test_merge_default_encoding_none_uses_the_locale(tmp_path, route):
    # Like open(..., encoding=None): the locale's preferred encoding.
    sources = [write(tmp_path / "a.txt", "alpha"), write(tmp_path / "b.txt", "beta")]
    out = pagemend.merge_text_files(sources, tmp_path / "m.txt", "\n", None)
    assert out.read_bytes() == "alpha\nbeta".encode(locale.getpreferredencoding(False))


@pytest.mark.parametrize(
    "source_files, message",
    [
        (None, "源文件列表不能为空"),
        ([], "源文件列表不能为空"),
        ((), "源文件列表不能为空"),
        (["only.txt"], "至少需要两个源文件才能进行合并"),
        (("only.txt",), "至少需要两个源文件才能进行合并"),
    ],
)
def test_merge_needs_two_sources(tmp_path, source_files, message):
    exc = raised(pagemend.merge_text_files, source_files, tmp_path / "new" / "m.txt")
    assert type(exc) is ValueError and str(exc) == message
    assert not (tmp_path / "new").exists()  # nothing is created before these checks


@pytest.mark.parametrize("existing", ["file", "folder"])
@pytest.mark.parametrize("overwrite", [False, 0, "", None])
def test_merge_refuses_existing_output(tmp_path, existing, overwrite):
    sources = [write(tmp_path / "a.txt", "a"), write(tmp_path / "b.txt", "b")]
    target = tmp_path / "out" / "m.txt"
    if existing == "file":
        write(target, "old")
    else:
        target.mkdir(parents=True)
    raw = f"{tmp_path}/./out//m.txt"
    exc = raised(pagemend.merge_text_files, sources, raw, "\n", "utf-8", overwrite)
    assert type(exc) is FileExistsError
    assert str(exc) == f"输出文件已存在: {Path(raw)}，请设置 overwrite=True 以覆盖"
    if existing == "file":
        assert target.read_bytes() == b"old"


@pytest.mark.parametrize("overwrite", [True, 1, "yes", [0]])
def test_merge_overwrite_is_truth_tested(tmp_path, route, overwrite):
    sources = [write(tmp_path / "a.txt", "a"), write(tmp_path / "b.txt", "b")]
    target = write(tmp_path / "m.txt", "old content that is longer")
    pagemend.merge_text_files(sources, target, "\n", "utf-8", overwrite)
    assert target.read_bytes() == b"a\nb"


def test_merge_overwrite_is_looked_at_only_for_an_existing_output(tmp_path, route):
    sources = [write(tmp_path / "a.txt", "a"), write(tmp_path / "b.txt", "b")]
    out = pagemend.merge_text_files(sources, tmp_path / "m.txt", overwrite=ExplodingBool())
    assert out.read_bytes() == b"a\nb"


def test_merge_validation_failure_keeps_output_folder_and_reads_nothing(tmp_path, monkeypatch, route):
    calls = []
    monkeypatch.setattr(pagemend, "_detect_encoding", lambda p: calls.append(p) or "utf-8")
    good = write(tmp_path / "a.txt", "a")
    csv = write(tmp_path / "rows.csv", "x;y\n1;2\n")
    later = write(tmp_path / "c.log", "c")
    out_dir = tmp_path / "new" / "deeper"
    exc = raised(pagemend.merge_text_files, [good, f"{tmp_path}//rows.csv", "missing.txt", later], out_dir / "m.txt")
    assert type(exc) is ValueError
    assert str(exc) == f"文件验证失败: 文件类型不支持: {csv} (检测为 BizFileKind.DATA_TABLE, 仅支持非结构化文本文件)"
    assert out_dir.is_dir() and listing(out_dir) == []
    assert calls == []  # no source is read before all of them passed the gate


def test_merge_missing_source_message_uses_the_path_form(tmp_path):
    good = write(tmp_path / "a.txt", "a")
    raw = f"{tmp_path}/./gone//missing.txt"
    exc = raised(pagemend.merge_text_files, [good, raw], tmp_path / "m.txt")
    assert type(exc) is ValueError
    assert str(exc) == f"文件验证失败: 文件不存在: {Path(raw)}"


def test_merge_gate_is_called_with_path_objects_and_its_errors_pass(tmp_path, monkeypatch):
    seen = []
    boom = RuntimeError("gate broke")

    def fake_gate(path):
        seen.append(path)
        raise boom

    monkeypatch.setattr(pagemend, "_is_unstructured_text_file", fake_gate)
    exc = raised(pagemend.merge_text_files, ["a.txt", "b.txt"], tmp_path / "o" / "m.txt")
    assert exc is boom
    assert seen == [Path("a.txt")] and type(seen[0]) is type(Path("a.txt"))
    assert (tmp_path / "o").is_dir()


def test_merge_output_folder_creation_errors_pass_unwrapped(tmp_path):
    sources = [write(tmp_path / "a.txt", "a"), write(tmp_path / "b.txt", "b")]
    write(tmp_path / "blocker", "a file")
    expected = raised((tmp_path / "blocker" / "sub").mkdir, parents=True, exist_ok=True)
    exc = raised(pagemend.merge_text_files, sources, tmp_path / "blocker" / "sub" / "m.txt")
    assert type(exc) is type(expected) and str(exc) == str(expected)


def test_merge_source_vanishing_before_reading(tmp_path, monkeypatch, route):
    a = write(tmp_path / "a.txt", "a")
    b = write(tmp_path / "b.txt", "b")
    real_gate = pagemend._is_unstructured_text_file

    def gate_then_delete(path):
        answer = real_gate(path)
        if path == b:
            b.unlink()
        return answer

    monkeypatch.setattr(pagemend, "_is_unstructured_text_file", gate_then_delete)
    exc = raised(pagemend.merge_text_files, [a, b], tmp_path / "m.txt")
    assert_wrapped(exc, f"读取文件失败 {b}: ", FileNotFoundError)
    assert str(exc) == f"读取文件失败 {b}: File not found: {b}"
    assert not (tmp_path / "m.txt").exists()


def test_merge_wraps_detection_errors(tmp_path, monkeypatch, route):
    boom = ValueError("cannot tell")
    sources = [write(tmp_path / "a.txt", "a"), write(tmp_path / "b.txt", "b")]

    def fake_detect(path):
        if path.name == "b.txt":
            raise boom
        return "utf-8"

    monkeypatch.setattr(pagemend, "_detect_encoding", fake_detect)
    exc = raised(pagemend.merge_text_files, sources, tmp_path / "m.txt")
    assert exc.__cause__ is boom
    assert_wrapped(exc, f"读取文件失败 {sources[1]}: ", ValueError)
    assert str(exc) == f"读取文件失败 {sources[1]}: cannot tell"


def test_merge_wraps_read_errors_of_open(tmp_path, monkeypatch):
    sources = [write(tmp_path / "a.txt", "a"), write(tmp_path / "b.txt", "b")]
    boom = PermissionError(13, "Permission denied")
    fake = _open_failing(lambda p, mode: p.name == "b.txt" and "r" in mode, boom)
    monkeypatch.setattr(pagemend, "open", fake, raising=False)
    exc = raised(pagemend.merge_text_files, sources, tmp_path / "m.txt")
    assert exc.__cause__ is boom
    assert str(exc) == f"读取文件失败 {sources[1]}: [Errno 13] Permission denied"
    assert not (tmp_path / "m.txt").exists()


def test_merge_interrupt_while_reading_is_not_wrapped(tmp_path, monkeypatch, route):
    sources = [write(tmp_path / "a.txt", "a"), write(tmp_path / "b.txt", "b")]

    def fake_detect(path):
        raise KeyboardInterrupt

    monkeypatch.setattr(pagemend, "_detect_encoding", fake_detect)
    with pytest.raises(KeyboardInterrupt):
        pagemend.merge_text_files(sources, tmp_path / "m.txt")


def test_merge_output_is_a_folder_with_overwrite(tmp_path, route):
    sources = [write(tmp_path / "a.txt", "a"), write(tmp_path / "b.txt", "b")]
    target = tmp_path / "outdir"
    target.mkdir()
    exc = raised(pagemend.merge_text_files, sources, target, overwrite=True)
    assert_wrapped(exc, f"写入输出文件失败 {target}: ", IsADirectoryError)
    assert str(exc.__cause__) == str(open_error(target, "w"))


def test_merge_wraps_write_errors_of_open(tmp_path, monkeypatch):
    sources = [write(tmp_path / "a.txt", "a"), write(tmp_path / "b.txt", "b")]
    target = tmp_path / "m.txt"
    boom = OSError(28, "No space left on device")
    monkeypatch.setattr(pagemend, "open", _open_failing(lambda p, mode: "w" in mode, boom), raising=False)
    exc = raised(pagemend.merge_text_files, sources, target)
    assert exc.__cause__ is boom
    assert str(exc) == f"写入输出文件失败 {target}: [Errno 28] No space left on device"
    assert exc.__suppress_context__ is True


def test_merge_unknown_output_codec_leaves_existing_output_untouched(tmp_path, route):
    a = write(tmp_path / "a.txt", "first\n")
    b = write(tmp_path / "b.txt", "second\n")
    exc = raised(pagemend.merge_text_files, [a, b], a, "\n", "no-such-codec-x", True)
    assert_wrapped(exc, f"写入输出文件失败 {a}: ", LookupError)
    assert str(exc) == f"写入输出文件失败 {a}: unknown encoding: no-such-codec-x"
    assert a.read_bytes() == b"first\n"


# A codec argument that is no text fails in open()'s own argument check, and
# that is the cause the wrappers carry, whichever step opens the file.
@pytest.mark.parametrize("encoding, type_name", [(5, "int"), (b"utf-8", "bytes"), (2.5, "float")])
@pytest.mark.parametrize("step", ["merge output", "merge source", "split source"])
def test_non_text_encoding_fails_as_open_does(tmp_path, monkeypatch, route, step, encoding, type_name):
    a = write(tmp_path / "a.txt", "first--\n")
    b = write(tmp_path / "b.txt", "second\n")
    out = write(tmp_path / "out.txt", "kept")
    if step == "merge output":
        exc = raised(pagemend.merge_text_files, [a, b], out, "\n", encoding, True)
        prefix = f"写入输出文件失败 {out}: "
    elif step == "merge source":
        monkeypatch.setattr(pagemend, "_detect_encoding", lambda path: encoding if path == b else "utf-8")
        exc = raised(pagemend.merge_text_files, [a, b], out, overwrite=True)
        prefix = f"读取文件失败 {b}: "
    else:
        exc = raised(pagemend.split_text_file, a, "--", tmp_path / "pieces", encoding=encoding)
        prefix = f"读取源文件失败 {a}: "
    assert_wrapped(exc, prefix, TypeError)
    assert str(exc.__cause__) == f"open() argument 'encoding' must be str or None, not {type_name}"
    assert out.read_bytes() == b"kept"
    assert not (tmp_path / "pieces").exists() or listing(tmp_path / "pieces") == []


def test_merge_output_may_be_one_of_the_sources(tmp_path, route):
    a = write(tmp_path / "a.txt", "first\n")
    b = write(tmp_path / "b.txt", "second\n")
    c = write(tmp_path / "c.txt", "third\n")
    pagemend.merge_text_files([a, b, c], b, "", overwrite=True)
    assert b.read_bytes() == b"first\nsecond\nthird\n"


def test_merge_same_path_twice(tmp_path, route):
    a = write(tmp_path / "a.txt", "same")
    b = write(tmp_path / "b.txt", "other")
    out = pagemend.merge_text_files([a, b, str(a)], tmp_path / "m.txt", "|")
    assert out.read_bytes() == b"same|other|same"


def test_merge_gbk_and_utf8_sources(tmp_path, fixed_codecs, route):
    g = gbk_file(tmp_path / "gbk.txt", "中文内容，第二行\n")
    u = write(tmp_path / "u.txt", "naïve 日本語 😀\n")
    assert pagemend._detect_encoding(g) == "gbk"
    out = pagemend.merge_text_files([g, u], tmp_path / "m.txt")
    assert out.read_bytes().decode("utf-8") == HEAD.decode() + "中文内容，第二行\n" + "\n" + "naïve 日本語 😀\n"


def test_merge_keeps_line_endings(tmp_path, route):
    sources = [
        write(tmp_path / "crlf.txt", b"one\r\ntwo\r\n"),
        write(tmp_path / "cr.txt", b"three\rfour\r"),
        write(tmp_path / "lf.txt", b"five\nsix"),
    ]
    out = pagemend.merge_text_files(sources, tmp_path / "m.txt")
    assert out.read_bytes() == b"one\r\ntwo\r\n\nthree\rfour\r\nfive\nsix"


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
def test_merge_keeps_byte_order_mark(tmp_path, fixed_codecs, route, encoding):
    bom = write(tmp_path / "bom.txt", codecs.BOM_UTF8 + "héllo".encode())
    plain = write(tmp_path / "plain.txt", "end")
    out = pagemend.merge_text_files([bom, plain, bom], tmp_path / "m.txt", "\n", encoding)
    assert out.read_bytes() == "\ufeffhéllo\nend\n\ufeffhéllo".encode(encoding)


def test_merge_replaces_undecodable_bytes(tmp_path, monkeypatch, route):
    # the detector's answer does not fit every byte: reading replaces them
    monkeypatch.setattr(pagemend, "from_bytes", lambda raw: FakeMatches(Match("utf-8")))
    bad = write(tmp_path / "bad.txt", HEAD + b"caf\xe9 \xff\n")
    ok = write(tmp_path / "ok.txt", "ok")
    out = pagemend.merge_text_files([bad, ok], tmp_path / "m.txt", "\n", "latin-1")
    assert out.read_bytes() == HEAD + b"caf? ?\n\nok"


def test_merge_utf16_without_byte_order_mark_is_a_read_error(tmp_path, monkeypatch, route):
    a = write(tmp_path / "a.txt", "plain")
    b = write(tmp_path / "b.txt", b"ab")
    monkeypatch.setattr(pagemend, "_detect_encoding", lambda p: "utf-16" if p.name == "b.txt" else "utf-8")
    expected = raised(reference_read, b, "utf-16")
    exc = raised(pagemend.merge_text_files, [a, b], tmp_path / "m.txt")
    assert_wrapped(exc, f"读取文件失败 {b}: ", type(expected))
    assert str(exc) == f"读取文件失败 {b}: {expected}"
    assert not (tmp_path / "m.txt").exists()


def test_merge_non_text_separator_error_passes_unwrapped(tmp_path, route):
    sources = [write(tmp_path / "a.txt", "a"), write(tmp_path / "b.txt", "b")]
    exc = raised(pagemend.merge_text_files, sources, tmp_path / "m.txt", None)
    assert type(exc) is AttributeError
    assert not (tmp_path / "m.txt").exists()


# ---------------------------------------------------------------------------
# splitting
# ---------------------------------------------------------------------------

CHEM = "mol1\n$$$$\nmol2\n$$$$\n"


def split_names_and_bytes(result):
    return [(p.name, p.read_bytes()) for p in result]


@pytest.mark.parametrize("marker", ["", None])
def test_split_marker_required_before_anything(tmp_path, marker):
    exc = raised(pagemend.split_text_file, tmp_path / "missing.txt", marker, tmp_path / "out")
    assert type(exc) is ValueError and str(exc) == "分割标记（marker）不能为空"
    assert not (tmp_path / "out").exists()


def test_split_refused_source_creates_no_folder(tmp_path):
    src = write(tmp_path / "rows.csv", "a;b\n1;2\n")
    exc = raised(pagemend.split_text_file, str(src), ";", tmp_path / "out")
    assert type(exc) is ValueError
    assert str(exc) == f"文件验证失败: 文件类型不支持: {src} (检测为 BizFileKind.DATA_TABLE, 仅支持非结构化文本文件)"
    assert not (tmp_path / "out").exists()


def test_split_marker_absent(tmp_path, route):
    src = write(tmp_path / "doc.txt", "no separator here\n")
    out = tmp_path / "a" / "b"
    result = pagemend.split_text_file(src, "END", out)
    assert result == [] and type(result) is list
    assert out.is_dir() and listing(out) == []


@pytest.mark.parametrize("marker", ["END", "it's \"odd\"\n", "end"])
def test_split_marker_absent_strict(tmp_path, route, marker):
    src = write(tmp_path / "doc.txt", "the End\n")
    raw = f"{tmp_path}/./doc.txt"
    out = tmp_path / "out"
    exc = raised(pagemend.split_text_file, raw, marker, out, strict=True)
    assert type(exc) is ValueError
    assert str(exc) == f"严格模式下，分割标记 '{marker}' 在文件中不存在: {src}"
    assert out.is_dir()


@pytest.mark.parametrize(
    "content, marker, keep, pieces",
    [
        (CHEM, "$$$$", True, ["mol1\n", "$$$$\nmol2\n", "$$$$\n"]),
        (CHEM, "$$$$", False, ["mol1\n", "\nmol2\n", "\n"]),
        ("--a--b", "--", True, ["--a", "--b"]),
        ("--a--b", "--", False, ["a", "b"]),
        ("a--b--", "--", True, ["a", "--b", "--"]),
        ("a--b--", "--", False, ["a", "b"]),
        ("a----b", "--", True, ["a", "--", "--b"]),
        ("a----b", "--", False, ["a", "b"]),
        ("--", "--", True, ["--"]),
        ("--", "--", False, []),
        ("aaa", "aa", True, ["aaa"]),  # occurrences do not overlap
        ("aaa", "aa", False, ["a"]),
        ("x\r\n--\r\ny\r\n--\r\n z", "\r\n--\r\n", True, ["x", "\r\n--\r\ny", "\r\n--\r\n z"]),
        ("a\n \nb\n \n", "b", False, ["a\n \n", "\n \n"]),  # blank pieces are kept
        ("α§β§γ", "§", True, ["α", "§β", "§γ"]),
        ("中文分隔中文", "分隔", False, ["中文", "中文"]),
    ],
)
def test_split_pieces(tmp_path, fixed_codecs, route, content, marker, keep, pieces):
    src = write(tmp_path / "src" / "doc.txt", content)
    out = tmp_path / "out"
    result = pagemend.split_text_file(src, marker, out, keep_marker=keep)
    names = [f"part_{i + 1}.txt" for i in range(len(pieces))]
    assert result == [out / n for n in names]
    assert split_names_and_bytes(result) == [(n, p.encode()) for n, p in zip(names, pieces)]
    assert listing(out) == sorted(names)
    assert src.read_bytes() == content.encode()


def test_split_chemistry_example_into_source_folder(tmp_path, route):
    src = write(tmp_path / "mols.sdf", CHEM)
    result = pagemend.split_text_file(src, "$$$$")
    assert split_names_and_bytes(result) == [
        ("part_1.sdf", b"mol1\n"),
        ("part_2.sdf", b"$$$$\nmol2\n"),
        ("part_3.sdf", b"$$$$\n"),
    ]
    assert all(p.parent == tmp_path for p in result)


@pytest.mark.parametrize("keep", [0, "", None, [], 1, "no", [0]])
def test_split_keep_marker_is_truth_tested(tmp_path, route, keep):
    src = write(tmp_path / "doc.txt", "a--b")
    result = pagemend.split_text_file(src, "--", tmp_path / "out", keep_marker=keep)
    assert [p.read_bytes() for p in result] == ([b"a", b"--b"] if keep else [b"a", b"b"])


@pytest.mark.parametrize("strict", [0, "", None, [], 1, "no", [0]])
def test_split_strict_is_truth_tested(tmp_path, route, strict):
    src = write(tmp_path / "doc.txt", "nothing")
    call = lambda: pagemend.split_text_file(src, "--", tmp_path / "out", strict=strict)  # noqa: E731
    if strict:
        assert type(raised(call)) is ValueError
    else:
        assert call() == []


@pytest.mark.parametrize(
    "marker, option, expected",
    [("--", "strict", 2), ("==", "keep_marker", 0)],
    ids=["strict_with_marker_found", "keep_marker_with_marker_absent"],
)
def test_split_options_are_truth_tested_only_where_used(tmp_path, route, marker, option, expected):
    # strict matters only when the marker is absent, keep_marker only when it is found
    src = write(tmp_path / "doc.txt", "a--b")
    assert len(pagemend.split_text_file(src, marker, tmp_path / "out", **{option: ExplodingBool()})) == expected


@pytest.mark.parametrize(
    "count, first, last",
    [(1, "part_1.txt", "part_1.txt"), (9, "part_1.txt", "part_9.txt"), (10, "part_01.txt", "part_10.txt"),
     (12, "part_01.txt", "part_12.txt"), (99, "part_01.txt", "part_99.txt"), (100, "part_001.txt", "part_100.txt")],
)
def test_split_numbering_width(tmp_path, route, count, first, last):
    # a trailing marker leaves an empty last part, which is dropped
    src = write(tmp_path / "doc.txt", "#".join(f"piece {i}\n" for i in range(count)) + "#")
    out = tmp_path / "out"
    result = pagemend.split_text_file(src, "#", out, keep_marker=False)
    assert len(result) == count
    assert (result[0].name, result[-1].name) == (first, last)
    assert len(set(p.name for p in result)) == count and listing(out) == sorted(p.name for p in result)
    assert result[-1].read_bytes() == f"piece {count - 1}\n".encode()


def test_split_width_counts_only_written_pieces(tmp_path, route):
    # twelve parts, three of them empty and dropped: nine pieces, one digit
    src = write(tmp_path / "doc.txt", "#" + "#".join(f"p{i}" for i in range(9)) + "##")
    result = pagemend.split_text_file(src, "#", tmp_path / "out", keep_marker=False)
    assert [p.name for p in result] == [f"part_{i}.txt" for i in range(1, 10)]


@pytest.mark.parametrize(
    "name, content, marker, prefix, names",
    [
        ("notes", "a\n--\nb", "--", "part", ["part_1", "part_2"]),
        # the content makes the detector take it as a chemistry file, whatever the name says
        ("bundle.tar.gz", "mol1\n$$$$\nmol2\n", "$$$$", "part", ["part_1.gz", "part_2.gz"]),
        ("run.log", "a\n--\nb", "--", "chunk", ["chunk_1.log", "chunk_2.log"]),
        ("run.log", "a\n--\nb", "--", 7, ["7_1.log", "7_2.log"]),
        ("run.log", "a\n--\nb", "--", "", ["_1.log", "_2.log"]),
    ],
)
def test_split_piece_names(tmp_path, route, name, content, marker, prefix, names):
    src = write(tmp_path / name, content)
    result = pagemend.split_text_file(src, marker, tmp_path / "out", prefix)
    assert [p.name for p in result] == names


def test_split_bare_name_into_current_folder(tmp_path, monkeypatch, route):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "doc.txt", "a--b")
    result = pagemend.split_text_file("doc.txt", "--")
    assert result == [Path("part_1.txt"), Path("part_2.txt")]
    assert (tmp_path / "part_2.txt").read_bytes() == b"--b"


def test_split_relative_output_folder(tmp_path, monkeypatch, route):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "doc.txt", "a--b")
    result = pagemend.split_text_file("doc.txt", "--", "pieces/sub")
    assert result == [Path("pieces/sub/part_1.txt"), Path("pieces/sub/part_2.txt")]
    assert all(not p.is_absolute() for p in result)


def test_split_given_encoding_skips_detection(tmp_path, monkeypatch, route):
    calls = []
    monkeypatch.setattr(pagemend, "_detect_encoding", lambda p: calls.append(p) or "latin-1")
    src = gbk_file(tmp_path / "doc.txt", "第一段\n分隔\n第二段\n")
    result = pagemend.split_text_file(src, "分隔", tmp_path / "out", encoding="gbk")
    assert calls == []
    assert [p.read_bytes() for p in result] == [
        HEAD + "第一段\n".encode("gbk"),
        "分隔\n第二段\n".encode("gbk"),
    ]


def test_split_detects_encoding(tmp_path, fixed_codecs, route):
    src = gbk_file(tmp_path / "doc.txt", "第一段\n分隔\n第二段\n")
    result = pagemend.split_text_file(src, "分隔", tmp_path / "out", keep_marker=False)
    assert [p.read_bytes() for p in result] == [HEAD + "第一段\n".encode("gbk"), "\n第二段\n".encode("gbk")]


def test_split_uses_the_detected_encoding_for_reading_and_writing(tmp_path, monkeypatch, route):
    seen = []
    monkeypatch.setattr(pagemend, "_detect_encoding", lambda p: seen.append(p) or "cp1252")
    src = write(tmp_path / "doc.txt", HEAD + b"a\x80b\x80")  # 0x80 is the euro sign in cp1252
    result = pagemend.split_text_file(src, "€", tmp_path / "out")
    assert seen == [src]
    assert [p.read_bytes() for p in result] == [HEAD + b"a", b"\x80b", b"\x80"]


def test_split_utf16_without_byte_order_mark_is_a_read_error(tmp_path, route):
    # A text file opened with "utf-16" needs a byte-order mark to read more than a byte.
    src = write(tmp_path / "doc.txt", b"ab--cd")
    expected = raised(reference_read, src, "utf-16")
    exc = raised(pagemend.split_text_file, src, "--", tmp_path / "out", encoding="utf-16")
    assert_wrapped(exc, f"读取源文件失败 {src}: ", type(expected))
    assert str(exc) == f"读取源文件失败 {src}: {expected}"
    assert listing(tmp_path / "out") == []


@pytest.mark.parametrize(
    "encoding, pieces",
    [
        # undecodable bytes become U+FFFD; U+FFFD cannot be written in ASCII: "?"
        ("ascii", [HEAD + b"caf?", b"|d?ef"]),
        ("utf-8", [HEAD + b"caf\xef\xbf\xbd", b"|d\xef\xbf\xbdef"]),
        ("latin-1", [HEAD + b"caf\xe9", b"|d\xffef"]),
    ],
)
def test_split_replace_policy(tmp_path, route, encoding, pieces):
    src = write(tmp_path / "doc.txt", HEAD + b"caf\xe9|d\xffef")
    result = pagemend.split_text_file(src, "|", tmp_path / "out", encoding=encoding)
    assert [p.read_bytes() for p in result] == pieces


def test_split_unencodable_marker_is_not_found(tmp_path, route):
    src = write(tmp_path / "doc.txt", HEAD + b"caf\xe9|more")
    assert pagemend.split_text_file(src, "é€", tmp_path / "out", encoding="latin-1") == []


def test_split_read_error_unknown_codec(tmp_path, route):
    src = write(tmp_path / "doc.txt", "a--b")
    exc = raised(pagemend.split_text_file, src, "--", tmp_path / "out", encoding="no-such-codec-x")
    assert_wrapped(exc, f"读取源文件失败 {src}: ", LookupError)
    assert str(exc) == f"读取源文件失败 {src}: unknown encoding: no-such-codec-x"
    assert (tmp_path / "out").is_dir()


def _gate_then_delete(monkeypatch, victim):
    real_gate = pagemend._is_unstructured_text_file

    def gate(path):
        answer = real_gate(path)
        victim.unlink()
        return answer

    monkeypatch.setattr(pagemend, "_is_unstructured_text_file", gate)


def test_split_read_error_source_vanished(tmp_path, monkeypatch, route):
    src = write(tmp_path / "doc.txt", "a--b")
    _gate_then_delete(monkeypatch, src)
    exc = raised(pagemend.split_text_file, src, "--", tmp_path / "out", encoding="utf-8")
    assert_wrapped(exc, f"读取源文件失败 {src}: ", FileNotFoundError)
    assert str(exc.__cause__) == str(open_error(src, "r"))
    assert (tmp_path / "out").is_dir()


def test_split_detection_errors_pass_unwrapped(tmp_path, monkeypatch, route):
    src = write(tmp_path / "doc.txt", "a--b")
    _gate_then_delete(monkeypatch, src)
    exc = raised(pagemend.split_text_file, src, "--", tmp_path / "out")
    assert type(exc) is FileNotFoundError
    assert str(exc) == f"File not found: {src}"


def test_split_wraps_read_errors_of_open(tmp_path, monkeypatch):
    src = write(tmp_path / "doc.txt", "a--b")
    boom = PermissionError(13, "Permission denied")
    monkeypatch.setattr(pagemend, "open", _open_failing(lambda p, m: m == "r", boom), raising=False)
    exc = raised(pagemend.split_text_file, src, "--", tmp_path / "out", encoding="utf-8")
    assert exc.__cause__ is boom
    assert str(exc) == f"读取源文件失败 {src}: [Errno 13] Permission denied"


def test_split_write_error_on_a_piece(tmp_path, route):
    src = write(tmp_path / "doc.txt", "a--b--c")
    out = tmp_path / "out"
    (out / "part_2.txt").mkdir(parents=True)
    exc = raised(pagemend.split_text_file, src, "--", out)
    piece = out / "part_2.txt"
    assert_wrapped(exc, f"写入拆分文件失败 {piece}: ", IsADirectoryError)
    assert str(exc.__cause__) == str(open_error(piece, "w"))
    # earlier pieces stay, later ones are not written
    assert (out / "part_1.txt").read_bytes() == b"a"
    assert not (out / "part_3.txt").exists()


def test_split_wraps_write_errors_of_open(tmp_path, monkeypatch):
    src = write(tmp_path / "doc.txt", "a--b--c")
    out = tmp_path / "out"
    boom = OSError(28, "No space left on device")
    fake = _open_failing(lambda p, mode: mode == "w" and p.name == "part_2.txt", boom)
    monkeypatch.setattr(pagemend, "open", fake, raising=False)
    exc = raised(pagemend.split_text_file, src, "--", out)
    assert exc.__cause__ is boom and exc.__suppress_context__ is True
    assert str(exc) == f"写入拆分文件失败 {out / 'part_2.txt'}: [Errno 28] No space left on device"
    assert listing(out) == ["part_1.txt"]


def test_split_interrupt_while_writing_is_not_wrapped(tmp_path, monkeypatch):
    src = write(tmp_path / "doc.txt", "a--b")
    fake = _open_failing(lambda p, mode: mode == "w", KeyboardInterrupt())
    monkeypatch.setattr(pagemend, "open", fake, raising=False)
    with pytest.raises(KeyboardInterrupt):
        pagemend.split_text_file(src, "--", tmp_path / "out")


def test_split_overwrites_pieces_but_leaves_others(tmp_path, route):
    out = tmp_path / "out"
    old = {"part_1.txt": b"old one", "part_4.txt": b"old four", "part_01.txt": b"old zero-one"}
    for name, data in old.items():
        write(out / name, data)
    src = write(tmp_path / "doc.txt", "a--b--c")
    pagemend.split_text_file(src, "--", out, keep_marker=False)
    assert {p.name: p.read_bytes() for p in out.iterdir()} == {
        "part_1.txt": b"a",
        "part_2.txt": b"b",
        "part_3.txt": b"c",
        "part_4.txt": b"old four",
        "part_01.txt": b"old zero-one",
    }


# ---- a piece must never replace its own source ----


def _self_overwrite_cases(tmp_path: Path, case: str):
    """Returns (source, split arguments, folder to watch)."""
    content = "a\n--\nb\n--\nc\n"
    if case == "named_like_piece":
        src = write(tmp_path / "part_1.txt", content)
        return src, ("--",), tmp_path
    if case == "other_spelling_of_folder":
        src = write(tmp_path / "part_3.txt", content)
        return src, ("--", f"{tmp_path}/sub/.."), tmp_path
    if case == "custom_prefix":
        src = write(tmp_path / "chunk_2.log", content)
        return src, ("--", None, "chunk"), tmp_path
    out = tmp_path / "out"
    out.mkdir()
    src = write(tmp_path / "src.txt", content)
    if case == "hard_link":
        os.link(src, out / "part_2.txt")
    else:
        os.symlink(src, out / "part_1.txt")
    return src, ("--", out), out


@pytest.mark.parametrize(
    "case", ["named_like_piece", "other_spelling_of_folder", "custom_prefix", "hard_link", "symlink"]
)
def test_split_refuses_to_overwrite_its_source(tmp_path, route, case):
    (tmp_path / "sub").mkdir()
    src, args, watched = _self_overwrite_cases(tmp_path, case)
    before = {p.name: p.read_bytes() for p in watched.iterdir() if p.is_file()}
    exc = raised(pagemend.split_text_file, src, *args)
    assert type(exc) is ValueError
    assert src.read_bytes() == b"a\n--\nb\n--\nc\n"
    # nothing was written before the refusal
    assert {p.name: p.read_bytes() for p in watched.iterdir() if p.is_file()} == before


def test_split_source_named_like_a_piece_of_another_width(tmp_path, route):
    src = write(tmp_path / "part_1.txt", "--".join(f"p{i}" for i in range(10)))
    result = pagemend.split_text_file(src, "--", keep_marker=False)
    assert [p.name for p in result] == [f"part_{i:02d}.txt" for i in range(1, 11)]
    assert src.read_bytes() == "--".join(f"p{i}" for i in range(10)).encode()


# ---------------------------------------------------------------------------
# differential: both routes against a plain-Python rendering
# ---------------------------------------------------------------------------

CODECS = ["utf-8", "ascii", "latin-1", "utf-16", "gbk", "cp1252"]


def reference_read(path, encoding):
    with builtins.open(path, "r", encoding=encoding, errors="replace", newline="") as f:
        return f.read()


def reference_write(path, encoding, text):
    with builtins.open(path, "w", encoding=encoding, errors="replace", newline="") as f:
        f.write(text)


def reference_merge(sources, output, separator, encoding):
    texts = []
    for p in sources:
        try:
            texts.append(reference_read(p, pagemend._detect_encoding(p)))
        except Exception as exc:
            raise OSError(f"读取文件失败 {p}: {exc}") from exc
    merged = separator.join(texts)
    try:
        reference_write(output, encoding, merged)
    except Exception as exc:
        raise OSError(f"写入输出文件失败 {output}: {exc}") from exc


def reference_split(source, marker, out_dir, keep_marker, encoding):
    if encoding is None:
        encoding = pagemend._detect_encoding(source)
    try:
        content = reference_read(source, encoding)
    except Exception as exc:
        raise OSError(f"读取源文件失败 {source}: {exc}") from exc
    if marker not in content:
        return []
    parts = content.split(marker)
    if keep_marker:
        parts = parts[:1] + [marker + p for p in parts[1:]]
    parts = [p for p in parts if p]
    width = len(str(len(parts)))
    names = []
    for i, part in enumerate(parts, 1):
        name = f"part_{str(i).zfill(width)}{source.suffix}"
        reference_write(out_dir / name, encoding, part)
        names.append(name)
    return names


_chars = st.one_of(
    st.sampled_from(list("abcXYZ 019\t;.") + ["\n", "\r", "\r\n"]),
    st.sampled_from(list("éüßÿ€œ©\ufeff\ufffd")),
    st.sampled_from(list("中文字符測試ｱｲ")),
    st.sampled_from(["😀", "🧪"]),
    st.characters(),
)
_texts = st.lists(_chars, max_size=24).map("".join)


def outcome(fn, *args, **kwargs):
    """("ok", result) or ("error", type, message, type of the cause)."""
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as exc:
        return ("error", type(exc), str(exc), type(exc.__cause__))


def _blob(codec):
    """Bytes of a source: text in `codec`, raw bytes (often invalid in it), or both."""
    encoded = _texts.map(lambda t: t.encode(codec, "replace"))
    return st.one_of(
        encoded,
        st.binary(max_size=24),
        st.tuples(encoded, st.binary(max_size=8), encoded).map(b"".join),
    )


_markers = st.one_of(
    st.sampled_from(["\n", "\r\n", "\r", "$$$$", "--\r\n", "\n\n", "中", "é", "😀", "a", "aa", "?", "\ufffd", "\ufeff"]),
    _texts.filter(bool),
)

_SETTINGS = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@pytest.fixture
def accept_all(monkeypatch):
    # The differential tests are about the byte work: generated contents are
    # rarely what the detector takes for plain text, so the gate is replaced
    # by one that accepts everything.
    monkeypatch.setattr(pagemend, "_is_unstructured_text_file", lambda path: OK)


@pytest.mark.parametrize("codec", CODECS + [None])
@_SETTINGS
@given(data=st.data())
def test_split_matches_reference(accept_all, route, codec, data):
    source_codec = codec or data.draw(st.sampled_from(CODECS), label="file codec")
    marker = data.draw(_markers, label="marker")
    segments = data.draw(st.lists(_texts, min_size=1, max_size=5), label="segments")
    raw = marker.join(segments).encode(source_codec, "replace")
    if data.draw(st.booleans(), label="insert raw bytes"):
        at = data.draw(st.integers(0, len(raw)), label="at")
        raw = raw[:at] + data.draw(st.binary(min_size=1, max_size=8), label="raw") + raw[at:]
    keep = data.draw(st.booleans(), label="keep_marker")
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        src = write(d / "src.txt", raw)
        (d / "ref").mkdir()
        with pytest.MonkeyPatch.context() as mp:
            if codec is None and data.draw(st.booleans(), label="fixed codec list"):
                # Detection by the fixed list answers in the same pass that finds the marker.
                mp.setattr(pagemend, "_HAS_CHARSET_NORMALIZER", False)
            expected = outcome(reference_split, src, marker, d / "ref", keep, codec)
            got = outcome(pagemend.split_text_file, src, marker, d / "mod", keep_marker=keep, encoding=codec)
        if expected[0] == "ok":
            assert got[0] == "ok", got
            assert got[1] == [d / "mod" / n for n in expected[1]]
            for name in expected[1]:
                assert (d / "mod" / name).read_bytes() == (d / "ref" / name).read_bytes(), name
        else:
            assert got == expected
            assert listing(d / "mod") == []
        assert src.read_bytes() == raw


@pytest.mark.parametrize("detection", ["fixed_list", "from_bytes", "_detect_encoding"])
@_SETTINGS
@given(data=st.data())
def test_merge_matches_reference(accept_all, monkeypatch, route, detection, data):
    count = data.draw(st.integers(2, 4), label="sources")
    codecs_ = data.draw(st.lists(st.sampled_from(CODECS), min_size=count, max_size=count), label="source codecs")
    blobs = [data.draw(_blob(c), label=f"source {i}") for i, c in enumerate(codecs_)]
    separator = data.draw(st.one_of(st.sampled_from(["\n", "", "\r\n", " | ", "\ud800"]), _texts), label="separator")
    target = data.draw(st.sampled_from(CODECS), label="target codec")

    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        sources = [write(d / f"s{i}.txt", b) for i, b in enumerate(blobs)]
        by_path = {p: c for p, c in zip(sources, codecs_)}
        by_bytes = {b: c for b, c in zip(blobs, codecs_)}
        with pytest.MonkeyPatch.context() as mp:
            if detection == "fixed_list":
                mp.setattr(pagemend, "_HAS_CHARSET_NORMALIZER", False)
            elif detection == "from_bytes":
                mp.setattr(pagemend, "from_bytes", lambda raw: FakeMatches(Match(by_bytes[bytes(raw)])))
            else:
                mp.setattr(pagemend, "_detect_encoding", lambda p: by_path[Path(p)])
            expected = outcome(reference_merge, sources, d / "ref.txt", separator, target)
            got = outcome(pagemend.merge_text_files, sources, d / "mod.txt", separator, target)
        if expected[0] == "ok":
            assert got == ("ok", d / "mod.txt")
            assert (d / "mod.txt").read_bytes() == (d / "ref.txt").read_bytes()
        else:
            assert got == expected
            assert not (d / "mod.txt").exists()
        assert [p.read_bytes() for p in sources] == blobs
