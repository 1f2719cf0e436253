"""Tests of the file-type detector ``vantrel_core.utils.files.text.sniffkin``."""

from __future__ import annotations

import bz2
import copy
import dataclasses
import enum
import gzip
import inspect
import io
import json
import lzma
import mimetypes
import os
import pathlib
import pickle
import stat
import subprocess
import sys
import tarfile
import textwrap
import zipfile
from glob import glob
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vantrel_core.utils.files.text import sniffkin as sk

MODULE = "vantrel_core.utils.files.text.sniffkin"
FK = sk.FileKind
BK = sk.BizFileKind

FIELDS = ("path", "exists", "is_file", "size", "kind", "mime", "biz_kind", "encoding", "is_text",
          "used_magic", "reason")

FILE_KINDS = [
    ("UNKNOWN", "unknown"),
    ("TEXT", "text/plain"),
    ("BINARY", "application/octet-stream"),
    ("PDF", "application/pdf"),
    ("MS_WORD", "application/msword"),
    ("MS_WORDX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
    ("MS_EXCEL", "application/vnd.ms-excel"),
    ("MS_EXCELX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
    ("CSV", "text/csv"),
    ("JSON", "application/json"),
    ("XML", "application/xml"),
    ("HTML", "text/html"),
    ("MARKDOWN", "text/markdown"),
    ("IMAGE_PNG", "image/png"),
    ("IMAGE_JPEG", "image/jpeg"),
    ("IMAGE_GIF", "image/gif"),
    ("IMAGE_BMP", "image/bmp"),
    ("IMAGE_TIFF", "image/tiff"),
    ("IMAGE_WEBP", "image/webp"),
    ("IMAGE_SVG", "image/svg+xml"),
    ("ZIP", "application/zip"),
    ("GZIP", "application/gzip"),
    ("TAR", "application/x-tar"),
    ("BZIP2", "application/x-bzip2"),
    ("XZ", "application/x-xz"),
    ("SEVEN_Z", "application/x-7z-compressed"),
    ("RAR", "application/x-rar-compressed"),
    ("EXECUTABLE", "application/x-executable"),
    ("ELF", "application/x-elf"),
    ("SHELL_SCRIPT", "text/x-shellscript"),
    ("PYTHON", "text/x-python"),
    ("JS", "application/javascript"),
    ("CHEM_SDF", "chemical/x-mdl-sdfile"),
    ("CHEM_MOL", "chemical/x-mdl-molfile"),
    ("CHEM_MOL2", "chemical/x-mol2"),
]

BIZ_KINDS = [
    ("GENERIC_TEXT", 1),
    ("GENERIC_BINARY", 2),
    ("DOCUMENT", 3),
    ("IMAGE", 4),
    ("ARCHIVE", 5),
    ("EXECUTABLE", 6),
    ("CHEM_STRUCTURE", 7),
    ("DATA_TABLE", 8),
    ("CONFIG_OR_CODE", 9),
    ("UNKNOWN", 10),
]

SIGNATURES = [
    (b"\x89PNG\r\n\x1a\n", FK.IMAGE_PNG),
    (b"\xff\xd8\xff", FK.IMAGE_JPEG),
    (b"GIF87a", FK.IMAGE_GIF),
    (b"GIF89a", FK.IMAGE_GIF),
    (b"BM", FK.IMAGE_BMP),
    (b"II*\x00", FK.IMAGE_TIFF),
    (b"MM\x00*", FK.IMAGE_TIFF),
    (b"%PDF-", FK.PDF),
    (b"PK\x03\x04", FK.ZIP),
    (b"\x1f\x8b\x08", FK.GZIP),
    (b"ustar", FK.TAR),
    (b"BZh", FK.BZIP2),
    (b"\xfd7zXZ", FK.XZ),
    (b"7z\xbc\xaf'\x1c", FK.SEVEN_Z),
    (b"Rar!\x1a\x07\x00", FK.RAR),
    (b"\x7fELF", FK.ELF),
]

DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
PNG_HEAD = b"\x89PNG\r\n\x1a\n" + b"\x00\x00\x00\rIHDR" + b"\x00" * 64
CHEM_REASON = "detected as chemical structure file by heuristic"

MOLFILE = (
    "benzene\n"
    "  hand-written 2D\n"
    "\n"
    "  6  6  0  0  0  0  0  0  0  0999 V2000\n"
    "    1.2990    0.7500    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\n"
    "  1  2  2  0\n"
    "M  END\n"
)
SDFILE = MOLFILE + "> <NAME>\nbenzene\n\n$$$$\n"
MOL2FILE = "@<TRIPOS>MOLECULE\nbenzene\n 6 6 0 0 0\nSMALL\n\n@<TRIPOS>ATOM\n"


# ---- fakes and fixtures --------------------------------------------------------


class FakeMimetypes:
    """Stands in for the ``mimetypes`` module: answers a fixed type, records what it was asked."""

    def __init__(self, answer=None):
        self.answer = answer
        self.asked = []

    def guess_type(self, url, strict=True):
        self.asked.append(url)
        # The second item (the compression) must be ignored by detection.
        return (self.answer, "gzip")


class FakeMagicLib:
    """Stands in for the libmagic binding; records every sniffer made and every question."""

    def __init__(self, answer="", error=None, fail_in="from_file"):
        self.answer = answer
        self.error = error
        self.fail_in = fail_in
        self.made = []
        self.asked = []

    def Magic(self, *args, **kwargs):
        self.made.append((args, kwargs))
        if self.error is not None and self.fail_in == "Magic":
            raise self.error
        lib = self

        class Sniffer:
            def from_file(self, filename):
                lib.asked.append(filename)
                if lib.error is not None and lib.fail_in == "from_file":
                    raise lib.error
                return lib.answer

        return Sniffer()


@pytest.fixture
def no_magic(monkeypatch):
    """Detection as on a host without the content sniffer."""
    monkeypatch.setattr(sk, "_HAS_MAGIC", False)
    monkeypatch.setattr(sk, "_magic_lib", None)


@pytest.fixture
def guess(monkeypatch, no_magic):
    """No sniffer, and a name-based guess under the test's control (``guess.answer``)."""
    fake = FakeMimetypes()
    monkeypatch.setattr(sk, "mimetypes", fake)
    return fake


@pytest.fixture
def sniffer(monkeypatch):
    """Install a fake content sniffer; returns a factory taking FakeMagicLib's arguments."""

    def install(*args, **kwargs):
        lib = FakeMagicLib(*args, **kwargs)
        monkeypatch.setattr(sk, "_magic_lib", lib)
        monkeypatch.setattr(sk, "_HAS_MAGIC", True)
        return lib

    return install


@pytest.fixture
def write(tmp_path):
    """write(name, data) -> path of a new file under tmp_path (str data is UTF-8 encoded)."""

    def _write(name, data):
        p = tmp_path / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data.encode("utf-8") if isinstance(data, str) else data)
        return p

    return _write


def _open_fails(path):
    try:
        with open(path, "rb") as f:
            f.read(1)
    except OSError:
        return True
    return False


@pytest.fixture
def unreadable_file(tmp_path):
    """A non-empty regular file that cannot be opened for reading.

    Permission bits do not stop root, so as root a write-only kernel attribute
    file is used instead; the test is skipped where none exists.
    """
    if os.geteuid() != 0:
        p = tmp_path / "locked.txt"
        p.write_bytes(b"private notes\n")
        p.chmod(0)
        if _open_fails(p):
            yield p
            p.chmod(0o600)
            return
        p.chmod(0o600)
    for pattern in ("/sys/bus/*/rescan", "/sys/bus/*/drivers_probe", "/sys/bus/*/drivers/*/unbind"):
        for candidate in sorted(glob(pattern)):
            try:
                st_ = os.stat(candidate)
            except OSError:
                continue
            if stat.S_ISREG(st_.st_mode) and st_.st_size > 0 and _open_fails(candidate):
                yield Path(candidate)
                return
    pytest.skip("no unreadable regular file can be made here")


def record(path, **fields):
    return sk.FileTypeInfo(**{"path": Path(path), **fields})


def run_python(code, *args, cwd=None):
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, timeout=120)


# ---- reference renderings of the heuristics ------------------------------------

C0_NOT_COUNTED = "\n\r\t"


def ref_looks_like_text(data):
    if not data:
        return True
    if b"\x00" in data:
        return False
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    control = sum(1 for ch in text if ord(ch) < 32 and ch not in C0_NOT_COUNTED)
    return not (control / (len(text) or 1) > 0.1)


def ref_chem(head):
    if not head:
        return None
    text = head.decode("utf-8", errors="ignore")
    lines = text.splitlines()
    first = lines[0].strip() if lines else ""
    fourth = lines[3].strip() if len(lines) >= 4 else ""
    if first.upper().startswith("@<TRIPOS>MOLECULE"):
        return FK.CHEM_MOL2
    if "V2000" in fourth or "V3000" in fourth:
        return FK.CHEM_SDF if "$$$$" in text else FK.CHEM_MOL
    if "$$$$" in text:
        return FK.CHEM_SDF
    return None


def ref_incomplete_tail(head):
    """Length of a trailing, cut-off but otherwise well-formed UTF-8 sequence (0 if none)."""
    for back in (1, 2, 3):
        if back > len(head):
            return 0
        lead = head[-back]
        if 0x80 <= lead <= 0xBF:
            continue
        need = 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF else 4 if 0xF0 <= lead <= 0xF4 else 0
        if need <= back:
            return 0
        tail = head[-back:]
        for fill in (b"\x80", b"\x90", b"\xa0", b"\xbf"):
            try:
                (tail + fill * (need - back)).decode("utf-8")
                return back
            except UnicodeDecodeError:
                pass
        return 0
    return 0


def ref_sniff(head):
    sample = head.decode("utf-8", errors="ignore")
    trimmed = sample.lstrip()
    if trimmed.startswith(("{", "[")):
        return FK.JSON
    if trimmed.startswith("<") and ("<?xml" in trimmed[:100] or trimmed.startswith("<xml")):
        return FK.XML
    if "," in sample and "\n" in sample:
        return FK.CSV
    return None


# ================================================================================
# Kinds, record and signature table
# ================================================================================


def test_file_kind_members_in_order():
    assert issubclass(FK, enum.Enum) and issubclass(FK, str)
    assert [(m.name, m.value) for m in FK] == FILE_KINDS
    assert len(FK.__members__) == 35  # no aliases
    assert all(type(m.value) is str for m in FK)


