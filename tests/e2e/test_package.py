"""The Debian package scripts/package builds from the build tree: what it holds, what it depends on,
its manual pages and its systemd unit; and its life on a Debian 12 system, in a throw-away root
(installer_sandbox.py's tree with the distribution's own apt and dpkg): installed with apt, which
fetches the dependencies from the archive, its service run with the installed environment file as
the unit's user, its unit checked by systemd's analyzer inside that root, and purged without a
trace."""
import hashlib
import json
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support import BUILD, free_port

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "deploy"))
import usage  # noqa: E402  (deploy/usage.py: the flags as the usage text gives them)

NAME = "brivel-dashboard"
UNIT = f"/lib/systemd/system/{NAME}.service"
ENVIRONMENT_FILE = f"/etc/default/{NAME}"
STATE = "/var/lib/brivel/ingress"
TOKEN = "package-test-token-0123456789"
EXPECTED_FILES = {
    "/etc/default/brivel-dashboard": "-rw-------",
    "/lib/systemd/system/brivel-dashboard.service": "-rw-r--r--",
    "/usr/bin/brivel-dashboard": "-rwxr-xr-x",
    "/usr/bin/brivel-waf": "-rwxr-xr-x",
    "/usr/share/man/man1/brivel-dashboard.1.gz": "-rw-r--r--",
    "/usr/share/man/man1/brivel-waf.1.gz": "-rw-r--r--",
}
# The exposure systemd-analyze reports for the unit ("OK" ends at 4.9); the unit scores 1.1.
MAX_EXPOSURE = 2.0
# What installing any package changes by itself: the package database, apt's lists and caches,
# logs, the dynamic linker's cache, the backups of the user database; and the runtime directory
# (a tmpfs, emptied at boot, where systemd's analyzer leaves a timestamp).
VOLATILE = re.compile(r"^/(var/lib/dpkg|var/lib/apt|var/cache|var/log|tmp|run)(/|$)|^/etc/ld\.so\.cache$"
                      r"|^/etc/(passwd|group|shadow|gshadow)-$")
