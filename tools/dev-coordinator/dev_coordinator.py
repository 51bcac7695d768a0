#!/usr/bin/python3
"""Development coordinator: a small stand-in for the Brivel Mesh coordinator.

It answers the calls that the dashboard and its console make: sign-in and
sessions with CSRF tokens, the WAF rule list and report ingestion, the
installer lifecycle, a few peers, an event stream, and some diagnostic
endpoints for proxy tests (echo, slow answers, chosen statuses, a WebSocket
echo). Standard library only.

    dev_coordinator.py --listen 127.0.0.1:0 --ready-file /tmp/port --record-dir /tmp/rec
"""

import argparse
import base64
import hmac
import ipaddress
import json
import os
import queue
import re
import secrets
import signal
import socket
import sys
import threading
import time
from collections import OrderedDict
from datetime import datetime, timezone
from functools import partial
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

import console_state
import sample_data
import websocket_echo

SESSION_COOKIE = "brivel_session"
SESSION_TTL_SECONDS = 12 * 3600
MAX_SESSIONS = 10_000  # oldest sessions are dropped beyond this, so repeated sign-ins cannot grow memory forever
MAX_BODY_BYTES = 8 * 1024 * 1024
IDLE_TIMEOUT_SECONDS = 120
DEV_EMAIL = "admin@example.com"
DEFAULT_PASSWORD = "brivel-dev"
INSTALL_STEPS = ("start", "ready", "complete", "failed")
MAX_RELAYS = 10_000  # oldest enrolled relays are forgotten beyond this
# A one-time auth key as the dashboard hands it out: a three-character prefix and 16 characters A-Z/0-9.
AUTH_KEY_FORM = re.compile(r"[a-z]{2}_[A-Z0-9]{16}")
RELAY_SECRET_HEADER = "X-Brivel-Relay-Secret"


