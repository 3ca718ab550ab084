#!/usr/bin/env python3
"""Load driver for bench/serving_under_load.sh (standard library only).

  serving_load.py sleepers PORT BODY_FILE N MARKER     open N load-data streams whose statement
      sleeps; measure operational routes meanwhile; close all clients at once; report the time
      until the server's process list holds none of MARKER
  serving_load.py shutdown PORT BODY_FILE N PID        open N load-data streams, SIGTERM PID,
      count the streams whose last line carries an error; report exit timing
"""
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time


def request_bytes(path, body):
    return (f"POST {path} HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def open_stream(port, body):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request_bytes("/api/v1/load-data", body))
    return s


def get(port, path, conn_cache={}):
    """One GET on a kept-alive connection per path; returns seconds."""
    s = conn_cache.get(path)
    if s is None:
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn_cache[path] = s
    t0 = time.perf_counter()
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(rest) < length:
        rest += s.recv(65536)
    return time.perf_counter() - t0


def mysql_count(marker):
    env = os.environ
    sql = ("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" + marker +
           "%' AND INFO NOT LIKE '%PROCESSLIST%'")
    out = subprocess.run(["mariadb", "--no-defaults", "-N", "-h", env["H"], "-P", env["P"], "-u", env["U"],
                          "-p" + env["W"], "-e", sql], capture_output=True, text=True, check=True).stdout
    return int(out.strip())


def sleepers(port, body, n, marker):
    streams = [open_stream(port, body) for _ in range(n)]
    deadline = time.time() + 30
    while mysql_count(marker) < n and time.time() < deadline:
        time.sleep(0.1)
    print(f"streams running on the server: {mysql_count(marker)} of {n}")
    for path in ("/api/health-check", "/metrics_v2", "/api/v1/info"):
        times = sorted(get(port, path) for _ in range(200))
        p50 = statistics.median(times) * 1000
        p99 = times[int(len(times) * 0.99) - 1] * 1000
        print(f"under load {path:20s} p50 {p50:7.2f} ms  p99 {p99:7.2f} ms")
    t0 = time.perf_counter()
    for s in streams:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    while mysql_count(marker) > 0 and time.perf_counter() - t0 < 30:
        time.sleep(0.01)
    print(f"cancellation: all {n} statements gone {time.perf_counter() - t0:.3f} s after the clients closed")


def shutdown(port, body, n, pid):
    results = [None] * n
    started = threading.Barrier(n + 1)

    def reader(i):
        s = open_stream(port, body)
        last = b""
        got_data = False
        pending = b""
        s.settimeout(60)
        try:
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                pending += chunk
                if not got_data and b'"data"' in pending:
                    got_data = True
                    started.wait()
                lines = pending.split(b"\n")
                pending = lines[-1]
                for line in lines[:-1]:
                    if line.startswith(b"{"):
                        last = line
                        continue
                    # chunk-size lines of the transfer coding: a "0" one ends the body
                    if line.strip() == b"0":
                        raise StopIteration
        except StopIteration:
            pass
        except OSError:
            pass
        results[i] = last

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    started.wait()
    time.sleep(0.2)
    t0 = time.perf_counter()
    os.kill(pid, signal.SIGTERM)
    for t in threads:
        t.join()
    errors = 0
    for last in results:
        try:
            if last and json.loads(last).get("error"):
                errors += 1
        except ValueError:
            pass
    print(f"shutdown: {errors} of {n} streams ended with an error line "
          f"(all readers done {time.perf_counter() - t0:.2f} s after SIGTERM)")


def main():
    mode, port, body_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    body = open(body_file, "rb").read()
    if mode == "sleepers":
        sleepers(port, body, int(sys.argv[4]), sys.argv[5])
    elif mode == "shutdown":
        shutdown(port, body, int(sys.argv[4]), int(sys.argv[5]))


if __name__ == "__main__":
    main()
