"""What the development coordinator keeps for the operators' console: install sessions with their
one-time auth keys, the WAF rules operators edit, the WAF activity the dashboard reports, and the
event stream that tells open consoles about all of it. In memory only, every store bounded."""

import copy
import ipaddress
import json
import queue
import re
import secrets
import threading
import time
from collections import OrderedDict, deque
from datetime import datetime, timezone

AUTH_KEY_TTL_SECONDS = 60
AUTH_KEY_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
AUTH_KEY_PREFIX = {"agent": "bk_", "relay": "rk_"}
PROFILES = ("mesh", "firewall", "security", "router")
MAX_INSTALL_SESSIONS = 1_000
MAX_ACTIVITY = 2_000
MAX_RULES = 500
EVENT_BACKLOG = 200
ACTIVITY_WINDOW_SECONDS = 3600
RULE_MODES = ("enforce", "draft", "disabled")
RULE_ACTIONS = ("block", "log", "challenge")
RULE_FIELDS = ("url", "query", "body", "headers", "method")
CONDITION_LOGIC = ("and", "or")
# Names and regions end up in shell commands and on other operators' screens: host-name characters only,
# so no control or bidirectional-override character can hide what a command really says.
NAME_FORM = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")
ADDRESS_FORM = re.compile(r"[A-Za-z0-9.:\[\]-]{1,64}")
RULE_ID_FORM = re.compile(r"[A-Za-z0-9._-]{1,120}")
MAX_TEXT = 512  # free text the installers and the dashboard report
MAX_DEFINITION_DEPTH = 16
MAX_DEFINITION_BYTES = 16 * 1024
# A spent key is remembered until well after it would have expired anyway, so it can never be taken
# for a key this coordinator did not issue while it could still have been valid.
SPENT_KEY_MARGIN_SECONDS = 300
MAX_SPENT_KEYS = 10_000


def capped(value, limit=MAX_TEXT):
    """Free text from an installer or the dashboard, cut to a bounded length."""
    return str(value if value is not None else "")[:limit]


def nesting_depth(value):
    """How deeply lists and objects nest in a decoded JSON value, counted without recursion."""
    deepest, pending = 0, [(value, 1)]
    while pending:
        item, depth = pending.pop()
        if isinstance(item, dict):
            children = item.values()
        elif isinstance(item, list):
            children = item
        else:
            continue
        deepest = max(deepest, depth)
        if deepest > MAX_DEFINITION_DEPTH:
            return deepest
        pending.extend((child, depth + 1) for child in children)
    return deepest


