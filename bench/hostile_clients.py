#!/usr/bin/python3
"""What each hostile-client case does to a built service: is it alive afterwards, how much did
resident memory grow, and how long did /healthz take on another connection during the attack.

    bench/hostile_clients.py [path/to/brivel-dashboard]   (default: build/bin/brivel-dashboard)

Run it against two builds to compare them; every case starts a fresh service."""
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import support  # noqa: E402
from support import clean_env, free_port, make_cert, wait_listening  # noqa: E402
from test_hostile_clients import exchange, frame, h2_connect, healthz_seconds, hpack_int, read_frames, rss  # noqa: E402

MiB = 1 << 20


class Run:
    def __init__(self, binary, tls_dir=None, coordinator="http://127.0.0.1:9"):
        self.port = free_port()
        args = ["--coordinator-url", coordinator, "--insecure-http", "--listen", f"127.0.0.1:{self.port}"]
        self.tls = tls_dir is not None
        if self.tls:
            cert, key = make_cert(tls_dir)
            args += ["--tls-cert", cert, "--tls-key", key]
        self.proc = subprocess.Popen([binary, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=clean_env())
        wait_listening(self.port)
        healthz_seconds(self.port, self.tls)
        self.rss0 = rss(self.proc.pid)

    def attack(self, name, fn):
        latencies, stop = [], threading.Event()

        def probe():
            while not stop.is_set():
                try:
                    latencies.append(healthz_seconds(self.port, self.tls))
                except Exception:
                    latencies.append(float("inf"))
                time.sleep(0.05)

        t = threading.Thread(target=probe)
        t.start()
        detail = ""
        try:
            detail = fn(self) or ""
        except Exception as e:  # the attack itself failing is part of the picture
            detail = f"client error {type(e).__name__}"
        stop.set()
        t.join()
        alive = self.proc.poll() is None
        grew = (rss(self.proc.pid) - self.rss0) / MiB if alive else float("nan")
        worst = max(latencies) if latencies else float("nan")
        print(f"{name:38} alive={str(alive):5} rss+{grew:7.1f} MiB  healthz max {worst * 1000:8.1f} ms  {detail}")
        self.proc.kill()
        self.proc.wait()


def long_value(r):
    reply = exchange(r.port, b"GET /healthz HTTP/1.1\r\nHost: h\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n")
    return reply[:12].decode(errors="replace")


def long_trailer(r):
    exchange(r.port, b"POST /healthz HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: " +
             b"t" * 70000 + b"\r\n\r\n")


def endless_chunk_extension(r):
    sent = 0
    with socket.create_connection(("127.0.0.1", r.port), timeout=10) as s:
        s.sendall(b"POST /v1/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;e=")
        try:
            while sent < 300 * MiB:
                s.sendall(b"e" * 65536)
                sent += 65536
        except OSError:
            pass
    return f"{sent / MiB:.0f} MiB accepted"


def many_names(r):
    raw = (b"GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + b"".join(b"X-N%d: 1\r\n" % i for i in range(60000)) +
           b"\r\n")
    start = time.monotonic()
    exchange(r.port, raw, timeout=30)
    return f"answered in {(time.monotonic() - start) * 1000:.0f} ms"


def long_paths(r):
    for i in range(20):
        exchange(r.port, b"GET /p%d/" % i + b"x" * 500000 + b" HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    with urllib.request.urlopen(f"http://127.0.0.1:{r.port}/metrics", timeout=30) as resp:
        return f"/metrics {len(resp.read()) / MiB:.1f} MiB"


def overlapping_ranges(r):
    raw = ("GET /icon.png HTTP/1.1\r\nHost: h\r\nConnection: close\r\nRange: bytes=" + ",".join(["0-0"] * 5000) +
           "\r\n\r\n").encode()
    reply = exchange(r.port, raw)
    return f"request {len(raw)} B, answer {len(reply)} B, {reply[:12].decode(errors='replace')}"


def slowloris(r):
    conns = []
    for _ in range(300):
        s = socket.create_connection(("127.0.0.1", r.port))
        s.sendall(b"GET / HTTP/1.1\r\nHost: h\r\n")
        conns.append(s)
    for _ in range(8):
        for s in conns:
            try:
                s.sendall(b"X-Slow: 1\r\n")
            except OSError:
                pass
        time.sleep(1)
    closed = 0
    for s in conns:
        s.settimeout(0.5)
        try:
            closed += s.recv(10) == b""
        except OSError:
            closed += 1
        s.close()
    return f"{closed}/300 closed by the server"


def hpack_bomb(r):
    s = h2_connect(r.port)
    block = b"\x82\x04" + hpack_int(7, 0, 8) + b"/healthz\x87\x01\x01h"
    block += b"\x40" + hpack_int(7, 0, 3) + b"x-a" + hpack_int(7, 0, 4000) + b"v" * 4000
    block += b"\xbe" * (16000 - len(block))
    payload = frame(1, 0x05, 1, block)
    for stream in range(3, 3 + 2 * 40, 2):
        payload += frame(1, 0x05, stream, b"\x82\x04" + hpack_int(7, 0, 8) + b"/healthz\x87\x01\x01h" + b"\xbe" * 16000)
    s.sendall(payload)
    frames = read_frames(s, lambda fs: len(fs) > 60)
    s.close()
    return f"{len(frames)} frames back"


class SilentBackend:
    """Accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)


def h2_silent_coordinator(r):
    start = time.monotonic()
    subprocess.run(["curl", "-sk", "--http2", "--max-time", "45", "-o", "/dev/null",
                    f"https://127.0.0.1:{r.port}/v1/peers"])
    return f"stream ended after {time.monotonic() - start:.1f} s"


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(support.DASHBOARD)
    print(f"{binary}")
    for name, fn in [("header value of 70,000 bytes", long_value), ("chunked trailer of 70,000 bytes", long_trailer),
                     ("endless chunk extension", endless_chunk_extension), ("60,000 distinct header names", many_names),
                     ("20 paths of 500 KB, then /metrics", long_paths), ("5,000 overlapping ranges", overlapping_ranges),
                     ("300 slow header senders", slowloris)]:
        Run(binary).attack(name, fn)
    with tempfile.TemporaryDirectory() as tmp:
        Run(binary, tmp).attack("HTTP/2 HPACK bomb (41 streams)", hpack_bomb)
    with tempfile.TemporaryDirectory() as tmp:
        backend = SilentBackend()
        Run(binary, tmp, coordinator=backend.url).attack("HTTP/2 to a silent coordinator", h2_silent_coordinator)


if __name__ == "__main__":
    main()
