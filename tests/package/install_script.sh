#!/usr/bin/env bash
# scripts/install.sh on a fresh Debian 12: a minimal bookworm system made
# with debootstrap, where the script runs in a chroot, first as root (a
# fresh Debian has no sudo), then, after a purge, as a user with sudo, each
# time from a copy of this source tree. After each run the package must be
# installed, with its user, directory, unit and a program that answers.
#
#   tests/package/install_script.sh [MIRROR]
#
# Run as root on a Debian machine that reaches the mirror (default: the one
# named in TARNWICK_DEBIAN_MIRROR, else http://deb.debian.org/debian);
# debootstrap is installed when missing. It takes about as long as two
# Release builds and two rounds of apt downloads. Not part of
# scripts/dev.sh test: it needs the network. The system it makes is removed
# at the end, unless TARNWICK_KEEP_ROOT=1.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
mirror=${1:-${TARNWICK_DEBIAN_MIRROR:-http://deb.debian.org/debian}}
[ "$(id -u)" -eq 0 ] || { echo "install_script.sh: run it as root (debootstrap, chroot)" >&2; exit 1; }
version=$(sed -n 's/^project(tarnwick VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")

if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

work=$(mktemp -d /var/tmp/tarnwick-install-test.XXXXXX)
root=$work/root
mounted=()
cleanup() {
  local point
  for point in "${mounted[@]}"; do umount -l "$point" || true; done
  if [ "${TARNWICK_KEEP_ROOT:-}" = 1 ]; then
    echo "kept: $root"
  else
    # --one-file-system: nothing of the host is reached through a mount
    # that is somehow still there.
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT

step() { echo "== $* ($((SECONDS - started)) s so far)"; }
started=$SECONDS

step "debootstrap --variant=minbase bookworm from $mirror"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log"; exit 1; }
cp /etc/resolv.conf /etc/hosts "$root/etc/"
mount -t proc proc "$root/proc" && mounted=("$root/proc" "${mounted[@]}")
mount -t sysfs sysfs "$root/sys" && mounted=("$root/sys" "${mounted[@]}")
mount --bind /dev/pts "$root/dev/pts" && mounted=("$root/dev/pts" "${mounted[@]}")

# in_root COMMAND...: runs in the new system with a clean environment.
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# copy_tree DIR: the source tree as a clone would have it (the files git
# tracks and the new ones it does not ignore; no build directory), into DIR
# of the new system.
copy_tree() {
  mkdir -p "$root$1"
  (cd "$here" && git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf -) | tar -C "$root$1" -xf -
}

# check: the package is installed as the script leaves it, and its program,
# run as the service runs it, ends at once for want of settings (status 78).
check() {
  in_root sh -euc '
    dpkg-query -W -f="\${Status} \${Version}\n" tarnwick | grep -qx "install ok installed $1" ||
      { echo "tarnwick $1 is not installed"; exit 1; }
    [ "$(tarnwick --version)" = "tarnwick $1" ] || { echo "tarnwick --version: $(tarnwick --version)"; exit 1; }
    getent passwd tarnwick >/dev/null || { echo "no user tarnwick"; exit 1; }
    [ "$(stat -c "%U %a" /var/lib/tarnwick)" = "tarnwick 700" ] ||
      { echo "/var/lib/tarnwick: $(stat -c "%U %a" /var/lib/tarnwick)"; exit 1; }
    [ -f /lib/systemd/system/tarnwick.service ] || { echo "no unit"; exit 1; }
    status=0
    runuser -u tarnwick -- sh -c "cd /var/lib/tarnwick && tarnwick run log" </dev/null >/dev/null 2>&1 ||
      status=$?
    [ "$status" = 78 ] || { echo "tarnwick run log without settings: status $status, not 78"; exit 1; }
  ' check "$version"
}

step "no sudo in the new system: $(in_root sh -c 'command -v sudo || echo none')"
step "scripts/install.sh as root"
copy_tree /root/tarnwick
in_root bash -c 'cd /root/tarnwick && bash scripts/install.sh'
check
step "installed as root; deb-systemd-helper: $(in_root sh -c 'command -v deb-systemd-helper || echo none')"

step "apt-get purge, then scripts/install.sh as a user with sudo"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tarnwick
in_root sh -c '! getent passwd tarnwick && [ ! -e /var/lib/tarnwick ]' ||
  { echo "purge left the user or /var/lib/tarnwick" >&2; exit 1; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sudo >/dev/null
in_root useradd --create-home --shell /bin/bash ham
echo 'ham ALL=(ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/ham"
chmod 440 "$root/etc/sudoers.d/ham"
copy_tree /home/ham/tarnwick
in_root chown -R ham:ham /home/ham/tarnwick
in_root runuser -u ham -- env HOME=/home/ham bash -c 'cd ~/tarnwick && bash scripts/install.sh'
check
[ "$(in_root stat -c %U /home/ham/tarnwick/dist)" = ham ] ||
  { echo "the build as ham was not ham's" >&2; exit 1; }

step "install.sh passed as root and with sudo on a fresh bookworm"
