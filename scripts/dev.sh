#!/usr/bin/env bash
# Installs what is missing, builds, and then starts tarnwick or runs the tests.
#
#   scripts/dev.sh run     Release build, then tarnwick in the current directory
#   scripts/dev.sh build   Release build only (build-release/tarnwick)
#   scripts/dev.sh windows Release cross-build: build-win-release/tarnwick.exe
#   scripts/dev.sh deb     the package for this machine alone, dist/tarnwick_<version>_<arch>.deb,
#                          from a Release build with Debian's flags (no cross compiler;
#                          scripts/install.sh installs it)
#   scripts/dev.sh package the packages, in dist/: tarnwick_<version>_{amd64,arm64,armhf}.deb
#                          and tarnwick-<version>-windows-x86_64.zip ("package tested":
#                          from the builds that dev.sh test tested)
#   scripts/dev.sh check   the everyday check, a few minutes: the plain build (preset plain),
#                          then its unit and end-to-end tests but the slow ones
#   scripts/dev.sh test    the whole suite: clang-format and clang-tidy checks, plain,
#                          ASan+UBSan and clang TSan builds (warnings are errors), fuzz runs,
#                          the Windows build under Wine, the arm64 and armhf builds under
#                          qemu-user, then the packages, the amd64 one installed, used and
#                          removed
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
               python3-cryptography clang libclang-rt-14-dev openssl clang-format clang-tidy)
# The benchmarks share the end-to-end tests' harness (tests/e2e/conftest.py).
bench_packages=(libbenchmark-dev python3 python3-pytest python3-cryptography)
# The -posix compiler is the one with std::thread; Wine's TLS needs libgnutls30.
windows_packages=(g++-mingw-w64-x86-64-posix wine wine64 libgnutls30)
# ARM Linux: Debian's cross compilers and the target's libraries beside the
# PC's (multiarch); qemu-user and the target's C++ runtime run the tests.
arm64_packages=(g++-aarch64-linux-gnu libcurl4-openssl-dev:arm64 libssl-dev:arm64)
armhf_packages=(g++-arm-linux-gnueabihf libcurl4-openssl-dev:armhf libssl-dev:armhf)
arm_test_packages=(qemu-user libstdc++6:arm64 libstdc++6:armhf)
# systemd: systemd-analyze, which checks the packaged unit (no running
# systemd needed).
package_packages=(dpkg-dev lintian python3 g++-mingw-w64-x86-64-posix systemd)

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
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# add_architectures ARCH...: lets apt install the ARCH packages beside the
# PC's (the next install_missing updates the package lists).
add_architectures() {
  local arch sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  for arch in "$@"; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
  done
}

# build_preset NAME [cmake options...]: configures and builds
# CMakePresets.json's preset NAME (plain, asan, tsan, windows, arm64, armhf or
# fuzz), in the directory it names.
build_preset() {
  (cd "$here" && cmake --preset "$1" "${@:2}" >/dev/null && cmake --build --preset "$1" -j "$jobs")
}

# debian_flags ARCH: sets flag_args to the cmake options that build with
# Debian's flags for ARCH: all its hardening (bindnow too), and 64-bit file
# offsets on 32-bit ARM. Given at every configure, not only the first, so a
# build directory made without them gets them too.
debian_flags() {
  local flags ldflags
  flags=$(cd "$here" && export DEB_BUILD_MAINT_OPTIONS="hardening=+all future=+lfs" \
    DEB_HOST_ARCH="$1" && echo "$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)")
  ldflags=$(cd "$here" && export DEB_BUILD_MAINT_OPTIONS="hardening=+all future=+lfs" \
    DEB_HOST_ARCH="$1" && dpkg-buildflags --get LDFLAGS)
  flag_args=("-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags")
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$here" -B "$here/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$here/$dir" -j "$jobs"
}

# configure_and_build_cross DIR TOOLCHAIN [cmake options...]: a cross build
# with cmake/TOOLCHAIN.cmake. The toolchain is given at DIR's first configure
# only: CMake keeps it, and warns when it is given again.
configure_and_build_cross() {
  local dir=$1 toolchain=$2
  shift 2
  [ -f "$here/$dir/CMakeCache.txt" ] ||
    set -- "-DCMAKE_TOOLCHAIN_FILE=$here/cmake/$toolchain.cmake" "$@"
  configure_and_build "$dir" "$@"
}

