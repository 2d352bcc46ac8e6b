"""A terminal that takes nothing (output paused with Ctrl+S) holds up neither
the uploads nor a stop: the console lines wait in a bounded buffer written by
a thread of their own, the lines past it are counted, and the log file gets
every line. Runs the binary on a pseudo-terminal; skipped under Wine, where
a pseudo-terminal is no Windows console."""
import re
import threading

import pytest

from conftest import (CREATED, UNDER_WINE, free_udp_port, record, send_udp, unsent_records,
                      write_config)
from test_echo import OnTerminal

pytestmark = pytest.mark.skipif(UNDER_WINE, reason="under Wine a pseudo-terminal is no Windows console")

XOFF, XON = "\x13", "\x11"
STORED = 200
RECORDS = 300


def calls(texts):
    return {re.search(r"<call:\d+>(\w+)", text).group(1) for text in texts}


def test_a_paused_terminal_holds_up_no_upload_and_no_stop(workdir, cloudlog):
    answered = []
    lock = threading.Lock()

    def answer(request):
        # The first 200 are stored; then the server hangs, so records queue.
        with lock:
            answered.append(request)
            return (201, CREATED) if len(answered) <= STORED else None

    cloudlog.answer = answer
    port = free_udp_port()
    write_config(workdir, url=cloudlog.url, key="k", profile="1", wsjtx=port)
    program = OnTerminal(workdir, ["run", "log"])
    try:
        program.wait_for("Press ENTER to exit")
        # The listener binds its socket on a thread of its own: datagrams sent
        # before its begin line could find no socket.
        program.wait_for(f"Begin listener on port: {port}")
        program.type(XOFF)
        # Each record makes a line of about 2 KB: far more than the buffer.
        sent = [record(f"PT{i:03}ZZ", "c" * 2000) for i in range(RECORDS)]
        for text in sent:
            send_udp(port, text)
        cloudlog.wait_for_requests(STORED + 1, timeout=60)
        # Resumed, the terminal is told how many lines it did not get.
        program.type(XON)
        # The whole line: a terminal just resumed may take it in pieces.
        program.wait_for("they are in Tarnwick.log)\r\n", timeout=30)
        assert re.search(rb"\d\d:\d\d:\d\d Lines not shown: \d+ \(the terminal took none of them; "
                         rb"they are in Tarnwick.log\)\r\n", program.out)
        # Paused again, and stopped: the stop does not wait for the terminal.
        program.type(XOFF)
        program.proc.terminate()
        assert program.finish(timeout=10) == 0
        stored = [r.json["string"] for r in cloudlog.requests[:STORED]]
        kept = unsent_records(workdir)
        assert calls(stored) | calls(kept) == calls(sent)
        assert len(kept) == RECORDS - STORED
        log = (workdir / "Tarnwick.log").read_text()
        assert log.count("Cloudlog stored the record: PT") == STORED
        assert re.search(r"QSOs kept for the next start, \d+, in: Tarnwick-unsent-journal-", log)
    finally:
        program.type(XON)
        program.close()


def test_a_paused_terminal_and_a_full_disk_at_once_still_let_the_stop_end(workdir, cloudlog):
    """No file may grow (a full disk) and the terminal, which is standard
    error too, takes nothing: the QSOs that only memory holds can go nowhere.
    The stop still ends, and says so by its status."""
    import resource
    cloudlog.answer = lambda request: (500, "")
    port = free_udp_port()
    write_config(workdir, url=cloudlog.url, key="k", profile="1", wsjtx=port)
    program = OnTerminal(workdir, ["run", "log"])
    try:
        program.wait_for(f"Begin listener on port: {port}")
        resource.prlimit(program.proc.pid, resource.RLIMIT_FSIZE, (0, 0))
        program.type(XOFF)
        # Lines of about 2 KB each: far more than the terminal holds.
        for i in range(RECORDS):
            send_udp(port, record(f"FD{i:03}ZZ", "c" * 2000))
        cloudlog.wait_for_requests(RECORDS, timeout=60)
        program.proc.terminate()
        assert program.finish(timeout=15) == 1
    finally:
        program.type(XON)
        program.close()
