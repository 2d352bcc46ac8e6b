"""The forwarding path: a datagram in, one POST to the Cloudlog stand-in out."""
import json
import random
import re
import time

import pytest

from conftest import (TEST_CA_TRUSTED, UNSENT, free_tcp_port, free_udp_port, record, send_udp,
                      unsent_records, write_config)

JS8CALL_SAMPLE = (
    "<call:5>ZZ0ZZ <gridsquare:0> <mode:4>MFSK <submode:3>JS8 <rst_sent:3>556 <rst_rcvd:3>556 "
    "<qso_date:8>20250416 <time_on:6>211335 <qso_date_off:8>20250416 <time_off:6>211335 "
    "<band:3>20m <freq:9>14.106279 <station_callsign:5>QQ0QQ <my_gridsquare:6>CN85SL "
    "<operator:5>QQ0QQ <eor>")
VARAC_SAMPLE = (
    "<command:3>Log<parameters:245><CALL:5>zz0zz <MODE:7>DYNAMIC <SUBMODE:7>VARA HF "
    "<RST_SENT:3>+01 <RST_RCVD:3>+02 <QSO_DATE:8>20250416 <TIME_ON:6>215130 "
    "<QSO_DATE_OFF:8>20250416 <TIME_OFF:6>215131 <BAND:3>20m <STATION_CALLSIGN:5>QQ0QQ "
    "<TX_PWR:0> <COMMENT:14>QSO with VARAC <EOR>")
WSJTX_SAMPLE = (
    "<call:5>zz0zz <gridsquare:4>EM54 <mode:3>FT8 <rst_sent:0> <rst_rcvd:0> "
    "<qso_date:8>20250417 <time_on:6>043403 <qso_date_off:8>20250417 <time_off:6>043459 "
    "<band:3>20m <freq:9>14.075307 <station_callsign:5>QQ0QQ <my_gridsquare:6>CN85SL "
    "<tx_pwr:2>50 <comment:3>FT8 <operator:5>QQ0QQ <eor>")

# What each sample becomes after parsing and encoding: the fields in the order sent.
JS8CALL_RECORD = JS8CALL_SAMPLE
VARAC_RECORD = (
    "<command:3>Log <CALL:5>zz0zz <MODE:7>DYNAMIC <SUBMODE:7>VARA HF <RST_SENT:3>+01 "
    "<RST_RCVD:3>+02 <QSO_DATE:8>20250416 <TIME_ON:6>215130 <QSO_DATE_OFF:8>20250416 "
    "<TIME_OFF:6>215131 <BAND:3>20m <STATION_CALLSIGN:5>QQ0QQ <TX_PWR:0> "
    "<COMMENT:14>QSO with VARAC <eor>")
WSJTX_RECORD = WSJTX_SAMPLE

# What the test commands upload: the sample without the station's own fields
# (in any case), so that the logbook files it under the station profile's
# callsign.
STATION_FIELD = re.compile(r"<(station_callsign|operator|my_gridsquare):(\d+)>", re.IGNORECASE)


def without_station_fields(text):
    while match := STATION_FIELD.search(text):
        end = match.end() + int(match.group(2))
        text = text[:match.start()] + text[end:].lstrip(" ")
    return text


CLIENTS = {
    "JS8CALL": ("js8call", JS8CALL_SAMPLE, JS8CALL_RECORD, "TJ"),
    "VARAC": ("varac", VARAC_SAMPLE, VARAC_RECORD, "TV"),
    "WSJTX": ("wsjtx", WSJTX_SAMPLE, WSJTX_RECORD, "TW"),
}


@pytest.fixture
def listening(run_log, cloudlog):
    """listening(client="WSJTX", url=None) starts `run log` with one listener."""

    def _listening(client="WSJTX", url=None):
        option = CLIENTS[client][0]
        program, ports = run_log(cloudlog.url if url is None else url, key="secret-key",
                                 profile="7", **{option: free_udp_port()})
        return program, ports[option]

    return _listening


@pytest.mark.parametrize("client", CLIENTS)
@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_each_client_sample_gives_one_post(listening, cloudlog, client, host):
    program, port = listening(client)
    _, sample, expected, _ = CLIENTS[client]
    send_udp(port, sample, host)
    [request] = cloudlog.wait_for_requests(1)
    assert request.method == "POST"
    assert request.path == "/index.php/api/qso"
    assert request.headers["Content-Type"] == "application/json"
    assert int(request.headers["Content-Length"]) == len(request.body)
    assert request.body.startswith(b'{"key":"secret-key","station_profile_id":"7","string":')
    assert request.json == {"key": "secret-key", "station_profile_id": "7",
                            "string": expected, "type": "adif"}
    program.wait_for(re.escape("Sending to CloundLog: " + expected))
    program.send("")
    assert program.wait() == 0
    assert "secret-key" not in program.out


