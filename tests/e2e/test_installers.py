"""The agent and relay installer scripts, run for real as root inside throw-away root file systems of
the distributions they support (see installer_sandbox.py), against the development coordinator, a
local package repository and the running dashboard."""

import json
import os
import pty
import re
import subprocess
import threading
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from installer_sandbox import DISTRIBUTIONS
from support import closed_port

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = ROOT / "src" / "dashboard" / "scripts"
AGENT_SH = (SCRIPTS / "agent.sh").read_bytes()
RELAY_SH = (SCRIPTS / "relay-setup.sh").read_bytes()

AUTH_KEY = "bk_7Q2M9X4T1V8C3N6P"
NODE_ID = "node-4f2a91"
TOKEN = "enroll-token-1"
SESSION = "sess-7f3a"
REPORT = "/var/lib/brivel/agent/install_compatibility.json"
IDENTITY = "/etc/brivel/agent_identity.json"
REPORT_KEYS = ["contract_version", "checked_at", "status", "install_profile", "runtime_mode", "os_profile_id",
               "certification", "package_manager", "os_id", "os_id_like", "os_version_id", "os_pretty_name", "kernel",
               "architecture", "systemd", "systemd_version", "tun_available", "nftables_available", "nftables_usable",
               "router", "runtime_paths", "features", "warnings", "ineligible_reasons"]
ROCKY_OS_RELEASE = ('NAME="Rocky Linux"\nVERSION="9.4 (Blue Onyx)"\nID="rocky"\nID_LIKE="rhel centos fedora"\n'
                    'VERSION_ID="9.4"\nPRETTY_NAME="Rocky Linux 9.4 (Blue Onyx)"\n')
UNKNOWN_OS_RELEASE = 'NAME="Plain Linux"\nID=plainos\nVERSION_ID=3\nPRETTY_NAME="Plain Linux 3"\n'
UTMP_WARNING = "Remote SSH login accounting degraded: /run/utmp is not present on this OS"
IDENTITY_EXPLANATION = [
    f"error: existing agent identity found at {IDENTITY}",
    "This installer creates a fresh peer by default and will not reuse an existing node ID, Mesh IP, or MagicDNS name.",
    "For repair or reinstall of this same peer, rerun with --reuse-existing-identity.",
    "For deliberate fresh enrollment on this host, rerun with --force-reenroll to back up the existing identity first.",
]


# -- fixtures -------------------------------------------------------------------


class RepositoryHandler(SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        self.server.requests.append(self.path)


@pytest.fixture(scope="session")
def package_repo(tmp_path_factory):
    """A local package repository that serves a real, ASCII-armoured OpenPGP signing key."""
    base = tmp_path_factory.mktemp("repo")
    gnupg = base / "gnupg"
    gnupg.mkdir(mode=0o700)
    env = {**os.environ, "GNUPGHOME": str(gnupg)}
    gpg = partial(subprocess.run, env=env, check=True, capture_output=True)
    try:
        gpg(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
             "Brivel Test Repository <repo@brivel.test>", "ed25519", "sign", "never"])
        armoured = gpg(["gpg", "--batch", "--armor", "--export"]).stdout
        binary = gpg(["gpg", "--batch", "--export"]).stdout
    finally:
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env, capture_output=True)
    site = base / "site"
    (site / "keys").mkdir(parents=True)
    (site / "keys" / "brivel-archive-keyring.gpg").write_bytes(armoured)
    (site / "keys" / "RPM-GPG-KEY-brivel").write_bytes(armoured)
    server = ThreadingHTTPServer(("127.0.0.1", 0), partial(RepositoryHandler, directory=str(site)))
    server.requests = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    server.url = f"http://127.0.0.1:{server.server_address[1]}"
    server.armoured_key, server.binary_key = armoured, binary
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture
def dashboard(start_dashboard):
    def start(coordinator_url):
        return start_dashboard(coordinator_url, env={"BRIVEL_WAF_CHALLENGE_SECRET": "installer-test-secret-0123456789abcdef"})

    return start


@pytest.fixture
def terminal():
    """A pseudo-terminal (master, slave) that a sandbox run takes as its controlling terminal."""
    master, slave = pty.openpty()
    yield master, slave
    os.close(master)
    os.close(slave)


# -- helpers ----------------------------------------------------------------------


def agent_args(coordinator, repo, *extra, session=SESSION):
    args = ["--coordinator-url", coordinator.url, "--token", TOKEN, "--repo-url", repo.url]
    if session:
        args += ["--session-id", session]
    return [*args, *extra]


def run_agent(box, args, env=None, tty=None, script=AGENT_SH):
    """The agent installer piped into bash as an operator runs it: `... | sudo bash -s -- ARGS`."""
    return box.run(["bash", "-s", "--", *args], stdin=script, env=env, tty=tty)


def run_relay(box, args, env=None, tty=None, user=None):
    return box.run(["bash", "-s", "--", *args], stdin=RELAY_SH, env=env, tty=tty, user=user)


def lifecycle(coordinator):
    return [(r["endpoint"], r["body"]) for r in coordinator.records("install.jsonl")]


def ordered_keys(text):
    return [k for k, _ in json.loads(text, object_pairs_hook=lambda pairs: pairs)]


def features_by_id(report):
    return {f["id"]: (f["status"], f["reason"]) for f in report["features"]}


def assert_no_temporary_files(box):
    assert box.listdir("/tmp") == [], "temporary files left behind"


# -- the scripts themselves ---------------------------------------------------------------


