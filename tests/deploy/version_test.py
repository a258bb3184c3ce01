#!/usr/bin/env python3
"""The build's version names its commit: RELEASE+gitYYYYMMDD.HASH with the commit's UTC date and
abbreviated hash, the same from a git checkout (also through a symbolic link) as from the tree
`git archive` makes of that commit (through VERSION), refused from a tree that has neither; dpkg
takes it, above the release alone; and every program's --version prints the version its build
recorded.
Usage: version_test.py CMAKE SOURCE_DIR BUILD_DIR RELEASE PROGRAM_PATH..."""

import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile

PROBLEMS = []


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def build_version(cmake, script, source_dir, release, out_dir):
    """(version or None, output) of the version script run on `source_dir`."""
    result = run(cmake, f"-DSOURCE_DIR={source_dir}", f"-DRELEASE={release}",
                 f"-DOUTPUT_DIR={out_dir}", "-P", script)
    if result.returncode != 0:
        return None, result.stdout + result.stderr
    return recorded_version(out_dir), ""


def recorded_version(out_dir):
    with open(os.path.join(out_dir, "build_version.cmake"), encoding="utf-8") as settings:
        return re.search(r'set\(ORVO_BUILD_VERSION "([^"]*)"\)', settings.read()).group(1)


def expect(condition, message):
    if not condition:
        PROBLEMS.append(message)


def check_sources(cmake, source_dir, release, tmp):
    script = os.path.join(source_dir, "cmake", "build_version.cmake")
    commit = run("git", "-C", source_dir, "log", "-1", "--format=%ct %h")
    if commit.returncode != 0:
        print("SKIP: the sources are not a git checkout")
        return
    epoch, short_hash = commit.stdout.split()
    day = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y%m%d")
    expected = f"{release}+git{day}.{short_hash}"

    # Reached through a symbolic link, as git does not name it.
    link = os.path.join(tmp, "link")
    os.symlink(source_dir, link)
    for path in (source_dir, link):
        from_checkout, output = build_version(cmake, script, path, release,
                                              os.path.join(tmp, "git"))
        expect(from_checkout == expected, f"from the checkout at {path}: {from_checkout!r}, "
               f"expected {expected!r} {output}")

    # The tree of a release tarball: no .git, VERSION filled in by git archive.
    archive = os.path.join(tmp, "archive")
    os.mkdir(archive)
    tar = subprocess.run(["git", "-C", source_dir, "archive", "HEAD"], capture_output=True,
                         check=True).stdout
    subprocess.run(["tar", "-x", "-C", archive], input=tar, check=True)
    from_archive, output = build_version(cmake, script, archive, release, os.path.join(tmp, "tar"))
    expect(from_archive == expected, f"from git archive: {from_archive!r}, expected "
           f"{expected!r} {output}")

    # A copy of the checkout without its history, with VERSION as it is checked in.
    bare = os.path.join(tmp, "bare")
    shutil.copytree(archive, bare)
    shutil.copy(os.path.join(source_dir, "VERSION"), os.path.join(bare, "VERSION"))
    refused, output = build_version(cmake, script, bare, release, os.path.join(tmp, "bare-out"))
    expect(refused is None and "no commit time and hash from" in output,
           f"a tree without git or a filled-in VERSION gave {refused!r} {output}")

    accepted = run("dpkg", "--validate-version", expected)
    expect(accepted.returncode == 0, f"dpkg refuses {expected!r}: {accepted.stderr}")
    above = run("dpkg", "--compare-versions", expected, "gt", release)
    expect(above.returncode == 0, f"dpkg does not sort {expected!r} above {release!r}")


def main():
    cmake, source_dir, build_dir, release, programs = (*sys.argv[1:5], sys.argv[5:])
    with tempfile.TemporaryDirectory(prefix="orvo-version-") as tmp:
        check_sources(cmake, source_dir, release, tmp)

    built = recorded_version(os.path.join(build_dir, "generated"))
    expect(re.fullmatch(re.escape(release) + r"\+git[0-9]{8}\.[0-9a-f]{7,}", built),
           f"the build recorded {built!r}")
    for program in programs:
        name = os.path.basename(program)
        printed = run(program, "--version")
        expect(printed.returncode == 0 and printed.stdout == f"{name} {built}\n",
               f"{name} --version printed {printed.stdout!r} (exit {printed.returncode}), "
               f"expected {name} {built}")

    for problem in PROBLEMS:
        print(f"FAIL: {problem}")
    return 1 if PROBLEMS else 0


if __name__ == "__main__":
    sys.exit(main())
