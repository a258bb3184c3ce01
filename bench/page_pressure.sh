#!/usr/bin/env bash
# One member's large pages beside other members' reads, on a channel of 100,000 messages: 16
# connections of one member ask for `message.list` with `limit` --limit (-1: as many as the
# server gives) every 1.5 s, within that member's read budget, while four other members list the
# channel's newest 50 every 20 ms each. For each binary, on a fresh copy of the database, it
# prints the others' message.list p99 alone and beside the large pages (target: at most 3x), and
# the server's memory over idle: its peak while the pages are built (VmHWM, reset as they start;
# target: at most 64 MiB) and what it still holds a second after them. With --baseline both
# binaries run back to back in every round.
#
#   bench/page_pressure.sh [--baseline BINARY] [--seconds 10] [--rounds 2] [--limit -1]
#
# The database (500,000 messages in 5 channels, 20 users) is written once per run with
# orvo_make_message_db. Calls name dev-mode callers, so the per-user budgets apply: each run's
# large pages (about 110 calls) and each other member's lists (about 500; four members for the
# run alone, four others beside the pages) stay within a user's 600 reads a minute.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"

baseline=""
seconds=10
rounds=2
limit=-1
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline) baseline="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --limit) limit="$2"; shift 2 ;;
    *) bench_fail "unknown option $1" ;;
  esac
done

bench_build
bench_binaries "$baseline"
maker="$BUILD_DIR/bench/orvo_make_message_db"
[ -x "$maker" ] || bench_fail "no $maker: build it with scripts/build.sh"

# Channel 1 holds every fifth message; it is public, so every user of the workspace reads it.
readonly channel=1 pager=4 readers_alone=5 readers_beside=10
"$maker" --home "$bench_work/seed" --messages 500000 --channels 5 --users 20 2>/dev/null
readonly large_call="message.list={\"channel_id\":$channel,\"limit\":$limit}"
readonly small_call="message.list={\"channel_id\":$channel}"

column_of() { awk -v m="$2" -v c="$3" '$1 == m { print $c }' "$1"; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The largest value a sampler wrote, one per line.
largest() { sort -n "$1" | tail -1; }

# read_lists FIRST_USER OUT: four members' lists, one connection each, paced within budget.
read_lists() {
  bench_load --socket "$rpc_socket" --first-user "$1" --users 4 --connections 4 \
    --interval 20-20 --seconds "$seconds" --call "$small_call" >"$2"
}

for round in $(seq "$rounds"); do
  for label in "${labels[@]}"; do
    name="pages-$label-$round"
    mkdir -p "$bench_work/$name/home"
    cp -r "$bench_work/seed/orvo" "$bench_work/$name/home/"
    server_binary="${binary_of[$label]}" start_server "$name"
    out="$bench_work/$name"
    read_lists "$readers_alone" "$out/alone"
    idle_rss=$(rss_kib "$server_pid")
    idle_anon=$(rss_kib "$server_pid" RssAnon)
    echo 5 >"/proc/$server_pid/clear_refs"  # VmHWM starts again from VmRSS
    (while kill -0 "$server_pid" 2>/dev/null; do
      rss_kib "$server_pid" RssAnon
      sleep 0.05
    done) >"$out/anon" 2>/dev/null &
    sampler=$!
    bench_load --socket "$rpc_socket" --first-user "$pager" --users 1 --connections 16 \
      --interval 1500-1500 --seconds "$seconds" --call "$large_call" >"$out/large" &
    paging=$!
    read_lists "$readers_beside" "$out/beside"
    wait "$paging"
    peak_rss=$(rss_kib "$server_pid" VmHWM)
    sleep 1
    held_rss=$(rss_kib "$server_pid")
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    stop_server

    p99_alone=$(column_of "$out/alone" message.list 5)
    p99_beside=$(column_of "$out/beside" message.list 5)
    line="$(printf '%s round %s: other members: p99 %s us alone, %s us beside (%sx, target <= 3);' \
      "$label" "$round" "$p99_alone" "$p99_beside" "$(ratio_of "$p99_beside" "$p99_alone")")"
    line+="$(printf ' memory idle %s MiB, peak over idle %s MiB (target <= 64), held 1 s after %s MiB;' \
      "$(kib_to_mib "$idle_rss")" "$(kib_to_mib $((peak_rss - idle_rss)))" \
      "$(kib_to_mib $((held_rss - idle_rss)))")"
    line+="$(printf ' own memory (RssAnon) idle %s MiB, peak %s MiB;' "$(kib_to_mib "$idle_anon")" \
      "$(kib_to_mib "$(largest "$out/anon")")")"
    line+="$(printf ' large pages answered %s (p50 %s us), the others %s calls, errors: %s' \
      "$(column_of "$out/large" message.list 2)" "$(column_of "$out/large" message.list 4)" \
      "$(column_of "$out/beside" message.list 2)" \
      "$(sed -n 's/^errors by code: //p' "$out/large" "$out/beside" | paste -sd' ')")"
    echo "$line"
  done
done
bench_machine
