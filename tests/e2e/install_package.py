"""Installs the Debian package, uses it and removes it, as a user would.

    TARNWICK_DEB=dist/tarnwick_<version>_amd64.deb python3 -m pytest tests/e2e/install_package.py

Run as root on a machine where the package can be installed: it changes the
system (dpkg -i, remove, purge) and leaves it as it found it. Its name keeps
it out of the end-to-end suite of every build; scripts/dev.sh test runs it
after making the packages. If a user tarnwick or /var/lib/tarnwick is there
already (the README's recipe for a build from source makes both), it stops
without touching them.
"""
import grp
import os
import pwd
import re
import shlex
import stat
import subprocess

import pytest

from conftest import (UNSENT, free_tcp_port, free_udp_port, record, send_udp, unsent_records,
                      write_config)

HOME = "/var/lib/tarnwick"
UNIT = "/lib/systemd/system/tarnwick.service"
BINARY = "/usr/bin/tarnwick"
ENABLED_LINK = "/etc/systemd/system/multi-user.target.wants/tarnwick.service"
DEFAULTS = "/etc/default/tarnwick"
DOC = "/usr/share/doc/tarnwick"

# The unit's limits, as near as a machine without systemd as PID 1 can come:
# a mount namespace of its own where every mount is read-only but the
# service's directory (ProtectSystem=strict, ReadWritePaths), an empty /tmp
# and /var/tmp (PrivateTmp), /home, /root and /run/user hidden (ProtectHome),
# IPC and host name namespaces of its own (PrivateIPC, ProtectHostname), then
# the service user with no capabilities at all, no way to gain any
# (CapabilityBoundingSet=, NoNewPrivileges) and UMask=0077. The program's
# path and arguments follow as "$@".
SANDBOX_SCRIPT = r"""
set -eu
mount --bind /var/lib/tarnwick /var/lib/tarnwick
for tmp in /tmp /var/tmp; do mount -t tmpfs -o mode=1777 tmpfs "$tmp"; done
for hidden in /home /root /run/user; do
  if [ -d "$hidden" ]; then mount -t tmpfs -o mode=000 tmpfs "$hidden"; fi
done
awk '{print $2}' /proc/self/mounts | sort -u | while read -r point; do
  case "$point" in /var/lib/tarnwick | /tmp | /var/tmp) continue ;; esac
  point=$(printf '%b' "$point")
  mount -o remount,bind,ro "$point" 2>/dev/null || mount -o remount,bind,ro,nosuid,nodev "$point"
done
cd /var/lib/tarnwick
umask 077
exec setpriv --reuid=tarnwick --regid=tarnwick --init-groups --no-new-privs --inh-caps=-all \
  --ambient-caps=-all --bounding-set=-all -- "$@"
"""
SANDBOX = ["unshare", "--mount", "--propagation", "private", "--ipc", "--uts", "--",
           "sh", "-c", SANDBOX_SCRIPT, "sandbox"]


def dpkg(*args):
    done = subprocess.run(["dpkg", *args], capture_output=True, text=True,
                          env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    assert done.returncode == 0, f"dpkg {' '.join(args)}:\n{done.stdout}\n{done.stderr}"
    return done.stdout + done.stderr


def installed():
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "tarnwick"],
                          capture_output=True, text=True)
    return done.returncode == 0 and "not-installed" not in done.stdout


def user_exists():
    try:
        pwd.getpwnam("tarnwick")
        return True
    except KeyError:
        return False


def group_exists():
    try:
        grp.getgrnam("tarnwick")
        return True
    except KeyError:
        return False


def assert_gone():
    """Nothing of the package is left."""
    assert not installed()
    for path in (BINARY, UNIT, HOME, ENABLED_LINK, DOC, DEFAULTS):
        assert not os.path.lexists(path), path
    assert not user_exists()
    assert not group_exists()


