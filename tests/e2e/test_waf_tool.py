"""brivel-waf, the offline request tester: JSON Lines in, one verdict line out per request."""
import base64
import json
import subprocess

from support import BUILD, clean_env

WAF = BUILD / "bin" / "brivel-waf"


def run(lines, *args):
    proc = subprocess.run([str(WAF), *args], input="".join(l + "\n" for l in lines).encode(),
                          capture_output=True, timeout=60, env=clean_env())
    return proc.returncode, [json.loads(l) for l in proc.stdout.decode().splitlines()], proc.stderr.decode()


def req(**fields):
    return json.dumps(fields)


def test_verdicts_in_input_order_and_bad_lines_do_not_stop_the_tool():
    lines = [
        req(method="GET", target="/v1/peers?id=1%20UNION%20SELECT%20password%20FROM%20users", host="dash.example",
            remote_addr="203.0.113.9:50000"),
        req(method="GET", target="/v1/peers?page=2", host="dash.example",
            headers=[["User-Agent", "Mozilla/5.0"], ["Accept", "application/json"]], remote_addr="203.0.113.9:50001"),
        "{not json",
        "",
        req(method="POST", target="/v1/notes", host="dash.example",
            headers=[["Content-Type", "application/json"]],
            body_b64=base64.b64encode(b'{"note":"<script>alert(1)</script>","x":"\xff"}').decode(),
            remote_addr="203.0.113.9:50002"),
        req(method="GET", target="/", tls="yes"),
        req(method="GET", target="/static/../../etc/passwd", host="dash.example", remote_addr="203.0.113.9:1"),
    ]
    code, out, _ = run(lines)
    assert code == 0
    assert len(out) == 6  # the blank line is skipped, every other line answers
    assert out[0] == {"matched": True, "rule_id": "brivel.sqli.union_select", "rule_name": "SQLi-UNION",
                      "category": "sqli", "severity": 9, "action": "block"}
    assert out[1]["matched"] is False and out[1]["action"] == ""
    assert out[2]["line"] == 3 and out[2]["error"]
    assert out[3]["matched"] is True and out[3]["category"] == "xss"
    assert out[4]["line"] == 6 and "tls" in out[4]["error"]
    assert out[5]["matched"] is True and out[5]["category"] == "lfi"


def test_rules_file_adds_rules_and_reports_skipped_ones(tmp_path):
    rules = tmp_path / "rules.json"
    rules.write_text(json.dumps([
        {"id": "ops.block.canary", "name": "Canary", "pattern": "canary-[0-9]+", "category": "custom",
         "severity": 5, "action": "block", "priority": 1, "mode": "enforce", "enabled": True, "fields": ["query"]},
        {"id": "ops.off", "name": "Off", "pattern": "x", "enabled": False},
        {"id": "ops.draft", "name": "Draft", "pattern": "x", "enabled": True, "mode": "Draft"},
        {"id": "ops.bad", "name": "Bad", "pattern": "(unclosed", "enabled": True},
        {"id": "ops.empty", "name": "Empty", "enabled": True},
    ]))
    code, out, err = run([req(target="/v1/search?q=canary-42"), req(target="/v1/search?q=canary")],
                         "--rules", str(rules))
    assert code == 0
    assert out[0]["matched"] is True and out[0]["rule_id"] == "ops.block.canary"
    assert out[0]["severity"] == 5 and out[0]["category"] == "custom"
    assert out[1]["matched"] is False
    for rule_id in ["ops.off", "ops.draft", "ops.bad", "ops.empty"]:
        assert f'skipped rule "{rule_id}"' in err
    assert "does not compile" in err and "1 rules from" in err


def test_unusable_rules_file_and_usage_errors(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text('{"id": 1}')
    code, out, err = run([req(target="/")], "--rules", str(bad))
    assert code == 1 and out == [] and "brivel-waf:" in err
    none_compile = tmp_path / "none.json"
    none_compile.write_text(json.dumps([{"id": "a", "pattern": "(", "enabled": True}]))
    code, _, err = run([], "--rules", str(none_compile))
    assert code == 1 and "none compiled successfully" in err
    code, _, err = run([], "--rules", str(tmp_path / "missing.json"))
    assert code == 1 and "cannot read" in err
    code, _, err = run([], "--bogus")
    assert code == 2 and "Usage: brivel-waf" in err
    proc = subprocess.run([str(WAF), "--help"], capture_output=True, timeout=10)
    assert proc.returncode == 0 and b"JSON Lines" in proc.stdout
