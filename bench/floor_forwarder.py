#!/usr/bin/python3
"""The forwarder users would otherwise write: one UDP socket, one kept-alive
http.client connection, each datagram read and posted as the JSON payload,
nothing else. rate.py runs it beside the program and the C floor.

    bench/floor_forwarder.py UDP_PORT HTTP_PORT

Binds 127.0.0.1:UDP_PORT, prints "ready", and forwards until killed.
"""
import http.client
import json
import socket
import sys


def main():
    udp_port, http_port = int(sys.argv[1]), int(sys.argv[2])
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", udp_port))
    connection = http.client.HTTPConnection("127.0.0.1", http_port)
    print("ready", flush=True)
    while True:
        datagram = receiver.recv(65535)
        payload = json.dumps({"key": "bench-api-key", "station_profile_id": "1",
                              "type": "adif", "string": datagram.decode("utf-8", "replace")})
        connection.request("POST", "/index.php/api/qso", payload,
                           {"Content-Type": "application/json"})
        answer = connection.getresponse()
        answer.read()


if __name__ == "__main__":
    main()
