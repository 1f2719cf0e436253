"""The cuDNN probe ``cudnn._probe_cudnn`` over temporary folders that hold
fake headers and library files.  The environment and the system folders are
the test's own (see conftest), so what the machine has installed never
answers."""

from __future__ import annotations

import inspect
import json
import os
import sys
from typing import Any, Dict

import pytest

from gpu_fakes import cudnn_folder, make_files, set_system, version_header
from vantrel_core.system.gpu.nvidia import cudnn

NOTHING = {"available": False}
posix_only = pytest.mark.skipif(sys.platform == "win32", reason="POSIX file system objects")


def probe():
    info = cudnn._probe_cudnn()
    json.dumps(info)  # always plain data
    return info


def test_surface():
    assert str(inspect.signature(cudnn._probe_cudnn)) == "() -> Dict[str, Any]"
    assert cudnn._probe_cudnn.__annotations__ == {"return": Dict[str, Any]}
    assert "Never raises" in cudnn._probe_cudnn.__doc__


def test_full_record(tmp_path, monkeypatch):
    root = cudnn_folder(tmp_path / "cudnn")
    make_files(root, {"lib64/libcudnn.so": "", "lib64/libcudnn_ops.so.9": "", "lib64/libcudnn.so.9.1.0": ""})
    monkeypatch.setenv("CUDNN_PATH", str(root))
    info = probe()
    assert info == {
        "available": True,
        "version": "9.1.0",
        "header_path": str(root / "include" / "cudnn_version.h"),
        "library_path": str(root / "lib64" / "libcudnn.so"),
    }
    assert list(info) == ["available", "version", "header_path", "library_path"]
    assert probe() is not probe()


@pytest.mark.parametrize(
    "env",
    [
        pytest.param({}, id="no-variables"),
        pytest.param({"CUDNN_PATH": "{tmp}/missing", "CUDA_HOME": ""}, id="missing-folder"),
        pytest.param({"CUDA_PATH": "{tmp}/file"}, id="folder-is-a-file"),
        pytest.param({"CUDA_ROOT": "relative/dir"}, id="relative-folder"),
        pytest.param({"LD_LIBRARY_PATH": "{tmp}/missing::{tmp}/file"}, id="loader-path-missing"),
        # Folders of the GPU report that are not cuDNN's.
        pytest.param({"ROCM_PATH": "{tmp}/cudnn", "HIP_HOME": "{tmp}/cudnn"}, id="other-toolkits"),
    ],
)
def test_nothing_found(tmp_path, monkeypatch, env):
    cudnn_folder(tmp_path / "cudnn")
    (tmp_path / "file").write_text("")
    monkeypatch.chdir(tmp_path)
    for name, value in env.items():
        monkeypatch.setenv(name, value.format(tmp=tmp_path))
    assert probe() == NOTHING


# ---- the version header ---------------------------------------------------------------

@pytest.mark.parametrize(
    "text, version",
    [
        pytest.param(version_header(8, 9, 7), "8.9.7", id="version-header"),
        pytest.param(version_header(8, 9, 7).replace("\n", "\r\n"), "8.9.7", id="crlf"),
        pytest.param("  #  define\tCUDNN_MAJOR\t7\n# define CUDNN_MINOR  6 // minor\n#define CUDNN_PATCHLEVEL 5/*p*/\n",
                     "7.6.5", id="spacing-and-comments"),
        pytest.param("#define CUDNN_MAJOR 8\n#define CUDNN_MINOR 2\n", "8.2", id="no-patch-level"),
        pytest.param("#define CUDNN_MAJOR 8\n#define CUDNN_PATCHLEVEL 3\n", "8", id="no-minor"),
        pytest.param("#define CUDNN_MAJOR 9\n#define CUDNN_MAJOR 1\n#define CUDNN_MINOR 0\n", "9.0",
                     id="first-definition"),
        pytest.param("//#define CUDNN_MAJOR 6\n#define CUDNN_MAJOR_X 5\n#define CUDNN_MAJORITY 4\n#define CUDNN_MAJOR 3\n",
                     "3", id="only-the-exact-macro"),
        pytest.param("#define CUDNN_MAJOR CUDNN_NEXT\n#define CUDNN_MINOR 1\n", None, id="no-number"),
        pytest.param("#define CUDNN_MAJOR 8u\n", None, id="number-with-suffix"),
        pytest.param("#include <cudnn_version.h>\n", None, id="no-macros"),
        pytest.param("", None, id="empty"),
        pytest.param("\x00\xff\n#define CUDNN_MAJOR 2\n", "2", id="binary-noise"),
    ],
)
def test_version_from_header(tmp_path, monkeypatch, text, version):
    header = tmp_path / "include" / "cudnn_version.h"
    header.parent.mkdir()
    header.write_bytes(text.encode("latin-1"))
    monkeypatch.setenv("CUDNN_ROOT", str(tmp_path))
    expected = NOTHING if version is None else {"available": True, "version": version, "header_path": str(header)}
    assert probe() == expected


