"""Throw-away root file systems of real distributions in which the installer scripts run as root.

Each distribution is bootstrapped once per test session with mmdebstrap (the essential package set
plus what the installers call: curl, jq, gpg, useradd, ip; and apt, for the cases that install a
real package). Every case then runs in its own overlay on that pristine tree, inside private
mount, PID, UTS and IPC namespaces, so nothing the script does reaches the host: its writes land
in the case's upper directory, which also shows exactly what it changed. The network namespace is
the host's, so curl inside reaches the development coordinator, the dashboard and the package
repository on loopback.

Only the package manager, systemctl, journalctl, modprobe, nft and the product binaries are
replaced, by small shell stubs that append one line per call to /var/lib/stubs/calls.log. A case
made with `apt=True` keeps the distribution's own apt and dpkg instead; the others see no apt at
all unless the package manager stub is apt-get.
"""

import fcntl
import os
import shutil
import stat
import subprocess
import tempfile
import threading
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

INCLUDE_PACKAGES = "curl,jq,gpg,passwd,iproute2,apt"
MERGED_USR_HOOK = "/usr/share/mmdebstrap/hooks/merged-usr/setup00.sh"
BUILD_TIMEOUT_SECONDS = 900
RUN_TIMEOUT_SECONDS = 120

# The Ubuntu archive's signing key (2018), pinned: the keyring package is fetched from the archive
# itself, so only this key is taken from it.
UBUNTU_ARCHIVE_KEY = "F6ECB3762474EDA9D21B7022871920D1991BC93C"
UBUNTU_KEYRING_DEB = "pool/main/u/ubuntu-keyring/ubuntu-keyring_2021.03.26_all.deb"

SANDBOX_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
CALLS_LOG = "/var/lib/stubs/calls.log"


class Unavailable(Exception):
    """The distribution cannot be built here (archive unreachable, keyring missing); tests skip."""


def _reachable(url, timeout=10):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as response:
            return response.status == 200
    except OSError:
        return False


def debian_mirror():
    """The host's own Debian 12 archive, as apt on this machine is configured to reach it."""
    override = os.environ.get("BRIVEL_TEST_DEBIAN_MIRROR")
    if override:
        return override
    try:
        out = subprocess.run(["apt-get", "indextargets", "--format", "$(REPO_URI) $(RELEASE) $(COMPONENT)"],
                             capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        raise Unavailable("apt-get indextargets failed: no Debian archive configured on this host") from None
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] == "bookworm" and parts[2] == "main":
            return parts[0].rstrip("/")
    raise Unavailable("no Debian 12 (bookworm main) archive is configured in this host's apt sources")


def ubuntu_mirror():
    """The archive debootstrap uses for current Ubuntu releases on amd64."""
    override = os.environ.get("BRIVEL_TEST_UBUNTU_MIRROR")
    if override:
        return override
    script = Path("/usr/share/debootstrap/scripts/jammy")
    if not script.exists():
        raise Unavailable("debootstrap has no jammy script to name the Ubuntu archive")
    for line in script.read_text().splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "default_mirror" and words[1].endswith("/ubuntu") \
                and "old-releases" not in words[1]:
            return words[1]
    raise Unavailable("debootstrap's jammy script names no Ubuntu archive")


def ubuntu_keyring(workdir, mirror):
    """A keyring holding only the pinned Ubuntu archive key, taken from the archive's keyring package."""
    deb = workdir / "ubuntu-keyring.deb"
    try:
        with urllib.request.urlopen(f"{mirror}/{UBUNTU_KEYRING_DEB}", timeout=30) as response:
            deb.write_bytes(response.read())
    except OSError as error:
        raise Unavailable(f"Ubuntu keyring package not reachable: {error}") from None
    extracted = workdir / "ubuntu-keyring"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(extracted)], check=True)
    gnupg = workdir / "gnupg"
    gnupg.mkdir(mode=0o700)
    keyring = workdir / "ubuntu-archive-key.gpg"
    exported = subprocess.run(
        ["gpg", "--batch", "--no-default-keyring", "--keyring",
         str(extracted / "usr/share/keyrings/ubuntu-archive-keyring.gpg"), "--export", UBUNTU_ARCHIVE_KEY],
        capture_output=True, env={**os.environ, "GNUPGHOME": str(gnupg)}, check=True).stdout
    if not exported:
        raise Unavailable("the Ubuntu keyring package does not hold the pinned archive key")
    keyring.write_bytes(exported)
    return keyring


