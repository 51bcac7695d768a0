"""The proof-of-work browser challenge in a real browser: headless Chromium loads a console page
that a coordinator rule puts behind the challenge, the page solves it without anyone touching it
and the browser comes back to the page it asked for holding the clearance cookie; a client that
does not run the page never gets through."""
import html
import json
import os
import re
import urllib.parse
import urllib.request

import pytest

from browser import Browser, chromium_path, pass_challenge
from support import make_cert

SECRET = "end-to-end-challenge-secret-0123456789"
# A name that is not localhost: a page served from it over plain HTTP is not a secure context,
# so the browser offers no built-in digest and the page must use its own SHA-256.
PLAIN_HOST = "challenge.test"
# Difficulties the browser solves. Difficulty 4 is what the service asks by default; the
# browser's built-in digest takes minutes for 6, so higher ones are measured on demand, e.g.
# BRIVEL_CHALLENGE_E2E_DIFFICULTIES=4,6.
DIFFICULTIES = [int(d) for d in os.environ.get("BRIVEL_CHALLENGE_E2E_DIFFICULTIES", "4").split(",")]
SOLVE_TIMEOUT = float(os.environ.get("BRIVEL_CHALLENGE_E2E_TIMEOUT", "300"))
# The console page: the only page that carries the CSRF placeholder (filled or not).
PROTECTED = "document.querySelector('meta[name=\"csrf-token\"]') !== null"
# The coordinator's rule: console pages under these paths need a browser that solves the challenge.
CHALLENGE_RULE = {"id": "ops.challenge.console", "name": "Console challenge", "description": "verify browsers",
                  "pattern": "^/(peers|settings|other)", "category": "custom", "severity": 5,
                  "action": "challenge", "priority": 10, "mode": "enforce", "fields": ["url"], "enabled": True}


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def fetch(url, method="GET", headers=None, data=None, context=None):
    opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=context))
    req = urllib.request.Request(url, method=method, headers=headers or {}, data=data)
    try:
        with opener.open(req, timeout=10) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as err:
        return err.code, err.headers, err.read()


@pytest.fixture
def gate(tmp_path, start_dev_coordinator, start_dashboard):
    """Factory: gate(difficulty, tls=False) -> base URL of a running dashboard whose coordinator
    publishes the challenge rule, once the rule is in force."""
    started = []
    rules = tmp_path / "rules.json"
    rules.write_text(json.dumps([CHALLENGE_RULE]))

    def start(difficulty, tls=False):
        coordinator = start_dev_coordinator("--quiet", "--rules-file", str(rules))
        extra = []
        if tls:
            cert, key = make_cert(tmp_path)
            extra += ["--tls-cert", cert, "--tls-key", key]
        env = dict(BRIVEL_WAF_CHALLENGE_SECRET=SECRET, BRIVEL_WAF_CHALLENGE_DIFFICULTY=difficulty,
                   BRIVEL_WAF_CHALLENGE_SECRET_FILE=tmp_path / "unused.secret")
        svc = start_dashboard(coordinator.url, *extra, env=env)
        started.append(svc)
        svc.wait_for("waf_remote_rules_synced")
        return svc.base if tls else f"http://{PLAIN_HOST}:{svc.port}"

    yield start
    for svc in started:
        svc.stop()
    assert not (tmp_path / "unused.secret").exists()


@pytest.fixture
def browser():
    if chromium_path() is None:
        pytest.skip("no Chromium on this machine")
    b = Browser(extra_args=(f"--host-resolver-rules=MAP {PLAIN_HOST} 127.0.0.1", "--no-proxy-server",
                            "--ignore-certificate-errors"))
    yield b
    b.close()