@pytest.mark.parametrize("name, value", FILE_KINDS)
def test_file_kind_member_is_its_mime_text(name, value):
    member = FK[name]
    assert isinstance(member, str)
    assert member == value and value == member
    assert hash(member) == hash(value)
    assert FK(value) is member


def test_biz_kind_is_a_plain_enum_of_1_to_10():
    assert issubclass(BK, enum.Enum)
    assert not issubclass(BK, (int, str))
    assert [(m.name, m.value) for m in BK] == BIZ_KINDS
    assert BK.GENERIC_TEXT.value == 1 and BK.UNKNOWN.value == 10
    assert BK.GENERIC_TEXT != 1
    assert BK(7) is BK.CHEM_STRUCTURE


def test_names_shared_by_both_enums_are_distinct_members():
    assert BK.EXECUTABLE is not FK.EXECUTABLE and BK.EXECUTABLE != FK.EXECUTABLE
    assert BK.UNKNOWN != FK.UNKNOWN
    assert FK.UNKNOWN == "unknown"


@pytest.mark.parametrize("render", [str, format, "{}".format, lambda m: f"{m}", lambda m: "%s" % m],
                         ids=["str", "format", "str.format", "f-string", "percent"])
@pytest.mark.parametrize("member, text", [
    (FK.CSV, "FileKind.CSV"),
    (FK.TEXT, "FileKind.TEXT"),
    (BK.CHEM_STRUCTURE, "BizFileKind.CHEM_STRUCTURE"),
    (BK.GENERIC_TEXT, "BizFileKind.GENERIC_TEXT"),
])
def test_member_text_form_is_class_dot_name(render, member, text):
    assert render(member) == text


def test_member_repr_and_pickling_behave_like_python_enums():
    assert repr(FK.CSV) == "<FileKind.CSV: 'text/csv'>"
    assert repr(BK.DATA_TABLE) == "<BizFileKind.DATA_TABLE: 8>"
    for cls in (FK, BK, sk.FileTypeInfo):
        assert cls.__module__ == MODULE
        assert cls.__qualname__ == cls.__name__
    for member in (FK.CSV, FK.CHEM_MOL2, BK.EXECUTABLE):
        assert pickle.loads(pickle.dumps(member)) is member


def _sample_record(**changes):
    values = dict(path=Path("a/b.txt"), exists=True, is_file=True, size=3, kind=FK.TEXT, mime="text/plain",
                  biz_kind=BK.GENERIC_TEXT, encoding="utf-8", is_text=True, used_magic=False,
                  reason="mimetypes.guess_type mime=text/plain; looks_like_text=True")
    values.update(changes)
    return values


def test_record_is_a_dataclass_of_eleven_required_fields():
    cls = sk.FileTypeInfo
    assert isinstance(cls, type) and dataclasses.is_dataclass(cls)
    fields = dataclasses.fields(cls)
    assert tuple(f.name for f in fields) == FIELDS
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING for f in fields)
    assert cls.__match_args__ == FIELDS
    values = _sample_record()
    with pytest.raises(TypeError):
        cls(**{k: v for k, v in values.items() if k != "reason"})
    # Positional construction follows the field order.
    assert cls(*values.values()) == cls(**values)


def test_record_is_mutable_compares_by_fields_and_prints_like_a_dataclass():
    values = _sample_record()
    a, b = sk.FileTypeInfo(**values), sk.FileTypeInfo(**values)
    assert a == b and a is not b
    b.size = 4
    assert a != b and b.size == 4
    assert list(vars(a)) == list(FIELDS)
    with pytest.raises(TypeError):
        hash(a)  # eq without frozen: unhashable, like any such dataclass
    twin = dataclasses.make_dataclass("FileTypeInfo", FIELDS)
    assert repr(a) == repr(twin(**values))
    assert dataclasses.asdict(a) == values
    assert dataclasses.replace(a, size=4) == b
    assert copy.deepcopy(a) == a
    assert pickle.loads(pickle.dumps(a)) == a


def test_magic_table_in_order():
    assert type(sk._MAGIC_TABLE) is dict
    items = list(sk._MAGIC_TABLE.items())
    assert [sig for sig, _ in items] == [sig for sig, _ in SIGNATURES]
    assert all(kind is expected for (_, kind), (_, expected) in zip(items, SIGNATURES))


# ================================================================================
# Loading the module
# ================================================================================

_BLOCKERS = {
    # sys.modules entry None: the import machinery raises ImportError.
    "missing": "sys.modules['magic'] = None",
    "import-error": textwrap.dedent("""
        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name == 'magic':
                    raise ImportError('no module named magic')
        sys.meta_path.insert(0, Refuse())
    """),
    # An installed binding whose native library cannot be loaded.
    "os-error": textwrap.dedent("""
        class Broken:
            def find_spec(self, name, path=None, target=None):
                if name == 'magic':
                    raise OSError('failed to find libmagic')
        sys.meta_path.insert(0, Broken())
    """),
    "runtime-error": textwrap.dedent("""
        import importlib.abc, importlib.util
        class Loader(importlib.abc.Loader):
            def create_module(self, module_spec): return None
            def exec_module(self, module): raise RuntimeError('libmagic too old')
        class Finder:
            def find_spec(self, name, path=None, target=None):
                if name == 'magic':
                    return importlib.util.spec_from_loader(name, Loader())
        sys.meta_path.insert(0, Finder())
    """),
}

_REPORT = textwrap.dedent("""
    import json
    import vantrel_core.utils.files.text.sniffkin as sk
    info = sk.detect_file_type(sys.argv[1])
    print(json.dumps({"has": sk._HAS_MAGIC, "has_type": type(sk._HAS_MAGIC).__name__,
                      "lib_is_none": sk._magic_lib is None, "reason": info.reason,
                      "used_magic": info.used_magic}))
""")


@pytest.mark.parametrize("blocker", list(_BLOCKERS))
def test_module_loads_without_the_sniffer_library(blocker, write):
    png = write("picture.png", PNG_HEAD)
    result = run_python("import sys\n" + _BLOCKERS[blocker] + _REPORT, png)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "has": False, "has_type": "bool", "lib_is_none": True, "used_magic": False,
        "reason": "matched magic bytes; mimetypes.guess_type mime=image/png; looks_like_text=False",
    }


def test_module_binds_a_loadable_sniffer_library(write):
    code = textwrap.dedent("""
        import sys, types
        fake = types.ModuleType('magic')
        class Magic:
            def __init__(self, mime=False): self.mime = mime
            def from_file(self, name): return 'image/x-fake' if self.mime else 'fake data'
        fake.Magic = Magic
        sys.modules['magic'] = fake
        import vantrel_core.utils.files.text.sniffkin as sk
        info = sk.detect_file_type(sys.argv[1])
        print(sk._HAS_MAGIC is True, sk._magic_lib is fake, info.used_magic, info.reason)
    """)
    result = run_python(code, write("picture.png", PNG_HEAD))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True True True matched magic bytes; python-magic mime=image/x-fake; " \
                            "looks_like_text=False\n"


def test_interrupt_while_importing_the_sniffer_is_not_swallowed():
    code = textwrap.dedent("""
        import sys
        class Interrupt:
            def find_spec(self, name, path=None, target=None):
                if name == 'magic':
                    raise KeyboardInterrupt
        sys.meta_path.insert(0, Interrupt())
        try:
            import vantrel_core.utils.files.text.sniffkin
        except KeyboardInterrupt:
            print('interrupted')
        else:
            print('loaded')
    """)
    result = run_python(code)
    assert result.stdout == "interrupted\n", result.stderr


