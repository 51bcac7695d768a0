"""The operators' console in headless Chromium against the built brivel-dashboard and the development
coordinator: signing in, every page at desktop and phone widths (screenshots under
$TMPDIR/brivel-console-screenshots/), the firewall page with a real block and a rule saved in its editor, and the
Add Peer and Add Relay dialogs followed to the end by real runs of the installers in the installer
sandbox, one of them by keyboard alone."""

import json
import os
import re
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from browser import Browser, chromium_path, submit_sign_in
# The installer tests' fixtures: the package repository and a terminal to type the one-time key
# into (the distributions' trees and a sandbox per case come from conftest).
from test_installers import NODE_ID, package_repo, terminal  # noqa: F401

# Screenshots land in the temporary directory (BRIVEL_SCREENSHOT_DIR chooses another), never in
# the checkout; the run prints where.
SCREENSHOTS = Path(os.environ.get("BRIVEL_SCREENSHOT_DIR") or Path(tempfile.gettempdir()) / "brivel-console-screenshots")
SIZES = {"desktop": (1280, 860, False), "phone": (390, 844, True)}
PAGES = {"overview": "/", "peers": "/peers", "events": "/events", "firewall": "/waf", "settings": "/settings"}
SUDO_SHIM = '#!/bin/sh\n# The sandbox runs as root already: sudo just runs the command.\nexec "$@"\n'


@pytest.fixture
def browser():
    if chromium_path() is None:
        pytest.fail("Chromium is missing; scripts/setup installs it")
    started = Browser()
    yield started
    started.close()


@pytest.fixture
def console(start_dev_coordinator, browser, start_dashboard):
    """A dashboard in front of a fresh development coordinator, and a browser signed in to it."""
    coordinator = start_dev_coordinator()
    service = start_dashboard(coordinator.url)
    try:
        browser.set_viewport(*SIZES["desktop"])
        sign_in(browser, service.base)
        yield service, coordinator
    finally:
        # Leaving the page and stopping the coordinator end the proxied event streams first, so the
        # service's graceful drain has nothing to wait for.
        browser.navigate("about:blank")
        coordinator.stop()
        service.stop()


def sign_in(browser, base):
    browser.navigate(base + "/")
    browser.wait_for("document.querySelector('form.login') !== null")
    assert browser.evaluate("document.documentElement.dataset.csrf") == "absent"
    submit_sign_in(browser)
    browser.wait_for("document.querySelector('#session-user-name')?.textContent === 'Dev Admin'")


