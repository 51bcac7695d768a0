#!/usr/bin/env python3
"""A long loop of coordinator faults through the dashboard's /v1/ proxy: normal answers, garbage,
answers cut short, a coordinator slower than the client's patience, event streams the client
leaves, request bodies. Reports the dashboard's resident memory and open
file descriptors as the loop goes, so a leak shows as growth; run it against an ASan build
(BRIVEL_BUILD_DIR=build-asan) to have LeakSanitizer report at exit.

Usage: bench/proxy_soak.py [rounds=2000]"""
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DASHBOARD = Path(os.environ.get("BRIVEL_BUILD_DIR", ROOT / "build")) / "bin" / "brivel-dashboard"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def backend_conn(conn):
    with conn:
        conn.settimeout(10)
        try:
            while True:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    head += chunk
                header, rest = head.split(b"\r\n\r\n", 1)
                path = header.split(b" ")[1]
                length = 0
                for line in header.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(rest) < length:
                    rest += conn.recv(65536)
                if path.startswith(b"/v1/ok"):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}")
                    continue
                if path.startswith(b"/v1/garbage"):
                    conn.sendall(b"NOT HTTP AT ALL\r\n\r\n")
                elif path.startswith(b"/v1/cut"):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a little")
                elif path.startswith(b"/v1/slow"):
                    time.sleep(2)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                    continue
                elif path.startswith(b"/v1/stream"):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 b"c\r\ndata: one\n\n\r\n")
                    conn.recv(1)  # until the dashboard lets go
                return
        except OSError:
            return


def serve(sock):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=backend_conn, args=(conn,), daemon=True).start()


def request(port, raw, read_until=None, timeout=5.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                if read_until and read_until in data:
                    break
                if not read_until and b"\r\n\r\n" in data and data.startswith(b"HTTP/1.1 ") and (
                        b"Content-Length: " in data and len(data.split(b"\r\n\r\n", 1)[1]) >= int(
                            data.split(b"Content-Length: ")[1].split(b"\r\n")[0])):
                    break
        except socket.timeout:
            pass
        return data


def stats(pid):
    rss = 0
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def main(rounds):
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(512)
    threading.Thread(target=serve, args=(sock,), daemon=True).start()
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRIVEL_")}
    # A fixed challenge secret, so the service never writes its default secret file here.
    env["BRIVEL_WAF_CHALLENGE_SECRET"] = "bench-challenge-secret-0123456789abcdef"
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    log = open("/tmp/brivel-soak.log", "wb")
    proc = subprocess.Popen([str(DASHBOARD), "--coordinator-url", f"http://127.0.0.1:{sock.getsockname()[1]}",
                             "--insecure-http", "--listen", f"127.0.0.1:{port}"], stdout=log, stderr=log, env=env)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    started = time.monotonic()
    body = b"x" * 70000
    for i in range(rounds):
        request(port, b"GET /v1/ok HTTP/1.1\r\nHost: h\r\n\r\n")
        request(port, b"GET /v1/garbage HTTP/1.1\r\nHost: h\r\n\r\n")
        request(port, b"GET /v1/cut HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        request(port, b"POST /v1/ok HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        request(port, b"GET /v1/stream HTTP/1.1\r\nHost: h\r\n\r\n", read_until=b"data: one")
        if i % 50 == 0:
            request(port, b"GET /v1/slow HTTP/1.1\r\nHost: h\r\n\r\n", timeout=0.3)
        if i % 500 == 0 or i == rounds - 1:
            rss, fds = stats(proc.pid)
            print(f"round {i:6d}: resident {rss} KiB, open descriptors {fds}, {time.monotonic() - started:.0f} s",
                  flush=True)
    time.sleep(3)
    rss, fds = stats(proc.pid)
    print(f"settled: resident {rss} KiB, open descriptors {fds}")
    proc.terminate()
    code = proc.wait(timeout=60)
    log.close()
    text = Path("/tmp/brivel-soak.log").read_text(errors="replace")
    leaks = "LeakSanitizer" in text or "AddressSanitizer" in text
    print(f"exit {code}; sanitizer reports: {'YES, see /tmp/brivel-soak.log' if leaks else 'none'}")
    return 0 if code == 0 and not leaks else 1


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000))