def test_scripts_pass_shellcheck_without_blanket_disables():
    result = subprocess.run(["shellcheck", "--severity=style", str(SCRIPTS / "agent.sh"), str(SCRIPTS / "relay-setup.sh")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout
    for script in (AGENT_SH, RELAY_SH):
        text = script.decode()
        assert text.splitlines()[-1] == 'main "$@"'
        # Every local disable says why, and none covers the whole file.
        for line in text.splitlines():
            if "shellcheck disable" in line:
                assert line.startswith("# shellcheck disable=") and "  # " in line, line
        assert "shellcheck disable" not in "\n".join(text.splitlines()[:3])


def test_a_download_cut_short_executes_nothing(sandbox, start_dev_coordinator, package_repo):
    box = sandbox()
    coordinator = start_dev_coordinator()
    for script, args in [(AGENT_SH, agent_args(coordinator, package_repo, "--auth-key", AUTH_KEY)),
                         (RELAY_SH, relay_args(coordinator, "--public-addr", "203.0.113.7", "--auth-key", AUTH_KEY))]:
        for cut in (len(script) // 4, len(script) // 2, len(script) * 3 // 4, len(script) - 4):
            result = box.run(["bash", "-s", "--", *args], stdin=script[:cut])
            assert "Brivel" not in result.stdout + result.stderr, (cut, result.stderr)
    assert box.changes() == [] and box.calls() == []
    assert coordinator.raw_records("requests.jsonl") == []


# -- agent installer ---------------------------------------------------------------------


@pytest.mark.parametrize("shell, args, message", [
    ("bash", ["--token", TOKEN], "error: --coordinator-url is required"),
    ("bash", ["--coordinator-url", "http://127.0.0.1:9"], "error: --token is required"),
    ("bash", ["--coordinator-url", "http://127.0.0.1:9", "--token", TOKEN, "--identity", ""],
     "error: --identity cannot be empty"),
    ("bash", ["--coordinator-url", "http://127.0.0.1:9", "--token", TOKEN, "--compatibility-report", ""],
     "error: --compatibility-report cannot be empty"),
    ("bash", ["--coordinator-url", "http://127.0.0.1:9", "--token", TOKEN, "--reuse-existing-identity",
              "--force-reenroll"], "error: choose either --reuse-existing-identity or --force-reenroll, not both"),
    ("bash", ["--coordinator-url", "http://127.0.0.1:9", "--token", TOKEN, "--profile", "edge"],
     "error: unsupported profile 'edge' (expected: mesh, firewall, security, router)"),
    ("bash", ["--coordinator-url", "http://127.0.0.1:9", "--token", TOKEN, "--runtime", "container"],
     "error: unsupported runtime mode 'container' (expected: host)"),
    ("bash", ["--coordinator-url", "http://127.0.0.1:9", "--token", TOKEN, "--name", "a\nBRIVEL_AGENT_TOKEN=x"],
     "error: --name must not contain line breaks"),
    # Piped into sh, the script cannot hand itself to bash (sh has read ahead): it refuses at once.
    ("sh", ["--coordinator-url", "http://127.0.0.1:9", "--token", TOKEN], "error: bash is required to run this installer"),
])
def test_agent_refuses_bad_arguments_before_touching_the_host(sandbox, shell, args, message):
    box = sandbox()
    result = box.run([shell, "-s", "--", *args], stdin=AGENT_SH)
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == message
    assert box.changes() == [] and box.calls() == []


AGENT_INSTALLS = [
    pytest.param("debian-12", "apt-get", None, ["--profile", "security", "--exit-node", "--name", "edge node 1"],
                 id="debian-12-security"),
    pytest.param("ubuntu-22.04", "apt-get", None, [], id="ubuntu-22.04-mesh"),
    pytest.param("debian-12", "dnf", ROCKY_OS_RELEASE, [], id="rocky-9-on-debian-root"),
]


@pytest.mark.parametrize("distribution, package_manager, os_release, extra", AGENT_INSTALLS)
def test_agent_installs_and_enrolls(sandbox, start_dev_coordinator, package_repo, distribution, package_manager,
                                    os_release, extra):
    box = sandbox(distribution, package_manager=package_manager)
    if os_release:
        box.write("/etc/os-release", os_release)
    if distribution.startswith("ubuntu"):
        box.write("/run/utmp", b"")
    box.control("agent-enrolls", NODE_ID)
    coordinator = start_dev_coordinator()
    result = run_agent(box, agent_args(coordinator, package_repo, *extra), env={"BRIVEL_AGENT_AUTH_KEY": AUTH_KEY})
    assert result.returncode == 0, result.stderr
    firewall = "--profile" in extra
    name = "edge node 1" if "--name" in extra else "edge-host"

    # What the operator reads.
    assert "Waiting for agent enrollment..." in result.stdout
    assert "  Agent enrolled successfully!" in result.stdout
    assert f"  Node ID:     {NODE_ID}" in result.stdout and "  Mesh IP:     100.64.0.23" in result.stdout
    assert f"  Name:        {name}" in result.stdout
    update_hint = "dnf upgrade" if package_manager == "dnf" else "apt update && apt upgrade"
    assert f"  Updates:     {update_hint}" in result.stdout
    assert "warning:" not in result.stderr

    # The dashboard's dialog saw the whole session.
    assert lifecycle(coordinator) == [
        ("start", {"session_id": SESSION, "hostname": name, "created_via": "agent_sh"}),
        ("ready", {"session_id": SESSION}),
        ("complete", {"session_id": SESSION, "node_id": NODE_ID}),
    ]

    # Repository and packages.
    assert "/keys/" + ("RPM-GPG-KEY-brivel" if package_manager == "dnf" else "brivel-archive-keyring.gpg") \
        in package_repo.requests
    extras = " nftables fail2ban" if firewall else ""
    if package_manager == "apt-get":
        assert box.path("/usr/share/keyrings/brivel-archive-keyring.gpg").read_bytes() == package_repo.binary_key
        assert box.mode("/usr/share/keyrings/brivel-archive-keyring.gpg") == (0o644, 0, 0)
        assert box.read("/etc/apt/sources.list.d/brivel.list") == (
            f"deb [signed-by=/usr/share/keyrings/brivel-archive-keyring.gpg] {package_repo.url}/apt/stable ./\n")
        assert box.mode("/etc/apt/sources.list.d/brivel.list") == (0o644, 0, 0)
        assert box.calls("apt-get") == ["apt-get update",
                                        f"apt-get install -y curl ca-certificates gnupg jq brivel-agent{extras}"]
    else:
        assert box.path("/etc/pki/rpm-gpg/RPM-GPG-KEY-brivel").read_bytes() == package_repo.armoured_key
        assert box.mode("/etc/pki/rpm-gpg/RPM-GPG-KEY-brivel") == (0o644, 0, 0)
        assert box.read("/etc/yum.repos.d/brivel.repo") == (
            f"[brivel]\nname=Brivel\nbaseurl={package_repo.url}/dnf/stable/\nenabled=1\ngpgcheck=1\n"
            "gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-brivel\n")
        assert box.calls("dnf") == ["dnf install -y curl ca-certificates jq", "dnf makecache",
                                    "dnf install -y brivel-agent"]

    # The agent's environment: secrets, so root-only.
    assert box.mode("/etc/brivel/agent.env") == (0o600, 0, 0)
    assert box.read("/etc/brivel/agent.env").splitlines() == [
        "BRIVEL_AGENT_LISTEN=127.0.0.1:8081",
        f"BRIVEL_AGENT_COORDINATOR_URL={coordinator.url}",
        f"BRIVEL_AGENT_TOKEN={TOKEN}",
        f"BRIVEL_AGENT_NAME={name}",
        f"BRIVEL_AGENT_EXIT_NODE={'true' if '--exit-node' in extra else 'false'}",
        "BRIVEL_AGENT_RUNTIME_MODE=host",
        f"BRIVEL_AGENT_COMPATIBILITY_REPORT={REPORT}",
        f"BRIVEL_AGENT_IDENTITY={IDENTITY}",
        "BRIVEL_AGENT_STORE=/var/lib/brivel/agent",
        "BRIVEL_AGENT_INSECURE_HTTP=true",
        "BRIVEL_AGENT_TUN=brivel0",
        "BRIVEL_AGENT_QUIC_LISTEN=0.0.0.0:4242",
        "BRIVEL_AGENT_QUIC_PUBLIC_ADDR=",
        f"BRIVEL_AGENT_FIREWALL_MODE={'nftables' if firewall else 'off'}",
        f"BRIVEL_AGENT_AUTH_KEY={AUTH_KEY}",
    ]
    for path, mode in [("/etc/brivel", 0o700), ("/var/lib/brivel", 0o755), ("/var/lib/brivel/agent", 0o700),
                       ("/var/log/brivel", 0o755), ("/var/log/brivel/agent", 0o750), ("/run/fail2ban", 0o755)]:
        assert box.mode(path) == (mode, 0, 0), path

    # The compatibility report.
    assert box.mode(REPORT) == (0o600, 0, 0)
    text = box.read(REPORT)
    assert ordered_keys(text) == REPORT_KEYS
    report = json.loads(text)
    profile = DISTRIBUTIONS.get(distribution)
    expected_profile = ("rocky-9", "compatible") if os_release else (profile.os_profile_id, profile.certification)
    assert (report["os_profile_id"], report["certification"]) == expected_profile
    assert report["contract_version"] == "agent-install-compatibility.v1"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", report["checked_at"])
    assert report["package_manager"] == ("dnf" if package_manager == "dnf" else "apt")
    assert report["install_profile"] == ("security" if firewall else "mesh") and report["runtime_mode"] == "host"
    assert report["architecture"] == "amd64" and report["kernel"] == os.uname().release
    assert report["systemd"] is True and report["systemd_version"].startswith("systemd 252")
    assert report["tun_available"] is True and report["router"] is None
    assert (report["nftables_available"], report["nftables_usable"]) == (True, True)
    assert report["ineligible_reasons"] == []
    if distribution.startswith("ubuntu"):
        assert report["status"] == "supported" and report["warnings"] == []
        assert features_by_id(report)["remote_ssh"] == ("supported", "")
    else:
        assert report["status"] == "degraded" and report["warnings"] == [UTMP_WARNING]
        assert features_by_id(report)["remote_ssh"][0] == "degraded"
    assert features_by_id(report)["mesh_firewall"] == (("supported", "") if firewall else (
        "not_enabled", "Install profile does not enable the mesh firewall"))
    assert features_by_id(report)["router_integration"] == (
        "not_applicable", "Only --profile router enables router integration")
    utmp = next(p for p in report["runtime_paths"] if p["path"] == "/run/utmp")
    assert utmp == {"path": "/run/utmp", "required": False, "exists": distribution.startswith("ubuntu"),
                    "status": "present" if distribution.startswith("ubuntu") else "missing_optional",
                    "purpose": "Remote SSH login accounting"}

    # Services, firewall checks, and nothing left in /tmp.
    systemctl = box.calls("systemctl")
    enable = systemctl.index("systemctl enable brivel-agent")
    assert systemctl[enable + 1:] == ["systemctl restart brivel-agent", "systemctl is-active --quiet brivel-agent"]
    assert "systemctl daemon-reload" in systemctl and "systemctl reset-failed brivel-agent" in systemctl
    assert ("systemctl enable --now nftables" in systemctl) == firewall
    nft_tables = [line.rsplit("[", 1)[1] for line in box.calls("nft")]
    assert ("table inet brivel_preflight]" in nft_tables) == firewall
    assert "table inet brivel_compat_preflight]" in nft_tables
    assert box.calls("modprobe") == []
    assert_no_temporary_files(box)


ROUTER_HEALTHY = {"ok": True, "product": "brivel-router", "router_version": "0.2.3-rc1", "service": "active",
                  "mesh_integration_supported": True, "mesh_integration_version": "2", "supports_site_gateway": True,
                  "router_instance_id": "rt-81c2", "build_commit": "5d1e0aa"}
ROUTER_REASON_MISSING = ["--profile router requires Brivel Router 0.1.77 or newer on this host",
                         "brivel-routerctl mesh-preflight --json was not found"]


@pytest.mark.parametrize("router, reasons", [
    (None, ROUTER_REASON_MISSING),
    ({**ROUTER_HEALTHY, "router_version": "0.1.5"},
     ["Brivel Router 0.1.77 or newer is required for --profile router (found: 0.1.5)"]),
    ({**ROUTER_HEALTHY, "service": "inactive", "router_instance_id": ""},
     ["Brivel Router preflight did not confirm a healthy site-gateway capable router: product=brivel-router "
      "service=inactive mesh_supported=true supports_site_gateway=true router_instance_id=missing"]),
    ({**ROUTER_HEALTHY, "mesh_integration_version": None},
     ["Brivel Router preflight did not report mesh_integration_version"]),
], ids=["no-routerctl", "old-router", "unhealthy-router", "no-integration-version"])
def test_agent_router_profile_gate(sandbox, start_dev_coordinator, package_repo, router, reasons):
    box = sandbox()
    if router is not None:
        box.write("/usr/local/sbin/brivel-routerctl",
                  f"#!/bin/sh\n[ \"$*\" = 'mesh-preflight --json' ] || exit 2\ncat <<'EOF'\n{json.dumps(router, indent=2)}\nEOF\n",
                  0o755)
    coordinator = start_dev_coordinator()
    result = run_agent(box, agent_args(coordinator, package_repo, "--profile", "router"))
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "error: host is not compatible with Brivel Agent profile 'router':",
        *[f"error: - {reason}" for reason in reasons],
        f"error: compatibility report: {REPORT}",
    ]
    report = json.loads(box.read(REPORT))
    assert report["status"] == "ineligible" and report["ineligible_reasons"] == reasons
    assert features_by_id(report)["router_integration"] == ("blocked", "Brivel Router preflight did not pass")
    assert report["router"]["ok"] is (router is not None)
    # The gate stops the run before anything is installed or announced.
    assert lifecycle(coordinator) == [] and box.calls("apt-get") == [] and not box.exists("/etc/brivel/agent.env")
    assert_no_temporary_files(box)


def test_agent_router_profile_passes_with_a_healthy_router(sandbox, start_dev_coordinator, package_repo):
    box = sandbox()
    box.remove("/usr/bin/jq")  # the preflight answer and the identity are then read without jq
    box.write("/usr/sbin/routerctl", f"#!/bin/sh\necho '{json.dumps(ROUTER_HEALTHY)}'\n", 0o755)
    box.control("agent-enrolls", NODE_ID)
    coordinator = start_dev_coordinator()
    result = run_agent(box, agent_args(coordinator, package_repo, "--profile", "router", "--auth-key", AUTH_KEY))
    assert result.returncode == 0, result.stderr
    assert "Brivel Router preflight passed: version 0.2.3-rc1, instance rt-81c2." in result.stdout
    report = json.loads(box.read(REPORT))
    assert report["router"] == {"ok": True, "product": "brivel-router", "router_version": "0.2.3-rc1",
                                "router_instance_id": "rt-81c2", "service": "active", "mesh_integration_version": "2",
                                "supports_site_gateway": True, "build_commit": "5d1e0aa"}
    assert features_by_id(report)["router_integration"] == ("supported", "")
    assert box.read("/etc/brivel/agent.env").splitlines()[13] == "BRIVEL_AGENT_FIREWALL_MODE=off"
    assert f"  Node ID:     {NODE_ID}" in result.stdout and "  Mesh IP:     100.64.0.23" in result.stdout


def test_agent_gate_lists_every_base_reason(sandbox, start_dev_coordinator, package_repo):
    box = sandbox(package_manager=None, tun=False, systemd=False)
    box.write("/etc/os-release", UNKNOWN_OS_RELEASE)
    coordinator = start_dev_coordinator()
    result = run_agent(box, agent_args(coordinator, package_repo))
    assert result.returncode == 1
    reasons = ["no supported package manager found; apt, dnf, or yum is required",
               "systemd host runtime required",
               "/dev/net/tun is missing; install on a Linux host or privileged container with TUN and CAP_NET_ADMIN"]
    assert result.stderr.splitlines() == ["error: host is not compatible with Brivel Agent profile 'mesh':",
                                          *[f"error: - {r}" for r in reasons],
                                          f"error: compatibility report: {REPORT}"]
    assert box.calls("modprobe") == ["modprobe tun"]  # one attempt to load the module
    report = json.loads(box.read(REPORT))
    assert report["os_profile_id"] == "unknown-linux" and report["certification"] == "untested"
    assert report["os_pretty_name"] == "Plain Linux 3" and report["package_manager"] == "unknown"
    assert report["warnings"][0] == ("untested OS profile 'unknown-linux'; installer will use conservative "
                                     "compatibility checks")
    assert features_by_id(report)["mesh_tunnel"] == ("blocked", "/dev/net/tun is missing")
    assert features_by_id(report)["remote_ssh"] == ("blocked", "Linux systemd host runtime is required")
    assert lifecycle(coordinator) == []


def test_agent_firewall_profile_stops_when_nftables_is_unusable(sandbox, start_dev_coordinator, package_repo):
    box = sandbox()
    box.control("nft-unusable")
    coordinator = start_dev_coordinator()
    result = run_agent(box, agent_args(coordinator, package_repo, "--profile", "firewall"),
                       env={"BRIVEL_AGENT_AUTH_KEY": AUTH_KEY})
    assert result.returncode == 1
    reason = ("nftables is required for profile 'firewall', but nftables is missing or the kernel netlink "
              "interface is unavailable")
    assert f"error: - {reason}" in result.stderr.splitlines()
    report = json.loads(box.read(REPORT))
    assert report["nftables_usable"] is False and report["ineligible_reasons"] == [reason]
    assert features_by_id(report)["exposure_lockdown"] == (
        "blocked", "nftables firewall support is required for host exposure lockdown")
    # The run had started, so the exit hook tells the dashboard, once.
    assert [step for step, _ in lifecycle(coordinator)] == ["start", "failed"]
    assert lifecycle(coordinator)[1][1] == {"session_id": SESSION, "reason": "script_exit"}
    assert not box.exists("/etc/brivel/agent.env")


IDENTITY_TEXT = '{"id":"node-old-1","mesh_ip":"100.64.0.5"}\n'


@pytest.mark.parametrize("flag", [None, "--reuse-existing-identity", "--force-reenroll"])
def test_agent_with_an_existing_identity(sandbox, start_dev_coordinator, package_repo, flag):
    box = sandbox()
    box.mkdir("/etc/brivel", 0o700)
    box.write(IDENTITY, IDENTITY_TEXT, 0o600)
    box.control("agent-enrolls", NODE_ID)
    coordinator = start_dev_coordinator()
    # Without a session id: no lifecycle calls and no warnings about them.
    args = agent_args(coordinator, package_repo, *([flag] if flag else []), "--auth-key", AUTH_KEY, session=None)
    result = run_agent(box, args)
    assert "warning" not in result.stderr
    assert coordinator.records("install.jsonl") == []
    if flag is None:
        assert result.returncode == 1
        assert result.stderr.splitlines() == IDENTITY_EXPLANATION
        assert box.read(IDENTITY) == IDENTITY_TEXT and box.calls("apt-get") == []
        return
    assert result.returncode == 0, result.stderr
    if flag == "--reuse-existing-identity":
        assert (f"Existing agent identity found at {IDENTITY}; reusing it because --reuse-existing-identity was set."
                in result.stdout)
        assert box.read(IDENTITY) == IDENTITY_TEXT
        assert "  Node ID:     node-old-1" in result.stdout
        return
    backups = [n for n in box.listdir("/etc/brivel") if n.startswith("agent_identity.json.backup.")]
    assert len(backups) == 1 and re.fullmatch(r"agent_identity\.json\.backup\.\d{8}T\d{6}Z", backups[0])
    backup = f"/etc/brivel/{backups[0]}"
    assert box.read(backup) == IDENTITY_TEXT
    lines = result.stdout.splitlines()
    assert f"Existing agent identity found at {IDENTITY}; backing it up for fresh enrollment." in lines
    assert f"Previous agent identity backup: {backup}" in lines
    assert json.loads(box.read(IDENTITY))["id"] == NODE_ID and f"  Node ID:     {NODE_ID}" in lines
    systemctl = box.calls("systemctl")
    assert systemctl.index("systemctl stop brivel-agent") < systemctl.index("systemctl restart brivel-agent")


@pytest.mark.parametrize("typed, code, message", [
    ("bk_7Q2M 9X4T 1V8C 3N6P\n", 0, None),
    ("bk-7Q2M9X4T1V8C3N6P\n", 1, "error: the auth key must be 19 characters"),
    (None, 1, "error: auth_key prompt timed out after 1s — the dashboard session has expired"),
], ids=["spaces-inside", "wrong-form", "timeout"])
def test_agent_prompts_on_the_terminal_when_piped(sandbox, start_dev_coordinator, package_repo, terminal, typed,
                                                  code, message):
    box = sandbox()
    box.control("agent-enrolls", NODE_ID)
    coordinator = start_dev_coordinator()
    if typed:
        os.write(terminal[0], typed.encode())
    # The script arrives on standard input, so the key can only come from the terminal.
    result = run_agent(box, agent_args(coordinator, package_repo), tty=terminal,
                       env={"BRIVEL_AUTH_KEY_PROMPT_TIMEOUT": "1"})
    assert result.returncode == code, result.stderr
    assert "  ONE-TIME AUTH KEY REQUIRED" in result.stderr and "  auth_key> " in result.stderr
    steps = [step for step, _ in lifecycle(coordinator)]
    if code == 0:
        assert f"BRIVEL_AGENT_AUTH_KEY={AUTH_KEY}" in box.read("/etc/brivel/agent.env").splitlines()
        assert steps == ["start", "ready", "complete"]
        return
    # (On a real terminal the echoed Enter ends the prompt line; here only the script's output is captured.)
    assert message in result.stderr, result.stderr
    assert steps == ["start", "ready", "failed"]
    assert lifecycle(coordinator)[2][1]["reason"] == "auth_key_prompt_failed"
    assert not box.exists("/etc/brivel/agent.env")
    assert_no_temporary_files(box)


def test_agent_without_any_terminal_fails_at_once(sandbox, start_dev_coordinator, package_repo):
    box = sandbox()
    coordinator = start_dev_coordinator()
    result = run_agent(box, agent_args(coordinator, package_repo))
    assert result.returncode == 1
    assert ("error: --auth-key (or BRIVEL_AGENT_AUTH_KEY env) is required when stdin is not a TTY and no "
            "controlling terminal is available") in result.stderr.splitlines()
    assert "ONE-TIME AUTH KEY REQUIRED" not in result.stderr
    assert [step for step, _ in lifecycle(coordinator)] == ["start", "ready", "failed"]


def test_agent_enrollment_timeout_still_ends_with_status_0(sandbox, start_dev_coordinator, package_repo):
    box = sandbox()  # the agent stub never enrolls here
    coordinator = start_dev_coordinator()
    result = run_agent(box, agent_args(coordinator, package_repo, "--auth-key", AUTH_KEY),
                       env={"BRIVEL_AGENT_ENROLL_WAIT_ATTEMPTS": "2"})
    assert result.returncode == 0, result.stderr
    assert "  Agent enrollment failed or timed out." in result.stdout
    assert "  Check logs: journalctl -u brivel-agent --no-pager -n 20" in result.stdout
    assert "stub journal line 5" in result.stdout
    assert box.calls("journalctl") == ["journalctl -u brivel-agent --no-pager -n 5"]
    assert lifecycle(coordinator)[-1] == ("failed", {"session_id": SESSION, "reason": "agent_enrollment_timeout"})


def test_agent_lifecycle_failures_warn_but_never_stop_the_install(sandbox, package_repo):
    box = sandbox()
    box.control("agent-enrolls", NODE_ID)
    with closed_port() as port:  # held, unlistened, until the script has run: it refuses every call
        unreachable = f"http://127.0.0.1:{port}"
        args = ["--coordinator-url", unreachable + "/", "--token", TOKEN, "--repo-url", package_repo.url,
                "--session-id", SESSION, "--auth-key", AUTH_KEY]
        result = run_agent(box, args)
    assert result.returncode == 0, result.stderr
    assert "  Agent enrolled successfully!" in result.stdout
    lines = result.stderr.splitlines()
    start = lines.index("warning: install_lifecycle_start failed")
    assert lines[start + 1:start + 6] == [
        f"  url: {unreachable}/v1/install/start", "  http_code: 000", "  curl_rc: 7",
        "  hint: the dashboard's Add Peer modal may stay in 'waiting' state",
        "  hint: check that the ingress routes /v1/install/* correctly"]
    assert "warning: install_lifecycle_complete failed" in lines


# -- relay installer ---------------------------------------------------------------------


def relay_args(coordinator, *extra, session=SESSION):
    args = ["--coordinator-url", coordinator.url + "/"]
    if session:
        args += ["--session-id", session]
    return [*args, *extra]


def test_relay_refuses_to_run_without_root_and_changes_nothing(sandbox, start_dev_coordinator):
    box = sandbox()
    coordinator = start_dev_coordinator()
    result = run_relay(box, relay_args(coordinator, "--public-addr", "203.0.113.7", "--auth-key", AUTH_KEY),
                       user="65534:65534")
    assert (result.returncode, result.stderr) == (1, "error: relay setup must run as root (sudo)\n")
    assert box.changes() == [] and box.calls() == []
    assert coordinator.raw_records("requests.jsonl") == []


@pytest.mark.parametrize("args, message", [
    ([], "ERROR: coordinator URL is required"),
    (["--coordinator-url", "ftp://coordinator.example"], "ERROR: coordinator URL must start with http(s)://"),
    (["--coordinator-url", "http://127.0.0.1:9", "--public-addr", "203.0.113.7", "--max-connections", "1,\"x\":2"],
     "ERROR: --max-connections must be a whole number (got '1,\"x\":2')"),
    (["--coordinator-url", "http://127.0.0.1:9", "--region", "eu\nBRIVEL_RELAY_MESH_KEY=/tmp/key"],
     "ERROR: --region must not contain line breaks"),
])
def test_relay_stops_on_missing_or_bad_settings(sandbox, args, message):
    box = sandbox()
    result = run_relay(box, ["--surplus", *args])  # no terminal to ask on
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0] == "unknown argument: --surplus"
    assert re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] " + re.escape(message), lines[-1]), lines[-1]
    assert box.calls() == []
    assert_no_temporary_files(box)


