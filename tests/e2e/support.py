"""Helpers for driving the built executables as operators and browsers do."""
import base64
import json
import os
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("BRIVEL_BUILD_DIR", ROOT / "build"))
DASHBOARD = BUILD / "bin" / "brivel-dashboard"


# Ports handed out by free_port come from below the kernel's ephemeral range, where neither a
# bind to port 0 nor an outgoing connection ever lands, and each pytest-xdist worker has a block
# of its own: a port one test picked cannot be taken by another worker's test or by a client
# socket before the process it was picked for binds it.
_PORT_FLOOR = 20000
_PORT_BLOCK = 500
_port_lock = threading.Lock()
_port_next = None


def _ephemeral_floor():
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _worker_index():
    """0 for the controller or a run without pytest-xdist, 1 + N for worker gwN."""
    name = os.environ.get("PYTEST_XDIST_WORKER", "")
    return int(name[2:]) + 1 if name.startswith("gw") and name[2:].isdigit() else 0


def _port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port():
    """A loopback TCP port that nothing is bound to now."""
    global _port_next
    start = _PORT_FLOOR + _worker_index() * _PORT_BLOCK
    if start + _PORT_BLOCK <= _ephemeral_floor():
        with _port_lock:
            if _port_next is None:
                # Another run on the same machine starts elsewhere in the block.
                _port_next = random.randrange(_PORT_BLOCK)
            for _ in range(_PORT_BLOCK):
                port = start + _port_next
                _port_next = (_port_next + 1) % _PORT_BLOCK
                if _port_is_free(port):
                    return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class closed_port:
    """`with closed_port() as port:` a loopback port that refuses connections for as long as the
    block runs: a socket bound to it without listening holds it, so no other process can take it
    and start answering."""

    def __enter__(self):
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        return self._sock.getsockname()[1]

    def __exit__(self, *exc):
        self._sock.close()


def listening_socket(backlog=8):
    """A hand-made coordinator's listening socket on a port of its own, and its URL."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(backlog)
    return sock, f"http://127.0.0.1:{sock.getsockname()[1]}"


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

    def __init__(self, args, env=None, binary=DASHBOARD, skip=(), launcher=()):
        # Lines holding any of the `skip` texts are dropped unread (a flood's request records).
        # `launcher` (a program and its arguments) runs the binary, e.g. under restrictions.
        self.skip = tuple(t.encode() for t in skip)
        self.records = []
        self.raw_lines = []
        self._cv = threading.Condition()
        self.proc = subprocess.Popen(
            [*map(str, launcher), str(binary), *args],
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
        if getattr(self, "owned_dir", None):
            shutil.rmtree(self.owned_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def wait_until(probe, timeout=10.0, interval=0.05):
    """Calls `probe` until it returns something true or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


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


def websocket_key():
    """A random Sec-WebSocket-Key that does not start with '+'. The firewall matches header values
    after URL decoding, which reads a leading '+' as a space; its malformed-upgrade rule then
    counts 23 key characters and refuses the upgrade. That refusal of 1 key in 64 is a known fault,
    kept out of these tests so that they test the echo."""
    while True:
        key = base64.b64encode(os.urandom(16)).decode()
        if not key.startswith("+"):
            return key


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


def h2_frame(kind, flags, stream, payload):
    """One HTTP/2 frame: 24-bit length, type, flags, 31-bit stream id, payload."""
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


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


# -- the dashboard as the tests run it ---------------------------------------------------------


def dashboard_args(coordinator_url, port, *extra, insecure_http=True):
    """The dashboard's command line as the tests start it: loopback only, and plain HTTP allowed
    unless `insecure_http` is false (then `extra` must name a certificate)."""
    return ["--coordinator-url", coordinator_url, *(["--insecure-http"] if insecure_http else []),
            "--listen", f"127.0.0.1:{port}", *extra]


def dashboard_env(workdir, **extra):
    """clean_env(**extra) with the challenge secret's file, too, in `workdir`: should a test drop
    the secret itself, the service still writes nothing outside the test's directory."""
    return clean_env(**{"BRIVEL_WAF_CHALLENGE_SECRET_FILE": Path(workdir) / "challenge.secret", **extra})


def _listening_ports(pid):
    """The TCP ports process `pid` listens on (from its socket descriptors and /proc/net)."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return set()
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def launch_dashboard(coordinator_url, *extra, workdir=None, env=None, insecure_http=True, skip=(), timeout=10.0,
                     attempts=5, launcher=()):
    """Starts brivel-dashboard in front of `coordinator_url` on a free loopback port with the
    standard command line (plus `extra` arguments) and environment (clean_env plus `env`, the
    challenge secret's file in `workdir`), and returns the Service once that process itself
    listens, with `port` and `base` (its URL) set. Use it in a `with` block or call stop().
    `launcher` (a program and its arguments) runs the service, which then execs into it.

    Should the port be taken between picking and binding (another process on the machine), the
    service reports the bind failure and exits; it is started again on another port."""
    tls = "--tls-cert" in extra
    announced = "https_listening" if tls else "http_listening"
    owned_dir = None
    if workdir is None:
        workdir = owned_dir = tempfile.mkdtemp(prefix="brivel-dashboard-")
    failures = []
    for _ in range(attempts):
        port = free_port()
        svc = Service(dashboard_args(coordinator_url, port, *extra, insecure_http=insecure_http),
                      env=dashboard_env(workdir, **(env or {})), skip=skip, launcher=launcher)
        try:
            svc.wait_for(announced, timeout)
            # The listening record comes before the bind: wait until this very process holds the
            # port (a connection could reach someone else's listener) or gives up on it.
            deadline = time.monotonic() + timeout
            while port not in _listening_ports(svc.proc.pid):
                if svc.proc.poll() is not None or time.monotonic() > deadline:
                    break
                time.sleep(0.02)
            else:
                svc.port = port
                svc.base = f"{'https' if tls else 'http'}://127.0.0.1:{port}"
                svc.owned_dir = owned_dir  # removed by stop()
                return svc
        except BaseException:
            svc.stop()
            if owned_dir:
                shutil.rmtree(owned_dir, ignore_errors=True)
            raise
        svc.stop()
        errors = [r.get("error", "") for r in svc.records if r.get("msg") == "server_error"]
        if not any("address already in use" in e for e in errors):
            if owned_dir:
                shutil.rmtree(owned_dir, ignore_errors=True)
            raise AssertionError(f"the dashboard did not come to listen on {port}: {svc.raw_lines}")
        failures.append(port)
    if owned_dir:
        shutil.rmtree(owned_dir, ignore_errors=True)
    raise AssertionError(f"the dashboard found every port it was given taken: {failures}")
