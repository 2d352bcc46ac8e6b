"""Text from outside (datagrams, server answers) reaches the console and
Tarnwick.log escaped, and the record reaches Cloudlog unchanged."""
import json
import re

from conftest import free_udp_port, record, send_udp, uploaded, write_config

# ESC[2J clears a terminal; CR LF and a time would start a false log line;
# U+009B is the one-character CSI. "ß" (C3 9F) ends in a byte that would be a
# C1 control if the text were read byte by byte.
HOSTILE = "\x1b[2J\r\n12:00:00 forged line, Stra\u00dfe \u009b31m"
SHOWN = "\\x1b[2J\\x0d\\x0a12:00:00 forged line, Stra\u00dfe \\xc2\\x9b31m"


def test_control_characters_are_escaped_in_lines_not_in_the_upload(run_log, workdir, cloudlog):
    reason = "bad \x1b]0;owned\x07 \u0085station"
    cloudlog.answer = lambda request: (400, json.dumps({"status": "failed", "reason": reason}))
    program, ports = run_log(cloudlog.url, key="secret-key", profile="7")
    port = ports["wsjtx"]

    send_udp(port, record("QQ1QQ", HOSTILE).encode())
    cloudlog.wait_for_requests(1)
    refused = "Cloudlog refused the record: HTTP 400: bad \\x1b]0;owned\\x07 \\xc2\\x85station"
    program.wait_for(re.escape(refused))
    program.send("")
    assert program.wait() == 0

    assert uploaded(cloudlog) == [record("QQ1QQ", HOSTILE)]
    sending = "Sending to CloundLog: " + record("QQ1QQ", HOSTILE).replace(HOSTILE, SHOWN)
    log = (workdir / "Tarnwick.log").read_bytes()
    for shown in (program.out_bytes, log):
        assert (sending + "\n").encode() in shown
        assert (refused + "\n").encode() in shown
        # Nothing from outside put a control character on the screen or in the file.
        assert not re.search(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", shown)
    assert b"forged" not in b"".join(line for line in log.splitlines() if line.startswith(b"12:"))


def test_a_password_in_the_url_is_never_shown(start, workdir, cloudlog):
    # The blank makes the URL unusable, so the error line quotes it.
    url = cloudlog.url.replace("http://", "http://op:s3cret-pass@") + "cloud log/"
    write_config(workdir, url=url, key="secret-key", profile="7", wsjtx=free_udp_port())
    program = start()
    program.send("TW", "S", "", "", "", "", "", "", "Q")
    assert program.wait() == 0
    shown = url.replace("s3cret-pass", "***")
    assert f"Cloudlog URL  (current value={shown}):" in program.out
    assert f'Error creating request: parse "{shown}index.php/api/qso"' in program.out
    assert "s3cret-pass" not in program.out
    assert "s3cret-pass" not in (workdir / "Tarnwick.log").read_text()
    assert "s3cret-pass" in (workdir / "tarnwick.ini").read_text()  # kept as it was typed


def test_a_url_with_a_query_gets_the_api_path_in_its_path(start, workdir, cloudlog):
    write_config(workdir, url=cloudlog.url + "?lang=en#top", key="secret-key", profile="7",
                 wsjtx=free_udp_port())
    program = start()
    program.send("TW", "Q")
    assert program.wait() == 0
    [request] = cloudlog.wait_for_requests(1)
    assert request.path == "/index.php/api/qso?lang=en"
