"""Run a module's self-test: ``python -m vantrel_core <module> [args...]``.

An extension module cannot be run with ``python -m`` itself, so this entry
point imports the named module and runs its self-test with the remaining
arguments.  A module is named by its short name or by its dotted import path
(with or without the leading ``vantrel_core.``); where two modules share a
short name, only the dotted path names them.  Without arguments it lists the
modules that have one.

The launcher checks a self-test's arguments before it imports the module:
``-h`` or ``--help`` prints the module's usage line and exits 0; an argument
the self-test does not take (any argument where it takes none, any other
option where it takes files) prints the usage line to standard error and
exits 2.  ``--`` ends the options, so a file named like an option is given
after it (or as ``./--help``).
"""

from __future__ import annotations

import importlib
import importlib.machinery
import os
import sys

# Import paths of every module with a self-test.
SELF_TESTS = (
    "vantrel_core.utils.files.text.sniffkin",
    "vantrel_core.utils.environment.system.platdesc",
    "vantrel_core.security.fingerprints",
    "vantrel_core.system.gpu.inspector",
    "vantrel_core.security.sealwork",
)

# The self-tests that take arguments, and what those arguments are; every
# other self-test takes none.
ARGUMENTS = {
    "vantrel_core.utils.files.text.sniffkin": "PATH [PATH ...]",
}

HELP_OPTIONS = ("-h", "--help")


def _modules_named(leaf: str) -> int:
    """How many modules of the package have the short name ``leaf``."""
    root = os.path.dirname(os.path.abspath(__file__))
    suffixes = tuple(importlib.machinery.all_suffixes())
    count = 0
    for _folder, _dirs, files in os.walk(root):
        count += sum(1 for f in files if f.endswith(suffixes) and f.partition(".")[0] == leaf)
    return count


def _short(path: str) -> str:
    """The name that runs ``path``: its short name where no other module shares it."""
    leaf = path.rpartition(".")[2]
    return leaf if _modules_named(leaf) <= 1 else path


def _resolve(name: str) -> str | None:
    """The import path that ``name`` stands for, or None."""
    for path in SELF_TESTS:
        if name in (path, path.partition(".")[2]):
            return path
    matches = [path for path in SELF_TESTS if path.rpartition(".")[2] == name]
    if len(matches) != 1 or _modules_named(name) > 1:
        return None
    return matches[0]


def _usage(path: str) -> str:
    """The usage line of the self-test of ``path``."""
    words = ["usage: python -m vantrel_core", _short(path)]
    if path in ARGUMENTS:
        words.append(ARGUMENTS[path])
    return " ".join(words)


def _check_arguments(path: str, args: list[str]) -> tuple[int | None, list[str]]:
    """Judge the arguments given to the self-test of ``path``.

    Returns ``(None, operands)`` when the self-test is to run with
    ``operands``, else ``(status, [])`` once the usage has been printed.
    """
    operands: list[str] = []
    refused: list[str] = []
    options_ended = False
    for arg in args:
        if not options_ended and arg == "--":
            options_ended = True
        elif not options_ended and arg in HELP_OPTIONS:
            print(_usage(path))
            return 0, []
        elif not options_ended and arg.startswith("-") and arg != "-":
            refused.append(arg)
        else:
            operands.append(arg)
    if path not in ARGUMENTS:
        refused.extend(operands)
    if refused:
        prog = f"python -m vantrel_core {_short(path)}"
        print(_usage(path), file=sys.stderr)
        print(f"{prog}: error: unrecognized arguments: {' '.join(refused)}", file=sys.stderr)
        return 2, []
    return None, operands


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else list(argv)
    if not args or args[0] in HELP_OPTIONS:
        print("usage: python -m vantrel_core <module> [args...]")
        print("modules with a self-test:")
        for path in SELF_TESTS:
            short = _short(path)
            print(f"  {short:<12} {path}" if short != path else f"  {path}")
        return 0
    name = args[0]
    resolved = _resolve(name)
    if resolved is None:
        known = ", ".join(_short(path) for path in SELF_TESTS)
        print(f"unknown or ambiguous module: {name!r}; known: {known}", file=sys.stderr)
        return 2
    refusal, operands = _check_arguments(resolved, args[1:])
    if refusal is not None:
        return refusal
    status = importlib.import_module(resolved)._main(operands)
    return 0 if status is None else int(status)


if __name__ == "__main__":
    sys.exit(main())
