"""WSJT-X's binary protocol on the WSJTX port, through the real binary.

Needs the whole forwarding path: the listener that receives each datagram
whole with its real length (a zero-padded one would hide the broken messages
below), the upload, and the WSJTX handler reading binary messages with
ReadWsjtxMessage.

Messages are built byte by byte here as WSJT-X writes them: big-endian Qt
QDataStream, magic 0xADBCCBDA, schema, type, the sender's id, then the fields
of the type. Type 12, "Logged ADIF", carries an ADIF header and one record.
"""
import os
import re
import socket
import struct

import pytest

from conftest import FIXTURES, TIME_RE, send_udp

NULL = b"\xff\xff\xff\xff"  # a null QByteArray: no bytes follow


def u32(n):
    return struct.pack(">I", n)


def utf8(data):
    return u32(len(data)) + data


def message(schema, kind, fields, sender=b"WSJT-X"):
    return u32(0xADBCCBDA) + u32(schema) + u32(kind) + utf8(sender) + fields


def date_time(julian_day, ms):
    """QDateTime in UTC: Julian day, milliseconds since midnight, timeSpec."""
    return struct.pack(">qIB", julian_day, ms, 1)


def heartbeat():
    return message(3, 0, u32(3) + utf8(b"2.7.0") + NULL)


def status():
    return message(2, 1, struct.pack(">Q", 14074000) + utf8(b"FT8") + utf8(b"ZZ0ZZ")
                   + utf8(b"-10") + utf8(b"FT8") + b"\x00\x00\x01" + u32(1500) + u32(1500)
                   + utf8(b"QQ0QQ") + utf8(b"CN85") + utf8(b"EM54") + b"\x00" + NULL + b"\x00"
                   + b"\x00" + NULL + NULL + utf8(b"Default") + NULL)


def qso_logged():
    """Type 5, which WSJT-X sends beside type 12 for the same contact."""
    return message(2, 5, date_time(2460783, 16499000) + utf8(b"ZZ0ZZ") + utf8(b"EM54")
                   + struct.pack(">Q", 14075307) + utf8(b"FT8") + utf8(b"-10") + utf8(b"-12")
                   + utf8(b"50") + utf8(b"FT8") + utf8(b"J\xc3\xbcrgen")
                   + date_time(2460783, 16443000) + utf8(b"QQ0QQ") + utf8(b"QQ0QQ")
                   + utf8(b"CN85SL") + NULL + NULL + NULL)


# The contact, as WSJT-X writes it: Latin-1 bytes, lengths in characters.
CONTACT = {
    "call": "ZZ0ZZ", "gridsquare": "EM54", "mode": "FT8", "rst_sent": "-10", "rst_rcvd": "-12",
    "qso_date": "20250417", "time_on": "043403", "qso_date_off": "20250417",
    "time_off": "043459", "band": "20m", "freq": "14.075307", "station_callsign": "QQ0QQ",
    "my_gridsquare": "CN85SL", "tx_pwr": "50", "name": "J\u00fcrgen", "comment": "FT8",
    "operator": "QQ0QQ",
}


def logged_adif(schema, contact):
    record = " ".join(f"<{name}:{len(value)}>{value}" for name, value in contact.items())
    text = "\n<adif_ver:5>3.1.0\n<programid:6>WSJT-X\n<EOH>\n" + record + " <EOR>"
    return message(schema, 12, utf8(text.encode("latin-1")))


def plain(call):
    return f"<call:{len(call)}>{call} <mode:3>FT8 <eor>".encode()


def read_record(text):
    """The fields of one uploaded record, lengths counted in characters.

    Only fields, the blanks between them and a closing <eor> are allowed."""
    fields = {}
    pos = 0
    field = re.compile(r"\s*<([^:<>]+):(\d+)>")
    while True:
        match = field.match(text, pos)
        if not match:
            break
        name, length = match.group(1), int(match.group(2))
        assert name not in fields, text
        fields[name] = text[match.end():match.end() + length]
        pos = match.end() + length
    assert re.fullmatch(r"\s*<eor>", text[pos:], re.IGNORECASE), text
    return fields


def other_lines(out):
    """The activity lines after the begin line, uploads, their results and the
    settings check (which runs beside the listener) left out."""
    after_begin = out.split("Begin listener on port:", 1)[1].splitlines()[1:]
    return [line for line in after_begin
            if re.match(TIME_RE + " ", line) and "Sending to CloundLog:" not in line
            and "Cloudlog stored the record:" not in line and "Cloudlog check:" not in line]


@pytest.fixture
def listening(run_log, cloudlog):
    program, ports = run_log(cloudlog.url, "run")
    return program, ports["wsjtx"]


LONG_COMMENT = "".join(chr(ord("a") + i % 26) for i in range(1200))