@pytest.fixture
def machine():
    """Checks that the machine holds nothing of tarnwick, and puts it back so
    afterwards, whatever the test left."""
    package = os.environ.get("TARNWICK_DEB")
    if not package:
        pytest.skip("TARNWICK_DEB (the amd64 package to install) is not set")
    if os.geteuid() != 0:
        pytest.exit("install_package.py installs a package: run it as root", returncode=1)
    found = [what for what, there in (
        ("the package tarnwick is installed", installed()),
        ("the user tarnwick exists", user_exists()),
        ("the group tarnwick exists", group_exists()),
        (f"{HOME} exists", os.path.lexists(HOME)),
        (f"{BINARY} exists", os.path.lexists(BINARY)),
    ) if there]
    if found:
        pytest.exit("Not touching this machine: " + "; ".join(found) + ". The package test needs "
                    "a machine without tarnwick; remove it (or run the test elsewhere).",
                    returncode=1)
    yield os.path.abspath(package)
    if installed():
        subprocess.run(["dpkg", "--purge", "tarnwick"], capture_output=True)
    subprocess.run(["rm", "-rf", HOME])
    if user_exists():
        subprocess.run(["userdel", "tarnwick"], capture_output=True)
    if group_exists():
        subprocess.run(["groupdel", "tarnwick"], capture_output=True)


def check_installed():
    user = pwd.getpwnam("tarnwick")
    assert user.pw_uid < 1000, "not a system user"
    assert user.pw_dir == HOME
    assert user.pw_shell == "/usr/sbin/nologin"
    assert grp.getgrgid(user.pw_gid).gr_name == "tarnwick"
    info = os.stat(HOME)
    assert stat.S_IMODE(info.st_mode) == 0o700
    assert (info.st_uid, info.st_gid) == (user.pw_uid, user.pw_gid)
    assert os.access(BINARY, os.X_OK)
    unit = open(UNIT).read()
    assert "\nExecStart=/usr/bin/tarnwick run log\n" in unit
    assert "\nUser=tarnwick\n" in unit and f"\nWorkingDirectory={HOME}\n" in unit
    assert not os.path.lexists(ENABLED_LINK), "the package must not enable the service"
    for doc in ("README.md.gz", "README.Debian", "copyright", "changelog.gz"):
        assert os.path.isfile(f"{DOC}/{doc}"), doc
    copyright_text = open(f"{DOC}/copyright").read()
    assert "Copyright: 2026 The Tarnwick developers" in copyright_text
    assert "License: Expat" in copyright_text and "MIT" in copyright_text
    # The settings file the unit reads: a conffile, with the key commented out.
    assert os.path.isfile(DEFAULTS)
    assert not re.search(r"^\s*TARNWICK_CIPHER_KEY", open(DEFAULTS).read(), re.M)
    assert re.search(r"^#\s*TARNWICK_CIPHER_KEY=", open(DEFAULTS).read(), re.M)
    assert DEFAULTS in dpkg("--status", "tarnwick").split("Conffiles:")[1]
    assert "\nEnvironmentFile=-/etc/default/tarnwick\n" in unit
    assert "\nRestartPreventExitStatus=64 78\n" in unit
    # The unit as installed: rated 2.0 or better, and sound.
    for check in (["security", "--offline=true", "--threshold=20", "--no-pager", UNIT],
                  ["verify", UNIT]):
        done = subprocess.run(["systemd-analyze", *check], capture_output=True, text=True)
        assert done.returncode == 0, f"systemd-analyze {check[0]}:\n{done.stdout}{done.stderr}"


