"""The development coordinator answers the dashboard's coordinator calls as the dashboard relies on them."""

import http.client
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

DEV_COORDINATOR = Path(__file__).resolve().parents[2] / "tools" / "dev-coordinator" / "dev_coordinator.py"

TOKEN = "test-api-token"
TIMEOUT = 10


def call(url, method="GET", body=None, headers=None):
    """(status, headers, body bytes) of one request; error statuses are answers, not exceptions."""
    data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        with error:
            return error.code, error.headers, error.read()


def sign_in(base):
    status, headers, body = call(base + "/v1/auth/login", "POST", {"email": "admin@example.com", "password": "brivel-dev"})
    assert status == 200, body
    return headers["Set-Cookie"].split(";", 1)[0]


# -- sign-in and sessions ----------------------------------------------------


def test_sign_in_session_and_sign_out(dev_coordinator_url):
    base = dev_coordinator_url
    status, headers, body = call(base + "/v1/auth/login", "POST", {"email": "admin@example.com", "password": "brivel-dev"})
    assert status == 200
    cookie = headers["Set-Cookie"]
    name_value, *attributes = [part.strip() for part in cookie.split(";")]
    assert name_value.startswith("brivel_session=") and len(name_value) > len("brivel_session=") + 20
    assert attributes == ["Path=/", "HttpOnly", "SameSite=Lax"]
    login_token = json.loads(body)["csrf_token"]

    status, _, body = call(base + "/v1/auth/session", headers={"Cookie": f"other=1; {name_value}"})
    assert status == 200
    session = json.loads(body)
    assert session["csrf_token"] == login_token and session["user"]["email"] == "admin@example.com"

    # Signing out changes state: without the session's CSRF token it is refused and the session survives.
    status, _, _ = call(base + "/v1/auth/logout", "POST", headers={"Cookie": name_value, "X-CSRF-Token": "wrong"})
    assert status == 403
    assert call(base + "/v1/auth/session", headers={"Cookie": name_value})[0] == 200

    status, headers, _ = call(base + "/v1/auth/logout", "POST", headers={"Cookie": name_value, "X-CSRF-Token": login_token})
    assert status == 200 and "Max-Age=0" in headers["Set-Cookie"]
    status, headers, body = call(base + "/v1/auth/session", headers={"Cookie": name_value})
    assert status == 401 and headers["Content-Type"] == "application/json" and "error" in json.loads(body)


def test_every_session_gets_its_own_csrf_token(dev_coordinator_url):
    tokens = set()
    for _ in range(2):
        cookie = sign_in(dev_coordinator_url)
        tokens.add(json.loads(call(dev_coordinator_url + "/v1/auth/session", headers={"Cookie": cookie})[2])["csrf_token"])
    assert len(tokens) == 2


@pytest.mark.parametrize(
    "body, status",
    [
        (b"not json", 400),
        (b"[" * 100_000, 400),
        (b'{"email": "\xff"}', 400),
        (b"[]", 400),
        (b'{"email": "admin@example.com"}', 400),
        (b'{"email": 1, "password": "brivel-dev"}', 400),
        (b'{"email": "admin@example.com", "password": "wrong"}', 401),
        (b'{"email": "someone@example.com", "password": "brivel-dev"}', 401),
    ],
)
def test_sign_in_rejects_bad_requests(dev_coordinator_url, body, status):
    answer_status, headers, _ = call(dev_coordinator_url + "/v1/auth/login", "POST", body)
    assert answer_status == status and "Set-Cookie" not in headers


@pytest.mark.parametrize("cookie", [None, "brivel_session=unknown", "brivel_session=", "garbage;;=;"])
def test_session_without_valid_cookie_is_401(dev_coordinator_url, cookie):
    headers = {"Cookie": cookie} if cookie else {}
    assert call(dev_coordinator_url + "/v1/auth/session", headers=headers)[0] == 401


def test_forced_csrf_token_is_returned_exactly(start_dev_coordinator):
    token = "a\"b&c<d>'e"
    coordinator = start_dev_coordinator("--csrf-token", token, "--password", "s3cret")
    status, _, _ = call(coordinator.url + "/v1/auth/login", "POST", {"email": "admin@example.com", "password": "brivel-dev"})
    assert status == 401  # --password replaces the default
    status, headers, _ = call(coordinator.url + "/v1/auth/login", "POST", {"email": "Admin@Example.com ", "password": "s3cret"})
    cookie = headers["Set-Cookie"].split(";", 1)[0]
    assert json.loads(call(coordinator.url + "/v1/auth/session", headers={"Cookie": cookie})[2])["csrf_token"] == token


