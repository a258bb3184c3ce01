#!/usr/bin/env bash
# Builds the server into build-crash/ and runs the crash-safety cycles against it: SIGKILL under
# load, restart, check that everything acknowledged survived. Arguments go to the cycle script,
# for example --cycles 50 or --seed 1234.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-env.sh
scripts/setup.sh python3
configure build-crash
build build-crash orvo_roduzoriri
exec python3 tests/crash/crash_cycles.py --server build-crash/orvo_roduzoriri "$@"
