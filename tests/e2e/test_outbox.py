"""The outbox never jams and never loses: refusals of one record, a server
that comes back, a full disk, a second process and stops, each through the
real binary and a loopback server that answers as Cloudlog and Wavelog do."""
import json
import os
import re
import signal
import socket
import threading
import time

import pytest

from conftest import (CREATED, FIXTURES, STOP_SIGNAL, UNDER_WINE, UNSENT, CloudlogServer,
                      free_tcp_port, free_udp_port, record, send_udp, unsent_records, uploaded,
                      write_config)

# Refusals of one record, as the real servers write them.
CLOUDLOG_WRONG_STATION = (401, '{"status":"failed","reason":"station callsign does not match '
                               'station callsign in station profile."}')
CLOUDLOG_NO_CALL = (401, '{"status":"failed","reason":"QSO Call is empty."}')
WAVELOG_WRONG_STATION = (400, json.dumps({
    "status": "abort", "type": "adif", "string": "", "adif_count": 1, "adif_errors": 1,
    "messages": ["", "Wrong station callsign <b>\"QQ0QQ/P\"</b> while importing QSO with ZZ0ZZ "
                     "for station profile QQ0QQ : SKIPPED<br>"]}))
WAVELOG_NOTHING_STORED = (201, json.dumps({
    "status": "created", "type": "adif", "string": "", "adif_count": 0, "adif_errors": 0,
    "messages": [""]}))


def write_unsent(workdir, records):
    (workdir / UNSENT).write_text("Kept.\n<adif_ver:5>3.1.4 <EOH>\n"
                                  + "".join(r + "\n" for r in records))


def run(run_log, url, **kwargs):
    program, ports = run_log(url, **kwargs)
    return program, ports["wsjtx"]


@pytest.mark.parametrize("refusal", [CLOUDLOG_WRONG_STATION, CLOUDLOG_NO_CALL,
                                     WAVELOG_WRONG_STATION, WAVELOG_NOTHING_STORED])
def test_a_record_refused_for_itself_holds_back_no_other(start, workdir, cloudlog, refusal):
    bad = record("QQ0QQ/P")
    good = [record(f"GD{i}ZZ") for i in range(3)]
    write_unsent(workdir, [bad] + good)
    cloudlog.answer = lambda request: refusal if b"QQ0QQ/P" in request.body else (201, CREATED)
    port = free_udp_port()
    write_config(workdir, url=cloudlog.url, key="k", profile="1", wsjtx=port)
    program = start()
    program.send("R")
    program.wait_for(re.escape("Resend pass: tried 4, delivered 3, refused 1, left 1"))
    assert unsent_records(workdir) == [bad]
    assert "Resending paused" not in program.out
    assert program.out.count("Cloudlog stored the record: GD") == 3

    # A fresh record: delivered at once, and the refused one still kept.
    send_udp(port, record("FR1ZZ"))
    program.wait_for("Cloudlog stored the record: FR1ZZ FT8")
    # The next start of the listeners tries it again, once.
    program.send("R")
    program.wait_for(rf"Begin listener on port: {port}\n", count=2)
    program.wait_for(re.escape("Resend pass: tried 1, delivered 0, refused 1, left 1"))
    program.send("Q")
    assert program.wait() == 0
    assert unsent_records(workdir) == [bad]
    assert uploaded(cloudlog).count(bad) == 2
    assert program.out.count("Cloudlog refused the record:") == 2


def test_a_fresh_record_refused_for_itself_is_kept_and_not_tried_again(run_log, start, workdir,
                                                                     cloudlog):
    """Kept in the file, it waits for the next start: the pass that a later
    delivered record wakes leaves it alone, so its refusal is told once."""
    write_unsent(workdir, [record("OLD1ZZ")])
    trouble = {"TRB1ZZ"}

    def answer(request):
        if b"QQ0QQ/P" in request.body:
            return CLOUDLOG_WRONG_STATION
        if any(call.encode() in request.body for call in trouble):
            return (500, "")
        return (201, CREATED)
    cloudlog.answer = answer
    program, port = run(run_log, cloudlog.url)
    # The pass at the start is over before anything is sent.
    program.wait_for(re.escape("Resend pass: tried 1, delivered 1, refused 0, left 0"))
    send_udp(port, record("QQ0QQ/P"))
    program.wait_for("Saved unsent record to:")
    send_udp(port, record("TRB1ZZ"))
    program.wait_for("Saved unsent record to:", count=2)
    trouble.clear()
    send_udp(port, record("GD1ZZ"))
    program.wait_for("Cloudlog stored the record: GD1ZZ")
    # Woken by GD1ZZ, the pass tries TRB1ZZ only.
    program.wait_for(re.escape("Resend pass: tried 1, delivered 1, refused 0, left 1"))
    program.send("")
    assert program.wait() == 0
    assert unsent_records(workdir) == [record("QQ0QQ/P")]
    assert uploaded(cloudlog).count(record("QQ0QQ/P")) == 1
    assert program.out.count("Cloudlog refused the record: HTTP 401") == 1