def test_session_fault_options(start_dev_coordinator, tmp_path):
    garbage = tmp_path / "garbage"
    garbage.write_bytes(b'{"csrf_token": "cut off')
    assert call(start_dev_coordinator("--session-status", "500").url + "/v1/auth/session")[0] == 500
    status, _, body = call(start_dev_coordinator("--session-body-file", str(garbage)).url + "/v1/auth/session")
    assert (status, body) == (200, garbage.read_bytes())
    delayed = start_dev_coordinator("--session-delay-ms", "300")
    started = time.monotonic()
    assert call(delayed.url + "/v1/auth/session")[0] == 401
    assert time.monotonic() - started >= 0.3


# -- WAF endpoints -----------------------------------------------------------

WAF_CALLS = [
    ("GET", "/v1/waf/rules", None, 200),
    ("POST", "/v1/waf/blocks/ingest", {"client_ip": "192.0.2.1"}, 202),
    ("POST", "/v1/waf/pressure/events/ingest", {"action": "block"}, 202),
]


@pytest.mark.parametrize("method, path, body, ok_status", WAF_CALLS)
def test_waf_endpoints_require_the_api_token(start_dev_coordinator, method, path, body, ok_status):
    coordinator = start_dev_coordinator("--api-token", TOKEN)
    for authorization in [None, "Bearer wrong", f"Basic {TOKEN}", "Bearer", f"Bearer {TOKEN}x"]:
        headers = {"Authorization": authorization} if authorization else {}
        assert call(coordinator.url + path, method, body, headers)[0] == 401, authorization
    assert call(coordinator.url + path, method, body, {"Authorization": f"Bearer {TOKEN}"})[0] == ok_status
    assert call(coordinator.url + path, method, body, {"Authorization": f"bearer  {TOKEN}"})[0] == ok_status


@pytest.mark.parametrize("method, path, body, ok_status", WAF_CALLS)
def test_waf_endpoints_are_open_without_a_configured_token(dev_coordinator_url, method, path, body, ok_status):
    assert call(dev_coordinator_url + path, method, body)[0] == ok_status


def test_console_reads_rules_with_its_session(start_dev_coordinator):
    coordinator = start_dev_coordinator("--api-token", TOKEN)
    cookie = sign_in(coordinator.url)
    assert call(coordinator.url + "/v1/waf/rules", headers={"Cookie": cookie})[0] == 200
    # A session is no substitute for the token when reporting.
    assert call(coordinator.url + "/v1/waf/blocks/ingest", "POST", {}, {"Cookie": cookie})[0] == 401


def test_sample_rules_have_the_rule_format(dev_coordinator_url):
    status, headers, body = call(dev_coordinator_url + "/v1/waf/rules")
    assert status == 200 and headers["Content-Type"] == "application/json"
    rules = json.loads(body)
    assert isinstance(rules, list) and len(rules) >= 2
    types = {"id": str, "name": str, "description": str, "pattern": str, "category": str, "severity": int,
             "action": str, "priority": int, "mode": str, "enabled": bool}
    for rule in rules:
        for member, kind in types.items():
            assert isinstance(rule[member], kind), (rule["id"], member)
        assert isinstance(rule.get("fields", []), list)
        assert isinstance(rule.get("definition_json", {}), dict)
    active = [r for r in rules if r["enabled"] and r["mode"].strip().lower() not in ("disabled", "draft")]
    assert any(r["pattern"] for r in active) and any("definition_json" in r for r in active)
    assert len(active) < len(rules)  # some entries must be left out by the dashboard


def test_rules_file_is_served_verbatim_and_reread(start_dev_coordinator, tmp_path):
    rules = tmp_path / "rules.json"
    rules.write_bytes(b"\x00not json at all\xff")
    coordinator = start_dev_coordinator("--rules-file", str(rules))
    assert call(coordinator.url + "/v1/waf/rules")[2] == b"\x00not json at all\xff"
    rules.write_bytes(b"[]")
    assert call(coordinator.url + "/v1/waf/rules")[2] == b"[]"
    rules.unlink()
    assert call(coordinator.url + "/v1/waf/rules")[0] == 500


