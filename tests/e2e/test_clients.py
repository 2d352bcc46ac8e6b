"""The clients as they really are, through the real binary.

Every datagram that real WSJT-X 2.6.1 and JS8Call 2.2.0 sent (fixtures/captures,
see its README) is replayed to each listener, since users point programs at
the wrong port; ADIF as other senders write it; datagrams that hold no record.
"""
import os
import re
import socket
import struct

import pytest

from conftest import (FIXTURES, TIME_RE, UNSENT, free_udp_port, record, send_udp, uploaded,
                      write_config)
from test_wsjtx_binary import NULL, date_time, message, read_record, utf8

CAPTURES = os.path.join(FIXTURES, "captures")


def capture(name):
    with open(os.path.join(CAPTURES, name), "rb") as f:
        return f.read()


def capture_names():
    return sorted(os.path.join(folder, name) for folder in os.listdir(CAPTURES)
                  if os.path.isdir(os.path.join(CAPTURES, folder))
                  for name in os.listdir(os.path.join(CAPTURES, folder)))


# The record each QSO-bearing capture must give, worked out here from the
# capture's own bytes. Both ADIF broadcasts write the encoder's form already
# (single blanks, lengths in characters, Latin-1 text), so decoding them is the
# answer; the others must give the same record as their twin.
ASCII_QSO = capture("wsjtx-2.6.1/secondary-adif.bin").decode("ascii")
LATIN1_QSO = capture("wsjtx-2.6.1/secondary-adif-latin1.bin").decode("latin-1")
JS8_QSO = capture("js8call-2.2.0/n1mm-adif-latin1.bin").decode("latin-1")
# Typed outside Latin-1: the plain ADIF broadcasts hold "?" for what the
# operator typed; the JSON API and WSJT-X's primary port give it back.
JS8_LOST = capture("js8call-2.2.0/n1mm-adif-nonlatin.bin").decode("latin-1")
JS8_TYPED = JS8_LOST.replace("<comment:4>? 73", "<comment:4>\u20ac 73").replace(
    "<name:6>?ukasz", "<name:6>\u0141ukasz")
WSJTX_LOST = capture("wsjtx-2.6.1/secondary-adif-nonlatin.bin").decode("latin-1")
WSJTX_TYPED = WSJTX_LOST.replace("\\o/ ? <name:13>?ukasz", "\\o/ \u20ac <name:13>\u0141ukasz")
QSOS = {
    "js8call-2.2.0/api-log-qso-nonlatin.json": JS8_TYPED,
    "js8call-2.2.0/api-log-qso.json": JS8_QSO,  # the same QSO sent the other way
    "js8call-2.2.0/n1mm-adif-latin1.bin": JS8_QSO,
    "js8call-2.2.0/n1mm-adif-nonlatin.bin": JS8_LOST,
    # Sent right after its "QSO Logged", as WSJT-X sends it.
    "wsjtx-2.6.1/primary-logged-adif-nonlatin.bin": WSJTX_TYPED,
    "wsjtx-2.6.1/primary-logged-adif.bin": ASCII_QSO,  # the same QSO as the secondary's
    "wsjtx-2.6.1/secondary-adif-latin1.bin": LATIN1_QSO,
    "wsjtx-2.6.1/secondary-adif-nonlatin.bin": WSJTX_LOST,
    "wsjtx-2.6.1/secondary-adif.bin": ASCII_QSO,
}


def test_the_captures_hold_what_the_table_says():
    assert set(QSOS) <= set(capture_names())
    assert "J\u00fcrgen" in JS8_QSO and "Gr\u00fc\u00dfe JS8 73" in JS8_QSO
    assert "Zo\u00eb" in LATIN1_QSO and "<name:3>Bob <eor>" in ASCII_QSO
    assert JS8_TYPED != JS8_LOST and WSJTX_TYPED != WSJTX_LOST
    assert '<comment:16>Gr\u00fc\u00dfe "73" \\o/ \u20ac <name:13>\u0141ukasz J\u00fcrgen <eor>' \
        in WSJTX_TYPED


def replay_order(names):
    """The captures in the order a client sends them: WSJT-X's "QSO Logged"
    right before the "Logged ADIF" of the same QSO."""
    return sorted(names, key=lambda name: (name.replace("qso-logged", "logged-adif"),
                                           "qso-logged" not in name))


@pytest.fixture
def listening(run_log, cloudlog):
    """Starts `run log` with all three listeners; returns the program and the ports."""
    program, ports = run_log(cloudlog.url, wsjtx=free_udp_port(), js8call=free_udp_port(),
                             varac=free_udp_port())
    return program, {name.upper(): port for name, port in ports.items()}


