#!/usr/bin/python3
"""Receive queue capacity: how many records a UDP socket's queue holds while
nobody reads it, for a given SO_RCVBUF request.

The kernel grants min(request, net.core.rmem_max) and doubles it for its own
bookkeeping; each queued datagram counts its buffer's true size, far more
than its payload. The program asks for 8 MiB.

    bench/queue_capacity.py [--request 8388608] [--records 40000]
"""
import argparse
import socket

import benchlib


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--request", type=int, default=8 << 20, help="SO_RCVBUF asked, bytes")
    parser.add_argument("--records", type=int, default=40000)
    args = parser.parse_args()
    with open("/proc/sys/net/core/rmem_max") as f:
        rmem_max = int(f.read())
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.request)
    receiver.bind(("127.0.0.1", 0))
    granted = receiver.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.connect(receiver.getsockname())
    for i in range(args.records):
        sender.send(benchlib.record(i))
    receiver.setblocking(False)
    held = 0
    try:
        while True:
            receiver.recv(65536)
            held += 1
    except BlockingIOError:
        pass
    print(f"net.core.rmem_max {rmem_max} bytes; asked {args.request}, granted {granted}: "
          f"the queue held {held} records of {len(benchlib.record(0))} bytes "
          f"({granted // max(held, 1)} bytes of the queue each)")


if __name__ == "__main__":
    main()