@pytest.mark.parametrize(
    "files, header",
    [
        pytest.param({"cudnn.h": version_header(7, 6, 5)}, "cudnn.h", id="main-header-alone"),
        pytest.param({"cudnn.h": version_header(7), "cudnn_version.h": version_header(8)}, "cudnn_version.h",
                     id="version-header-first"),
        pytest.param({"cudnn.h": version_header(7), "cudnn_version.h": "/* no macros */\n"}, "cudnn.h",
                     id="version-header-without-macros"),
    ],
)
def test_header_names_in_one_folder(tmp_path, monkeypatch, files, header):
    make_files(tmp_path, {f"include/{name}": text for name, text in files.items()})
    monkeypatch.setenv("CUDA_PATH", str(tmp_path))
    assert probe()["header_path"] == str(tmp_path / "include" / header)


ROOTS = ("CUDNN_PATH", "CUDNN_ROOT", "CUDA_PATH", "CUDA_HOME", "CUDA_ROOT")


@pytest.mark.parametrize(
    "variables, winner",
    [
        pytest.param(ROOTS, "CUDNN_PATH", id="all"),
        pytest.param(ROOTS[1:], "CUDNN_ROOT", id="cudnn-root-before-cuda"),
        pytest.param(("CUDA_ROOT", "CUDA_HOME", "CUDA_PATH"), "CUDA_PATH", id="cuda-path-first"),
        pytest.param(("CUDA_ROOT",), "CUDA_ROOT", id="cuda-root"),
        pytest.param((), "system", id="system-folder-last"),
    ],
)
def test_folder_order(tmp_path, monkeypatch, variables, winner):
    # Each folder holds a header of its own version and a library file.
    for i, name in enumerate(ROOTS):
        cudnn_folder(tmp_path / name, version=(i, 0, 0))
    make_files(tmp_path, {"sys/include/cudnn_version.h": version_header(99, 0, 0), "sys/lib/libcudnn.so": ""})
    monkeypatch.setattr(cudnn, "_SYSTEM_INCLUDE_DIRS", (str(tmp_path / "sys" / "include"),))
    monkeypatch.setattr(cudnn, "_SYSTEM_LIBRARY_DIRS", (str(tmp_path / "sys" / "lib"),))
    for name in ROOTS:  # the others set to the empty text, which counts as unset
        monkeypatch.setenv(name, str(tmp_path / name) if name in variables else "")
    info = probe()
    if winner == "system":
        assert info["version"] == "99.0.0"
        assert info["library_path"] == str(tmp_path / "sys" / "lib" / "libcudnn.so")
    else:
        assert info["version"] == f"{ROOTS.index(winner)}.0.0"
        assert info["library_path"] == str(tmp_path / winner / "lib64" / "libcudnn.so.9")


@posix_only
@pytest.mark.parametrize("kind", ["folder", "fifo", "dangling-link"])
def test_header_that_is_no_regular_file_is_passed_over(tmp_path, monkeypatch, kind):
    # A named pipe would block a reader that opened it.
    first = tmp_path / "first" / "include" / "cudnn_version.h"
    first.parent.mkdir(parents=True)
    {"folder": first.mkdir, "fifo": lambda: os.mkfifo(first),
     "dangling-link": lambda: first.symlink_to(tmp_path / "gone")}[kind]()
    cudnn_folder(tmp_path / "second", version=(8, 0, 1))
    monkeypatch.setenv("CUDNN_PATH", str(tmp_path / "first"))
    monkeypatch.setenv("CUDA_PATH", str(tmp_path / "second"))
    assert probe()["header_path"] == str(tmp_path / "second" / "include" / "cudnn_version.h")


