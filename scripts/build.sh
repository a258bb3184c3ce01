#!/usr/bin/env bash
# Installs what is missing, configures once and builds incrementally into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ccache-env.sh
scripts/setup.sh
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja
# Two jobs suit this project: Beast translation units need about 1 GB each.
ninja -C build -j "${ORVO_BUILD_JOBS:-2}"
