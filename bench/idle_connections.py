#!/usr/bin/python3
"""Resident memory per idle keep-alive connection, HTTP/1.1 and HTTP/2 over TLS.

    bench/idle_connections.py [count]     (default 10000): starts the built service itself
    bench/idle_connections.py --port PORT --pids PID[,PID...] --proto h1|h2 [--path PATH]
                              [--count N] [--label TEXT]
        measures a server that is already running; the resident memory of every listed
        process is summed (all the workers of an nginx)

Each connection makes one request (so the connection has served and is waiting for the next
one, as a browser's is), then stays open and silent. Prints the resident memory before and after,
the difference divided by the number of connections, and how many connections the server still
held open when the memory was read (one it closed early would make the figure too small)."""
import argparse
import os
import resource
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from support import DASHBOARD, clean_env, free_port, make_cert, wait_listening  # noqa: E402


def rss(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1]) * 1024
    return total


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start(args):
    proc = subprocess.Popen([str(DASHBOARD), *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=clean_env(), preexec_fn=raise_fd_limit)
    return proc


def read_http1_response(s):
    """Reads one whole HTTP/1.1 response (Content-Length or chunked body); returns its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += recv_some(s)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if length is None:
        while not body.endswith(b"0\r\n\r\n"):
            body += recv_some(s)
    else:
        while len(body) < length:
            body += recv_some(s)
    return int(lines[0].split()[1])


def recv_some(s):
    chunk = s.recv(65536)
    if not chunk:
        raise RuntimeError("connection closed")
    return chunk


def http1(port, path="/healthz"):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: {USER_AGENT}\r\n"
              f"Accept: application/json\r\n\r\n".encode())
    status = read_http1_response(s)
    if status != 200:
        raise RuntimeError(f"HTTP/1.1 {path}: status {status}")
    return s


USER_AGENT = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36"


def hpack_literal(index, value):
    """A header field with an indexed name, added to the dynamic table as a browser's would be."""
    value = value.encode()
    assert len(value) < 127
    return bytes([0x40 | index]) + bytes([len(value)]) + value


def http2(port, ctx, path="/healthz"):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    # Preface, empty SETTINGS, then one GET on stream 1 (HPACK: :method GET, :scheme https,
    # then :path, :authority and user-agent as literals with indexing).
    block = (b"\x82\x87" + hpack_literal(4, path) + hpack_literal(1, f"127.0.0.1:{port}") +
             hpack_literal(58, USER_AGENT))
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00" +
              len(block).to_bytes(3, "big") + b"\x01\x05\x00\x00\x00\x01" + block)
    # Frames until stream 1 ends; the server's SETTINGS are acknowledged as a client must.
    data = b""
    while True:
        while len(data) < 9 or len(data) < 9 + int.from_bytes(data[:3], "big"):
            data += recv_some(s)
        length = int.from_bytes(data[:3], "big")
        kind, flags, stream = data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
        data = data[9 + length:]
        if kind == 4 and not flags & 1:
            s.sendall(b"\x00\x00\x00\x04\x01\x00\x00\x00\x00")
        elif kind in (3, 7):
            raise RuntimeError(f"HTTP/2 {path}: stream reset or connection closed (frame type {kind})")
        elif kind in (0, 1) and stream == 1 and flags & 1:
            return s


def still_open(conns):
    """How many of the connections the server has not closed (no FIN or reset arrived)."""
    poller = select.poll()
    for c in conns:
        poller.register(c.fileno(), select.POLLRDHUP)
    return len(conns) - len(poller.poll(0))


def measure(label, pids, port, connect, count):
    wait_listening(port)
    for _ in range(50):
        connect(port).close()
    time.sleep(1)
    before = rss(pids)
    started = time.monotonic()
    conns = [connect(port) for _ in range(count)]
    opened = time.monotonic() - started
    time.sleep(2)
    after = rss(pids)
    held = still_open(conns)
    per = (after - before) / count
    print(f"{label}: {count} idle connections (opened in {opened:.1f} s, {held} still open), "
          f"RSS {before / 2**20:.1f} MiB -> {after / 2**20:.1f} MiB, {per / 1024:.1f} KiB per connection")
    for c in conns:
        c.close()
    return per


def client_tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    return ctx


def attach(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pids", required=True, help="comma-separated; their resident memory is summed")
    parser.add_argument("--proto", choices=["h1", "h2"], required=True)
    parser.add_argument("--path", default="/healthz")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--label", default="")
    args = parser.parse_args(argv)
    raise_fd_limit()
    pids = [int(p) for p in args.pids.split(",") if p]
    if args.proto == "h1":
        connect = lambda p: http1(p, args.path)  # noqa: E731
    else:
        ctx = client_tls()
        connect = lambda p: http2(p, ctx, args.path)  # noqa: E731
    measure(args.label or args.proto, pids, args.port, connect, args.count)


def main():
    if len(sys.argv) > 1 and sys.argv[1].startswith("--"):
        attach(sys.argv[1:])
        return
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    raise_fd_limit()
    port = free_port()
    proc = start(["--coordinator-url", "http://127.0.0.1:9", "--insecure-http", "--listen", f"127.0.0.1:{port}"])
    try:
        measure("HTTP/1.1", [proc.pid], port, http1, count)
    finally:
        proc.terminate()
        proc.wait()
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = make_cert(tmp)
        port = free_port()
        proc = start(["--coordinator-url", "http://127.0.0.1:9", "--insecure-http", "--listen", f"127.0.0.1:{port}",
                      "--tls-cert", cert, "--tls-key", key])
        ctx = client_tls()
        try:
            measure("HTTP/2", [proc.pid], port, lambda p: http2(p, ctx), count)
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
