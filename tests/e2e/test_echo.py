"""The API key prompt on a terminal: what is typed is not echoed, and the
echo is back afterwards however the prompt ends. Runs the binary on a
pseudo-terminal (Python's pty module).

Skipped under Wine: there the pseudo-terminal is not a Windows console.
Wine puts its own console emulation in between, which redraws the output
one character at a time wrapped in cursor-control sequences, so the text
the test reads is not what a Windows console would show."""
import fcntl
import os
import pty
import re
import select
import shlex
import signal
import subprocess
import termios
import time

import pytest

from conftest import UNDER_WINE, open_sealed, read_config, within, write_config

pytestmark = pytest.mark.skipif(UNDER_WINE, reason="under Wine a pseudo-terminal is no Windows console")

KEY = "TypedSecretKey0123"


class OnTerminal:
    """The program with a pseudo-terminal as its standard input, output and error."""

    def __init__(self, cwd, args=()):
        self.master, self.slave = pty.openpty()
        env = dict(os.environ)
        env.pop("TARNWICK_CIPHER_KEY", None)
        runner = shlex.split(os.environ.get("TARNWICK_RUNNER", ""))
        self.proc = subprocess.Popen(runner + [os.environ["TARNWICK_BIN"], *args], cwd=cwd, env=env,
                                     stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                     start_new_session=True)
        self.out = b""

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def _read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            try:
                self.out += os.read(self.master, 65536)
            except OSError:  # the program has ended and closed its side
                pass

    def wait_for(self, text, timeout=10.0, count=1):
        timeout = within(timeout)
        deadline = time.monotonic() + timeout
        while self.out.count(text.encode()) < count:
            left = deadline - time.monotonic()
            assert left > 0, f"no {text!r} within {timeout}s; output:\n{self.out!r}"
            self._read(min(left, 0.2))

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self, timeout=15.0):
        code = self.proc.wait(within(timeout))
        self._read(0.2)
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


@pytest.mark.parametrize("ending", ["typed key", "end of input", "stop signal"])
def test_the_key_is_not_echoed_and_the_echo_comes_back(workdir, ending):
    write_config(workdir, url="https://old.example/", key="old-key", profile="1", wsjtx=2333)
    program = OnTerminal(workdir)
    try:
        program.wait_for("Enter command (S,R or Q):")
        assert program.echo_on()
        program.type("S\n")
        program.wait_for("Cloudlog URL  (current value=https://old.example/):")
        program.type("https://echoed.example/\n")
        program.wait_for("Cloud log API key:")
        assert not program.echo_on()
        if ending == "typed key":
            program.type(KEY + "\n")
            for prompt in ("Station profile ID", "WSJTX port", "JS8CALL port", "VARAC port"):
                program.wait_for(prompt)
                program.type("\n")
            program.wait_for("Enter command (S,R or Q):", count=2)
            program.type("Q\n")
        elif ending == "end of input":
            program.type("\x04")  # Ctrl+D at the start of a line
        else:
            program.proc.send_signal(signal.SIGTERM)
        assert program.finish() == 0
        assert program.echo_on()
        # The answers before the key were echoed; the key was not.
        assert b"https://echoed.example/\r\n" in program.out
        assert KEY.encode() not in program.out
        if ending == "typed key":
            # The line the hidden Enter did not show is ended for it.
            assert re.search(rb"Cloud log API key:\r\n(\d\d:\d\d:\d\d [^\r\n]*\r\n)?"
                             rb"Station profile ID", program.out)
            assert open_sealed(read_config(workdir)["Cloudlog_api_key"]) == KEY
    finally:
        program.close()


def test_the_echo_is_off_again_when_the_shell_restores_it_after_continuing(workdir):
    """A shell may put its own settings back only after it has sent SIGCONT,
    so the echo is on again after the program has continued: the prompt
    still turns it off before the key is typed."""
    write_config(workdir, url="https://old.example/", key="old-key", profile="1", wsjtx=2333)
    program = OnTerminal(workdir)
    try:
        program.wait_for("Enter command (S,R or Q):")
        program.type("S\n")
        program.wait_for("Cloudlog URL  (current value=https://old.example/):")
        program.type("\n")
        program.wait_for("Cloud log API key:")
        assert not program.echo_on()
        program.proc.send_signal(signal.SIGSTOP)
        program.proc.send_signal(signal.SIGCONT)
        time.sleep(0.5)  # the program has continued and handled SIGCONT
        settings = termios.tcgetattr(program.slave)
        settings[3] |= termios.ECHO
        termios.tcsetattr(program.slave, termios.TCSANOW, settings)
        deadline = time.monotonic() + within(10)
        while program.echo_on():
            assert time.monotonic() < deadline, "the echo stayed on"
            time.sleep(0.05)
        resumed_at = len(program.out)
        program.type(KEY + "\n")
        program.wait_for("Station profile ID")
        program.proc.send_signal(signal.SIGTERM)
        assert program.finish() == 0
        assert KEY.encode() not in program.out[resumed_at:]
    finally:
        program.close()


def test_the_echo_is_off_again_after_ctrl_z_and_fg(workdir):
    """Ctrl+Z at the key prompt under a shell with job control, then fg: the
    shell has put its own settings back, echo on; the key typed next is still
    not shown."""
    write_config(workdir, url="https://old.example/", key="old-key", profile="1", wsjtx=2333)
    master, slave = pty.openpty()
    runner = shlex.split(os.environ.get("TARNWICK_RUNNER", ""))
    env = dict(os.environ, PS1="shell> ", TERM="dumb")
    env.pop("TARNWICK_CIPHER_KEY", None)
    # The pseudo-terminal is the shell's controlling terminal, so Ctrl+Z and
    # fg work as they do for an operator.
    shell = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], cwd=workdir, env=env,
                             stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                             preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    program = OnTerminal.__new__(OnTerminal)
    program.master, program.slave, program.proc, program.out = master, slave, shell, b""
    try:
        program.wait_for("shell> ")
        command = shlex.join(runner + [os.environ["TARNWICK_BIN"]])
        program.type(command + "\n")
        program.wait_for("Enter command (S,R or Q):")
        program.type("S\n")
        program.wait_for("Cloudlog URL  (current value=https://old.example/):")
        program.type("https://echoed.example/\n")
        program.wait_for("Cloud log API key:")
        assert not program.echo_on()
        program.type("\x1a")  # Ctrl+Z
        program.wait_for("shell> ", count=2)
        program.type("fg\n")
        # The shell names the job it continues, once its own settings are back.
        program.wait_for("fg\r\n" + command + "\r\n")
        deadline = time.monotonic() + within(10)
        while program.echo_on():
            assert time.monotonic() < deadline, "the echo stayed on after fg"
            time.sleep(0.05)
        resumed_at = len(program.out)
        program.type(KEY + "\n")
        for prompt in ("Station profile ID", "WSJTX port", "JS8CALL port", "VARAC port"):
            program.wait_for(prompt)
            program.type("\n")
        program.wait_for("Enter command (S,R or Q):", count=2)
        assert program.echo_on()
        program.type("Q\n")
        program.wait_for("shell> ", count=3)
        program.type("exit\n")
        assert shell.wait(15) == 0
        assert KEY.encode() not in program.out[resumed_at:]
        assert open_sealed(read_config(workdir)["Cloudlog_api_key"]) == KEY
    finally:
        program.close()
