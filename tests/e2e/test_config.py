"""The configuration dialogue (S) and tarnwick.ini, through the real binary.

Keys are sealed and opened on the test's side with Python's own AES-GCM
(conftest.seal / open_sealed), so every test also checks that the program's
file format is plain AES-256-GCM.
"""
import os
import re
import stat

import pytest

from conftest import (DEFAULT_CIPHER_KEY, TIME_RE, UNDER_WINE, free_udp_port, open_sealed,
                      read_config, write_config)

PROMPT = "\nEnter command (S,R or Q):"
INTRO = (
    "Enter new values or leave blank to keep current value\n"
    "API key is from Cloudlog account\n"
    "Station profile id - This can be found when editing a station profile its a number and "
    "displayed in the URL string.\n"
    "Leave port number as 0 to not enable that listener\n"
    "\n"
)
OTHER_KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
KEY = "Cloudlog_api_key"
NOT_OPENED = "Cannot open the API key in tarnwick.ini: "
KEEP = [""] * 6


def prompts(url, profile, wsjtx, js8call, varac):
    return (f"Cloudlog URL  (current value={url}):"
            "Cloud log API key:"
            f"Station profile ID  (current value={profile}):"
            f"WSJTX port (current value={wsjtx}):"
            f"JS8CALL port (current value={js8call}):"
            f"VARAC port (current value={varac}):")


# The lines of the station list and the check (tests/e2e/test_stations.py
# covers them); the tests here drop them before comparing.
STATION_LINES = TIME_RE + r" (Station profiles not listed|Cloudlog check): [^\n]*\n"


def without_station_lines(text):
    return re.sub(STATION_LINES, "", text)


def dialogue(start, answers, env=None):
    """Runs S with the answers, then Q when all six were given, then the end
    of input; returns the ended program."""
    program = start(env=env)
    program.send("S", *answers)
    if len(answers) == 6:
        program.send("Q")
    program.close_stdin()
    assert program.wait() == 0, program.err
    return program


def config_text(workdir):
    return (workdir / "tarnwick.ini").read_text()


def assert_owner_only(workdir):
    """The file is readable by its owner only: mode 0600. Wine shows mode bits
    of its own making, not the access list that does this on Windows (the
    unit tests check that list on Windows itself)."""
    if not UNDER_WINE:
        assert stat.S_IMODE(os.stat(workdir / "tarnwick.ini").st_mode) == 0o600


def test_dialogue_texts_byte_for_byte(start, workdir):
    write_config(workdir, url="https://log.example/", key="k", profile="3",
                 wsjtx=2237, varac=2238, js8call=2239)
    program = dialogue(start, KEEP)
    pieces = program.out.split(PROMPT)
    assert len(pieces) == 3
    # Nothing answers at log.example: one line after the key says the list
    # could not be had, one after the last answer gives the check.
    assert re.fullmatch(
        re.escape(INTRO + "Cloudlog URL  (current value=https://log.example/):Cloud log API key:")
        + TIME_RE + r" Station profiles not listed: [^\n]+\n"
        + re.escape("Station profile ID  (current value=3):WSJTX port (current value=2237):"
                    "JS8CALL port (current value=2239):VARAC port (current value=2238):")
        + TIME_RE + r" Cloudlog check: [^\n]+\n", pieces[1]), pieces[1]
    assert without_station_lines(pieces[1]) == INTRO + prompts("https://log.example/", "3", 2237,
                                                                2239, 2238)
    assert pieces[2] == ""


def test_empty_answers_keep_every_setting_and_reseal_the_key(start, workdir):
    write_config(workdir, url="https://log.example/", key="api-key-123", profile="3",
                 wsjtx=2237, varac=2238, js8call=2239)
    os.chmod(workdir / "tarnwick.ini", 0o644)
    before = read_config(workdir)
    dialogue(start, KEEP)
    after = read_config(workdir)
    assert config_text(workdir) == (
        f"Cloudlog_api_key ={after[KEY]}\nCloudlog_url =https://log.example/\n"
        "Station_profile_id =3\nWSJTX_port =2237\nVARAC_port =2238\nJS8CALL_port =2239\n")
    assert after[KEY] != before[KEY]
    assert open_sealed(after[KEY]) == "api-key-123"
    assert_owner_only(workdir)


NOT_A_PORT = "is not a whole number from 0 to 65535, it stays"


