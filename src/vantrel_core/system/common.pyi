"""Command runner and small parsers shared by the host and GPU probes."""

from typing import Any

_DEFAULT_TIMEOUT: int

def _which(name: str) -> str | None:
    """The runnable path of the tool ``name``, or None.

    Only the absolute folders on PATH are searched (never the current folder,
    so empty and relative entries are skipped); a directory or a file without
    execute permission is not runnable.  A name that holds a path separator is
    checked as it is.
    """

def _run_cmd(cmd: list[str] | str, timeout: float | None = None, shell: bool = False) -> tuple[int, str, str]:
    """Run a tool and return ``(rc, out, err)``.

    ``cmd`` is an argument vector (a list of str) whose first item is a bare
    tool name, looked up on PATH as ``_which`` does, or a path; with
    ``shell=True`` it is one command line for /bin/sh instead.  The tool runs
    in a new session with stdin closed (the null device) and its output
    captured; ``out`` and ``err`` are decoded with the preferred encoding,
    undecodable bytes replaced, newlines untouched.

    ``timeout`` is the limit in seconds; None means the default, 30 seconds
    (``_DEFAULT_TIMEOUT``).  On time-out the tool's whole process group is
    killed and the call returns at once.

    Nothing is raised for a tool that fails: ``rc`` is its exit code (-N when
    signal N ended it), 124 after a time-out, 126 when the tool could not be
    started and 127 when it was not found.
    """

def _safe_int(value: Any) -> int | None:
    """The integer of a decimal text (white space around it and a sign
    allowed), an int as it is, and None for anything else; never raises."""

def _kv(block: str) -> dict[str, str]:
    """One block of PowerShell (``Name : value``) or wmic (``Name=value``) list
    output as a dict from each name, as printed, to its value text; an empty
    dict when the block holds no such line."""
