#!/bin/sh
# Installs the pinned packages into DIR (which holds copies of package.json and
# package-lock.json) unless they were already installed from the same lock file, so that
# later runs are quick and need no network.
set -eu
cd "$1"
stamp=node_modules/.installed-from-lock
if cmp -s package-lock.json "$stamp" 2>/dev/null; then exit 0; fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