def test_install_use_remove_purge(machine, start, workdir, cloudlog, monkeypatch):
    dpkg("-i", machine)
    check_installed()

    # In a scratch directory, as a first-time user: S, R, then a logged QSO.
    monkeypatch.setenv("TARNWICK_BIN", BINARY)
    monkeypatch.delenv("TARNWICK_RUNNER", raising=False)
    port = free_udp_port()
    program = start()
    program.send("S", cloudlog.url, "api-key-1", "7", str(port), "0", "0", "R")
    program.wait_for(r"\*\*\*\*\* Begin listener on port: " + str(port) + "\n")
    send_udp(port, record("ZZ1ZZ"))
    request = cloudlog.wait_for_requests(1)[0]
    assert request.json["string"] == record("ZZ1ZZ")
    assert request.json["key"] == "api-key-1"
    assert request.json["station_profile_id"] == "7"
    program.send("Q")
    assert program.wait() == 0, program.err
    assert stat.S_IMODE(os.stat(workdir / "tarnwick.ini").st_mode) == 0o600

    # The sandbox is real: as the service user, with no capabilities, only
    # the service's directory takes a file.
    probe = subprocess.run(SANDBOX + ["sh", "-c", "id -un; grep -E '^Cap(Eff|Bnd)' /proc/self/status; "
                                      "touch probe && rm probe && echo home-writable; "
                                      "for p in /etc /usr /var/tmp/.. /tmp /var/tmp; do touch $p/tarnwick-probe "
                                      "2>/dev/null && echo wrote $p; done; true"],
                           capture_output=True, text=True, cwd=HOME)
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.split() == ["tarnwick", "CapEff:", "0000000000000000", "CapBnd:",
                                    "0000000000000000", "home-writable", "wrote", "/tmp", "wrote",
                                    "/var/tmp"], probe.stdout
    for path in ("/etc/tarnwick-probe", "/usr/tarnwick-probe", "/var/tarnwick-probe",
                 "/tmp/tarnwick-probe", "/var/tmp/tarnwick-probe"):
        assert not os.path.exists(path), f"{path}: the sandbox wrote outside itself"

    # As the service runs it: the user tarnwick in its directory, under the
    # sandbox above, with a Cloudlog that cannot be reached, so that the QSO
    # is kept.
    port = free_udp_port()
    service_dir = type(workdir)(HOME)
    write_config(service_dir, url=f"http://127.0.0.1:{free_tcp_port()}/", key="api-key-2",
                 profile="7", wsjtx=port)
    user = pwd.getpwnam("tarnwick")
    os.chown(service_dir / "tarnwick.ini", user.pw_uid, user.pw_gid)
    os.chmod(service_dir / "tarnwick.ini", 0o600)
    monkeypatch.setenv("TARNWICK_RUNNER", shlex.join(SANDBOX))
    service = start("run", "log", cwd=HOME)
    service.wait_for(r"\*\*\*\*\* Begin listener on port: " + str(port) + "\n")
    send_udp(port, record("ZZ2ZZ"))
    service.wait_for("Saved unsent record to: Tarnwick-unsent.adi", timeout=30)
    service.send("")
    assert service.wait() == 0, service.err
    assert unsent_records(service_dir) == [record("ZZ2ZZ")]

    # Remove: the program and the unit go, the user and the settings stay.
    dpkg("--remove", "tarnwick")
    assert not os.path.lexists(BINARY) and not os.path.lexists(UNIT)
    assert user_exists()
    assert {"tarnwick.ini", "Tarnwick.log", UNSENT} <= set(os.listdir(HOME))

    # Purge with a QSO still unsent: the directory and the user stay, and
    # the administrator is told.
    said = dpkg("--purge", "tarnwick")
    assert not installed()
    assert re.search(r"Tarnwick-unsent\.adi still hold\(s\) 1 QSO", said), said
    assert "Keeping /var/lib/tarnwick" in said
    assert unsent_records(service_dir) == [record("ZZ2ZZ")]
    assert user_exists()

    # Installed again over what was kept, the file then imported by hand and
    # deleted: purge takes everything.
    dpkg("-i", machine)
    check_installed()
    os.remove(service_dir / UNSENT)
    said = dpkg("--purge", "tarnwick")
    # Quiet, with or without cron (deluser warns about a crontab it cannot
    # remove when cron is absent).
    assert "crontab" not in said and "Warning" not in said, said
    assert_gone()
