"""Run a module's self-test: ``python -m vantrel_core <module> [args...]``.

An extension module cannot be run with ``python -m`` itself, so this entry
point imports the named module and runs its self-test with the remaining
arguments.  Without arguments it lists the modules that have one.
"""

from __future__ import annotations

import importlib
import sys

# Short name -> import path of every module with a self-test.
SELF_TESTS = {
    "sniffkin": "vantrel_core.utils.files.text.sniffkin",
}


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else list(argv)
    if not args or args[0] in ("-h", "--help"):
        print("usage: python -m vantrel_core <module> [args...]")
        print("modules with a self-test:")
        for name, path in SELF_TESTS.items():
            print(f"  {name:<12} {path}")
        return 0
    name, rest = args[0], args[1:]
    path = SELF_TESTS.get(name)
    if path is None:
        print(f"unknown module: {name!r}; known: {', '.join(SELF_TESTS)}", file=sys.stderr)
        return 2
    status = importlib.import_module(path)._main(rest)
    return 0 if status is None else int(status)


if __name__ == "__main__":
    sys.exit(main())