USER_DATABASE = ["/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"]
APT = "DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Acquire::Languages=none -o Dpkg::Use-Pty=0"


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    for tool in ("dpkg-shlibdeps", "systemd-analyze", "groff", "man"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is missing; scripts/setup installs it")
    out = tmp_path_factory.mktemp("package")
    done = subprocess.run([str(ROOT / "scripts" / "package"), "--build-dir", str(BUILD), "--output", str(out)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    path = Path(done.stdout.splitlines()[-1])
    assert path.parent == out and path.name.endswith(".deb")
    return path


def control_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", str(deb), field], capture_output=True, text=True, check=True).stdout.strip()


def extract(deb, target):
    subprocess.run(["dpkg-deb", "-x", str(deb), str(target)], check=True)
    return target


def library_packages(binaries):
    """The packages holding the shared libraries the binaries load, worked out from their NEEDED
    entries independently of dpkg-shlibdeps: ldd resolves each name to a file, dpkg -S names its
    package."""
    needed = set()
    for binary in binaries:
        dynamic = subprocess.run(["objdump", "-p", str(binary)], capture_output=True, text=True, check=True).stdout
        needed |= set(re.findall(r"^\s+NEEDED\s+(\S+)$", dynamic, re.M))
    resolved = {}
    for binary in binaries:
        for line in subprocess.run(["ldd", str(binary)], capture_output=True, text=True, check=True).stdout.splitlines():
            match = re.match(r"\s*(\S+) => (\S+)", line)
            if match and match.group(1) in needed:
                resolved[match.group(1)] = Path(match.group(2)).resolve()
    assert set(resolved) == needed, needed - set(resolved)
    packages = set()
    for path in resolved.values():
        owner = subprocess.run(["dpkg", "-S", str(path)], capture_output=True, text=True)
        if owner.returncode != 0:  # merged /usr: dpkg knows the file under /lib
            owner = subprocess.run(["dpkg", "-S", str(path).removeprefix("/usr")], capture_output=True, text=True)
        assert owner.returncode == 0, owner.stderr
        packages.add(owner.stdout.split(":")[0])
    return packages


def test_the_package_holds_the_service_its_unit_settings_and_manual_pages(deb, tmp_path):
    size = deb.stat().st_size
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
    print(f"\n{deb.name}: {size} bytes\n{listing}")
    files = {}
    for line in listing.splitlines():
        mode, owner, *_, path = line.split()
        assert owner == "root/root", line
        if not mode.startswith("d"):
            files[path.removeprefix(".")] = mode
    assert files == EXPECTED_FILES

    assert control_field(deb, "Package") == NAME
    assert control_field(deb, "Version") == (BUILD / "version.txt").read_text().strip()
    conffiles = subprocess.run(["dpkg-deb", "-I", str(deb), "conffiles"], capture_output=True, text=True, check=True)
    assert conffiles.stdout == ENVIRONMENT_FILE + "\n"  # an operator's changes survive upgrades
    root = extract(deb, tmp_path / "root")

    # Exactly the libraries the executables load, each with a lowest version.
    depends = control_field(deb, "Depends")
    print(f"Depends: {depends}")
    named = {}
    for item in depends.split(", "):
        match = re.fullmatch(r"([a-z0-9.+-]+) \(>= [^)]+\)", item)
        assert match, item
        named[match.group(1)] = item
    assert set(named) == library_packages([root / "usr/bin/brivel-dashboard", root / "usr/bin/brivel-waf"])

    # The environment file: every flag's variable and every firewall variable, each commented out
    # at its default, and nothing set.
    environment = (root / ENVIRONMENT_FILE.lstrip("/")).read_text()
    assert not [line for line in environment.splitlines() if line and not line.startswith("#")]
    flags = usage.dashboard_flags(root / "usr/bin/brivel-dashboard")
    assert len(flags) == 78
    for flag in flags:
        assert re.search(rf"^#{flag.variable}={re.escape(flag.default)}\S*$", environment, re.M), flag
    waf_in_sources = set()
    for source in (ROOT / "src").rglob("*.[ch]*"):
        waf_in_sources |= set(re.findall(r"\bBRIVEL_WAF_[A-Z_]+[A-Z]\b", source.read_text(errors="replace")))
    assert waf_in_sources == {v.name for v in usage.WAF_VARIABLES}
    for variable in usage.WAF_VARIABLES:
        assert f"\n#{variable.name}={variable.default}\n" in environment

    # Each variable named there does set its flag: with all the text flags' variables set to values
    # of their own, the usage text shows each as its flag's default.
    text_flags = [f for f in flags if f.kind == "string"]
    shown = usage.usage_text(root / "usr/bin/brivel-dashboard", {f.variable: f"set-{f.name}" for f in text_flags})
    for flag in text_flags:
        block = re.search(rf"^  -{re.escape(flag.name)} string\n((?:    \t.*\n)+)", shown, re.M).group(1)
        assert f'(default "set-{flag.name}")' in block or '(default "********")' in block, (flag, block)

    # The manual pages render without a warning and say what the executables say.
    rendered = {}
    for page in ("brivel-dashboard", "brivel-waf"):
        source = root / f"usr/share/man/man1/{page}.1.gz"
        roff = subprocess.run(["gzip", "-dc", str(source)], capture_output=True, check=True).stdout
        groff = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-P-cbou"], input=roff, capture_output=True,
                               timeout=60)
        assert groff.returncode == 0 and groff.stderr == b"", groff.stderr.decode()
        shown = subprocess.run(["man", "-l", str(source)], capture_output=True, text=True, timeout=60,
                               env={"PATH": "/usr/bin:/bin", "MANPAGER": "cat", "MANWIDTH": "100", "LANG": "C.UTF-8"})
        assert shown.returncode == 0 and shown.stderr == "", shown.stderr
        rendered[page] = groff.stdout.decode()
    for phrase in ["ENVIRONMENT", "FILES", "SIGNALS", "EXIT STATUS", f"{STATE}/challenge.secret", ENVIRONMENT_FILE,
                   "SIGTERM", *[f"--{flag.name}" for flag in flags], *[flag.variable for flag in flags],
                   *[variable.name for variable in usage.WAF_VARIABLES]]:
        assert phrase in rendered["brivel-dashboard"], phrase
    for phrase in ["--rules FILE", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "remote_addr", "BRIVEL_WAF_BODY_LIMIT"]:
        assert phrase in rendered["brivel-waf"], phrase

    # The unit, as systemd's own analyzer sees it (the checks that need the unit's root run in the
    # Debian root below).
    unit = (root / UNIT.lstrip("/")).read_text()
    for setting in ["Type=exec", "User=brivel-dashboard", "EnvironmentFile=/etc/default/brivel-dashboard",
                    "StateDirectory=brivel/ingress", "Restart=on-failure", "KillSignal=SIGTERM",
                    "TimeoutStopSec=45s", "MemoryDenyWriteExecute=yes", "SystemCallFilter=@system-service",
                    "CapabilityBoundingSet=\n", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"]:
        assert f"\n{setting}" in unit, setting
    report = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                             str(root / UNIT.lstrip("/"))], capture_output=True, text=True, timeout=60)
    print(report.stdout)
    assert exposure(report.stdout) <= MAX_EXPOSURE


def exposure(report):
    match = re.search(r"Overall exposure level for brivel-dashboard\.service: (\d+\.\d+) (\S+)", report)
    assert match, report
    assert match.group(2) in ("OK", "SAFE"), match.group(0)
    return float(match.group(1))


# -- on a Debian 12 system ----------------------------------------------------------------------


def systemd_environment(text):
    """The variables a unit's EnvironmentFile= gives, read as systemd reads the file: KEY=VALUE
    lines, "#" and ";" comments, values trimmed, optionally in single or double quotes."""
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        key, _, value = line.partition("=")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = re.sub(r"\\(.)", r"\1", value[1:-1])
        elif len(value) >= 2 and value[0] == value[-1] == "'":
            value = value[1:-1]
        env[key.strip()] = value
    return env


def snapshot(box):
    """Every path of the root with its type, mode and owner (the package database, caches and logs
    left out), and the user database's content."""
    listing = box.run(["find", "/", "-xdev", "-printf", "%y %m %u:%g %p\n"])
    assert listing.returncode == 0, listing.stderr
    paths = {}
    for line in listing.stdout.splitlines():
        kind, mode, owner, path = line.split(" ", 3)
        if not VOLATILE.search(path):
            paths[path] = (kind, mode, owner)
    users = {path: hashlib.sha256(box.path(path).read_bytes()).hexdigest() for path in USER_DATABASE}
    return paths, users


def sh(box, script, timeout=300, **options):
    done = box.run(["/bin/sh", "-ec", script], timeout=timeout, **options)
    assert done.returncode == 0, f"{script}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def test_installed_with_apt_run_with_its_environment_file_and_purged_without_a_trace(
        deb, sandbox, dev_coordinator):
    started = time.monotonic()
    box = sandbox("debian-12", package_manager=None, systemd=False, tun=False, apt=True)
    # Manual pages and documents are installed, as on any Debian system.
    box.remove("/etc/dpkg/dpkg.cfg.d/99mmdebstrap")
    box.write(f"/tmp/{deb.name}", deb.read_bytes())
    # A server as the package meets it: with systemd (not running: this is a root, not a boot) and man.
    sh(box, f"{APT} update >/dev/null && {APT} install --no-install-recommends systemd man-db >/dev/null")
    before = snapshot(box)
    prepared = time.monotonic()

    installed = sh(box, f"{APT} install --no-install-recommends /tmp/{deb.name}")
    print(installed)
    fetched = set(re.findall(r"^Get:\d+ http\S+ \S+ \S+ (\S+) ", installed, re.M))
    assert {"libpq5", "libre2-9"} <= fetched, installed  # what the bare root lacked, from the archive
    owned = sh(box, f"dpkg-query -W -f='${{Status}}\\n' {NAME} && dpkg -L {NAME}").splitlines()
    assert owned[0] == "install ok installed"
    assert set(EXPECTED_FILES) <= set(owned)
    account = sh(box, f"getent passwd {NAME}").strip().split(":")
    assert int(account[2]) < 1000 and account[5:] == ["/nonexistent", "/usr/sbin/nologin"], account
    assert box.mode(ENVIRONMENT_FILE) == (0o600, 0, 0)

    # systemd's analyzer in the root: the unit loads, its commands and manual page exist, and the
    # exposure is the one measured offline.
    verified = box.run(["systemd-analyze", "verify", UNIT])
    assert verified.returncode == 0 and verified.stderr == "", verified.stderr
    security = box.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", UNIT])
    assert exposure(security.stdout) <= MAX_EXPOSURE
    sh(box, f"man -w {NAME} && man -w brivel-waf && systemctl enable {NAME}")
    assert box.exists(f"/etc/systemd/system/multi-user.target.wants/{NAME}.service")

    # The operator's settings in the installed environment file, and the service run with them as
    # the unit runs it: as its user, with the state directory systemd makes, umask 0077, and the
    # variables of the file (systemd sets HOME and the like from the user).
    port = free_port()
    settings = box.read(ENVIRONMENT_FILE) + (
        f"BRIVEL_DASHBOARD_COORDINATOR_URL={dev_coordinator.url}\n"
        "BRIVEL_DASHBOARD_INSECURE_HTTP=true\n"
        f"BRIVEL_DASHBOARD_LISTEN=127.0.0.1:{port}\n"
        f'BRIVEL_DASHBOARD_API_TOKEN="{TOKEN}"\n'
        # The default path, inside the throw-away root, named explicitly.
        f"BRIVEL_WAF_CHALLENGE_SECRET_FILE={STATE}/challenge.secret\n")
    box.write(ENVIRONMENT_FILE, settings, 0o600)
    sh(box, f"install -d -m 0755 /var/lib/brivel && install -d -m 0700 -o {NAME} -g {NAME} {STATE}")
    uid, gid = int(account[2]), int(account[3])
    env = {**systemd_environment(settings), "HOME": "/nonexistent", "USER": NAME, "LOGNAME": NAME,
           "SHELL": "/usr/sbin/nologin", "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
    served = sh(box, f"""
umask 0077
/usr/bin/brivel-dashboard >/tmp/dashboard.log 2>&1 &
pid=$!
i=0
until curl -fsS http://127.0.0.1:{port}/healthz >/tmp/healthz 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || {{ cat /tmp/dashboard.log; exit 1; }}; sleep 0.1
done
echo "healthz $(cat /tmp/healthz)"
# The first challenge answer makes the challenge's signing secret (in the state directory).
echo "challenge answer $(curl -s -o /dev/null -w '%{{http_code}}' -d token=x \
  http://127.0.0.1:{port}/__brivel/challenge/verify)"
echo "metrics without token $(curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{port}/metrics)"
echo "metrics with token $(curl -s -o /dev/null -w '%{{http_code}}' -H 'Authorization: Bearer {TOKEN}' \
  http://127.0.0.1:{port}/metrics)"
kill -TERM $pid
status=0; wait $pid || status=$?
echo "exit $status"
""", env=env, user=f"{uid}:{gid}", timeout=120)
    print(served)
    assert "metrics without token 401\n" in served and "metrics with token 200\n" in served
    assert "challenge answer 400\n" in served  # no nonce: refused, after the secret was made
    assert served.startswith("healthz ") and served.endswith("exit 0\n"), served
    log = [json.loads(line) for line in box.read("/tmp/dashboard.log").splitlines()]
    assert "graceful_shutdown_complete" in [record["msg"] for record in log]
    assert box.mode(f"{STATE}/challenge.secret") == (0o600, uid, gid)
    assert len(box.path(f"{STATE}/challenge.secret").read_bytes()) == 32

    # Purging takes everything back: the files, the state, the user, the unit's enablement; apt
    # removes the libraries it brought.
    sh(box, f"{APT} purge {NAME} >/dev/null && {APT} autoremove --purge >/dev/null")
    after = snapshot(box)
    appeared = sorted(set(after[0]) - set(before[0]))
    vanished = sorted(set(before[0]) - set(after[0]))
    changed = sorted(p for p in set(before[0]) & set(after[0]) if before[0][p] != after[0][p])
    assert (appeared, vanished, changed) == ([], [], []), (appeared, vanished, changed)
    assert after[1] == before[1]
    print(f"root prepared in {prepared - started:.1f} s; install, run and purge in {time.monotonic() - prepared:.1f} s")
