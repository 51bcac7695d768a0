#!/usr/bin/env python3
"""Writes a manual page (roff) on standard output from a template in deploy/man/ and the usage
text of the executable it describes, so that the page says what that very executable says.

    deploy/manpage.py dashboard build/bin/brivel-dashboard VERSION > brivel-dashboard.1
    deploy/manpage.py waf build/bin/brivel-waf VERSION > brivel-waf.1

brivel-dashboard's flags, types, help texts, defaults and variables come from its `-h` (see
usage.py). brivel-waf's `--help` is prose in a few conventions that become roff: a "Usage:"
line (the synopsis), paragraphs, indented blocks of "term  description" lines (a list) or of
anything else (an example, kept verbatim), and paragraphs that start with "Options:",
"Environment:" or "Exit status:" (their own sections).
"""

import re
import subprocess
import sys
from pathlib import Path

from usage import DASHBOARD_SETTINGS, WAF_VARIABLES, build_date, dashboard_flags

TEMPLATES = Path(__file__).resolve().parent / "man"


def escape(text):
    """Text as roff prints it literally: backslashes escaped, a line never starting with a
    control character, hyphens in option names and paths kept as hyphens."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"(?<![\w])-", r"\\-", text)
    return "\n".join("\\&" + line if line[:1] in (".", "'") else line for line in text.split("\n"))


def literal(text):
    """A name or value that must not be hyphenated at a line break."""
    return "\\%" + escape(text)


def fill(template, **parts):
    text = (TEMPLATES / template).read_text()
    for name, value in parts.items():
        text = text.replace(f"@{name}@", value)
    leftover = re.findall(r"@[A-Z_]+@", text)
    if leftover:
        raise SystemExit(f"{template}: nothing fills {leftover}")
    return text


# -- brivel-dashboard ---------------------------------------------------------------


def option_name(name):
    return name.replace("-", "\\-")


def flag_entry(flag, meaning):
    argument = "" if flag.kind == "bool" else f" \\fI{flag.kind}\\fP"
    lines = [".TP", f"\\fB\\%\\-\\-{option_name(flag.name)}\\fP{argument}"]
    if meaning:
        lines.append(escape(meaning))
        lines.append(".br")
    default = flag.default or {"bool": "false", "int": "0", "duration": "0s", "string": ""}[flag.kind]
    shown = f"\\fB{literal(default)}\\fP" if default else "empty"
    lines.append(f"Default: {shown}; variable \\fB{literal(flag.variable)}\\fP.")
    return "\n".join(lines)


def dashboard_page(binary, version):
    flags = dashboard_flags(binary)
    by_name = {flag.name: flag for flag in flags}
    missing = sorted(set(DASHBOARD_SETTINGS) - set(by_name))
    if missing:
        raise SystemExit(f"the usage text lacks the dashboard's settings {missing}")
    own = [flag_entry(by_name[name], meaning) for name, meaning in DASHBOARD_SETTINGS.items()]
    others = [flag_entry(flag, flag.help.replace("\n", " ")) for flag in flags if not flag.used]
    waf = []
    for variable in WAF_VARIABLES:
        shown = f"\\fB{literal(variable.default)}\\fP" if variable.default else "empty"
        waf.append(f".TP\n.B {literal(variable.name)}\n{escape(variable.meaning)}.\n.br\nDefault: {shown}.")
    return fill("brivel-dashboard.1.in", DATE=build_date(), VERSION=escape(version), OPTIONS="\n".join(own),
                OTHER_OPTIONS="\n".join(others), WAF_VARIABLES="\n".join(waf))


# -- brivel-waf --------------------------------------------------------------------

_SECTION = re.compile(r"([A-Z][a-z]+(?: [a-z]+)?):(?:\s+|$)")
_TERM = re.compile(r"  (\S+(?: \S+)?)\s{2,}(\S.*)")


def synopsis(line):
    """"Usage: prog [--opt ARG]" as roff: the program and options in bold, arguments in italics."""
    words = line.split()[1:]
    out = [f".B {escape(words[0])}"]
    for word in words[1:]:
        core = word.strip("[]")
        styled = f"\\fB{escape(core)}\\fP" if core.startswith("-") else f"\\fI{escape(core)}\\fP"
        out.append(word[: len(word) - len(word.lstrip("["))] + styled + word[len(word.rstrip("]")):])
    return out[0] + "\n" + " ".join(out[1:]) if len(out) > 1 else out[0]


def block(lines):
    """An indented block: a list when every line that is not a continuation is "term  text",
    else an example kept verbatim."""
    entries = []
    for line in lines:
        match = _TERM.fullmatch(line)
        if match:
            entries.append([match.group(1), match.group(2)])
        elif entries and line.startswith("    "):
            entries[-1][1] += " " + line.strip()
        else:
            entries = None
            break
    if entries:
        return "\n".join(f".TP\n.B {escape(term)}\n{escape(text)}" for term, text in entries)
    indent = min(len(line) - len(line.lstrip()) for line in lines if line.strip())
    return ".PP\n.RS\n.nf\n" + "\n".join(escape(line[indent:]) for line in lines) + "\n.fi\n.RE"


def paragraph(lines):
    if all(line.startswith("  ") for line in lines):
        return block(lines)
    return ".PP\n" + escape("\n".join(line.strip() for line in lines))


def waf_variables_named(text):
    """The firewall variables a paragraph names, as a list with their defaults."""
    named = set(re.findall(r"BRIVEL_WAF_[A-Z_]+", text))
    return "\n".join(f".TP\n.B {literal(v.name)}\n{escape(v.meaning)}.\n.br\nDefault: \\fB{literal(v.default)}\\fP."
                     for v in WAF_VARIABLES if v.name in named and v.default)


def waf_page(binary, version):
    done = subprocess.run([str(binary), "--help"], capture_output=True, text=True, timeout=30)
    if done.returncode != 0 or not done.stdout.startswith("Usage: "):
        raise SystemExit(f"{binary} --help wrote no usage text:\n{done.stdout}{done.stderr}")
    paragraphs = [p.split("\n") for p in re.split(r"\n\s*\n", done.stdout.strip("\n"))]
    usage = paragraphs.pop(0)
    if len(usage) != 1:
        raise SystemExit(f"the usage line is not alone: {usage}")
    out = [".SH DESCRIPTION"]
    for lines in paragraphs:
        section = _SECTION.match(lines[0])
        if section:
            out.append(f".SH {section.group(1).upper()}")
            rest = [lines[0][section.end():]] + lines[1:]
            rest = [line for line in rest if line.strip()] if rest[0].strip() == "" else rest
            if rest:
                out.append(paragraph(rest))
            if section.group(1) == "Environment":
                out.append(waf_variables_named("\n".join(lines)))
        else:
            out.append(paragraph(lines))
    return fill("brivel-waf.1.in", DATE=build_date(), VERSION=escape(version), SYNOPSIS=synopsis(usage[0]),
                HELP="\n".join(part for part in out if part))


def main(argv):
    if len(argv) != 4 or argv[1] not in ("dashboard", "waf"):
        raise SystemExit(__doc__)
    page = dashboard_page if argv[1] == "dashboard" else waf_page
    sys.stdout.write(page(argv[2], argv[3]))


if __name__ == "__main__":
    main(sys.argv)
