#!/usr/bin/env python3
"""Builds the Debian package from the build tree with CPack and inspects it: its name and
version (the programs' own), a Depends line naming the package of every shared library the
programs load, the programs (stripped, executable) with their manual pages, the unit, the
sysusers.d file, the environment and logrotate files as conffiles (the logrotate file as the
README prints it), the documents with a changelog whose newest entry is this version, the
maintainer scripts, the shipped unit verified by systemd against the package's own files, and
no error or warning from lintian.
Usage: deb_test.py CPACK BUILD_DIR PROGRAM_PATH..."""

import functools
import gzip
import os
import re
import subprocess
import sys
import tempfile

from staging import UNIT, UNIT_DIR

PACKAGE = "orvo-roduzoriri"
DOCS = f"usr/share/doc/{PACKAGE}"
LOGROTATE = "etc/logrotate.d/orvo_roduzoriri"
README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def control_fields(info):
    fields = {}
    for line in info.splitlines():
        match = re.match(r"^ ([A-Z][A-Za-z-]*): (.*)$", line)
        if match:
            fields[match.group(1)] = match.group(2)
    return fields


def library_packages(program):
    """The packages holding the shared libraries `program` names itself (its NEEDED entries;
    what those load in turn is their packages' to depend on), without the loader itself."""
    needed = set(re.findall(r"^\s*NEEDED\s+(\S+)$", output("objdump", "-p", program), re.M))
    packages = set()
    for line in output("ldd", program).splitlines():
        match = re.match(r"^\s*(\S+) => (/\S+)", line)
        if match and match.group(1) in needed:
            packages.add(owning_package(match.group(2)))
    return packages


@functools.cache
def owning_package(path):
    # With /lib merged into /usr/lib, dpkg knows a library under either name.
    merged = path[4:] if path.startswith("/usr/") else "/usr" + path
    for candidate in (path, os.path.realpath(path), merged):
        found = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":")[0].strip()
    raise RuntimeError(f"no installed package holds {path}")


def check_documents(root, version):
    problems = []
    changelog = os.path.join(root, DOCS, "changelog.gz")
    if os.path.exists(changelog):
        with gzip.open(changelog, "rt", encoding="utf-8") as text:
            newest = text.readline()
        if not newest.startswith(f"{PACKAGE} ({version}) "):
            problems.append(f"the changelog's newest entry is {newest!r}, not {version}")
    logrotate = os.path.join(root, LOGROTATE)
    if os.path.exists(logrotate):
        with open(logrotate, encoding="utf-8") as shipped, \
                open(README, encoding="utf-8") as readme:
            if f"```\n{shipped.read()}```" not in readme.read():
                problems.append(f"README.md does not show /{LOGROTATE} as the package ships it")
    pages = os.path.join(root, "usr/share/man/man1")
    for page in os.listdir(pages) if os.path.isdir(pages) else []:
        with gzip.open(os.path.join(pages, page), "rt", encoding="utf-8") as source:
            if f" {version}\"" not in source.read():
                problems.append(f"{page} does not name {version}")
        shown = subprocess.run(["man", "--warnings", "-l", os.path.join(pages, page)],
                               capture_output=True, text=True)
        if shown.returncode != 0 or shown.stderr or "OPTIONS" not in shown.stdout:
            problems.append(f"man shows {page} with problems: {shown.stderr}")
    return problems


