"""The Grafana dashboard of deploy/grafana/ against a real Prometheus (Debian's) that scrapes a running
service with its bearer token: after a short load, every query of every panel returns series.

The service runs under the process restrictions of its systemd unit (unit_restrictions.py: the
system call filter, W^X memory, the socket families), and must start, serve, store its metrics in
PostgreSQL and drain on SIGTERM under them."""
import importlib.util
import json
import os
import re
import shutil
import subprocess
import time
import urllib.parse
import urllib.request
import uuid
from pathlib import Path

import pytest

from support import free_port, wait_until

ROOT = Path(__file__).resolve().parents[2]
GRAFANA_DASHBOARD = ROOT / "deploy" / "grafana" / "brivel-dashboard.json"
UNIT = ROOT / "deploy" / "systemd" / "brivel-dashboard.service"
RESTRICTIONS = Path(__file__).resolve().parent / "unit_restrictions.py"
PG_TEST_CLUSTER = ROOT / "scripts" / "pg-test-cluster"
TOKEN = "prometheus-scrape-token-5f0c2a9e"
BROWSER_UA = "Mozilla/5.0 (X11; Linux x86_64; E2E) Gecko/20100101 Firefox/121.0"
JOB = "brivel-dashboard"
# What Grafana puts in for its own variables and the dashboard's template variables.
GRAFANA_VARIABLES = {"$__rate_interval": "1m", "$job": JOB, "$instance": ".*"}
CHALLENGE_RULE = {"id": "ops.challenge.marker", "name": "Challenge marker", "description": "asks for a browser",
                  "pattern": "(?:^|&)verify=me", "category": "custom", "severity": 5, "action": "challenge",
                  "priority": 10, "mode": "enforce", "fields": ["query"], "enabled": True}


# -- PostgreSQL --------------------------------------------------------------------------------


def psql(dsn, sql):
    return subprocess.run(["psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", dsn, "-c", sql],
                          capture_output=True, text=True, timeout=60, check=True).stdout.strip()


@pytest.fixture
def database(tmp_path):
    """The connection string of a fresh database on the server of BRIVEL_TEST_PG_DSN (scripts/test
    starts one), or on a throw-away server of its own when that is not set."""
    base = os.environ.get("BRIVEL_TEST_PG_DSN", "")
    cluster = None
    if not base:
        if shutil.which("psql") is None or not Path("/usr/lib/postgresql").exists():
            pytest.skip("no PostgreSQL server: BRIVEL_TEST_PG_DSN is not set and PostgreSQL is not installed")
        cluster = Path(f"/tmp/brivel-pg-{uuid.uuid4().hex[:12]}")
        base = subprocess.run([str(PG_TEST_CLUSTER), "start", str(cluster), str(free_port())], capture_output=True,
                              text=True, timeout=120, check=True).stdout.strip()
    name = f"brivel_grafana_{os.getpid()}_{uuid.uuid4().hex[:8]}"
    psql(base, f"CREATE DATABASE {name}")
    try:
        yield re.sub(r"\bdbname=\S+", "", base).strip() + f" dbname={name}"
    finally:
        psql(base, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
        if cluster:
            subprocess.run([str(PG_TEST_CLUSTER), "stop", str(cluster)], capture_output=True, timeout=120)


# -- Prometheus --------------------------------------------------------------------------------


class Prometheus:
    def __init__(self, workdir, target):
        if shutil.which("prometheus") is None:
            pytest.skip("prometheus is missing; scripts/setup installs it")
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        config = workdir / "prometheus.yml"
        # JSON is YAML.
        config.write_text(json.dumps({
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
            "scrape_configs": [{"job_name": JOB, "authorization": {"type": "Bearer", "credentials": TOKEN},
                                "static_configs": [{"targets": [target]}]}],
        }))
        self.log = workdir / "prometheus.log"
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={workdir / 'tsdb'}",
                 f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=workdir)
        if not wait_until(self._ready, 30, 0.2):
            self.stop()
            raise AssertionError(f"prometheus did not become ready:\n{self.log.read_text()}")

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"prometheus exited:\n{self.log.read_text()}")
        try:
            with urllib.request.urlopen(self.base + "/-/ready", timeout=2) as resp:
                return resp.status == 200
        except OSError:
            return False

    def query(self, expr):
        url = self.base + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(url, timeout=10) as resp:
            answer = json.load(resp)
        assert answer["status"] == "success", answer
        return answer["data"]["result"]

    def label_values(self, label, match):
        url = self.base + f"/api/v1/label/{label}/values?" + urllib.parse.urlencode({"match[]": match})
        with urllib.request.urlopen(url, timeout=10) as resp:
            return json.load(resp)["data"]

    def value(self, expr):
        result = self.query(expr)
        return float(result[0]["value"][1]) if result else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# -- the dashboard's queries -------------------------------------------------------------------


def panel_queries(dashboard):
    """(panel title, target refId, expression) of every query of every panel, rows included."""
    out = []

    def walk(panels):
        for panel in panels:
            for target in panel.get("targets", []):
                out.append((panel["title"], target["refId"], target["expr"]))
            walk(panel.get("panels", []))

    walk(dashboard["panels"])
    return out