def test_reports_are_recorded_one_line_each(start_dev_coordinator):
    coordinator = start_dev_coordinator("--api-token", TOKEN)
    auth = {"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"}
    block = b'{"rule_id":"x","client_ip":"192.0.2.1","asn":64500,"matched_pattern":"p"}'
    assert call(coordinator.url + "/v1/waf/blocks/ingest", "POST", block, auth)[0] == 202
    assert call(coordinator.url + "/v1/waf/blocks/ingest", "POST", b'{\n  "z": 1,\n  "a": 2.50\n}', auth)[0] == 202
    assert call(coordinator.url + "/v1/waf/blocks/ingest", "POST", b"{broken", auth)[0] == 400
    assert call(coordinator.url + "/v1/waf/pressure/events/ingest", "POST", b'{"action":"block","status":403}', auth)[0] == 202

    assert coordinator.raw_records("blocks.jsonl") == [block, b'{"z":1,"a":2.5}']  # exact bytes, key order kept
    assert coordinator.records("pressure.jsonl") == [{"action": "block", "status": 403}]
    requests = [r for r in coordinator.records("requests.jsonl") if r["path"] == "/v1/waf/blocks/ingest"]
    assert [r["bearer"] for r in requests] == ["valid"] * 3
    assert all(value == "[redacted]" for r in requests for name, value in r["headers"] if name == "Authorization")
    assert TOKEN not in coordinator.log_path.read_text() + (coordinator.record_dir / "requests.jsonl").read_text()


def test_install_lifecycle_is_recorded(dev_coordinator):
    steps = [("start", {"session_id": "s1", "hostname": "h", "created_via": "relay_setup"}),
             ("ready", {"session_id": "s1"}),
             ("complete", {"session_id": "s1", "node_id": "n1"}),
             ("failed", {"session_id": "s1", "reason": "exchange_failed"})]
    for step, body in steps:
        status, _, answer = call(f"{dev_coordinator.url}/v1/install/{step}", "POST", body, {"Content-Type": "application/json"})
        assert (status, json.loads(answer)) == (200, {"ok": True})
    assert call(dev_coordinator.url + "/v1/install/other", "POST", {})[0] == 404
    assert call(dev_coordinator.url + "/v1/install/start", "GET")[0] == 405
    assert dev_coordinator.records("install.jsonl") == [{"endpoint": s, "body": b} for s, b in steps]


# -- console endpoints --------------------------------------------------------


def test_peers_need_a_session(dev_coordinator_url):
    base = dev_coordinator_url
    assert call(base + "/v1/peers")[0] == 401
    cookie = sign_in(base)
    peers = json.loads(call(base + "/v1/peers", headers={"Cookie": cookie})[2])
    assert len(peers) >= 2 and all({"id", "name", "online"} <= peer.keys() for peer in peers)
    status, _, body = call(f"{base}/v1/peers/{peers[0]['id']}", headers={"Cookie": cookie})
    assert (status, json.loads(body)) == (200, peers[0])
    assert call(base + "/v1/peers/nope", headers={"Cookie": cookie})[0] == 404
    assert call(f"{base}/v1/peers/{peers[0]['id']}")[0] == 401


def read_events(response):
    """Parses a text/event-stream body into a list of {field: value} dicts."""
    events, current = [], {}
    for line in response.read().decode().split("\n"):
        if line == "":
            if current:
                events.append(current)
            current = {}
        else:
            field, _, value = line.partition(": ")
            current[field] = value
    return events


def test_event_stream_sends_count_events(dev_coordinator):
    connection = http.client.HTTPConnection("127.0.0.1", dev_coordinator.port, timeout=TIMEOUT)
    connection.request("GET", "/v1/events?count=3&interval_ms=20")
    response = connection.getresponse()
    assert response.status == 200
    assert response.getheader("Content-Type") == "text/event-stream"
    assert response.getheader("Content-Length") is None and response.getheader("Transfer-Encoding") == "chunked"
    events = read_events(response)
    assert [e["id"] for e in events] == ["1", "2", "3"]
    assert [json.loads(e["data"])["seq"] for e in events] == [1, 2, 3]
    # The stream ended cleanly: the connection carries the next request.
    connection.request("GET", "/v1/events?count=0")
    assert read_events(connection.getresponse()) == []
    connection.close()


