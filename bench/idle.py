#!/usr/bin/python3
"""Idle cost: processor time and peak memory of `tarnwick run log` with three
listeners and no traffic.

Each run starts the program, waits until its three listeners are up and
settled, and then reads /proc over the measured span (60 s): utime + stime
from /proc/<pid>/stat (clock ticks, the figure `top` and `ps` use), the
nanosecond run time summed over the threads from /proc/<pid>/task/*/schedstat
(the same cost, finer grained), and the voluntary context switches, which
count the wake-ups. Peak resident memory is VmHWM from /proc/<pid>/status;
the program's own memory, without the shared library pages VmHWM counts, is
Anonymous and Private_Dirty from /proc/<pid>/smaps_rollup.
The runs go side by side: idle programs do not disturb one another, and the
whole takes one span instead of several.

    bench/idle.py --bin BUILD/tarnwick [--seconds 60] [--runs 3]
"""
import argparse
import os
import time

import benchlib

TARGET_CPU_PERCENT = 0.005
EARLIER_TARGET_CPU_PERCENT = 0.02
TARGET_WAKEUPS = 0.0
TARGET_HWM_MIB = 10.0
TARGET_ANON_MIB = 3.0
SETTLE_S = 2.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the tarnwick binary")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--out", help="write the figures as JSON here")
    args = parser.parse_args()
    tick_s = 1 / os.sysconf("SC_CLK_TCK")

    print(f"== Idle cost: three listeners, {args.seconds:g} s without traffic, {args.runs} runs "
          f"side by side (load {benchlib.load_average()})")
    # No record is sent. The server answers at once, so that the start's own
    # requests (the station check, the first resend pass) end before the
    # window: a server that never answers keeps them waiting, with a wake-up
    # a second, until their 60 s time-out.
    server = benchlib.NativeCloudlog(benchlib.tools_dir(args.bin))
    programs = [benchlib.Program(args.bin, server.url) for _ in range(args.runs)]
    try:
        for program in programs:
            program.wait_listening()
        time.sleep(SETTLE_S)
        # Per thread: a thread that ends in the window (one of the start's)
        # would take its time out of a sum, so only those alive at both ends
        # count; the ones that ended are told.
        before = [(time.monotonic(), p.cpu_ticks(), p.thread_times()) for p in programs]
        time.sleep(args.seconds)
        results = []
        for program, (t0, ticks0, threads0) in zip(programs, before):
            elapsed = time.monotonic() - t0
            ticks = program.cpu_ticks() - ticks0
            threads1 = program.thread_times()
            alive = [tid for tid in threads1 if tid in threads0]
            ended = len([tid for tid in threads0 if tid not in threads1])
            ns = sum(threads1[tid][0] - threads0[tid][0] for tid in alive)
            switches = sum(threads1[tid][1] - threads0[tid][1] for tid in alive)
            result = {
                "stat_percent": 100 * ticks * tick_s / elapsed,
                "ticks": ticks,
                "sched_percent": 100 * ns / 1e9 / elapsed,
                "wakeups_per_s": switches / elapsed,
                "hwm_kib": program.status_kib("VmHWM"),
                "rss_kib": program.status_kib("VmRSS"),
                "anon_kib": program.status_kib("RssAnon"),
                "smaps_anon_kib": program.smaps_kib("Anonymous"),
                "dirty_kib": program.smaps_kib("Private_Dirty"),
                "threads": len(program.tasks()),
            }
            results.append(result)
            print(f"  run {len(results)}: /proc stat {ticks} ticks = "
                  f"{result['stat_percent']:.4f}% of a core; schedstat "
                  f"{result['sched_percent']:.4f}%; {result['wakeups_per_s']:.1f} wake-ups/s; "
                  f"VmHWM {result['hwm_kib']} KiB, VmRSS {result['rss_kib']} KiB (anonymous "
                  f"{result['anon_kib']} KiB, the rest mapped library files); own memory: "
                  f"Anonymous {result['smaps_anon_kib']} KiB, Private_Dirty "
                  f"{result['dirty_kib']} KiB; "
                  f"{result['threads']} threads ({ended} ended in the window)")
    finally:
        for program in programs:
            program.close()
        server.close()

    stat = benchlib.median([r["stat_percent"] for r in results])
    sched = benchlib.median([r["sched_percent"] for r in results])
    wakeups = benchlib.median([r["wakeups_per_s"] for r in results])
    hwm_mib = benchlib.median([r["hwm_kib"] for r in results]) / 1024
    anon_mib = benchlib.median([r["anon_kib"] for r in results]) / 1024
    own_mib = benchlib.median([r["smaps_anon_kib"] for r in results]) / 1024
    dirty_mib = benchlib.median([r["dirty_kib"] for r in results]) / 1024
    print(f"  median of {args.runs}: {stat:.4f}% of one core (stat), {sched:.4f}% (schedstat), "
          f"{wakeups:.2f} wake-ups/s; peak RSS {hwm_mib:.2f} MiB, of it anonymous {anon_mib:.2f} MiB; "
          f"own memory: Anonymous {own_mib:.2f} MiB, Private_Dirty {dirty_mib:.2f} MiB "
          f"(load {benchlib.load_average()})")
    figures = [
        {"label": "idle CPU, utime+stime (/proc stat)", "value": round(stat, 4),
         "unit": "% of a core", "target": f"< {EARLIER_TARGET_CPU_PERCENT}%",
         "met": stat < EARLIER_TARGET_CPU_PERCENT},
        {"label": "idle CPU, thread run time (schedstat)", "value": round(sched, 4),
         "unit": "% of a core", "target": f"< {TARGET_CPU_PERCENT}%",
         "met": sched < TARGET_CPU_PERCENT},
        {"label": "idle wake-ups", "value": round(wakeups, 2), "unit": "per s",
         "target": f"{TARGET_WAKEUPS:g}", "met": wakeups <= TARGET_WAKEUPS},
        {"label": "peak RSS (VmHWM), idle", "value": round(hwm_mib, 2), "unit": "MiB",
         "target": f"< {TARGET_HWM_MIB:g} MB", "met": hwm_mib * 1.048576 < TARGET_HWM_MIB},
        {"label": "  of which anonymous (RssAnon), idle", "value": round(anon_mib, 2),
         "unit": "MiB", "target": "", "met": None},
        {"label": "own memory (smaps_rollup Anonymous), idle", "value": round(own_mib, 2),
         "unit": "MiB", "target": f"< {TARGET_ANON_MIB:g} MiB", "met": own_mib < TARGET_ANON_MIB},
        {"label": "own memory (smaps_rollup Private_Dirty), idle", "value": round(dirty_mib, 2),
         "unit": "MiB", "target": "", "met": None},
    ]
    benchlib.write_result(args.out, "idle", figures,
                          [f"{args.seconds:g} s idle, median of {args.runs} runs"])


if __name__ == "__main__":
    main()
