#!/usr/bin/python3
"""A steady rate, side by side: the program, the Python floor and the C floor.

Each forwarder in turn, in one run, gets records at a steady rate (1,000 a
second for 30 s by default) on one port, and forwards them to
bench/http_sink.cc, which answers 201 at once:
  - tarnwick: `tarnwick run log` with three listeners, records to WSJTX's;
  - Python floor: bench/floor_forwarder.py (one UDP socket, one kept-alive
    http.client connection, each datagram posted as the JSON payload);
  - C floor: bench/floor_forwarder.cc.
Reported per forwarder: time on a processor per record (schedstat, all
threads), wake-ups per record (voluntary context switches, all threads),
latency p50 and p99 from the datagram's send to the request's last byte
read by the server, and records missing. Load averages are printed beside.

    bench/rate.py --bin BUILD/tarnwick [--rate 1000] [--seconds 30] [--runs 1] [--per-thread]
"""
import argparse
import os
import socket
import subprocess
import sys
import time

import benchlib

TARGET_CPU_RATIO = 0.8
TARGET_SWITCHES = 3.0
HERE = os.path.dirname(os.path.abspath(__file__))


class Forwarder:
    """A floor forwarder process on a free port, sending to server."""

    def __init__(self, command, server):
        self.ports = {"WSJTX": benchlib.free_udp_ports(1)[0]}
        self.proc = subprocess.Popen(command + [str(self.ports["WSJTX"]), str(server.port)],
                                     stdout=subprocess.PIPE)
        if self.proc.stdout.readline().strip() != b"ready":
            raise RuntimeError(f"{command} did not start")

    def wait_listening(self):
        pass

    tasks = benchlib.Program.tasks
    cpu_ns = benchlib.Program.cpu_ns
    context_switches = benchlib.Program.context_switches

    def unsent_records(self):
        return 0

    def close(self):
        self.proc.kill()
        self.proc.wait()


def one_run(args, who):
    tools = benchlib.tools_dir(args.bin)
    server = benchlib.NativeCloudlog(tools)
    if who == "tarnwick":
        target = benchlib.Program(args.bin, server.url)
    elif who == "Python floor":
        target = Forwarder([sys.executable, os.path.join(HERE, "floor_forwarder.py")], server)
    else:
        target = Forwarder([benchlib.tool(tools, "floor_forwarder")], server)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        target.wait_listening()
        sender.connect(("127.0.0.1", target.ports["WSJTX"]))
        count = int(args.rate * args.seconds)
        datagrams = [benchlib.record(i) for i in range(count)]
        sent_ns = [0] * count
        # A warm-up record, so that connecting is not counted. What arrived
        # before the records (it and the program's station check) is not
        # counted either.
        sender.send(benchlib.record(999_999))
        deadline = time.monotonic() + 10.0
        while 999_999 not in server.sequences():
            if time.monotonic() > deadline:
                raise RuntimeError(f"{who}: the warm-up record did not arrive")
            server.wait_for(server.count() + 1, 0.1)
        base = server.count()
        cpu_before = target.cpu_ns()
        switches_before = target.context_switches()
        threads_before = target.thread_times() if who == "tarnwick" else {}
        load_before = benchlib.load_average()
        start = time.perf_counter_ns()
        step = 1e9 / args.rate
        for i, datagram in enumerate(datagrams):
            due = start + int(i * step)
            now = time.perf_counter_ns()
            if due > now:
                time.sleep((due - now) / 1e9)
            sent_ns[i] = time.perf_counter_ns()
            sender.send(datagram)
        server.wait_for(base + count, 30.0)
        cpu = target.cpu_ns() - cpu_before
        switches = target.context_switches() - switches_before
        if args.per_thread and who == "tarnwick":
            # Each thread that ran: its time and wake-ups per record.
            for tid, (ns, woken) in sorted(target.thread_times().items()):
                ns0, woken0 = threads_before.get(tid, (0, 0))
                if ns > ns0:
                    print(f"    thread {tid}: {(ns - ns0) / count / 1000:.1f} us and "
                          f"{(woken - woken0) / count:.2f} wake-ups per record")
        latencies = [(at - sent_ns[seq]) / 1e6 for at, seq in server.arrivals[base:]
                     if 0 <= seq < count]
        return {
            "cpu_us": cpu / count / 1000,
            "switches": switches / count,
            "p50": benchlib.percentile(latencies, 0.50),
            "p99": benchlib.percentile(latencies, 0.99),
            "missing": count - len(latencies),
            "unsent": target.unsent_records(),
            "load": f"{load_before} -> {benchlib.load_average()}",
        }
    finally:
        sender.close()
        target.close()
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the tarnwick binary")
    parser.add_argument("--rate", type=float, default=1000.0, help="records a second")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--per-thread", action="store_true",
                        help="also give tarnwick's threads one by one")
    parser.add_argument("--out", help="write the figures as JSON here")
    args = parser.parse_args()
    print(f"== Steady rate: {args.rate:g} records/s for {args.seconds:g} s, tarnwick beside the "
          f"Python and C floors, {args.runs} run(s) (load {benchlib.load_average()})")
    who_all = ("tarnwick", "Python floor", "C floor")
    results = {who: [] for who in who_all}
    for n in range(args.runs):
        for who in who_all:
            r = one_run(args, who)
            results[who].append(r)
            print(f"  run {n + 1}, {who}: {r['cpu_us']:.1f} us on a processor and "
                  f"{r['switches']:.2f} wake-ups per record; latency p50 {r['p50']:.3f} ms, "
                  f"p99 {r['p99']:.3f} ms; missing {r['missing']}, unsent {r['unsent']} "
                  f"(load {r['load']})")
            sys.stdout.flush()
    med = {who: {key: benchlib.median([r[key] for r in results[who]])
                 for key in ("cpu_us", "switches", "p50", "p99")} for who in who_all}
    ratio = med["tarnwick"]["cpu_us"] / med["Python floor"]["cpu_us"]
    print(f"  tarnwick's processor time per record is {ratio:.2f} times the Python floor's "
          f"(target <= {TARGET_CPU_RATIO}); C floor {med['C floor']['cpu_us']:.1f} us")
    figures = [
        {"label": "processor time per record, tarnwick / Python floor", "value": round(ratio, 2),
         "unit": "", "target": f"<= {TARGET_CPU_RATIO}", "met": ratio <= TARGET_CPU_RATIO},
        {"label": "wake-ups per record, tarnwick", "value": round(med["tarnwick"]["switches"], 2),
         "unit": "", "target": f"<= {TARGET_SWITCHES:g}",
         "met": med["tarnwick"]["switches"] <= TARGET_SWITCHES},
        {"label": "latency p99, tarnwick", "value": round(med["tarnwick"]["p99"], 3), "unit": "ms",
         "target": f"<= Python floor's {med['Python floor']['p99']:.3f} ms",
         "met": med["tarnwick"]["p99"] <= med["Python floor"]["p99"]},
    ]
    for who in who_all:
        figures.append({"label": f"processor time per record, {who}",
                        "value": round(med[who]["cpu_us"], 1), "unit": "us", "target": "",
                        "met": None})
    benchlib.write_result(args.out, "rate", figures,
                          [f"{args.rate:g} records/s for {args.seconds:g} s, "
                           f"median of {args.runs} run(s)"])


if __name__ == "__main__":
    main()
