#!/usr/bin/env python3
"""The package's maintainer scripts, run with stand-ins for the commands they call, each of
which records its arguments: postinst makes the account with systemd-sysusers, or where that is
missing with adduser, with the name, home and comment of the sysusers.d line; it registers the
unit with deb-systemd-helper without enabling it; a purge drops the unit's state through
deb-systemd-helper. (lintian, in deb_test.py, checks that they call systemctl only to reload.)
Usage: maintainer_scripts_test.py SOURCE_DIR"""

import os
import shlex
import subprocess
import sys
import tempfile

STUBS = ("systemd-sysusers", "adduser", "deb-systemd-helper", "deb-systemd-invoke", "systemctl")


def sysusers_account(source_dir):
    """(name, comment, home) of the account line in the sysusers.d file."""
    with open(os.path.join(source_dir, "deploy/orvo_roduzoriri.sysusers"), encoding="utf-8") as f:
        for line in f:
            fields = shlex.split(line, comments=True)
            if fields and fields[0] == "u":
                return fields[1], fields[3], fields[4]
    raise RuntimeError("no account line in the sysusers.d file")


def run_script(source_dir, script, argument, stubs):
    """The commands `script` ran, each as a list of words, with only `stubs` on PATH."""
    with tempfile.TemporaryDirectory(prefix="orvo-maint-") as tmp:
        bin_dir, log = os.path.join(tmp, "bin"), os.path.join(tmp, "calls")
        os.mkdir(bin_dir)
        for stub in stubs:
            path = os.path.join(bin_dir, stub)
            with open(path, "w", encoding="utf-8") as f:
                f.write(f'#!/bin/sh\nprintf "%s\\0" {stub} "$@" >>{log}\nprintf "\\n" >>{log}\n')
            os.chmod(path, 0o755)
        # The stand-ins write with printf, a built-in of sh, so PATH needs nothing but them.
        subprocess.run(["/bin/sh", os.path.join(source_dir, "deploy/debian", script), argument],
                       env={"PATH": bin_dir}, check=True)
        if not os.path.exists(log):
            return []
        with open(log, encoding="utf-8") as f:
            return [line.rstrip("\0").split("\0") for line in f.read().splitlines()]


def main():
    source_dir = sys.argv[1]
    name, comment, home = sysusers_account(source_dir)
    problems = []

    def expect(condition, message):
        if not condition:
            problems.append(message)

    with_sysusers = run_script(source_dir, "postinst", "configure", STUBS)
    expect(["systemd-sysusers", "orvo_roduzoriri.conf"] in with_sysusers
           and not any(call[0] == "adduser" for call in with_sysusers),
           f"postinst with systemd-sysusers ran {with_sysusers}")

    without = run_script(source_dir, "postinst", "configure",
                         [stub for stub in STUBS if stub != "systemd-sysusers"])
    adduser = [call for call in without if call[0] == "adduser"]
    expect(len(adduser) == 1, f"postinst without systemd-sysusers ran {without}")
    if adduser:
        words = adduser[0]
        expect(words[-1] == name and "--system" in words and "--group" in words
               and "--no-create-home" in words, f"adduser makes another account: {words}")
        for option, value in (("--home", home), ("--comment", comment)):
            given = words[words.index(option) + 1] if option in words else None
            expect(given == value, f"adduser {option} {given!r}, sysusers.d says {value!r}")
    expect(["deb-systemd-helper", "update-state", "orvo_roduzoriri.service"] in without
           and not any(call[:2] == ["deb-systemd-helper", "enable"] for call in without),
           f"postinst does not register the unit without enabling it: {without}")

    purge = run_script(source_dir, "postrm", "purge", STUBS)
    expect(["deb-systemd-helper", "purge", "orvo_roduzoriri.service"] in purge,
           f"postrm purge ran {purge}")

    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
