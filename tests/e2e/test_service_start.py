"""Start-up, configuration failures, TLS/HTTP/2 and graceful shutdown of brivel-dashboard."""
import json
import shutil
import signal
import socket
import subprocess
import time

import pytest

from support import DASHBOARD, clean_env, make_cert
from support import h2_frame as frame

COORD = "https://coordinator.example"


def run_once(args, **env):
    proc = subprocess.run([str(DASHBOARD), *args], capture_output=True, env=clean_env(**env), timeout=20)
    records = [json.loads(line) for line in proc.stdout.decode().splitlines() if line.strip()]
    # The metrics service announces itself at start; the tests look at what follows.
    return proc, [r for r in records if r["msg"] != "observability_initialized"]


def start_up_records(records):
    """The start-up sequence's own records. The first rule synchronisation runs beside it on its
    own thread: its failure (the test coordinator's name does not resolve) may be logged at any
    point of the sequence and is not part of its order."""
    return [r for r in records if r["msg"] != "waf_remote_sync_failed"]


def test_tls_required_without_certificate_or_insecure_http():
    proc, records = run_once(["--coordinator-url", COORD])
    assert proc.returncode == 1
    # The firewall is announced before the server is asked to run; the server then refuses.
    records = start_up_records(records)
    assert [r["msg"] for r in records] == ["waf_enabled", "tls_required"]
    waf = records[0]
    assert waf["level"] == "info" and {k: waf[k] for k in
                                        ("status", "surface", "logging", "rule_sync", "sync_interval")} == {
        "status": "active", "surface": "dashboard_loopback", "logging": "coordinator_ingest",
        "rule_sync": "coordinator_poll", "sync_interval": "30s"}
    rec = records[1]
    assert rec["level"] == "fatal" and rec["msg"] == "tls_required" and rec["error"] == "tls is required"
    assert list(rec) == sorted(rec)
    assert set(rec) == {"error", "level", "msg", "node_id", "peer_id", "request_id", "service", "ts"}
    assert rec["service"] == "dashboard"


@pytest.mark.parametrize("args,env,error", [
    (["--coordinator-url", "http://coord.example"], {}, "coordinator url must use https"),
    ([], {}, "configuration validation failed:\n  - dashboard requires coordinator URL "
             "(set via --coordinator-url or BRIVEL_DASHBOARD_COORDINATOR_URL)"),
    (["--coordinator-url", COORD, "--listen", "0.0.0.0:8090"], {},
     "configuration validation failed:\n  - dashboard must bind to a loopback address; publish it through brivel-ingress"),
    (["--coordinator-url", COORD], {"BRIVEL_DASHBOARD_MTU": "abc"},
     'parse mtu: strconv.Atoi: parsing "abc": invalid syntax'),
    (["--coordinator-url", COORD, "--listen="], {}, "listen address is empty"),
])
def test_config_errors_are_fatal(args, env, error):
    proc, records = run_once(args, **env)
    assert proc.returncode == 1
    assert [r["msg"] for r in records] == ["config_error"]
    assert records[0]["error"] == error


def test_help_prints_usage_and_exits_1():
    proc, records = run_once(["-h"])
    assert proc.returncode == 1
    err = proc.stderr.decode()
    assert err.startswith("Usage of dashboard:\n")
    assert "  -coordinator-url string" in err
    assert records[0]["msg"] == "config_error"
    assert records[0]["error"] == "parse flags: flag: help requested"


def test_secrets_never_shown_in_usage():
    proc, _ = run_once(["-h"], BRIVEL_DASHBOARD_API_TOKEN="s3cr3t-token",
                       BRIVEL_DASHBOARD_DB_URL="postgres://u:dbpass@127.0.0.1/x")
    err = proc.stderr.decode()
    assert "s3cr3t-token" not in err and "dbpass" not in err


def test_insecure_http_serves_and_logs_requests(start_dashboard):
    with start_dashboard("http://127.0.0.1:9") as svc:
        port = svc.port
        rec = svc.wait_for("http_listening")
        assert rec["addr"] == f"127.0.0.1:{port}"
        out = subprocess.run(["curl", "-s", "-i", f"http://127.0.0.1:{port}/nothing-here"], capture_output=True,
                             timeout=10).stdout.decode()
        assert out.startswith("HTTP/1.1 ")
        assert "X-Request-Id: " in out and "X-Frame-Options: DENY" in out
        req = svc.wait_for("http_request")
        assert req["path"] == "/nothing-here" and req["method"] == "GET" and len(req["request_id"]) == 32
    assert svc.proc.returncode == 0


