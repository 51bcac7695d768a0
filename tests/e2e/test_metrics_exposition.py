"""The /metrics exposition read by Prometheus' own checker, after traffic with awkward label values."""
import subprocess
import urllib.request

import pytest



def get(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as err:
        return err.code, err.read()


def test_promtool_accepts_the_exposition(dev_coordinator_url, tmp_path, start_dashboard):
    with start_dashboard(dev_coordinator_url) as svc:
        base = svc.base
        for path in ["/", "/healthz", "/info", "/v1/peers", "/a%22b%5Cc%0Ad=e,f", "/install/agent.sh"]:
            get(base + path)
        status, body = get(base + "/metrics")
        assert status == 200
        text = body.decode()
        assert "# TYPE" in text
        checked = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, timeout=60)
        report = (checked.stdout + checked.stderr).decode()
        # promtool exits 0 on a clean exposition and 3 when it only has lint remarks; anything else
        # (1: the text does not parse) is a fault.
        assert checked.returncode in (0, 3), report
        print("promtool remarks:\n" + report)
        (tmp_path / "metrics.txt").write_bytes(body)