RELAY_ENROLLS = [
    # address as given, coordinator options, exchange expectations
    pytest.param("debian-12", "203.0.113.7", "203.0.113.7:4243", (), id="debian-ipv4-201-certs-inline"),
    pytest.param("debian-12", "2001:db8::7", "[2001:db8::7]:4243",
                 ("--relay-exchange-status", "200", "--relay-certs", "renew"), id="debian-ipv6-200-renewal"),
    pytest.param("ubuntu-22.04", "relay.example.net:7443", "relay.example.net:7443", (), id="ubuntu-host-port"),
]


@pytest.mark.parametrize("distribution, given, public_addr, coordinator_options", RELAY_ENROLLS)
def test_relay_enrolls(sandbox, start_dev_coordinator, package_repo, distribution, given, public_addr,
                       coordinator_options):
    box = sandbox(distribution)
    coordinator = start_dev_coordinator(*coordinator_options)
    name, region = "relay\tone\nbis", "eu\twest"  # control characters must still make valid JSON
    args = relay_args(coordinator, "--name", name, "--public-addr", given, "--region", region,
                      "--auth-key", AUTH_KEY, "--max-connections", "2500")
    result = run_relay(box, args, env={"REPO_URL": package_repo.url + "/", "CHANNEL": "beta"})
    assert result.returncode == 0, result.stderr

    # The exchange, with the trailing slash of the coordinator URL gone from every call.
    relay_records = coordinator.records("relay.jsonl")
    exchange = relay_records[0]
    assert exchange["endpoint"] == "enroll-exchange"
    assert exchange["body"] == {"auth_key": AUTH_KEY, "name": name, "public_addr": public_addr, "region": region,
                                "version": "relay-setup-0.9.250.95", "max_connections": 2500}
    assert all("//" not in r["path"] for r in coordinator.records("requests.jsonl"))
    renewal = "--relay-certs" in coordinator_options
    if renewal:
        assert "Cert material not in exchange response; falling back to /v1/relay/cert-renew..." in result.stderr
        assert relay_records[1]["endpoint"] == "cert-renew" and relay_records[1]["relay_secret"] == "valid"
    else:
        assert len(relay_records) == 1

    state = json.loads(box.read("/var/lib/brivel/relay/relay.state"))
    relay_id = state["relay_id"]
    assert list(state) == ["relay_id", "relay_secret", "registered_at"] and state["relay_secret"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", state["registered_at"])
    if renewal:
        assert relay_records[1]["body"] == {"relay_id": relay_id}
    assert lifecycle(coordinator) == [
        ("start", {"session_id": SESSION, "hostname": "edge-host", "created_via": "relay_setup"}),
        ("ready", {"session_id": SESSION}),
        ("complete", {"session_id": SESSION, "node_id": relay_id}),
    ]

    # Files, modes and owners.
    uid = box.user_id("brivel-relay")
    assert uid is not None and box.read("/etc/passwd").splitlines()[-1].endswith(":/usr/sbin/nologin")
    for path in ("/etc/brivel/mesh_ca.pem", "/etc/brivel/relay_cert.pem", "/etc/brivel/relay_key.pem",
                 "/var/lib/brivel/relay/relay.state", "/etc/brivel/relay.env"):
        mode, owner, _ = box.mode(path)
        assert (mode, owner) == (0o600, uid), path
    ca = box.read("/etc/brivel/mesh_ca.pem")
    assert ca.count("-----BEGIN CERTIFICATE-----") == 2 and ca.endswith("-----END CERTIFICATE-----\n")
    assert box.read("/etc/brivel/relay_key.pem").startswith("-----BEGIN PRIVATE KEY-----")
    env_lines = box.read("/etc/brivel/relay.env").splitlines()
    assert re.fullmatch(r"# .*\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ.*Add Relay.*", env_lines[0])
    assert env_lines[1:] == [
        "BRIVEL_RELAY_LISTEN=127.0.0.1:8082",
        "BRIVEL_RELAY_INSECURE_HTTP=true",
        f"BRIVEL_RELAY_COORDINATOR_URL={coordinator.url}",
        "BRIVEL_RELAY_RELAY_STATE=/var/lib/brivel/relay/relay.state",
        f"BRIVEL_RELAY_RELAY_REGION={region}",
        "BRIVEL_RELAY_QUIC_LISTEN=0.0.0.0:4243",
        f"BRIVEL_RELAY_QUIC_PUBLIC_ADDR={public_addr}",
        "BRIVEL_RELAY_MAX_CONNECTIONS=2500",
        "BRIVEL_RELAY_FIREWALL_MODE=off",
        "BRIVEL_RELAY_MESH_CA_CERT=/etc/brivel/mesh_ca.pem",
        "BRIVEL_RELAY_MESH_CERT=/etc/brivel/relay_cert.pem",
        "BRIVEL_RELAY_MESH_KEY=/etc/brivel/relay_key.pem",
    ]
    assert box.read("/etc/apt/sources.list.d/brivel.list") == (
        f"deb [signed-by=/usr/share/keyrings/brivel-archive-keyring.gpg] {package_repo.url}/apt/beta ./\n")
    assert box.path("/usr/share/keyrings/brivel-archive-keyring.gpg").read_bytes() == package_repo.binary_key
    assert box.calls("apt-get") == ["apt-get update", "apt-get install -y brivel-relay jq"]
    assert box.calls("systemctl") == ["systemctl daemon-reload", "systemctl enable brivel-relay",
                                      "systemctl restart brivel-relay", "systemctl is-active --quiet brivel-relay"]

    # Progress lines on standard error and in the log; the summary on standard output.
    log = box.read("/var/log/brivel-relay-setup.log")
    for text in ["Brivel relay setup starting", f"  public addr:  {public_addr}", "Creating brivel-relay system user...",
                 "Configuring brivel package repo (first run on this host)...", "Enrolling relay with coordinator...",
                 f"Relay enrolled successfully: {relay_id}"]:
        assert re.search(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] " + re.escape(text) + "$", log, re.M), text
        assert text in result.stderr
    assert result.stdout.splitlines()[1:] == [
        f"✓ Relay enrolled: {relay_id}", f"  Public address: {public_addr}", f"  Region:         {region}",
        "  Service:        active (brivel-relay.service)", "  The dashboard's Relays page should now list it."]
    assert_no_temporary_files(box)


def test_relay_rerun_keeps_the_previous_environment_and_logs_privately_when_var_log_is_unusable(
        sandbox, start_dev_coordinator, package_repo):
    box = sandbox()
    old_env = "# earlier enrollment\nBRIVEL_RELAY_RELAY_REGION=old\n"
    box.mkdir("/etc/brivel")
    box.write("/etc/brivel/relay.env", old_env, 0o600)
    box.write("/var/log", "not a directory\n")  # the log directory cannot be created
    # A link planted at the old fixed fallback name must not be followed.
    box.symlink("/tmp/brivel-relay-setup.log", "/etc/planted-target")
    box.write("/usr/bin/brivel-relay", "#!/bin/sh\nexit 0\n", 0o755)  # already installed: no package step
    coordinator = start_dev_coordinator()
    result = run_relay(box, relay_args(coordinator, "--public-addr", "198.51.100.20", session=None),
                       env={"BRIVEL_RELAY_AUTH_KEY": AUTH_KEY})
    assert result.returncode == 0, result.stderr
    assert coordinator.records("install.jsonl") == []
    assert box.calls("apt-get") == []

    backups = [n for n in box.listdir("/etc/brivel") if n.startswith("relay.env.bak.")]
    assert len(backups) == 1 and re.fullmatch(r"relay\.env\.bak\.\d{10}", backups[0])
    assert box.read(f"/etc/brivel/{backups[0]}") == old_env
    assert "BRIVEL_RELAY_RELAY_REGION=default" in box.read("/etc/brivel/relay.env")

    announced = re.search(r"\] log file: (/tmp/brivel-relay-setup\.\w{8}\.log) \(/var/log could not be used\)",
                          result.stderr)
    assert announced, result.stderr
    assert "Relay enrolled successfully" in box.read(announced.group(1))
    assert box.mode(announced.group(1))[0] == 0o600
    assert not box.exists("/etc/planted-target")


@pytest.mark.parametrize("coordinator_options, reason, message", [
    (("--relay-exchange-status", "403"), "exchange_failed",
     'ERROR: enrollment exchange failed (HTTP 403): {"error":"relay enrollment refused (forced)"}'),
    (("--relay-certs", "renew", "--relay-cert-renew-status", "503"), "cert_renew_failed",
     'ERROR: cert issuance failed (HTTP 503): {"error":"certificate renewal refused (forced)"}'),
], ids=["exchange-refused", "renewal-refused"])
def test_relay_reports_coordinator_failures(sandbox, start_dev_coordinator, package_repo, coordinator_options,
                                            reason, message):
    box = sandbox()
    coordinator = start_dev_coordinator(*coordinator_options)
    result = run_relay(box, relay_args(coordinator, "--public-addr", "203.0.113.7", "--auth-key", AUTH_KEY),
                       env={"REPO_URL": package_repo.url})
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1].endswith("] " + message), result.stderr
    assert lifecycle(coordinator)[-1] == ("failed", {"session_id": SESSION, "reason": reason})
    assert not box.exists("/etc/brivel/relay.env") and not box.exists("/etc/brivel/relay_key.pem")
    assert_no_temporary_files(box)


