#!/usr/bin/env bash
# attachment.upload and message.send running side by side against one server, and message.send
# alone for reference: how much an upload's blob costs the calls that share its commits. Run two
# builds back to back on the same disk to compare them (BUILD_DIR names the build).
#
#   bench/uploads_beside_sends.sh [--seconds 10] [--connections 4] [--kib 64]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=10
connections=4
kib=64
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --kib) kib="$2"; shift 2 ;;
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

HOME="$work/home" ORVO_LOG=warn "$build/orvo_roduzoriri" --auth-mode dev --seed-dev-users &
server_pid=$!
socket="$work/home/orvo/var/sockets/orvo_roduzoriri/rpc.sock"
for _ in $(seq 200); do [ -S "$socket" ] && break; sleep 0.05; done

# One command-line argument holds at most 128 KiB, which bounds the blob to about 96 KiB.
data=$(head -c "$((kib * 1024))" /dev/urandom | base64 -w0)
load() { "$build/bench/orvo_load" --socket "$socket" --connections "$connections" --seconds "$seconds" --no-caller "$@"; }
send='message.send={"channel_id":1,"user_id":1,"content":"hello there"}'

echo "message.send alone, $connections connections:"
load --call "$send" | awk '/^method|^message.send/'
echo "attachment.upload ($kib KiB) and message.send side by side, $connections connections each:"
load --call "attachment.upload={\"filename\":\"a.bin\",\"data\":\"$data\"}" >"$work/uploads" &
uploads=$!
load --call "$send" | awk '/^method|^message.send/'
wait "$uploads"
awk '/^attachment.upload/' "$work/uploads"
