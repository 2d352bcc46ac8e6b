"""Unsent records reach the logbook by themselves once Cloudlog answers."""
import json
import re
import signal
import time

import pytest

from conftest import (CREATED, CloudlogServer, UNSENT, free_tcp_port, free_udp_port, record,
                      send_udp, unsent_records, uploaded, write_config)

HEADER = "Records kept by hand.\n<adif_ver:5>3.1.4 <EOH>\n"
DUPLICATE = json.dumps({"status": "created", "type": "adif", "string": "", "imported_count": 0,
                        "messages": ["Date/Time: 2025-04-17 Callsign: X Band: 20m  Duplicate<br>"]})


# Cloudlog's answer to a NAME longer than its column: CodeIgniter's error
# page, PHP's deprecation notices first, then the uncaught exception.
PHP_DEPRECATION = """<div style="border:1px solid #990000;padding-left:20px;margin:0 0 10px 0;">

<h4>A PHP Error was encountered</h4>

<p>Severity: 8192</p>
<p>Message:  Creation of dynamic property CI_URI::$config is deprecated</p>
<p>Filename: core/URI.php</p>
<p>Line Number: 101</p>


	<p>Backtrace:</p>
			<p style="margin-left:10px">
			File: /var/www/html/index.php<br />
			Line: 315<br />
			Function: require_once			</p>
</div>"""
PHP_EXCEPTION = """<div style="border:1px solid #990000;padding-left:20px;margin:0 0 10px 0;">

<h4>An uncaught Exception was encountered</h4>

<p>Type: mysqli_sql_exception</p>
<p>Message: Data too long for column 'COL_NAME' at row 1</p>
<p>Filename: /var/www/html/system/database/drivers/mysqli/mysqli_driver.php</p>
<p>Line Number: 307</p>


	<p>Backtrace:</p>
</div>"""
CLOUDLOG_DATA_TOO_LONG = (500, PHP_DEPRECATION * 3 + PHP_EXCEPTION,
                          "HTTP 500: mysqli_sql_exception: Data too long for column 'COL_NAME' "
                          "at row 1")
WAVELOG_DATA_TOO_LONG = (500, "", "HTTP 500: empty answer")


def write_unsent(workdir, records, header=HEADER):
    (workdir / UNSENT).write_text(header + "".join(r + "\n" for r in records))


def run(run_log, url, **ports):
    program, _ = run_log(url, **ports)
    return program


def test_records_kept_while_the_server_was_down_arrive_once_it_is_back(run_log, workdir):
    http_port = free_tcp_port()
    port = free_udp_port()
    program = run(run_log, f"http://127.0.0.1:{http_port}/", wsjtx=port)
    down = [record(f"DN{i}ZZ") for i in range(3)]
    for text in down:
        send_udp(port, text)
    program.wait_for("Saved unsent record to:", count=3)
    program.send("")
    assert program.wait() == 0
    assert unsent_records(workdir) == down

    server = CloudlogServer(port=http_port)
    try:
        program = run(run_log, server.url, wsjtx=port)
        program.wait_for("Resend pass: tried 3, delivered 3, refused 0, left 0")
        send_udp(port, record("UP1ZZ"))
        server.wait_for_requests(4)
        program.send("")
        assert program.wait() == 0
        assert uploaded(server) == down + [record("UP1ZZ")]
    finally:
        server.close()
    assert not (workdir / UNSENT).exists()
    assert "Resending unsent records: Tarnwick-unsent.adi" in program.out


def test_duplicate_answer_removes_the_record(run_log, workdir, cloudlog):
    write_unsent(workdir, [record("ZZ1ZZ"), record("ZZ2ZZ")])
    cloudlog.answer = lambda request: (201, DUPLICATE if b"ZZ1ZZ" in request.body else CREATED)
    program = run(run_log, cloudlog.url)
    program.wait_for("Resend pass: tried 2, delivered 2")
    assert "Cloudlog already has the record:" in program.out
    assert not (workdir / UNSENT).exists()


