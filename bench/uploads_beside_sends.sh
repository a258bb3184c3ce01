#!/usr/bin/env bash
# attachment.upload and message.send side by side against one server, and message.send alone
# for reference: what an upload's durable blob costs the calls that share its commits. With
# --baseline both binaries run back to back in every round, on the same disk.
#
#   bench/uploads_beside_sends.sh [--baseline BINARY] [--seconds 10] [--connections 4] [--kib 64] [--rounds 2]
#
# Sends name no caller (no budget applies). Each upload names a caller of its own among 100,000
# dev-mode ids, so that neither a user's write budget nor the cap on pending uploads refuses it.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"

baseline=""
seconds=10
connections=4
kib=64
rounds=2
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline) baseline="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --kib) kib="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    *) bench_fail "unknown option $1" ;;
  esac
done

bench_build
bench_binaries "$baseline"

# One command-line argument holds at most 128 KiB, which bounds the blob to about 96 KiB.
data=$(head -c "$((kib * 1024))" /dev/urandom | base64 -w0)
readonly send='message.send={"channel_id":1,"user_id":1,"content":"hello there"}'
readonly upload="attachment.upload={\"filename\":\"a.bin\",\"data\":\"$data\"}"
run() { bench_load --socket "$rpc_socket" --connections "$connections" --seconds "$seconds" "$@"; }
# calls/s, p50 and p99 (µs) and errors of METHOD in a report.
figures() {
  awk -v m="$2" '$1 == m { print $3 " calls/s, p50 " $4 ", p99 " $5 ", " $7 " errors" }' "$1"
}

bench_machine
for round in $(seq "$rounds"); do
  for label in "${labels[@]}"; do
    server_binary="${binary_of[$label]}" start_server "uploads-$label-$round" --seed-dev-users
    out="$server_dir"
    run --no-caller --call "$send" >"$out/alone"
    run --users 100000 --first-user 1000 --call "$upload" >"$out/uploads" &
    uploads=$!
    bench_pids+=("$uploads")
    run --no-caller --call "$send" >"$out/beside"
    wait "$uploads"
    stop_server
    echo "round $round, $label:"
    echo "  message.send alone:          $(figures "$out/alone" message.send)"
    echo "  message.send beside uploads: $(figures "$out/beside" message.send)"
    echo "  attachment.upload ($kib KiB):  $(figures "$out/uploads" attachment.upload)"
  done
done