configure_and_build_windows() {
  local dir=$1
  shift
  configure_and_build_cross "$dir" mingw-w64-x86_64 "$@"
}

# The end-to-end tests spend most of their time waiting on the program (a
# quarter of a core each on the plain build), so three run per core.
run_ctest() {
  local dir=$1 started=$SECONDS
  shift
  echo "== tests in $dir"
  (cd "$here/$dir" && ctest -j "$((jobs * 3))" --output-on-failure "$@")
  echo "== the tests in $dir took $((SECONDS - started)) s"
}

# A leg's tests wait on the program far more than they compute, so they run
# while the next leg builds: background_tests starts DIR's tests (run_ctest
# DIR [options]) with their output kept, and tests_done waits for them, then
# shows the output and fails as they did. Only one runs at a time.
background_pid=""
background_tests() {
  tests_done
  background_log=$here/$1/ctest-output.log
  (run_ctest "$@" >"$background_log" 2>&1) &
  background_pid=$!
}

tests_done() {
  [ -n "$background_pid" ] || return 0
  local status=0
  wait "$background_pid" || status=$?
  background_pid=""
  cat "$background_log"
  return "$status"
}

# At any exit of dev.sh test: tests still running are waited for (and
# shown), and the Wine server of the Windows leg is ended.
end_of_test_run() {
  tests_done || true
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k >/dev/null 2>&1 || true; fi
}

# The project's C++ files: every one tracked by git, or (outside a clone)
# every one under the source folders.
cxx_files() {
  if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$here" ls-files '*.cc' '*.h'
  else
    (cd "$here" && find cmd internal fuzz bench -name '*.cc' -o -name '*.h')
  fi
}

# Every C++ file laid out as .clang-format says; the files that drift are named.
check_format() {
  echo "== clang-format"
  (cd "$here" && cxx_files | xargs clang-format --dry-run -Werror)
}

# clang-tidy with the repository's .clang-tidy over the sources the POSIX
# build compiles, unit tests included (the Windows halves need the Windows
# headers), with the compile commands of build DIR.
check_tidy() {
  local dir=$1
  echo "== clang-tidy"
  (cd "$here" && cxx_files | grep -E '^(cmd|internal)/.*\.cc$' |
    grep -vE '_(win32|winhttp|bcrypt)\.cc$' |
    xargs -P "$jobs" -n 1 clang-tidy -p "$here/$dir" --quiet)
}

# fuzz_one TARGET SECONDS: one fuzzer from its corpus; its output is shown
# only when it finds something.
fuzz_one() {
  local target=$1 seconds=$2 name work
  name=$(basename "$target")
  work=$(mktemp -d)
  if ! "$target" -max_total_time="$seconds" -print_final_stats=0 "$work" \
    "$here/fuzz/corpus/${name#fuzz_}" >"$work.log" 2>&1; then
    echo "== $name found a fault"
    tail -n 40 "$work.log"
    rm -rf "$work" "$work.log"
    return 1
  fi
  echo "== fuzzed $name for ${seconds}s: $(grep -E '^Done|#[0-9]+ *DONE' "$work.log" | tail -n 1)"
  rm -rf "$work" "$work.log"
}