class Invalid(Exception):
    """A request the console should not have sent; carries the HTTP status and the message shown to the operator."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def rfc3339(epoch):
    return datetime.fromtimestamp(epoch, timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def client_network(address):
    """The network a client is counted under: its /24 (IPv4) or /64 (IPv6); the text itself when it is no address."""
    try:
        ip = ipaddress.ip_address(str(address).strip())
    except ValueError:
        return str(address or "unknown")
    prefix = 24 if ip.version == 4 else 64
    return str(ipaddress.ip_network(f"{ip}/{prefix}", strict=False))


class EventBus:
    """Coordinator events for open consoles: each subscriber gets the recent backlog, then every new event."""

    def __init__(self):
        self._lock = threading.Lock()
        # Ids start from the clock so a console that outlives a coordinator restart never mistakes a
        # new event for one it has shown already.
        self._seq = int(time.time() * 1000)
        self._backlog = deque(maxlen=EVENT_BACKLOG)
        self._subscribers = set()

    def publish(self, kind, data):
        with self._lock:
            self._seq += 1
            event = {"id": self._seq, "type": kind, "time": rfc3339(time.time()), "data": data}
            self._backlog.append(event)
            for subscriber in self._subscribers:
                try:
                    subscriber.put_nowait(event)
                except queue.Full:
                    pass  # a console that stopped reading misses events rather than growing memory
        return event

    def subscribe(self, backlog, after=None):
        """A queue of events and the last `backlog` events already sent, or, for a subscriber that saw
        events up to the id `after`, every kept event newer than that."""
        subscriber = queue.Queue(maxsize=1000)
        with self._lock:
            self._subscribers.add(subscriber)
            if after is not None and after <= self._seq:
                recent = [event for event in self._backlog if event["id"] > after]
            else:
                recent = list(self._backlog)[-backlog:] if backlog else []
        return subscriber, recent

    def unsubscribe(self, subscriber):
        with self._lock:
            self._subscribers.discard(subscriber)


class InstallSessions:
    """Add Peer and Add Relay sessions, driven by the installers' lifecycle calls.

    States: waiting (created) -> started -> ready -> key_issued -> complete, or failed after start.
    A key is valid for 60 seconds and once; a new key replaces the previous one.
    """

    def __init__(self, events, coordinator_url):
        self._events = events
        self._coordinator_url = coordinator_url
        self._lock = threading.Lock()
        self._by_id = OrderedDict()
        self._by_key = {}
        self._spent = OrderedDict()
        self._next_host = 1

    def create(self, request):
        if not isinstance(request, dict):
            raise Invalid(400, "expected a JSON object")
        kind = request.get("kind", "agent")
        if kind not in AUTH_KEY_PREFIX:
            raise Invalid(400, "kind must be agent or relay")
        name = request.get("name") or ""
        if not isinstance(name, str) or (name and not NAME_FORM.fullmatch(name)):
            raise Invalid(400, "name must be at most 64 letters, digits, dots, hyphens or underscores")
        session = {
            "id": "is_" + secrets.token_hex(8),
            "kind": kind,
            "token": "et_" + secrets.token_urlsafe(18),
            "coordinator_url": self._coordinator_url(),
            "name": name,
            "state": "waiting",
            "created_at": rfc3339(time.time()),
        }
        if kind == "agent":
            profile = request.get("profile", "mesh")
            if profile not in PROFILES:
                raise Invalid(400, "profile must be one of " + ", ".join(PROFILES))
            exit_node = request.get("exit_node", False)
            if not isinstance(exit_node, bool):
                raise Invalid(400, "exit_node must be true or false")
            session.update(profile=profile, exit_node=exit_node)
        else:
            for member, form in (("region", NAME_FORM), ("public_addr", ADDRESS_FORM)):
                value = request.get(member) or ""
                if not isinstance(value, str) or (value and not form.fullmatch(value)):
                    raise Invalid(400, f"{member} must be at most 64 host-name or address characters")
                session[member] = value
        with self._lock:
            self._by_id[session["id"]] = session
            while len(self._by_id) > MAX_INSTALL_SESSIONS:
                _, dropped = self._by_id.popitem(last=False)
                self._retire_key(dropped)
        return self._publish(session)

    def get(self, session_id):
        with self._lock:
            session = self._by_id.get(session_id)
            if session is None:
                return None
            # The enrollment token is a secret: it goes out once, in the answer that created the session.
            return {k: v for k, v in self._public(session).items() if k != "token"}

    def lifecycle(self, step, body):
        """Applies an installer's lifecycle call to its session, if the session is known here."""
        if not isinstance(body, dict) or not isinstance(body.get("session_id"), str):
            return
        with self._lock:
            session = self._by_id.get(body["session_id"])
            if session is None or session["state"] in ("complete", "failed"):
                return
            if step == "start":
                session["state"] = "started"
                session["hostname"] = capped(body.get("hostname"))
            elif step == "ready":
                session["state"] = "ready"
            elif step == "complete":
                session["state"] = "complete"
                session["node_id"] = capped(body.get("node_id"))
                if session["kind"] == "agent":
                    # The coordinator assigns the mesh address when the agent enrolls.
                    session["mesh_ip"] = f"100.64.1.{self._next_host}"
                    self._next_host = self._next_host % 254 + 1
                self._retire_key(session)
            elif step == "failed":
                session["state"] = "failed"
                session["reason"] = capped(body.get("reason")) or "unknown"
                self._retire_key(session)
            session["updated_at"] = rfc3339(time.time())
        self._publish(session)

    def issue_key(self, session_id):
        with self._lock:
            session = self._by_id.get(session_id)
            if session is None:
                raise Invalid(404, "no such install session")
            if session["state"] not in ("ready", "key_issued"):
                raise Invalid(409, "the installer is not waiting for a key")
            self._forget_old_spent()
            if len(self._spent) >= MAX_SPENT_KEYS:
                # Forgetting a spent key early would let it pass as one never issued here; refuse instead.
                raise Invalid(503, "too many keys issued recently; try again in a few minutes")
            key = AUTH_KEY_PREFIX[session["kind"]] + "".join(secrets.choice(AUTH_KEY_ALPHABET) for _ in range(16))
            self._retire_key(session)  # a replaced key is no longer good
            self._by_key[key] = session_id
            session.update(_key=key, _key_expires=time.time() + AUTH_KEY_TTL_SECONDS, state="key_issued")
            session["auth_key_expires_at"] = rfc3339(session["_key_expires"])
        self._publish(session)
        return {"auth_key": key, "expires_in_seconds": AUTH_KEY_TTL_SECONDS,
                "expires_at": session["auth_key_expires_at"]}

    def redeem(self, auth_key, kind):
        """Checks a key at a `kind` enrollment and uses it up. Returns the id of the session that issued it,
        or None when this coordinator never issued it; raises Invalid when it expired, was used already or
        was issued for the other kind of install."""
        with self._lock:
            self._forget_old_spent()
            if auth_key in self._spent:
                raise Invalid(401, "invalid or expired auth key")
            session_id = self._by_key.get(auth_key)
            if session_id is None:
                return None
            session = self._by_id.get(session_id)
            if session is None or session.get("_key") != auth_key:
                raise Invalid(401, "invalid or expired auth key")
            if session["kind"] != kind:
                # Left unspent: presenting a key at the wrong exchange does not take it from its installer.
                raise Invalid(401, "invalid or expired auth key")
            expired = session["_key_expires"] < time.time()
            self._retire_key(session)
            if expired:
                raise Invalid(401, "invalid or expired auth key")
            return session_id

    def _retire_key(self, session):
        """Takes the session's key out of use for good: it is remembered as spent, never just forgotten."""
        key = session.pop("_key", None)
        if key is None:
            return
        self._by_key.pop(key, None)
        self._spent[key] = session.get("_key_expires", time.time()) + SPENT_KEY_MARGIN_SECONDS

    def _forget_old_spent(self):
        now = time.time()
        for key in [k for k, forget_at in self._spent.items() if forget_at < now]:
            del self._spent[key]

    def attach(self, session_id, enrolled):
        """Notes what an enrollment under the session's key produced (the relay's id and address)."""
        with self._lock:
            session = self._by_id.get(session_id)
            if session is None:
                return
            session.update(enrolled)
        self._publish(session)

    @staticmethod
    def _public(session):
        return {k: v for k, v in session.items() if not k.startswith("_")}

    def _publish(self, session):
        public = self._public(session)
        shown = {k: v for k, v in public.items() if k != "token"}  # the stream reaches every console
        self._events.publish("install.session", shown)
        return public


