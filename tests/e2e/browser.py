"""A headless Chromium driven over the DevTools protocol on a pipe (no extra Python packages)."""
import base64
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import time


def chromium_path():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found:
            return found
    return None


class Browser:
    """One headless browser with one page. `evaluate` runs script in the page and returns its value."""

    def __init__(self, extra_args=()):
        self._profile = tempfile.mkdtemp(prefix="brivel-chromium-")
        to_child_r, self._to_child = os.pipe()
        self._from_child, from_child_w = os.pipe()
        # The protocol pipe is fd 3 (commands in) and fd 4 (answers out) in the browser; park our
        # ends above them so the dup2 calls in the child never overwrite one another.
        hi_r = fcntl.fcntl(to_child_r, fcntl.F_DUPFD, 10)
        hi_w = fcntl.fcntl(from_child_w, fcntl.F_DUPFD, 10)
        os.close(to_child_r)
        os.close(from_child_w)

        def wire():
            os.dup2(hi_r, 3)
            os.dup2(hi_w, 4)

        self.proc = subprocess.Popen(
            [chromium_path(), "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--disable-background-networking", "--disable-extensions", "--disable-sync", "--no-first-run",
             "--no-default-browser-check", "--remote-debugging-pipe", f"--user-data-dir={self._profile}",
             *extra_args, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=wire, pass_fds=(3, 4, hi_r, hi_w))
        os.close(hi_r)
        os.close(hi_w)
        self._buf = b""
        self._next_id = 0
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self._session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]

    def call(self, method, session=None, **params):
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self._to_child, json.dumps(msg).encode() + b"\0")
        while True:
            reply = self._read()
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def _read(self):
        while b"\0" not in self._buf:
            chunk = os.read(self._from_child, 65536)
            if not chunk:
                raise RuntimeError("the browser closed its protocol pipe")
            self._buf += chunk
        raw, self._buf = self._buf.split(b"\0", 1)
        return json.loads(raw)

    def add_script_on_new_document(self, source):
        """Runs `source` in every document this page loads from now on, before the document's own scripts."""
        self.call("Page.enable", self._session)
        self.call("Page.addScriptToEvaluateOnNewDocument", self._session, source=source)

    def cookies(self, url):
        """The cookies the browser would send to `url`, HttpOnly ones included."""
        return self.call("Network.getCookies", self._session, urls=[url])["cookies"]

    def navigate(self, url):
        self.call("Page.navigate", self._session, url=url)

    def evaluate(self, expression, await_promise=False):
        result = self.call("Runtime.evaluate", self._session, expression=expression, returnByValue=True,
                           awaitPromise=await_promise)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=20.0):
        """Evaluates `expression` until it is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.evaluate(expression)
            except RuntimeError as err:  # the page may be between documents
                last = err
            if last and not isinstance(last, RuntimeError):
                return last
            time.sleep(0.1)
        raise AssertionError(f"{expression} stayed {last!r}")

    def set_viewport(self, width, height, mobile=False):
        """Lays the page out as a window of `width` x `height` CSS pixels (a phone's with `mobile`)."""
        self.call("Emulation.setDeviceMetricsOverride", self._session, width=width, height=height,
                  deviceScaleFactor=1, mobile=mobile)

    def screenshot(self, path):
        """Saves the whole page, not just the visible part, as a PNG file at `path`."""
        data = self.call("Page.captureScreenshot", self._session, format="png", captureBeyondViewport=True)["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))
        return path

    # Keys as the keyboard sends them: (key, code, Windows virtual key code, text typed).
    KEYS = {
        "Tab": ("Tab", "Tab", 9, ""),
        "Enter": ("Enter", "Enter", 13, "\r"),
        "Escape": ("Escape", "Escape", 27, ""),
        "Space": (" ", "Space", 32, " "),
        "ArrowDown": ("ArrowDown", "ArrowDown", 40, ""),
    }

    def press(self, name, shift=False):
        """Presses and releases one key of KEYS, as a person at the keyboard would."""
        key, code, vk, text = self.KEYS[name]
        common = {"key": key, "code": code, "windowsVirtualKeyCode": vk, "modifiers": 8 if shift else 0}
        self.call("Input.dispatchKeyEvent", self._session, type="keyDown", text=text, **common)
        self.call("Input.dispatchKeyEvent", self._session, type="keyUp", **common)

    def type_text(self, text):
        """Types `text` into the focused control."""
        self.call("Input.insertText", self._session, text=text)

    def close(self):
        try:
            self.call("Browser.close")
        except (RuntimeError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._to_child)
        os.close(self._from_child)
        shutil.rmtree(self._profile, ignore_errors=True)


# Notes what happened on a browser challenge page into the tab's session storage before the page
# leaves: whether it ran in a secure context, how many digests the browser's own SHA-256
# computed (SubtleCrypto exists only in secure contexts), how long it stayed (from the document's
# creation to leaving) and the nonce it posted.
_CHALLENGE_PROBE = """
(() => {
  let digests = 0;
  if (typeof SubtleCrypto !== "undefined") {
    const digest = SubtleCrypto.prototype.digest;
    SubtleCrypto.prototype.digest = function () { digests++; return digest.apply(this, arguments); };
  }
  const createdAt = Date.now();
  addEventListener("pagehide", () => {
    if (!document.getElementById("challenge-form")) return;
    const nonce = document.querySelector("#challenge-form input[name=nonce]");
    sessionStorage.setItem("brivel-challenge-probe", JSON.stringify({
      secure_context: isSecureContext, browser_digests: digests, solve_ms: Date.now() - createdAt,
      nonce: nonce ? nonce.value : null}));
  });
})();
"""


# The development coordinator's account.
DEV_EMAIL = "admin@example.com"
DEV_PASSWORD = "brivel-dev"


def submit_sign_in(browser, email=DEV_EMAIL, password=DEV_PASSWORD):
    """Fills in the console's sign-in form (already on the page) and submits it."""
    browser.evaluate(f"""(() => {{
        const form = document.querySelector('form.login');
        form.querySelector('input[name=email]').value = {json.dumps(email)};
        form.querySelector('input[name=password]').value = {json.dumps(password)};
        form.requestSubmit();
    }})()""")


def pass_challenge(browser, url, landed, timeout=120.0):
    """Loads `url`, which the server answers with the browser challenge, and waits until the page
    has solved it and the browser is back from the verification endpoint on a page for which the
    script expression `landed` is true. Returns what the challenge page noted (`secure_context`,
    `browser_digests`, `solve_ms`, `nonce`) plus `seconds` (navigation to landing, as the harness saw it)
    and `location` (the address the browser ended on)."""
    if not getattr(browser, "_challenge_probe", False):
        browser.add_script_on_new_document(_CHALLENGE_PROBE)
        browser._challenge_probe = True
    # A note left by an earlier challenge on this origin must not count for this one.
    browser.evaluate("(() => { try { sessionStorage.removeItem('brivel-challenge-probe'); } catch (e) {} })()")
    started = time.monotonic()
    browser.navigate(url)
    record = browser.wait_for(
        f"({landed}) && sessionStorage.getItem('brivel-challenge-probe')", timeout=timeout)
    result = json.loads(record)
    result["seconds"] = time.monotonic() - started
    result["location"] = browser.evaluate("location.href")
    return result