def fetch_status(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


def shoot(browser, name):
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    path = browser.screenshot(str(SCREENSHOTS / f"{name}.png"))
    print(f"screenshot: {path}")
    return path


def click(browser, selector):
    browser.wait_for(f"(() => {{ const b = document.querySelector({json.dumps(selector)}); "
                     "return b !== null && !b.disabled; })()")
    browser.evaluate(f"document.querySelector({json.dumps(selector)}).click()")


def text_of(browser, selector):
    return browser.evaluate(f"document.querySelector({json.dumps(selector)})?.textContent ?? null")


def install_state(browser):
    return browser.evaluate("document.querySelector('#install-status')?.dataset.state ?? null")


# -- pages ------------------------------------------------------------------------------------------


def test_pages_firewall_activity_and_live_events(console, browser):
    service, coordinator = console
    base = service.base
    service.wait_for("waf_remote_rules_synced")

    # Signed in: the header names the user and offers sign-out; the debugging pill is gone.
    assert browser.evaluate("document.querySelector('#csrf-state') === null")
    assert browser.evaluate("document.querySelector('#sign-out').textContent") == "Sign out"
    browser.navigate(base + "/events")  # a fresh load carries the session's token
    browser.wait_for("document.querySelector('#stream-state')?.dataset.state === 'open'")
    assert browser.evaluate("document.documentElement.dataset.csrf") == "present"

    # A request the coordinator's sample rule blocks reaches the coordinator, the live events and the
    # firewall page.
    assert fetch_status(base + "/dev-blocked-path?probe=1") == 403
    browser.wait_for("[...document.querySelectorAll('#event-list li[data-type=\"waf.block\"]')]"
                     ".some(li => li.textContent.includes('/dev-blocked-path'))")
    # Paused, new events wait behind the button; the filter hides what does not match.
    click(browser, "#pause-events")
    report = urllib.request.Request(coordinator.url + "/v1/waf/blocks/ingest", method="POST",
                                    data=json.dumps({"client_ip": "198.51.100.4", "request_uri": "/paused"}).encode(),
                                    headers={"Content-Type": "application/json"})
    urllib.request.urlopen(report, timeout=10).close()
    # Other events (the service's own rule synchronisation, say) may arrive while paused too.
    browser.wait_for("document.querySelector('#pause-events').textContent.startsWith('Resume (')")
    assert not browser.evaluate("document.querySelector('#event-list').textContent.includes('/paused')")
    click(browser, "#pause-events")
    browser.wait_for("document.querySelector('#event-list').textContent.includes('/paused')")
    browser.evaluate("""(() => {
        const box = document.querySelector('input[name=filter]');
        box.value = 'no-such-thing'; box.dispatchEvent(new Event('input'));
    })()""")
    assert browser.wait_for("[...document.querySelectorAll('#event-list li')].every(li => li.hidden)")

    browser.navigate(base + "/waf")
    browser.wait_for("document.querySelector('#waf-activity td') !== null")
    row = browser.evaluate("[...document.querySelectorAll('#waf-activity tbody tr')]"
                           ".map(tr => [...tr.cells].map(td => td.textContent))"
                           ".find(cells => cells[3] === 'GET /dev-blocked-path')")
    assert row[1:] == ["127.0.0.0/24", "Dev marker path", "GET /dev-blocked-path", "block"], row
    titles = browser.evaluate("[...document.querySelectorAll('#waf-activity svg.chart title')].map(t => t.textContent)")
    assert "Dev marker path 1" in titles[0] and "127.0.0.0/24 1" in titles[1] and "198.51.100.0/24 1" in titles[1]
    rules = browser.wait_for("document.querySelector('#waf-rules') && [...document.querySelectorAll('#waf-rules tbody tr')]"
                             ".map(tr => [tr.cells[1].textContent, tr.cells[2].textContent, tr.cells[3].textContent])")
    assert rules[:2] == [["enforce", "10", "yes"], ["enforce", "20", "yes"]] and rules[2][2] == "no"

    # Every page, at desktop and phone widths; nothing overflows the phone's width.
    shots = []
    for size, (width, height, mobile) in SIZES.items():
        browser.set_viewport(width, height, mobile)
        for name, path in PAGES.items():
            browser.navigate(base + path)
            browser.wait_for("document.querySelector('main h1') !== null && !document.querySelector('main .muted')?.textContent.startsWith('Loading')")
            if name == "firewall":
                browser.wait_for("document.querySelector('#waf-activity svg') !== null")
            shots.append(shoot(browser, f"{name}-{size}"))
            if mobile:
                assert browser.evaluate("document.documentElement.scrollWidth") <= width, name
    assert all(os.path.getsize(p) > 5000 for p in shots)

    # Signing out lands on the sign-in form.
    click(browser, "#sign-out")
    browser.wait_for("document.querySelector('form.login') !== null")


def test_rule_saved_in_the_editor_blocks_the_next_matching_request(console, browser):
    service, coordinator = console
    base = service.base
    service.wait_for("waf_remote_rules_synced")
    synced = sum(1 for r in service.records if r.get("msg") == "waf_remote_rules_synced")
    assert fetch_status(base + "/console-e2e-marker") == 200

    browser.navigate(base + "/waf")
    click(browser, "#new-rule")
    browser.wait_for("document.querySelector('#rule-editor') !== null")
    browser.evaluate("""(() => {
        const form = document.querySelector('#rule-editor');
        const set = (name, value) => { const f = form.querySelector(`[name=${name}]`); f.value = value; f.dispatchEvent(new Event('change')); };
        set('name', 'Console e2e marker');
        set('pattern', '(?i)/console-e2e-marker');
        set('priority', '10');
        form.querySelector('input[name=fields][value=url]').checked = true;
    })()""")
    shoot(browser, "firewall-rule-editor-desktop")
    browser.evaluate("document.querySelector('#rule-editor').requestSubmit()")
    browser.wait_for("document.querySelector('#rule-editor') === null && "
                     "document.querySelector('#waf-rules')?.textContent.includes('Console e2e marker')")
    saved = [r for r in json.loads(urllib.request.urlopen(coordinator.url + "/v1/waf/rules").read())
             if r["name"] == "Console e2e marker"]
    # The list was rebuilt; focus is on the saved rule's own Edit button.
    assert browser.wait_for("document.activeElement?.dataset.ruleId ?? null") == saved[0]["id"]
    assert saved and saved[0]["pattern"] == "(?i)/console-e2e-marker" and saved[0]["fields"] == ["url"]
    assert (saved[0]["mode"], saved[0]["priority"], saved[0]["enabled"]) == ("enforce", 10, True)

    # The service takes it at its next synchronisation (every 30 seconds), then blocks the path; a busy
    # machine may start that synchronisation late.
    deadline = time.monotonic() + 60
    while fetch_status(base + "/console-e2e-marker") != 403:
        assert time.monotonic() < deadline, "the saved rule never took effect"
        time.sleep(0.5)
    latest = [r for r in service.records if r.get("msg") == "waf_remote_rules_synced"]
    assert len(latest) > synced and latest[-1]["managed_rule_count"] == 3


# -- Add Peer and Add Relay, driven by the installers themselves ---------------------------------------


def run_in_background(box, command, terminal, env=None):
    """Runs `command` in the sandbox on a thread; returns (thread, result holder)."""
    result = {}

    def run():
        result["run"] = box.run(["/bin/bash", "-c", command], tty=terminal, env=env, timeout=150)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, result


def follow_to_key(browser, timeout=120):
    """Waits until the installer asks for the key (the key button is then enabled), generates the key
    and returns it."""
    browser.wait_for("document.querySelector('#install-status')?.dataset.state === 'ready'", timeout=timeout)
    click(browser, "#generate-key")
    key = browser.wait_for("document.querySelector('#auth-key')?.textContent")
    assert browser.evaluate("document.querySelector('#generate-key').disabled")
    # The disabled Generate button cannot keep focus; it moves to the next step, copying the key.
    assert browser.evaluate("document.activeElement?.id") == "copy-key"
    # A slow or busy machine may show the countdown a few seconds on; the key lasts 60 seconds.
    countdown = text_of(browser, "#key-countdown")
    match = re.fullmatch(r"expires in (\d+) s", countdown or "")
    assert match and 50 <= int(match.group(1)) <= 60, countdown
    return key


def test_add_peer_follows_the_agent_installer_to_complete(console, browser, sandbox, package_repo, terminal):
    service, coordinator = console
    box = sandbox()
    box.control("agent-enrolls", NODE_ID)
    box.write("/usr/local/bin/sudo", SUDO_SHIM, 0o755)

    browser.navigate(service.base + "/peers")
    click(browser, "#add-peer")
    browser.evaluate("""(() => {
        const form = document.querySelector('dialog form');
        form.querySelector('[name=name]').value = 'e2e-peer';
        form.querySelector('[name=profile]').value = 'security';
        form.querySelector('[name=exit_node]').checked = true;
        form.requestSubmit();
    })()""")
    command = browser.wait_for("document.querySelector('#install-command')?.textContent")
    # The session was created through the dashboard; the coordinator writes its request record after
    # answering, so the record may land a moment after the command shows.
    deadline = time.monotonic() + 10
    while not any(r["path"] == "/v1/install/sessions" and r["status"] == 201
                  for r in coordinator.records("requests.jsonl")):
        assert time.monotonic() < deadline, "the coordinator never recorded the install session's creation"
        time.sleep(0.1)
    assert command.startswith(f"curl -fsSL {service.base}/install.sh | sudo bash -s -- --coordinator-url {coordinator.url} --token et_")
    assert command.endswith(" --name e2e-peer --profile security --exit-node") and "--session-id is_" in command
    assert browser.wait_for("document.querySelector('#install-status')?.dataset.state") == "waiting"
    assert browser.evaluate("document.querySelector('#generate-key').disabled")

    thread, result = run_in_background(box, f"{command} --repo-url {package_repo.url}", terminal)
    key = follow_to_key(browser)
    shoot(browser, "add-peer-key-desktop")
    os.write(terminal[0], (key + "\n").encode())
    browser.wait_for("document.querySelector('#install-status')?.dataset.state === 'complete'", timeout=60)
    assert text_of(browser, "[data-field='Node ID']") == NODE_ID
    assert text_of(browser, "[data-field='Mesh address']").startswith("100.64.")
    shoot(browser, "add-peer-complete-desktop")
    thread.join(60)
    run = result["run"]
    assert run.returncode == 0, run.stderr
    assert "  Agent enrolled successfully!" in run.stdout
    assert f"BRIVEL_AGENT_AUTH_KEY={key}" in box.read("/etc/brivel/agent.env").splitlines()
    assert "BRIVEL_AGENT_NAME=e2e-peer" in box.read("/etc/brivel/agent.env").splitlines()
    steps = [r["endpoint"] for r in coordinator.records("install.jsonl")]
    assert steps == ["start", "ready", "complete"]


def test_add_relay_follows_the_relay_installer_to_complete(console, browser, sandbox, package_repo, terminal):
    service, coordinator = console
    box = sandbox()
    box.write("/usr/local/bin/sudo", SUDO_SHIM, 0o755)

    browser.navigate(service.base + "/")
    click(browser, "#add-relay")
    browser.evaluate("""(() => {
        const form = document.querySelector('dialog form');
        form.querySelector('[name=name]').value = 'e2e-relay';
        form.querySelector('[name=region]').value = 'eu-west';
        form.querySelector('[name=public_addr]').value = '203.0.113.9';
        form.requestSubmit();
    })()""")
    command = browser.wait_for("document.querySelector('#install-command')?.textContent")
    assert command.startswith(f"curl -fsSL {service.base}/relay-setup.sh | sudo bash -s -- --coordinator-url {coordinator.url} --session-id is_")
    assert command.endswith(" --name e2e-relay --region eu-west --public-addr 203.0.113.9")

    thread, result = run_in_background(box, command, terminal, env={"REPO_URL": package_repo.url})
    key = follow_to_key(browser)
    assert key.startswith("rk_") and browser.evaluate("document.querySelector('#generate-key').textContent") == "Generate one-time key"
    os.write(terminal[0], (key + "\n").encode())
    browser.wait_for("document.querySelector('#install-status')?.dataset.state === 'complete'", timeout=60)
    thread.join(60)
    run = result["run"]
    assert run.returncode == 0, run.stderr
    relay_id = json.loads(box.read("/var/lib/brivel/relay/relay.state"))["relay_id"]
    assert text_of(browser, "[data-field='Relay ID']") == relay_id
    assert text_of(browser, "[data-field='Public address']") == "203.0.113.9:4243"
    assert text_of(browser, "[data-field='Region']") == "eu-west"
    shoot(browser, "add-relay-complete-desktop")
    # The key was good once: a second exchange with it is refused.
    again = urllib.request.Request(coordinator.url + "/v1/relay/enroll-exchange", method="POST",
                                   data=json.dumps({"auth_key": key}).encode(),
                                   headers={"Content-Type": "application/json"})
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(again, timeout=10)
    assert refused.value.code == 401


# -- keyboard only -------------------------------------------------------------------------------------


def active(browser):
    return browser.evaluate("""(() => { const a = document.activeElement;
        return a ? (a.id || a.name || a.textContent.trim()) : null; })()""")


def test_add_peer_dialog_by_keyboard_alone(console, browser):
    service, coordinator = console
    browser.set_viewport(*SIZES["phone"])
    browser.navigate(service.base + "/peers")
    browser.wait_for("document.querySelector('#add-peer') !== null")
    # From the top of the page, Tab reaches the Add peer button after the header's links and sign-out.
    for _ in range(12):
        browser.press("Tab")
        if active(browser) == "add-peer":
            break
    assert active(browser) == "add-peer"
    browser.press("Enter")
    browser.wait_for("document.querySelector('dialog[open]') !== null")
    assert active(browser) == "name"  # focus starts in the dialog's first field
    browser.type_text("kbd-peer")
    browser.press("Tab")
    assert active(browser) == "profile"
    browser.press("ArrowDown")
    browser.press("Tab")
    assert active(browser) == "exit_node"
    browser.press("Space")
    browser.press("Tab")
    assert active(browser) == "Create install command"
    browser.press("Enter")
    command = browser.wait_for("document.querySelector('#install-command')?.textContent")
    assert command.endswith(" --name kbd-peer --profile firewall --exit-node"), command
    shoot(browser, "add-peer-waiting-phone")
    # Tab never leaves the open dialog.
    for _ in range(8):
        browser.press("Tab")
        assert browser.evaluate("document.querySelector('dialog[open]').contains(document.activeElement)")
    browser.press("Tab", shift=True)
    assert browser.evaluate("document.querySelector('dialog[open]').contains(document.activeElement)")
    # Escape closes it and gives focus back to the button that opened it.
    browser.press("Escape")
    browser.wait_for("document.querySelector('dialog') === null")
    assert active(browser) == "add-peer"


# -- what the console's coordinator refuses ------------------------------------------------------------


def test_coordinator_keeps_console_data_bounded_and_keys_to_their_kind(dev_coordinator):
    from test_dev_coordinator import call

    base = dev_coordinator.url
    status, headers, body = call(base + "/v1/auth/login", "POST", {"email": "admin@example.com", "password": "brivel-dev"})
    assert status == 200
    auth = {"Cookie": headers["Set-Cookie"].split(";")[0], "X-CSRF-Token": json.loads(body)["csrf_token"],
            "Content-Type": "application/json"}

    # A definition nested far too deep, or too large, is refused, and the rules stay readable.
    deep = {"conditions": [{}]}
    inner = deep["conditions"][0]
    for _ in range(600):
        inner["and"] = {}
        inner = inner["and"]
    assert call(base + "/v1/waf/rules", "POST", {"name": "deep", "definition_json": deep}, auth)[0] == 400
    huge = {"conditions": [{"value": "x" * 20_000}]}
    assert call(base + "/v1/waf/rules", "POST", {"name": "huge", "definition_json": huge}, auth)[0] == 400
    assert call(base + "/v1/waf/rules", "POST", {"name": "odd id", "id": "a/b", "pattern": "x"}, auth)[0] == 400
    assert call(base + "/v1/waf/rules", headers=auth)[0] == 200
    # A rule id in the path is percent-decoded.
    status, _, _ = call(base + "/v1/waf/rules/dev%2Edraft", "PUT", {"name": "Draft", "pattern": "x", "mode": "draft"}, auth)
    assert status == 200

    # Names are host-name characters only: no bidirectional overrides.
    assert call(base + "/v1/install/sessions", "POST", {"kind": "agent", "name": "a\u202eb"}, auth)[0] == 400

    # The enrollment token is only in the create answer; an Add Peer key is refused by the relay exchange.
    def ready_session(kind):
        status, _, body = call(base + "/v1/install/sessions", "POST", {"kind": kind}, auth)
        assert status == 201 and json.loads(body)["token"].startswith("et_")
        session_id = json.loads(body)["id"]
        for step in ("start", "ready"):
            call(base + f"/v1/install/{step}", "POST", {"session_id": session_id, "hostname": "h" * 2000}, auth)
        return session_id

    def issue(session_id):
        status, _, body = call(base + f"/v1/install/sessions/{session_id}/auth-key", "POST", None, auth)
        assert status == 201
        return json.loads(body)["auth_key"]

    peer = ready_session("agent")
    status, _, body = call(base + f"/v1/install/sessions/{peer}", headers=auth)
    assert status == 200 and "token" not in json.loads(body) and len(json.loads(body)["hostname"]) == 512
    assert call(base + "/v1/relay/enroll-exchange", "POST", {"auth_key": issue(peer)}, auth)[0] == 401
    # A relay key whose install failed is spent, not forgotten (which would let it pass as a key this
    # coordinator never issued).
    relay = ready_session("relay")
    key = issue(relay)
    call(base + "/v1/install/failed", "POST", {"session_id": relay, "reason": "test"}, auth)
    assert call(base + "/v1/relay/enroll-exchange", "POST", {"auth_key": key}, auth)[0] == 401
    # A replaced key is spent; the new one is good once.
    relay = ready_session("relay")
    first, second = issue(relay), issue(relay)
    assert call(base + "/v1/relay/enroll-exchange", "POST", {"auth_key": first}, auth)[0] == 401
    assert call(base + "/v1/relay/enroll-exchange", "POST", {"auth_key": second}, auth)[0] == 201
    assert call(base + "/v1/relay/enroll-exchange", "POST", {"auth_key": second}, auth)[0] == 401