def normalise_rule(request, rule_id=None):
    """A rule as the dashboard's synchronisation reads it, from what the console's editor sent."""
    if not isinstance(request, dict):
        raise Invalid(400, "expected a JSON object")

    def text(name, default="", limit=200):
        value = request.get(name, default)
        if value is None:
            value = default
        if not isinstance(value, str) or len(value) > limit:
            raise Invalid(400, f"{name} must be text of at most {limit} characters")
        return value.strip()

    def integer(name, default, low, high):
        value = request.get(name, default)
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            raise Invalid(400, f"{name} must be a whole number from {low} to {high}")
        return value

    name = text("name", limit=120)
    if not name:
        raise Invalid(400, "name is required")
    mode = text("mode", "enforce").lower()
    if mode not in RULE_MODES:
        raise Invalid(400, "mode must be one of " + ", ".join(RULE_MODES))
    action = text("action", "block").lower()
    if action not in RULE_ACTIONS:
        raise Invalid(400, "action must be one of " + ", ".join(RULE_ACTIONS))
    enabled = request.get("enabled", True)
    if not isinstance(enabled, bool):
        raise Invalid(400, "enabled must be true or false")
    fields = request.get("fields") or []
    if not isinstance(fields, list) or any(f not in RULE_FIELDS for f in fields):
        raise Invalid(400, "fields may hold only " + ", ".join(RULE_FIELDS))
    pattern = request.get("pattern") or ""
    if not isinstance(pattern, str) or len(pattern) > 4096:
        raise Invalid(400, "pattern must be text of at most 4096 characters")
    definition = request.get("definition_json")
    if definition is not None:
        # A deeply nested or huge definition would break every later read of the rules, not just this one.
        if nesting_depth(definition) > MAX_DEFINITION_DEPTH:
            raise Invalid(400, f"a condition definition may nest at most {MAX_DEFINITION_DEPTH} levels")
        if len(json.dumps(definition, separators=(",", ":")).encode()) > MAX_DEFINITION_BYTES:
            raise Invalid(400, f"a condition definition may take at most {MAX_DEFINITION_BYTES // 1024} KiB")
        definition = copy.deepcopy(definition)
        conditions = definition.get("conditions") if isinstance(definition, dict) else None
        if not isinstance(conditions, list) or not conditions or not all(isinstance(c, dict) for c in conditions):
            raise Invalid(400, "a condition definition is an object with a non-empty list of conditions")
        logic = definition.get("logic", "and")
        if not isinstance(logic, str) or logic.strip().lower() not in CONDITION_LOGIC + ("",):
            raise Invalid(400, "logic must be and or or")
    if not pattern.strip() and definition is None:
        raise Invalid(400, "give a pattern or a condition definition")
    rule_id = rule_id or text("id", limit=120) or "custom." + secrets.token_hex(4)
    if not RULE_ID_FORM.fullmatch(rule_id):
        raise Invalid(400, "a rule id holds only letters, digits, dots, hyphens and underscores")
    rule = {
        "id": rule_id,
        "name": name,
        "description": text("description", limit=500),
        "pattern": pattern,
        "category": text("category", "custom", limit=40).lower() or "custom",
        "severity": integer("severity", 5, 1, 10),
        "action": action,
        "priority": integer("priority", 100, 0, 100_000),
        "mode": mode,
        "fields": fields,
        "enabled": enabled,
    }
    if definition is not None:
        rule["definition_json"] = definition
    return rule