@dataclass
class Distribution:
    name: str
    suite: str
    os_profile_id: str
    certification: str

    def mmdebstrap_args(self, workdir):
        if self.name.startswith("debian"):
            mirror = debian_mirror()
            extra = []
        else:
            mirror = ubuntu_mirror()
            extra = None
        if not _reachable(f"{mirror}/dists/{self.suite}/Release"):
            raise Unavailable(f"the {self.name} archive is not reachable from this machine")
        if extra is None:
            extra = [f"--keyring={ubuntu_keyring(workdir, mirror)}", "--components=main,universe"]
        return extra, mirror


DISTRIBUTIONS = {
    "debian-12": Distribution("debian-12", "bookworm", "debian-12", "compatible"),
    "ubuntu-22.04": Distribution("ubuntu-22.04", "jammy", "ubuntu-22.04", "certified"),
}


class RootfsBuilds:
    """Builds every distribution's pristine tree once per session, all at the same time.

    Several processes may share one `base` (the workers of a parallel run): each tree is built
    under a file lock by whichever process gets there first, and the others wait for it and take
    the finished tree, or the reason it could not be built."""

    def __init__(self, base):
        self.base = Path(base)
        self.cache = os.environ.get("BRIVEL_TEST_ROOTFS_CACHE")
        self._lock = threading.Lock()
        self._threads = {}
        self._results = {}

    def _target(self, name):
        return Path(self.cache) / name if self.cache else self.base / name

    def _build(self, distribution):
        target = self._target(distribution.name)
        try:
            target.parent.mkdir(parents=True, exist_ok=True)
            # The lock sits beside the tree, so runs sharing a cache directory take turns as well.
            with open(target.parent / f"{distribution.name}.lock", "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                self._build_locked(distribution, target)
        except Exception as error:  # reported to the tests that need this tree
            self._results.setdefault(distribution.name, error)

    def _build_locked(self, distribution, target):
        done = target.parent / f"{distribution.name}.ready"
        if done.exists():
            self._results[distribution.name] = target
            return
        # Another process of this session already tried and failed: the same answer, not a second try.
        failed = self.base / f"{distribution.name}.failed"
        if failed.exists():
            kind, _, message = failed.read_text().partition("\n")
            self._results[distribution.name] = Unavailable(message) if kind == "unavailable" else RuntimeError(message)
            return
        try:
            self._bootstrap(distribution, target, done)
        finally:
            result = self._results.get(distribution.name)
            if isinstance(result, Exception):
                kind = "unavailable" if isinstance(result, Unavailable) else "error"
                failed.write_text(f"{kind}\n{result}")

    def _bootstrap(self, distribution, target, done):
        workdir = Path(tempfile.mkdtemp(prefix=f"build-{distribution.name}-", dir=self.base))
        try:
            extra, mirror = distribution.mmdebstrap_args(workdir)
            if target.exists():
                shutil.rmtree(target)
            # Lowest CPU priority: the builds run while other tests do and must not slow them down.
            command = ["nice", "-n", "19", "mmdebstrap", "--mode=root", "--variant=essential", f"--setup-hook={MERGED_USR_HOOK}",
                       f"--include={INCLUDE_PACKAGES}", "--dpkgopt=force-unsafe-io",
                       "--dpkgopt=path-exclude=/usr/share/man/*", "--dpkgopt=path-exclude=/usr/share/doc/*",
                       "--dpkgopt=path-exclude=/usr/share/locale/*", *extra, distribution.suite, str(target), mirror]
            log = workdir / "mmdebstrap.log"
            with open(log, "wb") as out:
                result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                        timeout=BUILD_TIMEOUT_SECONDS)
            if result.returncode != 0:
                self._results[distribution.name] = RuntimeError(
                    f"mmdebstrap {distribution.suite} failed:\n{log.read_text(errors='replace')[-4000:]}")
                return
            done.touch()
            self._results[distribution.name] = target
        except Unavailable as reason:
            self._results[distribution.name] = reason
        except Exception as error:  # reported to the tests that need this tree
            self._results[distribution.name] = error
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    def start(self, *names):
        """Starts building the trees of `names` that are not being built yet."""
        with self._lock:
            for name in names:
                if name not in self._threads:
                    thread = threading.Thread(target=self._build, args=(DISTRIBUTIONS[name],), daemon=True)
                    self._threads[name] = thread
                    thread.start()

    def get(self, name):
        """The pristine tree of `name`; raises Unavailable or the build's error."""
        self.start(name)
        self._threads[name].join()
        result = self._results[name]
        if isinstance(result, Exception):
            raise result
        return result

    def wait(self):
        for thread in list(self._threads.values()):
            thread.join()

    def cleanup(self):
        self.wait()
        if not self.cache:
            for name in DISTRIBUTIONS:
                shutil.rmtree(self._target(name), ignore_errors=True)