def now_rfc3339():
    return datetime.now(timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def json_bytes(value):
    return json.dumps(value, separators=(",", ":")).encode("utf-8")


def is_decimal(text):
    """Plain ASCII digits only: str.isdigit() alone also accepts characters such as superscripts that int() rejects."""
    return text.isascii() and text.isdigit()


def same_secret(given, expected):
    return hmac.compare_digest(given.encode("utf-8"), expected.encode("utf-8"))


class Sessions:
    """Signed-in sessions by cookie value, each with its own CSRF token."""

    def __init__(self, forced_csrf_token):
        self._forced = forced_csrf_token
        self._lock = threading.Lock()
        self._by_id = OrderedDict()

    def create(self, user):
        session_id = secrets.token_urlsafe(32)
        record = {
            "user": user,
            "csrf_token": self._forced if self._forced is not None else secrets.token_urlsafe(32),
            "expires": time.monotonic() + SESSION_TTL_SECONDS,
        }
        with self._lock:
            self._by_id[session_id] = record
            while len(self._by_id) > MAX_SESSIONS:
                self._by_id.popitem(last=False)
        return session_id, record

    def get(self, session_id):
        with self._lock:
            record = self._by_id.get(session_id)
            if record is not None and record["expires"] < time.monotonic():
                del self._by_id[session_id]
                return None
            return record

    def drop(self, session_id):
        with self._lock:
            self._by_id.pop(session_id, None)


class Relays:
    """Relays enrolled through the installer exchange, by id, each with its secret."""

    def __init__(self):
        self._lock = threading.Lock()
        self._secrets = OrderedDict()

    def enroll(self):
        relay_id = "relay-" + secrets.token_hex(6)
        secret = secrets.token_urlsafe(32)
        with self._lock:
            self._secrets[relay_id] = secret
            while len(self._secrets) > MAX_RELAYS:
                self._secrets.popitem(last=False)
        return relay_id, secret

    def secret_state(self, relay_id, given):
        """'valid', 'invalid' or 'absent' for a relay secret presented for `relay_id`."""
        if given is None:
            return "absent"
        with self._lock:
            expected = self._secrets.get(relay_id) if isinstance(relay_id, str) else None
        return "valid" if expected is not None and same_secret(given, expected) else "invalid"


def placeholder_pem(label, subject):
    """PEM-shaped text standing in for real certificate material (development only, not usable for TLS)."""
    body = base64.b64encode(f"brivel development {label.lower()} for {subject}".encode()).decode()
    lines = [body[i : i + 64] for i in range(0, len(body), 64)]
    return "\n".join([f"-----BEGIN {label}-----", *lines, f"-----END {label}-----"])


def relay_cert_material(relay_id):
    return {
        "cert": placeholder_pem("CERTIFICATE", relay_id),
        "key": placeholder_pem("PRIVATE KEY", relay_id),
        "ca_cert": placeholder_pem("CERTIFICATE", "mesh CA"),
        "ca_cert_prev": placeholder_pem("CERTIFICATE", "previous mesh CA"),
    }


class Recorder:
    """Appends one JSON line per recorded request to files in the record directory (or does nothing without one)."""

    def __init__(self, directory):
        self._directory = directory
        self._lock = threading.Lock()
        if directory:
            os.makedirs(directory, exist_ok=True)

    def append(self, name, line):
        if not self._directory:
            return
        with self._lock, open(os.path.join(self._directory, name), "ab") as out:
            out.write(line + b"\n")


def body_as_json_line(body):
    """The body as one line of JSON: verbatim when it already is one line, so key order and number text survive."""
    try:
        value = json.loads(body)
    except RecursionError:
        raise ValueError("JSON nested too deeply") from None
    if b"\n" in body or b"\r" in body:
        return json_bytes(value), value
    return body.strip(), value


class BadRequest(Exception):
    def __init__(self, status, message, close=False):
        super().__init__(message)
        self.status = status
        self.close = close


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "brivel-dev-coordinator"
    sys_version = ""
    timeout = IDLE_TIMEOUT_SECONDS

    # -- plumbing -----------------------------------------------------------

    def do_GET(self):
        self.dispatch()

    do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_GET

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):
        if not self.server.quiet:
            sys.stderr.write("dev-coordinator: %s %s\n" % (self.address_string(), format % args))

    def send_response(self, code, message=None):
        self.status_sent = code
        super().send_response(code, message)

    def dispatch(self):
        self.status_sent = None
        target = urlsplit(self.path)
        self.route_path, self.query = target.path, target.query
        try:
            self.body = self.read_body()
            handler = self.route()
            handler()
        except BadRequest as error:
            if error.close:
                self.close_connection = True
            self.reply_json(error.status, {"error": str(error)})
        except Exception as error:  # a fault here must cost one answer, not the server
            self.close_connection = True
            if self.status_sent is None:
                self.reply_json(500, {"error": f"internal error: {type(error).__name__}"})
            raise
        finally:
            self.record_request()

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            # Framing is ambiguous when both are given; answer and close rather than guess.
            self.close_connection = "Content-Length" in self.headers
            return self.read_chunked()
        length_text = self.headers.get("Content-Length")
        if length_text is None:
            return b""
        if not is_decimal(length_text.strip()):
            raise BadRequest(400, "invalid Content-Length", close=True)
        length = int(length_text)
        if length > MAX_BODY_BYTES:
            raise BadRequest(413, "body too large", close=True)
        body = self.rfile.read(length)
        if len(body) < length:
            raise BadRequest(400, "body shorter than Content-Length", close=True)
        return body

    def read_chunked(self):
        parts, total = [], 0
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";", 1)[0].strip(), 16)
            except ValueError:
                raise BadRequest(400, "invalid chunk size", close=True) from None
            if size < 0:
                raise BadRequest(400, "invalid chunk size", close=True)
            total += size
            if total > MAX_BODY_BYTES:
                raise BadRequest(413, "body too large", close=True)
            if size == 0:
                break
            chunk = self.rfile.read(size)
            if len(chunk) < size or self.rfile.readline(3) not in (b"\r\n", b"\n"):
                raise BadRequest(400, "truncated chunk", close=True)
            parts.append(chunk)
        while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
            pass  # trailer fields are not used
        return b"".join(parts)

    def reply(self, status, body=b"", content_type="application/json", headers=()):
        self.send_response(status)
        no_body = status in (204, 304) or status < 200
        if not no_body:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if body and not no_body and self.command != "HEAD":
            self.wfile.write(body)

    def reply_json(self, status, value, headers=()):
        self.reply(status, json_bytes(value), headers=headers)

    def record_request(self):
        headers = [[k, "[redacted]" if k.lower() in ("authorization", "cookie") else v] for k, v in self.headers.items()]
        self.server.recorder.append(
            "requests.jsonl",
            json_bytes(
                {
                    "time": now_rfc3339(),
                    "method": self.command,
                    "path": self.route_path,
                    "query": self.query,
                    "status": self.status_sent,
                    "bearer": self.bearer_state(),
                    "headers": headers,
                }
            ),
        )

    # -- routing ------------------------------------------------------------

    def route(self):
        routes = self.server.routes
        path = self.route_path
        methods = routes.get(path)
        if methods is None:
            for prefix, prefix_methods in self.server.prefix_routes:
                if path.startswith(prefix) and len(path) > len(prefix):
                    methods = prefix_methods
                    break
        if methods is None:
            raise BadRequest(404, "not found")
        handler = methods.get(self.command) or methods.get("*")
        if handler is None:
            allow = ", ".join(sorted(m for m in methods if m != "*"))
            return partial(self.reply_json, 405, {"error": "method not allowed"}, [("Allow", allow)])
        return partial(handler, self)

    # -- credentials --------------------------------------------------------

    def cookie(self, name):
        for header in self.headers.get_all("Cookie", []):
            for pair in header.split(";"):
                key, sep, value = pair.strip().partition("=")
                if sep and key == name:
                    return value.strip().strip('"')
        return None

    def current_session(self):
        session_id = self.cookie(SESSION_COOKIE)
        if not session_id:
            return None, None
        return session_id, self.server.sessions.get(session_id)

    def bearer_state(self):
        """'valid', 'invalid' or 'absent' for the Authorization header against the API token."""
        header = self.headers.get("Authorization")
        if header is None:
            return "absent"
        scheme, _, token = header.strip().partition(" ")
        expected = self.server.settings.api_token
        if scheme.lower() != "bearer" or not expected or not same_secret(token.strip(), expected):
            return "invalid"
        return "valid"

    def require_session(self):
        session_id, session = self.current_session()
        if session is None:
            raise BadRequest(401, "not signed in")
        return session_id, session

    def require_api_token(self, or_session=False):
        if not self.server.settings.api_token or self.bearer_state() == "valid":
            return
        if or_session and self.current_session()[1] is not None:
            return
        raise BadRequest(401, "invalid or missing API token")

    def require_console_change(self):
        """A signed-in console changing state: the session's CSRF token must come with the call."""
        _, session = self.require_session()
        if not same_secret(self.headers.get("X-CSRF-Token", ""), session["csrf_token"]):
            raise BadRequest(403, "invalid CSRF token")

    def json_body(self):
        try:
            return body_as_json_line(self.body)
        except ValueError:
            raise BadRequest(400, "body is not valid JSON") from None

    def query_int(self, name, default, low, high):
        values = parse_qs(self.query).get(name)
        if not values:
            return default
        text = values[0]
        if not is_decimal(text) or not low <= int(text) <= high:
            raise BadRequest(400, f"{name} must be an integer from {low} to {high}")
        return int(text)


