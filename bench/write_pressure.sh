#!/usr/bin/env bash
# Writers against readers: message.send on many connections as fast as they go, and message.list
# on a few other connections, alone and under those senders. For each binary it prints the send
# rate, the readers' p99 with and without senders and the processors each kind of server thread
# used under the senders; with --baseline both binaries run back to back (each on a fresh server)
# and the ratios are printed.
#
#   bench/write_pressure.sh [--baseline BINARY] [--seconds 10] [--senders 64] [--readers 8]
#
# Calls carry no caller_id, so the per-user budgets do not apply (dev mode; the sender is the
# development user 1).
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"

baseline=""
seconds=10
senders=64
readers=8
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline) baseline="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --senders) senders="$2"; shift 2 ;;
    --readers) readers="$2"; shift 2 ;;
    *) bench_fail "unknown option $1" ;;
  esac
done

bench_build
bench_binaries "$baseline"

readonly send_call='message.send={"channel_id":1,"user_id":1,"content":"pressure from a sender"}'
readonly list_call='message.list={"channel_id":1,"limit":50}'

# A column of one method's row in orvo_load's report: 3 calls/s, 5 p99 µs.
column_of() { awk -v m="$2" -v c="$3" '$1 == m { print $c }' "$1"; }

declare -A send_rate list_p99_alone list_p99_pressed
for label in "${labels[@]}"; do
  server_binary="${binary_of[$label]}" start_server "pressure-$label" --seed-dev-users
  # Some history to list, as a channel in use has.
  bench_load --socket "$rpc_socket" --no-caller --connections 8 --seconds 2 --call "$send_call" \
    >/dev/null
  bench_load --socket "$rpc_socket" --no-caller --connections "$readers" --seconds "$seconds" \
    --call "$list_call" >"$bench_work/alone-$label"
  bench_load --socket "$rpc_socket" --no-caller --connections "$senders" --seconds "$seconds" \
    --call "$send_call" >"$bench_work/send-$label" &
  sending=$!
  thread_ticks "$server_pid" >"$bench_work/ticks-before-$label"
  bench_load --socket "$rpc_socket" --no-caller --connections "$readers" --seconds "$seconds" \
    --call "$list_call" >"$bench_work/pressed-$label"
  thread_ticks "$server_pid" >"$bench_work/ticks-after-$label"
  wait "$sending"
  stop_server
  send_rate[$label]=$(column_of "$bench_work/send-$label" message.send 3)
  list_p99_alone[$label]=$(column_of "$bench_work/alone-$label" message.list 5)
  list_p99_pressed[$label]=$(column_of "$bench_work/pressed-$label" message.list 5)
  echo "$label (${binary_of[$label]}): message.send ${send_rate[$label]} calls/s on $senders" \
    "connections; message.list p99 ${list_p99_alone[$label]} us alone, ${list_p99_pressed[$label]}" \
    "us under the senders ($(awk -v a="${list_p99_pressed[$label]}" -v b="${list_p99_alone[$label]}" \
      'BEGIN { printf "%.2f", a / b }')x, target <= 2)"
  echo "  processors used under the senders, by thread:" \
    "$(thread_cpu "$bench_work/ticks-before-$label" "$bench_work/ticks-after-$label" "$seconds")"
done
if [ -n "$baseline" ]; then
  awk -v a="${send_rate[build]}" -v b="${send_rate[baseline]}" \
    'BEGIN { printf "message.send ratio (build / baseline): %.2f (target >= 1.5)\n", a / b }'
fi
bench_machine