# Each fuzzer is one thread: one runs per core.
run_fuzzers() {
  local seconds=${TARNWICK_FUZZ_SECONDS:-20}
  local target pids=() failed=0 pid
  for target in "$here"/build-fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    if [ ${#pids[@]} -ge "$jobs" ]; then
      wait "${pids[0]}" || failed=1
      pids=("${pids[@]:1}")
    fi
    fuzz_one "$target" "$seconds" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
  done
  return "$failed"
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

# The Windows leg runs the whole suite against the mingw-w64 build under
# Wine, in a prefix of its own that this makes ready.
prepare_wine() {
  export WINEPREFIX="$here/build-win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # One server for all the tests, kept running (a fresh one for each program
  # costs about 3 s), and the prefix made before the first test, not by it.
  mkdir -p "$WINEPREFIX"
  wineserver -p >/dev/null 2>&1
  wineboot --init >/dev/null 2>&1
  trust_test_ca_in_wine
}

# build_arm ARCH: tarnwick and the unit tests cross-built for arm64 or armhf
# in build-ARCH (preset ARCH) with Debian's flags for ARCH, as its package is
# made from that build. The suite runs on them under qemu-user (the toolchain
# file makes it CMake's emulator, which the end-to-end tests put before the
# binary).
build_arm() {
  debian_flags "$1"
  build_preset "$1" "${flag_args[@]}"
}

project_version() {
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$here/$1/CMakeCache.txt"
}

# deb_package ARCH [DIR]: the .deb for ARCH from the build in DIR (one the
# suite has tested), or else from a Release build of its own in
# build-deb-ARCH with Debian's flags for ARCH: native for this machine's
# architecture (a Pi builds its own), a cross build for the others.
deb_package() {
  local arch=$1 dir=${2:-}
  if [ -z "$dir" ]; then
    dir=build-deb-$arch
    debian_flags "$arch"
    local options=(-DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF "${flag_args[@]}")
    case $arch in
      "$(dpkg --print-architecture)") configure_and_build "$dir" "${options[@]}" ;;
      arm64) configure_and_build_cross "$dir" aarch64-linux-gnu "${options[@]}" ;;
      armhf) configure_and_build_cross "$dir" arm-linux-gnueabihf "${options[@]}" ;;
      *) configure_and_build "$dir" "${options[@]}" ;;
    esac
  fi
  "$here/packaging/build-deb.sh" "$arch" "$here/$dir" "$here/dist"
  deb_dir=$dir
}

# check_unit DEB: the package's unit rates 2.0 or better in systemd-analyze's
# exposure scale (its threshold counts tenths) and passes verify. verify wants
# the program the unit starts and its manual to exist, so it checks a copy
# whose ExecStart names the package's own binary, unpacked beside it, with
# the package's manuals on MANPATH.
check_unit() {
  local unpacked
  unpacked=$(mktemp -d)
  dpkg-deb -x "$1" "$unpacked"
  echo "== systemd-analyze on the unit of $(basename "$1")"
  systemd-analyze security --offline=true --threshold=20 --no-pager \
    "$unpacked/lib/systemd/system/tarnwick.service" | tail -n 1 &&
    sed "s|^ExecStart=/usr/bin/tarnwick |ExecStart=$unpacked/usr/bin/tarnwick |" \
      "$unpacked/lib/systemd/system/tarnwick.service" >"$unpacked/tarnwick.service" &&
    MANPATH=$unpacked/usr/share/man systemd-analyze verify "$unpacked/tarnwick.service" ||
    { rm -rf "$unpacked"; return 1; }
  rm -rf "$unpacked"
}

