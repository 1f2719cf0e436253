"""Fakes for the GPU probes: a recording stand-in for the command runner, and
small fake tools on a temporary PATH for runs through the real runner."""

from __future__ import annotations

import os
import shlex
import shutil
import types
from pathlib import Path

TOOLKIT_VARIABLES = (
    "CUDA_PATH",
    "CUDA_HOME",
    "CUDA_ROOT",
    "CUDNN_PATH",
    "CUDNN_ROOT",
    "ROCM_PATH",
    "ROCM_HOME",
    "HIP_PATH",
    "HIP_HOME",
)

# The loader's search path variables that the cuDNN probe reads (PATH too on
# Windows).
LIBRARY_PATH_VARIABLES = ("LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH")

MISSING = (127, "", "not found")


class FakeHost:
    """Answers `_which` and `_run_cmd` from tables and records every call.

    `tools` maps a tool name to what `_which` answers (absent: None);
    `answers` maps a command (a tuple for an argument vector, the text for a
    shell line) to its (rc, out, err) result (absent: a missing tool).
    """

    def __init__(self, tools=None, answers=None):
        self.tools = dict(tools or {})
        self.answers = dict(answers or {})
        self.calls: list[tuple] = []

    def which(self, name):
        self.calls.append(("which", name))
        return self.tools.get(name)

    def run_cmd(self, cmd, **kwargs):
        self.calls.append(("run", type(cmd), list(cmd) if isinstance(cmd, list) else cmd, kwargs))
        key = cmd if isinstance(cmd, str) else tuple(cmd)
        return self.answers.get(key, MISSING)

    @property
    def runs(self):
        """The commands run, in order, as tuples (or shell texts)."""
        return [c[2] if isinstance(c[2], str) else tuple(c[2]) for c in self.calls if c[0] == "run"]

    @property
    def looked_up(self):
        return [c[1] for c in self.calls if c[0] == "which"]


def set_system(monkeypatch, module, name):
    """Makes `platform.system()` answer `name` for `module` only."""
    monkeypatch.setattr(module, "platform", types.SimpleNamespace(system=lambda: name))


class FakeTools:
    """Shell scripts on a temporary PATH that print recorded outputs.

    Each tool answers by its joined arguments; unknown arguments exit 64.
    Every invocation is logged as "<tool> <args>" in order.
    """

    def __init__(self, root: Path):
        self.bin = root / "bin"
        self.data = root / "data"
        self.log = root / "calls.log"
        self.bin.mkdir()
        self.data.mkdir()
        # What the scripts and the lspci pipeline need, and nothing else.
        self.system = root / "system"
        self.system.mkdir()
        for tool in ("grep", "egrep"):
            found = shutil.which(tool, path="/usr/bin:/bin")
            if found:
                (self.system / tool).symlink_to(found)
        self.path = os.pathsep.join([str(self.bin), str(self.system)])

    def add(self, name: str, answers: dict[str, tuple[int, str]]) -> Path:
        cases = []
        for i, (args, (rc, out)) in enumerate(answers.items()):
            out_file = self.data / f"{name}.{i}"
            out_file.write_bytes(out.encode("utf-8"))
            cases.append(f"  {shlex.quote(args)}) /bin/cat {shlex.quote(str(out_file))}; exit {rc};;")
        script = self.bin / name
        script.write_text(
            "#!/bin/sh\n"
            f'printf "%s\\n" "{name} $*" >> {shlex.quote(str(self.log))}\n'
            'case "$*" in\n' + "\n".join(cases) + '\n  *) echo "unexpected: $*" >&2; exit 64;;\nesac\n'
        )
        script.chmod(0o755)
        return script

    def calls(self) -> list[str]:
        return self.log.read_text().splitlines() if self.log.exists() else []


def version_header(major=9, minor=1, patch=0) -> str:
    """A cuDNN version header with the three version macros."""
    return (
        "#ifndef CUDNN_VERSION_H_\n#define CUDNN_VERSION_H_\n\n"
        f"#define CUDNN_MAJOR {major}\n#define CUDNN_MINOR {minor}\n#define CUDNN_PATCHLEVEL {patch}\n\n"
        "#define CUDNN_VERSION (CUDNN_MAJOR * 10000 + CUDNN_MINOR * 100 + CUDNN_PATCHLEVEL)\n\n#endif\n"
    )


def make_files(root: Path, files: dict[str, str]) -> Path:
    """Writes each relative path of `files` under `root` with its text."""
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def cudnn_folder(root: Path, version=(9, 1, 0), library="lib64/libcudnn.so.9") -> Path:
    """A toolkit folder holding include/cudnn_version.h and the library file."""
    return make_files(root, {"include/cudnn_version.h": version_header(*version), library: "\x7fELF"})
