#!/usr/bin/python3
"""Stop time: from the line that ends the program to the end of the process,
three listeners idle.

Unattended: `tarnwick run log`, then Enter. Interactive: `tarnwick`, then R,
then Q. The line is written after a random pause once the listeners are up,
so the stop lands anywhere in their receive windows; the end of the process
is seen through a pidfd, without polling.

    bench/stop.py --bin BUILD/tarnwick [--runs 10]
"""
import argparse
import random
import sys
import time

import benchlib

TARGET_S = 0.05
EXIT_TIMEOUT_S = 15.0


def one_stop(binary, url, interactive):
    program = benchlib.Program(binary, url, args=() if interactive else ("run", "log"))
    try:
        if interactive:
            program.wait_for_output(benchlib.PROMPT)
            program.write_line(b"R")
        program.wait_listening()
        time.sleep(random.uniform(0.5, 1.5))
        started = time.perf_counter()
        program.write_line(b"Q" if interactive else b"")
        if not program.wait_exit(EXIT_TIMEOUT_S):
            raise RuntimeError(f"still running {EXIT_TIMEOUT_S}s after the stop line")
        took = time.perf_counter() - started
        if program.proc.returncode != 0:
            raise RuntimeError(f"exit status {program.proc.returncode}")
        return took
    finally:
        program.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the tarnwick binary")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--out", help="write the figures as JSON here")
    args = parser.parse_args()

    print(f"== Stop time: three idle listeners, {args.runs} runs per mode "
          f"(load {benchlib.load_average()})")
    server = benchlib.LoopbackCloudlog()
    figures = []
    try:
        for label, interactive in (("Enter, unattended", False), ("Q, interactive", True)):
            times = []
            for _ in range(args.runs):
                times.append(one_stop(args.bin, server.url, interactive))
            value = benchlib.median(times)
            print(f"  {label}: median {value * 1000:.1f} ms, min {min(times) * 1000:.1f} ms, "
                  f"max {max(times) * 1000:.1f} ms over {args.runs} runs "
                  f"({', '.join(f'{t * 1000:.1f}' for t in times)}; "
                  f"load {benchlib.load_average()})")
            sys.stdout.flush()
            figures.append({"label": f"stop time, {label}", "value": round(value * 1000, 1),
                            "unit": "ms", "target": f"< {TARGET_S * 1000:g} ms",
                            "met": value < TARGET_S})
            figures.append({"label": f"stop time, {label}, slowest", "value":
                            round(max(times) * 1000, 1), "unit": "ms",
                            "target": f"< {TARGET_S * 1000:g} ms", "met": max(times) < TARGET_S})
    finally:
        server.close()
    benchlib.write_result(args.out, "stop", figures, [f"median of {args.runs} runs"])


if __name__ == "__main__":
    main()