@pytest.mark.parametrize("answers, want_key, want, kept", [
    # URL, key, profile id, WSJTX, JS8CALL, VARAC: blanks around any answer are dropped.
    ([" https://new.example/ ", "\tnew-key ", " 42\t", "2333 ", " 2442", "\t2555\t"], "new-key",
     {"Cloudlog_url": "https://new.example/", "Station_profile_id": "42", "WSJTX_port": "2333",
      "JS8CALL_port": "2442", "VARAC_port": "2555"}, []),
    # A port answer that is no port keeps the current port, and one line says so.
    (["https://x/?a=b c", "", "", "-1", "70000", "abc"], "old-key",
     {"Cloudlog_url": "https://x/?a=b c", "Station_profile_id": "1", "WSJTX_port": "1",
      "JS8CALL_port": "3", "VARAC_port": "2"},
     ['WSJTX port not changed: "-1" ' + NOT_A_PORT + " 1",
      'JS8CALL port not changed: "70000" ' + NOT_A_PORT + " 3",
      'VARAC port not changed: "abc" ' + NOT_A_PORT + " 2"]),
    (["", "", "", "65535", "0", "+5"], "old-key",
     {"Cloudlog_url": "https://old/", "Station_profile_id": "1", "WSJTX_port": "65535",
      "JS8CALL_port": "0", "VARAC_port": "2"}, ['VARAC port not changed: "+5" ' + NOT_A_PORT + " 2"]),
    # Blanks alone are an empty answer: everything is kept.
    (["  ", " ", "\t", " ", "  ", "\t "], "old-key",
     {"Cloudlog_url": "https://old/", "Station_profile_id": "1", "WSJTX_port": "1",
      "JS8CALL_port": "3", "VARAC_port": "2"}, []),
])
def test_answers_are_taken_without_their_blanks(start, workdir, answers, want_key, want, kept):
    write_config(workdir, url="https://old/", key="old-key", profile="1",
                 wsjtx=1, varac=2, js8call=3)
    program = dialogue(start, answers)
    after = read_config(workdir)
    assert open_sealed(after.pop(KEY)) == want_key
    assert after == want
    # Piped answers are not echoed, so each line follows its prompt.
    assert re.findall(TIME_RE + " (.*" + NOT_A_PORT + ".*)\n", program.out.split(PROMPT)[1]) == kept
    log = (workdir / "Tarnwick.log").read_text()
    assert [line for line in log.splitlines() if NOT_A_PORT in line] == kept


def test_without_a_file_the_answers_create_it(start, workdir):
    program = dialogue(start, ["https://log.example/", "api-key", "3", "2237", "", ""])
    dialogue_out = without_station_lines(program.out.split(PROMPT)[1])
    assert re.fullmatch(TIME_RE + r" open tarnwick\.ini: No such file or directory \n"
                        + re.escape(INTRO + prompts("", "", 0, 0, 0)), dialogue_out), dialogue_out
    after = read_config(workdir)
    assert open_sealed(after.pop(KEY)) == "api-key"
    assert after == {"Cloudlog_url": "https://log.example/", "Station_profile_id": "3",
                     "WSJTX_port": "2237", "VARAC_port": "0", "JS8CALL_port": "0"}
    assert_owner_only(workdir)


def test_key_sealed_under_another_cipher_key(start, workdir):
    write_config(workdir, url="https://log.example/", key="their-key", wsjtx=5,
                 cipher_key=OTHER_KEY)
    original = read_config(workdir)

    # Without the cipher key it cannot be opened; an empty answer keeps the
    # sealed text byte for byte, so nothing is lost.
    program = dialogue(start, KEEP)
    assert re.search(TIME_RE + " " + re.escape(NOT_OPENED) + "the sealed text fails verification",
                     program.out)
    assert read_config(workdir) == original

    # With it, the key opens and is resealed under that cipher key.
    program = dialogue(start, KEEP, env={"TARNWICK_CIPHER_KEY": OTHER_KEY})
    assert NOT_OPENED not in program.out
    resealed = read_config(workdir)
    assert resealed[KEY] != original[KEY]
    assert open_sealed(resealed[KEY], OTHER_KEY) == "their-key"
    assert {**resealed, KEY: ""} == {**original, KEY: ""}

    # Without it again, a typed key replaces the one that cannot be opened.
    program = dialogue(start, ["", "mine", "", "", "", ""])
    assert NOT_OPENED in program.out
    assert open_sealed(read_config(workdir)[KEY], DEFAULT_CIPHER_KEY) == "mine"


@pytest.mark.parametrize("bad_key", ["abc", OTHER_KEY + "0"])
def test_bad_cipher_key_setting_leaves_the_file_alone(start, workdir, bad_key):
    before = write_config(workdir, url="https://log.example/", key="api-key", wsjtx=5)
    program = dialogue(start, ["https://new/", "new-key", "", "", "", ""],
                       env={"TARNWICK_CIPHER_KEY": bad_key})
    why = "the cipher key is not 64 hexadecimal digits (check TARNWICK_CIPHER_KEY)"
    assert NOT_OPENED + why in program.out
    assert "Cannot save tarnwick.ini: seal the API key: " + why in program.out
    assert config_text(workdir) == before
    assert sorted(os.listdir(workdir)) == ["Tarnwick.log", "tarnwick.ini"]


