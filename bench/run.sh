#!/usr/bin/env bash
# Runs every benchmark against a build and prints the figures with their
# targets. Not part of the test suite; all traffic stays on loopback and each
# step ends by itself (about 20 minutes in all). The slow-server bursts of the
# earlier figures are not part of it: burst.py --delays-ms 20 --sizes 10000
# takes over 200 s per run.
#
#   bench/run.sh BUILD_DIR        e.g. bench/run.sh build-bench
#
# BUILD_DIR should be a Release build with -DTARNWICK_BENCH=ON: tarnwick_bench
# and the native loopback tools (bench/*.cc) come with it. Set
# TARNWICK_BENCH_QUICK=1 for a short smoke
# run with fewer records and runs (its figures are not the reported ones).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The system interpreter has the Debian packages (python3-cryptography).
python=/usr/bin/python3
[ -x "$python" ] || python=python3

binary="$build/tarnwick"
bench="$build/bench/tarnwick_bench"
if [ ! -x "$binary" ]; then
  echo "no tarnwick binary in $build" >&2
  exit 1
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ "$build_type" = Release ] || echo "warning: $build is a '${build_type:-unknown}' build, not Release"

if [ "${TARNWICK_BENCH_QUICK:-0}" = 1 ]; then
  latency=(--records 200 --runs 2)
  floor=(--records 200 --runs 2)
  burst=(--sizes 100,1000 --runs 1)
  idle=(--seconds 10 --runs 2)
  stop=(--runs 3)
  adi=(--repetitions 2)
  rate=(--seconds 3)
  native=(--sizes 20000 --runs 1 --caps 4194304)
  empty=(--count 100000 --hold-s 10)
else
  latency=()
  floor=(--runs 3)
  burst=()
  idle=()
  stop=()
  adi=()
  rate=()
  native=()
  empty=()
fi

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

echo "== Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(uname -sr)"
echo "   load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   build: $build ($build_type)"

if [ -x "$bench" ]; then
  "$python" "$here/adi.py" --bench "$bench" --out "$results/1-adi.json" "${adi[@]}"
else
  echo "== Record throughput: skipped ($bench not built; configure with -DTARNWICK_BENCH=ON)"
fi
"$python" "$here/latency.py" --bin "$binary" --out "$results/2-latency.json" "${latency[@]}"
"$python" "$here/latency.py" --bin "$binary" --floor --out "$results/2-floor.json" "${floor[@]}"
"$python" "$here/stop.py" --bin "$binary" --out "$results/3-stop.json" "${stop[@]}"
"$python" "$here/idle.py" --bin "$binary" --out "$results/4-idle.json" "${idle[@]}"
"$python" "$here/burst.py" --bin "$binary" --out "$results/5-burst.json" "${burst[@]}"
"$python" "$here/rate.py" --bin "$binary" --out "$results/6-rate.json" "${rate[@]}"
"$python" "$here/native_burst.py" --bin "$binary" --out "$results/7-native-burst.json" "${native[@]}"
"$python" "$here/empty_flood.py" --bin "$binary" --out "$results/8-empty-flood.json" "${empty[@]}"

echo "   load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
"$python" "$here/summary.py" "$results"/*.json