def solve_and_come_back(browser, base, report_name):
    target = base + "/peers/a%20b?tab=acl&x=1"
    run = pass_challenge(browser, target, PROTECTED, timeout=SOLVE_TIMEOUT)
    print(f"\n{report_name}: nonce {run['nonce']} found in {run['solve_ms']} ms on the page, "
          f"{run['seconds']:.2f} s from navigation to landing, {run['browser_digests']} browser digests")
    assert run["nonce"]
    assert run["location"] == target
    assert browser.evaluate("location.pathname + location.search") == "/peers/a%20b?tab=acl&x=1"
    clearance = [c for c in browser.cookies(base + "/") if c["name"] == "brivel_clearance"]
    assert len(clearance) == 1 and clearance[0]["httpOnly"] and clearance[0]["path"] == "/"
    assert clearance[0]["sameSite"] == "Lax"
    # With the cookie, the next load and a script's request are not challenged.
    browser.navigate(base + "/settings")
    assert browser.wait_for(f"{PROTECTED} && location.pathname === '/settings'")
    assert browser.evaluate("fetch('/other', {credentials: 'same-origin'}).then(r => r.status)", await_promise=True) == 200
    return run, clearance[0]


@pytest.mark.parametrize("difficulty", DIFFICULTIES)
def test_plain_http_page_solves_with_its_own_sha256(gate, browser, difficulty):
    base = gate(difficulty)
    run, cookie = solve_and_come_back(browser, base, f"plain HTTP, difficulty {difficulty}")
    assert run["secure_context"] is False and run["browser_digests"] == 0
    assert cookie["secure"] is False


@pytest.mark.parametrize("difficulty", DIFFICULTIES)
def test_https_page_solves_with_the_browser_digest(gate, browser, difficulty):
    base = gate(difficulty, tls=True)
    run, cookie = solve_and_come_back(browser, base, f"HTTPS, difficulty {difficulty}")
    assert run["secure_context"] is True and run["browser_digests"] > 0
    assert cookie["secure"] is True


def test_client_that_does_not_run_the_page_never_gets_through(gate, browser):
    base = gate(4).replace(PLAIN_HOST, "127.0.0.1")
    ua = {"User-Agent": "Mozilla/5.0 (X11; Linux x86_64) no-script"}
    status, headers, body = fetch(base + "/peers", headers=ua)
    assert status == 403 and headers["Content-Type"] == "text/html; charset=utf-8"
    assert headers["Cache-Control"] == "no-store, max-age=0"
    token = html.unescape(re.search(rb'name="token" value="([^"]*)"', body).group(1).decode())

    def post(fields):
        return fetch(base + "/__brivel/challenge/verify", "POST", ua, urllib.parse.urlencode(fields).encode())

    # The Continue button alone posts no answer; a guessed one spends the challenge.
    assert post({"token": token, "nonce": ""})[2] == b"Missing proof of work nonce\n"
    assert post({"token": token, "nonce": "guess"})[2] == b"Challenge verification failed - invalid proof of work\n"
    assert post({"token": token, "nonce": "guess"})[2] == b"Challenge verification failed - challenge already used\n"
    assert fetch(base + "/peers", headers=ua)[0] == 403
    # The page's token is no clearance.
    assert fetch(base + "/peers", headers={**ua, "Cookie": f"brivel_clearance={token}"})[0] == 403
    # A client that cannot show a page at all is refused outright.
    status, _, body = fetch(base + "/peers", headers={"User-Agent": "curl/8.0", "Accept": "*/*"})
    assert (status, body) == (403, b"403 Forbidden - Challenge required but this request cannot complete browser verification\n")

    # A browser with script switched off stays on the challenge page; its button gets nowhere.
    browser.call("Emulation.setScriptExecutionDisabled", browser._session, value=True)
    browser.navigate(base + "/peers")
    browser.wait_for("document.title === 'Client verification' && document.readyState === 'complete'")
    browser.call("Emulation.setScriptExecutionDisabled", browser._session, value=False)
    browser.evaluate("document.querySelector('#challenge-form button').click()")
    assert browser.wait_for("document.body?.innerText.trim() === 'Missing proof of work nonce'")
    assert not [c for c in browser.cookies(base + "/") if c["name"] == "brivel_clearance"]