def lines_after_begin(out):
    """The activity lines after the last begin line: uploads and their
    results, the settings check of the start and the stop lines left out."""
    after = out.rsplit("Begin listener on port:", 1)[1].splitlines()[1:]
    return [line for line in after if re.match(TIME_RE + " ", line)
            and not any(known in line for known in (
                "Sending to CloundLog:", "Cloudlog stored the record:", "Cloudlog check:",
                "***** Listener stopped"))]


@pytest.mark.parametrize("listener", ["WSJTX", "JS8CALL", "VARAC"])
def test_every_capture_at_every_listener(listening, cloudlog, listener):
    program, ports = listening
    expected = []
    # From one socket, as a client sends: the "QSO Logged" of a QSO and its
    # "Logged ADIF" come from the same sender.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        for name in replay_order(capture_names()):
            if name.endswith("README.md"):
                continue
            client.sendto(capture(name), ("127.0.0.1", ports[listener]))
            if name in QSOS:
                expected.append(QSOS[name])
    # A listener handles its datagrams in order: once the last record is in,
    # every capture before it has been read.
    send_udp(ports[listener], record("END0ZZ"))
    cloudlog.wait_for_requests(len(expected) + 1)
    program.send("")
    assert program.wait() == 0
    assert uploaded(cloudlog) == expected + [record("END0ZZ")]
    for request in cloudlog.requests:
        request.body.decode("utf-8")  # strictly valid UTF-8
        assert "\ufffd" not in request.json["string"]
    # Heartbeats, status, decodes, PINGs: no request and no line.
    assert lines_after_begin(program.out) == [], program.out


# ADIF as senders write it: the datagram, and the records it must give, in order.
ADIF_CASES = [
    ("two records in one datagram",
     b"<call:5>AAAAA <band:3>20m <eor><call:5>BBBBB <mode:3>FT8 <eor>",
     ["<call:5>AAAAA <band:3>20m <eor>", "<call:5>BBBBB <mode:3>FT8 <eor>"]),
    ("data-type indicators",
     b"<CALL:5:S>ZZ0ZZ <FREQ:6:N>14.074 <eor>",
     ["<CALL:5>ZZ0ZZ <FREQ:6>14.074 <eor>"]),
    ("VARAC's wrapper in capitals",
     b"<COMMAND:3>Log<PARAMETERS:30><CALL:5>ZZ0ZZ <BAND:3>20m <EOR>",
     ["<COMMAND:3>Log <CALL:5>ZZ0ZZ <BAND:3>20m <eor>"]),
    ("UTF-8 counted in bytes",
     "<comment:13>J\u00f6rg M\u00fcller <gridsquare:4>FN20 <call:5>ZZ0ZZ".encode(),
     ["<comment:11>J\u00f6rg M\u00fcller <gridsquare:4>FN20 <call:5>ZZ0ZZ <eor>"]),
    ("UTF-8 counted in characters",
     "<name:6>J\u00fcrgen <call:5>ZZ0ZZ <eor>".encode(),
     ["<name:6>J\u00fcrgen <call:5>ZZ0ZZ <eor>"]),
    ("Latin-1",
     "<name:6>J\u00fcrgen <call:5>ZZ0ZZ <eor>".encode("latin-1"),
     ["<name:6>J\u00fcrgen <call:5>ZZ0ZZ <eor>"]),
    ("Latin-1 that looks like UTF-8: read as UTF-8, every following field intact",
     "<name:2>\u00c3\u00a9 <call:5>ZZ0ZZ <band:3>20m <eor>".encode("latin-1"),
     ["<name:2>\u00e9  <call:5>ZZ0ZZ <band:3>20m <eor>"]),
]


def test_adif_as_senders_write_it(listening, cloudlog):
    program, ports = listening
    expected = []
    for _, datagram, records in ADIF_CASES:
        send_udp(ports["JS8CALL"], datagram)
        expected += records
        cloudlog.wait_for_requests(len(expected))
    program.send("")
    assert program.wait() == 0
    assert uploaded(cloudlog) == expected
    assert lines_after_begin(program.out) == [], program.out


def send_from(source, port, data):
    """Sends from a socket bound to source (host, port)."""
    family = socket.AF_INET6 if ":" in source[0] else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind(source)
        s.sendto(data, (source[0], port))
        return s.getsockname()[1]


