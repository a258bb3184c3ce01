#!/usr/bin/env bash
# message.send through the server against its own store operations run directly on the database,
# back to back on the same disk, so that both see the same fsync rate.
#
#   bench/send_ratio.sh [--seconds 10] [--connections 8]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=10
connections=8
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
build="${BUILD_DIR:-build}"
[ -x "$build/orvo_roduzoriri" ] || scripts/build.sh >/dev/null

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The baseline's database lives beside the server's, on the same file system.
baseline=$("$build/bench/orvo_send_baseline" --db "$work/baseline.db" --seconds "$seconds" | awk '{print $(NF-1)}')

HOME="$work/home" ORVO_LOG=warn "$build/orvo_roduzoriri" --auth-mode dev --seed-dev-users &
server_pid=$!
socket="$work/home/orvo/var/sockets/orvo_roduzoriri/rpc.sock"
for _ in $(seq 200); do [ -S "$socket" ] && break; sleep 0.05; done

# Without caller_id the per-user rate limits do not apply; the sender is the seeded user 1.
server=$("$build/bench/orvo_load" --socket "$socket" --connections "$connections" --seconds "$seconds" --no-caller \
  --call 'message.send={"channel_id":1,"user_id":1,"content":"hello there"}' | awk '/^message.send/ {print $3}')

echo "baseline (direct SQLite): $baseline sends/s"
echo "server (message.send, $connections connections): $server calls/s"
awk -v s="$server" -v b="$baseline" 'BEGIN { printf "ratio: %.2f (target 0.90)\n", s / b }'
