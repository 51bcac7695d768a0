"""The console page with its CSRF token, the coordinator proxy, installer, probe and info routes,
driven through the built brivel-dashboard against the development coordinator."""
import json
import os
import socket
import subprocess
import threading
import time
import urllib.request

import pytest

from support import answer_rule_sync, closed_port, listening_socket, read_head, wait_until, websocket_echo, websocket_key

PLACEHOLDER = '<meta name="csrf-token" content="" />'


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(NoRedirect)


def fetch(url, method="GET", headers=None, data=None):
    req = urllib.request.Request(url, method=method, headers=headers or {}, data=data)
    try:
        with OPENER.open(req, timeout=10) as resp:
            return resp.status, dict(resp.headers), resp.read()
    except urllib.error.HTTPError as err:
        return err.code, dict(err.headers), err.read()


@pytest.fixture
def dashboard_for(start_dashboard):
    return start_dashboard


def sign_in(base):
    body = json.dumps({"email": "admin@example.com", "password": "brivel-dev"}).encode()
    status, headers, _ = fetch(base + "/v1/auth/login", "POST", {"Content-Type": "application/json"}, body)
    assert status == 200
    return headers["Set-Cookie"].split(";")[0]


def test_page_carries_the_signed_in_token(start_dev_coordinator, dashboard_for):
    coord = start_dev_coordinator("--csrf-token", 'tok"<&>\'en')
    svc = dashboard_for(coord.url)
    cookie = sign_in(svc.base)
    for path in ["/", "/peers/42", "/no/such/page"]:
        status, headers, page = fetch(svc.base + path, headers={"Cookie": cookie})
        assert status == 200, path
        assert headers["Content-Type"] == "text/html; charset=utf-8"
        assert headers["Cache-Control"] == "no-store, max-age=0"
        text = page.decode()
        assert '<meta name="csrf-token" content="tok&#34;&lt;&amp;&gt;&#39;en"/>' in text
        assert PLACEHOLDER not in text
    # Paths that climb out of the tree never reach it: the WAF refuses them first.
    status, headers, body = fetch(svc.base + "/../../etc/passwd")
    assert status == 403 and body == b"403 Forbidden - Request blocked by WAF\n"
    # Without a session the page still comes, without a token and without a warning.
    status, _, page = fetch(svc.base + "/", method="POST")
    assert status == 200 and PLACEHOLDER in page.decode()
    assert "dashboard_csrf_fetch_failed" not in svc.events()
    assert "dashboard_csrf_unexpected_status" not in svc.events()


def test_coordinator_session_faults_are_warnings(start_dev_coordinator, dashboard_for):
    coord = start_dev_coordinator("--session-status", "500")
    svc = dashboard_for(coord.url)
    status, _, page = fetch(svc.base + "/")
    assert status == 200 and PLACEHOLDER in page.decode()
    assert svc.wait_for("dashboard_csrf_unexpected_status")["status"] == 500

    slow = start_dev_coordinator("--session-delay-ms", "3000")
    svc2 = dashboard_for(slow.url)
    started = time.monotonic()
    status, _, page = fetch(svc2.base + "/", headers={"Cookie": "brivel_session=x"})
    assert status == 200 and time.monotonic() - started < 2.5
    rec = svc2.wait_for("dashboard_csrf_fetch_failed")
    assert rec["level"] == "warn" and "context deadline exceeded" in rec["error"]


def test_static_files_and_routes(dev_coordinator, dashboard_for):
    svc = dashboard_for(dev_coordinator.url)
    base = svc.base
    status, headers, _ = fetch(base + "/index.html")
    assert status == 301 and headers["Location"] == "./"
    status, _, body = fetch(base + "/assets/missing.js")
    assert status == 404 and body == b"404 page not found\n"
    assets = [n for n in os.listdir(os.path.join(os.path.dirname(__file__), "../../src/dashboard/ui/dist/assets"))
              if n.endswith(".js")]
    status, headers, body = fetch(base + "/assets/" + assets[0])
    assert status == 200 and headers["Cache-Control"] == "no-store, max-age=0" and headers["Pragma"] == "no-cache"
    assert headers["Content-Type"] == "text/javascript; charset=utf-8"
    status, headers, body = fetch(base + "/icon.png", headers={"Range": "bytes=0-3"})
    assert status == 206 and body == b"\x89PNG"
    status, headers, _ = fetch(base + "/v1")
    assert status == 301 and headers["Location"] == "/v1/"
    status, headers, _ = fetch(base + "/a//b/../c")
    assert status == 301 and headers["Location"] == "/a/c"
    status, headers, body = fetch(base + "/install.sh")
    assert status == 200 and headers["Content-Disposition"] == 'inline; filename="install.sh"'
    assert headers["Content-Type"] == "text/x-shellscript; charset=utf-8"
    status2, headers2, body2 = fetch(base + "/install/agent.sh")
    assert body2 == body and headers2["Content-Disposition"] == 'inline; filename="agent.sh"'
    for method in ["POST", "HEAD"]:
        status, _, body = fetch(base + "/agent.sh", method=method)
        assert status == 405 and body == b""
    status, _, body = fetch(base + "/healthz")
    assert status == 200 and body == b"ok"
    status, headers, body = fetch(base + "/info")
    assert headers["Content-Type"] == "application/json" and body.endswith(b"}\n")
    assert list(json.loads(body)) == ["commit", "date", "service", "version"]