def test_401_keeps_the_records_stops_the_pass_and_says_so_once(start, workdir, cloudlog):
    kept = [record(f"ZZ{i}ZZ") for i in range(3)]
    write_unsent(workdir, kept)
    cloudlog.answer = lambda request: (401, '{"status":"failed","reason":"missing api key"}')
    write_config(workdir, url=cloudlog.url, key="k", profile="1", wsjtx=free_udp_port())
    program = start()
    program.send("R")
    program.wait_for("Resend pass: tried 1, delivered 0, refused 1, left 3")
    program.send("R")
    program.wait_for("Resend pass: tried 1, delivered 0, refused 1, left 3", count=2)
    program.send("Q")
    assert program.wait() == 0
    assert len(cloudlog.requests) == 2
    assert program.out.count("Resending paused, Cloudlog refused the settings: HTTP 401") == 1
    assert unsent_records(workdir) == kept


def test_kill_during_a_pass_loses_nothing(run_log, workdir, cloudlog):
    records = [record(f"K{i}ZZ") for i in range(40)]
    write_unsent(workdir, records)
    cloudlog.delay = 0.05
    program = run(run_log, cloudlog.url)
    cloudlog.wait_for_requests(12, timeout=30)
    program.proc.send_signal(signal.SIGKILL)
    program.proc.wait()
    left = set(unsent_records(workdir))
    received = set(uploaded(cloudlog))
    assert set(records) - received <= left
    assert left <= set(records)

    cloudlog.delay = 0
    program = run(run_log, cloudlog.url)
    program.wait_for(r"Resend pass: tried \d+, delivered \d+, refused 0, left 0")
    assert set(uploaded(cloudlog)) == set(records)
    assert not (workdir / UNSENT).exists()


def test_failures_appended_during_a_pass_are_kept(run_log, workdir, cloudlog):
    old = [record(f"OLD{i}") for i in range(60)]
    write_unsent(workdir, old)
    cloudlog.delay = 0.02
    cloudlog.answer = lambda request: (201, CREATED) if b"OLD" in request.body else (500, "oops")
    ports = {"wsjtx": free_udp_port(), "varac": free_udp_port(), "js8call": free_udp_port()}
    program = run(run_log, cloudlog.url, **ports)
    cloudlog.wait_for_requests(5)
    new = []
    for i in range(10):
        for name, port in ports.items():
            text = record(f"NEW{name}{i}")
            new.append(text)
            send_udp(port, text)
    # The walk reads on into records appended while it runs: those the
    # server refuses are kept, past the 60 old ones it delivers.
    program.wait_for(r"Resend pass: tried \d+, delivered 60,", timeout=60)
    program.wait_for("Saved unsent record to:", count=30, timeout=60)
    program.send("")
    assert program.wait() == 0
    assert sorted(unsent_records(workdir)) == sorted(new)


def test_a_hand_edited_file_is_read_as_adif_and_what_is_not_a_record_stays(run_log, workdir,
                                                                           cloudlog):
    (workdir / UNSENT).write_text(
        "exported by hand\n<ADIF_VER:5>3.1.4\n<EOH>\n"
        "<CALL:5>ZZ1ZZ\n<NAME:6>Jürgen <MODE:3>FT8\n<EOR>\n"
        "<call:5>ZZ2ZZ <comment:11>a <b> c <d> <eor>\n"
        "<call:5>ZZ3ZZ half a record\n")
    program = run(run_log, cloudlog.url)
    program.wait_for("Resend pass: tried 2, delivered 2, refused 0, left 0")
    assert uploaded(cloudlog) == ["<CALL:5>ZZ1ZZ <NAME:6>Jürgen <MODE:3>FT8 <eor>",
                                  "<call:5>ZZ2ZZ <comment:11>a <b> c <d> <eor>"]
    text = (workdir / UNSENT).read_text()
    assert "ZZ3ZZ half a record" in text
    assert "ZZ1ZZ" not in text and "ZZ2ZZ" not in text


@pytest.mark.parametrize("server_answer", [CLOUDLOG_DATA_TOO_LONG, WAVELOG_DATA_TOO_LONG],
                         ids=["cloudlog", "wavelog"])
