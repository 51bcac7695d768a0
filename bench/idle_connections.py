#!/usr/bin/python3
"""Resident memory per idle keep-alive connection of the built service, HTTP/1.1 and HTTP/2.

    bench/idle_connections.py [count]     (default 10000)

Each connection makes one request (so the connection has served and is waiting for the next
one, as a browser's is), then stays open and silent. Prints the resident memory before and after
and the difference divided by the number of connections."""
import os
import resource
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from support import DASHBOARD, clean_env, free_port, make_cert, wait_listening  # noqa: E402


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start(args):
    proc = subprocess.Popen([str(DASHBOARD), *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=clean_env(), preexec_fn=raise_fd_limit)
    return proc


def read_until(s, marker):
    data = b""
    while marker not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    return data


def http1(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n")
    read_until(s, b"ok")
    return s


def http2(port, ctx):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    # Preface, empty SETTINGS, then GET /healthz on stream 1 (HPACK: :method GET, :path literal,
    # :scheme https, :authority literal).
    block = b"\x82\x04\x08/healthz\x87\x01\x01h"
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00" +
              len(block).to_bytes(3, "big") + b"\x01\x05\x00\x00\x00\x01" + block)
    read_until(s, b"ok")
    return s


def measure(label, proc, port, connect, count):
    wait_listening(port)
    for _ in range(50):
        connect(port).close()
    time.sleep(1)
    before = rss(proc.pid)
    conns = [connect(port) for _ in range(count)]
    time.sleep(2)
    after = rss(proc.pid)
    per = (after - before) / count
    print(f"{label}: {count} idle connections, RSS {before / 2**20:.1f} MiB -> {after / 2**20:.1f} MiB, "
          f"{per / 1024:.1f} KiB per connection")
    for c in conns:
        c.close()
    return per


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    raise_fd_limit()
    port = free_port()
    proc = start(["--coordinator-url", "http://127.0.0.1:9", "--insecure-http", "--listen", f"127.0.0.1:{port}"])
    try:
        measure("HTTP/1.1", proc, port, http1, count)
    finally:
        proc.terminate()
        proc.wait()
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = make_cert(tmp)
        port = free_port()
        proc = start(["--coordinator-url", "http://127.0.0.1:9", "--insecure-http", "--listen", f"127.0.0.1:{port}",
                      "--tls-cert", cert, "--tls-key", key])
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        try:
            measure("HTTP/2", proc, port, lambda p: http2(p, ctx), count)
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
