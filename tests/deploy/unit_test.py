#!/usr/bin/env python3
"""The installed systemd unit as systemd reads it: `systemd-analyze verify` finds no problem,
its sandbox keeps a low exposure score, and the sysusers.d file creates the account it runs as,
with the unit's HOME as its home (so `runuser -u` gives orvo_admin the server's paths).
Usage: unit_test.py CMAKE BUILD_DIR"""

import shlex
import subprocess
import sys
import tempfile

from staging import UNIT, setting, stage_install, unit_settings

# The unit scores 1.5 today; this much leeway lets no major protection go unnoticed.
MAX_EXPOSURE = "2.0"


def run(command):
    return subprocess.run(command, capture_output=True, text=True)


def verify(root):
    # --root makes systemd check ExecStart= against the staged binary. The staged tree holds no
    # other units, so --recursive-errors=no keeps the targets the unit names (and the ones
    # systemd adds by default) from being reported as missing; every remaining line is ours.
    result = run(["systemd-analyze", "verify", f"--root={root}", "--recursive-errors=no", UNIT])
    report = (result.stdout + result.stderr).strip()
    if result.returncode != 0 or report:
        return [f"systemd-analyze verify (exit {result.returncode}):\n{report}"]
    return []


def exposure(root):
    result = run(["systemd-analyze", "security", "--offline=yes", f"--root={root}",
                  f"--threshold={MAX_EXPOSURE.replace('.', '')}", UNIT])
    if result.returncode != 0:
        weak = [line for line in result.stdout.splitlines() if line.startswith(("✗", "→"))]
        return [f"sandbox exposure above {MAX_EXPOSURE}:\n" + "\n".join(weak) + result.stderr]
    return []


def account(root, unit):
    settings = unit_settings(unit)
    user = setting(settings, "User")
    home = None
    for line in (value for key, value in settings if key == "Environment"):
        for assignment in shlex.split(line):
            name, _, value = assignment.partition("=")
            if name == "HOME":
                home = value.replace("%S", "/var/lib")
    result = run(["systemd-sysusers", f"--root={root}", "orvo_roduzoriri.conf"])
    if result.returncode != 0:
        return [f"systemd-sysusers failed: {result.stderr.strip()}"]
    with open(f"{root}/etc/passwd", encoding="utf-8") as passwd:
        entries = {fields[0]: fields for fields in (line.rstrip("\n").split(":") for line in passwd)}
    if user not in entries:
        return [f"the unit runs as {user!r}, which sysusers.d does not create: {sorted(entries)}"]
    _, _, _, _, _, user_home, shell = entries[user]
    problems = []
    if user_home != home:
        problems.append(f"{user} has home {user_home}, the unit sets HOME={home}")
    if not shell.endswith("nologin"):
        problems.append(f"{user} has the login shell {shell}")
    return problems


def main():
    cmake, build_dir = sys.argv[1:3]
    with tempfile.TemporaryDirectory(prefix="orvo-unit-") as root:
        unit = stage_install(cmake, build_dir, root)
        problems = verify(root) + exposure(root) + account(root, unit)
    for problem in problems:
        print(f"FAIL: {problem}")
    if not problems:
        print("unit verified; sandbox and account checked")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
