#!/usr/bin/env bash
# Makes OUT_DIR/tarnwick_<version>_<arch>.deb from a Release build directory.
#
#   packaging/build-deb.sh ARCH BUILD_DIR OUT_DIR
#
# ARCH is the Debian architecture the build is for (amd64, arm64, armhf).
# The version is CMake's project(VERSION), read from the build's cache. The
# dependencies are computed by dpkg-shlibdeps for ARCH, from the libraries
# the binary links to (for a cross build: the :ARCH packages).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=$1
build=$(cd "$2" && pwd)
mkdir -p "$3"
out=$(cd "$3" && pwd)
umask 022

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
strip_tool=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
# The date of the last commit makes the package the same at every build.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
doc=$root/usr/share/doc/tarnwick

install -d "$root/usr/bin" "$root/usr/share/man/man1" "$root/lib/systemd/system" "$doc" \
  "$root/etc/default" "$root/DEBIAN"
install -m 755 "$build/tarnwick" "$root/usr/bin/tarnwick"
"$strip_tool" --remove-section=.comment --remove-section=.note "$root/usr/bin/tarnwick"

# The unit of contrib/, for the program in /usr/bin, pointing to its manual.
sed -e 's|^ExecStart=/usr/local/bin/tarnwick |ExecStart=/usr/bin/tarnwick |' \
  -e 's|^Description=.*|&\nDocumentation=man:tarnwick(1)|' \
  "$here/contrib/tarnwick.service" >"$root/lib/systemd/system/tarnwick.service"
grep -q '^ExecStart=/usr/bin/tarnwick ' "$root/lib/systemd/system/tarnwick.service" ||
  { echo "contrib/tarnwick.service: no ExecStart=/usr/local/bin/tarnwick line to adapt" >&2; exit 1; }
# The service's settings (a cipher key, once uncommented): a conffile, so
# that an upgrade keeps the administrator's changes and purge removes it.
# Owner only, as it may hold a key; systemd reads it as root.
install -m 600 "$here/packaging/deb/default" "$root/etc/default/tarnwick"
install -m 644 "$here/packaging/deb/conffiles" "$root/DEBIAN/conffiles"

# The changelog is written by hand; its newest entry must be this version.
changelog=$here/packaging/deb/changelog
logged=$(dpkg-parsechangelog -l "$changelog" -S Version)
[ "$logged" = "$version" ] ||
  { echo "packaging/deb/changelog: newest entry is $logged, the project is $version" >&2; exit 1; }
released=$(dpkg-parsechangelog -l "$changelog" -S Timestamp)
gzip -9n <"$changelog" >"$doc/changelog.gz"

gzip -9n <"$here/README.md" >"$doc/README.md.gz"
install -m 644 "$here/packaging/deb/README.Debian" "$doc/README.Debian"
install -m 644 "$here/packaging/deb/copyright" "$doc/copyright"
install -D -m 644 "$here/packaging/deb/lintian-overrides" \
  "$root/usr/share/lintian/overrides/tarnwick"
# The manual's footer: this version and the date of its changelog entry.
sed -e "s|@VERSION@|$version|g" -e "s|@DATE@|$(date -u -d "@$released" +%Y-%m-%d)|g" \
  "$here/packaging/deb/tarnwick.1" | gzip -9n >"$root/usr/share/man/man1/tarnwick.1.gz"

for script in postinst prerm postrm; do
  install -m 755 "$here/packaging/deb/$script" "$root/DEBIAN/$script"
done
install -d "$stage/debian"
cp "$here/packaging/deb/control" "$stage/debian/control"
cp "$changelog" "$stage/debian/changelog"

(
  cd "$stage"
  export DEB_HOST_ARCH=$arch
  dpkg-shlibdeps -Tdebian/substvars root/usr/bin/tarnwick
  dpkg-gencontrol -ptarnwick -Proot -v"$version"
)
# Conffiles have no line in md5sums (dpkg keeps their sums itself).
(cd "$root" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 644 "$root/DEBIAN/md5sums" "$root/DEBIAN/control" "$root/DEBIAN/conffiles"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

package="$out/tarnwick_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$package" >/dev/null
echo "Built $package"
dpkg-deb --field "$package" Depends