def test_end_of_input_mid_dialogue_still_saves(start, workdir):
    write_config(workdir, url="https://old/", key="api-key", wsjtx=2237)
    program = dialogue(start, ["https://new/"])
    out = program.out
    assert out.count(PROMPT) == 2  # the command loop then ends as at Q
    assert without_station_lines(out.split(PROMPT)[1]) == INTRO + prompts("https://old/", "", 2237,
                                                                          0, 0)
    after = read_config(workdir)
    assert after["Cloudlog_url"] == "https://new/"
    assert after["WSJTX_port"] == "2237"
    assert open_sealed(after[KEY]) == "api-key"


# Lines as people write them by hand, after the six that S writes (WSJTX_port
# =0 among them): each that is understood starts the listener on its port.
@pytest.mark.parametrize("lines", [
    "WSJTX_port={port}",
    "WSJTX_port ={port} ; shack PC",
    "wsjtx_port ={port}",
    "; WSJTX_port =1 is a comment\n# so is this\n\n  WSJTX_port = {port}",
], ids=["no blank", "a comment after it", "lower case", "comment lines"])
def test_hand_written_lines_start_the_listener(start, workdir, cloudlog, lines):
    port = free_udp_port()
    write_config(workdir, url=cloudlog.url, key="k", profile="1")
    with open(workdir / "tarnwick.ini", "a") as f:
        f.write(lines.format(port=port) + "\n")
    program = start("run", "log")
    program.wait_for(r"\*\*\*\*\* Begin listener on port: %d\n" % port)
    program.send("")
    assert program.wait() == 0
    assert "not understood" not in program.out


def test_a_port_line_not_understood_is_named_with_the_listener_it_leaves_off(start, workdir,
                                                                            cloudlog):
    port = free_udp_port()
    write_config(workdir, url=cloudlog.url, key="k", profile="1")
    with open(workdir / "tarnwick.ini", "a") as f:
        f.write("WSJTX_port =2237x\n")
    program = start("run", "log")
    program.close_stdin()
    assert program.wait() == 78  # a service that can start nothing
    named = "tarnwick.ini line 7 not understood, ignored: WSJTX_port =2237x"
    off = "WSJTX is off: its port in tarnwick.ini line 7 was not understood"
    assert re.search(TIME_RE + " " + re.escape(named) + "\n", program.out), program.out
    assert re.search(TIME_RE + re.escape(" No listener started: every port is 0 (use S to set one); "
                                         + off) + "\n", program.out), program.out

    # With another listener on, the settings check names it.
    with open(workdir / "tarnwick.ini", "a") as f:
        f.write(f"JS8CALL_port ={port}\n")
    program = start("run", "log")
    program.wait_for(r"Cloudlog check: [^\n]*; " + re.escape(off) + "\n")
    assert named in program.out
    program.send("")
    assert program.wait() == 0


def test_s_keeps_comments_and_lines_it_does_not_write(start, workdir):
    write_config(workdir, url="https://old/", key="api-key", wsjtx=2237)
    text = config_text(workdir)
    (workdir / "tarnwick.ini").write_text("; my shack\n" + text.replace(
        "WSJTX_port =2237\n", "wsjtx_port=2237 ; shack PC\n# WSJT-X above\n") + "Later =x\n")
    dialogue(start, ["https://new/", "", "", "", "", ""])
    lines = config_text(workdir).splitlines()
    assert lines[0] == "; my shack"
    assert lines[2] == "Cloudlog_url =https://new/"
    assert lines[4:7] == ["WSJTX_port =2237", "# WSJT-X above", "VARAC_port =0"]
    assert lines[-1] == "Later =x" and len(lines) == 9


def test_a_url_without_a_scheme_gets_https_and_every_port_0_is_named(start, workdir, cloudlog):
    host = cloudlog.url[len("http://"):]  # "127.0.0.1:<port>/", a logbook that speaks http
    program = dialogue(start, [host, "k", "1", "", "", ""])
    assert read_config(workdir)["Cloudlog_url"] == "https://" + host
    assert f"Cloudlog URL without http:// or https://: https:// added, giving https://{host}\n" \
        in program.out
    assert re.search(TIME_RE + r" Cloudlog check: [^\n]*; a logbook on the home network often "
                     r"needs http:// \(use S to type it\); every client is off: each port is 0, so "
                     r"nothing will be forwarded \(use S to set one\)\n", program.out), program.out

    # Typed with its scheme, nothing is added and the check reaches the logbook.
    program = dialogue(start, [cloudlog.url, "", "", "2237", "", ""])
    assert read_config(workdir)["Cloudlog_url"] == cloudlog.url
    assert "added" not in program.out and "every client is off" not in program.out


def test_a_hand_written_url_without_a_scheme_is_named(start, workdir):
    write_config(workdir, url="log.example.org", key="k", profile="1", wsjtx=free_udp_port())
    program = start("run", "log")
    program.wait_for(TIME_RE + r" Cloudlog check: the Cloudlog URL must start with https:// or "
                     r"http://\n")
    program.send("")
    assert program.wait() == 0
