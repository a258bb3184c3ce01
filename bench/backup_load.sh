#!/usr/bin/env bash
# orvo_admin backup on the 1,000,000-message database: how long it takes on an idle server, and
# how much backups running back to back slow message.send. Each round runs the send load without
# a backup and then with one, on the same server, so that both halves see the same machine.
#
#   bench/backup_load.sh [--seconds 10] [--rounds 3] [--connections 8] [--home DIR]
#
# --home uses the database under DIR (made by orvo_make_message_db, and grown by the load)
# instead of making one in a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=10
rounds=3
connections=8
home=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --home) home="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
build="${BUILD_DIR:-build}"
for program in orvo_roduzoriri orvo_admin bench/orvo_load bench/orvo_make_message_db; do
  [ -x "$build/$program" ] || { scripts/build.sh >/dev/null; break; }
done

work="$(mktemp -d /tmp/or-bench-XXXXXX)"
server_pid=""
backups_pid=""
# Each step may fail (a server killed by the signal waits with status 143); the folder goes anyway.
cleanup() {
  if [ -n "$backups_pid" ]; then touch "$work/stop"; wait "$backups_pid" || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="${home:-$work/home}" ORVO_SOCKET_DIR="$work"

now() { date +%s.%N; }
# One backup into a fresh directory beside the data, so blobs would be hard links; its seconds.
timed_backup() {
  rm -rf "$work/backup"
  local start
  start=$(now)
  "$build/orvo_admin" --quiet backup --to "$work/backup"
  awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f\n", b - a }'
}

[ -n "$home" ] || "$build/bench/orvo_make_message_db" --home "$HOME" >/dev/null
echo "database file: $(du -m "$HOME/orvo/var/data/orvo_roduzoriri/collab.db" | cut -f1) MiB"
echo "backup, no server: $(timed_backup) s"

ORVO_LOG=warn "$build/orvo_roduzoriri" --auth-mode dev >"$work/server.log" 2>&1 &
server_pid=$!
socket="$work/orvo_roduzoriri/rpc.sock"
for _ in $(seq 600); do [ -S "$socket" ] && break; sleep 0.1; done
echo "backup, idle server: $(timed_backup) s"

# Without caller_id the per-user rate limits do not apply; the sender is user 1 in channel 1.
sends() {
  "$build/bench/orvo_load" --socket "$socket" --connections "$connections" --seconds "$seconds" \
    --no-caller --call 'message.send={"channel_id":1,"user_id":1,"content":"backup load"}' |
    awk '/^message.send/ {print $3}'
}

ratios=()
for round in $(seq "$rounds"); do
  without=$(sends)
  : >"$work/durations"
  rm -f "$work/stop"
  (while [ ! -e "$work/stop" ]; do timed_backup >>"$work/durations"; done) &
  backups_pid=$!
  with=$(sends)
  # The backup under way ends before the next round's load begins.
  touch "$work/stop"
  wait "$backups_pid"
  backups_pid=""
  ratio=$(awk -v w="$with" -v o="$without" 'BEGIN { printf "%.2f", w / o }')
  ratios+=("$ratio")
  echo "round $round: sends/s without $without, with backups running $with, ratio $ratio;" \
    "backups under load: $(tr '\n' ' ' <"$work/durations")s"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END { print "median ratio (with / without): " r[int((NR + 1) / 2)] }'
