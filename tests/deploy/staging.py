"""Shared by the deployment tests: a staged install of the build tree, as the package lays it
out, and the settings of the installed systemd unit."""

import os
import subprocess

UNIT = "orvo_roduzoriri.service"
UNIT_DIR = "usr/lib/systemd/system"


def stage_install(cmake, build_dir, root):
    """Installs the build tree under `root` with the package's prefix; returns the unit's path."""
    subprocess.run([cmake, "--install", build_dir, "--prefix", "/usr"],
                   env=dict(os.environ, DESTDIR=root), check=True, stdout=subprocess.DEVNULL)
    return os.path.join(root, UNIT_DIR, UNIT)


def unit_settings(path, section="Service"):
    """The settings of one section as (key, value) pairs in file order (systemd allows a key
    to repeat)."""
    settings, current = [], None
    with open(path, encoding="utf-8") as unit:
        for raw in unit:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                current = line[1:-1]
            elif current == section:
                key, _, value = line.partition("=")
                settings.append((key.strip(), value.strip()))
    return settings


def setting(settings, key):
    """The last value of `key` (the one systemd uses), or None."""
    values = [value for name, value in settings if name == key]
    return values[-1] if values else None
