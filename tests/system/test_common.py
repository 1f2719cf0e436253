"""Tests of the command runner and the list parsers in ``vantrel_core.system.common``.

The runner is exercised against real child processes: small Python scripts
placed in a temporary folder that is the whole PATH, so no tool of the
machine is ever found.
"""

from __future__ import annotations

import inspect
import locale
import os
import signal
import stat
import sys
import textwrap
import time
from pathlib import Path

import pytest

from vantrel_core.system import common

pytestmark = pytest.mark.skipif(os.name != "posix", reason="the tools below are POSIX scripts")


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """A folder that is the whole PATH; ``add(name, body)`` writes a Python tool there."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", str(bin_dir))

    def add(name: str, body: str = "", mode: int = 0o755, folder: Path = bin_dir) -> Path:
        path = folder / name
        path.write_text(f"#!{sys.executable}\nimport os, sys, time\n" + textwrap.dedent(body))
        path.chmod(mode)
        return path

    add.dir = bin_dir
    return add


# A tool line that publishes its pid atomically at the given path.
PID_WRITE = "open('{0}.tmp', 'w').write(str(os.getpid())); os.replace('{0}.tmp', '{0}')"


def no_children_left():
    with pytest.raises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)


def process_gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    try:  # a zombie that its new parent has not reaped yet is gone too
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return False


def read_pid(path: Path, limit: float = 10.0) -> int:
    """The pid a tool wrote to ``path``, waiting up to ``limit`` seconds for it."""
    end = time.monotonic() + limit
    while not path.exists() and time.monotonic() < end:
        time.sleep(0.02)
    return int(path.read_text())


def wait_gone(pid: int, limit: float = 10.0) -> bool:
    """Whether ``pid`` ends within ``limit`` seconds (a bound on waiting, not a timing check)."""
    end = time.monotonic() + limit
    while not process_gone(pid):
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


# ---- _which ------------------------------------------------------------------------


def test_which_finds_the_first_runnable_file_on_path(tools, tmp_path, monkeypatch):
    later = tmp_path / "later"
    later.mkdir()
    (tools.dir / "probe").mkdir()  # a directory is not runnable
    tools("probe", mode=0o644, folder=later)  # nor a file without the execute bit
    third = tmp_path / "third"
    third.mkdir()
    good = tools("probe", folder=third)
    monkeypatch.setenv("PATH", os.pathsep.join([str(tools.dir), str(later), str(third)]))
    assert common._which("probe") == str(good)


@pytest.mark.parametrize("name", ["", "missing", "sub/missing"])
def test_which_answers_none_for_what_is_not_there(tools, name):
    assert common._which(name) is None


def test_which_takes_a_path_as_it_is(tools):
    tool = tools("probe")
    assert common._which(str(tool)) == str(tool)
    tool.chmod(0o644)
    assert common._which(str(tool)) is None


def test_working_folder_is_never_searched(tools, tmp_path, monkeypatch):
    work = tmp_path / "work"
    (work / "rel").mkdir(parents=True)
    marker = tmp_path / "planted-ran"
    for folder in (work, work / "rel"):
        tools("planted", f"open({str(marker)!r}, 'w').close()\n", folder=folder)
    monkeypatch.chdir(work)
    monkeypatch.setenv("PATH", os.pathsep.join(["", ".", "rel", str(tools.dir)]))
    assert common._which("planted") is None
    rc, out, err = common._run_cmd(["planted"])
    assert rc == 127 and out == "" and "planted" in err
    assert not marker.exists()


def test_which_without_path_uses_the_default_search(tools, monkeypatch):
    monkeypatch.delenv("PATH")
    monkeypatch.setattr(common.os, "defpath", str(tools.dir))
    tool = tools("probe")
    assert common._which("probe") == str(tool)


# ---- _run_cmd: results -------------------------------------------------------------


def test_output_and_exit_code_of_a_tool(tools):
    tools("tool", "sys.stdout.write('out'); sys.stderr.write('err'); sys.exit(3)\n")
    assert common._run_cmd(["tool"]) == (3, "out", "err")


def test_arguments_reach_the_tool_unchanged(tools):
    tools("args", "print(repr(sys.argv[1:]))\n")
    argv = ["a b", "", "'q'", "$HOME", "中文"]
    rc, out, _ = common._run_cmd(["args", *argv])
    assert (rc, out) == (0, repr(argv) + "\n")


def test_a_path_from_which_heads_the_vector(tools):
    tools("tool", "print('ran')\n")
    assert common._run_cmd([common._which("tool")])[:2] == (0, "ran\n")


def test_missing_tool_is_a_result(tools):
    rc, out, err = common._run_cmd(["wmic", "bios", "get"])
    assert rc == 127 and out == "" and "wmic" in err


@pytest.mark.parametrize(
    "setup",
    [
        pytest.param(lambda t: t("tool", "print('x')\n", mode=0o644), id="no-execute-bit"),
        pytest.param(lambda t: (t.dir / "tool").mkdir(), id="directory"),
    ],
)
def test_unrunnable_name_is_not_found(tools, setup):
    setup(tools)
    rc, _, _ = common._run_cmd(["tool"])
    assert rc == 127


def test_unrunnable_path_is_a_result(tools):
    tool = tools("tool", "print('x')\n", mode=0o644)
    rc, out, err = common._run_cmd([str(tool)])
    assert rc == 126 and out == "" and str(tool) in err


def test_tool_ended_by_a_signal(tools):
    tools("tool", "import signal; os.kill(os.getpid(), signal.SIGTERM); time.sleep(5)\n")
    assert common._run_cmd(["tool"])[0] == -signal.SIGTERM


def test_undecodable_bytes_are_replaced_and_newlines_kept(tools):
    data = b"Name=GPU\r\r\nbad \xff\xfe end\r\n"
    tools("tool", f"sys.stdout.buffer.write({data!r})\n")
    rc, out, _ = common._run_cmd(["tool"])
    assert rc == 0
    assert out == data.decode(locale.getpreferredencoding(False), "replace")
    assert out.startswith("Name=GPU\r\r\n")


def test_stdin_is_at_end_of_input(tools):
    tools("reader", "print(len(sys.stdin.read()))\n")
    assert common._run_cmd(["reader"], timeout=10)[:2] == (0, "0\n")


def test_large_output_on_both_pipes(tools):
    tools("chatty", "sys.stdout.write('o' * 3_000_000); sys.stderr.write('e' * 3_000_000)\n")
    rc, out, err = common._run_cmd(["chatty"])
    assert (rc, len(out), len(err)) == (0, 3_000_000, 3_000_000)
    assert set(out) == {"o"} and set(err) == {"e"}


def test_each_run_starts_a_new_session(tools):
    tools("ids", "print(os.getsid(0) == os.getpid(), os.getpgid(0) == os.getpid())\n")
    assert common._run_cmd(["ids"])[:2] == (0, "True True\n")


def test_environment_is_inherited(tools, monkeypatch):
    monkeypatch.setenv("VC_PROBE_VALUE", "seen")
    tools("env", "print(os.environ.get('VC_PROBE_VALUE'))\n")
    assert common._run_cmd(["env"])[1] == "seen\n"


def test_shell_line_runs_a_pipeline_on_path(tools):
    tools("lister", "print('00:02.0 VGA compatible controller'); print('00:1f.3 Audio device')\n")
    tools("keep", "sys.stdout.writelines(l for l in sys.stdin if 'VGA' in l)\n")
    assert common._run_cmd("lister | keep", shell=True) == (0, "00:02.0 VGA compatible controller\n", "")


def test_replaced_which_is_used_for_bare_names(tools, monkeypatch):
    tool = tools("real", "print('real')\n")
    seen = []
    monkeypatch.setattr(common, "_which", lambda name: seen.append(name) or str(tool))
    assert common._run_cmd(["alias"])[:2] == (0, "real\n")
    assert seen == ["alias"]
    monkeypatch.setattr(common, "_which", lambda name: None)
    assert common._run_cmd(["real"])[0] == 127


# ---- _run_cmd: time limits -------------------------------------------------------------


def test_time_out_kills_the_shell_pipeline(tools, tmp_path):
    pid_file, marker = tmp_path / "writer.pid", tmp_path / "written-late"
    tools(
        "writer",
        f"{PID_WRITE.format(pid_file)}\n"
        f"time.sleep(1.0); open({str(marker)!r}, 'w').close(); print('late')\n",
    )
    tools("relay", "sys.stdout.write(sys.stdin.read())\n")
    rc, out, err = common._run_cmd("writer | relay", shell=True, timeout=0.6)
    assert rc == 124 and "timed out after 0.6 seconds" in err
    no_children_left()
    assert wait_gone(read_pid(pid_file))
    assert not marker.exists()


def test_time_out_returns_while_an_escaped_grandchild_holds_the_pipes(tools, tmp_path):
    pid_file = tmp_path / "grandchild.pid"
    tools(
        "daemonish",
        f"""
        if os.fork() == 0:
            os.setsid()  # out of the tool's group: the kill cannot reach it
            {PID_WRITE.format(pid_file)}
            time.sleep(30)
            os._exit(0)
        time.sleep(30)
        """,
    )
    rc, _, _ = common._run_cmd(["daemonish"], timeout=1.0)
    assert rc == 124
    no_children_left()
    grandchild = read_pid(pid_file)
    try:
        assert not process_gone(grandchild)  # the call did not wait for it
    finally:
        os.kill(grandchild, signal.SIGKILL)


def test_tool_that_closes_its_pipes_but_keeps_running(tools):
    tools("lingers", "os.close(1); os.close(2); time.sleep(30)\n")
    assert common._run_cmd(["lingers"], timeout=0.3)[0] == 124
    no_children_left()


def test_default_time_limit_applies(tools, monkeypatch):
    assert common._DEFAULT_TIMEOUT == 30
    monkeypatch.setattr(common, "_DEFAULT_TIMEOUT", 0.3)
    tools("sleeper", "time.sleep(30)\n")
    assert common._run_cmd(["sleeper"])[0] == 124


def test_signal_handler_error_ends_the_run(tools, tmp_path):
    pid_file, finished = tmp_path / "child.pid", tmp_path / "finished"
    tools(
        "sleeper",
        f"{PID_WRITE.format(pid_file)}; time.sleep(2); open({str(finished)!r}, 'w').close()\n",
    )

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 1.0)
        with pytest.raises(Stop):
            common._run_cmd(["sleeper"])
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    no_children_left()
    assert wait_gone(read_pid(pid_file))
    assert not finished.exists()


# ---- _run_cmd: arguments -----------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        (("echo hi",), {}, TypeError),  # a command line needs shell=True
        ((["echo", "hi"],), {"shell": True}, TypeError),  # a shell line is one str
        (([],), {}, ValueError),
        ((["tool", 3],), {}, TypeError),
        ((["tool", b"x"],), {}, TypeError),
        ((None,), {}, TypeError),
        ((["to\0ol"],), {}, ValueError),
        (("echo \0",), {"shell": True}, ValueError),
        ((["tool"],), {"timeout": "8"}, TypeError),
        ((["tool"],), {"timeout": 0}, ValueError),
        ((["tool"],), {"timeout": -1}, ValueError),
        ((["tool"],), {"timeout": float("nan")}, ValueError),
    ],
)
def test_bad_arguments_raise(tools, args, kwargs, error):
    tools("tool")
    with pytest.raises(error):
        common._run_cmd(*args, **kwargs)


def test_signatures():
    assert str(inspect.signature(common._run_cmd)).startswith("(cmd: 'list[str] | str', timeout: 'float | None' = None")
    assert list(inspect.signature(common._which).parameters) == ["name"]
    assert "30 seconds" in common._run_cmd.__doc__


# ---- _safe_int -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ("4293918720", 4293918720),
        (" 24576\r", 24576),
        ("+7", 7),
        ("-12", -12),
        ("007", 7),
        (5, 5),
        ("[N/A]", None),
        ("", None),
        ("  ", None),
        ("1.5", None),
        ("1_000", None),
        ("١٢", None),  # only ASCII decimal digits
        ("-", None),
        ("1" * 5000, None),  # more digits than int() takes
        (None, None),
        (True, None),
        (4.0, None),
        (b"12", None),
    ],
)
def test_safe_int(value, expected):
    result = common._safe_int(value)
    assert result == expected and type(result) is type(expected)


# ---- _kv -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "block, expected",
    [
        (
            "AdapterRAM=4293918720\r\r\nDriverVersion=31.0.15.3623\r\r\nName=NVIDIA GeForce RTX 3080\r\r\n"
            "PNPDeviceID=PCI\\VEN_10DE&DEV_2206\\4&2A8BF1E5&0&0008\r\r",
            {
                "AdapterRAM": "4293918720",
                "DriverVersion": "31.0.15.3623",
                "Name": "NVIDIA GeForce RTX 3080",
                "PNPDeviceID": "PCI\\VEN_10DE&DEV_2206\\4&2A8BF1E5&0&0008",
            },
        ),
        (
            "Name          : Intel(R) UHD Graphics 630\nDriverVersion : 27.20.100.8681\n"
            "AdapterRAM    : \nPNPDeviceID   : PCI\\VEN_8086&DEV_3E92",
            {
                "Name": "Intel(R) UHD Graphics 630",
                "DriverVersion": "27.20.100.8681",
                "AdapterRAM": "",
                "PNPDeviceID": "PCI\\VEN_8086&DEV_3E92",
            },
        ),
        ("Caption=A: B=C", {"Caption": "A: B=C"}),  # split at the first separator
        ("Caption : x=y: z", {"Caption": "x=y: z"}),
        ("no separator here\n=orphan\nName=a\nName=b", {"Name": "b"}),
        ("", {}),
        ("  \r\n \n", {}),
    ],
)
def test_kv(block, expected):
    result = common._kv(block)
    assert result == expected
    assert list(result) == list(expected)


def test_kv_refuses_what_is_not_text():
    with pytest.raises(TypeError):
        common._kv(None)
