"""What a stranger can send to the built service: oversized, endless, malformed, compressed to
explode, slow. After each attack the process is alive, another client is answered promptly, and
resident memory grew by less than a stated bound."""
import json
import socket
import ssl
import subprocess
import threading
import time
import urllib.request

import pytest

from support import DASHBOARD, clean_env, closed_port, make_cert
from support import h2_frame as frame

MiB = 1 << 20


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def healthz_seconds(port, tls=False):
    """Time for a fresh connection to get /healthz answered."""
    start = time.monotonic()
    raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = ctx.wrap_socket(raw)
    with raw as s:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    assert data.startswith(b"HTTP/1.1 200 "), data[:200]
    return time.monotonic() - start


def exchange(port, raw, timeout=10):
    """Sends raw bytes and reads until the server closes or goes quiet; returns what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        return data


class Target:
    def __init__(self, svc, port, tls=False):
        self.svc, self.port, self.tls = svc, port, tls
        self.base = f"http://127.0.0.1:{port}"

    def rss(self):
        return rss(self.svc.proc.pid)

    def assert_alive(self, rss_before, bound):
        assert self.svc.proc.poll() is None, "the service died"
        assert healthz_seconds(self.port, self.tls) < 1.0
        grew = self.rss() - rss_before
        assert grew < bound, f"resident memory grew by {grew / MiB:.1f} MiB"


@pytest.fixture
def service(dev_coordinator_url, start_dashboard):
    svc = start_dashboard(dev_coordinator_url)
    target = Target(svc, svc.port)
    healthz_seconds(svc.port)  # warm up, so that later growth is the attack's
    return target


@pytest.fixture
def tls_service(dev_coordinator_url, tmp_path, start_dashboard):
    cert, key = make_cert(tmp_path)
    svc = start_dashboard(dev_coordinator_url, "--tls-cert", cert, "--tls-key", key)
    return Target(svc, svc.port, tls=True)


def test_oversized_fields_are_refused_with_431(service):
    before = service.rss()
    cases = [
        b"GET /healthz HTTP/1.1\r\nHost: h\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n",  # one field past 64 KiB
        b"GET /healthz HTTP/1.1\r\nHost: h\r\n" + b"X-Many: " + b"b" * 60000 + b"\r\n" * 1 +
        b"".join(b"X-%d: %s\r\n" % (i, b"c" * 60000) for i in range(20)) + b"\r\n",  # a block past 1 MiB
    ]
    for raw in cases:
        reply = exchange(service.port, raw)
        assert reply.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), reply[:100]
    service.assert_alive(before, 16 * MiB)


def test_oversized_trailer_ends_only_its_connection(service):
    before = service.rss()
    raw = (b"POST /v1/echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"5\r\nhello\r\n0\r\nX-Trailer: " + b"t" * 70000 + b"\r\n\r\n")
    reply = exchange(service.port, raw)
    assert b"hello" not in reply  # the body never reached the coordinator whole
    service.assert_alive(before, 16 * MiB)


def test_endless_chunk_extension_is_cut_short(service):
    before = service.rss()
    sent = 0
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as s:
        s.sendall(b"POST /v1/echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=")
        piece = b"e" * 65536
        try:
            while sent < 300 * MiB:
                s.sendall(piece)
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass
    # The server stops reading after a few KiB; what it took is bounded by socket buffers.
    assert sent < 32 * MiB, f"{sent / MiB:.0f} MiB accepted in one chunk line"
    service.assert_alive(before, 16 * MiB)


def test_tens_of_thousands_of_header_names_stay_cheap(service):
    before = service.rss()
    names = b"".join(b"X-N%d: 1\r\n" % i for i in range(60000))
    raw = b"GET /healthz HTTP/1.1\r\nHost: h\r\n" + names + b"\r\n"
    latencies = []
    done = threading.Event()

    def probe():
        while not done.is_set():
            latencies.append(healthz_seconds(service.port))
            time.sleep(0.05)

    t = threading.Thread(target=probe, daemon=True)
    t.start()
    try:
        for _ in range(3):
            reply = exchange(service.port, raw)
            assert reply.startswith(b"HTTP/1.1 200 "), reply[:100]
    finally:
        done.set()
        t.join()
    assert max(latencies) < 1.0, latencies
    service.assert_alive(before, 32 * MiB)


def test_long_paths_do_not_bloat_the_metrics(service):
    before = service.rss()
    for i in range(20):
        path = b"/p%d/" % i + b"x" * 500000
        exchange(service.port, b"GET " + path + b" HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    with urllib.request.urlopen(service.base + "/metrics", timeout=10) as resp:
        body = resp.read()
    assert len(body) < MiB, f"/metrics is {len(body)} bytes"
    assert b'path="other"' in body
    service.assert_alive(before, 32 * MiB)


def test_overlapping_ranges_get_the_whole_file(service):
    with urllib.request.urlopen(service.base + "/icon.png", timeout=10) as resp:
        whole = resp.read()
    ranges = "bytes=" + ",".join(["0-0"] * 2000)
    req = urllib.request.Request(service.base + "/icon.png", headers={"Range": ranges})
    with urllib.request.urlopen(req, timeout=10) as resp:
        assert resp.status == 200
        assert resp.read() == whole


def trickle_until_dropped(target, before, conns, trickling):
    """For 8 s sends a header line on each trickling connection every second while /healthz must
    stay quick; then every one of conns must have been closed by the server (past its header
    time limit), and the service must be alive within 32 MiB of `before`."""
    try:
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            for t in trickling:
                try:
                    t.sendall(b"X-Slow: 1\r\n")
                except OSError:
                    pass
            assert healthz_seconds(target.port, target.tls) < 1.0
            time.sleep(1)
        for s in conns:
            s.settimeout(5)
            try:
                assert s.recv(4096) == b""
            except (ConnectionResetError, ssl.SSLError):
                pass
    finally:
        for s in conns:
            s.close()
    target.assert_alive(before, 32 * MiB)


def test_slow_header_senders_are_dropped_while_others_are_served(service):
    before = service.rss()
    conns = []
    for _ in range(300):
        s = socket.create_connection(("127.0.0.1", service.port), timeout=10)
        s.sendall(b"GET / HTTP/1.1\r\nHost: h\r\n")
        conns.append(s)
    trickle_until_dropped(service, before, conns, conns)


def test_stalled_tls_handshakes_and_slow_tls_headers_are_dropped(tls_service):
    before = tls_service.rss()
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    silent, partial, trickling = [], [], []
    for _ in range(100):
        silent.append(socket.create_connection(("127.0.0.1", tls_service.port), timeout=10))
        s = socket.create_connection(("127.0.0.1", tls_service.port), timeout=10)
        s.sendall(b"\x16\x03\x01\x02\x00\x01")  # the start of a ClientHello, never finished
        partial.append(s)
        t = ctx.wrap_socket(socket.create_connection(("127.0.0.1", tls_service.port), timeout=10))
        t.sendall(b"GET / HTTP/1.1\r\nHost: h\r\n")
        trickling.append(t)
    trickle_until_dropped(tls_service, before, silent + partial + trickling, trickling)


# --- HTTP/2 ---------------------------------------------------------------------------------

def h2_connect(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    s = ctx.wrap_socket(raw)
    assert s.selected_alpn_protocol() == "h2"
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b""))
    return s


def read_frames(s, until):
    """Reads frames until until(frames) is true or the connection ends."""
    frames, buf = [], b""
    while not until(frames):
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionResetError, ssl.SSLError):
            break
        if not chunk:
            break
        buf += chunk
        while len(buf) >= 9:
            length = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + length:
                break
            kind, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            frames.append((kind, flags, stream, buf[9:9 + length]))
            buf = buf[9 + length:]
    return frames


def hpack_int(prefix_bits, first, value):
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out, value = bytearray([first | top]), value - top
    while value >= 128:
        out.append(value % 128 | 128)
        value //= 128
    out.append(value)
    return bytes(out)


def test_hpack_bomb_is_refused_without_decoding_it(tls_service):
    healthz_seconds(tls_service.port, tls=True)
    before = tls_service.rss()
    s = h2_connect(tls_service.port)
    try:
        # :method GET, :path /healthz (literal), :scheme https, then a 4 KB value put in the
        # dynamic table and referenced thousands of times with one byte each.
        block = b"\x82" + b"\x04" + hpack_int(7, 0, 8) + b"/healthz" + b"\x87\x01\x01h"
        block += b"\x40" + hpack_int(7, 0, 3) + b"x-a" + hpack_int(7, 0, 4000) + b"v" * 4000
        block += b"\xbe" * (16000 - len(block))
        payload = frame(1, 0x05, 1, block)
        # Continue with more references to the same entry on further streams.
        for stream in range(3, 3 + 2 * 40, 2):
            payload += frame(1, 0x05, stream, b"\x82\x04" + hpack_int(7, 0, 8) + b"/healthz\x87\x01\x01h" + b"\xbe" * 16000)
        s.sendall(payload)
        # Far past the limit, decoding stops and every stream is reset; none is served.
        frames = read_frames(s, lambda fs: sum(1 for f in fs if f[0] == 3) >= 41)
        assert {f[2] for f in frames if f[0] == 3} == set(range(1, 83, 2)), frames[:5]
        assert not any(f[0] == 1 for f in frames)
    finally:
        s.close()
    tls_service.assert_alive(before, 32 * MiB)


def test_oversized_header_list_over_http2_is_answered_431(tls_service):
    # One 4 KB field put in the table, then referred back to 300 times: the list passes 1 MiB
    # while the frame stays small.
    s = h2_connect(tls_service.port)
    try:
        block = b"\x82\x04" + hpack_int(7, 0, 8) + b"/healthz\x87\x01\x01h"
        block += b"\x40" + hpack_int(7, 0, 3) + b"x-a" + hpack_int(7, 0, 4000) + b"v" * 4000 + b"\xbe" * 300
        s.sendall(frame(1, 0x05, 1, block))
        frames = read_frames(s, lambda fs: any(f[0] == 0 and f[2] == 1 and f[1] & 1 for f in fs))
        body = b"".join(f[3] for f in frames if f[0] == 0 and f[2] == 1)
        assert body == b"431 Request Header Fields Too Large\n", frames[:5]
        # The connection goes on serving.
        s.sendall(frame(1, 0x05, 3, b"\x82\x04" + hpack_int(7, 0, 8) + b"/healthz\x87\x01\x01h"))
        frames = read_frames(s, lambda fs: any(f[0] == 0 and f[2] == 3 and f[1] & 1 for f in fs))
        assert b"".join(f[3] for f in frames if f[0] == 0 and f[2] == 3) == b"ok"
    finally:
        s.close()


def test_password_in_the_coordinator_url_is_never_shown(start_dashboard):
    with closed_port() as coordinator_port:
        url = f"http://operator:hunter2-s3cret@127.0.0.1:{coordinator_port}"
        with start_dashboard(url) as svc:
            req = urllib.request.Request(svc.base + "/", headers={"Cookie": "brivel_session=x"})
            with urllib.request.urlopen(req, timeout=10) as resp:
                assert resp.status == 200
            record = svc.wait_for("dashboard_csrf_fetch_failed")
            assert "operator:***@" in record["error"], record
    assert not any("hunter2" in line for line in svc.raw_lines)
    usage = subprocess.run([str(DASHBOARD), "-h"], env=clean_env(BRIVEL_DASHBOARD_COORDINATOR_URL=url),
                           capture_output=True, timeout=10)
    text = usage.stderr.decode()
    assert "operator:***@" in text and "hunter2" not in text


def test_bodies_built_to_tire_the_firewall_inspection(service):
    # Bodies the WAF parses before anything is proxied: wide and deep JSON, a name repeated
    # endlessly, a form and a query of 100,000 parameters, a multipart body of 50,000 parts.
    # Each is answered promptly, the process lives and its memory stays bounded.
    before = service.rss()
    cases = [
        ("application/json", json.dumps({f"k{i}": "v" for i in range(90000)}).encode()),
        ("application/json", ("{" + ",".join(['"url":"x"'] * 150000) + "}").encode()),
        ("application/json", b"[" * 500000 + b"]" * 500000),
        ("application/x-www-form-urlencoded", b"&".join([b"a=%25%32%35%32%35"] * 100000)),
        ("multipart/form-data; boundary=b",
         b"".join([b'--b\r\nContent-Disposition: form-data; name="f"\r\n\r\nxxxxxxxxxx\r\n'] * 50000) + b"--b--\r\n"),
    ]
    for content_type, body in cases:
        started = time.monotonic()
        raw = (b"POST /v1/echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Type: " + content_type.encode() +
               b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        reply = exchange(service.port, raw, timeout=30)
        assert reply.startswith(b"HTTP/1.1 "), (content_type, reply[:100])
        assert time.monotonic() - started < 10, content_type
    query = "&".join(["q=%2525252525"] * 60000)
    reply = exchange(service.port, f"GET /v1/echo?{query} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n".encode())
    assert reply.startswith(b"HTTP/1.1 "), reply[:100]
    service.assert_alive(before, 64 * MiB)
