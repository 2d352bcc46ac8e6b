#!/usr/bin/python3
"""The outbox under a server that never answers.

flood3: the same for three listeners at once, each behind its own hanging
upload, 2,000 datagrams each.

stop: a listener's upload hangs with 6 records queued behind it; SIGTERM is
sent and the time to the exit measured, and the records in the unsent file
counted (7 of 7 expected). flood: 2,000 datagrams of 60 kB arrive while the
upload hangs; the peak resident memory (VmHWM) is read before and after, and
every record must be in the unsent file after the stop.

big: a 150 MB unsent file (about 970,000 records) and a server that never
answers; SIGTERM comes during the first resend pass. The peak resident memory
of the program and the time to its exit are measured, and the file must be
whole afterwards.

walk: the same file walked by bench/unsent_walk (the unsent file's own walk,
without HTTP), once per mode: keeping every record, delivering every record
(the batched rewrites), and a stop 300 ms into the walk while keeping or
delivering. Each prints the walk's peak memory (VmHWM) and, for the stops,
the time from the stop to the walk's return.

    bench/outbox.py --bin BUILD/tarnwick [--runs 5] [--walk-tool BUILD/bench/unsent_walk]
        [--big-mb 150] [--only stop,flood,big,walk]
"""
import argparse
import os
import pathlib
import shutil
import signal
import subprocess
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
        shutil.rmtree(work, ignore_errors=True)
    print(f"  stop: slowest {worst:.2f} s (the target: 1 s)")


def flood():
    work, server, port, program = started()
    idle = vmhwm_kib(program.proc.pid)
    sent = [record(f"FL{i:04}ZZ", "x" * 59_900) for i in range(2000)]
    for text in sent:
        send_udp(port, text)
        time.sleep(0.003)  # the socket's queue holds only a few datagrams this size
    # The queues' 24 MiB bound holds 418 of them; the rest go to the file.
    program.wait_for("Saved unsent record to:", count=2000 - 418, timeout=300)
    peak = vmhwm_kib(program.proc.pid)
    began = time.monotonic()
    program.proc.send_signal(signal.SIGTERM)
    code = program.wait(timeout=120)
    took = time.monotonic() - began
    # A journal too large to write again within the stop stays as it was,
    # with records the unsent file holds too: duplicates, never a loss.
    kept = unsent_records(work)
    whole = set(kept) == set(sent + [record("HANG")])
    print(f"  flood: VmHWM {idle} KiB idle, {peak} KiB after 2,000 x 60 kB; exit {code} after "
          f"{took:.2f} s; {len(kept)} records kept ({len(set(kept))} distinct), every one: {whole}")
    server.close()
    shutil.rmtree(work, ignore_errors=True)


def flood3():
    """Three listeners flooded at once, each behind its own hanging upload:
    the process's bounds hold for all of them together."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-outbox-"))
    server = CloudlogServer()
    server.answer = lambda request: None
    ports = [free_udp_port() for _ in range(3)]
    write_config(work, url=server.url, key="k", profile="1", wsjtx=ports[0], varac=ports[1],
                 js8call=ports[2])
    program = Tarnwick(["run"], work)
    program.wait_for("Begin listener", count=3)
    for i, port in enumerate(ports):
        send_udp(port, record(f"HANG{i}"))
    server.wait_for_requests(3)
    idle = vmhwm_kib(program.proc.pid)
    sent = []
    for n in range(2000):
        for i, port in enumerate(ports):
            text = record(f"F{i}{n:04}ZZ", "x" * 59_900)
            sent.append(text)
            send_udp(port, text)
        time.sleep(0.009)  # each socket's queue holds only a few datagrams this size
    # The queues' 24 MiB hold 418 of them, for the three together; the rest
    # go to the file. Measured once the file has stopped growing.
    program.wait_for("Saved unsent record to:", count=len(sent) - 418 - 100, timeout=600)
    saved, still = -1, 0
    while still < 3:
        time.sleep(1)
        now = program.out.count("Saved unsent record to:")
        still = still + 1 if now == saved else 0
        saved = now
    peak = vmhwm_kib(program.proc.pid)
    began = time.monotonic()
    program.proc.send_signal(signal.SIGTERM)
    code = program.wait(timeout=120)
    took = time.monotonic() - began
    kept = unsent_records(work)
    whole = set(kept) == set(sent + [record(f"HANG{i}") for i in range(3)])
    print(f"  flood3: VmHWM {idle} KiB idle, {peak} KiB after 3 x 2,000 x 60 kB; exit {code} "
          f"after {took:.2f} s; every one kept: {whole}")
    server.close()
    shutil.rmtree(work, ignore_errors=True)


def big(megabytes, tool):
    work = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-big-"))
    subprocess.run([tool, "make", str(megabytes)], cwd=work, check=True, capture_output=True)
    size = (work / "Tarnwick-unsent.adi").stat().st_size
    server = CloudlogServer()
    server.answer = lambda request: None
    write_config(work, url=server.url, key="k", profile="1", wsjtx=free_udp_port())
    program = Tarnwick(["run"], work)
    program.wait_for("Begin listener")
    time.sleep(0.5)  # the first pass is reading the file, or waiting on its first upload
    began = time.monotonic()
    program.proc.send_signal(signal.SIGTERM)
    peak = 0
    while program.proc.poll() is None:  # the peak up to the exit
        peak = max(peak, vmhwm_kib(program.proc.pid))
        time.sleep(0.01)
    code = program.wait(timeout=120)
    took = time.monotonic() - began
    whole = (work / "Tarnwick-unsent.adi").stat().st_size == size
    print(f"  big: {size / 1e6:.0f} MB unsent file, SIGTERM 0.5 s after the start: exit {code} "
          f"after {took:.2f} s, VmHWM {peak} KiB, file whole: {whole}")
    server.close()
    shutil.rmtree(work, ignore_errors=True)


def walk(megabytes, tool):
    work = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-walk-"))
    made = subprocess.run([tool, "make", str(megabytes)], cwd=work, check=True,
                          capture_output=True, text=True).stdout.strip()
    original = work / "original.adi"
    os.rename(work / "Tarnwick-unsent.adi", original)
    print(f"  walk: {megabytes} MB, {made}")
    for mode in (["keep"], ["deliver"], ["stop-keep", "300"], ["stop-deliver", "300"]):
        shutil.copyfile(original, work / "Tarnwick-unsent.adi")
        result = subprocess.run([tool] + mode, cwd=work, capture_output=True, text=True)
        lines = result.stdout.strip().splitlines()
        print(f"    {lines[-1] if lines else result.stderr.strip()}")
    shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the tarnwick binary")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--walk-tool", help="bench/unsent_walk from the same build; "
                        "default: beside the binary")
    parser.add_argument("--big-mb", type=int, default=150)
    parser.add_argument("--only", default="stop,flood,flood3,big,walk")
    args = parser.parse_args()
    os.environ["TARNWICK_BIN"] = os.path.abspath(args.bin)
    tool = args.walk_tool or os.path.join(os.path.dirname(os.path.abspath(args.bin)), "bench",
                                          "unsent_walk")
    only = set(args.only.split(","))
    print("== Outbox: stop and flood with a server that never answers")
    if "stop" in only:
        stop(args.runs)
    if "flood" in only:
        flood()
    if "flood3" in only:
        flood3()
    if not os.path.exists(tool):
        print(f"  big, walk: skipped, no {tool} (build with -DTARNWICK_BENCH=ON)")
        return
    if "big" in only:
        big(args.big_mb, tool)
    if "walk" in only:
        walk(args.big_mb, tool)


if __name__ == "__main__":
    main()
