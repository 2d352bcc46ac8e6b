"""Faults around the forwarding path: no record is lost, and the listener
goes on receiving afterwards."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import (CREATED, DROP, STOP_SIGNAL, UNDER_WINE, UNSENT, CloudlogServer,
                      free_tcp_port, free_udp_port, record, send_udp, unsent_records, uploaded,
                      within, write_config)


@pytest.fixture
def run_wsjtx(run_log):
    """Starts `run log` with a WSJTX listener uploading to url."""

    def _run(url):
        program, ports = run_log(url)
        return program, ports["wsjtx"]

    return _run


# A minute: the upload's overall time-out runs out.
@pytest.mark.slow
def test_server_that_never_answers_times_out_and_loses_nothing(run_wsjtx, cloudlog, workdir):
    cloudlog.answer = lambda request: None if b"HANG" in request.body else (201, CREATED)
    program, port = run_wsjtx(cloudlog.url)
    send_udp(port, record("HANG"))
    cloudlog.wait_for_requests(1)
    later = [record(f"ZZ{i}ZZ") for i in range(5)]
    for text in later:
        send_udp(port, text)
    program.wait_for("Error making request:", timeout=90)
    # A delivered record wakes the resend pass, which may try HANG again.
    program.wait_for("Cloudlog stored the record: ZZ4ZZ", timeout=30)
    assert [text for text in uploaded(cloudlog)[1:] if text != record("HANG")] == later
    assert unsent_records(workdir) == [record("HANG")]
    program.send("")
    assert program.wait() == 0


def test_connection_closed_mid_answer(run_wsjtx, cloudlog, workdir):
    cloudlog.answer = lambda request: DROP if b"DROP" in request.body else (201, CREATED)
    program, port = run_wsjtx(cloudlog.url)
    send_udp(port, record("DROP"))
    program.wait_for("Error making request:")
    send_udp(port, record("ZZ1ZZ"))
    cloudlog.wait_for_requests(2)
    program.wait_for(re.escape("Sending to CloundLog: " + record("ZZ1ZZ")))
    program.send("")
    assert program.wait() == 0
    assert unsent_records(workdir) == [record("DROP")]
    # The delivered record wakes the resend pass, which may try DROP again.
    assert [text for text in uploaded(cloudlog) if text != record("DROP")] == [record("ZZ1ZZ")]


# Set in the run of a test that has moved itself into a network namespace.
IN_NETNS = "TARNWICK_TEST_IN_NETNS"


def loopback_only_namespace_missing():
    """Why this machine cannot run a command in a network namespace of its
    own with only lo up (`unshare -n`, which needs root), or None when it
    can."""
    if UNDER_WINE:
        # Wine's sockets are made by the wineserver, which runs outside the
        # namespace: the program would listen where the test cannot send.
        return "under Wine the program's sockets live outside the namespace"
    for tool in ("unshare", "ip"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    probe = subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "up"],
                           capture_output=True, text=True, timeout=within(30))
    if probe.returncode != 0:
        return f"unshare -n is not available here: {probe.stderr.strip()}"
    return None


def run_in_loopback_only_namespace(test_name):
    """Runs test_name of this file again in a network namespace with only lo,
    so that nothing it sends can leave the machine; fails when it fails."""
    missing = loopback_only_namespace_missing()
    if missing:
        pytest.skip(missing)
    env = dict(os.environ, **{IN_NETNS: "1"})
    result = subprocess.run(
        ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
         sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         f"{os.path.abspath(__file__)}::{test_name}"],
        env=env, capture_output=True, text=True, timeout=within(300))
    assert result.returncode == 0, result.stdout + result.stderr


def test_host_name_that_does_not_resolve(run_wsjtx, workdir):
    # The name lookup would ask the machine's resolver: it runs where it can
    # reach nothing but loopback.
    if os.environ.get(IN_NETNS) != "1":
        run_in_loopback_only_namespace("test_host_name_that_does_not_resolve")
        return
    program, port = run_wsjtx("http://no-such-host.invalid/")
    send_udp(port, record("ZZ1ZZ"))
    program.wait_for("Error making request:")
    send_udp(port, record("ZZ2ZZ"))
    program.wait_for("Error making request:", count=2)
    program.wait_for("Saved unsent record to:", count=2)
    assert unsent_records(workdir) == [record("ZZ1ZZ"), record("ZZ2ZZ")]


def test_server_down_for_a_while_then_back(run_wsjtx, workdir):
    http_port = free_tcp_port()
    program, port = run_wsjtx(f"http://127.0.0.1:{http_port}/")
    down = [record(f"DN{i}ZZ") for i in range(3)]
    for text in down:
        send_udp(port, text)
    program.wait_for("Saved unsent record to:", count=3)
    server = CloudlogServer(port=http_port)
    try:
        send_udp(port, record("UP1ZZ"))
        # The delivered record wakes the resend pass, which sends the rest.
        program.wait_for(re.escape("Resend pass: tried 3, delivered 3, refused 0, left 0"),
                         timeout=60)
        assert sorted(uploaded(server)) == sorted(down + [record("UP1ZZ")])
    finally:
        server.close()
    assert unsent_records(workdir) == []


def test_port_held_by_another_process(start, workdir, cloudlog):
    port = free_udp_port()
    holder = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    holder.bind(("::", port))
    write_config(workdir, url=cloudlog.url, key="k", profile="1", wsjtx=port)
    # From the menu: a service whose every port is taken at the start ends
    # instead (test_command_line.py).
    program = start()
    program.send("R")
    program.wait_for("in use")
    # A second R stops the listener that never began: it says nothing of a stop.
    program.send("R")
    program.wait_for("in use", count=2)
    assert "Listener stopped" not in program.out
    time.sleep(2)  # a few windows pass; each retries the bind
    holder.close()
    program.wait_for(rf"Begin listener on port: {port}\n")
    assert program.out.count("in use") == 2
    send_udp(port, record("ZZ1ZZ"))
    cloudlog.wait_for_requests(1)
    program.send("Q")
    assert program.wait() == 0


def test_sigterm_during_an_upload(run_wsjtx, cloudlog, workdir):
    """SIGTERM, or Ctrl+C under Wine (see STOP_SIGNAL)."""
    cloudlog.delay = 2.0
    program, port = run_wsjtx(cloudlog.url)
    send_udp(port, record("ZZ1ZZ"))
    cloudlog.wait_for_requests(1)
    send_udp(port, record("ZZ2ZZ"))
    send_udp(port, record("ZZ3ZZ"))
    time.sleep(0.3)  # let the two queue behind the upload in progress
    program.proc.send_signal(STOP_SIGNAL)
    assert program.wait(timeout=30) == 0
    assert uploaded(cloudlog) == [record("ZZ1ZZ")]
    # The stop does not wait for the upload in progress: its QSO stays in the
    # journal with the queued ones (if the server stored it after all, the
    # next start meets it as a duplicate).
    assert unsent_records(workdir) == [record("ZZ1ZZ"), record("ZZ2ZZ"), record("ZZ3ZZ")]
    log = (workdir / "Tarnwick.log").read_text()
    assert "Listener stopped on port:" in log
    assert re.search(r"QSOs kept for the next start, 3, in: Tarnwick-unsent-journal-\d+-\d+\.adi\n",
                     log)


@pytest.mark.parametrize("args", [["log"], []])
def test_sigint_ends_either_mode_in_order(start, workdir, args):
    program = start(*args)
    program.wait_for("Press ENTER" if args else "Enter command")
    program.proc.send_signal(signal.SIGINT)
    assert program.wait() == 0


def test_unwritable_unsent_file_is_reported_and_the_listener_goes_on(run_wsjtx, workdir):
    # Root may write anywhere, so a directory in the file's place stands in
    # for a read-only one.
    (workdir / UNSENT).mkdir()
    program, port = run_wsjtx(f"http://127.0.0.1:{free_tcp_port()}/")
    send_udp(port, record("ZZ1ZZ"))
    program.wait_for("Unsent records waiting for disk space: 1")
    send_udp(port, record("ZZ2ZZ"))
    program.wait_for("Unsent records waiting for disk space: 2")
    program.send("")
    assert program.wait() == 0
    # At the stop the waiting records go to the journal, which the disk
    # still takes, for the next start.
    assert unsent_records(workdir) == [record("ZZ1ZZ"), record("ZZ2ZZ")]
    assert "Could not save unsent record" not in program.err
    assert "QSOs kept for the next start, 2, in: Tarnwick-unsent-journal-" in program.out


@pytest.mark.skipif(UNDER_WINE, reason="a FIFO is POSIX's")
@pytest.mark.parametrize("name", ["tarnwick.ini", "Tarnwick.log"])
def test_a_fifo_in_the_place_of_the_settings_or_the_log_is_named_not_waited_on(
        start, workdir, name):
    os.mkfifo(workdir / name)
    program = start("run", "log")
    program.proc.stdin.close()
    status = program.wait(timeout=30)
    said = program.out + program.err
    if name == "tarnwick.ini":
        assert status == 78
        assert "tarnwick.ini cannot be read: not a regular file" in said
    else:
        assert status == 1
        assert "open Tarnwick.log: not a regular file" in said


@pytest.mark.skipif(os.geteuid() == 0, reason="root ignores directory permissions")
def test_log_in_read_only_directory(start, workdir):
    workdir.chmod(0o555)
    try:
        program = start("log")
        assert program.wait() == 1
        assert "Permission denied" in program.err
    finally:
        workdir.chmod(0o755)




def test_an_answer_too_large_to_read_is_named_and_the_record_kept(run_wsjtx, workdir):
    """A server whose answer header is 10 MB: more than the HTTP library reads."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)

    def answer():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                try:
                    conn.recv(65536)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * (10 << 20)
                                 + b"\r\nContent-Length: 2\r\n\r\n{}")
                except OSError:
                    pass

    threading.Thread(target=answer, daemon=True).start()
    try:
        program, port = run_wsjtx(f"http://127.0.0.1:{server.getsockname()[1]}/")
        send_udp(port, record("ZZ1ZZ"))
        program.wait_for("Saved unsent record to:")
        program.send("")
        assert program.wait() == 0
    finally:
        server.close()
    assert unsent_records(workdir) == [record("ZZ1ZZ")]
    if UNDER_WINE:
        return  # Wine's WinHTTP reads a header of any size; Windows' stops at 64 KB
    assert re.search(r"Error making request: Cloudlog's answer is too large: ", program.out), \
        program.out
    assert "Out of memory" not in program.out
