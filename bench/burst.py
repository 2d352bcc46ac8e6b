#!/usr/bin/python3
"""Burst capacity: the largest burst sent back to back that is delivered whole.

A burst of N records goes to the WSJTX port of a fresh `tarnwick run log`
(three listeners) as fast as one socket can send them: from
bench/udp_blast.cc by default, or from Python with --sender python (the
earlier figures). It is delivered whole when the server received all N,
each once and in the order sent, and none went to the unsent file. Sizes are
tried in rising order until one fails. The server answers at once
(bench/http_sink.cc, or the Python server with --server python), or after
--delays-ms. Through each burst the program's own memory (Anonymous and
Private_Dirty from /proc/PID/smaps_rollup) is sampled every 5 ms; its
highest sample is reported beside VmHWM. --rcvbuf-cap 212992 preloads
bench/rcvbuf_cap.cc into the program, so its socket gets the receive queue
a host with Debian's default net.core.rmem_max gives.

    bench/burst.py --bin BUILD/tarnwick [--sizes 100,1000,10000,20000] [--runs 3]
                   [--delays-ms 0] [--sender native|python] [--server native|python]
                   [--rcvbuf-cap 212992]
"""
import argparse
import socket
import subprocess
import sys
import time

import benchlib

TARGET_RECORDS = 20_000
TARGET_BURST_ANON_MIB = 12.0
# Stop waiting once no request has arrived for this long.
STALL_S = 15.0
# Per record on top of the server's own delay, when setting the deadline.
SLACK_PER_RECORD_S = 0.005


