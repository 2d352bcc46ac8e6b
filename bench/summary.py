#!/usr/bin/python3
"""Prints the figures the benchmark scripts wrote, against their targets.

    bench/summary.py RESULT.json...
"""
import json
import sys


def main():
    rows = []
    for path in sys.argv[1:]:
        with open(path) as f:
            result = json.load(f)
        for figure in result["figures"]:
            met = figure["met"]
            verdict = "" if met is None else ("met" if met else "MISSED")
            rows.append((figure["label"], f"{figure['value']:g} {figure['unit']}",
                         figure["target"], verdict, result["load"]))
    if not rows:
        print("no figures")
        return
    widths = [max(len(row[i]) for row in rows) for i in range(4)]
    print("== Summary: figure, value, target, verdict [load average at the end of its step]")
    for row in rows:
        print("  " + "  ".join(cell.ljust(width) for cell, width in zip(row, widths))
              + f"  [load {row[4]}]")


if __name__ == "__main__":
    main()