def test_the_backlog_drains_as_soon_as_the_server_is_back(run_log, workdir):
    http_port = free_tcp_port()
    down = [record(f"DN{i}ZZ") for i in range(3)]
    write_unsent(workdir, down)
    program, port = run(run_log, f"http://127.0.0.1:{http_port}/")
    # A server that cannot be reached ends the pass after three tries.
    program.wait_for(re.escape("Resend pass: tried 3, delivered 0, refused 0, left 3"))
    server = CloudlogServer(port=http_port)
    try:
        send_udp(port, record("UP1ZZ"))
        # Well inside the 5 minutes between passes.
        program.wait_for(re.escape("Resend pass: tried 3, delivered 3, refused 0, left 0"),
                         timeout=60)
        assert uploaded(server) == [record("UP1ZZ")] + down
        program.send("")
        assert program.wait() == 0
    finally:
        server.close()
    assert not (workdir / UNSENT).exists()


@pytest.mark.skipif(UNDER_WINE or not hasattr(os, "geteuid"),
                    reason="a file size limit is set on a POSIX process")
def test_a_file_size_limit_hit_during_an_append_loses_and_hides_nothing(run_log, workdir):
    import resource
    program, port = run(run_log, f"http://127.0.0.1:{free_tcp_port()}/")
    first, long, last = record("ZZ1ZZ"), record("ZZ2ZZ", "x" * 600), record("ZZ3ZZ")
    send_udp(port, first)
    program.wait_for("Saved unsent record to:")
    before = (workdir / UNSENT).read_bytes()
    _, hard = resource.prlimit(program.proc.pid, resource.RLIMIT_FSIZE)
    # Room for part of the long record only; Tarnwick.log is past the limit
    # already, so its writes fail too.
    resource.prlimit(program.proc.pid, resource.RLIMIT_FSIZE, (len(before) + 40, hard))
    send_udp(port, long)
    # The record waits in memory, and is written before the next one.
    program.wait_for("Unsent records waiting for disk space: 1")
    assert (workdir / UNSENT).read_bytes() == before
    resource.prlimit(program.proc.pid, resource.RLIMIT_FSIZE, (hard, hard))
    send_udp(port, last)
    program.wait_for("Saved unsent record to:", count=3)
    program.send("")
    assert program.wait() == 0
    assert unsent_records(workdir) == [first, long, last]

    server = CloudlogServer()
    try:
        program, _ = run(run_log, server.url)
        program.wait_for(re.escape("Resend pass: tried 3, delivered 3, refused 0, left 0"))
        assert uploaded(server) == [first, long, last]
    finally:
        server.close()


def test_two_processes_in_one_directory_lose_nothing(start, workdir, cloudlog):
    """One process appends what the server refuses it while the other
    resends and rewrites the file: every tenth of its own records is
    answered 500 the first time, so it keeps records of its own, and each
    record it delivers then wakes a pass over the whole file."""
    refused_once = set()

    def answer(request):
        if request.json["station_profile_id"] != "1":
            return (500, "")
        text = request.json["string"]
        if "FRX" in text and text not in refused_once:
            refused_once.add(text)
            return (500, "")
        return (201, CREATED)
    cloudlog.answer = answer
    ports = {}
    programs = {}
    for profile in ("1", "2"):
        # The second process reads the settings as the first left them.
        ports[profile] = free_udp_port()
        write_config(workdir, url=cloudlog.url, key="k", profile=profile, wsjtx=ports[profile])
        programs[profile] = start("run")
        programs[profile].wait_for(rf"Begin listener on port: {ports[profile]}\n")
    count = 150
    new = [record(f"NEW{i}") for i in range(count)]
    fresh = [record(f"FRX{i}" if i % 10 == 0 else f"FR{i}") for i in range(count)]
    for text, own in zip(new, fresh):
        send_udp(ports["2"], text)
        send_udp(ports["1"], own)
    programs["2"].wait_for("Saved unsent record to:", count=count, timeout=120)
    programs["1"].wait_for("Cloudlog stored the record: FR", count=count - count // 10,
                           timeout=120)
    programs["1"].wait_for("Resend pass:", timeout=120)
    for program in programs.values():
        program.send("")
        assert program.wait() == 0
    resent = [r.json["string"] for r in cloudlog.requests if r.json["station_profile_id"] == "1"]
    kept = unsent_records(workdir)
    assert [text for text in new if text not in resent and text not in kept] == []
    # A record refused once is stored by a later pass or still kept.
    assert [text for text in fresh if resent.count(text) < 2 and text not in kept
            and "FRX" in text] == []
    assert set(kept) <= set(new) | set(fresh)