# -- endpoints ---------------------------------------------------------------


def login(h):
    _, credentials = h.json_body()
    if not isinstance(credentials, dict):
        raise BadRequest(400, "expected a JSON object with email and password")
    email, password = credentials.get("email"), credentials.get("password")
    if not isinstance(email, str) or not isinstance(password, str):
        raise BadRequest(400, "email and password must be strings")
    email_ok = same_secret(email.strip().lower(), DEV_EMAIL)
    password_ok = same_secret(password, h.server.settings.password)
    if not (email_ok and password_ok):
        raise BadRequest(401, "invalid email or password")
    session_id, session = h.server.sessions.create(sample_data.DEV_USER)
    cookie = f"{SESSION_COOKIE}={session_id}; Path=/; HttpOnly; SameSite=Lax"
    h.reply_json(200, {"user": session["user"], "csrf_token": session["csrf_token"]}, [("Set-Cookie", cookie)])


def auth_session(h):
    settings = h.server.settings
    if settings.session_delay_ms:
        h.server.stopping.wait(settings.session_delay_ms / 1000)
    if settings.session_status:
        h.reply_json(settings.session_status, {"error": "session lookup failed (forced)"})
        return
    if settings.session_body_file:
        h.reply(200, read_file(settings.session_body_file))
        return
    _, session = h.require_session()
    h.reply_json(200, {"csrf_token": session["csrf_token"], "user": session["user"]})