def one_burst(args, size, delay):
    tools = benchlib.tools_dir(args.bin)
    if args.server == "native":
        server = benchlib.NativeCloudlog(tools, delay=delay)
    else:
        server = benchlib.LoopbackCloudlog(delay=delay)
        server.start()
    extra_env = None
    if args.rcvbuf_cap:
        extra_env = {"LD_PRELOAD": benchlib.tool(tools, "librcvbuf_cap.so"),
                     "RCVBUF_CAP": str(args.rcvbuf_cap)}
    program = benchlib.Program(args.bin, server.url, extra_env=extra_env)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sampler = None
    try:
        program.wait_listening()
        port = program.ports["WSJTX"]
        idle_anon = program.smaps_kib("Anonymous")
        sampler = benchlib.MemorySampler(program)
        drops_before = benchlib.udp_receive_errors()
        started = time.monotonic()
        if args.sender == "native":
            subprocess.run([benchlib.tool(tools, "udp_blast"), str(port), str(size)], check=True,
                           stdout=subprocess.DEVNULL, timeout=120)
        else:
            sender.connect(("127.0.0.1", port))
            datagrams = [benchlib.record(i) for i in range(size)]
            started = time.monotonic()
            for datagram in datagrams:
                sender.send(datagram)
        sent_s = time.monotonic() - started
        deadline = started + 60 + size * (delay + SLACK_PER_RECORD_S) * 1.5
        last_count, last_progress = 0, time.monotonic()
        while True:
            count = server.wait_for(size, 1.0)
            now = time.monotonic()
            if count >= size or now > deadline:
                break
            if count != last_count:
                last_count, last_progress = count, now
            elif now - last_progress > STALL_S:
                break
        drained_s = time.monotonic() - started
        peak = sampler.stop()
        # Anything still on its way to the unsent file gets there at the stop.
        hwm_kib = program.status_kib("VmHWM")
        program.stop()
        kernel_drops = benchlib.udp_receive_errors() - drops_before
        if args.server == "native":
            sequence = server.sequences()
        else:
            sequence = [benchlib.sequence_of(a.body) for a in list(server.arrivals)]
        unsent = program.unsent_records()
        whole = sequence == list(range(size)) and unsent == 0
        return {
            "whole": whole,
            "received": len(sequence),
            "in_order": sequence == sorted(sequence),
            "unsent": unsent,
            "kernel_drops": kernel_drops,
            "sent_s": sent_s,
            "drained_s": drained_s,
            "hwm_kib": hwm_kib,
            "idle_anon_kib": idle_anon,
            "anon_kib": peak["Anonymous"],
            "dirty_kib": peak["Private_Dirty"],
            "samples": sampler.samples,
        }
    finally:
        if sampler is not None:
            sampler.stop()
        sender.close()
        program.close()
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the tarnwick binary")
    parser.add_argument("--sizes", default="100,1000,10000,20000")
    parser.add_argument("--delays-ms", default="0", help="server delays per request, e.g. 0,20")
    parser.add_argument("--sender", choices=("native", "python"), default="native")
    parser.add_argument("--server", choices=("native", "python"), default="native")
    parser.add_argument("--rcvbuf-cap", type=int, default=0,
                        help="cap the program's SO_RCVBUF request at this many bytes, as "
                             "net.core.rmem_max would (212992 on Debian)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--out", help="write the figures as JSON here")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    delays = [float(d) / 1000 for d in args.delays_ms.split(",")]

    cap = f", SO_RCVBUF capped at {args.rcvbuf_cap}" if args.rcvbuf_cap else ""
    print(f"== Burst capacity: sizes {sizes}, {args.runs} runs per server speed, "
          f"{args.sender} sender, {args.server} server{cap} (load {benchlib.load_average()})")
    figures = []
    for delay in delays:
        label = "server answers at once" if delay == 0 else f"server takes {delay * 1000:g} ms"
        largest_per_run = []
        anon_peaks = []
        for n in range(args.runs):
            largest = 0
            for size in sizes:
                r = one_burst(args, size, delay)
                print(f"  {label}, run {n + 1}, burst {size}: "
                      f"{'whole' if r['whole'] else 'NOT whole'}: received {r['received']}"
                      f"{'' if r['in_order'] else ' (out of order)'}, unsent {r['unsent']}, "
                      f"kernel UDP drops {r['kernel_drops']}; sent in {r['sent_s']:.3f} s, "
                      f"done after {r['drained_s']:.1f} s; VmHWM {r['hwm_kib']} KiB; own memory "
                      f"idle {r['idle_anon_kib']} KiB, peak Anonymous {r['anon_kib']} KiB, "
                      f"Private_Dirty {r['dirty_kib']} KiB ({r['samples']} samples); "
                      f"load {benchlib.load_average()}")
                sys.stdout.flush()
                if size == max(sizes):
                    anon_peaks.append(r["anon_kib"])
                if not r["whole"]:
                    break
                largest = size
            largest_per_run.append(largest)
        value = benchlib.median(largest_per_run)
        print(f"  {label}: largest burst delivered whole, median of {args.runs} runs: "
              f"{value:g} (per run: {largest_per_run})")
        figures.append({"label": f"burst delivered whole, {label}", "value": value,
                        "unit": "records", "target": f">= {TARGET_RECORDS}",
                        "met": value >= TARGET_RECORDS})
        whole_runs = sum(1 for largest in largest_per_run if largest == max(sizes))
        print(f"  {label}: {max(sizes)} delivered whole in {whole_runs} of {args.runs} runs")
        figures.append({"label": f"runs with {max(sizes)} delivered whole, {label}",
                        "value": whole_runs, "unit": f"of {args.runs}",
                        "target": f"{args.runs} of {args.runs}",
                        "met": whole_runs == args.runs})
        if anon_peaks:
            peak_mib = max(anon_peaks) / 1024
            figures.append({"label": f"own memory (Anonymous), burst of {max(sizes)}, {label}",
                            "value": round(peak_mib, 2), "unit": "MiB",
                            "target": f"< {TARGET_BURST_ANON_MIB:g} MiB",
                            "met": peak_mib < TARGET_BURST_ANON_MIB})
    benchlib.write_result(args.out, "burst", figures,
                          [f"sizes {sizes}, median of {args.runs} runs"])


if __name__ == "__main__":
    main()