@pytest.mark.parametrize("command", ["TJ", "TV", "TW"])
def test_test_commands_upload_their_sample(start, workdir, cloudlog, command):
    client = next(name for name, value in CLIENTS.items() if value[3] == command)
    write_config(workdir, url=cloudlog.url, key="k", profile="1", **{CLIENTS[client][0]: 2237})
    program = start()
    program.send(command, "Q")
    assert program.wait() == 0
    [request] = cloudlog.requests
    assert request.json["string"] == without_station_fields(CLIENTS[client][2])
    assert not STATION_FIELD.search(request.json["string"])
    stored = {"TJ": "ZZ0ZZ 20m MFSK 2025-04-16 21:13:35",
              "TV": "zz0zz 20m DYNAMIC 2025-04-16 21:51:30",
              "TW": "zz0zz 20m FT8 2025-04-17 04:34:03"}[command]
    assert f"Cloudlog stored the record: {stored}\n" in program.out


def test_records_that_come_as_the_uploads_fall_idle_and_busy_arrive_in_order(listening, cloudlog):
    # Pauses around the server's answer time: each record finds the upload
    # thread waiting, or busy with the one before, in no set pattern.
    cloudlog.delay = 0.002
    program, port = listening("WSJTX")
    pauses = random.Random(7)
    sent = [record(f"ZZ{i}ZZ") for i in range(300)]
    for text in sent:
        send_udp(port, text)
        time.sleep(pauses.choice((0.0, 0.0, 0.001, 0.003, 0.006)))
    cloudlog.wait_for_requests(300, timeout=60)
    assert [r.json["string"] for r in cloudlog.requests] == sent
    program.send("")
    assert program.wait() == 0


@pytest.mark.parametrize("answer,line", [
    ((401, '{"status":"failed","reason":"station callsign does not match station callsign in '
           'station profile."}'), "Cloudlog refused the record: HTTP 401: "),
    ((401, '{"status":"failed","reason":"missing api key"}'),
     "Cloudlog refused the record: HTTP 401: "),
    ((500, ""), "Cloudlog could not store the record now (HTTP 500: empty answer)"),
])
def test_a_refused_test_command_keeps_nothing(start, workdir, cloudlog, answer, line):
    cloudlog.answer = lambda request: answer
    write_config(workdir, url=cloudlog.url, key="k", profile="1", varac=2237)
    program = start()
    program.send("TV", "Q")
    assert program.wait() == 0
    assert len(cloudlog.requests) == 1
    assert line in program.out
    assert "Saved unsent record" not in program.out
    assert not (workdir / UNSENT).exists()


def test_test_command_for_a_disabled_client_prints_nothing(start, workdir, cloudlog):
    write_config(workdir, url=cloudlog.url, key="k", profile="1", wsjtx=2237)
    program = start()
    program.send("TJ", "Q")
    assert program.wait() == 0
    assert cloudlog.requests == []
    prompt = "\nEnter command (S,R or Q):"
    assert program.out.endswith("Logging to file:Tarnwick.log" + prompt + prompt)


def test_wsjtx_binary_message_gives_no_request(listening, cloudlog):
    program, port = listening("WSJTX")
    send_udp(port, b"\xad\xbc\xcb\xda\x00\x00\x00\x02\x00\x00\x00\x00\xff\xff\xff\xff")
    send_udp(port, record("ZZ1ZZ"))
    cloudlog.wait_for_requests(1)
    program.send("")
    assert program.wait() == 0
    assert [r.json["string"] for r in cloudlog.requests] == [record("ZZ1ZZ")]


def test_datagram_with_no_field_is_not_uploaded(listening, cloudlog):
    program, port = listening("JS8CALL")
    send_udp(port, "hello, no adif here")
    send_udp(port, record("ZZ1ZZ"))
    [request] = cloudlog.wait_for_requests(1)
    assert request.json["string"] == record("ZZ1ZZ")
    program.wait_for(r"Ignored a datagram with no ADIF record from: 127\.0\.0\.1:\d+\n")


def test_large_datagram_arrives_whole(listening, cloudlog):
    program, port = listening("JS8CALL")
    comment = "".join(chr(ord("a") + i % 26) for i in range(2950))
    send_udp(port, record("ZZ2ZZ", comment))
    [request] = cloudlog.wait_for_requests(1)
    assert request.json["string"] == record("ZZ2ZZ", comment)


def test_burst_against_a_slow_server_arrives_in_order(listening, cloudlog):
    cloudlog.delay = 0.010
    program, port = listening("WSJTX")
    sent = [record(f"ZZ{i}ZZ") for i in range(100)]
    for text in sent:
        send_udp(port, text)
    cloudlog.wait_for_requests(100, timeout=60)
    assert [r.json["string"] for r in cloudlog.requests] == sent
    program.send("")
    assert program.wait() == 0