def read_until(sock, marker):
    received = b""
    while marker not in received:
        chunk = sock.recv(4096)
        assert chunk, received
        received += chunk
    return received


def test_event_stream_sends_the_first_event_at_once(dev_coordinator):
    # With a one-minute interval, only the immediate first event can arrive before the read times out.
    with socket.create_connection(("127.0.0.1", dev_coordinator.port), timeout=TIMEOUT) as s:
        s.sendall(b"GET /v1/events?count=2&interval_ms=60000 HTTP/1.1\r\nHost: x\r\n\r\n")
        received = read_until(s, b"\n\n\r\n")
    assert b"id: 1\n" in received and b"id: 2\n" not in received


@pytest.mark.parametrize("query", ["count=abc", "count=-1", "count=10001", "interval_ms=0", "interval_ms=1e3"])
def test_event_stream_rejects_bad_parameters(dev_coordinator_url, query):
    assert call(f"{dev_coordinator_url}/v1/events?{query}")[0] == 400


# -- diagnostic endpoints -----------------------------------------------------


def test_slow_answers_after_the_delay(dev_coordinator_url):
    started = time.monotonic()
    status, _, body = call(dev_coordinator_url + "/v1/slow?ms=200")
    assert (status, json.loads(body)) == (200, {"slept_ms": 200})
    assert time.monotonic() - started >= 0.2
    for bad in ["ms=x", "ms=-5", "ms=120001"]:
        assert call(f"{dev_coordinator_url}/v1/slow?{bad}")[0] == 400


@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "PATCH", "DELETE"])
def test_echo_reports_what_it_received(dev_coordinator_url, method):
    body = b'{"k": "v\xc3\xa9"}' if method != "GET" else None
    status, _, answer = call(dev_coordinator_url + "/v1/echo?a=1&b=%20x", method, body,
                             {"X-Test": "one", "Cookie": "brivel_session=abc", "Authorization": "Bearer t"})
    assert status == 200
    echo = json.loads(answer)
    assert (echo["method"], echo["path"], echo["query"]) == (method, "/v1/echo", "a=1&b=%20x")
    headers = dict(echo["headers"])
    assert headers["X-Test"] == "one" and headers["Cookie"] == "brivel_session=abc" and headers["Authorization"] == "Bearer t"
    assert echo["body"] == ((body or b"").decode()) and echo["body_length"] == len(body or b"")


def test_echo_reassembles_a_chunked_body(dev_coordinator):
    connection = http.client.HTTPConnection("127.0.0.1", dev_coordinator.port, timeout=TIMEOUT)
    connection.request("POST", "/v1/echo", body=iter([b"first,", b"", b"second"]), encode_chunked=True)
    echo = json.loads(connection.getresponse().read())
    assert echo["body"] == "first,second" and dict(echo["headers"])["Transfer-Encoding"] == "chunked"
    connection.close()


@pytest.mark.parametrize("code, reason", [(200, "OK"), (401, "Unauthorized"), (404, "Not Found"), (418, "I'm a Teapot"),
                                          (500, "Internal Server Error"), (502, "Bad Gateway"), (599, "")])
def test_status_answers_the_requested_status(dev_coordinator, code, reason):
    connection = http.client.HTTPConnection("127.0.0.1", dev_coordinator.port, timeout=TIMEOUT)
    connection.request("GET", f"/v1/status/{code}")
    response = connection.getresponse()
    assert (response.status, response.reason) == (code, reason)
    assert json.loads(response.read()) == {"status": code}
    connection.close()


@pytest.mark.parametrize("path", ["/v1/status/204", "/v1/status/304"])
def test_status_without_body(dev_coordinator, path):
    connection = http.client.HTTPConnection("127.0.0.1", dev_coordinator.port, timeout=TIMEOUT)
    for _ in range(2):  # the connection stays usable after a body-less answer
        connection.request("GET", path)
        response = connection.getresponse()
        assert response.read() == b"" and response.getheader("Content-Length") is None
    connection.close()