def main():
    cpack, build_dir, programs = sys.argv[1], sys.argv[2], sys.argv[3:]
    problems = []
    with tempfile.TemporaryDirectory(prefix="orvo-deb-") as tmp:
        made = subprocess.run([cpack, "--config", os.path.join(build_dir, "CPackConfig.cmake"),
                               "-B", tmp], capture_output=True, text=True)
        if made.returncode != 0:
            print(f"FAIL: cpack exited {made.returncode}:\n{made.stdout}{made.stderr}")
            return 1
        debs = [name for name in os.listdir(tmp) if name.endswith(".deb")]
        version = output(programs[0], "--version").split()[-1]
        architecture = output("dpkg", "--print-architecture").strip()
        expected_name = f"{PACKAGE}_{version}_{architecture}.deb"
        if debs != [expected_name]:
            print(f"FAIL: CPack made {debs}, expected [{expected_name!r}]")
            return 1
        deb = os.path.join(tmp, expected_name)

        fields = control_fields(output("dpkg-deb", "--info", deb))
        for key, want in (("Package", PACKAGE), ("Version", version),
                          ("Architecture", architecture)):
            if fields.get(key) != want:
                problems.append(f"{key}: {fields.get(key)!r}, expected {want!r}")
        # dpkg-shlibdeps writes every dependency with the lowest version the symbols need, or
        # none when every version has them (libsystemd0 for sd_notify).
        depends = set(re.findall(r"(?:^|, )([a-z0-9][a-z0-9.+-]+)", fields.get("Depends", "")))
        needed = set().union(*(library_packages(program) for program in programs))
        for package in sorted(needed - depends):
            problems.append(f"Depends lacks {package}: {fields.get('Depends')!r}")

        listing = {}
        for line in output("dpkg-deb", "--contents", deb).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            listing[path] = (mode, owner)
        wanted = {f"./usr/bin/{os.path.basename(p)}": "-rwxr-xr-x" for p in programs}
        wanted.update({f"./usr/share/man/man1/{os.path.basename(p)}.1.gz": "-rw-r--r--"
                       for p in programs})
        wanted.update({f"./{UNIT_DIR}/{UNIT}": "-rw-r--r--",
                       "./usr/lib/sysusers.d/orvo_roduzoriri.conf": "-rw-r--r--",
                       "./etc/default/orvo_roduzoriri": "-rw-r--r--",
                       f"./{LOGROTATE}": "-rw-r--r--",
                       f"./{DOCS}/README.md": "-rw-r--r--",
                       f"./{DOCS}/changelog.gz": "-rw-r--r--",
                       f"./{DOCS}/copyright": "-rw-r--r--"})
        for path, mode in wanted.items():
            if path not in listing:
                problems.append(f"{path} is not in the package")
            elif listing[path] != (mode, "root/root"):
                problems.append(f"{path} is {listing[path]}, expected {mode} root/root")

        root, control = os.path.join(tmp, "root"), os.path.join(tmp, "control")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        subprocess.run(["dpkg-deb", "-e", deb, control], check=True)
        for program in programs:
            description = output("file", os.path.join(root, "usr/bin", os.path.basename(program)))
            if "not stripped" in description:
                problems.append(f"{os.path.basename(program)} is not stripped")
        with open(os.path.join(control, "conffiles"), encoding="utf-8") as conffiles:
            listed = conffiles.read().split()
        if listed != ["/etc/default/orvo_roduzoriri", f"/{LOGROTATE}"]:
            problems.append(f"conffiles lists {listed}")
        problems += check_documents(root, version)
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            if not os.access(path, os.X_OK):
                problems.append(f"maintainer script {script} is missing or not executable")
            elif subprocess.run(["sh", "-n", path]).returncode != 0:
                problems.append(f"maintainer script {script} does not parse")
        # The shipped unit against the package's own tree: its ExecStart= must be in it.
        verify = subprocess.run(["systemd-analyze", "verify", f"--root={root}",
                                 "--recursive-errors=no", UNIT], capture_output=True, text=True)
        if verify.returncode != 0 or (verify.stdout + verify.stderr).strip():
            problems.append(f"the packaged unit fails verify: {verify.stdout}{verify.stderr}")
        lint = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                              capture_output=True, text=True)
        tags = [line for line in lint.stdout.splitlines() if line.startswith(("E:", "W:"))]
        if lint.returncode != 0 or tags:
            problems.append(f"lintian (exit {lint.returncode}):\n{lint.stdout}{lint.stderr}")

    for problem in problems:
        print(f"FAIL: {problem}")
    if problems:
        return 1
    print(f"{expected_name}: Depends: {fields['Depends']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