def test_a_datagram_without_a_record_is_named_once_a_minute_per_address(listening, cloudlog):
    program, ports = listening
    first = send_from(("127.0.0.1", 0), ports["VARAC"], b"hello, no adif here")
    for junk in [b"", b"<eor>", b"{not json", b"hello again"]:
        send_from(("127.0.0.1", 0), ports["VARAC"], junk)  # a new port each time
    v6 = send_from(("::1", 0), ports["VARAC"], b"")
    send_from(("127.0.0.1", 0), ports["WSJTX"], b"")  # another listener names it too
    send_udp(ports["VARAC"], record("END1ZZ"))
    send_udp(ports["WSJTX"], record("END2ZZ"))
    cloudlog.wait_for_requests(2)
    program.send("")
    assert program.wait() == 0
    assert sorted(uploaded(cloudlog)) == [record("END1ZZ"), record("END2ZZ")]
    ignored = [line for line in program.out.splitlines() if "Ignored a datagram" in line]
    assert len(ignored) == 3, program.out
    for sender in [f"127.0.0.1:{first}", f"[::1]:{v6}"]:
        assert any(re.fullmatch(TIME_RE + " Ignored a datagram with no ADIF record from: "
                                + re.escape(sender), line) for line in ignored), ignored


def test_a_damaged_line_in_the_unsent_file_hides_no_record(start, workdir, cloudlog):
    # A line cut short by a full disk, whose declared length runs through the
    # records appended after it.
    (workdir / UNSENT).write_text(
        "Records Tarnwick could not deliver to Cloudlog.\n<adif_ver:5>3.1.4 <EOH>\n"
        + record("ZZ1ZZ") + "\n<call:5>ZZ2ZZ <comment:60>cut sho\n"
        + record("ZZ3ZZ") + "\n" + record("ZZ4ZZ") + "\n")
    write_config(workdir, url=cloudlog.url, key="k", profile="1", wsjtx=free_udp_port())
    program = start("run", "log")
    program.wait_for("Resend pass: tried 3, delivered 3, refused 0, left 0")
    program.send("")
    assert program.wait() == 0
    assert uploaded(cloudlog) == [record("ZZ1ZZ"), record("ZZ3ZZ"), record("ZZ4ZZ")]
    text = (workdir / UNSENT).read_text()
    assert "<call:5>ZZ2ZZ <comment:60>cut sho\n" in text and "ZZ3ZZ" not in text


def log_qso(call, name, adif_name):
    """A LOG.QSO as JS8Call writes it: the typed name in params, "?" in the ADIF."""
    return ('{"params":{"CALL":"%s","NAME":"%s"},"type":"LOG.QSO","value":"<call:%d>%s '
            '<name:%d>%s"}' % (call, name, len(call), call, len(adif_name), adif_name)).encode()


def test_log_qso_names_in_any_script(listening, cloudlog):
    program, ports = listening
    names = {"ZZ1ZZ": "\u0418\u0432\u0430\u043d",  # Cyrillic
             "ZZ2ZZ": "\u0393\u03b9\u03ce\u03c1\u03b3\u03bf\u03c2 \u039a.",  # Greek
             "ZZ3ZZ": "\u738b\u4f1f"}  # CJK
    for call, name in names.items():
        lost = "".join(c if ord(c) < 0x80 else "?" for c in name)
        send_udp(ports["JS8CALL"], log_qso(call, name, lost))
    cloudlog.wait_for_requests(len(names))
    program.send("")
    assert program.wait() == 0
    assert uploaded(cloudlog) == [f"<call:5>{call} <name:{len(name)}>{name} <eor>"
                                  for call, name in names.items()]