@pytest.mark.parametrize("schema,contact", [
    (2, CONTACT),
    (3, CONTACT),
    (3, {**CONTACT, "comment": LONG_COMMENT}),  # a message past 1024 bytes
], ids=["schema2", "schema3", "schema3-long"])
def test_logged_adif_is_uploaded_as_its_record(listening, cloudlog, schema, contact):
    program, port = listening
    send_udp(port, qso_logged())
    send_udp(port, logged_adif(schema, contact))
    send_udp(port, plain("ZZ9ZZ"))
    cloudlog.wait_for_requests(2)
    first, second = cloudlog.requests[:2]
    assert {k: first.json[k] for k in ("key", "station_profile_id", "type")} == {
        "key": "k", "station_profile_id": "1", "type": "adif"}
    assert read_record(first.json["string"]) == contact
    assert "J\u00fcrgen".encode() in first.body
    assert read_record(second.json["string"]) == {"call": "ZZ9ZZ", "mode": "FT8"}
    program.send("")
    assert program.wait() == 0
    assert len(cloudlog.requests) == 2


def send_from(address, port, data):
    """Sends data from a new socket bound to address; returns the sender's port."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((address, 0))
        s.sendto(data, ("127.0.0.1", port))
        return s.getsockname()[1]


def test_other_and_broken_messages_are_dropped(listening, cloudlog):
    program, port = listening
    whole = logged_adif(2, CONTACT)
    text_at = len(message(2, 12, b""))  # where the ADIF text's length begins
    text_length = struct.unpack(">I", whole[text_at:text_at + 4])[0]
    dropped_with_a_line = [
        (whole[:len(whole) - 40],  # cut inside the ADIF text
         r"WSJT-X message truncated: the ADIF text at byte 26 claims \d+ bytes, \d+ left"),
        (whole[:text_at] + u32(text_length + 100) + whole[text_at + 4:],  # text past the end
         r"WSJT-X message truncated: the ADIF text at byte 26 claims \d+ bytes, \d+ left"),
        (u32(0xADBCCBDA) + u32(3) + u32(12) + u32(0xFFFFFFF0) + b"WSJT-X",  # id past the end
         r"WSJT-X message truncated: the id at byte 16 claims 4294967280 bytes, 6 left"),
        (whole[:text_at] + u32(text_length - 2) + whole[text_at + 4:],  # text ends before <EOR>
         r"Logged ADIF holds no record ending in <EOR>"),
        (qso_logged()[:-20], r"WSJT-X message truncated: the length of the my grid at byte \d+ .*"),
    ]
    # Uploads are logged on their own thread, but each "Sending" line comes
    # after the listener has taken every datagram sent before its record, so
    # once it shows, the lines of those datagrams show too.
    send_udp(port, heartbeat())
    send_udp(port, status())
    calls = []
    for number, broken in enumerate([None, *dropped_with_a_line]):
        if broken:
            # Each from an address of its own: a line per address a minute.
            address = f"127.0.0.{10 + number}"
            sender = f"{address}:{send_from(address, port, broken[0])}"
            send_from(address, port, broken[0])
        calls.append(f"ZZ{number}AA")
        send_udp(port, plain(calls[-1]))
        out = program.wait_for(r"Sending to CloundLog: .*" + calls[-1])
        lines = other_lines(out)
        assert len(lines) == number, out
        if broken:
            assert re.fullmatch(TIME_RE + " Dropped WSJT-X message: from " + re.escape(sender)
                                + ": " + broken[1], lines[-1]), lines[-1]
    # Bytes after the known fields, which later versions may add, are not read.
    send_udp(port, whole + b"\x00\x00\x00\x07later")
    cloudlog.wait_for_requests(len(calls) + 1)
    program.send("")
    assert program.wait() == 0
    assert [read_record(r.json["string"])["call"] for r in cloudlog.requests] == calls + ["ZZ0ZZ"]


def capture(name):
    with open(os.path.join(FIXTURES, "captures", "wsjtx-2.6.1", name), "rb") as f:
        return f.read()


def test_logged_adif_takes_the_names_of_its_qso_logged(listening, cloudlog):
    """WSJT-X 2.6.1's own pair: the "QSO Logged" holds the name and comment as
    typed, the "Logged ADIF" sent right after it "?" for what is outside
    Latin-1."""
    program, port = listening
    qso_logged_nonlatin = capture("primary-qso-logged-nonlatin.bin")
    logged_adif_nonlatin = capture("primary-logged-adif-nonlatin.bin")
    typed = {"name": "\u0141ukasz J\u00fcrgen", "comment": 'Gr\u00fc\u00dfe "73" \\o/ \u20ac'}
    lost = {"name": "?ukasz J\u00fcrgen", "comment": 'Gr\u00fc\u00dfe "73" \\o/ ?'}
    send_udp(port, logged_adif_nonlatin)  # alone: as it is
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as wsjtx:
        wsjtx.sendto(qso_logged_nonlatin, ("127.0.0.1", port))
        wsjtx.sendto(logged_adif_nonlatin, ("127.0.0.1", port))
    send_udp(port, logged_adif_nonlatin)  # from another sender: as it is
    cloudlog.wait_for_requests(3)
    program.send("")
    assert program.wait() == 0
    records = [read_record(r.json["string"]) for r in cloudlog.requests]
    assert [{k: r[k] for k in ("call", "time_on", "name", "comment")} for r in records] == [
        {"call": "ZZ4ZZ", "time_on": "124540", **fields} for fields in (lost, typed, lost)]
    assert [line for line in other_lines(program.out)
            if "Listener stopped" not in line] == [], program.out  # the type 5 is silent