_shared = None
# Set in each worker of a parallel run: the directory all workers build in, which the run's
# controller made and removes.
_shared_base = None


def new_shared_base():
    """A fresh directory for the builds of one session (the controller's, in a parallel run)."""
    return tempfile.mkdtemp(prefix="brivel-rootfs-")


def use_shared_base(base):
    """Makes this process build in `base`, shared with the other workers, and leave it in place."""
    global _shared_base
    _shared_base = base


def shared_builds():
    """The session's one set of builds (created on first use, in a fresh temporary directory or the
    one the workers of a parallel run share)."""
    global _shared
    if _shared is None:
        _shared = RootfsBuilds(_shared_base or new_shared_base())
    return _shared


def finish_shared_builds():
    """Waits for this process's running builds; outside a parallel run's workers, removes the trees
    and their directory (kept trees stay in the cache)."""
    global _shared
    if _shared is not None:
        if _shared_base is None:
            _shared.cleanup()
            shutil.rmtree(_shared.base, ignore_errors=True)
        else:
            _shared.wait()
        _shared = None


def remove_shared_base(base):
    """The controller's part at the end of a parallel run: the workers' trees and their directory."""
    builds = RootfsBuilds(base)
    builds.cleanup()
    shutil.rmtree(base, ignore_errors=True)


def can_build():
    return os.geteuid() == 0 and shutil.which("mmdebstrap") is not None


# -- stubs ---------------------------------------------------------------------

RECORD = f"""{{ printf '%s' "${{0##*/}}"; for arg in "$@"; do printf ' %s' "$arg"; done; printf '\\n'; }} >>{CALLS_LOG}
"""

PACKAGE_MANAGER_STUB = """#!/bin/sh
# Package manager stand-in: records the call; "installing" a product package puts its stub binary in place.
""" + RECORD + """[ -e "/etc/stub-control/${0##*/}-fails" ] && exit 100
case " $* " in
  *" install "*)
    for package in "$@"; do
      case $package in
        brivel-agent | brivel-relay) install -m 0755 "/usr/lib/stubs/$package" "/usr/bin/$package" ;;
      esac
    done
    ;;
esac
exit 0
"""