def test_records_the_server_cannot_store_hold_back_no_other(start, workdir, cloudlog,
                                                           server_answer):
    """Two over-long records ahead of two good ones: the good ones are stored
    in the same pass, the others wait for the next full pass or start."""
    status, body, why = server_answer
    long_name = "x" * 300
    bad = [f"<call:5>LNG{i}Z <name:300>{long_name} <band:3>20m <mode:3>FT8 "
           f"<qso_date:8>20250417 <time_on:6>04340{i} <eor>" for i in (1, 2)]
    good = [record("GD1ZZ"), record("GD2ZZ")]
    write_unsent(workdir, bad + good)
    cloudlog.answer = lambda request: (status, body) if long_name.encode() in request.body \
        else (201, CREATED)
    port = free_udp_port()
    write_config(workdir, url=cloudlog.url, key="k", profile="1", wsjtx=port)
    program = start()
    program.send("R")
    program.wait_for(re.escape("Resend pass: tried 4, delivered 2, refused 0, left 2"))
    assert unsent_records(workdir) == bad
    assert uploaded(cloudlog) == bad + good
    assert program.out.count(f"Cloudlog could not store the record now ({why})") == 2
    for i in (1, 2):
        assert (f"Cloudlog could not store this record; kept, tried again in 5 minutes: "
                f"LNG{i}Z 20m FT8 2025-04-17 04:34:0{i} ({why})") in program.out

    # A fresh record delivered wakes no pass for the records set aside.
    send_udp(port, record("FR1ZZ"))
    program.wait_for("Cloudlog stored the record: FR1ZZ FT8")
    time.sleep(1)
    assert len(cloudlog.requests) == 5

    # The next start tries them again; stored by now, they leave the file.
    cloudlog.answer = lambda request: (201, CREATED)
    program.send("R")
    program.wait_for(re.escape("Resend pass: tried 2, delivered 2, refused 0, left 0"))
    program.send("Q")
    assert program.wait() == 0
    assert uploaded(cloudlog)[5:] == bad
    assert program.out.count("kept, tried again in 5 minutes") == 2
    assert not (workdir / UNSENT).exists()


def test_a_fresh_record_the_server_cannot_store_is_not_posted_at_every_delivery(
        run_log, workdir, cloudlog):
    """Kept after its 500, it is tried by the pass the next delivery wakes and
    then set aside until the next full pass."""
    long_name = "x" * 300
    bad = f"<call:5>LNG1Z <name:300>{long_name} <mode:3>FT8 <eor>"
    status, body, why = CLOUDLOG_DATA_TOO_LONG
    cloudlog.answer = lambda request: (status, body) if long_name.encode() in request.body \
        else (201, CREATED)
    program, ports = run_log(cloudlog.url, wsjtx=free_udp_port())
    port = ports["wsjtx"]
    send_udp(port, bad)
    program.wait_for("Saved unsent record to:")
    send_udp(port, record("GD1ZZ"))
    program.wait_for(re.escape("Resend pass: tried 1, delivered 0, refused 0, left 1"))
    assert f"kept, tried again in 5 minutes: LNG1Z FT8 ({why})" in program.out
    for call in ("GD2ZZ", "GD3ZZ"):
        send_udp(port, record(call))
        program.wait_for(f"Cloudlog stored the record: {call}")
    time.sleep(1)
    program.send("")
    assert program.wait() == 0
    assert uploaded(cloudlog).count(bad) == 2
    assert unsent_records(workdir) == [bad]


def test_a_kept_record_without_call_leaves_the_file_with_a_line(run_log, workdir, cloudlog):
    no_call = "<mode:3>FT8 <comment:4>test <eor>"
    write_unsent(workdir, [no_call, record("ZZ1ZZ")])
    program = run(run_log, cloudlog.url)
    program.wait_for("Resend pass: tried 1, delivered 1, refused 0, left 0")
    assert uploaded(cloudlog) == [record("ZZ1ZZ")]
    assert f"Not uploaded, no CALL in this record from Tarnwick-unsent.adi: {no_call}" in program.out
    assert not (workdir / UNSENT).exists()
