"""`with` blocks of the native modules: __exit__ runs while the body's error is being handled, so
an error it raises chains onto the body's error, exactly as the statement does in Python; and
the caller's own handled exception is back afterwards."""

from __future__ import annotations

import sys
import zipfile

import pytest

from vantrel_core.system import mainboard
from vantrel_core.utils.packfold import Packfold


class Stop(BaseException):
    """Passes `except Exception` guards, as KeyboardInterrupt does."""


def chain(exc):
    """An error and its __context__ chain, comparable between runs."""
    out = []
    while exc is not None:
        out.append((type(exc).__name__, str(exc)))
        exc = exc.__context__
    return out


def outcome(fn, inside_except):
    """What fn() gives or raises, optionally called inside a caller's `except KeyError:` block,
    with the exception being handled after the call."""

    def run():
        try:
            result = ("value", fn())
        except BaseException as e:  # noqa: B036 - Stop is the point
            result = ("raised", chain(e))
        return (*result, chain(sys.exception()))

    if not inside_except:
        return run()
    try:
        raise KeyError("caller")
    except KeyError:
        return run()


# ---- an archive that cannot be closed (the body's error, then __exit__'s) --------------


def plain_zip(src, dst, compresslevel):
    """The zip writer as Python code."""
    with zipfile.ZipFile(dst, mode="w", compression=zipfile.ZIP_DEFLATED, compresslevel=compresslevel) as zf:
        zf.write(src, str(src.name))


# The half-made entry writer that the body leaves behind fails in its finaliser on 3.13
# (zipfile's own doing, on both routes).
@pytest.mark.filterwarnings(
    r"ignore:Exception ignored in. <zipfile._ZipWriteFile:pytest.PytestUnraisableExceptionWarning"
)
@pytest.mark.parametrize("inside_except", [False, True], ids=["plain call", "inside except"])
def test_zip_close_error_chains_onto_the_body_error(tmp_path, inside_except):
    src = tmp_path / "a.txt"
    src.write_text("hello")
    got = outcome(
        lambda: Packfold.compress(src, tmp_path / "native.zip", archive_type="zip", compresslevel=99), inside_except
    )
    expected = outcome(lambda: plain_zip(src, tmp_path / "plain.zip", 99), inside_except)
    assert got == expected
    kind, errors, _ = got
    assert kind == "raised" and errors[0][1].startswith("Can't close the ZIP file")
    assert errors[1][0] == "ValueError"  # the body's error
    assert errors[2:] == ([("KeyError", "'caller'")] if inside_except else [])


# ---- the reads of MainboardInfo._read_first through a replaced `open` -----------------


class Opened:
    """A file-like context manager whose read and __exit__ do as they are told."""

    def __init__(self, read_error, exit_error, suppress, seen):
        self.read_error, self.exit_error, self.suppress, self.seen = read_error, exit_error, suppress, seen

    def __enter__(self):
        return self

    def read(self):
        if self.read_error:
            raise self.read_error[0](self.read_error[1])
        return "  Board  "

    def __exit__(self, exc_type, exc, tb):
        self.seen.append((exc_type and exc_type.__name__, chain(sys.exception())))
        if self.exit_error:
            raise self.exit_error[0](self.exit_error[1])
        return self.suppress


def plain_read_first(self, path, opener):
    """MainboardInfo._read_first as Python code."""
    try:
        with opener(path, "r", encoding="utf-8") as f:
            return self._clean(f.read().strip())
    except Exception:
        return None


CASES = {
    "clean body": (None, None, False),
    "body error caught by the guard": ((ValueError, "undecodable"), None, False),
    "body error suppressed by __exit__": ((ValueError, "undecodable"), None, True),
    "body interrupted, __exit__ passes": ((Stop, "body"), None, False),
    "body error, __exit__ raises": ((ValueError, "undecodable"), (Stop, "exit"), False),
    "body interrupted, __exit__ raises": ((Stop, "body"), (Stop, "exit"), False),
    "clean body, __exit__ raises": (None, (Stop, "exit"), False),
}


@pytest.mark.parametrize("inside_except", [False, True], ids=["plain call", "inside except"])
@pytest.mark.parametrize("case", list(CASES))
def test_read_first_with_block_matches_python(monkeypatch, case, inside_except):
    read_error, exit_error, suppress = CASES[case]
    info = mainboard.MainboardInfo.__new__(mainboard.MainboardInfo)  # no collection
    runs = {}
    for route in ("native", "python"):
        seen = []

        def opener(path, mode, encoding, seen=seen):
            return Opened(read_error, exit_error, suppress, seen)

        if route == "native":
            monkeypatch.setattr(mainboard, "open", opener, raising=False)
            call = lambda: info._read_first("/x/board_vendor")  # noqa: E731
        else:
            call = lambda: plain_read_first(info, "/x/board_vendor", opener)  # noqa: E731
        runs[route] = (outcome(call, inside_except), seen)
    assert runs["native"] == runs["python"]
    (_, _, handled_after), seen = runs["native"]
    assert handled_after == ([("KeyError", "'caller'")] if inside_except else [])
    if read_error:  # __exit__ ran while the body's error was handled
        assert seen[0][1][0] == (read_error[0].__name__, read_error[1])


# ---- the handled exception inside a generator ----------------------------------------------


@pytest.mark.parametrize("route", ["native", "python"])
def test_generator_keeps_no_handled_error_of_its_caller(tmp_path, route):
    """A with block whose body fails, run inside a generator that handles nothing while its
    caller handles a KeyError, leaves the generator handling nothing once it moves on."""
    bad = tmp_path / "board_vendor"
    bad.write_bytes(b"\xff\xfe not utf-8")
    info = mainboard.MainboardInfo.__new__(mainboard.MainboardInfo)  # no collection
    read = info._read_first if route == "native" else (lambda p: plain_read_first(info, p, open))

    def gen():
        yield read(str(bad))
        yield sys.exception()

    g = gen()
    try:
        raise KeyError("caller")
    except KeyError:
        assert next(g) is None
    assert next(g) is None