def logout(h):
    session_id, session = h.current_session()
    if session is not None:
        # Signing out changes state, so it needs the session's CSRF token like any other such call.
        token = h.headers.get("X-CSRF-Token", "")
        if not same_secret(token, session["csrf_token"]):
            raise BadRequest(403, "invalid CSRF token")
        h.server.sessions.drop(session_id)
    expired = f"{SESSION_COOKIE}=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"
    h.reply_json(200, {"ok": True}, [("Set-Cookie", expired)])


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as error:
        raise BadRequest(500, f"cannot read {os.path.basename(path)}: {error.strerror}") from None


def waf_rules(h):
    # The dashboard reads the rules with its API token; the console with the operator's session.
    h.require_api_token(or_session=True)
    rules_file = h.server.settings.rules_file
    h.reply(200, read_file(rules_file) if rules_file else json_bytes(h.server.rules.all()))


def writable_rules(h):
    h.require_console_change()
    if h.server.settings.rules_file:
        raise BadRequest(409, "the rules come from a file here and cannot be edited")
    return h.server.rules


def waf_rule_create(h):
    rules = writable_rules(h)
    _, request = h.json_body()
    console_call(h, lambda: rules.create(request), 201)


def waf_rule_item(h):
    rules = writable_rules(h)
    # The console percent-encodes the id it puts in the path.
    rule_id = unquote(h.route_path[len("/v1/waf/rules/") :])
    if h.command == "DELETE":
        console_call(h, lambda: rules.delete(rule_id))
        return
    _, request = h.json_body()
    console_call(h, lambda: rules.update(rule_id, request))


def waf_activity(h):
    h.require_session()
    h.reply_json(200, h.server.waf_activity.summary(h.query_int("limit", 100, 1, 1000)))


def start_event_stream(h):
    """Starts a chunked text/event-stream answer and returns the function that sends one chunk."""
    h.send_response(200)
    h.send_header("Content-Type", "text/event-stream")
    h.send_header("Cache-Control", "no-cache")
    h.send_header("X-Accel-Buffering", "no")
    h.send_header("Transfer-Encoding", "chunked")
    h.end_headers()

    def chunk(data):
        h.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        h.wfile.flush()

    return chunk


def live_events(h):
    """The coordinator's own events as a server-sent event stream: the recent backlog, then each new
    event as it happens, with a comment line every 15 seconds so idle streams stay open. A browser that
    reconnects names the last event it saw (Last-Event-ID) and gets only what came after it."""
    h.require_session()
    backlog = h.query_int("backlog", 50, 0, console_state.EVENT_BACKLOG)
    last_seen = h.headers.get("Last-Event-ID", "").strip()
    after = int(last_seen) if last_seen.isascii() and last_seen.isdigit() and len(last_seen) < 20 else None
    subscriber, recent = h.server.events.subscribe(backlog, after)
    chunk = start_event_stream(h)

    def send(event):
        chunk(b"id: %d\nevent: %s\ndata: %s\n\n" % (event["id"], event["type"].encode(), json_bytes(event)))

    try:
        chunk(b"retry: 3000\n\n")
        for event in recent:
            send(event)
        while not h.server.stopping.is_set():
            try:
                send(subscriber.get(timeout=15))
            except queue.Empty:
                chunk(b": keep-alive\n\n")
        h.wfile.write(b"0\r\n\r\n")
        h.wfile.flush()
    except OSError:
        h.close_connection = True  # the console went away
    finally:
        h.server.events.unsubscribe(subscriber)


def ingest(record_name, h):
    h.require_api_token()
    line, value = h.json_body()
    h.server.recorder.append(record_name, line)
    if record_name == "blocks.jsonl":
        h.server.waf_activity.add_block(value)
    else:
        h.server.waf_activity.add_pressure(value)
    h.reply_json(202, {"accepted": True})


def install_step(step, h):
    _, value = h.json_body()
    h.server.recorder.append("install.jsonl", json_bytes({"endpoint": step, "body": value}))
    h.server.install_sessions.lifecycle(step, value)
    h.reply_json(200, {"ok": True})


def console_call(h, action, status=200):
    """Runs one console store operation and answers with its result, or with the refusal it raised."""
    try:
        result = action()
    except console_state.Invalid as refusal:
        raise BadRequest(refusal.status, str(refusal)) from None
    if result is None:
        h.reply(204)
    else:
        h.reply_json(status, result)


def install_session_create(h):
    h.require_console_change()
    _, request = h.json_body()
    console_call(h, lambda: h.server.install_sessions.create(request), 201)