SYSTEMCTL_STUB = """#!/bin/sh
# systemctl stand-in: records the call and keeps unit states under /run/stub-units.
""" + RECORD + """units=/run/stub-units
mkdir -p "$units"
command=${1:-}
[ $# -gt 0 ] && shift
quiet=false
now=false
while [ $# -gt 0 ]; do
  case $1 in
    --quiet) quiet=true ;;
    --now) now=true ;;
    *) break ;;
  esac
  shift
done
unit=${1:-}

start_unit() {
  [ -e "/etc/stub-control/$1-fails" ] && exit 1
  case $1 in
    brivel-agent)
      # As systemd would: the agent runs with its environment file.
      (
        if [ -r /etc/brivel/agent.env ]; then
          while IFS= read -r line; do
            case $line in '' | '#'*) ;; *=*) export "$line" ;; esac
          done </etc/brivel/agent.env
        fi
        [ -x /usr/bin/brivel-agent ] && /usr/bin/brivel-agent run
      )
      ;;
    brivel-relay) [ -x /usr/bin/brivel-relay ] && /usr/bin/brivel-relay run ;;
  esac
  touch "$units/$1.active"
}

case $command in
  --version) echo "systemd 252 (252.38-1~deb12u1)"; echo "+PAM +AUDIT +SELINUX" ;;
  is-active)
    if [ -e "$units/$unit.active" ]; then
      $quiet || echo active
      exit 0
    fi
    $quiet || echo inactive
    exit 3
    ;;
  start | restart) start_unit "$unit" ;;
  enable) if $now; then start_unit "$unit"; fi ;;
  stop) rm -f "$units/$unit.active" ;;
  disable) rm -f "$units/$unit.active" ;;
esac
exit 0
"""

JOURNALCTL_STUB = """#!/bin/sh
""" + RECORD + """for n in 1 2 3 4 5; do echo "stub journal line $n"; done
"""

MODPROBE_STUB = """#!/bin/sh
""" + RECORD + """exit 0
"""

NFT_STUB = """#!/bin/sh
# nft stand-in: records the call and the table a dry run would load.
{ printf 'nft'; for arg in "$@"; do printf ' %s' "$arg"; done
  previous=""
  for arg in "$@"; do
    if [ "$previous" = -f ]; then printf ' [%s]' "$(grep -o 'table inet [a-z_]*' "$arg")"; fi
    previous=$arg
  done
  printf '\\n'; } >>""" + CALLS_LOG + """
[ -e /etc/stub-control/nft-unusable ] && { echo "Error: Could not process rule: Operation not supported" >&2; exit 1; }
exit 0
"""

AGENT_STUB = """#!/bin/sh
# brivel-agent stand-in: records its start and, when /etc/stub-control/agent-enrolls names a node id and
# there is no identity yet, enrolls under that id.
""" + RECORD + """if [ -s /etc/stub-control/agent-enrolls ] && [ -n "${BRIVEL_AGENT_IDENTITY:-}" ] && [ ! -e "$BRIVEL_AGENT_IDENTITY" ]; then
  umask 077
  printf '{"id":"%s","mesh_ip":"100.64.0.23","name":"%s"}\\n' "$(cat /etc/stub-control/agent-enrolls)" \\
    "$BRIVEL_AGENT_NAME" >"$BRIVEL_AGENT_IDENTITY"
fi
exit 0
"""

RELAY_STUB = """#!/bin/sh
""" + RECORD + """exit 0
"""


@dataclass
class Result:
    returncode: int
    stdout: str
    stderr: str