def test_emoji_arrive_as_typed_on_both_typed_paths(listening, cloudlog):
    """The clients count UTF-16 units: each emoji is "??" in their ADIF, and
    the typed copy (WSJT-X's "QSO Logged", JS8Call's params) is uploaded."""
    program, ports = listening
    wsjtx_name, wsjtx_comment = "Emo \U0001F600 Ji", "73 \U0001F389\U0001F4FB gl"
    logged = message(2, 5, date_time(2461390, 45940355) + utf8(b"ZZ4ZZ") + utf8(b"")
                     + struct.pack(">Q", 14075500) + utf8(b"FT8") + utf8(b"") + utf8(b"")
                     + utf8(b"") + utf8(wsjtx_comment.encode()) + utf8(wsjtx_name.encode())
                     + date_time(2461390, 45940355) + utf8(b"") + utf8(b"QQ0QQ")
                     + utf8(b"CN85SL") + utf8(b"") + utf8(b"") + NULL)
    adif = ("<adif_ver:5>3.1.0 <EOH> <call:5>ZZ4ZZ <qso_date:8>20261215 <time_on:6>124540 "
            "<comment:10>73 ???? gl <name:9>Emo ?? Ji <EOR>")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as wsjtx:
        wsjtx.sendto(logged, ("127.0.0.1", ports["WSJTX"]))
        wsjtx.sendto(message(2, 12, utf8(adif.encode("latin-1"))), ("127.0.0.1", ports["WSJTX"]))
    cloudlog.wait_for_requests(1)
    js8_name, js8_comment = "Jos\u00e9 \U0001F600", "M\u00fcller \U0001F4FB"
    log_qso = ('{"params":{"CALL":"ZZ1ZZ","NAME":"%s","COMMENTS":"%s"},"type":"LOG.QSO",'
               '"value":"<call:5>ZZ1ZZ <name:7>Jos\ufffd ?? <comment:9>M\ufffdller ??"}'
               % (js8_name, js8_comment))
    send_udp(ports["JS8CALL"], log_qso.encode())
    cloudlog.wait_for_requests(2)
    program.send("")
    assert program.wait() == 0
    wanted = [(wsjtx_name, wsjtx_comment), (js8_name, js8_comment)]
    for request, (name, comment) in zip(cloudlog.requests, wanted):
        fields = read_record(request.json["string"])
        assert (fields["name"], fields["comment"]) == (name, comment)
        assert name.encode() in request.body and comment.encode() in request.body


def logged_adif_cut(cut):
    """The captured "Logged ADIF" with its ADIF's length cut bytes short."""
    whole = capture("wsjtx-2.6.1/primary-logged-adif.bin")
    at = 12 + 4 + len(b"WSJT-X")  # the header, then the id: the ADIF's length
    length = int.from_bytes(whole[at:at + 4], "big")
    return whole[:at] + (length - cut).to_bytes(4, "big") + whole[at + 4:]


# Datagrams that hold no QSO, each from its own address, and the line each
# gives ({} is the sender).
NO_QSO_CASES = [
    ("an ADIF record without CALL", b"<name:3>Bob <eor>",
     "Not uploaded, no CALL in this record from {}: <name:3>Bob <eor>"),
    ("an empty CALL", b"<call:0> <mode:3>FT8 <eor>",
     "Not uploaded, no CALL in this record from {}: <call:0> <mode:3>FT8 <eor>"),
    ("a record shown escaped", b"<name:4>\x1b[2J <eor>",
     "Not uploaded, no CALL in this record from {}: <name:4>\\x1b[2J <eor>"),
    ("a LOG.QSO with a null value", b'{"type":"LOG.QSO","value":null}',
     'Not uploaded, no ADIF record in this LOG.QSO from {}: {{"type":"LOG.QSO","value":null}}'),
    ("a LOG.QSO with no value", b'{"params":{},"type":"LOG.QSO"}',
     'Not uploaded, no ADIF record in this LOG.QSO from {}: {{"params":{{}},"type":"LOG.QSO"}}'),
    ("a LOG.QSO with plain text", b'{"type":"LOG.QSO","value":"73"}',
     'Not uploaded, no ADIF record in this LOG.QSO from {}: {{"type":"LOG.QSO","value":"73"}}'),
    ("a LOG.QSO cut short", capture("js8call-2.2.0/api-log-qso.json")[:400],
     "Ignored a datagram with no ADIF record from: {}"),
    ("a Logged ADIF whose length ends before <EOR>", logged_adif_cut(3),
     "Dropped WSJT-X message: from {}: Logged ADIF holds no record ending in <EOR>"),
]


def test_only_qsos_are_uploaded_and_the_rest_is_named(listening, cloudlog):
    program, ports = listening
    expected = []
    for number, (_, datagram, line) in enumerate(NO_QSO_CASES):
        address = f"127.0.0.{10 + number}"
        expected.append(line.format(f"{address}:{send_from((address, 0), ports['JS8CALL'], datagram)}"))
    send_udp(ports["JS8CALL"], record("END1ZZ"))
    cloudlog.wait_for_requests(1)
    # Again from the same addresses: named once a minute per address.
    for number, (_, datagram, _) in enumerate(NO_QSO_CASES):
        send_from((f"127.0.0.{10 + number}", 0), ports["JS8CALL"], datagram)
    send_udp(ports["JS8CALL"], record("END2ZZ"))
    cloudlog.wait_for_requests(2)
    program.send("")
    assert program.wait() == 0
    assert uploaded(cloudlog) == [record("END1ZZ"), record("END2ZZ")]
    lines = [re.sub("^" + TIME_RE + " ", "", line) for line in lines_after_begin(program.out)]
    assert lines == expected, program.out
