#!/usr/bin/env bash
# Builds and runs the server in dev mode with the development fixtures. Extra arguments are
# passed to the server. Sockets go to $ORVO_SOCKET_DIR/orvo_roduzoriri (or
# $HOME/orvo/var/sockets/orvo_roduzoriri); the log shows where.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
export ORVO_LOG="${ORVO_LOG:-info}"
exec build/orvo_roduzoriri --auth-mode dev --seed-dev-users "$@"