@dataclass
class Sandbox:
    """One case: an overlay over a pristine tree, seeded with stubs, run through `run`."""

    lower: Path
    root: Path
    package_manager: str = "apt-get"
    hostname: str = "edge-host"
    tun: bool = True
    systemd: bool = True
    apt: bool = False
    seeded: set = field(default_factory=set)

    def __post_init__(self):
        self.upper = self.root / "upper"
        self.work = self.root / "work"
        self.merged = self.root / "merged"
        for d in (self.upper, self.work, self.merged):
            d.mkdir(parents=True)
        if not self.apt:
            # The installer cases see a host whose only package manager is the stub they name.
            for tool in ("/usr/bin/apt", "/usr/bin/apt-get"):
                if (self.lower / tool.lstrip("/")).exists():
                    self.remove(tool)
        stubs = {
            "/usr/sbin/modprobe": MODPROBE_STUB,
            "/usr/sbin/nft": NFT_STUB,
            "/usr/lib/stubs/brivel-agent": AGENT_STUB,
            "/usr/lib/stubs/brivel-relay": RELAY_STUB,
        }
        if self.systemd:
            stubs["/usr/bin/systemctl"] = SYSTEMCTL_STUB
            stubs["/usr/bin/journalctl"] = JOURNALCTL_STUB
        if self.package_manager:
            stubs[f"/usr/bin/{self.package_manager}"] = PACKAGE_MANAGER_STUB
        for path, text in stubs.items():
            self.write(path, text, 0o755)
        self.mkdir("/var/lib/stubs")
        self.mkdir("/etc/stub-control")

    # -- seeding and reading ----------------------------------------------------

    def _upper(self, path):
        return self.upper / path.lstrip("/")

    def _make_parents(self, path):
        """Creates missing parent directories in the upper layer with the lower layer's modes."""
        rel = Path(path.lstrip("/"))
        for parent in reversed(rel.parents[:-1] if len(rel.parents) > 1 else []):
            up = self.upper / parent
            if up.exists():
                continue
            low = self.lower / parent
            mode = stat.S_IMODE(low.stat().st_mode) if low.is_dir() and not low.is_symlink() else 0o755
            up.mkdir()
            os.chmod(up, mode)

    def write(self, path, content, mode=0o644):
        self._make_parents(path)
        target = self._upper(path)
        if target.is_symlink() or target.exists():
            target.unlink()
        target.write_bytes(content.encode() if isinstance(content, str) else content)
        os.chmod(target, mode)
        self.seeded.add(path)

    def symlink(self, path, points_to):
        self._make_parents(path)
        os.symlink(points_to, self._upper(path))
        self.seeded.add(path)

    def mkdir(self, path, mode=0o755):
        self._make_parents(path + "/x")
        target = self._upper(path)
        target.mkdir(exist_ok=True)
        os.chmod(target, mode)
        self.seeded.add(path)

    def remove(self, path):
        """Hides `path` of the pristine tree from this case (an overlay whiteout)."""
        self._make_parents(path)
        os.mknod(self._upper(path), stat.S_IFCHR, os.makedev(0, 0))
        self.seeded.add(path)

    def control(self, name, content=""):
        self.write(f"/etc/stub-control/{name}", content)

    def path(self, path):
        """Where `path` of the case's root is now (upper first, then the pristine tree), or None."""
        rel = path.lstrip("/")
        up = self.upper / rel
        if up.is_symlink() or up.exists():
            st = up.lstat()
            if stat.S_ISCHR(st.st_mode) and st.st_rdev == 0:
                return None  # removed by the script (overlay whiteout)
            return up
        low = self.lower / rel
        return low if low.is_symlink() or low.exists() else None

    def exists(self, path):
        return self.path(path) is not None

    def read(self, path):
        found = self.path(path)
        assert found is not None, f"{path} does not exist in the sandbox"
        return found.read_text()

    def mode(self, path):
        found = self.path(path)
        assert found is not None, f"{path} does not exist in the sandbox"
        st = found.lstat()
        return stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid

    def listdir(self, path):
        names = set()
        for layer in (self.lower, self.upper):
            d = layer / path.lstrip("/")
            if d.is_dir() and not d.is_symlink():
                names.update(os.listdir(d))
        return sorted(n for n in names if self.exists(f"{path.rstrip('/')}/{n}"))

    def calls(self, program=None):
        found = self.path(CALLS_LOG)
        lines = found.read_text().splitlines() if found else []
        if program:
            lines = [line for line in lines if line.split(" ", 1)[0] == program]
        return lines

    def changes(self):
        """Paths the run created or changed (everything in the upper layer that the test did not seed)."""
        seeded_dirs = {str(Path(p).parent) for p in self.seeded} | self.seeded
        changed = []
        for dirpath, dirnames, filenames in os.walk(self.upper):
            for name in dirnames + filenames:
                rel = "/" + os.path.relpath(os.path.join(dirpath, name), self.upper)
                if rel in self.seeded:
                    continue
                if any(p.startswith(rel + "/") for p in seeded_dirs) and (self.upper / rel.lstrip("/")).is_dir():
                    continue  # a parent of something the test put there
                changed.append(rel)
        return sorted(changed)

    def user_id(self, name):
        for line in self.read("/etc/passwd").splitlines():
            fields = line.split(":")
            if fields[0] == name:
                return int(fields[2])
        return None

    # -- running ----------------------------------------------------------------

    def run(self, command, *, stdin=b"", env=None, user=None, tty=None, timeout=RUN_TIMEOUT_SECONDS):
        """Runs `command` (a list) as root (or `user`, "UID:GID") inside the case's root.

        `stdin` is fed to the command (the script, when it is piped in). With `tty` (a
        (master, slave) pair from pty.openpty) the slave becomes the controlling terminal;
        without it the command has no terminal at all.
        """
        setup = r"""
set -eu
lower=$1 upper=$2 work=$3 merged=$4 host=$5 tun=$6 user=$7
shift 7
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$upper,workdir=$work" "$merged"
mount -t proc proc "$merged/proc"
mount -t tmpfs -o mode=0755,size=1m tmpfs "$merged/dev"
mknod -m 666 "$merged/dev/null" c 1 3
mknod -m 666 "$merged/dev/zero" c 1 5
mknod -m 666 "$merged/dev/full" c 1 7
mknod -m 666 "$merged/dev/random" c 1 8
mknod -m 666 "$merged/dev/urandom" c 1 9
mknod -m 666 "$merged/dev/tty" c 5 0
ln -s /proc/self/fd "$merged/dev/fd"
ln -s /proc/self/fd/0 "$merged/dev/stdin"
ln -s /proc/self/fd/1 "$merged/dev/stdout"
ln -s /proc/self/fd/2 "$merged/dev/stderr"
if [ "$tun" = yes ]; then
  mkdir "$merged/dev/net"
  mknod -m 666 "$merged/dev/net/tun" c 10 200
fi
hostname "$host"
if [ -n "$user" ]; then
  exec chroot --userspec="$user" "$merged" /usr/bin/env -i "$@"
fi
exec chroot "$merged" /usr/bin/env -i "$@"
"""
        environment = {"PATH": SANDBOX_PATH, "HOME": "/root", "LANG": "C.UTF-8", "TERM": "dumb"}
        environment.update(env or {})
        argv = ["unshare", "--mount", "--uts", "--ipc", "--pid", "--fork", "--kill-child", "--propagation", "private",
                "/bin/sh", "-c", setup, "sandbox", str(self.lower), str(self.upper), str(self.work),
                str(self.merged), self.hostname, "yes" if self.tun else "no", user or "",
                *[f"{k}={v}" for k, v in environment.items()], *command]

        def make_controlling_terminal():
            if tty is not None:
                import fcntl
                import termios
                fcntl.ioctl(tty[1], termios.TIOCSCTTY, 0)

        process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True, pass_fds=(tty[1],) if tty else (),
                                   preexec_fn=make_controlling_terminal if tty else None)
        try:
            out, err = process.communicate(stdin, timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            raise AssertionError(f"sandbox run timed out; stderr so far:\n{err.decode(errors='replace')}")
        return Result(process.returncode, out.decode(errors="replace"), err.decode(errors="replace"))
