"""A flood of requests from many distinct client addresses, for the firewall's pressure detector.

Requests come from the loopback source 127.0.0.2: a loopback peer, so its X-Forwarded-For names
the client, but not the trusted internal address 127.0.0.1, so the detector counts every request.
Each request names another client address; consecutive ones land in different networks (IPv4
/24s, and with `ipv6_share` some IPv6 clients each in its own /64). Each carries a cookie and one
of 5,000 browser builds as its agent and asks for /healthz, so no network, agent or path signal
crosses a threshold on its own and the verdict stays "allow": what is measured is the cost of
counting. Connections pipeline `depth` requests per round trip; the loop stops after `total`
requests or `deadline` seconds, whichever comes first.
"""
import os
import socket
import threading
import time
from pathlib import Path

UA = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0.{}"
TARGET = "/healthz"
BLOCKED_TARGET = "/v1/peers?id=1%20UNION%20SELECT%20password%20FROM%20users"


def address(i, ipv6_share=0.0):
    """The i-th client: an IPv6 address in its own /64 for the first `ipv6_share` of every 1,000, else IPv4."""
    if i % 1000 < ipv6_share * 1000:
        return f"2001:db8:{(i >> 16) & 0xffff:x}:{i & 0xffff:x}::1"
    # Consecutive requests land in different /24 subnets; each subnet holds one or two clients.
    return f"11.{i % 251}.{(i // 251) % 251}.{i // 63001 + 1}"


def request(port, i, client, target=TARGET):
    return (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: {UA.format(i % 5000)}\r\n"
            f"Accept: text/html\r\nCookie: theme=dark\r\nX-Forwarded-For: {client}\r\n\r\n").encode()


def status_field(pid, name):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_field(pid, "VmRSS")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Flood:
    """`connections` threads sending `total` requests over `addresses` distinct clients."""

    def __init__(self, port, total, addresses, connections=8, depth=32, ipv6_share=0.0, blocked=False, deadline=120.0):
        self.port, self.total, self.addresses = port, total, addresses
        self.depth, self.ipv6_share, self.blocked = depth, ipv6_share, blocked
        self.deadline = time.monotonic() + deadline
        self.lock = threading.Lock()
        self.next = 0
        self.done = 0
        self.unexpected = 0
        self.errors = []
        self.threads = [threading.Thread(target=self._worker, daemon=True) for _ in range(connections)]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def alive(self):
        return any(t.is_alive() for t in self.threads)

    def join(self, timeout=None):
        for t in self.threads:
            t.join(timeout)

    def _take(self):
        with self.lock:
            if time.monotonic() > self.deadline:
                return self.next, self.next
            start = self.next
            self.next = min(self.total, self.next + self.depth)
            return start, self.next

    def _worker(self):
        try:
            self._run()
        except Exception as e:  # reported by the caller, never raised in a helper thread
            with self.lock:
                self.errors.append(repr(e))

    def _run(self):
        sock = socket.create_connection(("127.0.0.1", self.port), source_address=("127.0.0.2", 0), timeout=30)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        target = BLOCKED_TARGET if self.blocked else TARGET
        expected = b"HTTP/1.1 403" if self.blocked else b"HTTP/1.1 200"
        buf = b""
        try:
            while True:
                start, end = self._take()
                if start == end:
                    return
                sock.sendall(b"".join(
                    request(self.port, i, address(i % self.addresses, self.ipv6_share), target)
                    for i in range(start, end)))
                want, got = end - start, 0
                while got < want:
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise ConnectionError("the service closed a connection")
                    buf += chunk
                    # Count complete answers: a head, then a body of its Content-Length.
                    while True:
                        head_end = buf.find(b"\r\n\r\n")
                        if head_end < 0:
                            break
                        head = buf[:head_end]
                        length = 0
                        for line in head.split(b"\r\n")[1:]:
                            if line[:15].lower() == b"content-length:":
                                length = int(line[15:])
                        if len(buf) < head_end + 4 + length:
                            break
                        if not head.startswith(expected):
                            with self.lock:
                                self.unexpected += 1
                        buf = buf[head_end + 4 + length:]
                        got += 1
                with self.lock:
                    self.done += want
        finally:
            sock.close()
