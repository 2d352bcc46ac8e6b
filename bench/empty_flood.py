#!/usr/bin/python3
"""Memory under a flood of empty datagrams while an upload hangs.

The server (bench/http_sink.cc) holds its answer for --hold-s; one record
starts an upload that waits for it, then --count empty datagrams go back to
back from bench/udp_mmsg.cc to the same port. Each empty datagram is queued
behind the hanging upload until the queue's bound (which counts each
datagram's keep, not only its bytes) is reached; the rest are read and
dropped, since they hold no record. Reported: the program's own memory
(Anonymous, smaps_rollup) before and at its highest, and what it added.

    bench/empty_flood.py --bin BUILD/tarnwick [--count 2500000]
"""
import argparse
import subprocess

import benchlib

TARGET_ADDED_MB = 20.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the tarnwick binary")
    parser.add_argument("--count", type=int, default=2_500_000)
    parser.add_argument("--hold-s", type=int, default=50)
    parser.add_argument("--out", help="write the figures as JSON here")
    args = parser.parse_args()
    tools = benchlib.tools_dir(args.bin)
    print(f"== Empty datagrams behind a hanging upload: {args.count} "
          f"(load {benchlib.load_average()})")
    server = benchlib.NativeCloudlog(tools, delay=args.hold_s)
    program = benchlib.Program(args.bin, server.url)
    try:
        program.wait_listening()
        port = str(program.ports["WSJTX"])
        before = program.smaps_kib("Anonymous")
        sampler = benchlib.MemorySampler(program, interval=0.02)
        subprocess.run([benchlib.tool(tools, "udp_mmsg"), port, "1"], check=True,
                       stdout=subprocess.DEVNULL, timeout=30)
        sent = subprocess.run([benchlib.tool(tools, "udp_mmsg"), port, str(args.count), "--empty"],
                              check=True, capture_output=True, timeout=600)
        sampler_peak = sampler.stop()
        after = program.smaps_kib("Anonymous")
        added_mb = (sampler_peak["Anonymous"] - before) * 1024 / 1e6
        print(f"  sent in {float(sent.stdout):.2f} s; Anonymous before {before} KiB, highest "
              f"{sampler_peak['Anonymous']} KiB, at the end {after} KiB: added {added_mb:.1f} MB "
              f"(target < {TARGET_ADDED_MB:g} MB; load {benchlib.load_average()})")
        program.stop(timeout=30)
    finally:
        program.close()
        server.close()
    benchlib.write_result(args.out, "empty_flood", [
        {"label": f"memory added by {args.count} empty datagrams", "value": round(added_mb, 1),
         "unit": "MB", "target": f"< {TARGET_ADDED_MB:g}", "met": added_mb < TARGET_ADDED_MB}])


if __name__ == "__main__":
    main()