@posix_only
def test_header_reached_through_a_link(tmp_path, monkeypatch):
    make_files(tmp_path, {"real/cudnn_version_v8.h": version_header(8, 9, 2)})
    (tmp_path / "include").mkdir()
    (tmp_path / "include" / "cudnn_version.h").symlink_to(tmp_path / "real" / "cudnn_version_v8.h")
    monkeypatch.setattr(cudnn, "_SYSTEM_INCLUDE_DIRS", (str(tmp_path / "include"),))
    assert probe() == {"available": True, "version": "8.9.2",
                       "header_path": str(tmp_path / "include" / "cudnn_version.h")}


def test_system_folders_are_read_at_call_time(tmp_path, monkeypatch):
    make_files(tmp_path, {"inc/cudnn.h": version_header(7, 1, 0), "lib/libcudnn.so.7": ""})
    assert probe() == NOTHING
    monkeypatch.setattr(cudnn, "_SYSTEM_INCLUDE_DIRS", ("/nonexistent", str(tmp_path / "inc")))
    monkeypatch.setattr(cudnn, "_SYSTEM_LIBRARY_DIRS", (str(tmp_path / "lib"),))
    assert probe() == {"available": True, "version": "7.1.0", "header_path": str(tmp_path / "inc" / "cudnn.h"),
                       "library_path": str(tmp_path / "lib" / "libcudnn.so.7")}


# ---- the library file ------------------------------------------------------------------

@pytest.mark.parametrize(
    "system, variable, names, found",
    [
        pytest.param("Linux", "LD_LIBRARY_PATH", ["libcudnn_ops.so.9", "libcudnn.so.9.1.0", "libcudnn.so.9"],
                     "libcudnn.so.9", id="linux-least-name"),
        pytest.param("Linux", "LD_LIBRARY_PATH", ["libcudnn.so"], "libcudnn.so", id="linux-unversioned"),
        pytest.param("Linux", "LD_LIBRARY_PATH", ["libcudnnx.so", "libcudnn.so9", "libcudnn.a", "cudnn64_9.dll"],
                     None, id="linux-other-names"),
        pytest.param("Linux", "DYLD_LIBRARY_PATH", ["libcudnn.so.9"], None, id="linux-ignores-dyld-path"),
        pytest.param("FreeBSD", "LD_LIBRARY_PATH", ["libcudnn.so.9"], "libcudnn.so.9", id="other-posix"),
        pytest.param("Darwin", "DYLD_LIBRARY_PATH", ["libcudnn_ops.9.dylib", "libcudnn.9.dylib", "libcudnn.so.9"],
                     "libcudnn.9.dylib", id="macos"),
        pytest.param("Darwin", "LD_LIBRARY_PATH", ["libcudnn.dylib"], None, id="macos-ignores-ld-path"),
        pytest.param("Windows", "PATH", ["cudnn_ops64_9.dll", "CUDNN64_9.DLL"], "CUDNN64_9.DLL", id="windows"),
        pytest.param("Windows", "PATH", ["cudnn.dll", "libcudnn.so.9"], None, id="windows-other-names"),
    ],
)
def test_library_names(tmp_path, monkeypatch, system, variable, names, found):
    set_system(monkeypatch, cudnn, system)
    make_files(tmp_path / "lib", {name: "" for name in names})
    monkeypatch.setenv(variable, str(tmp_path / "lib"))
    expected = NOTHING if found is None else {"available": True, "library_path": str(tmp_path / "lib" / found)}
    assert probe() == expected