# Every package, in dist/, each Debian one checked by lintian (an error
# fails the build; warnings are shown). make_packages tested: from the builds
# the suite has just tested (build for this machine, build-arm64,
# build-armhf, build-win), so the packages hold what was tested; with no
# argument, from Release builds of their own.
make_packages() {
  local started=$SECONDS version deb tested=${1:-}
  # The files in the packages carry the date of the last commit.
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null ||
    date +%s)}
  # The package for this machine is a native build; the others are cross
  # builds where Debian has the cross compiler (arm64 and armhf, from any
  # machine; amd64 only natively).
  local native arch cross=()
  native=$(dpkg --print-architecture)
  for arch in arm64 armhf; do
    [ "$arch" = "$native" ] || cross+=("$arch")
  done
  add_architectures "${cross[@]}"
  local cross_packages=()
  for arch in "${cross[@]}"; do
    case $arch in
      arm64) cross_packages+=("${arm64_packages[@]}") ;;
      armhf) cross_packages+=("${armhf_packages[@]}") ;;
    esac
  done
  install_missing "${build_packages[@]}" "${package_packages[@]}" "${cross_packages[@]}"
  local native_dir="" win_dir=build-win-release
  if [ -n "$tested" ]; then
    native_dir=build
    win_dir=build-win
  fi
  deb_package "$native" "$native_dir"
  version=$(project_version "$deb_dir")
  for arch in "${cross[@]}"; do
    deb_package "$arch" "${tested:+build-$arch}"
  done
  [ -n "$tested" ] ||
    configure_and_build_windows "$win_dir" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF
  local exe
  exe=$(mktemp -d)
  x86_64-w64-mingw32-strip -o "$exe/tarnwick.exe" "$here/$win_dir/tarnwick.exe"
  python3 "$here/packaging/windows-zip.py" "$exe/tarnwick.exe" "$here/packaging/windows/README.txt" \
    "$here/LICENSE" "$here/dist/tarnwick-$version-windows-x86_64.zip"
  rm -rf "$exe"
  echo "Built $here/dist/tarnwick-$version-windows-x86_64.zip"
  # Its README.txt is plain Windows text, and tarnwick.exe's version
  # resource says this version.
  python3 "$here/tests/package/check_windows_zip.py" \
    "$here/dist/tarnwick-$version-windows-x86_64.zip" "$version"
  for arch in "$native" "${cross[@]}"; do
    deb=$here/dist/tarnwick_${version}_$arch.deb
    echo "== lintian $(basename "$deb")"
    lintian --fail-on error "$deb"
  done
  check_unit "$here/dist/tarnwick_${version}_$native.deb"
  echo "== the packages took $((SECONDS - started)) s"
}

# The amd64 package installed, used and removed, as root, on this machine
# (which it leaves as it found it).
run_package_test() {
  local started=$SECONDS
  echo "== install, use and remove $(basename "$1")"
  TARNWICK_DEB=$1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    "$here/tests/e2e/install_package.py"
  echo "== the package test took $((SECONDS - started)) s"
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
  package)
    make_packages "${2:-}"
    ;;
  check)
    install_missing "${build_packages[@]}" "${test_packages[@]}"
    started=$SECONDS
    build_preset plain
    run_ctest build -LE slow
    echo "== the check took $((SECONDS - started)) s (the slow tests and the other builds: dev.sh test)"
    ;;
  test)
    add_architectures arm64 armhf
    install_missing "${build_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}" \
      "${arm64_packages[@]}" "${armhf_packages[@]}" "${arm_test_packages[@]}"
    install_missing "${package_packages[@]}"
    check_format
    trap end_of_test_run EXIT
    # The plain build is also the one this machine's package is made from.
    debian_flags "$(dpkg --print-architecture)"
    build_preset plain "${flag_args[@]}"
    background_tests build
    check_tidy build
    build_preset asan
    tests_done
    ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 background_tests build-asan
    # The TSan build is clang's, which also checks the lock annotations
    # (-Wthread-safety); its own directory, as CMake keeps a build's compiler.
    build_preset tsan
    tests_done
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 background_tests build-tsan-clang
    build_preset fuzz
    tests_done
    run_fuzzers
    # Windows: the suite against tarnwick.exe under Wine; then arm64 and
    # armhf, cross-built, under qemu-user.
    build_preset windows
    prepare_wine
    TARNWICK_TEST_CA_TRUSTED=1 background_tests build-win
    build_arm arm64
    tests_done
    wineserver -k >/dev/null 2>&1 || true
    background_tests build-arm64
    build_arm armhf
    tests_done
    background_tests build-armhf
    make_packages tested
    tests_done
    run_package_test "$here/dist/tarnwick_$(project_version build)_$(dpkg --print-architecture).deb"
    # On an ARM machine the package for that machine is its own build.
    bash "$here/tests/package/native_arch.sh"
    echo "== the whole suite took $SECONDS s"
    echo "All test runs passed."
    ;;
  deb)
    install_missing "${build_packages[@]}" dpkg-dev
    deb_package "$(dpkg --print-architecture)"
    ;;
  bench)
    install_missing "${build_packages[@]}" "${bench_packages[@]}"
    configure_and_build build-bench -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF \
      -DTARNWICK_BENCH=ON
    "$here/bench/run.sh" "$here/build-bench"
    ;;
  *)
    echo "usage: $0 run|build|windows|package|deb|check|test|bench" >&2
    exit 2
    ;;
esac
