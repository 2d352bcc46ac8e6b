#!/usr/bin/python3
"""Record throughput: parse + encode + JSON per record, from tarnwick_bench.

Runs the Google Benchmark binary with repetitions and reports each case's
median time per record (one iteration is one record).

    bench/adi.py --bench BUILD/bench/tarnwick_bench [--repetitions 5]
"""
import argparse
import json
import subprocess

import benchlib

TARGET_US = 2.0
UNIT_TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", required=True, help="the tarnwick_bench binary")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--out", help="write the figures as JSON here")
    args = parser.parse_args()

    print(f"== Record throughput: {args.bench}, {args.repetitions} repetitions "
          f"(load {benchlib.load_average()})")
    output = subprocess.run(
        [args.bench, f"--benchmark_repetitions={args.repetitions}",
         "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
        check=True, capture_output=True, text=True, timeout=600).stdout
    figures = []
    for case in json.loads(output)["benchmarks"]:
        if case.get("aggregate_name") != "median":
            continue
        us = case["real_time"] * UNIT_TO_US[case.get("time_unit", "ns")]
        name = case["run_name"]
        print(f"  {name}: median {us * 1000:.0f} ns per record")
        figures.append({"label": f"parse+encode+JSON, {name.split('/')[-1]}",
                        "value": round(us, 3), "unit": "us/record",
                        "target": f"< {TARGET_US:g} us", "met": us < TARGET_US})
    benchlib.write_result(args.out, "adi", figures,
                          [f"median of {args.repetitions} repetitions"])


if __name__ == "__main__":
    main()
