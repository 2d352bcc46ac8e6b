"""A QSO is on disk from the moment it arrives: kill -9 at any instant, with
the server working, hanging or failing, loses none that arrived a second
before it. The next start takes the ended run's journal over and delivers
it; duplicates are allowed, as both servers answer them as such."""
import os
import random
import re
import signal
import threading
import time

import pytest

from conftest import (CREATED, STOP_SIGNAL, UNDER_WINE, free_udp_port, record, send_udp,
                      within, write_config)

KILLS = 20
CALL_RE = re.compile(r"<call:\d+>(\w+)")


class Logbook:
    """What the loopback server stored, whatever it was told to answer."""

    def __init__(self, server):
        self.server = server
        self.stored = set()
        self.mode = "working"
        self._lock = threading.Lock()
        server.answer = self._answer

    def _answer(self, request):
        call = CALL_RE.search(request.json["string"]).group(1)
        if self.mode == "hanging":
            return None
        if self.mode == "503":
            time.sleep(0.2)
            return 503, "<html><body>Service Unavailable</body></html>"
        with self._lock:
            self.stored.add(call)
        return 201, CREATED

    def has(self, calls):
        with self._lock:
            return calls <= self.stored


WINE_KILL = "kill -9 of the Wine loader does not end the Windows process at that instant"


def kill_again_and_again(start, workdir, cloudlog, kills):
    """Kills the program kills times at random instants, each time starting
    it again with a working server, and asserts that every QSO sent a second
    before the kill reaches the server."""
    seed = int(os.environ.get("TARNWICK_KILL_SEED", str(time.time_ns() % 2**32)))
    print(f"TARNWICK_KILL_SEED={seed}")  # replays this run
    rng = random.Random(seed)
    logbook = Logbook(cloudlog)
    port = free_udp_port()
    write_config(workdir, url=cloudlog.url, key="k", profile="1", wsjtx=port)
    number = 0
    for kill in range(kills):
        logbook.mode = ("working", "hanging", "503")[kill % 3]
        program = start("run", "log")
        program.wait_for(r"Begin listener on port: " + str(port) + "\n")
        sent = []  # (call, when)
        until = time.monotonic() + rng.uniform(1.2, 2.5)
        while time.monotonic() < until:
            number += 1
            call = f"K{kill:02}N{number:04}"
            send_udp(port, record(call))
            sent.append((call, time.monotonic()))
            time.sleep(rng.uniform(0.0, 0.15))
        time.sleep(rng.uniform(0.0, 0.3))
        killed_at = time.monotonic()
        program.proc.send_signal(signal.SIGKILL)
        program.wait()
        due = {call for call, when in sent if when <= killed_at - 1.0}
        # Started again with a working server: the ended run's journal is
        # taken over and delivered.
        logbook.mode = "working"
        again = start("run", "log")
        again.wait_for(r"Begin listener on port: " + str(port) + "\n")
        deadline = time.monotonic() + within(30)
        while not logbook.has(due) and time.monotonic() < deadline:
            time.sleep(0.1)
        missing = sorted(due - logbook.stored)
        assert not missing, (f"seed {seed}, kill {kill}: lost {missing}\n{again.out}\n"
                             f"{sorted(os.listdir(workdir))}")
        again.proc.send_signal(STOP_SIGNAL)
        assert again.wait(timeout=60) == 0


@pytest.mark.skipif(UNDER_WINE, reason=WINE_KILL)
def test_kill_9_once_for_each_kind_of_server(start, workdir, cloudlog):
    kill_again_and_again(start, workdir, cloudlog, kills=3)


@pytest.mark.slow
@pytest.mark.skipif(UNDER_WINE, reason=WINE_KILL)
def test_kill_9_at_random_instants_loses_nothing_that_arrived_a_second_before(
        start, workdir, cloudlog):
    kill_again_and_again(start, workdir, cloudlog, kills=KILLS)
