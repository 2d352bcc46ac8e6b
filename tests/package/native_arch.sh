#!/usr/bin/env bash
# The packages made on an ARM machine: dpkg on PATH says the machine is
# arm64, and the arm64 cross build stands in as the machine's own plain
# build. dev.sh must make the arm64 package from that build, cross-build only
# armhf beside it, and make no amd64 package.
#
#   tests/package/native_arch.sh     the last step of `scripts/dev.sh test`
#                                    (it uses the build-arm64, build-armhf and
#                                    build-win directories that the suite tested)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
for dir in build-arm64 build-armhf build-win; do
  [ -f "$here/$dir/CMakeCache.txt" ] || { echo "no $dir: run scripts/dev.sh test first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree whose sources are the repository's and whose plain build is the
# arm64 one.
tree=$work/tree
mkdir -p "$tree"
for entry in scripts packaging contrib tests cmake LICENSE README.md build-armhf build-win; do
  ln -s "$here/$entry" "$tree/$entry"
done
ln -s "$here/build-arm64" "$tree/build"

mkdir -p "$work/stub"
cat >"$work/stub/dpkg" <<'STUB'
#!/bin/sh
[ "$1" = --print-architecture ] && { echo arm64; exit 0; }
exec /usr/bin/dpkg "$@"
STUB
chmod +x "$work/stub/dpkg"

PATH=$work/stub:$PATH bash "$tree/scripts/dev.sh" package tested

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$here/build-arm64/CMakeCache.txt")
made=$(cd "$tree/dist" && ls | sort | tr '\n' ' ')
expected="tarnwick-$version-windows-x86_64.zip tarnwick_${version}_arm64.deb tarnwick_${version}_armhf.deb "
[ "$made" = "$expected" ] || { echo "made: $made; expected: $expected" >&2; exit 1; }
for arch in arm64 armhf; do
  deb=$tree/dist/tarnwick_${version}_$arch.deb
  [ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || { echo "$deb: wrong Architecture" >&2; exit 1; }
  mkdir "$work/$arch"
  dpkg-deb -x "$deb" "$work/$arch"
  # ELF e_machine, little-endian at offset 18: 183 is AArch64, 40 is ARM.
  machine=$(od -An -tu2 -j18 -N2 "$work/$arch/usr/bin/tarnwick" | tr -d ' ')
  want=$([ "$arch" = arm64 ] && echo 183 || echo 40)
  [ "$machine" = "$want" ] || { echo "$deb: binary for machine $machine, not $want" >&2; exit 1; }
done
echo "On an arm64 machine: $made"
