"""Shared fixtures of the end-to-end tests.

The development coordinator (tools/dev-coordinator) runs as a real process on
a free loopback port; each test gets its own instance, its own record
directory and its access log under the test's temporary directory.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
DEV_COORDINATOR = REPO_ROOT / "tools" / "dev-coordinator" / "dev_coordinator.py"
START_TIMEOUT_SECONDS = 10
STOP_TIMEOUT_SECONDS = 10


class DevCoordinator:
    """A running development coordinator process."""

    def __init__(self, process, port, record_dir, log_path):
        self.process = process
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        self.record_dir = record_dir
        self.log_path = log_path

    def records(self, name):
        """The parsed lines of a record file (blocks.jsonl, pressure.jsonl, install.jsonl, requests.jsonl)."""
        return [json.loads(line) for line in self.raw_records(name)]

    def raw_records(self, name):
        path = self.record_dir / name
        return path.read_bytes().splitlines() if path.exists() else []

    def stop(self, sig=signal.SIGTERM):
        """Stops the process with `sig` and returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(STOP_TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


def launch_dev_coordinator(workdir, *args):
    """Starts the coordinator with extra command-line `args` and waits until it listens."""
    workdir.mkdir(parents=True, exist_ok=True)
    ready = workdir / "port"
    record_dir = workdir / "records"
    log_path = workdir / "dev-coordinator.log"
    command = [sys.executable, str(DEV_COORDINATOR), "--listen", "127.0.0.1:0", "--ready-file", str(ready),
               "--record-dir", str(record_dir), *args]
    # Settings come from `args` alone, not from the caller's BRIVEL_DEV_* variables.
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRIVEL_DEV_")}
    with open(log_path, "ab") as log:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
    deadline = time.monotonic() + START_TIMEOUT_SECONDS
    while not ready.exists():
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            process.wait()
            raise RuntimeError(f"dev coordinator did not start:\n{log_path.read_text()}")
        time.sleep(0.02)
    return DevCoordinator(process, int(ready.read_text()), record_dir, log_path)


@pytest.fixture
def start_dev_coordinator(tmp_path):
    """Factory: start_dev_coordinator(*args) -> DevCoordinator; every instance is stopped after the test."""
    started = []

    def start(*args):
        coordinator = launch_dev_coordinator(tmp_path / f"dev-coordinator-{len(started)}", *args)
        started.append(coordinator)
        return coordinator

    yield start
    for coordinator in started:
        coordinator.stop()


@pytest.fixture
def dev_coordinator(start_dev_coordinator):
    """A development coordinator with default settings."""
    return start_dev_coordinator()


@pytest.fixture
def dev_coordinator_url(dev_coordinator):
    """Base URL (http://127.0.0.1:PORT) of a development coordinator with default settings."""
    return dev_coordinator.url


# -- the dashboard ----------------------------------------------------------------


@pytest.fixture
def start_dashboard(tmp_path):
    """Factory: start_dashboard(coordinator_url, *extra_args, env=None, insecure_http=True, skip=())
    -> a listening Service (with `port` and `base`) started by support.launch_dashboard, its files
    under the test's temporary directory; every instance is stopped after the test."""
    from support import launch_dashboard

    started = []

    def start(coordinator_url, *extra, **options):
        workdir = tmp_path / f"dashboard-{len(started)}"
        workdir.mkdir()
        svc = launch_dashboard(coordinator_url, *extra, workdir=workdir, **options)
        started.append(svc)
        return svc

    yield start
    for svc in started:
        svc.stop()


# -- throw-away root file systems (installer and package tests) ---------------------------------


@pytest.fixture(scope="session")
def rootfs_builds():
    """The distributions' pristine trees; pytest_collection_finish starts building the ones the
    collected tests need as soon as collection ends."""
    from installer_sandbox import shared_builds

    if os.geteuid() != 0:
        pytest.skip("the installer sandbox needs root (mount namespaces, overlayfs, chroot)")
    for tool in ("mmdebstrap", "unshare", "chroot", "gpg", "dpkg-deb"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is missing; scripts/setup installs it")
    return shared_builds()


@pytest.fixture
def sandbox(rootfs_builds, tmp_path):
    """Factory: sandbox(distribution="debian-12", **options) -> a fresh Sandbox over that distribution."""
    from installer_sandbox import Sandbox, Unavailable

    made = []

    def make(distribution="debian-12", **options):
        try:
            lower = rootfs_builds.get(distribution)
        except Unavailable as reason:
            pytest.skip(f"{distribution}: {reason}")
        box = Sandbox(lower, tmp_path / f"case-{len(made)}", **options)
        made.append(box)
        return box

    return make


def _is_xdist_worker(config):
    return hasattr(config, "workerinput")


def pytest_configure(config):
    """In a parallel run (pytest-xdist), the controller makes the one directory every worker builds
    the installer tests' trees in; each worker learns it from its worker input."""
    import installer_sandbox

    if _is_xdist_worker(config):
        base = config.workerinput.get("brivel_rootfs_base")
        if base:
            installer_sandbox.use_shared_base(base)
    elif getattr(config.option, "numprocesses", None):
        config._brivel_rootfs_base = installer_sandbox.new_shared_base()


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    base = getattr(node.config, "_brivel_rootfs_base", None)
    if base:
        node.workerinput["brivel_rootfs_base"] = base


def pytest_unconfigure(config):
    base = getattr(config, "_brivel_rootfs_base", None)
    if base:
        import installer_sandbox

        installer_sandbox.remove_shared_base(base)


# The root file systems each test file needs.
ROOTFS_USERS = {"test_installers.py": ("debian-12", "ubuntu-22.04"), "test_package.py": ("debian-12",)}


def pytest_collection_finish(session):
    """Starts building the root file systems the collected tests need in the background as soon as
    they are known, so that the builds overlap the tests that run before them."""
    needed = {name for item in session.items for name in ROOTFS_USERS.get(Path(str(item.fspath)).name, ())}
    if needed:
        import installer_sandbox

        if installer_sandbox.can_build():
            installer_sandbox.shared_builds().start(*sorted(needed))


def pytest_sessionfinish(session):
    import installer_sandbox

    installer_sandbox.finish_shared_builds()


# -- under CI a skip is a gap, not a pass ------------------------------------------------------


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """With CI=true, a test that skips itself (a missing tool, an unreachable archive) fails: a
    machine without what the tests need must not run green."""
    outcome = yield
    report = outcome.get_result()
    if os.environ.get("CI") == "true" and report.skipped and not hasattr(report, "wasxfail"):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = f"skipped under CI=true: {reason}"
