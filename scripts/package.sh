#!/usr/bin/env bash
# Builds the programs in build-release/ (Release, without tests or benchmarks) and makes the
# Debian package from it with CPack. Prints only the package's path on standard output; the
# build's progress goes to standard error.
# Install it with: sudo apt install ./build-release/package/orvo-roduzoriri_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
exec 3>&1 1>&2
. scripts/build-env.sh
scripts/setup.sh
configure build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DORVO_BUILD_BENCH=OFF
build build-release
rm -f build-release/package/*.deb
cpack --config build-release/CPackConfig.cmake -B build-release/package
ls "$PWD"/build-release/package/*.deb >&3