@pytest.mark.skipif(UNDER_WINE, reason="Wine ends a program at SIGHUP without telling it")
def test_sighup_stops_in_order_with_the_queue_kept(run_log, workdir, cloudlog):
    cloudlog.answer = lambda request: None if b"HANG" in request.body else (201, CREATED)
    program, port = run(run_log, cloudlog.url)
    send_udp(port, record("HANG"))
    cloudlog.wait_for_requests(1)
    queued = [record("ZZ1ZZ"), record("ZZ2ZZ")]
    for text in queued:
        send_udp(port, text)
    time.sleep(0.3)  # let the two queue behind the upload in progress
    program.proc.send_signal(signal.SIGHUP)
    assert program.wait(timeout=60) == 0
    assert sorted(unsent_records(workdir)) == sorted(queued + [record("HANG")])
    assert "Listener stopped on port:" in (workdir / "Tarnwick.log").read_text()


@pytest.mark.skipif(UNDER_WINE, reason="Wine ends a program at SIGHUP without telling it")
def test_sighup_ignored_at_start_stays_ignored(run_log, cloudlog):
    program, port = run(run_log, cloudlog.url,
                        preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    send_udp(port, record("ZZ1ZZ"))
    program.wait_for("Cloudlog stored the record: ZZ1ZZ")
    # Sent while the program waits for Enter: the hangup neither ends it
    # nor its wait for Enter.
    program.proc.send_signal(signal.SIGHUP)
    send_udp(port, record("ZZ2ZZ"))
    program.wait_for("Cloudlog stored the record: ZZ2ZZ")
    assert program.proc.poll() is None
    program.send("")
    assert program.wait() == 0


def test_a_stop_with_a_server_that_never_answers_is_quick_and_keeps_everything(
        run_log, workdir, cloudlog):
    """SIGTERM, or Ctrl+C under Wine (see STOP_SIGNAL). systemd kills at 75 s."""
    old = [record("OLD1ZZ"), record("OLD2ZZ")]
    write_unsent(workdir, old)
    cloudlog.answer = lambda request: None
    program, port = run(run_log, cloudlog.url)
    send_udp(port, record("HANG"))
    cloudlog.wait_for_requests(2)  # the resend pass's upload and the listener's
    queued = [record(f"ZZ{i}ZZ") for i in range(4)]
    for text in queued:
        send_udp(port, text)
    time.sleep(0.3)  # let them queue behind the upload in progress
    program.proc.send_signal(STOP_SIGNAL)
    assert program.wait(timeout=60) == 0
    # The hanging upload was abandoned; its QSO and the queued ones stay in
    # the journal, once each, and the next start delivers them all.
    assert sorted(unsent_records(workdir)) == sorted(old + queued + [record("HANG")])
    cloudlog.answer = lambda request: (201, CREATED)
    before = len(uploaded(cloudlog))
    program, port = run(run_log, cloudlog.url)
    program.wait_for("Cloudlog stored the record: ZZ3ZZ")
    assert set(old + queued + [record("HANG")]) <= set(uploaded(cloudlog)[before:])


@pytest.mark.skipif(UNDER_WINE, reason="FIFOs and symbolic links are POSIX's")
def test_a_fifo_or_a_link_in_the_place_of_an_outbox_file_is_named_and_left_alone(
        run_log, workdir, cloudlog):
    """A side file of an ended process that is a FIFO, and a journal of an
    ended run that links to /dev/zero: each is named, neither is waited on
    or read, a QSO refused meanwhile is kept, and a stop ends."""
    fifo = "Tarnwick-unsent-99999999.adi"
    link = "Tarnwick-unsent-journal-1-1.adi"
    os.mkfifo(workdir / fifo)
    os.symlink("/dev/zero", workdir / link)
    cloudlog.answer = lambda request: CLOUDLOG_WRONG_STATION
    program, port = run(run_log, cloudlog.url)
    program.wait_for(re.escape(fifo) + ": not a regular file")
    program.wait_for(re.escape(link))
    send_udp(port, record("ZZ1ZZ"))
    program.wait_for("Saved unsent record to:")
    program.proc.send_signal(STOP_SIGNAL)
    assert program.wait(timeout=30) == 0
    assert unsent_records(workdir) == [record("ZZ1ZZ")]
    assert (workdir / fifo).exists() and os.path.islink(workdir / link)


def wsjtx_capture(name):
    with open(os.path.join(FIXTURES, "captures", "wsjtx-2.6.1", name), "rb") as f:
        return f.read()


def test_a_record_kept_at_the_stop_was_read_with_its_qso_logged(run_log, workdir, cloudlog):
    """WSJT-X's "QSO Logged" and "Logged ADIF" pair queued behind a hanging
    upload: the record the stop keeps is the one read at the door, its name
    as typed, not as the ADIF lost it."""
    cloudlog.answer = lambda request: None
    program, port = run(run_log, cloudlog.url)
    send_udp(port, record("HANG"))
    cloudlog.wait_for_requests(1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as wsjtx:
        wsjtx.sendto(wsjtx_capture("primary-qso-logged-nonlatin.bin"), ("127.0.0.1", port))
        wsjtx.sendto(wsjtx_capture("primary-logged-adif-nonlatin.bin"), ("127.0.0.1", port))
    time.sleep(0.3)  # let it queue behind the upload in progress
    program.proc.send_signal(STOP_SIGNAL)
    assert program.wait(timeout=60) == 0
    kept = sorted(unsent_records(workdir))
    assert len(kept) == 2 and kept[0] == record("HANG"), kept
    assert "<name:13>\u0141ukasz J\u00fcrgen " in kept[1], kept[1]


def test_records_that_are_no_qso_reach_no_file_whatever_path_they_take(run_log, workdir, cloudlog):
    """20,000 records without a CALL from one sender behind a hanging upload,
    and a stop while they come: none is kept, and the log names them a few
    times, not once each."""
    cloudlog.answer = lambda request: None
    program, port = run(run_log, cloudlog.url)
    send_udp(port, record("HANG"))
    cloudlog.wait_for_requests(1)
    no_call = b"<name:3>Bob <mode:3>FT8 <eor>"
    sent = threading.Event()

    def flood():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for i in range(20_000):
                sender.sendto(no_call, ("127.0.0.1", port))
                if i == 10_000:
                    sent.set()

    flooder = threading.Thread(target=flood)
    flooder.start()
    sent.wait(60)
    program.proc.send_signal(STOP_SIGNAL)
    flooder.join()
    assert program.wait(timeout=60) == 0
    assert unsent_records(workdir) == [record("HANG")]
    named = program.out.count("Not uploaded, no CALL in this record from")
    assert 1 <= named <= 2, program.out[-3000:]


# Datagrams of 60 kB past the queue's bound: 418 of them fill its 24 MiB.
FLOOD = 450


def test_a_flood_past_the_queue_bound_is_written_to_the_file(run_log, workdir, cloudlog):
    """24 MiB of datagrams queue behind a hanging upload; the rest go straight
    to the unsent file, none dropped."""
    cloudlog.answer = lambda request: None
    program, port = run(run_log, cloudlog.url)
    send_udp(port, record("HANG"))
    cloudlog.wait_for_requests(1)
    flood = [record(f"FL{i:03}ZZ", f"{i:03}" + "x" * 59_900) for i in range(FLOOD)]
    for text in flood:
        send_udp(port, text)
        time.sleep(0.01)  # pacing only: the socket's queue holds a few datagrams of this size
    # 418 of them fill the 24 MiB; the receive thread keeps each further one.
    program.wait_for("Saved unsent record to:", count=21, timeout=60)
    program.proc.send_signal(STOP_SIGNAL)
    assert program.wait(timeout=60) == 0
    # Every one is kept. The journal, too large to write again within the
    # stop, is left as it was: it may hold those written to the unsent file
    # too, which the next start meets as duplicates.
    kept = unsent_records(workdir)
    assert set(kept) == set(flood + [record("HANG")])


def test_records_past_the_queue_bound_reach_the_logbook_in_arrival_order(
        run_log, workdir, cloudlog):
    """A flood past the queue's bound behind a slow upload: the records spilled
    to the unsent file are sent after the older ones still queued, and the
    records after them follow them, so the logbook gets every one in the order
    it came."""
    release = threading.Event()

    def answer(request):
        if b"HANG" in request.body:
            release.wait(60)
        return 201, CREATED

    cloudlog.answer = answer
    program, port = run(run_log, cloudlog.url)
    send_udp(port, record("HANG"))
    cloudlog.wait_for_requests(1)
    flood = [record(f"FL{i:03}ZZ", f"{i:03}" + "x" * 59_900) for i in range(FLOOD)]
    for text in flood[:-10]:
        send_udp(port, text)
        time.sleep(0.01)  # pacing only, as above
    program.wait_for("Saved unsent record to:", count=5, timeout=60)
    release.set()
    # These come while the queue is still being uploaded: they follow the
    # spilled ones through the file.
    for text in flood[-10:]:
        send_udp(port, text)
        time.sleep(0.01)
    cloudlog.wait_for_requests(1 + len(flood), timeout=120)
    program.wait_for(re.escape("Resend pass:"), timeout=30)
    assert uploaded(cloudlog) == [record("HANG")] + flood
    assert unsent_records(workdir) == []
    program.send("")
    assert program.wait(timeout=60) == 0
