#!/usr/bin/python3
"""The outbox under a server that never answers.

stop: a listener's upload hangs with 6 records queued behind it; SIGTERM is
sent and the time to the exit measured, and the records in the unsent file
counted (7 of 7 expected). flood: 2,000 datagrams of 60 kB arrive while the
upload hangs; the peak resident memory (VmHWM) is read before and after, and
every record must be in the unsent file after the stop.

    bench/outbox.py --bin BUILD/tarnwick [--runs 5]
"""
import argparse
import os
import pathlib
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from conftest import (CloudlogServer, Tarnwick, free_udp_port, record,  # noqa: E402
                      send_udp, unsent_records, write_config)


def started():
    work = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-outbox-"))
    server = CloudlogServer()
    server.answer = lambda request: None
    port = free_udp_port()
    write_config(work, url=server.url, key="k", profile="1", wsjtx=port)
    program = Tarnwick(["run"], work)
    program.wait_for("Begin listener")
    send_udp(port, record("HANG"))
    server.wait_for_requests(1)
    return work, server, port, program


def vmhwm_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM"):
                return int(line.split()[1])
    return 0


def stop(runs):
    worst = 0.0
    for run in range(runs):
        work, server, port, program = started()
        queued = [record(f"Q{i}ZZ") for i in range(6)]
        for text in queued:
            send_udp(port, text)
        time.sleep(0.3)  # let them queue behind the upload in progress
        began = time.monotonic()
        program.proc.send_signal(signal.SIGTERM)
        code = program.wait(timeout=120)
        took = time.monotonic() - began
        worst = max(worst, took)
        kept = len(unsent_records(work))
        print(f"  stop, run {run + 1}: exit {code} after {took:.2f} s, kept {kept} of 7")
        server.close()
    print(f"  stop: slowest {worst:.2f} s (systemd kills at 75 s)")


def flood():
    work, server, port, program = started()
    idle = vmhwm_kib(program.proc.pid)
    sent = [record(f"FL{i:04}ZZ", "x" * 59_900) for i in range(2000)]
    for text in sent:
        send_udp(port, text)
        time.sleep(0.003)  # the socket's queue holds only a few datagrams this size
    program.wait_for("Saved unsent record to:", count=2000 - 279, timeout=300)
    peak = vmhwm_kib(program.proc.pid)
    program.proc.send_signal(signal.SIGTERM)
    code = program.wait(timeout=120)
    kept = unsent_records(work)
    whole = sorted(kept) == sorted(sent + [record("HANG")])
    print(f"  flood: VmHWM {idle} KiB idle, {peak} KiB after 2,000 x 60 kB; exit {code}; "
          f"{len(kept)} records kept, every one: {whole}")
    server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the tarnwick binary")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    os.environ["TARNWICK_BIN"] = os.path.abspath(args.bin)
    print("== Outbox: stop and flood with a server that never answers")
    stop(args.runs)
    flood()


if __name__ == "__main__":
    main()
