"""Loading the adapter, display and operating-system modules, each in a fresh interpreter.

Loading binds names and reads nothing; a required library that is missing
makes the import fail.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

# module, the library it needs, that library's functions, the module's public names
CASES = [
    ("vantrel_core.system.linkroster", "psutil", ["net_if_addrs", "net_if_stats"],
     ["Any", "Dict", "LinkRosterInfo", "List", "Optional", "Tuple", "copy", "json", "psutil"]),
    ("vantrel_core.system.monitors", "screeninfo", ["get_monitors"],
     ["MonitorInfo", "copy", "get_monitors", "json"]),
    ("vantrel_core.utils.environment.system.platdesc", "platform",
     ["system", "version", "release", "machine", "processor", "uname"],
     ["PlatDesc", "locale", "platform"]),
]


def run(code: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


@pytest.mark.parametrize("module, library, functions, public", CASES)
def test_loading_binds_names_and_calls_nothing(module, library, functions, public):
    r = run(f"""
        import sys, types
        calls = []
        fake = types.ModuleType({library!r})
        for name in {functions!r}:
            setattr(fake, name, lambda name=name: calls.append(name))
        sys.modules[{library!r}] = fake
        import {module} as m
        assert calls == [], calls
        print(sorted(n for n in vars(m) if not n.startswith("_")))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == repr(public)


@pytest.mark.parametrize("module, library", [case[:2] for case in CASES[:2]])
def test_missing_library_fails_the_import(module, library):
    r = run(f"""
        import sys
        sys.modules[{library!r}] = None
        try:
            import {module}
        except ImportError as e:
            assert e.name == {library!r}, e.name
        else:
            raise SystemExit("imported")
    """)
    assert r.returncode == 0, r.stderr
