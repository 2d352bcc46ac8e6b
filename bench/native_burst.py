#!/usr/bin/python3
"""Whole bursts from a native sender: the program beside a bare receiver.

A burst of N records goes back to back from bench/udp_mmsg.cc (sendmmsg, 64
a call) to, in turn, bench/bare_receiver.cc (recvmmsg, 32 a call, counting
only: this machine's limit) and the WSJTX port of `tarnwick run log` (three
listeners, bench/http_sink.cc answering at once). The program's count is
what reached the server plus what reached the unsent file; the bare
receiver's is what it read. Each receive queue is capped as
net.core.rmem_max would cap it, without changing the machine's setting: the
bare receiver asks for the cap, and the program gets bench/rcvbuf_cap.cc
preloaded. The kernel's own cap (the machine's rmem_max) applies on top.

After the first burst of the largest size the program is left idle and its
private memory (Private_Dirty of /proc/PID/smaps_rollup) is read every 5 s
for a minute: memory given back after a burst.

    bench/native_burst.py --bin BUILD/tarnwick [--sizes 20000,100000] [--runs 5]
                          [--caps 4194304,212992]
"""
import argparse
import subprocess
import sys
import time

import benchlib

STALL_S = 15.0
TARGET_WHOLE = 20_000
TARGET_IDLE_PRIVATE_KIB = 4096


def blast(tools, port, size):
    subprocess.run([benchlib.tool(tools, "udp_mmsg"), str(port), str(size)], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)


def bare(tools, size, cap):
    proc = subprocess.Popen([benchlib.tool(tools, "bare_receiver"), str(min(cap, 8 << 20))],
                            stdout=subprocess.PIPE)
    try:
        port = int(proc.stdout.readline().split()[1])
        blast(tools, port, size)
        return int(proc.stdout.readline())
    finally:
        proc.kill()
        proc.wait()


def program_burst(args, tools, size, cap, watch_memory):
    server = benchlib.NativeCloudlog(tools)
    env = {"LD_PRELOAD": benchlib.tool(tools, "librcvbuf_cap.so"), "RCVBUF_CAP": str(cap)}
    program = benchlib.Program(args.bin, server.url, extra_env=env)
    try:
        program.wait_listening()
        idle_kib = program.smaps_kib("Private_Dirty")
        drops_before = benchlib.udp_receive_errors()
        blast(tools, program.ports["WSJTX"], size)
        last_count, last_progress = -1, time.monotonic()
        while True:
            count = server.wait_for(size + 1, 1.0)
            now = time.monotonic()
            if count >= size:
                break
            if count != last_count:
                last_count, last_progress = count, now
            elif now - last_progress > STALL_S:
                break
        memory = []
        if watch_memory:
            done = time.monotonic()
            for _ in range(12):
                time.sleep(5)
                memory.append((round(time.monotonic() - done), program.smaps_kib("Private_Dirty")))
        program.stop()
        # Requests that carry no burst record (-1) are not counted.
        sequence = [seq for seq in server.sequences() if 0 <= seq < size]
        unsent = program.unsent_records()
        return {"received": len(set(sequence)) + unsent, "delivered": len(sequence),
                "unsent": unsent, "in_order": sequence == sorted(sequence),
                "kernel_drops": benchlib.udp_receive_errors() - drops_before,
                "idle_kib": idle_kib, "memory": memory}
    finally:
        program.close()
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the tarnwick binary")
    parser.add_argument("--sizes", default="20000,100000")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--caps", default="4194304,212992",
                        help="receive queue caps, as net.core.rmem_max values")
    parser.add_argument("--out", help="write the figures as JSON here")
    args = parser.parse_args()
    tools = benchlib.tools_dir(args.bin)
    sizes = [int(s) for s in args.sizes.split(",")]
    caps = [int(c) for c in args.caps.split(",")]
    with open("/proc/sys/net/core/rmem_max") as f:
        rmem_max = int(f.read())
    print(f"== Native bursts: sizes {sizes}, caps {caps}, {args.runs} runs; machine's "
          f"net.core.rmem_max {rmem_max} (load {benchlib.load_average()})")
    figures = []
    watched = False
    for cap in caps:
        for size in sizes:
            whole = 0
            bare_counts, program_counts = [], []
            for n in range(args.runs):
                bare_count = bare(tools, size, cap)
                watch = not watched and size == max(sizes)
                r = program_burst(args, tools, size, cap, watch)
                watched = watched or watch
                bare_counts.append(bare_count)
                program_counts.append(r["received"])
                whole += r["received"] == size and r["in_order"]
                print(f"  cap {cap}, burst {size}, run {n + 1}: bare receiver {bare_count}; "
                      f"tarnwick {r['received']} ({r['delivered']} to the server"
                      f"{'' if r['in_order'] else ', OUT OF ORDER'}, {r['unsent']} unsent), "
                      f"kernel drops {r['kernel_drops']} (load {benchlib.load_average()})")
                if r["memory"]:
                    print(f"    private memory idle before {r['idle_kib']} KiB; after the burst "
                          + ", ".join(f"{t} s: {kib} KiB" for t, kib in r["memory"]))
                    last = r["memory"][-1][1]
                    figures.append({"label": f"idle private memory a minute after {size}",
                                    "value": last, "unit": "KiB",
                                    "target": f"< {TARGET_IDLE_PRIVATE_KIB}",
                                    "met": last < TARGET_IDLE_PRIVATE_KIB})
                sys.stdout.flush()
            print(f"  cap {cap}, burst {size}: whole in {whole} of {args.runs}; median bare "
                  f"{benchlib.median(bare_counts):g}, tarnwick {benchlib.median(program_counts):g}")
            figures.append({"label": f"burst {size} whole, cap {cap}", "value": whole,
                            "unit": f"of {args.runs}",
                            "target": f"{args.runs} of {args.runs}" if size <= TARGET_WHOLE and
                            cap >= 4 << 20 else "", "met": None})
            figures.append({"label": f"burst {size}, cap {cap}: tarnwick / bare receiver",
                            "value": round(benchlib.median(program_counts)
                                           / max(benchlib.median(bare_counts), 1), 3),
                            "unit": "", "target": ">= 1", "met": None})
    benchlib.write_result(args.out, "native_burst", figures, [f"{args.runs} runs"])


if __name__ == "__main__":
    main()
