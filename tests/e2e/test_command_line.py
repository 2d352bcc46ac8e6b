"""The command line's own answers (--help, --version) and an unattended run
that can start no listener: one line that says why, and status 78, so that a
service manager shows the service failed instead of running it idle."""
import os
import pathlib
import re
import shlex
import shutil
import socket
import subprocess
import tempfile

import pytest
from conftest import UNDER_WINE, free_udp_port, within, write_config

ROOT = pathlib.Path(__file__).resolve().parents[2]
VERSION = re.search(r"project\(tarnwick VERSION ([0-9.]+)",
                    (ROOT / "CMakeLists.txt").read_text()).group(1)
CONFIGURATION_ERROR = 78


def usage_ok(out):
    return (out.startswith("Usage: tarnwick") and "run" in out and "log" in out
            and all(name in out for name in ("tarnwick.ini", "Tarnwick.log", "Tarnwick-unsent.adi"))
            and all(f"\n  {command} " in out for command in ("S", "R", "Q")))


@pytest.mark.parametrize("args,want", [
    (["--version"], "version"),
    (["run", "log", "--version"], "version"),
    (["--version", "--help"], "version"),
    (["--help"], "usage"),
    (["run", "--help"], "usage"),
    (["log", "--help", "run", "--version"], "usage"),
])
def test_help_and_version_answer_alone_and_end(start, workdir, args, want):
    # A configuration that would start a listener, and input from a pipe that
    # stays open: neither may keep the program.
    write_config(workdir, url="http://127.0.0.1:9/", key="k", profile="1", wsjtx=free_udp_port())
    program = start(*args)
    assert program.wait() == 0
    out = program.out.replace("\r\n", "\n")
    if want == "version":
        assert out == f"tarnwick {VERSION}\n"
    else:
        assert usage_ok(out), out
    assert "Networking initialized" not in out
    if not UNDER_WINE:  # Wine writes notes of its own there
        assert program.err == ""
    assert not (workdir / "Tarnwick.log").exists()


USAGE_ERROR = 64


@pytest.mark.parametrize("args,code,stdout,stderr", [
    (["-h"], 0, r"Usage: tarnwick \[run\] \[log\]\n.*", ""),
    (["-v"], 0, rf"tarnwick {re.escape(VERSION)}\n", ""),
    (["rn", "log"], USAGE_ERROR, "", 'tarnwick: unknown word "rn"; try tarnwick --help\n'),
    (["run", "--verbose"], USAGE_ERROR, "",
     'tarnwick: unknown word "--verbose"; try tarnwick --help\n'),
    (["help"], USAGE_ERROR, "", 'tarnwick: unknown word "help"; try tarnwick --help\n'),
    # Understood in any case: a run that finds no settings, as a service.
    (["RUN", "Log"], CONFIGURATION_ERROR,
     r".*No listener started: no configuration file \(use S to create it\) ?\n", ""),
    (["log"], 0, r'.*Nothing started: no "run" among the words \(tarnwick run log starts the '
     r"listeners\) ?\n", ""),
    ([], 0, r".*Welcome to Tarnwick\n.*", ""),  # the menu: the end of input acts as Q
], ids=["-h", "-v", "typo", "unknown option", "help without dashes", "RUN Log", "log alone",
        "no words"])
def test_every_command_line_ends_with_its_status_and_line(workdir, args, code, stdout, stderr):
    runner = shlex.split(os.environ.get("TARNWICK_RUNNER", ""))
    done = subprocess.run(runner + [os.environ["TARNWICK_BIN"], *args], cwd=workdir,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=within(10))
    out = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    err = done.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
    assert done.returncode == code, out + err
    assert re.fullmatch(stdout, out, re.DOTALL), out
    if UNDER_WINE:  # Wine writes notes of its own on standard error
        assert stderr in err, err
    else:
        assert err == stderr


def run_unattended(cwd, *args, user=None):
    """The binary run as a service would run it: stdin from /dev/null."""
    runner = shlex.split(os.environ.get("TARNWICK_RUNNER", ""))
    if user is not None:
        runner = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + runner
    done = subprocess.run(runner + [os.environ["TARNWICK_BIN"], "run", *args], cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=within(30))
    return done.returncode, done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