def test_bind_failure_is_server_error():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        proc, records = run_once(["--coordinator-url", COORD, "--insecure-http", "--listen", f"127.0.0.1:{port}"])
    assert proc.returncode == 1
    records = start_up_records(records)
    assert [r["msg"] for r in records] == ["waf_enabled", "http_listening", "server_error"]
    assert records[2]["error"] == f"listen tcp 127.0.0.1:{port}: bind: address already in use"


@pytest.fixture
def tls_service(tmp_path, start_dashboard):
    cert, key = make_cert(tmp_path)
    svc = start_dashboard(COORD, "--tls-cert", cert, "--tls-key", key, insecure_http=False)
    rec = svc.wait_for("https_listening")
    assert rec["mtls"] is False
    return svc, svc.port, cert


def curl(*args):
    return subprocess.run(["curl", "-s", "-S", "--max-time", "10", *args], capture_output=True, timeout=20)


def test_tls_versions_and_http2(tls_service):
    svc, port, cert = tls_service
    url = f"https://127.0.0.1:{port}/healthz"
    old = curl("--cacert", cert, "--tlsv1.2", "--tls-max", "1.2", "-o", "/dev/null", url)
    assert old.returncode != 0
    h1 = curl("--cacert", cert, "--http1.1", "-i", url)
    assert h1.returncode == 0, h1.stderr
    assert h1.stdout.decode().startswith("HTTP/1.1 200")
    assert "Strict-Transport-Security: max-age=63072000; includeSubDomains" in h1.stdout.decode()
    h2 = curl("--cacert", cert, "--http2", "-o", "/dev/null", "-w", "%{http_version} %{http_code}", url)
    assert h2.stdout.decode() == "2 200"


@pytest.mark.skipif(shutil.which("nghttp") is None, reason="nghttp not installed")
def test_nghttp_client(tls_service):
    svc, port, _ = tls_service
    out = subprocess.run(["nghttp", "-v", "-n", f"https://127.0.0.1:{port}/healthz", f"https://127.0.0.1:{port}/readyz"],
                         capture_output=True, timeout=20)
    text = out.stdout.decode()
    assert out.returncode == 0, out.stderr
    assert text.count(":status: 200") == 2


def test_sigterm_drains_in_flight_request_and_ignores_second_signal(start_dashboard):
    with start_dashboard(COORD) as svc:
        port = svc.port
        # A slow upload keeps its request active for a few seconds.
        upload = subprocess.Popen(
            ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--limit-rate", "2k", "-H", "Expect:",
             "--data-binary", "@-", f"http://127.0.0.1:{port}/upload"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        upload.stdin.write(b"x" * 6000)
        upload.stdin.close()
        time.sleep(1.0)
        svc.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        svc.proc.send_signal(signal.SIGTERM)
        assert upload.stdout.read().decode() == "200"
        assert upload.wait(timeout=20) == 0
        assert svc.wait_exit() == 0
    events = svc.events()
    assert "graceful_shutdown_complete" in events
    assert events.index("http_request") < events.index("graceful_shutdown_complete")


def h2_connection(port):
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    conn = ctx.wrap_socket(raw, server_hostname="localhost")
    assert conn.selected_alpn_protocol() == "h2"
    conn.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b""))
    return conn


def read_frames(conn, limit=2.0):
    data = b""
    conn.settimeout(limit)
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, OSError):
        pass
    kinds = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        kinds.append(data[3])
        data = data[9 + length:]
    return kinds


def test_malformed_http2_and_reset_floods_leave_the_server_serving(tls_service):
    svc, port, cert = tls_service
    # DATA on stream 0 is a connection error: the server answers with GOAWAY and closes.
    bad = h2_connection(port)
    bad.sendall(frame(0, 0, 0, b"junk"))
    assert 7 in read_frames(bad)
    bad.close()
    # A client that resets every stream it opens.
    flood = h2_connection(port)
    block = bytes([0x82, 0x87, 0x84, 0x41, 9]) + b"127.0.0.1"
    for i in range(500):
        stream = 2 * i + 1
        flood.sendall(frame(1, 0x5, stream, block) + frame(3, 0, stream, (8).to_bytes(4, "big")))
    read_frames(flood, 1.0)
    flood.close()
    ok = curl("--cacert", cert, "--http2", "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
              f"https://127.0.0.1:{port}/healthz")
    assert ok.stdout.decode() == "2 200"
    assert svc.proc.poll() is None