def test_proxy_forwards_query_cookies_and_forwarding_headers(dev_coordinator, dashboard_for):
    svc = dashboard_for(dev_coordinator.url)
    status, _, body = fetch(svc.base + "/v1/echo?a=1&b=2", headers={
        "Cookie": "brivel_session=abc", "X-Forwarded-For": "6.6.6.6", "Host": "console.example"})
    assert status == 200
    echo = json.loads(body)
    headers = {k.lower(): v for k, v in echo["headers"]}
    assert echo["path"] == "/v1/echo" and "a=1&b=2" in json.dumps(echo["query"])
    assert headers["x-forwarded-for"] == "127.0.0.1"
    assert headers["x-forwarded-host"] == "console.example"
    assert headers["x-forwarded-proto"] == "http"
    assert headers["host"] == "console.example"


def test_event_stream_arrives_before_the_upstream_finishes(dev_coordinator, dashboard_for):
    svc = dashboard_for(dev_coordinator.url)
    port = svc.port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /v1/events?count=3&interval_ms=1500 HTTP/1.1\r\nHost: h\r\nCookie: brivel_session=x\r\n\r\n")
        started = time.monotonic()
        data = b""
        while b"data:" not in data:
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
        assert time.monotonic() - started < 1.4, data


class SilentStreamBackend:
    """A coordinator that answers every request with one event and then says nothing more;
    `released` reports whether the dashboard closed the connection, and how soon."""

    def __init__(self):
        self.sock, self.url = listening_socket()

    def serve_one(self, hold=15.0):
        conn, _ = self.sock.accept()
        with conn:
            conn.settimeout(hold)
            head = b""
            while b"\r\n\r\n" not in head:
                head += conn.recv(4096)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"c\r\ndata: one\n\n\r\n")
            try:
                rest = conn.recv(4096)
            except socket.timeout:
                return None
            return time.monotonic() if rest == b"" else None


def test_client_leaving_a_silent_stream_releases_the_coordinator_connection(dashboard_for):
    backend = SilentStreamBackend()
    svc = dashboard_for(backend.url)
    answer_rule_sync(backend.sock)
    port = svc.port
    for _ in range(2):  # the second round shows the dashboard still proxies after a release
        result = {}
        t = threading.Thread(target=lambda: result.update(closed=backend.serve_one()), daemon=True)
        t.start()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /v1/events HTTP/1.1\r\nHost: h\r\n\r\n")
            data = b""
            while b"data: one" not in data:
                chunk = s.recv(4096)
                assert chunk, data
                data += chunk
        left = time.monotonic()
        t.join(20)
        assert result["closed"] is not None, "the coordinator connection stayed open after the client left"
        assert result["closed"] - left < 5
    assert "dashboard_api_proxy_error" not in svc.events()


def test_http2_client_leaving_a_silent_stream_releases_the_coordinator_connection(tmp_path, start_dashboard):
    from support import make_cert
    backend = SilentStreamBackend()
    cert, key = make_cert(tmp_path)
    with start_dashboard(backend.url, "--tls-cert", cert, "--tls-key", key) as svc:
        port = svc.port
        answer_rule_sync(backend.sock)
        result = {}
        t = threading.Thread(target=lambda: result.update(closed=backend.serve_one()), daemon=True)
        t.start()
        client = subprocess.Popen(["curl", "-s", "-N", "--http2", "--cacert", cert, "-w", "%{http_version}",
                                   f"https://127.0.0.1:{port}/v1/events"], stdout=subprocess.PIPE)
        data = b""
        while b"data: one" not in data:
            chunk = client.stdout.read1(4096)
            assert chunk, data
            data += chunk
        client.kill()
        client.wait()
        left = time.monotonic()
        t.join(20)
        assert result["closed"] is not None, "the coordinator connection stayed open after the client left"
        assert result["closed"] - left < 5