def install_session_item(h):
    """GET /v1/install/sessions/ID follows a session; POST /v1/install/sessions/ID/auth-key issues its key."""
    rest = h.route_path[len("/v1/install/sessions/") :]
    session_id, _, action = rest.partition("/")
    if h.command == "GET" and not action:
        h.require_session()
        found = h.server.install_sessions.get(session_id)
        if found is None:
            raise BadRequest(404, "no such install session")
        h.reply_json(200, found)
    elif h.command == "POST" and action == "auth-key":
        h.require_console_change()
        console_call(h, lambda: h.server.install_sessions.issue_key(session_id), 201)
    else:
        raise BadRequest(404, "not found")


def relay_request_body(h, endpoint):
    """The parsed JSON body; a body that is not JSON is recorded as received, then refused."""
    try:
        return h.json_body()[1]
    except BadRequest:
        text = h.body.decode("utf-8", errors="replace")
        h.server.recorder.append("relay.jsonl", json_bytes({"endpoint": endpoint, "invalid_body": text}))
        raise


def relay_enroll_exchange(h):
    """Trades a one-time auth key for a relay identity and secret, with certificates unless --relay-certs renew."""
    request = relay_request_body(h, "enroll-exchange")
    h.server.recorder.append("relay.jsonl", json_bytes({"endpoint": "enroll-exchange", "body": request}))
    settings = h.server.settings
    if not isinstance(request, dict):
        raise BadRequest(400, "expected a JSON object")
    auth_key = request.get("auth_key")
    if not isinstance(auth_key, str) or not AUTH_KEY_FORM.fullmatch(auth_key):
        raise BadRequest(401, "invalid or expired auth key")
    if settings.relay_exchange_status not in (200, 201):
        raise BadRequest(settings.relay_exchange_status, "relay enrollment refused (forced)")
    # A key issued by an Add Relay session is checked (60 seconds, once, relay sessions only) and ties
    # the relay to that session. A well-formed key this coordinator never issued is taken as is, so the
    # relay installer (and its tests) can be tried without a console; keys it did issue never fall back
    # to that, since spent ones are remembered until well after they would have expired.
    try:
        session_id = h.server.install_sessions.redeem(auth_key, "relay")
    except console_state.Invalid as refusal:
        raise BadRequest(refusal.status, str(refusal)) from None
    relay_id, secret = h.server.relays.enroll()
    if session_id:
        relay = {k: str(request.get(k, "")) for k in ("public_addr", "region")}
        h.server.install_sessions.attach(session_id, {"relay_id": relay_id, **relay})
    answer = {"relay_id": relay_id, "relay_secret": secret}
    if settings.relay_certs == "inline":
        answer.update(relay_cert_material(relay_id))
    h.reply_json(settings.relay_exchange_status, answer)


def relay_cert_renew(h):
    """Issues certificate material to an enrolled relay that proves itself with its secret."""
    request = relay_request_body(h, "cert-renew")
    relay_id = request.get("relay_id") if isinstance(request, dict) else None
    state = h.server.relays.secret_state(relay_id, h.headers.get(RELAY_SECRET_HEADER))
    h.server.recorder.append("relay.jsonl", json_bytes({"endpoint": "cert-renew", "body": request, "relay_secret": state}))
    if state != "valid":
        raise BadRequest(401, "unknown relay or wrong relay secret")
    status = h.server.settings.relay_cert_renew_status
    if status != 200:
        raise BadRequest(status, "certificate renewal refused (forced)")
    h.reply_json(200, relay_cert_material(relay_id))


def peers(h):
    h.require_session()
    h.reply_json(200, sample_data.PEERS)


def peer(h):
    h.require_session()
    peer_id = h.route_path[len("/v1/peers/") :]
    for candidate in sample_data.PEERS:
        if candidate["id"] == peer_id:
            h.reply_json(200, candidate)
            return
    raise BadRequest(404, "no such peer")


def events(h):
    count = h.query_int("count", 5, 0, 10_000)
    interval_ms = h.query_int("interval_ms", 1000, 10, 60_000)
    chunk = start_event_stream(h)

    try:
        for seq in range(1, count + 1):
            if seq > 1 and h.server.stopping.wait(interval_ms / 1000):
                break
            data = json_bytes({"seq": seq, "time": now_rfc3339()})
            chunk(b"%sid: %d\ndata: %s\n\n" % (b"retry: 3000\n" if seq == 1 else b"", seq, data))
        h.wfile.write(b"0\r\n\r\n")
        h.wfile.flush()
    except OSError:
        h.close_connection = True  # the client went away mid-stream


