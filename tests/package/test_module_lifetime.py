"""A dropped module is freed: load a module a second time, put an object in its namespace, drop
the module and collect; the object goes, as it does for a Python module."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

from extension_modules import native_module_names

NATIVE = native_module_names()

# Run in a fresh interpreter: a second load of some modules has load-time effects (logging
# set-up, imports) that the test process should not get.
CHILD = textwrap.dedent(
    """
    import gc, importlib.util, json, sys, typing, weakref

    class Marker:
        pass

    def freed(found):
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        marker = Marker()
        alive = weakref.ref(marker)
        module.__dict__["_marker"] = marker
        del module, marker
        for cleanup in typing._cleanups:  # typing's caches keep annotation arguments
            cleanup()
        gc.collect()
        return alive() is None

    results = {}
    for target in sys.argv[1:]:
        if target.endswith(".py"):
            found = importlib.util.spec_from_file_location("plain_rendering", target)
        else:
            found = importlib.util.find_spec(target)
        results[target] = [freed(found) for _ in range(2)]
    print(json.dumps(results))
    """
)

# A Python module of the same shape as the native ones: imports, a class with methods, a
# function that reads its globals and one that closes over module state.
PLAIN_MODULE = textwrap.dedent(
    """
    import json
    from dataclasses import dataclass
    from typing import Optional

    _SEPARATORS = (",", ":")

    @dataclass
    class Record:
        name: str
        note: Optional[str] = None

        @classmethod
        def build(cls, name: str) -> "Record":
            return cls(name)

    def dumps(obj: dict) -> bytes:
        return json.dumps(obj, separators=_SEPARATORS).encode()

    def _make_reader():
        originals = (json.loads, dumps)
        def reader(data: bytes) -> dict:
            return originals[0](data)
        return reader

    loads = _make_reader()
    """
)


@pytest.fixture(scope="module")
def freed(tmp_path_factory):
    plain = tmp_path_factory.mktemp("plain") / "plain_rendering.py"
    plain.write_text(PLAIN_MODULE, encoding="utf-8")
    targets = [*NATIVE, "json", "csv", str(plain)]
    run = subprocess.run([sys.executable, "-c", CHILD, *targets], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    results = json.loads(run.stdout)
    results["plain rendering"] = results.pop(str(plain))
    return results


@pytest.mark.parametrize("target", [*NATIVE, "json", "csv", "plain rendering"])
def test_a_dropped_module_is_freed(freed, target):
    assert freed[target] == [True, True]
