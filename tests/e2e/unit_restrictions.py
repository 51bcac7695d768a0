#!/usr/bin/python3
"""Runs a program under the process restrictions a systemd unit file asks for, the way systemd
applies them, for machines where systemd is not the init process:

    unit_restrictions.py UNIT-FILE PROGRAM [ARGUMENT...]

Applied from the unit's [Service] section, each as the systemd of this machine defines it:
SystemCallFilter= (the groups resolved by `systemd-analyze syscall-filter`; an allow list takes
@default implicitly, as systemd does) with SystemCallErrorNumber= and SystemCallArchitectures=native,
MemoryDenyWriteExecute=, RestrictAddressFamilies=, NoNewPrivileges= and UMask=. The file system,
namespace and user settings (ProtectSystem=, PrivateTmp=, User=, ...) are not: they need the
manager.
"""

import errno
import os
import socket
import subprocess
import sys

import seccomp

PROT_WRITE, PROT_EXEC = 0x2, 0x4
SHM_EXEC = 0o100000


def service_settings(unit_file):
    """[(key, value)] of the unit's [Service] section, in order (keys may repeat)."""
    settings, section = [], None
    for raw in open(unit_file, encoding="utf-8"):
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line:
            key, value = line.split("=", 1)
            settings.append((key.strip(), value.strip()))
    return settings


def syscall_groups():
    """@group -> its members (system calls and nested @groups), as this machine's systemd has them."""
    listing = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"], capture_output=True, text=True,
                             check=True).stdout
    groups, current = {}, None
    for line in listing.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif not line.strip():
            current = None
        elif current is not None and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def resolve(names, groups):
    out = set()
    for name in names:
        if name.startswith("@"):
            out |= resolve(groups[name], groups)
        else:
            out.add(name)
    return out


def allowed_syscalls(settings, groups):
    """The allow list the unit's SystemCallFilter= lines add up to, or None when it sets none."""
    allowed = None
    for key, value in settings:
        if key != "SystemCallFilter":
            continue
        deny = value.startswith("~")
        names = resolve(value.lstrip("~").split(), groups)
        if allowed is None:
            if deny:
                raise SystemExit("a deny-list SystemCallFilter= is not emulated here")
            allowed = resolve(["@default"], groups)
        allowed = allowed - names if deny else allowed | names
    return allowed


def add(rule_filter, action, name, *args):
    try:
        rule_filter.add_rule(action, name, *args)
    except (RuntimeError, ValueError):
        pass  # a system call this architecture or libseccomp does not know, as systemd skips it


def first_filter(settings):
    """What systemd loads as separate filters besides the allow list: W^X memory and socket families."""
    values = dict(settings)
    f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    if values.get("MemoryDenyWriteExecute") == "yes":
        eperm = seccomp.ERRNO(errno.EPERM)
        both = PROT_WRITE | PROT_EXEC
        add(f, eperm, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, both, both))
        add(f, eperm, "mprotect", seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, PROT_EXEC))
        add(f, eperm, "pkey_mprotect", seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, PROT_EXEC))
        add(f, eperm, "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, SHM_EXEC, SHM_EXEC))
    if "RestrictAddressFamilies" in values:
        families = {getattr(socket, name) for name in values["RestrictAddressFamilies"].split()}
        refused = seccomp.ERRNO(errno.EAFNOSUPPORT)
        for family in range(0, 64):
            if family not in families:
                add(f, refused, "socket", seccomp.Arg(0, seccomp.EQ, family))
        add(f, refused, "socket", seccomp.Arg(0, seccomp.GE, 64))
    return f


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    settings = service_settings(argv[1])
    values = dict(settings)
    if "UMask" in values:
        os.umask(int(values["UMask"], 8))
    first_filter(settings).load()  # sets no_new_privs, as NoNewPrivileges=yes does
    allowed = allowed_syscalls(settings, syscall_groups())
    if allowed is not None:
        error = values.get("SystemCallErrorNumber")
        default = seccomp.ERRNO(getattr(errno, error)) if error else seccomp.KILL_PROCESS
        allow_list = seccomp.SyscallFilter(defaction=default)
        for name in sorted(allowed):
            add(allow_list, seccomp.ALLOW, name)
        allow_list.load()  # the last filter: seccomp() itself is in no group
    os.execv(argv[2], argv[2:])


if __name__ == "__main__":
    main(sys.argv)
