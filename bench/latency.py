#!/usr/bin/python3
"""Forwarding latency: from a datagram sent to its request received.

Records go one at a time to the WSJTX port of `tarnwick run log` (three
listeners); each is sent only after the previous one's request has arrived
and been answered, then after a short pause. The loopback server answers at
once. Measured twice: with the program's kept-alive connection, and with a
server that answers "Connection: close", which makes the client open a new
connection for every upload.

    bench/latency.py --bin BUILD/tarnwick [--records 1000] [--runs 5]
"""
import argparse
import socket
import sys
import time

import benchlib

TARGET_P50_MS = 0.5
TARGET_P99_MS = 1.0
ARRIVAL_TIMEOUT_S = 10.0


def one_run(binary, records, gap_s, close_each):
    server = benchlib.LoopbackCloudlog(close_each=close_each)
    program = benchlib.Program(binary, server.url)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        program.wait_listening()
        sender.connect(("127.0.0.1", program.ports["WSJTX"]))
        datagrams = [benchlib.record(i) for i in range(records)]
        latencies_ms = []
        for i, datagram in enumerate(datagrams):
            sent_ns = time.perf_counter_ns()
            sender.send(datagram)
            deadline = time.monotonic() + ARRIVAL_TIMEOUT_S
            while len(server.arrivals) <= i:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"record {i} did not arrive within {ARRIVAL_TIMEOUT_S}s "
                                       f"({program.unsent_records()} in the unsent file)")
                server.pump(0.5)
            arrival = server.arrivals[i]
            if benchlib.sequence_of(arrival.body) != i:
                raise RuntimeError(f"request {i} carried record "
                                   f"{benchlib.sequence_of(arrival.body)}")
            latencies_ms.append((arrival.at_ns - sent_ns) / 1e6)
            time.sleep(gap_s)
        if program.unsent_records():
            raise RuntimeError(f"{program.unsent_records()} records in the unsent file")
        return {
            "p50": benchlib.percentile(latencies_ms, 0.50),
            "p99": benchlib.percentile(latencies_ms, 0.99),
            "min": min(latencies_ms),
            "max": max(latencies_ms),
            "connections": server.connections,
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
    parser.add_argument("--out", help="write the figures as JSON here")
    args = parser.parse_args()

    print(f"== Forwarding latency: {args.records} records one at a time, {args.runs} runs "
          f"(load {benchlib.load_average()})")
    figures = []
    for label, close_each in (("kept-alive connection", False),
                              ("new connection per upload", True)):
        runs = []
        for n in range(args.runs):
            result = one_run(args.bin, args.records, args.gap_ms / 1000, close_each)
            runs.append(result)
            print(f"  {label}, run {n + 1}: p50 {result['p50']:.3f} ms  "
                  f"p99 {result['p99']:.3f} ms  min {result['min']:.3f} ms  "
                  f"max {result['max']:.3f} ms  ({result['connections']} connections, "
                  f"VmHWM {result['hwm_kib']} KiB)")
            sys.stdout.flush()
        p50 = benchlib.median([r["p50"] for r in runs])
        p99 = benchlib.median([r["p99"] for r in runs])
        print(f"  {label}: median of {args.runs} runs: p50 {p50:.3f} ms, p99 {p99:.3f} ms")
        keep = not close_each
        figures.append({"label": f"latency p50, {label}", "value": round(p50, 3), "unit": "ms",
                        "target": f"< {TARGET_P50_MS} ms" if keep else "",
                        "met": p50 < TARGET_P50_MS if keep else None})
        figures.append({"label": f"latency p99, {label}", "value": round(p99, 3), "unit": "ms",
                        "target": f"< {TARGET_P99_MS} ms" if keep else "",
                        "met": p99 < TARGET_P99_MS if keep else None})
    benchlib.write_result(args.out, "latency", figures,
                          [f"{args.records} records one at a time, median of {args.runs} runs"])


if __name__ == "__main__":
    main()
