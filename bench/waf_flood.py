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

With --ipv6-share F, that share of the clients are IPv6 addresses, each in its own /64; with
--max-clients N the service's detectors keep at most N clients (BRIVEL_WAF_MAX_CLIENTS).

    bench/waf_flood.py [--addresses 100000] [--total 600000] [--connections 8] [--depth 32] [--blocked]
                       [--ipv6-share 0.5] [--max-clients 100000]
"""
import argparse
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
import os

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from flood import Flood, cpu_seconds, rss_kib, status_field  # noqa: E402
from support import clean_env, free_port, wait_listening  # noqa: E402

DASHBOARD = Path(os.environ.get("BRIVEL_BUILD_DIR", ROOT / "build")) / "bin" / "brivel-dashboard"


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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--addresses", type=int, default=100_000)
    p.add_argument("--total", type=int, default=600_000)
    p.add_argument("--connections", type=int, default=8)
    p.add_argument("--depth", type=int, default=32, help="requests pipelined per round trip")
    p.add_argument("--block", type=int, default=50_000, help="requests per printed line")
    p.add_argument("--blocked", action="store_true", help="every request is refused and reported to a silent coordinator")
    p.add_argument("--ipv6-share", type=float, default=0.0, help="share of IPv6 clients, each in its own /64")
    p.add_argument("--max-clients", type=int, default=0, help="BRIVEL_WAF_MAX_CLIENTS for the service (0: its default)")
    args = p.parse_args()

    port = free_port()
    coordinator = SilentCoordinator().url if args.blocked else "http://127.0.0.1:9"
    env = clean_env(**({"BRIVEL_WAF_MAX_CLIENTS": args.max_clients} if args.max_clients else {}))
    proc = subprocess.Popen([str(DASHBOARD), "--coordinator-url", coordinator, "--insecure-http",
                             "--listen", f"127.0.0.1:{port}"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    try:
        wait_listening(port)
        flood = Flood(port, args.total, args.addresses, args.connections, args.depth, args.ipv6_share,
                      args.blocked, deadline=3600)
        base_rss = rss_kib(proc.pid)
        print(f"{args.total} requests from {args.addresses} addresses; idle RSS {base_rss / 1024:.1f} MiB")
        print(f"{'requests':>9} {'elapsed s':>9} {'req/s':>8} {'cpu us/req':>10} {'RSS MiB':>8} {'threads':>7}")
        t0 = last_t = time.monotonic()
        last_cpu = cpu_seconds(proc.pid)
        last_done = 0
        flood.start()
        while flood.alive():
            time.sleep(0.05)
            done = flood.done
            if done - last_done >= args.block or (not flood.alive() and done > last_done):
                now, cpu = time.monotonic(), cpu_seconds(proc.pid)
                print(f"{done:>9} {now - t0:>9.1f} {(done - last_done) / (now - last_t):>8.0f} "
                      f"{(cpu - last_cpu) * 1e6 / (done - last_done):>10.1f} {rss_kib(proc.pid) / 1024:>8.1f} "
                      f"{status_field(proc.pid, 'Threads'):>7}",
                      flush=True)
                last_t, last_cpu, last_done = now, cpu, done
        print(f"{flood.done / (time.monotonic() - t0):.0f} req/s overall")
        if flood.errors:
            print(f"client errors: {flood.errors}")
        if flood.unexpected:
            print(f"unexpected answers: {flood.unexpected}")
        if proc.poll() is not None:
            raise SystemExit(f"the service exited with {proc.returncode}")
    finally:
        proc.terminate()
        proc.wait(timeout=40)


if __name__ == "__main__":
    main()
