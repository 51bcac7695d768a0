"""What the service's own usage text says about its settings, for the files made from it at
package time (the environment file, the manual pages), so that they never drift from the
executable they ship with.

The flags, their types, help texts and defaults come from `brivel-dashboard -h`; the variable
that supplies each flag's default is the flag table of src/config/load.cpp, checked flag for
flag against the usage text. The firewall's own variables are not flags and appear in no usage
text; they are listed here, and the package test checks the list against the sources.
"""

import ast
import datetime
import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FLAG_TABLE = ROOT / "src" / "config" / "load.cpp"
VARIABLE_PREFIX = "BRIVEL_DASHBOARD"

# The environment the unit gives the service (systemd sets HOME from the service user, whose
# home is /nonexistent): defaults built from the home directory come out as the service sees them.
SERVICE_ENVIRONMENT = {"HOME": "/nonexistent", "PATH": "/usr/bin:/bin"}

# The settings the dashboard itself uses, with what they mean to it; every other flag configures
# another service of the product and is only loaded and validated here.
DASHBOARD_SETTINGS = {
    "listen": "loopback address and port the service listens on",
    "coordinator-url": "base URL of the coordinator (required; https unless insecure-http is set)",
    "api-token": "bearer token for the coordinator's WAF endpoints and for reading /metrics",
    "tls-cert": "PEM certificate file: serve HTTPS (TLS 1.3, HTTP/2) with tls-key",
    "tls-key": "PEM private key file of tls-cert",
    "insecure-http": "allow plain HTTP and an http coordinator URL",
    "metrics-public": "let anyone read /metrics",
    "metrics-allowed-ips": "addresses and networks that may read /metrics when no api-token is set",
    "db-url": "PostgreSQL connection string: store the metrics there every 10 seconds",
}


@dataclass(frozen=True)
class WafVariable:
    name: str
    default: str
    meaning: str


# The firewall's variables, read once at start; a value that does not parse counts as unset.
WAF_VARIABLES = [
    WafVariable("BRIVEL_WAF_CHALLENGE_SECRET", "",
                "signing secret of the browser challenge; when set, the secret file is neither read nor written"),
    WafVariable("BRIVEL_WAF_CHALLENGE_SECRET_FILE", "/var/lib/brivel/ingress/challenge.secret",
                "file holding the challenge's signing secret (at least 32 bytes), made with mode 0600 when the "
                "service first needs it and finds it missing or shorter"),
    WafVariable("BRIVEL_WAF_CHALLENGE_DIFFICULTY", "4",
                "leading zero hexadecimal digits the challenge's proof of work asks for, 1 to 8"),
    WafVariable("BRIVEL_WAF_BODY_LIMIT", "1048576", "bytes of a request body the firewall inspects"),
    WafVariable("BRIVEL_WAF_BOLA_ENABLED", "true",
                "the cross-tenant object access detector: true, 1, yes or on (or empty) keep it on, anything "
                "else turns it off"),
    WafVariable("BRIVEL_WAF_BOLA_MAX_SIZE", "10000", "objects the cross-tenant detector remembers"),
    WafVariable("BRIVEL_WAF_BOLA_TTL_SECONDS", "3600", "seconds the cross-tenant detector remembers an object"),
    WafVariable("BRIVEL_WAF_MAX_CLIENTS", "100000",
                "keys each map of the abuse-pressure and brute-force detectors keeps (by client address, "
                "network, path, agent); the one counted least recently goes first"),
]


@dataclass(frozen=True)
class Flag:
    name: str
    kind: str  # "string", "int", "duration", or "bool" (written without a type in the usage text)
    help: str
    default: str  # "" when the usage text shows none (the type's zero value)
    variable: str

    @property
    def used(self):
        return self.name in DASHBOARD_SETTINGS


def usage_text(binary, variables=None):
    """The usage text `binary -h` writes (on standard error) in the service's environment, plus
    `variables`."""
    env = {**SERVICE_ENVIRONMENT, **(variables or {})}
    done = subprocess.run([str(binary), "-h"], capture_output=True, text=True, env=env, timeout=30)
    text = done.stderr
    if not text.startswith("Usage of "):
        raise SystemExit(f"{binary} -h wrote no usage text:\n{text}{done.stdout}")
    return text


def variable_suffixes():
    """flag name -> variable suffix ("_LISTEN"), from the flag table."""
    return dict(re.findall(r'\{"([a-z0-9-]+)", "(_[A-Z0-9_]+)"', FLAG_TABLE.read_text()))


def _entries(text):
    """[(name, kind, help and default text)] of a usage text in Go's flag package layout:
    "  -name type" (no type for a boolean), then the help on lines starting with four spaces and
    a tab, ending in " (default X)" when the default is not the type's zero value."""
    entries = []
    for line in text.splitlines()[1:]:
        if line.startswith("  -"):
            words = line[3:].split(None, 1)
            entries.append([words[0], words[1] if len(words) > 1 else "bool", []])
        elif line.startswith("    \t") and entries:
            entries[-1][2].append(line[5:])
        elif line.strip():
            raise SystemExit(f"unexpected usage line: {line!r}")
    return [(name, kind, "\n".join(lines)) for name, kind, lines in entries]


# A value of each type that a variable can give as a flag's default.
_PROBES = {"string": "probe", "int": "7", "duration": "7s", "bool": "true"}


def dashboard_flags(binary):
    """Every flag of `binary -h`, with its variable and its default as the service sees it.

    A help text may itself end in words like "(default 3)", which the usage text cannot tell
    from a shown default; so the usage is read a second time with every variable set, which
    makes every flag show a default, and what precedes that default is the help."""
    plain = _entries(usage_text(binary))
    suffixes = variable_suffixes()
    missing = [name for name, _, _ in plain if name not in suffixes]
    if missing:
        raise SystemExit(f"flags without a variable in {FLAG_TABLE}: {missing}")
    variables = {name: VARIABLE_PREFIX + suffixes[name] for name, _, _ in plain}
    if any(kind not in _PROBES for _, kind, _ in plain):
        raise SystemExit(f"unknown flag types in the usage text: {plain}")
    probed = {name: text for name, _, text in _entries(
        usage_text(binary, {variables[name]: _PROBES[kind] for name, kind, _ in plain}))}
    flags = []
    for name, kind, text in plain:
        # The last " (default " of the probed text begins the default the probe set (shown
        # masked for a secret).
        help_text, sep, _ = probed[name].rpartition(" (default ")
        rest = text[len(help_text):] if sep and text.startswith(help_text) else None
        if rest is None or not (rest == "" or (rest.startswith(" (default ") and rest.endswith(")"))):
            raise SystemExit(f"cannot tell the help of -{name} from its default: {text!r} / {probed[name]!r}")
        default = rest[len(" (default "):-1]
        if kind == "string" and default:
            default = ast.literal_eval(default)  # Go's quoting is a subset of Python's string literals
        flags.append(Flag(name, kind, help_text.strip(), default, variables[name]))
    return flags


def build_date():
    """The date the manual pages carry: SOURCE_DATE_EPOCH when set (reproducible builds), else
    the date of the checked-out commit, else today."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        done = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct"], capture_output=True, text=True)
        epoch = done.stdout.strip() if done.returncode == 0 else ""
    moment = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch else \
        datetime.datetime.now(datetime.timezone.utc)
    return moment.strftime("%Y-%m-%d")
