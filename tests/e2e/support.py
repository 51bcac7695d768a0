"""Helpers for driving the built executables as operators and browsers do."""
import json
import os
import socket
import subprocess
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("BRIVEL_BUILD_DIR", ROOT / "build"))
DASHBOARD = BUILD / "bin" / "brivel-dashboard"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The browser challenge keeps its signing secret in a file under /var/lib unless it is given
# one; tests always give it one, so that no test writes outside its temporary directory.
TEST_CHALLENGE_SECRET = "e2e-challenge-secret-0123456789abcdef0123"


def clean_env(**extra):
    """The process environment without any BRIVEL_ variables, plus the test challenge secret and `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRIVEL_")}
    env["BRIVEL_WAF_CHALLENGE_SECRET"] = TEST_CHALLENGE_SECRET
    env.update({k: str(v) for k, v in extra.items()})
    return env


class Service:
    """A running brivel-dashboard whose JSON log records are collected as they arrive."""

    def __init__(self, args, env=None, binary=DASHBOARD, skip=()):
        # Lines holding any of the `skip` texts are dropped unread (a flood's request records).
        self.skip = tuple(t.encode() for t in skip)
        self.records = []
        self.raw_lines = []
        self._cv = threading.Condition()
        self.proc = subprocess.Popen(
            [str(binary), *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env if env is not None else clean_env(),
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if self.skip and any(t in line for t in self.skip):
                continue
            text = line.decode("utf-8", "replace")
            with self._cv:
                self.raw_lines.append(text)
                try:
                    self.records.append(json.loads(text))
                except ValueError:
                    pass
                self._cv.notify_all()

    def wait_for(self, msg, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for rec in self.records:
                    if rec.get("msg") == msg:
                        return rec
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {msg!r} record; got {self.records}")
                self._cv.wait(left)

    def events(self):
        with self._cv:
            return [r.get("msg") for r in self.records]

    def wait_exit(self, timeout=40.0):
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=40)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=5)


def start_dashboard(coordinator_url, *args, env=None):
    """Starts brivel-dashboard over plain HTTP on a free loopback port, in front of `coordinator_url`,
    and waits until it listens; the Service gets `base` (its http://127.0.0.1:PORT)."""
    port = free_port()
    service = Service(["--coordinator-url", coordinator_url, "--insecure-http", "--listen", f"127.0.0.1:{port}", *args],
                      env=env if env is not None else clean_env())
    try:
        service.wait_for("http_listening")
        wait_listening(port)
    except BaseException:
        service.stop()
        raise
    service.base = f"http://127.0.0.1:{port}"
    return service


def wait_listening(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise AssertionError(f"nothing listens on {port}")


def make_cert(directory, name="server", ca=None):
    """A self-signed (or CA-signed) certificate for 127.0.0.1/localhost; returns (cert, key)."""
    directory = Path(directory)
    cert, key = directory / f"{name}.crt", directory / f"{name}.key"
    subj = f"/CN={name}"
    if ca is None:
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", cert, "-days", "2", "-subj", subj,
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
            check=True, capture_output=True)
    else:
        csr = directory / f"{name}.csr"
        subprocess.run(
            ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", csr, "-subj", subj], check=True, capture_output=True)
        subprocess.run(
            ["openssl", "x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
             "-out", cert, "-days", "2"], check=True, capture_output=True)
    return str(cert), str(key)


def read_head(sock):
    """Reads from `sock` until the end of a message head (or the peer closes); returns all that
    arrived, which may run past the head."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            break
        head += chunk
    return head


def websocket_echo(sock, head, payload):
    """Sends `payload` as one masked text frame on an upgraded connection whose answer head (and
    whatever followed it) is `head`; returns the first frame that comes back, unparsed."""
    mask = os.urandom(4)
    sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
    frame = head.split(b"\r\n\r\n", 1)[1]
    while len(frame) < 2 + len(payload):
        chunk = sock.recv(4096)
        if not chunk:
            break
        frame += chunk
    return frame


def answer_rule_sync(listener, timeout=10.0):
    """Takes the service's first rule synchronisation off a hand-made coordinator's listening
    socket (it arrives as soon as the service starts) and answers it with an empty rule list,
    so the coordinator's next accepted connection is the one the test is about."""
    listener.settimeout(timeout)
    try:
        conn, _ = listener.accept()
    finally:
        listener.settimeout(None)
    with conn:
        conn.settimeout(timeout)
        head = read_head(conn)
        assert head.startswith(b"GET /v1/waf/rules "), head[:200]
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                     b"Connection: close\r\n\r\n[]")
