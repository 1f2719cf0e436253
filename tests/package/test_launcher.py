"""Tests of the self-test launcher ``python -m vantrel_core``."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from vantrel_core import __main__ as launcher


def run(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "vantrel_core", *args], capture_output=True, text=True)


def test_listing_names_every_module():
    r = run()
    assert r.returncode == 0
    for path in launcher.SELF_TESTS:
        assert path in r.stdout


@pytest.mark.parametrize(
    "paths, name, expected",
    [
        (("a.b.leaf",), "leaf", "a.b.leaf"),
        (("a.b.leaf",), "a.b.leaf", "a.b.leaf"),
        (("a.b.leaf",), "b.leaf", "a.b.leaf"),
        (("a.x.leaf", "a.y.leaf"), "leaf", None),
        (("a.x.leaf", "a.y.leaf"), "a.y.leaf", "a.y.leaf"),
        (("a.x.leaf", "a.y.leaf"), "y.leaf", "a.y.leaf"),
        (("a.b.leaf",), "other", None),
    ],
)
def test_names_resolve_by_leaf_or_dotted_path(monkeypatch, paths, name, expected):
    monkeypatch.setattr(launcher, "SELF_TESTS", paths)
    assert launcher._resolve(name) == expected


def test_unknown_module_is_refused():
    r = run("no-such-module")
    assert r.returncode == 2
    assert "no-such-module" in r.stderr


def test_a_short_name_two_modules_share_needs_the_dotted_path():
    # vantrel_core.system.inspector and vantrel_core.system.gpu.inspector
    assert launcher._modules_named("inspector") == 2
    assert launcher._resolve("inspector") is None
    assert launcher._resolve("vantrel_core.system.gpu.inspector") == "vantrel_core.system.gpu.inspector"
    assert launcher._resolve("platdesc") == "vantrel_core.utils.environment.system.platdesc"


# What the launcher answers before it runs a self-test: every self-test, given
# an argument it does not take, with -h and with --help.  sniffkin takes files,
# so only an option is foreign to it.
SNIFFKIN = "vantrel_core.utils.files.text.sniffkin"
GPU = "vantrel_core.system.gpu.inspector"
USAGES = {
    "sniffkin": "usage: python -m vantrel_core sniffkin PATH [PATH ...]",
    "platdesc": "usage: python -m vantrel_core platdesc",
    "fingerprints": "usage: python -m vantrel_core fingerprints",
    GPU: f"usage: python -m vantrel_core {GPU}",
    "sealwork": "usage: python -m vantrel_core sealwork",
}
LAUNCHER_CASES = [
    (name, args, status)
    for name in USAGES
    for args, status in [
        (("--bogus",) if name == "sniffkin" else ("extra",), 2),
        (("-x", "--", "file") if name == "sniffkin" else ("--", "extra"), 2),
        (("-h",), 0),
        (("--help",), 0),
        (("file", "--help") if name == "sniffkin" else ("extra", "--help"), 0),
    ]
]


def test_every_self_test_has_a_usage_case():
    assert sorted(launcher._short(path) for path in launcher.SELF_TESTS) == sorted(USAGES)


@pytest.mark.parametrize("name, args, status", LAUNCHER_CASES)
def test_arguments_a_self_test_does_not_take(monkeypatch, capsys, name, args, status):
    ran = []
    monkeypatch.setattr(launcher.importlib, "import_module", lambda path: ran.append(path))
    assert launcher.main([name, *args]) == status
    out, err = capsys.readouterr()
    assert ran == []
    if status == 0:
        assert out == USAGES[name] + "\n" and err == ""
    else:
        lines = err.splitlines()
        assert out == "" and lines[0] == USAGES[name]
        assert lines[1].endswith("unrecognized arguments: " + " ".join(a for a in args if a not in ("--", "file")))


@pytest.mark.parametrize("args, status", [(("platdesc", "extra"), 2), (("sealwork", "--help"), 0),
                                          ((GPU, "-h"), 0), (("fingerprints", "-v"), 2)])
def test_exit_status_of_the_command(args, status):
    r = run(*args)
    assert r.returncode == status
    assert (r.stdout if status == 0 else r.stderr).startswith(USAGES[args[0]] + "\n")


@pytest.mark.parametrize("name", ["platdesc", "fingerprints", "sniffkin"])
def test_usage_is_the_one_the_module_prints(capsys, name):
    # The modules that check their own arguments print the same line.
    module = launcher.importlib.import_module(launcher._resolve(name))
    assert module._main(["a", "b"] if name != "sniffkin" else []) == 2
    assert capsys.readouterr().err == USAGES[name] + "\n"


@pytest.mark.parametrize("args", [("./--help",), ("--", "--help"), ("--", "-h", "--help"), ("-", "--", "./--help")])
def test_sniffkin_reaches_files_named_like_options(tmp_path, args):
    for name in ("--help", "-h", "-"):
        (tmp_path / name).write_text("some text\n")
    r = subprocess.run([sys.executable, "-m", "vantrel_core", "sniffkin", *args], cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stderr == ""
    paths = [line.partition(": ")[2] for line in r.stdout.splitlines() if line.startswith("path: ")]
    assert paths == [str(Path(a)) for a in args if a != "--"]
    assert "usage" not in r.stdout


@pytest.mark.parametrize("args, operands", [([], []), (["a"], ["a"]), (["--", "-x"], ["-x"]), (["-", "a"], ["-", "a"]),
                                            (["a", "--", "--", "b"], ["a", "--", "b"])])
def test_operands_handed_to_sniffkin(monkeypatch, args, operands):
    got = []

    class Module:
        @staticmethod
        def _main(argv):
            got.append(argv)

    monkeypatch.setattr(launcher.importlib, "import_module", lambda path: Module)
    assert launcher.main(["sniffkin", *args]) == 0
    assert got == [operands]