@pytest.mark.parametrize("path", ["/v1/status/abc", "/v1/status/199", "/v1/status/600", "/v1/status/101"])
def test_status_rejects_bad_codes(dev_coordinator_url, path):
    assert call(dev_coordinator_url + path)[0] == 400


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/v1/unknown", 404), ("GET", "/v1/", 404), ("GET", "/elsewhere", 404), ("POST", "/v1/peers/", 404),
    ("GET", "/v1/auth/login", 405), ("DELETE", "/v1/waf/rules", 405), ("HEAD", "/v1/peers", 405),
])
def test_other_paths_and_methods(dev_coordinator_url, method, path, status):
    answer_status, headers, body = call(dev_coordinator_url + path, method)
    assert answer_status == status and headers["Content-Type"] == "application/json"
    if method != "HEAD":
        assert "error" in json.loads(body)
    if status == 405:
        assert headers["Allow"]


def test_keep_alive_with_a_length_on_every_answer(dev_coordinator):
    connection = http.client.HTTPConnection("127.0.0.1", dev_coordinator.port, timeout=TIMEOUT)
    for method, path, body in [("GET", "/v1/echo", None), ("GET", "/v1/nope", None), ("GET", "/v1/peers", None),
                               ("POST", "/v1/auth/login", b"{}"), ("GET", "/v1/waf/rules", None), ("GET", "/v1/status/503", None)]:
        connection.request(method, path, body=body)
        response = connection.getresponse()
        payload = response.read()
        assert int(response.getheader("Content-Length")) == len(payload) > 0
        assert response.getheader("Connection") != "close"
    assert len({line["path"] for line in dev_coordinator.records("requests.jsonl")}) == 6
    connection.close()


