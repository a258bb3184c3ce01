#!/usr/bin/env bash
# Soak: 1,000 keep-alive connections on rpc.sock, each speaking for its own user with a chat
# client's mix of calls (reads, sends, typing, presence, search) every 100-500 ms, for ten
# minutes, with an events subscriber attached. Samples the server's resident memory throughout
# and prints start, peak and end.
#
#   bench/soak.sh [--minutes 10] [--connections 1000] [--interval 100-500]
#
# Exits 1 on any error answer other than RateLimited, on any lost connection or unanswered
# call, or when the server dies.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"

minutes=10
connections=1000
interval=100-500
sample_seconds=5
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --interval) interval="$2"; shift 2 ;;
    *) bench_fail "unknown option $1" ;;
  esac
done
readonly rate_limited=-32005

bench_build
bench_machine
start_server soak --seed-dev-users
# Ten channels of a hundred members each: every message and typing event has a real audience.
populate "$connections" 10
echo "users $first_user.. ($connections), channels $channels"

# Each sample: time, VmRSS and RssAnon in KiB, and the write-ahead log's size in KiB. The
# difference of the first two is the database file's pages, which the server maps for reading:
# they grow with the messages the run writes.
samples="$bench_work/rss"
wal_file="$server_dir/home/orvo/var/data/orvo_roduzoriri/collab.db-wal"
wal_kib() { echo $(($(stat -c %s "$wal_file" 2>/dev/null || echo 0) / 1024)); }
sample() { echo "$(date +%s) $(rss_kib "$server_pid") $(rss_kib "$server_pid" RssAnon) $(wal_kib)"; }
read -r _ rss_start anon_start _ < <(sample)
(
  while kill -0 "$server_pid" 2>/dev/null; do
    sample >>"$samples"
    sleep "$sample_seconds"
  done
) &
bench_pids+=("$!")

status=0
bench_load --socket "$rpc_socket" --mix --connections "$connections" --users "$connections" \
  --first-user "$first_user" --channels "$channels" --interval "$interval" \
  --seconds "$((minutes * 60))" --events-socket "$events_socket" --subscribers 1 \
  --strict --allow-error "$rate_limited" || status=$?

kill -0 "$server_pid" 2>/dev/null || { echo "the server died"; status=1; }
read -r _ rss_end anon_end wal_end < <(sample)
peak() { awk -v column="$1" -v p="$2" '$column > p { p = $column } END { print p }' "$samples"; }
by_minute() {
  awk -v column="$1" 'NR == 1 { t0 = $1 } { m = int(($1 - t0) / 60); last[m] = $column }
    END { for (i = 0; i in last; i++) printf " %.1f", last[i] / 1024 }' "$samples"
}
echo "resident memory: start $(kib_to_mib "$rss_start") MiB, peak $(kib_to_mib "$(peak 2 "$rss_end")") MiB, end $(kib_to_mib "$rss_end") MiB"
echo "  of it the server's own (RssAnon): start $(kib_to_mib "$anon_start") MiB, peak $(kib_to_mib "$(peak 3 "$anon_end")") MiB, end $(kib_to_mib "$anon_end") MiB"
echo "  database file at the end: $(du -m "$server_dir"/home/orvo/var/data/orvo_roduzoriri/collab.db* | awk '{ s += $1 } END { print s }') MiB"
echo "  write-ahead log: peak $(kib_to_mib "$(peak 4 "$wal_end")") MiB, end $(kib_to_mib "$wal_end") MiB"
echo "resident memory by minute (MiB):$(by_minute 2)"
echo "  of it the server's own (MiB):$(by_minute 3)"
echo "write-ahead log by minute (MiB):$(by_minute 4)"
bench_machine
exit "$status"
