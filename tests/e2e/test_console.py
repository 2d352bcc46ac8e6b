"""The entry point: banner, menu, command line and the end of the process."""
import re

import pytest

from conftest import STOP_SIGNAL, TIME_RE, open_sealed, read_config

BANNER = (
    "Welcome to Tarnwick\n"
    "   by the Vornhald Group\n"
    "           v1.1\n"
    "\n"
    " Enter one of the following commands:\n"
    "    S  for Set or update configuration\n"
    "    R  to start listening for UDP packets.\n"
    "    Q  to Quite and close program\n"
    "\n"
    " To run this program without prompt add these command line options:\n"
    "    run  - to start listening for UDP packets per configuration settings\n"
    "    log  - to log activity. Omit for no logging.\n"
    "    Example: tarnwick.exe run log\n"
    "\n"
)
PROMPT = "\nEnter command (S,R or Q):"
PRESS_ENTER = "\n\nPress ENTER to exit\n\n"


def test_interactive_banner_then_quit(start, workdir):
    program = start()
    program.send("Q")
    assert program.wait() == 0
    out = program.out_bytes.decode()
    first, rest = out.split("\n", 1)
    assert re.fullmatch(TIME_RE + " Networking initialized ", first)
    assert rest == BANNER + "Logging to file:Tarnwick.log" + PROMPT
    assert (workdir / "Tarnwick.log").read_text() == ""
    assert program.err == ""


@pytest.mark.parametrize("line", ["q", "Q ", " Q", "QQ", "", "X", "r"])
def test_unrecognised_lines_prompt_again(start, line):
    program = start()
    program.send(line, "Q")
    assert program.wait() == 0
    assert program.out.count(PROMPT) == 2


def test_crlf_line_ends_read_as_line_ends(start, workdir):
    # As typed on a Windows console or piped from a Windows file: the CR is
    # dropped, so the commands are recognised and no answer keeps a CR.
    program = start()
    program.proc.stdin.write(b"S\r\nhttps://log.example/\r\nkey\r\n3\r\n2237\r\n\r\n\r\nQ\r\n")
    program.close_stdin()
    assert program.wait() == 0
    assert program.out.count(PROMPT) == 2
    settings = read_config(workdir)
    assert open_sealed(settings.pop("Cloudlog_api_key")) == "key"
    assert settings == {"Cloudlog_url": "https://log.example/", "Station_profile_id": "3",
                        "WSJTX_port": "2237", "VARAC_port": "0", "JS8CALL_port": "0"}


def test_end_of_input_acts_as_quit(start):
    program = start()
    program.close_stdin()
    assert program.wait() == 0
    assert program.out.count(PROMPT) == 1


@pytest.mark.parametrize("args", [["log"], ["LOG"]])
def test_unattended_waits_for_one_line(start, workdir, args):
    program = start(*args)
    program.wait_for("Press ENTER")
    program.send("")
    assert program.wait() == 0
    out = program.out
    assert "Welcome" not in out
    # Unattended, the line is ended: a journal shows the next one apart.
    assert re.fullmatch(TIME_RE + " Networking initialized \nLogging to file:Tarnwick.log\n"
                        + PRESS_ENTER, out)
    assert (workdir / "Tarnwick.log").exists()


def test_a_run_keeps_running_after_end_of_input(run_log, cloudlog):
    program, _ = run_log(cloudlog.url)
    program.close_stdin()
    with pytest.raises(Exception):
        program.wait(timeout=1.5)
    program.proc.send_signal(STOP_SIGNAL)
    assert program.wait() == 0


@pytest.mark.parametrize("args", [[], ["log"]])
def test_unwritable_log_ends_with_status_one(start, workdir, args):
    (workdir / "Tarnwick.log").mkdir()
    program = start(*args)
    program.close_stdin()
    assert program.wait() == 1
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+\n", program.err)
    assert "Logging to file" not in program.out