@pytest.mark.parametrize("head, status", [
    (b"POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n", 400),
    (b"POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: \xb2\r\n\r\n", 400),  # a superscript digit
    (b"POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 413),
    (b"POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400),
    (b"POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\n", 413),
    (b"POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nshort", 400),
])
def test_malformed_bodies_are_refused_and_the_connection_closed(dev_coordinator, head, status):
    with socket.create_connection(("127.0.0.1", dev_coordinator.port), timeout=TIMEOUT) as s:
        s.sendall(head)
        if head.endswith(b"short"):
            s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(4096):  # the server closes after answering
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 %d " % status) and b"\r\nConnection: close\r\n" in answer


# -- WebSocket echo -----------------------------------------------------------


class WebSocketClient:
    def __init__(self, port, key=b"dGhlIHNhbXBsZSBub25jZQ=="):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.sendall(b"GET /v1/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                          b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.recv_some()
        self.handshake, self.buffer = self.buffer.split(b"\r\n\r\n", 1)

    def recv_some(self):
        data = self.sock.recv(65536)
        assert data, "connection closed"
        return data

    def recv_exact(self, n):
        while len(self.buffer) < n:
            self.buffer += self.recv_some()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def send(self, opcode, payload=b"", fin=True, masked=True):
        n = len(payload)
        first = (0x80 if fin else 0) | opcode
        mask_bit = 0x80 if masked else 0
        if n < 126:
            head = struct.pack("!BB", first, mask_bit | n)
        elif n < 65536:
            head = struct.pack("!BBH", first, mask_bit | 126, n)
        else:
            head = struct.pack("!BBQ", first, mask_bit | 127, n)
        if masked:
            key = os.urandom(4)
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
            head += key
        self.sock.sendall(head + payload)

    def receive(self):
        """(opcode, payload) of the next server frame; server frames are never masked."""
        first, second = self.recv_exact(2)
        assert first & 0x80 and not second & 0x80
        n = second & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", self.recv_exact(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", self.recv_exact(8))
        return first & 0x0F, self.recv_exact(n)

    def close(self):
        self.sock.close()


@pytest.fixture
def websocket(dev_coordinator):
    client = WebSocketClient(dev_coordinator.port)
    yield client
    client.close()


def test_websocket_handshake(websocket):
    lines = websocket.handshake.decode().split("\r\n")
    assert lines[0] == "HTTP/1.1 101 Switching Protocols"
    headers = dict(line.split(": ", 1) for line in lines[1:])
    # The example key of RFC 6455 section 1.3 and its accept value.
    assert headers["Sec-WebSocket-Accept"] == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
    assert headers["Upgrade"].lower() == "websocket" and headers["Connection"].lower() == "upgrade"


def test_websocket_echoes_messages_of_every_size(websocket):
    for opcode, payload in [(1, "héllo".encode()), (2, bytes(range(256))), (1, b""), (2, b"x" * 300), (2, os.urandom(70000))]:
        websocket.send(opcode, payload)
        assert websocket.receive() == (opcode, payload)


def test_websocket_fragments_pings_and_close(websocket):
    websocket.send(1, b"frag", fin=False)
    websocket.send(9, b"ping-data")  # control frames may come between fragments
    websocket.send(0, b"men", fin=False)
    websocket.send(0, b"ted")
    assert websocket.receive() == (10, b"ping-data")
    assert websocket.receive() == (1, b"fragmented")
    websocket.send(10, b"unsolicited pong is ignored")
    websocket.send(8, struct.pack("!H", 1000) + b"bye")
    assert websocket.receive() == (8, struct.pack("!H", 1000))
    assert websocket.sock.recv(1) == b""


@pytest.mark.parametrize("frames, code", [
    ([(1, b"x", True, False)], 1002),  # unmasked client frame
    ([(1, b"\xff\xfe", True, True)], 1007),  # text that is not UTF-8
    ([(0, b"x", True, True)], 1002),  # continuation without a message
    ([(1, b"a", False, True), (2, b"b", True, True)], 1002),  # new message inside a fragmented one
    ([(9, b"x" * 126, True, True)], 1002),  # control frame over 125 bytes
    ([(3, b"", True, True)], 1002),  # reserved opcode
    ([(8, struct.pack("!H", 1005), True, True)], 1002),  # close code that must not be sent
])
def test_websocket_protocol_errors_close_the_connection(websocket, frames, code):
    for opcode, payload, fin, masked in frames:
        websocket.send(opcode, payload, fin=fin, masked=masked)
    assert websocket.receive() == (8, struct.pack("!H", code))
    assert websocket.sock.recv(1) == b""


@pytest.mark.parametrize("headers, status", [
    ({"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13"}, 400),
    ({"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "c2hvcnQ="}, 400),
    ({"Connection": "Upgrade", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}, 400),
    ({"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "8", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}, 426),
])
def test_websocket_bad_handshakes(dev_coordinator, headers, status):
    # http.client, not urllib: urllib replaces the Connection header with "close".
    connection = http.client.HTTPConnection("127.0.0.1", dev_coordinator.port, timeout=TIMEOUT)
    connection.request("GET", "/v1/ws", headers=headers)
    response = connection.getresponse()
    assert response.status == status and "error" in json.loads(response.read())
    if status == 426:
        assert response.getheader("Sec-WebSocket-Version") == "13"
    connection.close()


# -- process lifecycle -------------------------------------------------------


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_clean_shutdown_with_open_connections(start_dev_coordinator, sig):
    coordinator = start_dev_coordinator()
    stream = socket.create_connection(("127.0.0.1", coordinator.port), timeout=TIMEOUT)
    stream.sendall(b"GET /v1/events?count=100&interval_ms=60000 HTTP/1.1\r\nHost: x\r\n\r\n")
    read_until(stream, b"id: 1")
    slow = WebSocketClient(coordinator.port)
    assert coordinator.stop(sig) == 0
    assert not (coordinator.record_dir.parent / "port").exists()
    assert "stopped" in coordinator.log_path.read_text()
    stream.close()
    slow.close()


@pytest.mark.parametrize("args, message", [
    (["--listen", "0.0.0.0:0"], "--password"),
    (["--listen", "127.0.0.1"], "HOST:PORT"),
    (["--listen", "127.0.0.1:70000"], "HOST:PORT"),
    (["--session-status", "42"], "--session-status"),
])
def test_refuses_bad_command_lines(args, message):
    result = run_command_line(*args)
    assert result.returncode == 2 and message in result.stderr


def test_port_in_use_is_reported(dev_coordinator):
    result = run_command_line("--listen", f"127.0.0.1:{dev_coordinator.port}")
    assert result.returncode == 1 and "cannot listen" in result.stderr


def run_command_line(*args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRIVEL_DEV_")}
    return subprocess.run([sys.executable, str(DEV_COORDINATOR), *args], capture_output=True, text=True,
                          timeout=TIMEOUT, env=env)