class RuleStore:
    """The coordinator's WAF rules, in the order the dashboard receives them. A stored rule is never changed
    in place (an update replaces it), so readers share the stored objects instead of copying them."""

    def __init__(self, initial, events):
        self._lock = threading.Lock()
        self._rules = OrderedDict((r["id"], copy.deepcopy(r)) for r in initial)
        self._events = events

    def all(self):
        with self._lock:
            return list(self._rules.values())

    def create(self, request):
        rule = normalise_rule(request)
        with self._lock:
            if rule["id"] in self._rules:
                raise Invalid(409, f"a rule with the id {rule['id']} exists already")
            if len(self._rules) >= MAX_RULES:
                raise Invalid(409, f"at most {MAX_RULES} rules")
            self._rules[rule["id"]] = rule
        self._events.publish("waf.rule", {"change": "created", "rule": rule})
        return rule

    def update(self, rule_id, request):
        rule = normalise_rule(request, rule_id)
        with self._lock:
            if rule_id not in self._rules:
                raise Invalid(404, "no such rule")
            self._rules[rule_id] = rule
        self._events.publish("waf.rule", {"change": "updated", "rule": rule})
        return rule

    def delete(self, rule_id):
        with self._lock:
            if self._rules.pop(rule_id, None) is None:
                raise Invalid(404, "no such rule")
        self._events.publish("waf.rule", {"change": "deleted", "rule": {"id": rule_id}})


class WafActivity:
    """Blocks and pressure events as the dashboard reported them, newest last, with their arrival time."""

    def __init__(self, events):
        self._lock = threading.Lock()
        self._items = deque(maxlen=MAX_ACTIVITY)
        self._events = events

    def add_block(self, report):
        if not isinstance(report, dict):
            return
        item = {
            "time": rfc3339(time.time()),
            "kind": "block",
            "client_ip": capped(report.get("client_ip")),
            "client_network": client_network(capped(report.get("client_ip"))),
            "rule_id": capped(report.get("rule_id")),
            "rule": capped(report.get("matched_pattern") or report.get("rule_id")),
            "path": capped(report.get("request_uri")),
            "method": capped(report.get("request_method")),
            "action": "block",
            "escalated": report.get("escalate_to_firewall") is True,
        }
        self._add(item)

    def add_pressure(self, event):
        if not isinstance(event, dict):
            return
        item = {
            "time": rfc3339(time.time()),
            "kind": "pressure",
            "client_ip": capped(event.get("client_ip")),
            "client_network": capped(event.get("subnet")) or client_network(capped(event.get("client_ip"))),
            "rule_id": "",
            "rule": "Abuse pressure: " + capped(event.get("reason")),
            "path": capped(event.get("path")),
            "method": capped(event.get("method")),
            "action": capped(event.get("action")),
            "score": event.get("score"),
        }
        self._add(item)

    def _add(self, item):
        with self._lock:
            self._items.append((time.time(), item))
        self._events.publish("waf." + item["kind"], item)

    def summary(self, limit):
        """The newest `limit` items, and the counts per rule and per client network over the last hour."""
        since = time.time() - ACTIVITY_WINDOW_SECONDS
        with self._lock:
            items = list(self._items)
        recent = [item for _, item in reversed(items)][:limit]
        by_rule, by_network = {}, {}
        for at, item in items:
            if at < since:
                continue
            if item["kind"] == "block":
                by_rule[item["rule"] or "unnamed"] = by_rule.get(item["rule"] or "unnamed", 0) + 1
            by_network[item["client_network"]] = by_network.get(item["client_network"], 0) + 1

        def ranked(counts, key):
            return [{key: k, "count": n} for k, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:10]]

        return {
            "window_seconds": ACTIVITY_WINDOW_SECONDS,
            "items": recent,
            "by_rule": ranked(by_rule, "rule"),
            "by_network": ranked(by_network, "client_network"),
        }