def slow(h):
    ms = h.query_int("ms", 0, 0, 120_000)
    h.server.stopping.wait(ms / 1000)
    h.reply_json(200, {"slept_ms": ms})


def echo(h):
    h.reply_json(
        200,
        {
            "method": h.command,
            "path": h.route_path,
            "query": h.query,
            "http_version": h.request_version,
            "headers": [[k, v] for k, v in h.headers.items()],
            "body": h.body.decode("utf-8", errors="replace"),
            "body_length": len(h.body),
        },
    )


def status(h):
    text = h.route_path[len("/v1/status/") :]
    if not is_decimal(text) or not 200 <= int(text) <= 599:
        raise BadRequest(400, "status must be an integer from 200 to 599")
    code = int(text)
    h.reply_json(code, {"status": code})


def websocket(h):
    try:
        accept = websocket_echo.accept_key(h.headers)
    except websocket_echo.HandshakeError as error:
        extra = [("Sec-WebSocket-Version", "13")] if error.status == 426 else []
        h.reply_json(error.status, {"error": str(error)}, extra)
        return
    h.send_response(101)
    h.send_header("Upgrade", "websocket")
    h.send_header("Connection", "Upgrade")
    h.send_header("Sec-WebSocket-Accept", accept)
    h.end_headers()
    h.wfile.flush()
    h.close_connection = True  # after the echo the connection is done with HTTP
    websocket_echo.echo(h.rfile, h.wfile)
    linger_close(h.connection)


def linger_close(sock):
    """Sends FIN and reads until the peer closes too, so unread input cannot turn the close into a reset
    that would destroy the last frame in flight."""
    try:
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(2)
        while sock.recv(65536):
            pass
    except OSError:
        pass


ROUTES = {
    "/v1/auth/login": {"POST": login},
    "/v1/auth/session": {"GET": auth_session},
    "/v1/auth/logout": {"POST": logout},
    "/v1/waf/rules": {"GET": waf_rules, "POST": waf_rule_create},
    "/v1/waf/activity": {"GET": waf_activity},
    "/v1/events/live": {"GET": live_events},
    "/v1/install/sessions": {"POST": install_session_create},
    "/v1/waf/blocks/ingest": {"POST": partial(ingest, "blocks.jsonl")},
    "/v1/waf/pressure/events/ingest": {"POST": partial(ingest, "pressure.jsonl")},
    "/v1/peers": {"GET": peers},
    "/v1/events": {"GET": events},
    "/v1/slow": {"GET": slow},
    "/v1/echo": {"*": echo},
    "/v1/ws": {"GET": websocket},
    **{f"/v1/install/{step}": {"POST": partial(install_step, step)} for step in INSTALL_STEPS},
    "/v1/relay/enroll-exchange": {"POST": relay_enroll_exchange},
    "/v1/relay/cert-renew": {"POST": relay_cert_renew},
}

PREFIX_ROUTES = [
    ("/v1/peers/", {"GET": peer}),
    ("/v1/waf/rules/", {"PUT": waf_rule_item, "DELETE": waf_rule_item}),
    ("/v1/install/sessions/", {"GET": install_session_item, "POST": install_session_item}),
    ("/v1/status/", {"*": status}),
]


# -- server ------------------------------------------------------------------


class CoordinatorServer(ThreadingHTTPServer):
    daemon_threads = True  # open streams and WebSockets must not hold up shutdown
    allow_reuse_address = True

    def __init__(self, address, settings):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.settings = settings
        self.quiet = settings.quiet
        self.sessions = Sessions(settings.csrf_token)
        self.recorder = Recorder(settings.record_dir)
        self.relays = Relays()
        self.stopping = threading.Event()
        self.events = console_state.EventBus()
        self.install_sessions = console_state.InstallSessions(self.events, self.public_url)
        self.rules = console_state.RuleStore(sample_data.WAF_RULES, self.events)
        self.waf_activity = console_state.WafActivity(self.events)
        self.routes = ROUTES
        self.prefix_routes = PREFIX_ROUTES
        super().__init__(address, Handler)

    def public_url(self):
        """The coordinator URL installers are told to use: --public-url, else the address it listens on."""
        if self.settings.public_url:
            return self.settings.public_url.rstrip("/")
        host, port = self.server_address[:2]
        return f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"


