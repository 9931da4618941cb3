#!/usr/bin/env python3
"""TCP bulk transfer for the WireGuard benchmark.

  tcp_throughput.py sink   <bind-ip> <port>            prints bytes received per connection
  tcp_throughput.py source <dst-ip> <port> <seconds>   sends for that long, prints bytes sent
"""
import socket
import sys
import time

CHUNK = 256 * 1024


def sink(ip, port):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((ip, port))
    srv.listen(1)
    print("ready", flush=True)
    conn, _ = srv.accept()
    buf = bytearray(CHUNK)
    total = 0
    start = time.monotonic()
    while True:
        n = conn.recv_into(buf)
        if n == 0:
            break
        total += n
    print(total, time.monotonic() - start, flush=True)


def source(ip, port, seconds):
    s = socket.create_connection((ip, port), timeout=10)
    data = b"\0" * CHUNK
    total = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendall(data)
        total += len(data)
    s.close()
    print(total, flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "sink":
        sink(sys.argv[2], int(sys.argv[3]))
    else:
        source(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
