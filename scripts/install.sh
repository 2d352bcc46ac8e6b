#!/usr/bin/env bash
# Builds the Debian package of tarnwick for this computer from this source
# tree and installs it: one command for Debian 12 and Raspberry Pi OS
# (bookworm), as root or as a user who may use sudo.
#
#   bash scripts/install.sh
#
# It installs what the build needs (the compiler, CMake, the libraries'
# headers, dpkg-dev) with apt, builds dist/tarnwick_<version>_<arch>.deb for
# the architecture dpkg names (amd64, arm64 or armhf; no cross compiler), and
# installs that package with apt, which also installs what it depends on.
# Running it again after a `git pull` installs the newer version.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if ! command -v dpkg >/dev/null || ! command -v apt-get >/dev/null; then
  echo "install.sh: this computer has no dpkg and apt-get; it works on Debian 12 and" \
    "Raspberry Pi OS (bookworm)" >&2
  exit 1
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install.sh: run it as root (a fresh Debian has no sudo): su -, then bash $0" >&2
    exit 1
  fi
  sudo=sudo
fi

arch=$(dpkg --print-architecture)
version=$(sed -n 's/^project(tarnwick VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
[ -n "$version" ] || { echo "install.sh: no project version in $here/CMakeLists.txt" >&2; exit 1; }

# What the build needs, the Release build with Debian's flags, and the
# package: dev.sh's package for this machine alone.
bash "$here/scripts/dev.sh" deb

deb=$here/dist/tarnwick_${version}_$arch.deb
[ -f "$deb" ] || { echo "install.sh: $deb was not made" >&2; exit 1; }
echo "Installing $deb"
# apt reads the file as its own user when it can: a tree in a home directory
# it may not enter only draws a notice.
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb"

echo
"$(command -v tarnwick || echo /usr/bin/tarnwick)" --version
cat <<'NEXT'
Installed. Next, enter the settings once as the service's user (S, then Q):
  runuser -u tarnwick -- sh -c 'cd /var/lib/tarnwick && tarnwick'
then start the service, now and at every boot:
  systemctl enable --now tarnwick
(with sudo before each command when you are not root). README.md says more.
NEXT
