#!/usr/bin/env python3
"""Holds many event streams open through the dashboard's /v1/ proxy at once and reports the
dashboard's resident memory before and while they are held.

Usage: bench/event_streams.py [streams=1000] [hold_seconds=10]
The backend is a small asyncio server that sends one event at once and then one every 5 s."""
import asyncio
import os
import resource
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DASHBOARD = Path(os.environ.get("BRIVEL_BUILD_DIR", ROOT / "build")) / "bin" / "brivel-dashboard"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


OPEN_UPSTREAM = 0


async def backend(reader, writer):
    global OPEN_UPSTREAM
    OPEN_UPSTREAM += 1
    try:
        while (await reader.readline()) not in (b"\r\n", b""):
            pass
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
        n = 0
        while True:
            event = f"id: {n}\ndata: tick\n\n".encode()
            writer.write(f"{len(event):x}\r\n".encode() + event + b"\r\n")
            await writer.drain()
            n += 1
            try:  # an event every 5 s; a closed connection ends the stream at once
                if not await asyncio.wait_for(reader.read(1), 5):
                    break
            except asyncio.TimeoutError:
                pass
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        OPEN_UPSTREAM -= 1
        writer.close()


async def client(port, ready):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"GET /v1/events HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n\r\n")
    await writer.drain()
    data = b""
    while b"data: tick" not in data:
        chunk = await reader.read(4096)
        if not chunk:
            raise RuntimeError("stream ended early: " + data.decode(errors="replace"))
        data += chunk
    ready.append(time.monotonic())
    return writer


async def main(streams, hold):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4 * streams + 256)), hard))
    server = await asyncio.start_server(backend, "127.0.0.1", 0, backlog=4096)
    backend_port = server.sockets[0].getsockname()[1]
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRIVEL_")}
    # A fixed challenge secret, so the service never writes its default secret file here.
    env["BRIVEL_WAF_CHALLENGE_SECRET"] = "bench-challenge-secret-0123456789abcdef"
    proc = subprocess.Popen([str(DASHBOARD), "--coordinator-url", f"http://127.0.0.1:{backend_port}",
                             "--insecure-http", "--listen", f"127.0.0.1:{port}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                await asyncio.sleep(0.05)
        idle = rss_kib(proc.pid)
        ready = []
        started = time.monotonic()
        writers = []
        for i in range(0, streams, 100):  # open in waves so the listen backlog never overflows
            writers += await asyncio.gather(*(client(port, ready) for _ in range(min(100, streams - i))))
        opened = time.monotonic() - started
        peak = rss_kib(proc.pid)
        await asyncio.sleep(hold)
        held = rss_kib(proc.pid)
        print(f"streams held: {len(ready)} (first event on all after {opened:.2f} s)")
        print(f"dashboard resident memory: idle {idle} KiB, with streams {peak} KiB, after {hold:.0f} s {held} KiB")
        print(f"per stream: {(held - idle) / max(1, len(ready)):.1f} KiB")
        for w in writers:
            w.close()
        await asyncio.sleep(1)
        print(f"after the clients left: {rss_kib(proc.pid)} KiB; coordinator connections still open: {OPEN_UPSTREAM}")
    finally:
        proc.terminate()
        proc.wait(timeout=40)
        server.close()


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    h = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    asyncio.run(main(n, h))
