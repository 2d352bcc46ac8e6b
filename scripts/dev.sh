#!/usr/bin/env bash
# Installs what is missing, builds, and then starts tarnwick or runs the tests.
#
#   scripts/dev.sh run     Release build, then tarnwick in the current directory
#   scripts/dev.sh build   Release build only (build-release/tarnwick)
#   scripts/dev.sh windows Release cross-build: build-win-release/tarnwick.exe
#   scripts/dev.sh test    the whole suite: plain, ASan+UBSan and TSan builds, fuzz runs,
#                          then the Windows build under Wine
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
# The -posix compiler is the one with std::thread; Wine's TLS needs libgnutls30.
windows_packages=(g++-mingw-w64-x86-64-posix wine wine64 libgnutls30)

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

# configure_and_build_windows DIR [cmake options...]: a cross build for
# Windows. The toolchain is given at DIR's first configure only: CMake keeps
# it, and warns when it is given again.
configure_and_build_windows() {
  local dir=$1
  shift
  [ -f "$here/$dir/CMakeCache.txt" ] ||
    set -- "-DCMAKE_TOOLCHAIN_FILE=$here/cmake/mingw-w64-x86_64.cmake" "$@"
  configure_and_build "$dir" "$@"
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

# Imports the end-to-end tests' certificate (fixtures/localhost.crt) into the
# Wine prefix's root store the way Windows keeps it in the registry: under its
# SHA-1 thumbprint, a certificate property (id 32) holding the DER bytes.
trust_test_ca_in_wine() {
  local reg
  reg=$(mktemp --suffix=.reg)
  python3 - "$here/tests/e2e/fixtures/localhost.crt" "$reg" <<'PYTHON'
import hashlib, ssl, struct, sys
with open(sys.argv[1]) as pem:
    der = ssl.PEM_cert_to_DER_cert(pem.read())
blob = struct.pack("<III", 32, 1, len(der)) + der
key = ("HKEY_CURRENT_USER\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\"
       + hashlib.sha1(der).hexdigest().upper())
with open(sys.argv[2], "w", newline="\r\n") as out:
    out.write(f"Windows Registry Editor Version 5.00\n\n[{key}]\n")
    out.write('"Blob"=hex:' + ",".join(f"{b:02x}" for b in blob) + "\n")
PYTHON
  wine reg import "$(winepath -w "$reg")" >/dev/null
  rm -f "$reg"
}

# The Windows leg: tarnwick.exe and the unit tests cross-built with mingw-w64,
# then the whole suite run under Wine, in a prefix of its own.
run_windows_tests() {
  local started=$SECONDS
  export WINEPREFIX="$here/build-win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  configure_and_build_windows build-win -DCMAKE_BUILD_TYPE=Release
  # One server for all the tests, kept running (a fresh one for each program
  # costs about 3 s), and the prefix made before the first test, not by it.
  mkdir -p "$WINEPREFIX"
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  wineserver -p >/dev/null 2>&1
  wineboot --init >/dev/null 2>&1
  trust_test_ca_in_wine
  TARNWICK_TEST_CA_TRUSTED=1 run_ctest build-win
  wineserver -k >/dev/null 2>&1 || true
  trap - EXIT
  echo "== the Windows leg took $((SECONDS - started)) s"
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
  windows)
    install_missing "${build_packages[@]}" g++-mingw-w64-x86-64-posix
    configure_and_build_windows build-win-release -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF
    echo "Built $here/build-win-release/tarnwick.exe"
    ;;
  test)
    install_missing "${build_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}"
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_ctest build
    configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=address,undefined
    ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 run_ctest build-asan
    configure_and_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=thread
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan
    run_fuzzers
    run_windows_tests
    echo "All test runs passed."
    ;;
  bench)
    install_missing "${build_packages[@]}" "${bench_packages[@]}"
    configure_and_build build-bench -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF \
      -DTARNWICK_BENCH=ON
    "$here/bench/run.sh" "$here/build-bench"
    ;;
  *)
    echo "usage: $0 run|build|windows|test|bench" >&2
    exit 2
    ;;
esac