def test_import_is_silent():
    result = run_python("import vantrel_core.utils.files.text.sniffkin")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_import_opens_no_file_and_starts_nothing():
    code = textwrap.dedent("""
        import sys, json, mimetypes, pathlib, dataclasses, enum, typing
        sys.modules['magic'] = None   # the optional binding may read its own files
        seen = []
        WATCHED = ('open', 'subprocess.Popen', 'os.system', 'os.exec', 'os.posix_spawn', 'os.spawn',
                   'os.fork', 'socket.connect', 'socket.getaddrinfo', 'os.putenv', 'os.unsetenv')
        def hook(event, args):
            if event not in WATCHED:
                return
            if event == 'open':
                name = str(args[0])
                if name.endswith(('.py', '.pyc', '.so', '.pyd')) or '__pycache__' in name:
                    return   # the import machinery loading modules
            seen.append([event, repr(args)])
        sys.addaudithook(hook)
        import vantrel_core.utils.files.text.sniffkin
        print(json.dumps({'events': seen, 'mimetypes_inited': mimetypes.inited}))
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"events": [], "mimetypes_inited": False}


# ================================================================================
# _read_head
# ================================================================================

DATA_10K = bytes(range(256)) * 40


@pytest.mark.parametrize("args, expected", [
    ((), DATA_10K[:4096]),
    ((4096,), DATA_10K[:4096]),
    ((5,), DATA_10K[:5]),
    ((0,), b""),
    ((20000,), DATA_10K),
    ((-1,), DATA_10K),       # like file.read(-1): everything
    ((None,), DATA_10K),     # like file.read(None)
    (("5",), b""),           # the read itself fails: swallowed
])
def test_read_head_limits(write, args, expected):
    p = write("data.bin", DATA_10K)
    assert sk._read_head(p, *args) == expected


def test_read_head_short_file_and_text_path(write):
    p = write("ten.bin", b"0123456789")
    assert sk._read_head(p) == b"0123456789"
    assert sk._read_head(str(p), 4096) == b"0123456789"
    assert type(sk._read_head(p)) is bytes


@pytest.mark.parametrize("target", ["missing", "folder", "none"])
def test_read_head_answers_empty_bytes_when_it_cannot_read(tmp_path, target):
    path = {"missing": tmp_path / "nope.txt", "folder": tmp_path, "none": None}[target]
    assert sk._read_head(path) == b""


def test_read_head_unreadable_file(unreadable_file):
    assert sk._read_head(unreadable_file) == b""


# ================================================================================
# _looks_like_text
# ================================================================================


@pytest.mark.parametrize("data, expected", [
    (b"", True),
    (b"plain words", True),
    ("汉字与标点，。".encode(), True),
    (b"a" * 2000 + b"\x00" + b"a" * 2000, False),
    (b"\xff", False),
    (b"abc\xe4\xb8", False),                  # ends inside a character
    (b"\xed\xa0\x80", False),                 # encoded surrogate
    (b"\xc0\xaf", False),                     # overlong form
    (b"\xf4\x90\x80\x80", False),             # beyond U+10FFFF
    (b"\xef\xbb\xbfBOM text", True),
    (b"\x1b" + b"a" * 9, True),               # exactly 0.1
    (b"\x0c\x0c" + b"a" * 17, False),         # 2/19
    (b"\x0c\x0c" + b"a" * 18, True),          # 2/20
    (("\x0c\x0c" + "汉" * 17).encode(), False),  # characters, not bytes
    (("\x0c\x0c" + "汉" * 18).encode(), True),
    (b"\n\r\t" * 50, True),                   # line breaks and tabs never count
    (b"\r\n" * 10, True),
    (b"\x0b", False),
    (b"\x7f" * 10, True),                     # DEL does not count
    (("\x85\x9f\x80" * 5).encode(), True),    # nor do C1 characters
    (b"\x1c\x1d\x1e\x1f" + b"a" * 36, True),  # 4/40
    (b"\x1c\x1d\x1e\x1f" + b"a" * 35, False),
])
def test_looks_like_text(data, expected):
    assert sk._looks_like_text(data) is expected


def test_looks_like_text_takes_any_bytes_like_python_would():
    assert sk._looks_like_text(bytearray(b"hello\n")) is True
    assert sk._looks_like_text(bytearray(b"hel\x00lo")) is False
    assert sk._looks_like_text(data=b"x") is True
    with pytest.raises(TypeError):
        sk._looks_like_text("text, not bytes")


_CONTROL_CHARS = st.sampled_from([chr(c) for c in range(32)] + ["\x7f", "\x85", "\x9f", "\u2028"])
_TEXT_CHARS = st.one_of(st.characters(codec="utf-8"), _CONTROL_CHARS, st.sampled_from("aZ \n\t汉é😀"))
_text_bytes = st.lists(_TEXT_CHARS, max_size=50).map(lambda cs: "".join(cs).encode("utf-8"))
_cut_text_bytes = _text_bytes.flatmap(lambda b: st.integers(0, min(3, len(b))).map(lambda k: b[:len(b) - k]))
_BAD_PIECES = [b"\x00", b"\xff", b"\x80", b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe4\xb8",
               b"\xf0\x9f", b"\xc3"]
_spliced_bytes = st.lists(st.one_of(_text_bytes, st.sampled_from(_BAD_PIECES)), max_size=8).map(b"".join)


def _near_tenth(c):
    # c control characters among about 10*c characters: around the 0.1 boundary.
    return st.sampled_from([9 * c - 1, 9 * c, 9 * c + 1]).flatmap(
        lambda n: st.permutations(["\x0c"] * c + ["汉"] * max(n, 0)))


_boundary_bytes = st.integers(1, 6).flatmap(_near_tenth).map(lambda cs: "".join(cs).encode("utf-8"))


@settings(max_examples=300, deadline=None)
@given(st.one_of(st.binary(max_size=40), _text_bytes, _cut_text_bytes, _spliced_bytes, _boundary_bytes))
def test_looks_like_text_matches_reference(data):
    assert sk._looks_like_text(data) is ref_looks_like_text(data)


# ================================================================================
# _detect_chem_format
# ================================================================================


def _mol(lines):
    return "\n".join(lines).encode()


@pytest.mark.parametrize("head, expected", [
    (b"", None),
    (b"plain text\n", None),
    (MOLFILE.encode(), FK.CHEM_MOL),
    (MOLFILE.replace("V2000", "V3000").encode(), FK.CHEM_MOL),
    (SDFILE.encode(), FK.CHEM_SDF),
    (MOLFILE.replace("V2000", "v2000").encode(), None),           # tag is case-sensitive
    (("extra\n" + MOLFILE).encode(), None),                         # counts line on line 5
    (("extra\n" + SDFILE).encode(), FK.CHEM_SDF),
    (MOL2FILE.encode(), FK.CHEM_MOL2),
    (b"  @<tripos>molecule\nx\n", FK.CHEM_MOL2),                    # case and white space ignored
    (b"@<TRIPOS>MOLECULE_EXTRA", FK.CHEM_MOL2),
    (b"x@<TRIPOS>MOLECULE", None),
    (b"\n@<TRIPOS>MOLECULE", None),                                 # marker on line 2
    ("\u3000\t@<TRIPOS>MOLECULE".encode(), FK.CHEM_MOL2),           # ideographic space is white space
    (b"\x1f@<TRIPOS>MOLECULE", FK.CHEM_MOL2),                       # unit separator: white space
    (b"\x1c@<TRIPOS>MOLECULE", None),                               # file separator: a line break
    ("\ufeff@<TRIPOS>MOLECULE".encode(), None),                     # a byte-order mark is not white space
    ("@<trıpos>molecule".encode(), FK.CHEM_MOL2),                   # dotless i upper-cases to I
    ("@<TRIPOſ>MOLECULE".encode(), FK.CHEM_MOL2),                   # long s upper-cases to S
    ("@<TRIPOß>MOLECULE".encode(), None),                           # sharp s upper-cases to SS
    (b"a\r\nb\r\nc\r\n 1 0 V2000 \r\n", FK.CHEM_MOL),               # CRLF is one break
    (b"a\r\rb\nV2000", FK.CHEM_MOL),                                # CR CR is two
    (b"\n\n\nV2000", FK.CHEM_MOL),                                  # empty lines count
    ("a\x0bb\x0cc\x1dV3000".encode(), FK.CHEM_MOL),
    ("a\x85b\u2028c\u2029V2000".encode(), FK.CHEM_MOL),
    (b"a\x1eb\x1cc\nV2000", FK.CHEM_MOL),
    (b"a\x1fb\nc\nV2000", None),                                    # unit separator is no line break
    ("a\u200bb\nc\nV2000".encode(), None),                         # zero-width space is no line break
    (b"a\nb\nc\nd\nV2000", None),                                   # tag on line 5
    (b"a\nb\nc\nx V2000 y\n$$$$", FK.CHEM_SDF),
    (b"$$$$", FK.CHEM_SDF),
    (b"$$$", None),
    (b"\x89PNG\r\n\x1a\n\x00\x00$$$$\xff\xfe", FK.CHEM_SDF),        # not text, still SDF
    (b"$$\xff$$", FK.CHEM_SDF),                                     # undecodable bytes dropped first
    (b"$$\xe4\xb8$$", FK.CHEM_SDF),
    (b"\xff" * 10, None),
    (b"a\nb\nc\n\xffV2000\xfe", FK.CHEM_MOL),
])
def test_detect_chem_format(head, expected):
    assert sk._detect_chem_format(Path("ignored.txt"), head) is expected


def test_detect_chem_format_does_not_consult_the_path():
    assert sk._detect_chem_format(None, b"$$$$") is FK.CHEM_SDF
    assert sk._detect_chem_format(path="/no/such/file", head=MOL2FILE.encode()) is FK.CHEM_MOL2


_CHEM_TEXT_PIECES = [
    "@<TRIPOS>MOLECULE", "@<tripos>molecule", "@<trıpos>molecule", "@<TRIPOſ>MOLECULE", "@<TRIPOß>MOLECULE",
    "$$$$", "$$", "$", "V2000", "V3000", "v2000", "M  END", "benzene",
    "\n", "\r\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x1f", "\x85", "\u2028", "\u2029",
    " ", "\t", "\u3000", "\xa0", "\u200b", "\ufeff", "ı", "ſ", "ß", "ﬁ", "a", "0", "汉", "@", "<",
]
_CHEM_PIECES = [p.encode("utf-8") for p in _CHEM_TEXT_PIECES] + [b"\xff", b"\x80", b"\xe4\xb8", b"\xc3",
                                                                  b"\xed\xa0\x80", b"\xf0\x9f\x98", b"\x00"]
_chem_heads = st.lists(st.sampled_from(_CHEM_PIECES), max_size=30).map(b"".join)
_BREAKS = ["\n", "\r\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029", "\r\r", "\n\n"]
_line = st.lists(st.sampled_from([p for p in _CHEM_PIECES if p.decode("utf-8", "ignore") not in _BREAKS]),
                 max_size=4).map(b"".join)
# Header lines, then a counts-like line: the version tag lands on line 4 often, but not always.
_molfile_like = st.tuples(
    st.lists(st.tuples(_line, st.sampled_from(_BREAKS).map(str.encode)).map(b"".join), min_size=2, max_size=5),
    st.sampled_from([" 6 6 V2000", "V3000", "  v2000 ", "\u3000V2000\x1f", "V20 00"]).map(str.encode),
    _chem_heads,
).map(lambda t: b"".join(t[0]) + t[1] + t[2])


@settings(max_examples=400, deadline=None)
@given(st.one_of(_chem_heads, _molfile_like, st.binary(max_size=30)))
def test_detect_chem_format_matches_reference(head):
    assert sk._detect_chem_format(None, head) is ref_chem(head)


# ================================================================================
# _map_mime_to_biz_kind
# ================================================================================


@pytest.mark.parametrize("kind, mime, is_text, expected", [
    (FK.CHEM_SDF, "chemical/x-mdl-sdfile", True, BK.CHEM_STRUCTURE),
    (FK.CHEM_MOL, "image/png", False, BK.CHEM_STRUCTURE),             # chemistry wins over image MIME
    (FK.CHEM_MOL2, "text/plain", False, BK.CHEM_STRUCTURE),
    (FK.TEXT, "image/svg+xml", True, BK.IMAGE),                       # images by MIME only
    (FK.PDF, "image/png", False, BK.IMAGE),
    (FK.ZIP, "image/x-icon", False, BK.IMAGE),
    (FK.IMAGE_PNG, "application/octet-stream", False, BK.UNKNOWN),
    (FK.IMAGE_PNG, "application/octet-stream", True, BK.GENERIC_TEXT),
    (FK.IMAGE_SVG, "text/plain", False, BK.UNKNOWN),
    (FK.TEXT, "Image/png", False, BK.UNKNOWN),                        # prefix is case-sensitive
    (FK.PDF, "application/pdf", False, BK.DOCUMENT),
    (FK.MS_WORD, "x", False, BK.DOCUMENT),
    (FK.MS_WORDX, "x", False, BK.DOCUMENT),
    (FK.MS_EXCEL, "x", False, BK.DOCUMENT),
    (FK.MS_EXCELX, "x", False, BK.DOCUMENT),
    (FK.MARKDOWN, "text/markdown", True, BK.DOCUMENT),
    (FK.HTML, "text/html", True, BK.DOCUMENT),
    (FK.JSON, "application/json", True, BK.DOCUMENT),
    (FK.XML, "application/xml", True, BK.DOCUMENT),
    (FK.CSV, "text/csv", True, BK.DATA_TABLE),
    (FK.TEXT, "text/csv", True, BK.GENERIC_TEXT),                     # data table by kind only
    (FK.ZIP, DOCX, False, BK.ARCHIVE),
    (FK.GZIP, "x", True, BK.ARCHIVE),                                 # kind rules before the text flag
    (FK.TAR, "x", False, BK.ARCHIVE),
    (FK.BZIP2, "x", False, BK.ARCHIVE),
    (FK.XZ, "x", False, BK.ARCHIVE),
    (FK.SEVEN_Z, "x", False, BK.ARCHIVE),
    (FK.RAR, "x", False, BK.ARCHIVE),
    (FK.ELF, "application/x-elf", False, BK.EXECUTABLE),
    (FK.EXECUTABLE, "x", True, BK.EXECUTABLE),
    (FK.PYTHON, "text/x-python", True, BK.CONFIG_OR_CODE),
    (FK.JS, "x", False, BK.CONFIG_OR_CODE),
    (FK.SHELL_SCRIPT, "x", False, BK.CONFIG_OR_CODE),
    (FK.TEXT, "text/plain", True, BK.GENERIC_TEXT),
    (FK.UNKNOWN, "unknown", True, BK.GENERIC_TEXT),                   # text flag before unknown/binary
    (FK.BINARY, "application/octet-stream", True, BK.GENERIC_TEXT),
    (FK.UNKNOWN, "unknown", False, BK.GENERIC_BINARY),
    (FK.BINARY, "application/octet-stream", False, BK.GENERIC_BINARY),
    (FK.TEXT, "text/plain", False, BK.UNKNOWN),
    (FK.IMAGE_WEBP, "application/octet-stream", False, BK.UNKNOWN),
    (FK.TEXT, "text/plain", 1, BK.GENERIC_TEXT),                      # the flag is a truth test
    (FK.TEXT, "text/plain", "", BK.UNKNOWN),
    (FK.BINARY, "x", None, BK.GENERIC_BINARY),
])
def test_map_mime_to_biz_kind(kind, mime, is_text, expected):
    assert sk._map_mime_to_biz_kind(kind, mime, is_text) is expected


# ================================================================================
# detect_file_type: the early exits
# ================================================================================


def _make_target(tmp_path, what):
    if what == "missing":
        return tmp_path / "missing.txt"
    if what == "folder":
        return tmp_path
    if what == "broken link":
        (tmp_path / "dangling").symlink_to(tmp_path / "gone")
        return tmp_path / "dangling"
    if what == "link to folder":
        (tmp_path / "sub").mkdir()
        (tmp_path / "dirlink").symlink_to(tmp_path / "sub")
        return tmp_path / "dirlink"
    if what == "fifo":
        os.mkfifo(tmp_path / "pipe")
        return tmp_path / "pipe"
    if what == "device":
        return Path("/dev/null")
    if what == "nul in name":
        return str(tmp_path / "bad\x00name")
    raise AssertionError(what)


@pytest.mark.parametrize("what, exists, reason", [
    ("missing", False, "file does not exist"),
    ("broken link", False, "file does not exist"),
    ("nul in name", False, "file does not exist"),
    ("folder", True, "path is not a regular file"),
    ("link to folder", True, "path is not a regular file"),
    ("fifo", True, "path is not a regular file"),
    ("device", True, "path is not a regular file"),
])
def test_paths_that_are_not_regular_files(tmp_path, sniffer, what, exists, reason):
    lib = sniffer(answer="text/plain")
    target = _make_target(tmp_path, what)
    info = sk.detect_file_type(target)
    assert info == record(target, exists=exists, is_file=False, size=0, kind=FK.UNKNOWN, mime="unknown",
                          biz_kind=BK.UNKNOWN, encoding=None, is_text=False, used_magic=False, reason=reason)
    assert lib.made == [] and lib.asked == []


def test_empty_file_is_text_without_being_opened(write, sniffer, monkeypatch):
    lib = sniffer(answer="application/x-empty")

    def must_not_read(*args):
        raise AssertionError("the head of an empty file was read")

    monkeypatch.setattr(sk, "_read_head", must_not_read)
    p = write("empty.dat", b"")
    assert sk.detect_file_type(p) == record(
        p, exists=True, is_file=True, size=0, kind=FK.TEXT, mime="text/plain", biz_kind=BK.GENERIC_TEXT,
        encoding="utf-8", is_text=True, used_magic=False, reason="empty file treated as text/plain")
    assert lib.made == []


def test_file_reported_as_zero_bytes_is_not_read():
    # Kernel status files report a size of 0 although reading them gives text.
    p = Path("/proc/self/status")
    if not p.is_file() or p.stat().st_size != 0:
        pytest.skip("no zero-size kernel file here")
    info = sk.detect_file_type(p)
    assert (info.size, info.kind, info.reason) == (0, FK.TEXT, "empty file treated as text/plain")


def test_unreadable_file_keeps_its_size(unreadable_file):
    info = sk.detect_file_type(unreadable_file)
    assert info == record(unreadable_file, exists=True, is_file=True, size=os.stat(unreadable_file).st_size,
                          kind=FK.UNKNOWN, mime="unknown", biz_kind=BK.UNKNOWN, encoding=None, is_text=False,
                          used_magic=False, reason="failed to read file head")
    assert info.size > 0


@pytest.mark.skipif(os.geteuid() == 0, reason="root ignores folder permissions")
def test_refused_parent_folder_reaches_the_caller(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    (locked / "inner.txt").write_text("x")
    locked.chmod(0)
    try:
        with pytest.raises(PermissionError):
            sk.detect_file_type(locked / "inner.txt")
    finally:
        locked.chmod(0o700)


def test_symlink_to_a_file_is_followed(tmp_path, guess):
    guess.answer = "text/plain"
    (tmp_path / "real.txt").write_bytes(b"hello there")
    link = tmp_path / "link.txt"
    link.symlink_to(tmp_path / "real.txt")
    info = sk.detect_file_type(link)
    assert (info.path, info.exists, info.is_file, info.size, info.kind) == (link, True, True, 11, FK.TEXT)


def test_text_and_path_arguments_give_equal_records(write, monkeypatch):
    p = write("table.csv", "a,b\n1,2\n")
    by_text, by_path = sk.detect_file_type(str(p)), sk.detect_file_type(p)
    assert by_text == by_path
    assert type(by_text.path) is type(Path()) and by_text.path == p


def test_path_is_kept_as_given(tmp_path, guess, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "x.txt").write_bytes(b"hello")
    info = sk.detect_file_type("sub/../sub/x.txt")
    assert info.path == Path("sub/../sub/x.txt") and not info.path.is_absolute()
    assert guess.asked == ["sub/../sub/x.txt"]


def test_each_detection_returns_a_new_record(write):
    p = write("a.txt", b"hello")
    a, b = sk.detect_file_type(p), sk.detect_file_type(p)
    assert a == b and a is not b
    a.kind = FK.PDF
    assert sk.detect_file_type(p) == b


def test_size_is_the_whole_file_size(write, guess):
    p = write("big.txt", b"x" * 10000)
    assert sk.detect_file_type(p).size == 10000


# ================================================================================
# detect_file_type: the kind from the MIME text
# ================================================================================

_TEXTY = b"plain words"
_BINARY = b"\x00\x01binary\x02"


@pytest.mark.parametrize("content, mime, kind, biz", [
    (_TEXTY, "application/pdf", FK.PDF, BK.DOCUMENT),
    (_TEXTY, "image/png", FK.IMAGE_PNG, BK.IMAGE),
    (_TEXTY, "image/jpeg", FK.IMAGE_JPEG, BK.IMAGE),
    (_TEXTY, "image/jpg", FK.IMAGE_JPEG, BK.IMAGE),
    (_TEXTY, "image/gif", FK.IMAGE_GIF, BK.IMAGE),
    (_TEXTY, "image/bmp", FK.IMAGE_BMP, BK.IMAGE),
    (_TEXTY, "image/tiff", FK.IMAGE_TIFF, BK.IMAGE),
    (_TEXTY, "image/x-tiff", FK.IMAGE_TIFF, BK.IMAGE),
    (_TEXTY, "image/webp", FK.IMAGE_WEBP, BK.IMAGE),
    (_TEXTY, "text/html", FK.HTML, BK.DOCUMENT),
    (_TEXTY, "text/markdown", FK.MARKDOWN, BK.DOCUMENT),
    (_TEXTY, "text/x-markdown", FK.MARKDOWN, BK.DOCUMENT),
    (_TEXTY, "text/xml", FK.XML, BK.DOCUMENT),
    (_TEXTY, "application/xml", FK.XML, BK.DOCUMENT),
    (_TEXTY, "application/json", FK.JSON, BK.DOCUMENT),
    (_TEXTY, "text/csv", FK.CSV, BK.DATA_TABLE),
    (_TEXTY, "application/csv", FK.CSV, BK.DATA_TABLE),
    (_TEXTY, "application/zip", FK.ZIP, BK.ARCHIVE),
    (_TEXTY, "application/gzip", FK.GZIP, BK.ARCHIVE),
    (_TEXTY, "application/x-gzip", FK.GZIP, BK.ARCHIVE),
    (_TEXTY, "application/x-tar", FK.TAR, BK.ARCHIVE),
    (_TEXTY, "application/x-bzip2", FK.BZIP2, BK.ARCHIVE),
    (_TEXTY, "application/x-xz", FK.XZ, BK.ARCHIVE),
    (_TEXTY, "application/x-7z-compressed", FK.SEVEN_Z, BK.ARCHIVE),
    (_TEXTY, "application/x-rar-compressed", FK.RAR, BK.ARCHIVE),
    (_TEXTY, "application/msword", FK.MS_WORD, BK.DOCUMENT),
    (_TEXTY, DOCX, FK.MS_WORDX, BK.DOCUMENT),
    (_TEXTY, "application/vnd.ms-excel", FK.MS_EXCEL, BK.DOCUMENT),
    (_TEXTY, XLSX, FK.MS_EXCELX, BK.DOCUMENT),
    (_TEXTY, "text/x-python", FK.PYTHON, BK.CONFIG_OR_CODE),
    (_TEXTY, "application/x-python-code", FK.PYTHON, BK.CONFIG_OR_CODE),
    (_TEXTY, "application/javascript", FK.JS, BK.CONFIG_OR_CODE),
    (_TEXTY, "text/javascript", FK.JS, BK.CONFIG_OR_CODE),
    (_TEXTY, "text/x-shellscript", FK.SHELL_SCRIPT, BK.CONFIG_OR_CODE),
    (_TEXTY, "application/x-sh", FK.SHELL_SCRIPT, BK.CONFIG_OR_CODE),
    (_TEXTY, "text/plain", FK.TEXT, BK.GENERIC_TEXT),
    (_TEXTY, "text/x-c", FK.TEXT, BK.GENERIC_TEXT),
    (_TEXTY, "application/x-unknown", FK.TEXT, BK.GENERIC_TEXT),
    (_TEXTY, None, FK.TEXT, BK.GENERIC_TEXT),
    (_TEXTY, "image/svg+xml", FK.TEXT, BK.IMAGE),
    (_TEXTY, "Application/PDF", FK.TEXT, BK.GENERIC_TEXT),          # comparisons are case-sensitive
    (_TEXTY, "application/pdf ", FK.TEXT, BK.GENERIC_TEXT),         # and exact
    (_TEXTY, "TEXT/HTML", FK.TEXT, BK.GENERIC_TEXT),
    (_BINARY, "text/plain", FK.TEXT, BK.UNKNOWN),
    (_BINARY, "text/x-c", FK.TEXT, BK.UNKNOWN),
    (_BINARY, "TEXT/PLAIN", FK.BINARY, BK.GENERIC_BINARY),
    (_BINARY, "application/x-unknown", FK.BINARY, BK.GENERIC_BINARY),
    (_BINARY, None, FK.BINARY, BK.GENERIC_BINARY),
    (_BINARY, "image/svg+xml", FK.BINARY, BK.IMAGE),
    (_BINARY, "application/pdf", FK.PDF, BK.DOCUMENT),
    (_BINARY, "application/x-python-code", FK.PYTHON, BK.CONFIG_OR_CODE),
])
def test_kind_from_the_mime_text(write, guess, content, mime, kind, biz):
    guess.answer = mime
    p = write("sample", content)
    info = sk.detect_file_type(p)
    is_text = content is _TEXTY
    final_mime = mime or "application/octet-stream"
    assert (info.kind, info.mime, info.biz_kind, info.is_text) == (kind, final_mime, biz, is_text)
    assert type(info.kind) is FK and type(info.mime) is str
    assert info.reason == f"mimetypes.guess_type mime={final_mime}; looks_like_text={is_text}"
    assert guess.asked == [str(p)]


# ================================================================================
# detect_file_type: content sniffing of plain text
# ================================================================================


@pytest.mark.parametrize("content, kind", [
    ('{"a": 1}', FK.JSON),
    ("[1, 2]", FK.JSON),
    (' \t\r\n{"a": 1}', FK.JSON),
    ('{"a": 1,\n"b": 2}', FK.JSON),                   # JSON before CSV
    ('\u3000{"a": 1}', FK.JSON),                     # white space in the Unicode sense
    ("\xa0[1]", FK.JSON),
    ("\u2028\u2029[1]", FK.JSON),
    ("\x85[1]", FK.JSON),
    ('\x1c{"key": "vvvvvvvvvvvvvvvvvvvv"}', FK.JSON),   # file separator counts as white space
    ('\x1f{"key": "vvvvvvvvvvvvvvvvvvvv"}', FK.JSON),
    ('\ufeff{"a": 1}', FK.TEXT),                     # the byte-order mark is not trimmed
    ("\ufeff[1]", FK.TEXT),
    ('\u200b{"a": 1}', FK.TEXT),                     # zero-width space is not white space
    ("<?xml version='1.0'?><root/>", FK.XML),
    ("  \n<?xml version='1.0'?><root/>", FK.XML),
    ("<!-- note --><?xml version='1.0'?>", FK.XML),
    ("<" + "汉" * 94 + "<?xml", FK.XML),              # "<?xml" ends on character 100
    ("<" + "汉" * 95 + "<?xml", FK.TEXT),             # ... on character 101
    ("<xml><a/></xml>", FK.XML),
    ("<xmlish>", FK.XML),
    ("<XML></XML>", FK.TEXT),
    ("<html></html>", FK.TEXT),
    ("x<?xml version='1.0'?>", FK.TEXT),             # must begin with "<"
    ("<html>\n<p>a, b</p>", FK.CSV),
    ("a,b\n1,2\n", FK.CSV),
    ("Hello, world.\nSecond line", FK.CSV),           # prose too
    ("a,b\r\n1,2", FK.CSV),
    ("\ufeffa,b\nc,d", FK.CSV),
    ("\n,", FK.CSV),
    ("a,b\r1,2\r", FK.TEXT),                         # no line feed
    ("a,b", FK.TEXT),
    ("a\nb", FK.TEXT),
    ("a，b\nc", FK.TEXT),                             # full-width comma
    ("just words", FK.TEXT),
])
def test_plain_text_is_sniffed_for_json_xml_and_csv(write, guess, content, kind):
    guess.answer = "text/plain"
    info = sk.detect_file_type(write("sample.txt", content))
    mime = "text/plain" if kind is FK.TEXT else kind.value
    biz = {FK.TEXT: BK.GENERIC_TEXT, FK.JSON: BK.DOCUMENT, FK.XML: BK.DOCUMENT, FK.CSV: BK.DATA_TABLE}[kind]
    assert (info.kind, info.mime, info.biz_kind, info.is_text, info.encoding) == (kind, mime, biz, True, "utf-8")
    assert type(info.mime) is str
    assert info.reason == f"mimetypes.guess_type mime={mime}; looks_like_text=True"


@pytest.mark.parametrize("name, content, mime, kind, out_mime, biz", [
    # Only a kind of TEXT is sniffed.
    ("page.html", "<html>\n<p>a, b</p></html>", "text/html", FK.HTML, "text/html", BK.DOCUMENT),
    ("notes.md", "# Title\n\n[link](x), more\n", "text/markdown", FK.MARKDOWN, "text/markdown", BK.DOCUMENT),
    ("tool.py", "import os, sys\n", "text/x-python", FK.PYTHON, "text/x-python", BK.CONFIG_OR_CODE),
    # SVG: sniffed through the text fallback of the MIME chain.
    ("logo.svg", "<?xml version='1.0'?><svg/>", "image/svg+xml", FK.XML, "application/xml", BK.DOCUMENT),
    ("logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml", FK.TEXT, "image/svg+xml",
     BK.IMAGE),
    ("logo.svg", "<svg>\n<path d='M0,0'/></svg>", "image/svg+xml", FK.CSV, "text/csv", BK.DATA_TABLE),
    # Text without any MIME is sniffed too; otherwise its MIME stays.
    ("README", "hello, world\n", None, FK.CSV, "text/csv", BK.DATA_TABLE),
    ("README", "hello world", None, FK.TEXT, "application/octet-stream", BK.GENERIC_TEXT),
    # A signature stops sniffing even for text.
    ("odd.txt", "BM, then text\n", "text/plain", FK.IMAGE_BMP, "text/plain", BK.GENERIC_TEXT),
])
def test_sniffing_only_applies_to_the_text_kind(write, guess, name, content, mime, kind, out_mime, biz):
    guess.answer = mime
    info = sk.detect_file_type(write(name, content))
    assert (info.kind, info.mime, info.biz_kind, info.is_text) == (kind, out_mime, biz, True)


def test_utf16_text_is_not_text(write, guess):
    guess.answer = "text/plain"
    p = write("wide.txt", "hello, world\n".encode("utf-16"))
    assert sk.detect_file_type(p) == record(
        p, exists=True, is_file=True, size=p.stat().st_size, kind=FK.TEXT, mime="text/plain",
        biz_kind=BK.UNKNOWN, encoding=None, is_text=False, used_magic=False,
        reason="mimetypes.guess_type mime=text/plain; looks_like_text=False")


def test_text_with_a_byte_order_mark_stays_plain_text(write, guess):
    guess.answer = "text/plain"
    p = write("bom.txt", '\ufeff{"a": [1]}')
    assert sk.detect_file_type(p) == record(
        p, exists=True, is_file=True, size=p.stat().st_size, kind=FK.TEXT, mime="text/plain",
        biz_kind=BK.GENERIC_TEXT, encoding="utf-8", is_text=True, used_magic=False,
        reason="mimetypes.guess_type mime=text/plain; looks_like_text=True")


# ================================================================================
# detect_file_type: a head that ends inside a character
# ================================================================================

_TEXT_RECORD = dict(kind=FK.TEXT, mime="text/plain", biz_kind=BK.GENERIC_TEXT, encoding="utf-8", is_text=True,
                    reason="mimetypes.guess_type mime=text/plain; looks_like_text=True")
_NOT_TEXT_RECORD = dict(kind=FK.TEXT, mime="text/plain", biz_kind=BK.UNKNOWN, encoding=None, is_text=False,
                        reason="mimetypes.guess_type mime=text/plain; looks_like_text=False")


def _check(info, expected):
    assert {k: getattr(info, k) for k in expected} == expected


@pytest.mark.parametrize("char", ["é", "汉", "😀"])
def test_long_text_cut_inside_a_character_is_text(write, guess, char):
    guess.answer = "text/plain"
    encoded = char.encode("utf-8")
    for cut in range(1, len(encoded)):
        p = write(f"cut{cut}.txt", b"a" * (4096 - cut) + encoded + " and more text".encode())
        assert sk._read_head(p)[-cut:] == encoded[:cut]
        _check(sk.detect_file_type(p), _TEXT_RECORD)


def test_long_chinese_text_is_text(write, guess):
    guess.answer = "text/plain"
    p = write("chinese.txt", "这是一段很长的中文文本。" * 400)
    assert p.stat().st_size > 4096 and not ref_looks_like_text(sk._read_head(p))
    _check(sk.detect_file_type(p), dict(_TEXT_RECORD, biz_kind=BK.GENERIC_TEXT))


@pytest.mark.parametrize("content, kind, biz", [
    ("名称,数量\n" + "苹果,十二\n" * 700, FK.CSV, BK.DATA_TABLE),
    ('{"名称": "' + "苹果" * 1500 + '"}', FK.JSON, BK.DOCUMENT),
])
def test_long_chinese_text_is_still_sniffed(write, guess, content, kind, biz):
    guess.answer = "text/plain"
    p = write("table.txt", content)
    assert p.stat().st_size > 4096
    _check(sk.detect_file_type(p), dict(kind=kind, mime=kind.value, biz_kind=biz, is_text=True, encoding="utf-8"))


@pytest.mark.parametrize("content", [
    b"a" * 4095 + "汉".encode()[:1],                          # exactly 4096 bytes: nothing follows
    b"a" * 4094 + "汉".encode()[:2],
    b"a" * 100 + b"\xff" + b"a" * 3994 + "汉字".encode(),      # invalid byte elsewhere in the head
    b"a" * 100 + b"\x00" + b"a" * 3994 + "汉字".encode(),      # zero byte
    b"\x01" * 4095 + "汉字".encode(),                          # control characters
    b"a" * 4095 + b"\x80" + b"a" * 10,                         # lone continuation byte
    b"a" * 4095 + b"\xc0" + b"\x80" * 10,                      # never a lead byte
    b"a" * 4095 + b"\xf8" + b"\x80" * 10,
    b"a" * 4094 + b"\xe0\x80" + b"\x80" * 10,                  # overlong form
    b"a" * 4094 + b"\xed\xa0" + b"\x80" * 10,                  # surrogate
    b"a" * 4094 + b"\xf4\x90" + b"\x80" * 10,                  # beyond U+10FFFF
    b"a" * 4093 + b"\xe6\xe6\xb1" + b"\x89" * 10,              # cut lead byte before the cut character
])
def test_head_that_fails_the_text_test(write, guess, content):
    guess.answer = "text/plain"
    p = write("broken.txt", content)
    info = sk.detect_file_type(p)
    _check(info, _NOT_TEXT_RECORD)


# ================================================================================
# detect_file_type: signatures
# ================================================================================


def _with_signature(sig, kind, pad=300):
    if kind is FK.TAR:
        return b"\x00" * 257 + sig + b"\x00" * pad
    return sig + b"\x00" * pad


@pytest.mark.parametrize("sig, kind", SIGNATURES, ids=[f"{i + 1}-{k.name}" for i, (_, k) in enumerate(SIGNATURES)])
def test_each_signature_gives_its_kind(write, guess, sig, kind):
    info = sk.detect_file_type(write("blob", _with_signature(sig, kind)))
    assert info.kind is kind and not info.is_text
    assert info.reason == ("matched magic bytes; mimetypes.guess_type mime=application/octet-stream; "
                           "looks_like_text=False")


@pytest.mark.parametrize("content, kind", [
    (b"BM", FK.IMAGE_BMP),                                          # any head beginning "BM"
    (b"BMP files are bitmaps\n", FK.IMAGE_BMP),
    (b"\xfd7zXZ\x01" + b"\x00" * 20, FK.XZ),                          # sixth byte not part of it
    (b"\xfd7zX" + b"\x00" * 20, None),
    (b"Rar!\x1a\x07\x00" + b"\x00" * 20, FK.RAR),
    (b"Rar!\x1a\x07\x01\x00" + b"\x00" * 20, None),
    (b"\x89PNG\r\n\x1a", None),                                     # one byte short
    (b"\x00\x89PNG\r\n\x1a\n" + b"\x00" * 20, None),                 # not at offset 0
    (b"GIF88a" + b"\x00" * 20, None),
    (b"II*" + b"\x01" * 20, None),
    (b"ustar" + b"\x00" * 300, None),                               # tar magic only counts at 257
    (b"\x00" * 256 + b"ustar" + b"\x00" * 50, None),
    (b"\x00" * 258 + b"ustar" + b"\x00" * 50, None),
    (b"\x00" * 257 + b"usta", None),                                # head ends inside the magic
    (b"\x00" * 257 + b"ustar", FK.TAR),
    (b"BM" + b"\x00" * 255 + b"ustar" + b"\x00" * 50, FK.IMAGE_BMP),  # earlier entries win
    (b"%PDF-" + b"\x00" * 252 + b"ustar" + b"\x00" * 50, FK.PDF),
    (b"\x7fELF" + b"\x00" * 253 + b"ustar" + b"\x00" * 50, FK.TAR),   # later entries lose
    (b"RIFF\x24\x00\x00\x00WEBPVP8 " + b"\x00" * 40, FK.IMAGE_WEBP),
    (b"RIFF" + b"\x00" * 24 + b"WEBP" + b"\x00" * 20, FK.IMAGE_WEBP),  # within the first 32 bytes
    (b"RIFF" + b"\x00" * 25 + b"WEBP" + b"\x00" * 20, None),
    (b"RIFF\x24\x00\x00\x00WAVEfmt " + b"\x00" * 40, None),
    (b"xRIFF\x00\x00\x00WEBP" + b"\x00" * 40, None),
    (b"RIFF\x00\x00\x00\x00WEBP" + b"\x00" * 245 + b"ustar" + b"\x00" * 50, FK.IMAGE_WEBP),  # over tar
])
def test_signature_edges(write, guess, content, kind):
    info = sk.detect_file_type(write("blob", content))
    if kind is None:
        assert "matched magic bytes" not in info.reason
        assert info.kind in (FK.BINARY, FK.TEXT)
    else:
        assert info.kind is kind
        assert info.reason.startswith("matched magic bytes; mimetypes.guess_type mime=")


def test_png_without_a_mime_from_its_name(write, guess):
    p = write("picture", PNG_HEAD)
    assert sk.detect_file_type(p) == record(
        p, exists=True, is_file=True, size=len(PNG_HEAD), kind=FK.IMAGE_PNG, mime="application/octet-stream",
        biz_kind=BK.UNKNOWN, encoding=None, is_text=False, used_magic=False,
        reason="matched magic bytes; mimetypes.guess_type mime=application/octet-stream; looks_like_text=False")


def test_png_named_png_on_a_host_without_the_sniffer(write, no_magic):
    p = write("picture.png", PNG_HEAD)
    assert sk.detect_file_type(p) == record(
        p, exists=True, is_file=True, size=len(PNG_HEAD), kind=FK.IMAGE_PNG, mime="image/png",
        biz_kind=BK.IMAGE, encoding=None, is_text=False, used_magic=False,
        reason="matched magic bytes; mimetypes.guess_type mime=image/png; looks_like_text=False")


def _tar_bytes(member_name, data=b"payload\n"):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        info = tarfile.TarInfo(member_name)
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def _zip_bytes(members, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return buf.getvalue()


@pytest.mark.parametrize("name, content, mime, kind, biz", [
    ("data.tar", _tar_bytes("data.txt"), "application/x-tar", FK.TAR, BK.ARCHIVE),
    ("data.tar", _tar_bytes("BMnotes.txt"), "application/x-tar", FK.IMAGE_BMP, BK.UNKNOWN),
    ("data.tar", _tar_bytes("%PDF-draft.txt"), "application/x-tar", FK.PDF, BK.DOCUMENT),
    ("data.gz", gzip.compress(b"hello " * 100), "application/gzip", FK.GZIP, BK.ARCHIVE),
    ("data.bz2", bz2.compress(b"hello " * 100), "application/x-bzip2", FK.BZIP2, BK.ARCHIVE),
    ("data.xz", lzma.compress(b"hello " * 100), "application/x-xz", FK.XZ, BK.ARCHIVE),
    ("data.zip", _zip_bytes({"a.txt": "hello " * 100}), "application/zip", FK.ZIP, BK.ARCHIVE),
    # Office files in a zip container: the signature wins, the MIME stays.
    ("report.docx", _zip_bytes({"[Content_Types].xml": "<Types/>", "word/document.xml": "<w/>"}), DOCX,
     FK.ZIP, BK.ARCHIVE),
    ("sheet.xlsx", _zip_bytes({"[Content_Types].xml": "<Types/>", "xl/workbook.xml": "<w/>"}), XLSX,
     FK.ZIP, BK.ARCHIVE),
], ids=["tar", "tar-BM-member", "tar-PDF-member", "gzip", "bzip2", "xz", "zip", "docx", "xlsx"])
def test_real_archives(write, guess, name, content, mime, kind, biz):
    guess.answer = mime
    info = sk.detect_file_type(write(name, content))
    assert (info.kind, info.mime, info.biz_kind) == (kind, mime, biz)
    assert info.reason.startswith(f"matched magic bytes; mimetypes.guess_type mime={mime}; ")


def test_gzipped_tar_named_by_its_extension(write, no_magic):
    assert mimetypes.guess_type("bundle.tar.gz")[0] == "application/x-tar"
    p = write("bundle.tar.gz", gzip.compress(_tar_bytes("data.txt")))
    info = sk.detect_file_type(p)
    assert (info.kind, info.mime, info.biz_kind, info.is_text) == (FK.GZIP, "application/x-tar", BK.ARCHIVE, False)
    assert info.reason == "matched magic bytes; mimetypes.guess_type mime=application/x-tar; looks_like_text=False"


# ================================================================================
# detect_file_type: chemistry files
# ================================================================================


@pytest.mark.parametrize("name, content, kind", [
    ("benzene.mol", MOLFILE, FK.CHEM_MOL),
    ("benzene.sdf", SDFILE, FK.CHEM_SDF),
    ("benzene.mol2", MOL2FILE, FK.CHEM_MOL2),
    ("benzene.txt", "extra line\n" + SDFILE, FK.CHEM_SDF),
    ("blob.png", PNG_HEAD + b"$$$$" + b"\xff\x00" * 20, FK.CHEM_SDF),       # not text at all
    ("records.zip", _zip_bytes({"r.sdf": "$$$$\n"}, zipfile.ZIP_STORED), FK.CHEM_SDF),
    ("wide.sdf", "$$$$\n".encode("utf-16-le"), None),                       # "$\0$\0": no "$$$$"
])
def test_chemistry_files(write, guess, name, content, kind):
    guess.answer = "application/octet-stream"
    p = write(name, content)
    info = sk.detect_file_type(p)
    if kind is None:
        assert info.kind not in (FK.CHEM_SDF, FK.CHEM_MOL, FK.CHEM_MOL2)
        return
    assert info == record(p, exists=True, is_file=True, size=p.stat().st_size, kind=kind, mime=kind.value,
                          biz_kind=BK.CHEM_STRUCTURE, encoding="utf-8", is_text=True, used_magic=False,
                          reason=CHEM_REASON)
    assert type(info.mime) is str


@pytest.mark.parametrize("content", [
    b"a" * 5000 + b"$$$$",                 # beyond the head
    b"a" * 4094 + b"$$" + b"$$" + b"a",    # split by the head's end
])
def test_chemistry_is_judged_on_the_head_only(write, guess, content):
    guess.answer = "text/plain"
    assert sk.detect_file_type(write("long.txt", content)).kind is FK.TEXT


# ================================================================================
# The content sniffer
# ================================================================================


@pytest.mark.parametrize("answer, error, fail_in, name_mime, used, reason", [
    ("image/png", None, None, "application/x-other", True,
     "matched magic bytes; python-magic mime=image/png; looks_like_text=False"),
    ("", None, None, "image/png", True,
     "matched magic bytes; python-magic mime=image/png; looks_like_text=False"),
    (None, None, None, "image/png", True,
     "matched magic bytes; python-magic mime=image/png; looks_like_text=False"),
    ("", None, None, None, True,
     "matched magic bytes; python-magic mime=application/octet-stream; looks_like_text=False"),
    ("image/png", ValueError("bad file"), "from_file", "image/x-named", False,
     "matched magic bytes; mimetypes.guess_type mime=image/x-named; looks_like_text=False"),
    ("image/png", OSError(5, "I/O error"), "from_file", "image/x-named", False,
     "matched magic bytes; mimetypes.guess_type mime=image/x-named; looks_like_text=False"),
    ("image/png", RuntimeError("no magic database"), "Magic", None, False,
     "matched magic bytes; mimetypes.guess_type mime=application/octet-stream; looks_like_text=False"),
])
def test_sniffer_answers(write, monkeypatch, sniffer, answer, error, fail_in, name_mime, used, reason):
    lib = sniffer(answer=answer, error=error, fail_in=fail_in)
    names = FakeMimetypes(name_mime)
    monkeypatch.setattr(sk, "mimetypes", names)
    p = write("picture.png", PNG_HEAD)
    info = sk.detect_file_type(p)
    assert (info.used_magic, info.reason, info.kind) == (used, reason, FK.IMAGE_PNG)
    assert info.mime == reason.split("mime=")[1].split(";")[0]
    # One new sniffer per detection, made with mime=True, asked for the path's text.
    assert lib.made == [((), {"mime": True})]
    assert lib.asked == ([] if fail_in == "Magic" else [str(p)])
    assert all(type(a) is str for a in lib.asked)
    # The name is asked only when the sniffer gave nothing.
    assert names.asked == ([] if used and answer else [str(p)])


def test_sniffer_answer_drives_kind_and_content_sniffing(write, sniffer, guess):
    lib = sniffer(answer="text/plain")
    p = write("table.dat", "a,b\n1,2\n")
    info = sk.detect_file_type(p)
    assert (info.kind, info.mime, info.used_magic) == (FK.CSV, "text/csv", True)
    assert info.reason == "python-magic mime=text/csv; looks_like_text=True"
    sk.detect_file_type(str(p))
    assert len(lib.made) == 2 and lib.asked == [str(p), str(p)]


@pytest.mark.parametrize("error, used", [(None, True), (ValueError("x"), False)])
def test_sniffer_use_is_recorded_for_chemistry_files(write, sniffer, guess, error, used):
    sniffer(answer="text/plain", error=error)
    info = sk.detect_file_type(write("benzene.sdf", SDFILE))
    assert (info.kind, info.used_magic, info.reason) == (FK.CHEM_SDF, used, CHEM_REASON)


class _Stop(BaseException):
    pass


@pytest.mark.parametrize("fail_in", ["Magic", "from_file"])
@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), _Stop()])
def test_sniffer_interrupts_are_not_swallowed(write, sniffer, guess, error, fail_in):
    sniffer(error=error, fail_in=fail_in)
    with pytest.raises(type(error)):
        sk.detect_file_type(write("a.txt", b"hello"))


def test_flag_off_leaves_the_sniffer_alone(write, monkeypatch, guess):
    lib = FakeMagicLib(answer="image/png")
    monkeypatch.setattr(sk, "_magic_lib", lib)
    guess.answer = "text/plain"
    info = sk.detect_file_type(write("a.txt", b"hello"))
    assert lib.made == [] and info.used_magic is False


def test_real_libmagic(write):
    magic = pytest.importorskip("magic")
    try:
        expected = magic.Magic(mime=True).from_file(str(write("probe.txt", b"probe")))
    except Exception as exc:  # the binding is present but libmagic is not usable
        pytest.skip(f"libmagic unusable: {exc}")
    assert expected
    assert sk._HAS_MAGIC is True and sk._magic_lib is magic
    p = write("picture.bin", PNG_HEAD)
    mime = magic.Magic(mime=True).from_file(str(p))
    info = sk.detect_file_type(p)
    assert (info.kind, info.used_magic, info.mime) == (FK.IMAGE_PNG, True, mime)
    assert info.reason == f"matched magic bytes; python-magic mime={mime}; looks_like_text=False"


# ================================================================================
# Module globals are looked up when detection runs
# ================================================================================


def test_replaced_read_head(write, guess, monkeypatch):
    calls = []

    def fake_read_head(*args, **kwargs):
        calls.append((args, kwargs))
        return PNG_HEAD

    monkeypatch.setattr(sk, "_read_head", fake_read_head)
    guess.answer = "text/plain"
    p = write("words.txt", b"just words")
    info = sk.detect_file_type(str(p))
    assert info.kind is FK.IMAGE_PNG and not info.is_text
    [(args, kwargs)] = calls
    assert args == (p, 4096) and kwargs == {} and args[0] is info.path

    monkeypatch.setattr(sk, "_read_head", lambda path, n=4096: b"")
    info = sk.detect_file_type(p)
    assert (info.reason, info.kind, info.size) == ("failed to read file head", FK.UNKNOWN, 10)


def test_replaced_looks_like_text(write, guess, monkeypatch):
    calls = []
    monkeypatch.setattr(sk, "_looks_like_text", lambda data: calls.append(data) or False)
    guess.answer = "text/plain"
    info = sk.detect_file_type(write("words.txt", b"a,b\n1,2\n"))
    assert calls == [b"a,b\n1,2\n"]
    _check(info, _NOT_TEXT_RECORD)

    monkeypatch.setattr(sk, "_looks_like_text", lambda data: True)
    guess.answer = None
    info = sk.detect_file_type(write("blob", b"\x00\x01\x02"))
    assert (info.kind, info.is_text, info.encoding, info.biz_kind) == (FK.TEXT, True, "utf-8", BK.GENERIC_TEXT)


def test_replaced_chemistry_test(write, guess, monkeypatch):
    calls = []

    def fake_chem(*args):
        calls.append(args)
        return FK.CHEM_MOL2

    monkeypatch.setattr(sk, "_detect_chem_format", fake_chem)
    info = sk.detect_file_type(write("words.txt", b"just words"))
    assert (info.kind, info.mime, info.reason) == (FK.CHEM_MOL2, "chemical/x-mol2", CHEM_REASON)
    assert calls == [(info.path, b"just words")] and calls[0][0] is info.path

    monkeypatch.setattr(sk, "_detect_chem_format", lambda path, head: None)
    guess.answer = "text/plain"
    assert sk.detect_file_type(write("benzene.sdf", SDFILE)).kind is FK.TEXT


def test_replaced_business_mapping(write, guess, monkeypatch):
    calls = []
    marker = object()
    monkeypatch.setattr(sk, "_map_mime_to_biz_kind", lambda *args: calls.append(args) or marker)
    guess.answer = "text/plain"
    info = sk.detect_file_type(write("t.txt", b"a,b\n1,2\n"))
    assert info.biz_kind is marker
    assert calls == [(FK.CSV, "text/csv", True)]
    # Not consulted on the early exits nor for chemistry files.
    sk.detect_file_type(write("benzene.sdf", SDFILE))
    sk.detect_file_type(write("empty", b""))
    assert len(calls) == 1


@pytest.mark.parametrize("table, content, kind", [
    ({}, PNG_HEAD, None),
    ({b"HELLO": FK.PDF}, b"HELLO world", FK.PDF),
    ({b"AB": FK.ZIP, b"A": FK.GZIP}, b"ABC", FK.ZIP),
    ({b"A": FK.GZIP, b"AB": FK.ZIP}, b"ABC", FK.GZIP),
])
def test_replaced_signature_table(write, guess, monkeypatch, table, content, kind):
    monkeypatch.setattr(sk, "_MAGIC_TABLE", table)
    guess.answer = "image/png"
    info = sk.detect_file_type(write("blob", content))
    if kind is None:
        assert info.kind is FK.IMAGE_PNG and not info.reason.startswith("matched magic bytes")
    else:
        assert info.kind is kind and info.reason.startswith("matched magic bytes; ")


def test_replaced_mimetypes_is_asked_for_the_path_text(write, guess):
    guess.answer = "text/markdown"
    p = write("notes.weird", b"# notes")
    info = sk.detect_file_type(p)
    assert info.kind is FK.MARKDOWN and guess.asked == [str(p)] and type(guess.asked[0]) is str


class _RecordingPath(type(Path())):
    """Records the file-system questions detection asks (not those the path type asks itself)."""

    calls = []
    _busy = False

    def _ask(self, name, *args, **kwargs):
        cls = _RecordingPath
        if not cls._busy:
            cls.calls.append(name)
        outer, cls._busy = cls._busy, True
        try:
            return getattr(super(), name)(*args, **kwargs)
        finally:
            cls._busy = outer

    def exists(self, *args, **kwargs):
        return self._ask("exists", *args, **kwargs)

    def is_file(self, *args, **kwargs):
        return self._ask("is_file", *args, **kwargs)

    def stat(self, *args, **kwargs):
        return self._ask("stat", *args, **kwargs)


@pytest.mark.parametrize("what, calls", [
    ("missing", ["exists", "is_file"]),   # both questions are always asked
    ("folder", ["exists", "is_file"]),
    ("file", ["exists", "is_file", "stat"]),
])
def test_replaced_path_type(tmp_path, monkeypatch, guess, what, calls):
    monkeypatch.setattr(_RecordingPath, "calls", [])
    monkeypatch.setattr(sk, "Path", _RecordingPath)
    target = {"missing": tmp_path / "nope", "folder": tmp_path, "file": tmp_path / "f.txt"}[what]
    if what == "file":
        target.write_bytes(b"hello")
    info = sk.detect_file_type(str(target))
    assert type(info.path) is _RecordingPath
    assert _RecordingPath.calls[:len(calls)] == calls
    assert ("stat" in _RecordingPath.calls) is (what == "file")


@pytest.mark.parametrize("method", ["exists", "is_file", "stat"])
def test_file_system_errors_reach_the_caller(write, monkeypatch, guess, method):
    error = PermissionError(13, "Permission denied")

    class Refusing(type(Path())):
        pass

    def refuse(self, *args, **kwargs):
        raise error

    setattr(Refusing, method, refuse)
    monkeypatch.setattr(sk, "Path", Refusing)
    with pytest.raises(PermissionError) as excinfo:
        sk.detect_file_type(write("a.txt", b"hello"))
    assert excinfo.value is error


def test_existence_query_errors_reach_the_caller():
    name = "x" * 5000  # too long a name: the file system refuses the question
    try:
        Path(name).exists()
    except OSError as exc:
        expected = exc
    else:
        pytest.skip("this interpreter's Path.exists() answers instead of raising")
    with pytest.raises(OSError) as actual:
        sk.detect_file_type(name)
    assert (type(actual.value), actual.value.errno, str(actual.value)) == \
        (type(expected), expected.errno, str(expected))


def _patch_os_stat(monkeypatch, target, answer):
    real_stat = os.stat

    def fake_stat(path, *args, **kwargs):
        if os.fspath(path) == str(target):
            return answer(real_stat(path, *args, **kwargs))
        return real_stat(path, *args, **kwargs)

    monkeypatch.setattr(os, "stat", fake_stat)


def _vanish(st_):
    raise FileNotFoundError(2, "No such file or directory")


def _resized(st_):
    fields = list(st_)
    fields[stat.ST_SIZE] = 7
    return os.stat_result(fields)


@pytest.mark.parametrize("patch, expected", [
    ("exists", dict(exists=False, reason="file does not exist")),
    ("is_file", dict(exists=True, is_file=False, reason="path is not a regular file")),
    ("stat-vanished", dict(exists=False, is_file=False, reason="file does not exist")),
    ("stat-resized", dict(exists=True, is_file=True, size=7, kind=FK.TEXT)),
])
def test_path_methods_and_os_stat_are_looked_up_when_called(write, guess, monkeypatch, patch, expected):
    guess.answer = "text/plain"
    p = write("words.txt", b"several words here")
    if patch == "exists":
        monkeypatch.setattr(type(Path()), "exists", lambda self, *a, **k: False)
    elif patch == "is_file":
        monkeypatch.setattr(type(Path()), "is_file", lambda self, *a, **k: False)
    else:
        _patch_os_stat(monkeypatch, p, _vanish if patch == "stat-vanished" else _resized)
    info = sk.detect_file_type(p)
    _check(info, expected)


# ================================================================================
# Looking like Python functions
# ================================================================================

_TWINS = {
    "detect_file_type": "def detect_file_type(path): pass",
    "_read_head": "def _read_head(path, n=4096): pass",
    "_looks_like_text": "def _looks_like_text(data): pass",
    "_detect_chem_format": "def _detect_chem_format(path, head): pass",
    "_map_mime_to_biz_kind": "def _map_mime_to_biz_kind(kind, mime, is_text): pass",
}


def _twin(name):
    namespace = {}
    exec(_TWINS[name], namespace)
    return namespace[name]


def _params(fn):
    return [(p.name, p.kind, p.default) for p in inspect.signature(fn).parameters.values()]


@pytest.mark.parametrize("name", list(_TWINS))
def test_function_signatures(name):
    fn = getattr(sk, name)
    assert _params(fn) == _params(_twin(name))
    assert fn.__name__ == name and fn.__qualname__ == name and fn.__module__ == MODULE


@pytest.mark.parametrize("name, args, kwargs", [
    ("detect_file_type", (), {}),
    ("detect_file_type", ("a", "b"), {}),
    ("detect_file_type", (), {"paht": "a"}),
    ("detect_file_type", ("a",), {"path": "a"}),
    ("_read_head", (), {}),
    ("_read_head", ("a", 1, 2), {}),
    ("_read_head", ("a",), {"size": 1}),
    ("_looks_like_text", (), {}),
    ("_looks_like_text", (b"", b""), {}),
    ("_detect_chem_format", (None,), {}),
    ("_detect_chem_format", (), {"head": b""}),
    ("_map_mime_to_biz_kind", (FK.TEXT, "text/plain"), {}),
    ("_map_mime_to_biz_kind", (FK.TEXT, "text/plain", True), {"kind": FK.TEXT}),
])
def test_argument_errors_read_like_python(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        _twin(name)(*args, **kwargs)
    with pytest.raises(TypeError) as actual:
        getattr(sk, name)(*args, **kwargs)
    assert str(actual.value) == str(expected.value)


def test_arguments_by_keyword(write, guess):
    p = write("words.txt", b"some words")
    assert sk.detect_file_type(path=p) == sk.detect_file_type(p)
    assert sk._read_head(path=p, n=4) == b"some"
    assert sk._read_head(p, n=4) == b"some"
    assert sk._map_mime_to_biz_kind(kind=FK.CSV, mime="text/csv", is_text=True) is BK.DATA_TABLE


@pytest.mark.parametrize("argument", [123, None, b"/tmp", 4.5, ["a"]])
def test_non_path_argument_is_refused_by_the_path_type(argument):
    with pytest.raises(TypeError) as expected:
        Path(argument)
    with pytest.raises(TypeError) as actual:
        sk.detect_file_type(argument)
    assert str(actual.value) == str(expected.value)


def test_path_like_and_str_subclass_arguments(write, guess):
    p = write("words.txt", b"some words")

    class Where:
        def __fspath__(self):
            return str(p)

    class Name(str):
        pass

    assert sk.detect_file_type(Where()) == sk.detect_file_type(p)
    assert sk.detect_file_type(Name(str(p))) == sk.detect_file_type(p)
    assert sk.detect_file_type(pathlib.PurePosixPath(p)).path == p


# ================================================================================
# Running the self-test
# ================================================================================


def _blocks(output):
    blocks = []
    for line in output.splitlines():
        if line == "=" * 60:
            blocks.append([])
        else:
            blocks[-1].append(line)
    return blocks


def test_self_test_prints_each_record(tmp_path):
    (tmp_path / "table.csv").write_text("a,b\n1,2\n")
    (tmp_path / "picture.png").write_bytes(PNG_HEAD)
    names = ["table.csv", "picture.png", "missing.txt"]
    result = subprocess.run([sys.executable, "-m", "vantrel_core", "sniffkin", *names], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.splitlines()[0] == "=" * 60
    blocks = _blocks(result.stdout)
    assert len(blocks) == 3
    for name, block in zip(names, blocks):
        info = sk.detect_file_type(tmp_path / name)
        info.path = Path(name)
        assert len(block) == len(FIELDS)
        for field, line in zip(FIELDS, block):
            assert line.startswith(field) and line.endswith(str(getattr(info, field))), (field, line)
    assert "FileKind.CSV" in blocks[0][4] and "BizFileKind.DATA_TABLE" in blocks[0][6]


def test_package_entry_point_lists_its_modules():
    result = subprocess.run([sys.executable, "-m", "vantrel_core"], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0
    assert "sniffkin" in result.stdout and MODULE in result.stdout


# ================================================================================
# Detection as a whole against a rendering of its rules
# ================================================================================

_PIPELINE_MIMES = [None, "text/plain", "image/svg+xml", "text/html", "application/x-unknown", "text/csv",
                   "image/png"]
_PIPELINE_CHAIN = {"text/html": FK.HTML, "text/csv": FK.CSV, "image/png": FK.IMAGE_PNG}


def expected_detection(data, guessed):
    head = data[:4096]
    mime = guessed or "application/octet-stream"
    chem = ref_chem(head)
    if chem is not None:
        return dict(kind=chem, mime=chem.value, biz_kind=BK.CHEM_STRUCTURE, encoding="utf-8", is_text=True,
                    reason=CHEM_REASON)
    magic = None
    for sig, kind in SIGNATURES:
        offset = 257 if kind is FK.TAR else 0
        if head[offset:offset + len(sig)] == sig:
            magic = kind
            break
    if head[:4] == b"RIFF" and b"WEBP" in head[:32]:
        magic = FK.IMAGE_WEBP
    judged = head
    if len(data) > len(head):
        judged = head[:len(head) - ref_incomplete_tail(head)]
    is_text = ref_looks_like_text(judged)
    if magic is not None:
        kind = magic
    else:
        kind = _PIPELINE_CHAIN.get(mime) or (FK.TEXT if mime.startswith("text/") or is_text else FK.BINARY)
    if is_text and kind is FK.TEXT:
        sniffed = ref_sniff(head)
        if sniffed is not None:
            kind, mime = sniffed, sniffed.value
    pieces = (["matched magic bytes"] if magic else []) + [f"mimetypes.guess_type mime={mime}",
                                                          f"looks_like_text={is_text}"]
    return dict(kind=kind, mime=mime, biz_kind=sk._map_mime_to_biz_kind(kind, mime, is_text),
                encoding="utf-8" if is_text else None, is_text=is_text, reason="; ".join(pieces))


_SNIFF_PIECES = ["{", "[", "<", "<?xml", "<xml", ",", "\n", "\r", "\r\n", " ", "\t", "\u3000", "\xa0", "\x1c",
                 "\x1f", "\x85", "\u2028", "\ufeff", "\x0c", "汉", "abc", "$$", "V2000"]
_sniff_text = st.lists(st.sampled_from(_SNIFF_PIECES), min_size=1, max_size=25).map(
    lambda ps: "".join(ps).encode("utf-8"))
_PREFIXES = [b"", b"BM", b"\x89PNG\r\n\x1a\n", b"RIFF\x00\x00\x00\x00WEBP", b"PK\x03\x04", b"\x1f\x8b\x08"]
_long_cut = st.tuples(st.integers(4085, 4100), st.sampled_from(["é", "汉", "😀", "a,b\n", "\x0c"]),
                      st.integers(0, 3)).map(lambda t: b"x" * t[0] + (t[1] * 4).encode("utf-8")[t[2]:])
_content = st.one_of(
    _sniff_text,
    st.tuples(st.sampled_from(_PREFIXES), _text_bytes).map(b"".join),
    st.tuples(st.sampled_from(_PREFIXES), st.binary(max_size=40)).map(b"".join),
    _spliced_bytes,
    _long_cut,
).filter(bool)


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    return tmp_path_factory.mktemp("pipeline") / "sample"


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=_content, guessed=st.sampled_from(_PIPELINE_MIMES))
def test_detection_matches_reference(scratch, data, guessed):
    scratch.write_bytes(data)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(sk, "_HAS_MAGIC", False)
        mp.setattr(sk, "mimetypes", FakeMimetypes(guessed))
        info = sk.detect_file_type(scratch)
    expected = expected_detection(data, guessed)
    assert {k: getattr(info, k) for k in expected} == expected
    assert (info.exists, info.is_file, info.size, info.used_magic) == (True, True, len(data), False)
