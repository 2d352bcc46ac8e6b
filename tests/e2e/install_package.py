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
import stat
import subprocess

import pytest

from conftest import (UNSENT, free_tcp_port, free_udp_port, record, send_udp, unsent_records,
                      write_config)

HOME = "/var/lib/tarnwick"
UNIT = "/lib/systemd/system/tarnwick.service"
BINARY = "/usr/bin/tarnwick"
ENABLED_LINK = "/etc/systemd/system/multi-user.target.wants/tarnwick.service"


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
    for path in (BINARY, UNIT, HOME, ENABLED_LINK, "/usr/share/doc/tarnwick"):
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
    for doc in ("README.md.gz", "copyright", "changelog.gz"):
        assert os.path.isfile(f"/usr/share/doc/tarnwick/{doc}"), doc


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

    # As the service runs it: the user tarnwick in its directory, with a
    # Cloudlog that cannot be reached, so that the QSO is kept.
    port = free_udp_port()
    service_dir = type(workdir)(HOME)
    write_config(service_dir, url=f"http://127.0.0.1:{free_tcp_port()}/", key="api-key-2",
                 profile="7", wsjtx=port)
    user = pwd.getpwnam("tarnwick")
    os.chown(service_dir / "tarnwick.ini", user.pw_uid, user.pw_gid)
    os.chmod(service_dir / "tarnwick.ini", 0o600)
    monkeypatch.setenv("TARNWICK_RUNNER", "runuser -u tarnwick --")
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
    assert re.search(r"Tarnwick-unsent\.adi still holds 1 QSO", said), said
    assert "Keeping /var/lib/tarnwick" in said
    assert unsent_records(service_dir) == [record("ZZ2ZZ")]
    assert user_exists()

    # Installed again over what was kept, the file then imported by hand and
    # deleted: purge takes everything.
    dpkg("-i", machine)
    check_installed()
    os.remove(service_dir / UNSENT)
    dpkg("--purge", "tarnwick")
    assert_gone()
