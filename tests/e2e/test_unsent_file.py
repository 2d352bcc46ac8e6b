"""The unsent file when the world around it is odd: its lock held by another
process, a disk that takes nothing, a lock file that is a directory or a
dangling link. Each through the real binary, a loopback server and real
files; every record must end in the unsent file, a side file beside it, or
whole on standard error."""
import os
import re
import signal
import time

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None

import pytest

from conftest import (CREATED, STOP_SIGNAL, UNDER_WINE, UNSENT, CloudlogServer, record,
                      send_udp, unsent_records, uploaded)

LOCK = UNSENT + ".lock"


def side_files(workdir):
    return sorted(p.name for p in workdir.glob("Tarnwick-unsent-*.adi")
                  if re.fullmatch(r"Tarnwick-unsent-\d+\.adi", p.name))


def kept_anywhere(workdir):
    """The records in the unsent file, the journals and every side file."""
    kept = unsent_records(workdir)
    for name in side_files(workdir):
        kept += [line for line in (workdir / name).read_text().splitlines()
                 if line.endswith("<eor>")]
    return kept


def write_unsent(workdir, records):
    (workdir / UNSENT).write_text("Kept.\n<adif_ver:5>3.1.4 <EOH>\n"
                                  + "".join(r + "\n" for r in records))


@pytest.mark.skipif(UNDER_WINE or fcntl is None, reason="the lock is held by flock, a POSIX lock")
def test_a_lock_held_by_another_process_neither_holds_up_a_stop_nor_loses_a_record(
        run_log, workdir, cloudlog):
    old = [record("OLD1ZZ")]
    write_unsent(workdir, old)
    cloudlog.answer = lambda request: None  # the server never answers
    program, ports = run_log(cloudlog.url)
    port = ports["wsjtx"]
    program.wait_for("Resending unsent records: Tarnwick-unsent.adi")
    send_udp(port, record("HANG"))
    cloudlog.wait_for_requests(2)
    queued = [record(f"ZZ{i}ZZ") for i in range(5)]
    for text in queued:
        send_udp(port, text)
    time.sleep(0.3)  # let them queue behind the upload in progress
    # This test process holds the lock, as another tarnwick frozen in its
    # save would. The stop needs it not: its QSOs stay in its journal.
    with open(workdir / LOCK, "a") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        program.proc.send_signal(signal.SIGTERM)
        assert program.wait(timeout=10) == 0
        assert sorted(kept_anywhere(workdir)) == sorted(old + queued + [record("HANG")])
        assert side_files(workdir) == []

    # The lock is free: the next start's pass takes the journal over and
    # sends everything.
    server = CloudlogServer()
    try:
        program, _ = run_log(server.url)
        program.wait_for(re.escape("Resend pass: tried 7, delivered 7, refused 0, left 0"))
        assert sorted(uploaded(server)) == sorted(old + queued + [record("HANG")])
        assert side_files(workdir) == []
        assert not (workdir / UNSENT).exists()
    finally:
        server.close()


def test_a_stop_during_a_pass_over_a_large_file_is_quick_and_keeps_every_record(
        run_log, workdir, cloudlog):
    # More than the pass reads ahead at once (16 MiB), so that the stop meets
    # a walk that streams the file and rewrites what it delivered.
    note = "x" * 120
    old = [record(f"ZZ{i}ZZ", note) for i in range(150_000)]
    write_unsent(workdir, old)
    program, _ = run_log(cloudlog.url)
    program.wait_for("Resending unsent records: Tarnwick-unsent.adi")
    cloudlog.wait_for_requests(50, timeout=60)
    program.proc.send_signal(STOP_SIGNAL)
    assert program.wait(timeout=10) == 0
    # Every record is in the logbook or still in the file (a record both
    # delivered and kept is a harmless duplicate at the next pass).
    delivered = set(uploaded(cloudlog))
    kept = set(kept_anywhere(workdir))
    assert [r for r in old if r not in delivered and r not in kept] == []
    assert delivered <= set(old)


def no_file_may_grow():
    import resource
    # The program ignores SIGXFSZ itself, but only once it runs; a sanitizer's
    # runtime writes a file of its own before that, and must see the error too
    # rather than die of the signal.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))


@pytest.mark.skipif(UNDER_WINE, reason="a file size limit is set on a POSIX process")
@pytest.mark.parametrize("space_returns", [True, False])
def test_records_the_disk_cannot_take_wait_for_space_and_are_never_dropped(
        run_log, workdir, cloudlog, space_returns):
    """The server refuses every record while no file may grow (as on a full
    disk). The records wait in memory; once space returns the stop writes
    them to the journal, and while it does not they go whole to standard
    error."""
    import resource
    cloudlog.answer = lambda request: (500, "")
    program, ports = run_log(cloudlog.url, preexec_fn=no_file_may_grow)
    sent = [record(f"FD{i}ZZ") for i in range(3)]
    for i, text in enumerate(sent):
        send_udp(ports["wsjtx"], text)
        program.wait_for(f"Unsent records waiting for disk space: {i + 1}\n")
    assert unsent_records(workdir) == []
    if space_returns:
        resource.prlimit(program.proc.pid, resource.RLIMIT_FSIZE,
                         (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    program.send("")
    assert program.wait() == 0
    if space_returns:
        assert unsent_records(workdir) == sent
        assert "Could not save unsent record" not in program.err
    else:
        assert unsent_records(workdir) == []
        assert program.err.splitlines() == [f"Could not save unsent record: {text}"
                                              for text in sent]


@pytest.mark.parametrize("odd", ["directory", "dangling link"])
def test_an_odd_lock_file_is_told_once_and_records_are_still_kept(
        run_log, workdir, cloudlog, odd):
    if odd == "directory":
        (workdir / LOCK).mkdir()
    elif UNDER_WINE or not hasattr(os, "symlink"):
        pytest.skip("a symbolic link is made on POSIX")
    else:
        os.symlink("elsewhere", workdir / LOCK)
    cloudlog.answer = lambda request: (500, "")
    program, ports = run_log(cloudlog.url)
    sent = [record("OD1ZZ"), record("OD2ZZ")]
    for text in sent:
        send_udp(ports["wsjtx"], text)
    program.wait_for("Saved unsent record to: " + re.escape(UNSENT), count=2)
    program.send("")
    assert program.wait() == 0
    assert unsent_records(workdir) == sent
    assert program.out.count("Cannot use the lock file") == 1
    assert LOCK in program.out
    assert not (workdir / "elsewhere").exists()


def test_files_of_an_ended_tarnwick_whose_id_another_program_has_now_are_sent(
        run_log, workdir, cloudlog):
    """A side file and a journal named with the id of a live process that is
    no tarnwick (this test's own): the tarnwick that wrote them ended, so
    their QSOs reach the logbook, whatever has the id now."""
    pid = os.getpid()
    side = [record("SD1ZZ"), record("SD2ZZ")]
    journal = [record("JR1ZZ")]
    (workdir / f"Tarnwick-unsent-{pid}.adi").write_text(
        "Kept.\n<adif_ver:5>3.1.4 <EOH>\n" + "".join(r + "\n" for r in side))
    (workdir / f"Tarnwick-unsent-journal-{pid}-1.adi").write_text(
        "QSOs.\n<adif_ver:5>3.1.4 <EOH>\n" + "".join(r + "\n" for r in journal))
    program, _ = run_log(cloudlog.url)
    program.wait_for(re.escape("Resend pass: tried 3, delivered 3, refused 0, left 0"))
    assert sorted(uploaded(cloudlog)) == sorted(side + journal)
    assert side_files(workdir) == []
    assert unsent_records(workdir) == []
