#!/usr/bin/env python3
"""A flood from many distinct client addresses through the WAF's pressure detector.

The requests come from the loopback source 127.0.0.2: a loopback peer, so its X-Forwarded-For
names the client, but not the trusted internal address 127.0.0.1, so the pressure detector
counts every request. Each request names another client address (spread over /24 subnets so
that no subnet bursts), carries a cookie and a browser's user agent, and asks for /healthz, so
the detector's verdict stays "allow" and what is measured is the cost of counting (user agents
vary over 5,000 browser builds so that no user-agent/path pair bursts either).

With --blocked every request carries an SQL injection, so every one is refused and each new
address is reported to the coordinator, and the coordinator is a listener that accepts and never
answers: what is measured is that reports waiting on a silent coordinator stay bounded.

Printed every block of requests: the service's CPU time per request, the client-side request
rate, the service's resident memory and thread count. The windows fill within the first 60
seconds; after that cost and memory should stay flat however many distinct addresses have been
seen.

    bench/waf_flood.py [--addresses 100000] [--total 600000] [--connections 8] [--depth 32] [--blocked]
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from support import clean_env, free_port, wait_listening  # noqa: E402

DASHBOARD = Path(os.environ.get("BRIVEL_BUILD_DIR", ROOT / "build")) / "bin" / "brivel-dashboard"
UA = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0.{}"


def address(i):
    # Consecutive requests land in different /24 subnets; each subnet holds one or two clients.
    return f"11.{i % 251}.{(i // 251) % 251}.{i // 63001 + 1}"


TARGET = "/healthz"
BLOCKED_TARGET = "/v1/peers?id=1%20UNION%20SELECT%20password%20FROM%20users"


def request(port, i, target=TARGET):
    return (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: {UA.format(i % 5000)}\r\n"
            f"Accept: text/html\r\nCookie: theme=dark\r\nX-Forwarded-For: {address(i)}\r\n\r\n").encode()


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_field(pid, name):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_field(pid, "VmRSS")


class SilentCoordinator:
    """Accepts connections and never answers; holds them until the end."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.held = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            conn, _ = self.sock.accept()
            self.held.append(conn)


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.next = 0
        self.done = 0
        self.other = 0

    def take(self, n, total):
        with self.lock:
            start = self.next
            self.next = min(total, self.next + n)
            return start, self.next


def worker(port, counter, args):
    sock = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.2", 0))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""
    while True:
        start, end = counter.take(args.depth, args.total)
        if start == end:
            break
        target = BLOCKED_TARGET if args.blocked else TARGET
        sock.sendall(b"".join(request(port, i % args.addresses, target) for i in range(start, end)))
        want = end - start
        got = 0
        while got < want:
            chunk = sock.recv(65536)
            if not chunk:
                raise SystemExit("the service closed a connection")
            buf += chunk
            # Answers to /healthz are short and end in their two-byte body; count complete ones.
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
                if not head.startswith(b"HTTP/1.1 403" if args.blocked else b"HTTP/1.1 200"):
                    with counter.lock:
                        counter.other += 1
                buf = buf[head_end + 4 + length:]
                got += 1
        with counter.lock:
            counter.done += want
    sock.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--addresses", type=int, default=100_000)
    p.add_argument("--total", type=int, default=600_000)
    p.add_argument("--connections", type=int, default=8)
    p.add_argument("--depth", type=int, default=32, help="requests pipelined per round trip")
    p.add_argument("--block", type=int, default=50_000, help="requests per printed line")
    p.add_argument("--blocked", action="store_true", help="every request is refused and reported to a silent coordinator")
    args = p.parse_args()

    port = free_port()
    coordinator = SilentCoordinator().url if args.blocked else "http://127.0.0.1:9"
    proc = subprocess.Popen([str(DASHBOARD), "--coordinator-url", coordinator, "--insecure-http",
                             "--listen", f"127.0.0.1:{port}"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=clean_env())
    try:
        wait_listening(port)
        counter = Counter()
        threads = [threading.Thread(target=worker, args=(port, counter, args), daemon=True)
                   for _ in range(args.connections)]
        base_rss = rss_kib(proc.pid)
        print(f"{args.total} requests from {args.addresses} addresses; idle RSS {base_rss / 1024:.1f} MiB")
        print(f"{'requests':>9} {'elapsed s':>9} {'req/s':>8} {'cpu us/req':>10} {'RSS MiB':>8} {'threads':>7}")
        t0 = last_t = time.monotonic()
        last_cpu = cpu_seconds(proc.pid)
        last_done = 0
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            time.sleep(0.05)
            done = counter.done
            if done - last_done >= args.block or (not any(t.is_alive() for t in threads) and done > last_done):
                now, cpu = time.monotonic(), cpu_seconds(proc.pid)
                print(f"{done:>9} {now - t0:>9.1f} {(done - last_done) / (now - last_t):>8.0f} "
                      f"{(cpu - last_cpu) * 1e6 / (done - last_done):>10.1f} {rss_kib(proc.pid) / 1024:>8.1f} "
                      f"{status_field(proc.pid, 'Threads'):>7}",
                      flush=True)
                last_t, last_cpu, last_done = now, cpu, done
        if counter.other:
            print(f"unexpected answers: {counter.other}")
        if proc.poll() is not None:
            raise SystemExit(f"the service exited with {proc.returncode}")
    finally:
        proc.terminate()
        proc.wait(timeout=40)


if __name__ == "__main__":
    main()