def with_grafana_variables(expr):
    for name in sorted(GRAFANA_VARIABLES, key=len, reverse=True):
        expr = expr.replace(name, GRAFANA_VARIABLES[name])
    left = re.findall(r"\$(?:__)?[a-z_]+|\$\{[a-z_]+\}", expr)
    assert not left, f"{expr}: no value for {left}"
    return expr


def request(url, headers=None):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=10) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as err:
        return err.code, err.read()


@pytest.fixture
def restrictions():
    """The launcher that applies the unit's process restrictions, once what it needs is there."""
    if importlib.util.find_spec("seccomp") is None or shutil.which("systemd-analyze") is None:
        pytest.skip("python3-seccomp or systemd-analyze is missing; scripts/setup installs them")
    return [RESTRICTIONS, UNIT]


def test_every_dashboard_query_returns_series_from_a_scraped_service(
        tmp_path, database, restrictions, start_dev_coordinator, start_dashboard):
    dashboard = json.loads(GRAFANA_DASHBOARD.read_text())
    queries = panel_queries(dashboard)
    assert len(queries) >= 10

    rules = tmp_path / "rules.json"
    rules.write_text(json.dumps([CHALLENGE_RULE]))
    coordinator = start_dev_coordinator("--quiet", "--rules-file", str(rules))
    svc = start_dashboard(coordinator.url, "--api-token", TOKEN, "--db-url", database,
                          launcher=restrictions, skip=('"http_request"',))
    svc.wait_for("waf_remote_rules_synced")
    assert svc.wait_for("postgres_storage_started")
    started = time.monotonic()
    # /metrics answers Prometheus' token only.
    assert request(svc.base + "/metrics")[0] == 401
    prometheus = Prometheus(tmp_path, f"127.0.0.1:{svc.port}")
    try:
        # A short load: pages, probes, a missing path, calls forwarded to the coordinator, attacks
        # the firewall blocks and a page it answers with a browser challenge.
        answers = {}
        for i in range(300):
            path = ["/", "/healthz", "/readyz", "/info", "/no-such-page", "/v1/peers", "/install/agent.sh",
                    f"/?q={i}%27%20union%20select%20password%20from%20users--"][i % 8]
            status, _ = request(svc.base + path)
            answers.setdefault(path if "union" not in path else "attack", set()).add(status)
        status, body = request(svc.base + "/peers?verify=me", {"User-Agent": BROWSER_UA,
                                                               "Accept": "text/html"})
        assert status == 403 and b"challenge-form" in body
        assert answers["attack"] == {403} and answers["/healthz"] == {200}, answers
        assert answers["/v1/peers"] <= {200, 401}, answers

        # The first flush comes 10 seconds after the start; a couple of scrapes after it, the flush
        # panels have something to show.
        def flushed_and_scraped():
            count = prometheus.value(f'observability_flush_duration_seconds_count{{job="{JOB}"}}')
            return count is not None and count >= 1
        assert wait_until(flushed_and_scraped, 30, 0.5), prometheus.query("up")
        time.sleep(2)
        assert prometheus.value(f'up{{job="{JOB}"}}') == 1.0

        counts = []
        for title, ref, expr in queries:
            result = prometheus.query(with_grafana_variables(expr))
            counts.append((title, ref, len(result)))
        print("\nseries per dashboard query:")
        for (title, ref, count), (_, _, expr) in zip(counts, queries):
            print(f"  {count:3d}  {title} [{ref}]: {expr}")
        assert all(count >= 1 for _, _, count in counts), [c for c in counts if c[2] < 1]

        # The template variables' choices: label_values(SELECTOR, LABEL) as Grafana asks Prometheus.
        for variable in dashboard["templating"]["list"]:
            if variable["type"] == "query":
                selector, label = re.fullmatch(r"label_values\((.+), (\w+)\)", variable["query"]["query"]).groups()
                values = prometheus.label_values(label, with_grafana_variables(selector))
                print(f"  variable {variable['name']}: {values}")
                assert values and (label != "job" or values == [JOB]), (variable["name"], values)
    finally:
        prometheus.stop()

    # The service drains and stores its metrics a last time on SIGTERM, under the unit's restrictions.
    svc.proc.terminate()
    assert svc.wait_exit(45) == 0
    assert {"graceful_shutdown_complete", "observability_stopped"} <= set(svc.events())
    assert int(psql(database, "SELECT count(*) FROM metrics WHERE name = 'brivel_http_requests_total'")) > 0
    print(f"load, scrapes and queries took {time.monotonic() - started:.1f} s")


def test_the_unit_restrictions_refuse_what_the_unit_forbids(restrictions):
    """The launcher the test above runs the service with does restrict: W^X memory, a packet
    socket and a system call of a group the unit takes out are refused."""
    probe = ("import errno, mmap, os, socket\n"
             "def refused(call):\n"
             "    try:\n"
             "        call()\n"
             "    except OSError as e:\n"
             "        return errno.errorcode[e.errno]\n"
             "    return 'allowed'\n"
             "print(refused(lambda: mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)),\n"
             "      refused(lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW)),\n"
             "      refused(lambda: os.sched_setaffinity(0, os.sched_getaffinity(0))),\n"
             "      refused(lambda: socket.socket(socket.AF_INET6).close()), oct(os.umask(0)))\n")
    done = subprocess.run([*map(str, restrictions), "/usr/bin/python3", "-c", probe], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["EPERM", "EAFNOSUPPORT", "EPERM", "allowed", "0o77"], done.stdout