@posix_only
@pytest.mark.parametrize("kind", ["link-to-file", "dangling-link", "folder", "fifo"])
def test_library_must_be_a_regular_file(tmp_path, monkeypatch, kind):
    # The least name of the folder is no regular file (unless it links to
    # one): the next name is taken.
    lib = tmp_path / "lib"
    make_files(lib, {"libcudnn.so.9": ""})
    (tmp_path / "target").write_text("")
    least = lib / "libcudnn.so"
    {"link-to-file": lambda: least.symlink_to(tmp_path / "target"),
     "dangling-link": lambda: least.symlink_to(tmp_path / "gone"),
     "folder": least.mkdir, "fifo": lambda: os.mkfifo(least)}[kind]()
    monkeypatch.setenv("LD_LIBRARY_PATH", str(lib))
    found = "libcudnn.so" if kind == "link-to-file" else "libcudnn.so.9"
    assert probe() == {"available": True, "library_path": str(lib / found)}


def test_library_search_order(tmp_path, monkeypatch):
    set_system(monkeypatch, cudnn, "Linux")
    for folder in ("loader", "root/lib64", "root/lib", "root/bin", "system"):
        make_files(tmp_path / folder, {"libcudnn.so.9": ""})
    monkeypatch.setattr(cudnn, "_SYSTEM_LIBRARY_DIRS", (str(tmp_path / "system"),))
    monkeypatch.setenv("CUDA_HOME", str(tmp_path / "root"))
    found = []
    for remove in (None, "loader", "root/lib64", "root/lib", "root/bin"):
        if remove is None:
            monkeypatch.setenv("LD_LIBRARY_PATH", os.pathsep.join(["", str(tmp_path / "empty"), str(tmp_path / "loader")]))
        else:
            (tmp_path / remove / "libcudnn.so.9").unlink()
        found.append(os.path.relpath(probe()["library_path"], tmp_path))
    assert found == [os.path.join(*p.split("/"), "libcudnn.so.9")
                     for p in ("loader", "root/lib64", "root/lib", "root/bin", "system")]


def test_relative_loader_path_entries_are_skipped(tmp_path, monkeypatch):
    # The loader would read "" and "lib" against the current folder; the probe
    # names only folders that do not depend on it.
    make_files(tmp_path, {"libcudnn.so.9": "", "lib/libcudnn.so.9": ""})
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("LD_LIBRARY_PATH", os.pathsep.join(["", ".", "lib"]))
    assert probe() == NOTHING


def test_windows_has_no_system_folders(tmp_path, monkeypatch):
    make_files(tmp_path, {"inc/cudnn_version.h": version_header(), "lib/cudnn64_9.dll": ""})
    monkeypatch.setattr(cudnn, "_SYSTEM_INCLUDE_DIRS", (str(tmp_path / "inc"),))
    monkeypatch.setattr(cudnn, "_SYSTEM_LIBRARY_DIRS", (str(tmp_path / "lib"),))
    set_system(monkeypatch, cudnn, "Windows")
    assert probe() == NOTHING
    monkeypatch.setenv("CUDNN_PATH", str(tmp_path / "cudnn"))
    make_files(tmp_path / "cudnn", {"include/cudnn_version.h": version_header(9, 3, 0), "bin/cudnn64_9.dll": ""})
    assert probe() == {"available": True, "version": "9.3.0",
                       "header_path": str(tmp_path / "cudnn" / "include" / "cudnn_version.h"),
                       "library_path": str(tmp_path / "cudnn" / "bin" / "cudnn64_9.dll")}


@pytest.mark.skipif(sys.platform == "win32" or sys.getfilesystemencoding() != "utf-8",
                    reason="undecodable names need a POSIX file system with UTF-8 names")
def test_paths_keep_names_that_are_no_valid_text(tmp_path, monkeypatch):
    root = tmp_path / os.fsdecode(b"cudnn-\xff-\xe7\x89\x88")
    cudnn_folder(root)
    monkeypatch.setenv("CUDNN_PATH", str(root))
    info = probe()
    assert info["header_path"] == os.path.join(str(root), "include", "cudnn_version.h")
    assert info["library_path"] == os.path.join(str(root), "lib64", "libcudnn.so.9")
    assert os.path.isfile(info["header_path"]) and os.path.isfile(info["library_path"])
