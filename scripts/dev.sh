#!/usr/bin/env bash
# Installs what is missing, builds, and then starts tarnwick or runs the tests.
#
#   scripts/dev.sh run     Release build, then tarnwick in the current directory
#   scripts/dev.sh build   Release build only (build-release/tarnwick)
#   scripts/dev.sh test    the whole suite: plain, ASan+UBSan and TSan builds, then fuzz runs
#   scripts/dev.sh bench   the benchmarks (not part of the test suite)
#
# Works on Debian 12 as root (or with sudo). Packages already installed are
# not installed again.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
caller_dir=$PWD
jobs=$(nproc 2>/dev/null || echo 2)

build_packages=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev ca-certificates)
test_packages=(googletest libgtest-dev nlohmann-json3-dev python3 python3-pytest
               python3-cryptography clang libclang-rt-14-dev openssl)
bench_packages=(libbenchmark-dev python3)

install_missing() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$here" -B "$here/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$here/$dir" -j "$jobs"
}

run_ctest() {
  local dir=$1
  shift
  echo "== tests in $dir"
  (cd "$here/$dir" && ctest -j "$jobs" --output-on-failure "$@")
}

run_fuzzers() {
  local seconds=${TARNWICK_FUZZ_SECONDS:-20}
  configure_and_build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DTARNWICK_TESTS=OFF -DTARNWICK_FUZZ=ON
  local target name corpus
  for target in "$here"/build-fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="$here/fuzz/corpus/${name#fuzz_}"
    echo "== fuzzing $name for ${seconds}s"
    local work
    work=$(mktemp -d)
    # New inputs go to a scratch directory; the seed corpus in the repository
    # stays small.
    "$target" -max_total_time="$seconds" -print_final_stats=0 "$work" "$corpus" \
      >"$work.log" 2>&1 || { tail -n 40 "$work.log"; rm -rf "$work" "$work.log"; return 1; }
    grep -E '^Done|#[0-9]+ *DONE' "$work.log" | tail -n 1 || true
    rm -rf "$work" "$work.log"
  done
}

cmd=${1:-}
case "$cmd" in
  run | build)
    install_missing "${build_packages[@]}"
    configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF
    [ "$cmd" = build ] && exit 0
    cd "$caller_dir"
    exec "$here/build-release/tarnwick" "${@:2}"
    ;;
  test)
    install_missing "${build_packages[@]}" "${test_packages[@]}"
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_ctest build
    configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=address,undefined
    ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 run_ctest build-asan
    configure_and_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=thread
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan
    run_fuzzers
    echo "All test runs passed."
    ;;
  bench)
    install_missing "${build_packages[@]}" "${bench_packages[@]}"
    configure_and_build build-bench -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF \
      -DTARNWICK_BENCH=ON
    "$here/bench/run.sh" "$here/build-bench"
    ;;
  *)
    echo "usage: $0 run|build|test|bench" >&2
    exit 2
    ;;
esac
