"""WSJT-X's port shared through a multicast group (WSJTX_multicast): the
program and another receiver on the same port each get every datagram sent
to the group.

Loopback carries multicast only when its interface says so and a route for
224.0.0.0/4 leads there. Where the machine's does not, the test runs itself
again, as root, inside a network namespace of its own (unshare -n) whose lo
it sets up so; the machine's own interfaces are never changed."""
import os
import socket
import subprocess
import sys
import time

import pytest
from conftest import UNDER_WINE, free_udp_port, record, uploaded, within, write_config

GROUP = "239.255.73.1"
IN_NAMESPACE = "TARNWICK_TEST_IN_NETNS"

NOT_UNDER_WINE = pytest.mark.skipif(
    UNDER_WINE, reason="the test makes loopback carry multicast in a Linux network namespace "
                       "of its own, where the Wine prefix's server does not run; the unit test "
                       "AGroupSharesThePortAndANonGroupIsRefused binds and joins through the "
                       "Windows half instead")


def membership(group, interface):
    return socket.inet_aton(group) + socket.inet_aton(interface)


def plain_receiver(port):
    """A socket bound first, with address reuse, as GridTracker or JTAlert
    binds it, and joined to the group on loopback."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership(GROUP, "127.0.0.1"))
    s.settimeout(5)
    return s


def sender():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    return s


def loopback_carries_multicast():
    port = free_udp_port()
    with plain_receiver(port) as receiver, sender() as out:
        receiver.settimeout(0.5)
        try:
            out.sendto(b"probe", (GROUP, port))
            return receiver.recv(16) == b"probe"
        except OSError:
            return False


@pytest.fixture
def multicast_loopback(request):
    """False when the test can run here, as loopback carries multicast;
    otherwise the test is run again inside a namespace, and True says it
    passed there."""
    if loopback_carries_multicast():
        return False
    if os.environ.get(IN_NAMESPACE):
        pytest.fail("the namespace's loopback carries no multicast")
    if os.geteuid() != 0:
        pytest.skip("loopback carries no multicast here, and only root can make a namespace")
    setup = ("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo && "
             'exec "$0" -m pytest -q -p no:cacheprovider "$1"')
    done = subprocess.run(
        ["unshare", "-n", "sh", "-c", setup, sys.executable, request.node.nodeid],
        cwd=request.config.rootpath, env={**os.environ, IN_NAMESPACE: "1"},
        capture_output=True, text=True, timeout=within(300))
    assert done.returncode == 0, done.stdout + done.stderr
    return True


@NOT_UNDER_WINE
def test_the_program_and_another_receiver_each_get_every_datagram(
        multicast_loopback, start, workdir, cloudlog):
    if multicast_loopback:
        return  # passed inside the namespace
    port = free_udp_port()
    other = plain_receiver(port)
    try:
        text = write_config(workdir, url=cloudlog.url, key="k", profile="1", wsjtx=port)
        (workdir / "tarnwick.ini").write_text(text + f"WSJTX_multicast = {GROUP}\n")
        program = start("run", "log")
        program.wait_for(rf"Begin listener on port: {port}\n")
        calls = [f"ZZ{i}ZZ" for i in range(5)]
        with sender() as out:
            for call in calls:
                out.sendto(record(call).encode(), (GROUP, port))
                time.sleep(0.05)
        cloudlog.wait_for_requests(len(calls))
        assert uploaded(cloudlog) == [record(call) for call in calls]
        assert [other.recv(65535).decode() for _ in calls] == [record(call) for call in calls]
        program.send("")
        assert program.wait() == 0
        # The join on loopback succeeded; one on the default interface fails
        # only where there is none (no route for the group), and says so.
        assert "on loopback" not in program.out
        joins = [line for line in program.out.splitlines() if " join " in line]
        assert all("on the default interface failed" in line for line in joins), joins
    finally:
        other.close()


@NOT_UNDER_WINE
def test_without_the_setting_the_port_stays_the_programs_alone(
        multicast_loopback, start, workdir, cloudlog):
    if multicast_loopback:
        return  # passed inside the namespace
    port = free_udp_port()
    write_config(workdir, url=cloudlog.url, key="k", profile="1", wsjtx=port)
    program = start("run", "log")
    program.wait_for(rf"Begin listener on port: {port}\n")
    with pytest.raises(OSError):
        plain_receiver(port).close()
    program.send("")
    assert program.wait() == 0


def test_s_keeps_the_group_it_does_not_ask_for(start, workdir):
    text = write_config(workdir, url="https://log.example/", key="k", profile="1", wsjtx=2237)
    (workdir / "tarnwick.ini").write_text(text + "WSJTX_multicast =239.255.0.1\n")
    program = start()
    program.send("S", *[""] * 6, "Q")
    assert program.wait() == 0, program.err
    lines = (workdir / "tarnwick.ini").read_text().splitlines()
    assert lines[3] == "WSJTX_port =2237"
    assert lines[6:] == ["WSJTX_multicast =239.255.0.1"]  # in its own place
    assert "WSJTX_multicast" not in program.out  # the dialogue does not ask for it