def test_client_leaving_before_the_answer_cancels_the_coordinator_call(dashboard_for):
    backend, backend_url = listening_socket(4)
    svc = dashboard_for(backend_url)
    answer_rule_sync(backend)
    port = svc.port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /v1/thinking HTTP/1.1\r\nHost: h\r\n\r\n")
        conn, _ = backend.accept()
    # The client has gone; the coordinator, still silent, sees its connection closed.
    with conn:
        conn.settimeout(10)
        data = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        assert data.startswith(b"GET /v1/thinking HTTP/1.1")
    rec = svc.wait_for("dashboard_api_proxy_error")
    assert rec["error"] == "context canceled" and rec["path"] == "/v1/thinking"
    backend.close()


def test_request_sent_while_the_previous_one_is_served_is_answered_next(dashboard_for):
    # A client that sends its next request before the answer to the first (pipelining) is
    # not mistaken for one that went away, and both answers come back in order.
    backend, backend_url = listening_socket(4)

    def serve():
        conn, _ = backend.accept()
        with conn:
            for body in (b"first", b"second"):
                head = b""
                while b"\r\n\r\n" not in head:
                    head += conn.recv(4096)
                time.sleep(0.5)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))

    svc = dashboard_for(backend_url)
    answer_rule_sync(backend)
    t = threading.Thread(target=serve, daemon=True)
    t.start()
    port = svc.port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /v1/one HTTP/1.1\r\nHost: h\r\n\r\n")
        time.sleep(0.2)
        s.sendall(b"GET /v1/two HTTP/1.1\r\nHost: h\r\n\r\n")
        data = b""
        while data.count(b"HTTP/1.1 200") < 2 or not data.endswith(b"second"):
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
    t.join(10)
    assert data.index(b"first") < data.index(b"second")
    assert "dashboard_api_proxy_error" not in svc.events()
    backend.close()


def test_websocket_echo_through_the_proxy(dev_coordinator, dashboard_for):
    svc = dashboard_for(dev_coordinator.url)
    port = svc.port
    key = websocket_key()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall((f"GET /v1/ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = read_head(s)
        assert head.startswith(b"HTTP/1.1 101"), head
        payload = b"hello mesh"
        frame = websocket_echo(s, head, payload)
        assert frame[0] == 0x81 and frame[2:2 + len(payload)] == payload


def test_coordinator_down(dashboard_for):
    # The port stays held, unlistened, for the whole test: nothing else can start answering on it.
    with closed_port() as dead:
        svc = dashboard_for(f"http://127.0.0.1:{dead}")
        for _ in range(2):
            status, headers, body = fetch(svc.base + "/v1/peers")
            assert status == 502 and body == b"Coordinator unavailable\n"
        status, _, body = fetch(svc.base + "/healthz")
        assert body == b"ok"
        # The records come through a reader thread: wait for both, then a moment for any stray third.
        wait_until(lambda: len([r for r in svc.records if r["msg"] == "dashboard_api_proxy_error"]) >= 2)
        time.sleep(0.2)
        errors = [r for r in svc.records if r["msg"] == "dashboard_api_proxy_error"]
        assert len(errors) == 2 and errors[0]["path"] == "/v1/peers"
        assert errors[0]["error"] == f"dial tcp 127.0.0.1:{dead}: connect: connection refused"


def test_browser_signs_in_and_reads_the_page_token(start_dev_coordinator, dashboard_for):
    from browser import Browser, chromium_path, submit_sign_in
    if chromium_path() is None:
        pytest.skip("no Chromium on this machine")
    coord = start_dev_coordinator("--csrf-token", "browser-token-123")
    svc = dashboard_for(coord.url)
    browser = Browser()
    try:
        browser.navigate(svc.base + "/peers")
        # Signed out: the page comes without a token and the console shows its sign-in form.
        assert browser.wait_for("document.documentElement.dataset.csrf") == "absent"
        browser.wait_for("document.querySelector('form.login') !== null")
        assert browser.evaluate("document.querySelector('meta[name=\"csrf-token\"]').content") == ""
        submit_sign_in(browser)
        browser.wait_for("document.querySelector('form.login') === null && document.querySelector('nav a') !== null")
        # The next load of the page carries the session's token, and the console reads it.
        browser.navigate(svc.base + "/peers")
        assert browser.wait_for("document.documentElement.dataset.csrf === 'present' && "
                                "document.querySelector('meta[name=\"csrf-token\"]').content") == "browser-token-123"
        assert browser.evaluate("location.pathname") == "/peers"
        # The script and style the page names came from the embedded tree.
        assert browser.evaluate("document.scripts.length > 0 && [...document.scripts].every(s => s.src !== '')")
    finally:
        browser.close()
