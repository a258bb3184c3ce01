#!/usr/bin/env bash
# Installs what is missing, configures build/ once and builds the named targets there (all of
# them by default) incrementally.
# Usage: scripts/build.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-env.sh
scripts/setup.sh
configure build
build build "$@"