@pytest.mark.parametrize("answer,line", [
    ((401, '{"status":"failed","reason":"missing api key"}'),
     "Cloudlog refused the record: HTTP 401: missing api key"),
    ((404, "<html><body><h1>404 Page Not Found</h1></body></html>"),
     "Cloudlog refused the record: HTTP 404"),
    ((200, ""), "Cloudlog refused the record: HTTP 200"),
])
def test_refused_upload_is_logged_and_kept(listening, cloudlog, workdir, answer, line):
    cloudlog.answer = lambda request: answer
    program, port = listening("WSJTX")
    send_udp(port, record("ZZ3ZZ"))
    program.wait_for(re.escape(line))
    program.wait_for("Saved unsent record to: Tarnwick-unsent.adi")
    assert unsent_records(workdir) == [record("ZZ3ZZ")]
    assert "secret-key" not in program.out
    program.send("")
    assert program.wait() == 0
    assert line in (workdir / "Tarnwick.log").read_text()


def test_duplicate_answer_counts_as_delivered(listening, cloudlog, workdir):
    cloudlog.answer = lambda request: (201, json.dumps({
        "status": "created", "type": "adif", "string": "", "imported_count": 0,
        "messages": ["Date/Time: 2025-04-17 04:34:03 Callsign: zz0zz Band: 20m  Duplicate<br>"]}))
    program, port = listening("WSJTX")
    send_udp(port, record("ZZ4ZZ"))
    program.wait_for("Cloudlog already has the record:")
    program.send("")
    assert program.wait() == 0
    assert "refused" not in program.out
    assert unsent_records(workdir) == []


def test_closed_port_is_a_transport_error_and_kept(listening, workdir):
    program, port = listening("WSJTX", url=f"http://127.0.0.1:{free_tcp_port()}/")
    send_udp(port, record("ZZ5ZZ"))
    program.wait_for("Error making request:")
    program.wait_for("Saved unsent record to:")
    assert unsent_records(workdir) == [record("ZZ5ZZ")]


def test_self_signed_https_is_refused(start, workdir, untrusted_tls_cloudlog):
    url = untrusted_tls_cloudlog.url.replace("127.0.0.1", "localhost")
    write_config(workdir, url=url, key="k", profile="1", wsjtx=2237)
    program = start()
    program.send("TW", "Q")
    assert program.wait() == 0
    assert "Error making request:" in program.out
    assert untrusted_tls_cloudlog.requests == []
    assert not (workdir / UNSENT).exists()


@pytest.mark.skipif(not TEST_CA_TRUSTED, reason="the system does not trust the test certificate")
def test_https_with_a_trusted_certificate_delivers(start, workdir, tls_cloudlog):
    url = tls_cloudlog.url.replace("127.0.0.1", "localhost")
    write_config(workdir, url=url, key="k", profile="1", wsjtx=2237)
    program = start()
    program.send("TW", "Q")
    assert program.wait() == 0
    assert [r.json["string"] for r in tls_cloudlog.requests] == [
        without_station_fields(WSJTX_RECORD)]
    assert "Error" not in program.out
    assert unsent_records(workdir) == []


@pytest.mark.parametrize("tail", ["", "/index.php", "/index.php/", "/index.php/api/qso"])
def test_usual_url_mistakes_are_forgiven(start, workdir, cloudlog, tail):
    url = cloudlog.url.rstrip("/") + tail
    write_config(workdir, url=url, key="k", profile="1", wsjtx=2237)
    program = start()
    program.send("TW", "Q")
    assert program.wait() == 0
    assert [r.path for r in cloudlog.requests] == ["/index.php/api/qso"]


def test_second_run_replaces_the_listeners_and_quit_stops_all(start, workdir, cloudlog):
    ports = [free_udp_port() for _ in range(3)]
    write_config(workdir, url=cloudlog.url, key="k", profile="1",
                 js8call=ports[0], varac=ports[1], wsjtx=ports[2])
    program = start()
    program.send("R")
    program.wait_for(r"Begin listener on port:", count=3)
    program.send("R")
    program.wait_for(r"Begin listener on port:", count=6)
    assert program.out.count("Listener stopped on port:") == 3
    send_udp(ports[2], record("ZZ6ZZ"))
    cloudlog.wait_for_requests(1)
    program.send("Q")
    assert program.wait() == 0
    assert program.out.count("Listener stopped on port:") == 6
    assert len(cloudlog.requests) == 1


@pytest.mark.parametrize("settings,reason", [
    (None, "no configuration file"),
    ({"key": "", "wsjtx": 2237}, "the API key is empty"),
    ({"key": "k"}, "every port is 0"),
])
def test_run_that_starts_nothing_says_why(start, workdir, settings, reason):
    if settings is not None:
        write_config(workdir, url="http://127.0.0.1:9/", **settings)
    program = start()
    program.send("R", "Q")
    assert program.wait() == 0
    assert f"No listener started: {reason}" in program.out

