#!/usr/bin/env bash
# Threads: how many the server runs at the peak of a capacity-like load, against the target of
# 2P + 4 (P, the processors its affinity allows). One server, two steps: the chat mix of
# capacity.sh on its 1,000 connections, then message.send on 64. /proc/PID/task is sampled every
# 100 ms during each step; the largest sample is the step's peak, printed with its thread names.
# It measures and does not judge: the exit status is 0 unless the server fails.
#
#   SERVER_CPUS=0,1 LOAD_CPUS=2-5 bench/threads.sh [--seconds 15] [--connections 1000]
#                                                  [--interval 30-60] [--send-connections 64]
#
# SERVER_CPUS defaults to 0,1 here: the target is the two-processor server's.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"

seconds=15
connections=1000
interval=30-60
send_connections=64
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --interval) interval="$2"; shift 2 ;;
    --send-connections) send_connections="$2"; shift 2 ;;
    *) bench_fail "unknown option $1" ;;
  esac
done
SERVER_CPUS="${SERVER_CPUS:-0,1}"

bench_build

# Processors in a list such as 0-1,4: the server's Cpus_allowed_list.
count_cpus() {
  awk -v list="$1" 'BEGIN {
    n = split(list, parts, ",")
    for (i = 1; i <= n; i++) {
      if (split(parts[i], range, "-") == 2) count += range[2] - range[1] + 1; else count++
    }
    print count
  }'
}

# sample_threads OUT: one line per 100 ms, the names of the server's threads, until the file
# OUT.stop appears. Threads that end between the listing and the read are left out.
sample_threads() {
  local comm
  while [ ! -e "$1.stop" ]; do
    comm="$(cat /proc/"$server_pid"/task/*/comm 2>/dev/null | tr '\n' ' ')" || true
    echo "$comm" >>"$1"
    sleep 0.1
  done
}

# The largest sample of a file of samples: "COUNT threads (name count, ...) over N samples".
peak_of() {
  local line names
  line="$(awk 'NF > peak { peak = NF; line = $0 } END { print line }' "$1")"
  names="$(tr ' ' '\n' <<<"$line" | sed '/^$/d' | sort | uniq -c |
    awk '{ printf "%s%s %d", sep, $2, $1; sep = ", " }')"
  echo "$(wc -w <<<"$line") threads ($names) over $(wc -l <"$1") samples"
}

# run_step NAME [orvo_load arguments...]: the load with the sampler beside it; prints the step's
# rate and peak. The sampler runs on the load's processors, off the server's.
run_step() {
  local samples="$bench_work/$1.samples"
  : >"$samples"
  (
    [ -z "${LOAD_CPUS:-}" ] || taskset -pc "$LOAD_CPUS" "$BASHPID" >/dev/null
    sample_threads "$samples"
  ) &
  local sampler=$!
  bench_pids+=("$sampler")
  shift
  bench_load --socket "$rpc_socket" --seconds "$seconds" "$@" >"$samples.report" 2>&1 || true
  touch "$samples.stop"
  wait "$sampler"
  kill -0 "$server_pid" 2>/dev/null || bench_fail "the server failed: $(tail -n 5 "$server_dir/server.log")"
  local rate errors
  rate="$(sed -n 's/^total .*: \([0-9]*\) calls\/s$/\1/p' "$samples.report")"
  errors="$(sed -n 's/^errors by code: *//p' "$samples.report")"
  echo "  ${rate:-no} calls/s, errors by code: ${errors:-?}"
  echo "  peak $(peak_of "$samples"); target $target"
}

ORVO_LOG=warn start_server threads --seed-dev-users
cpus="$(awk '$1 == "Cpus_allowed_list:" { print $2 }' "/proc/$server_pid/status")"
processors="$(count_cpus "$cpus")"
target=$((2 * processors + 4))
echo "server on processors $cpus: P = $processors, target 2P + 4 = $target threads"
echo "at rest: $(cat /proc/"$server_pid"/task/*/comm | wc -l) threads"

populate "$connections" 10
echo "chat mix, $connections connections, pause $interval ms:"
run_step mix --mix --connections "$connections" --users "$connections" --first-user "$first_user" \
  --channels "$channels" --interval "$interval"

# Without caller_id the per-user rate limits do not apply; the sender is the seeded user 1.
echo "message.send, $send_connections connections:"
run_step send --connections "$send_connections" --no-caller \
  --call 'message.send={"channel_id":1,"user_id":1,"content":"thread count"}'

stop_server
bench_machine