def assert_one_cause(code, out, cause):
    assert code == CONFIGURATION_ERROR, out
    # Besides the start-up lines, the one that says why, and nothing else.
    rest = re.sub(r"Logging to file:Tarnwick\.log\n?", "", out)
    lines = [line for line in rest.splitlines()
             if line and not line.endswith("Networking initialized ")]
    assert len(lines) == 1, out
    assert re.fullmatch(r"\d\d:\d\d:\d\d No listener started: " + cause + r" ?", lines[0]), out


@pytest.mark.parametrize("setup,cause", [
    ("missing", r"no configuration file \(use S to create it\)"),
    ("directory", r"tarnwick\.ini cannot be read: .+"),
    ("no key", r"the API key is empty \(use S to set it\)"),
    ("no client", r"every port is 0 \(use S to set one\)"),
    ("not multicast", r'WSJTX_multicast "192\.0\.2\.7" in tarnwick\.ini is not a multicast group '
                      r"address \(224\.0\.0\.0 to 239\.255\.255\.255; leave it empty for none\)"),
    ("port in use", r"no port can be bound \(UDP port \d+: .+\)"),
])
def test_a_service_that_cannot_start_says_why_once_and_ends_78(workdir, setup, cause):
    holder = None
    if setup == "directory":
        (workdir / "tarnwick.ini").mkdir()
    elif setup == "no key":
        write_config(workdir, url="http://127.0.0.1:9/", key="", wsjtx=2237)
    elif setup == "no client":
        write_config(workdir, url="http://127.0.0.1:9/", key="k")
    elif setup == "not multicast":
        text = write_config(workdir, url="http://127.0.0.1:9/", key="k", wsjtx=free_udp_port())
        (workdir / "tarnwick.ini").write_text(text + "WSJTX_multicast = 192.0.2.7\n")
    elif setup == "port in use":
        port = free_udp_port()
        holder = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        holder.bind(("::", port))
        write_config(workdir, url="http://127.0.0.1:9/", key="k", wsjtx=port)
    try:
        code, out = run_unattended(workdir, "log")
    finally:
        if holder is not None:
            holder.close()
    assert_one_cause(code, out, cause)
    if setup == "directory" and not UNDER_WINE:
        assert "cannot be read: Is a directory" in out
    # The log file, asked for, says it too.
    assert "No listener started:" in (workdir / "Tarnwick.log").read_text()


@pytest.mark.skipif(UNDER_WINE, reason="Wine keeps no owners or modes on files")
def test_an_unreadable_configuration_is_named_with_its_reason():
    # A file only its owner may read, read by another user: as after a
    # "sudo tarnwick" that left tarnwick.ini owned by root. Root reads any
    # file, so root runs the binary as nobody; anyone else takes mode 000.
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-unreadable-"))
    try:
        workdir.chmod(0o755)
        config = workdir / "tarnwick.ini"
        write_config(workdir, url="http://127.0.0.1:9/", key="k", wsjtx=free_udp_port())
        if os.geteuid() == 0:
            config.chmod(0o600)
            code, out = run_unattended(workdir, user=65534)
        else:
            config.chmod(0o000)
            code, out = run_unattended(workdir)
    finally:
        shutil.rmtree(workdir)
    assert_one_cause(code, out, r"tarnwick\.ini cannot be read: Permission denied "
                                r"\(check its owner and permissions\)")
    assert "open tarnwick.ini" not in out


@pytest.mark.skipif(UNDER_WINE, reason="a POSIX pseudo-terminal stands in for the console")
def test_with_a_terminal_the_run_waits_for_enter(workdir):
    # Someone at a terminal can read the line and fix the settings: the
    # program waits for them as before.
    import pty
    leader, follower = pty.openpty()
    try:
        program = subprocess.Popen(shlex.split(os.environ.get("TARNWICK_RUNNER", "")) +
                                   [os.environ["TARNWICK_BIN"], "run"], cwd=workdir,
                                   stdin=follower, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        os.close(follower)
        out = b""
        while b"Press ENTER to exit" not in out:
            chunk = program.stdout.read1(4096)
            assert chunk, out
            out += chunk
        os.write(leader, b"\n")
        assert program.wait(timeout=15) == 0
        assert b"No listener started: no configuration file" in out
    finally:
        os.close(leader)