# -- as an operator runs them: fetched from the dashboard and piped into bash ------------------


def test_operator_pipes_both_installers_from_the_dashboard(sandbox, start_dev_coordinator, package_repo, dashboard,
                                                           terminal):
    coordinator = start_dev_coordinator()
    service = dashboard(coordinator.url)

    agent_box = sandbox()
    agent_box.control("agent-enrolls", NODE_ID)
    os.write(terminal[0], (AUTH_KEY + "\n").encode())
    command = (f"curl -fsSL {service.base}/install.sh | bash -s -- --coordinator-url {coordinator.url} "
               f"--token {TOKEN} --repo-url {package_repo.url} --session-id {SESSION}")
    result = agent_box.run(["/bin/bash", "-c", command], tty=terminal)
    assert result.returncode == 0, result.stderr
    assert "  auth_key> " in result.stderr and "  Agent enrolled successfully!" in result.stdout
    assert f"BRIVEL_AGENT_AUTH_KEY={AUTH_KEY}" in agent_box.read("/etc/brivel/agent.env").splitlines()

    relay_box = sandbox()
    os.write(terminal[0], (AUTH_KEY + "\n").encode())
    command = (f"curl -fsSL {service.base}/install/relay-setup.sh | REPO_URL={package_repo.url} bash -s -- "
               f"--coordinator-url {coordinator.url} --session-id relay-{SESSION} --public-addr 192.0.2.44")
    result = relay_box.run(["/bin/bash", "-c", command], tty=terminal)
    assert result.returncode == 0, result.stderr
    assert "Generate one-time key" in result.stderr
    assert result.stdout.splitlines()[1].startswith("✓ Relay enrolled: relay-")
    steps = [(step, body["session_id"]) for step, body in lifecycle(coordinator)]
    assert steps == [("start", SESSION), ("ready", SESSION), ("complete", SESSION),
                     ("start", f"relay-{SESSION}"), ("ready", f"relay-{SESSION}"), ("complete", f"relay-{SESSION}")]
