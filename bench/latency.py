#!/usr/bin/python3
"""Forwarding latency: from a datagram sent to its request received.

Records go one at a time to the WSJTX port of `tarnwick run log` (three
listeners); each is sent only after the previous one's request has arrived
and been answered, then after a short pause. The server answers at once:
bench/http_sink.cc (epoll, TCP_NODELAY, a fixed 201) by default, or the
Python server of benchlib with --server python (the earlier figures). A
request's time is taken when its last byte has been read. Measured twice:
with the program's kept-alive connection, and with a server that answers
"Connection: close", which makes the client open a new connection for every
upload.

--floor runs bench/floor_forwarder.cc in place of the program: one thread
that receives the datagram and writes it as a request over a kept-alive
connection, nothing else. Same server, same clocks: the floor of the
figure on this machine.

    bench/latency.py --bin BUILD/tarnwick [--records 1000] [--runs 5]
                     [--server native|python] [--floor]
"""
import argparse
import socket
import subprocess
import sys
import time

import benchlib

TARGET_P50_MS = 0.10
TARGET_P99_MS = 0.30
EARLIER_TARGET_P50_MS = 0.5
EARLIER_TARGET_P99_MS = 1.0
ARRIVAL_TIMEOUT_S = 10.0


class Floor:
    """floor_forwarder on a free port, sending to server."""

    def __init__(self, tools, server):
        self.ports = {"WSJTX": benchlib.free_udp_ports(1)[0]}
        self.proc = subprocess.Popen(
            [benchlib.tool(tools, "floor_forwarder"), str(self.ports["WSJTX"]), str(server.port)],
            stdout=subprocess.PIPE)
        if self.proc.stdout.readline().strip() != b"ready":
            raise RuntimeError("floor_forwarder did not start")

    def wait_listening(self):
        pass

    def unsent_records(self):
        return 0

    def status_kib(self, field):
        return benchlib.Program.status_kib(self, field)

    def tasks(self):
        return benchlib.Program.tasks(self)

    def cpu_ns(self):
        return benchlib.Program.cpu_ns(self)

    def context_switches(self):
        return benchlib.Program.context_switches(self)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def arrival_of(server, i):
    """(at_ns, seq) of the i-th request, waiting for it."""
    if isinstance(server, benchlib.NativeCloudlog):
        if server.wait_for(i + 1, ARRIVAL_TIMEOUT_S) <= i:
            return None
        return server.arrivals[i]
    deadline = time.monotonic() + ARRIVAL_TIMEOUT_S
    while len(server.arrivals) <= i:
        if time.monotonic() > deadline:
            return None
        server.pump(0.5)
    arrival = server.arrivals[i]
    return arrival.at_ns, benchlib.sequence_of(arrival.body)


def one_run(args, records, gap_s, close_each):
    tools = benchlib.tools_dir(args.bin)
    if args.server == "native":
        server = benchlib.NativeCloudlog(tools, close_each=close_each)
    else:
        server = benchlib.LoopbackCloudlog(close_each=close_each)
    program = Floor(tools, server) if args.floor else benchlib.Program(args.bin, server.url)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        program.wait_listening()
        sender.connect(("127.0.0.1", program.ports["WSJTX"]))
        datagrams = [benchlib.record(i) for i in range(records)]
        latencies_ms = []
        cpu_before = program.cpu_ns()
        switches_before = program.context_switches()
        for i, datagram in enumerate(datagrams):
            sent_ns = time.perf_counter_ns()
            sender.send(datagram)
            arrival = arrival_of(server, i)
            if arrival is None:
                raise RuntimeError(f"record {i} did not arrive within {ARRIVAL_TIMEOUT_S}s "
                                   f"({program.unsent_records()} in the unsent file)")
            if arrival[1] != i:
                raise RuntimeError(f"request {i} carried record {arrival[1]}")
            latencies_ms.append((arrival[0] - sent_ns) / 1e6)
            time.sleep(gap_s)
        cpu_us = (program.cpu_ns() - cpu_before) / records / 1000
        switches = (program.context_switches() - switches_before) / records
        if program.unsent_records():
            raise RuntimeError(f"{program.unsent_records()} records in the unsent file")
        return {
            "cpu_us": cpu_us,
            "switches": switches,
            "p50": benchlib.percentile(latencies_ms, 0.50),
            "p99": benchlib.percentile(latencies_ms, 0.99),
            "min": min(latencies_ms),
            "max": max(latencies_ms),
            "hwm_kib": program.status_kib("VmHWM"),
        }
    finally:
        sender.close()
        program.close()
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the tarnwick binary")
    parser.add_argument("--records", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--gap-ms", type=float, default=5.0,
                        help="pause after each arrival before the next record")
    parser.add_argument("--server", choices=("native", "python"), default="native",
                        help="bench/http_sink.cc, or the Python server of the earlier figures")
    parser.add_argument("--floor", action="store_true",
                        help="measure bench/floor_forwarder.cc instead of the program")
    parser.add_argument("--out", help="write the figures as JSON here")
    args = parser.parse_args()

    who = "the floor (floor_forwarder)" if args.floor else "tarnwick"
    print(f"== Forwarding latency of {who}: {args.records} records one at a time, {args.runs} "
          f"runs, {args.server} server (load {benchlib.load_average()})")
    native = args.server == "native"
    p50_target = TARGET_P50_MS if native else EARLIER_TARGET_P50_MS
    p99_target = TARGET_P99_MS if native else EARLIER_TARGET_P99_MS
    modes = [("kept-alive connection", False)]
    if not args.floor:
        modes.append(("new connection per upload", True))
    figures = []
    for label, close_each in modes:
        label = f"{label}, {args.server} server" + (", floor" if args.floor else "")
        runs = []
        for n in range(args.runs):
            result = one_run(args, args.records, args.gap_ms / 1000, close_each)
            runs.append(result)
            print(f"  {label}, run {n + 1}: p50 {result['p50']:.3f} ms  "
                  f"p99 {result['p99']:.3f} ms  min {result['min']:.3f} ms  "
                  f"max {result['max']:.3f} ms; per record {result['cpu_us']:.0f} us on a "
                  f"processor, {result['switches']:.1f} wake-ups  (VmHWM {result['hwm_kib']} KiB, "
                  f"load {benchlib.load_average()})")
            sys.stdout.flush()
        p50 = benchlib.median([r["p50"] for r in runs])
        p99 = benchlib.median([r["p99"] for r in runs])
        cpu = benchlib.median([r["cpu_us"] for r in runs])
        switches = benchlib.median([r["switches"] for r in runs])
        print(f"  {label}: median of {args.runs} runs: p50 {p50:.3f} ms, p99 {p99:.3f} ms; "
              f"per record {cpu:.0f} us on a processor (schedstat), {switches:.1f} wake-ups")
        keep = not close_each and not args.floor
        figures.append({"label": f"latency p50, {label}", "value": round(p50, 3), "unit": "ms",
                        "target": f"< {p50_target} ms" if keep else "",
                        "met": p50 < p50_target if keep else None})
        figures.append({"label": f"latency p99, {label}", "value": round(p99, 3), "unit": "ms",
                        "target": f"< {p99_target} ms" if keep else "",
                        "met": p99 < p99_target if keep else None})
        figures.append({"label": f"processor time per record, {label}", "value": round(cpu),
                        "unit": "us", "target": "", "met": None})
    benchlib.write_result(args.out, "latency", figures,
                          [f"{args.records} records one at a time, median of {args.runs} runs"])


if __name__ == "__main__":
    main()
