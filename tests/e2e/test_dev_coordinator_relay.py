"""The development coordinator's relay enrollment exchange and certificate renewal, as the relay installer uses them."""

import json
import subprocess
import sys

import pytest

from test_dev_coordinator import DEV_COORDINATOR, call

KEY = "bk_7Q2M9X4T1V8C3N6P"
JSON = {"Content-Type": "application/json"}
CERT_MEMBERS = ["cert", "key", "ca_cert", "ca_cert_prev"]


def exchange(base, body):
    status, _, answer = call(base + "/v1/relay/enroll-exchange", "POST", body, JSON)
    return status, json.loads(answer)


def renew(base, relay_id, secret=None):
    headers = {**JSON, **({"X-Brivel-Relay-Secret": secret} if secret is not None else {})}
    status, _, answer = call(base + "/v1/relay/cert-renew", "POST", {"relay_id": relay_id}, headers)
    return status, json.loads(answer)


def test_exchange_issues_an_identity_with_certificates_and_renewal_needs_its_secret(dev_coordinator):
    base = dev_coordinator.url
    request = {"auth_key": KEY, "name": "relay\tone", "public_addr": "[2001:db8::7]:4243", "region": "eu",
               "version": "relay-setup-0.9.250.95", "max_connections": 10000}
    status, answer = exchange(base, request)
    assert status == 201
    assert list(answer) == ["relay_id", "relay_secret", *CERT_MEMBERS]
    assert answer["cert"].startswith("-----BEGIN CERTIFICATE-----\n") and answer["key"].endswith("-----END PRIVATE KEY-----")
    relay_id, secret = answer["relay_id"], answer["relay_secret"]
    # A second relay gets its own identity.
    assert exchange(base, request)[1]["relay_id"] != relay_id

    status, certs = renew(base, relay_id, secret)
    assert status == 200 and list(certs) == CERT_MEMBERS
    assert renew(base, relay_id, secret + "x")[0] == 401
    assert renew(base, relay_id)[0] == 401
    assert renew(base, "relay-unknown", secret)[0] == 401

    records = dev_coordinator.records("relay.jsonl")
    assert records[0] == {"endpoint": "enroll-exchange", "body": request}
    assert [(r["endpoint"], r.get("relay_secret")) for r in records[2:]] == [
        ("cert-renew", "valid"), ("cert-renew", "invalid"), ("cert-renew", "absent"), ("cert-renew", "invalid")]
    assert secret not in (dev_coordinator.record_dir / "relay.jsonl").read_text()


def test_exchange_options_and_refusals(start_dev_coordinator):
    coordinator = start_dev_coordinator("--relay-exchange-status", "200", "--relay-certs", "renew")
    status, answer = exchange(coordinator.url, {"auth_key": KEY})
    assert status == 200 and list(answer) == ["relay_id", "relay_secret"]
    assert renew(coordinator.url, answer["relay_id"], answer["relay_secret"])[0] == 200
    # A key not of the one-time key's form, and a body that is not JSON.
    assert exchange(coordinator.url, {"auth_key": "bk_short"})[0] == 401
    status, _, _ = call(coordinator.url + "/v1/relay/enroll-exchange", "POST", b'{"name":"a\tb"}', JSON)
    assert status == 400
    assert coordinator.records("relay.jsonl")[-1] == {"endpoint": "enroll-exchange", "invalid_body": '{"name":"a\tb"}'}

    refusing = start_dev_coordinator("--relay-exchange-status", "403", "--relay-cert-renew-status", "503")
    assert exchange(refusing.url, {"auth_key": KEY}) == (403, {"error": "relay enrollment refused (forced)"})


@pytest.mark.parametrize("args", [["--relay-exchange-status", "204"], ["--relay-cert-renew-status", "201"],
                                  ["--relay-certs", "later"]])
def test_refuses_bad_relay_options(args):
    result = subprocess.run([sys.executable, str(DEV_COORDINATOR), *args], capture_output=True, text=True, timeout=10)
    assert result.returncode == 2 and args[0] in result.stderr
