#!/usr/bin/env bash
# Builds the server (and the events tail tool) and runs it in dev mode with the development
# fixtures. Extra arguments are passed to the server. Sockets go to
# $ORVO_SOCKET_DIR/orvo_roduzoriri (or $HOME/orvo/var/sockets/orvo_roduzoriri); the log shows
# where.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh orvo_roduzoriri orvo_events_tail
export ORVO_LOG="${ORVO_LOG:-info}"
exec build/orvo_roduzoriri --auth-mode dev --seed-dev-users "$@"