def parse_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep or not is_decimal(port) or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    return host or "127.0.0.1", int(port)


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def parse_args(argv):
    env = os.environ.get
    p = argparse.ArgumentParser(description="Development stand-in for the Brivel Mesh coordinator.")
    p.add_argument("--listen", type=parse_listen, default=("127.0.0.1", 0), help="HOST:PORT (port 0 picks a free one)")
    p.add_argument("--api-token", default=env("BRIVEL_DEV_API_TOKEN", ""), help="bearer token required on the WAF endpoints (env BRIVEL_DEV_API_TOKEN)")
    p.add_argument("--password", default=env("BRIVEL_DEV_PASSWORD"), help=f"password of {DEV_EMAIL} (env BRIVEL_DEV_PASSWORD; default {DEFAULT_PASSWORD!r}, loopback only)")
    p.add_argument("--csrf-token", default=None, help="use this CSRF token for every session instead of a random one")
    p.add_argument("--record-dir", default=None, help="append received reports and requests to JSON-lines files here")
    p.add_argument("--rules-file", default=None, help="serve this file verbatim as GET /v1/waf/rules (read on every request)")
    p.add_argument("--session-status", type=int, default=0, help="answer GET /v1/auth/session with this status")
    p.add_argument("--session-body-file", default=None, help="answer GET /v1/auth/session with status 200 and this file's bytes")
    p.add_argument("--session-delay-ms", type=int, default=0, help="delay GET /v1/auth/session answers by this much")
    p.add_argument("--relay-exchange-status", type=int, default=201, help="status of a relay enrollment exchange: 200 or 201, or an error status to refuse it (default 201)")
    p.add_argument("--relay-certs", choices=("inline", "renew"), default="inline", help="send certificates with the exchange answer (inline) or only through the renewal call (renew)")
    p.add_argument("--relay-cert-renew-status", type=int, default=200, help="answer certificate renewals with this error status instead of 200")
    p.add_argument("--public-url", default=env("BRIVEL_DEV_PUBLIC_URL"), help="coordinator URL written into install commands (env BRIVEL_DEV_PUBLIC_URL; default the listening address)")
    p.add_argument("--ready-file", default=None, help="write the bound port here once listening")
    p.add_argument("--quiet", action="store_true", help="no access log on standard error")
    args = p.parse_args(argv)
    if args.session_status and not 200 <= args.session_status <= 599:
        p.error("--session-status must be from 200 to 599")
    # Success is 200 or 201; anything else given here is a refusal with that status.
    if args.relay_exchange_status not in (200, 201) and not 300 <= args.relay_exchange_status <= 599:
        p.error("--relay-exchange-status must be 200, 201 or from 300 to 599")
    if args.relay_cert_renew_status != 200 and not 300 <= args.relay_cert_renew_status <= 599:
        p.error("--relay-cert-renew-status must be 200 or from 300 to 599")
    if args.session_delay_ms < 0:
        p.error("--session-delay-ms must not be negative")
    if args.password is None:
        # The well-known default password is for local development only.
        if not is_loopback(args.listen[0]):
            p.error("--password (or BRIVEL_DEV_PASSWORD) is required when listening on a non-loopback address")
        args.password = DEFAULT_PASSWORD
    return args


def write_ready_file(path, port):
    temporary = f"{path}.tmp{os.getpid()}"
    with open(temporary, "w") as f:
        f.write(f"{port}\n")
    os.replace(temporary, path)  # readers never see a half-written file


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        server = CoordinatorServer(args.listen, args)
    except OSError as error:
        print(f"dev-coordinator: cannot listen on {args.listen[0]}:{args.listen[1]}: {error.strerror}", file=sys.stderr)
        return 1

    def stop(signum, frame):
        server.stopping.set()
        # shutdown() waits for serve_forever() to return, so it must not run on the thread that serves.
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    port = server.server_address[1]
    if args.ready_file:
        write_ready_file(args.ready_file, port)
    print(f"dev-coordinator: listening on {args.listen[0]}:{port}", file=sys.stderr, flush=True)
    try:
        server.serve_forever(poll_interval=0.05)
    finally:
        server.server_close()
        if args.ready_file:
            try:
                os.remove(args.ready_file)
            except OSError:
                pass
    print("dev-coordinator: stopped", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
