#!/usr/bin/env python3
"""Writes the service's environment file (/etc/default/brivel-dashboard) on standard output:
every setting commented out at its default, as the service's own usage text and the
firewall's variable list give them.

    deploy/environment_file.py build/bin/brivel-dashboard > brivel-dashboard.env
"""

import re
import sys
import textwrap

from usage import DASHBOARD_SETTINGS, WAF_VARIABLES, dashboard_flags

HEADER = """\
# Settings of brivel-dashboard, the Brivel Mesh dashboard service, read by its systemd unit
# (EnvironmentFile=). Each BRIVEL_DASHBOARD_* variable gives the default of one command-line
# flag (man brivel-dashboard); a flag on the command line wins. Every setting is shown commented
# out at its default: remove the "#" in front of a variable to change it, then run
# "systemctl restart brivel-dashboard".
#
# The service does not start before BRIVEL_DASHBOARD_COORDINATOR_URL is set, and either a
# certificate pair (BRIVEL_DASHBOARD_TLS_CERT and BRIVEL_DASHBOARD_TLS_KEY) or
# BRIVEL_DASHBOARD_INSECURE_HTTP=true.
#
# This file holds secrets (the API token, the database password): keep it readable by root only.
"""

ZERO_VALUES = {"bool": "false", "int": "0", "duration": "0s", "string": ""}
_PLAIN_VALUE = re.compile(r"[A-Za-z0-9_./:@,*+=%-]*")


def value_text(value):
    """A value as systemd's environment files read it back: plain, or double-quoted."""
    if _PLAIN_VALUE.fullmatch(value):
        return value
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def comment(text):
    return "".join(f"# {line}\n" for line in textwrap.wrap(text, 96, break_on_hyphens=False))


def setting(variable, default, about):
    return comment(about) + f"#{variable}={value_text(default)}\n"


def flag_setting(flag, meaning):
    about = f"--{flag.name}"
    if meaning:
        about += f": {meaning}"
    return setting(flag.variable, flag.default or ZERO_VALUES[flag.kind], about)


def environment_file(binary):
    flags = dashboard_flags(binary)
    used = {flag.name: flag for flag in flags if flag.used}
    missing = sorted(set(DASHBOARD_SETTINGS) - set(used))
    if missing:
        raise SystemExit(f"the usage text lacks the dashboard's settings {missing}")
    parts = [HEADER, "\n## The dashboard's own settings\n"]
    for name, meaning in DASHBOARD_SETTINGS.items():
        parts.append("\n" + flag_setting(used[name], meaning))
    parts.append("\n## The web application firewall\n")
    for variable in WAF_VARIABLES:
        parts.append("\n" + setting(variable.name, variable.default, variable.meaning))
    parts.append("\n## Settings of the product's other services\n#\n"
                 + comment("The dashboard loads and validates these as well (a value that does not parse or "
                           "check stops it at start) but does not use them."))
    for flag in flags:
        if not flag.used:
            parts.append("\n" + flag_setting(flag, flag.help.replace("\n", " ")))
    return "".join(parts)


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    sys.stdout.write(environment_file(argv[1]))


if __name__ == "__main__":
    main(sys.argv)
