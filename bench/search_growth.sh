#!/usr/bin/env bash
# How reads grow with the messages: `message.list`, `message.search` for a rare and a common word
# (as a member within the workspace, and for the whole workspace without a caller),
# `read.unread_counts` over the caller's 200 channels, `read.mark` and `message.send`, each on
# --connections connections through a server on SERVER_CPUS, at every size of --sizes; it prints
# p50 / p99 of each cell and the growth of the p99 per 10x.
#
#   SERVER_CPUS=0,1 LOAD_CPUS=2-5 bench/search_growth.sh [--sizes "100000 1000000 10000000"] \
#     [--homes DIR] [--binary SERVER] [--seconds 10] [--slow-seconds 30] [--connections 8]
#
# Each size's database is written once by orvo_make_message_db into --homes (default
# /tmp/orvo-growth/m<SIZE>; 1,000 channels, 1,000 users) and kept for the next run, which
# measures the same file; writing it prints its time and size. The server runs over that HOME,
# so the sends of every run stay in the file and the first start of a newer build upgrades it
# (keep a copy for a build that cannot read the upgraded file). The caller of each cell is one of
# eight generator users that are members of the same 200 channels (every fifth user), fresh users
# for every cell so that no read budget runs dry; each connection pauses 20 ms between reads and
# 200 ms between sends or marks for the same reason. Searches for the common word run
# --slow-seconds: at ten million messages one call may take seconds, and calls still unanswered
# at the end are printed; the next cell waits until the server is idle again.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"

sizes="100000 1000000 10000000"
homes=/tmp/orvo-growth
binary=""
seconds=10
slow_seconds=30
connections=8
only_cells=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes="$2"; shift 2 ;;
    --homes) homes="$2"; shift 2 ;;
    --binary) binary="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --slow-seconds) slow_seconds="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --cells) only_cells="$2"; shift 2 ;;
    *) bench_fail "unknown option $1" ;;
  esac
done

bench_build
maker="$BUILD_DIR/bench/orvo_make_message_db"
[ -x "$maker" ] || bench_fail "no $maker: build it with scripts/build.sh"
[ -z "$binary" ] || [ -x "$binary" ] || bench_fail "no executable server at $binary"

# Words of bench/vocabulary.hpp: the most frequent one, in most messages, and the one the
# generator adds to one message in 9,973.
readonly common_word=kalo rare_word=quixwort
# Users 5, 10, 15, ... are all members of channels 5, 10, 15, ... (bench/bench_layout.hpp).
readonly channel=5 user_step=5
cells=(list search-rare search-rare-workspace search-rare-recent search-rare-workspace-recent unread
  read-mark send search-common search-common-workspace search-common-recent search-common-workspace-recent)

# search_of WORD CELL: message.search for WORD, in the order the cell's name ends with.
search_of() {
  local order=relevance
  case "$2" in *-recent) order=recent ;; esac
  echo "message.search={\"query\":\"$1\",\"workspace_id\":1,\"order\":\"$order\"}"
}

# call_of CELL: the orvo_load --call of a cell.
call_of() {
  case "$1" in
    list) echo "message.list={\"channel_id\":$channel}" ;;
    search-rare*) search_of "$rare_word" "$1" ;;
    search-common*) search_of "$common_word" "$1" ;;
    unread) echo 'read.unread_counts={"workspace_id":1}' ;;
    # The callers have no cursor in channel 6: the first mark moves one from nothing to the end.
    read-mark) echo "read.mark={\"channel_id\":6,\"last_read_msg\":$size}" ;;
    send) echo "message.send={\"channel_id\":$channel,\"content\":\"growth bench $common_word\"}" ;;
  esac
}

# measure CELL INDEX OUT: one cell's run; the INDEXth block of --connections callers speaks for it.
measure() {
  local cell="$1" first=$(((connections * $2 + 1) * user_step)) run_seconds="$seconds" pause=20-20
  local callers=(--first-user "$first" --user-step "$user_step" --users "$connections")
  case "$cell" in
    *-workspace*) callers=(--no-caller) ;;
  esac
  case "$cell" in
    search-common*) run_seconds="$slow_seconds" ;;
    # read.mark spends the write budget, as a send does.
    send | read-mark) pause=200-200 ;;
  esac
  bench_load --socket "$rpc_socket" --connections "$connections" --threads 2 \
    --seconds "$run_seconds" --interval "$pause" "${callers[@]}" --call "$(call_of "$cell")" >"$3"
}

# The database of SIZE messages, written when missing.
home_of() {
  local home="$homes/m$1" db
  db="$home/orvo/var/data/orvo_roduzoriri/collab.db"
  if [ ! -f "$db" ]; then
    mkdir -p "$home"
    on_cpus "${SERVER_CPUS:-}"
    local started=$SECONDS
    "${pinned[@]}" "$maker" --home "$home" --messages "$1" >&2 2>/dev/null
    echo "wrote $1 messages in $((SECONDS - started)) s: $(du -m "$db" | cut -f1) MiB" >&2
  fi
  echo "$home"
}

# Calls the load generator gave up on may still run: the next cell starts once the server has
# used less than a twentieth of a processor over half a second (or after a minute).
wait_until_idle() {
  local before after _
  for _ in $(seq 120); do
    before=$(awk '{ print $14 + $15 }' "/proc/$server_pid/stat")
    sleep 0.5
    after=$(awk '{ print $14 + $15 }' "/proc/$server_pid/stat")
    [ $((after - before)) -le $(($(getconf CLK_TCK) / 40)) ] && return
  done
}

column_of() { awk -v m="$2" -v c="$3" '$1 == m { print $c }' "$1"; }

declare -A p50 p99 notes
for size in $sizes; do
  home="$(home_of "$size")"
  server_home="$home" server_binary="${binary:-}" start_seconds=600 start_server "growth-$size"
  echo "$size messages: $(du -m "$home/orvo/var/data/orvo_roduzoriri/collab.db" | cut -f1) MiB"
  for index in "${!cells[@]}"; do
    cell="${cells[$index]}"
    [ -z "$only_cells" ] || [[ " $only_cells " == *" $cell "* ]] || continue
    out="$server_dir/$cell"
    measure "$cell" "$index" "$out"
    wait_until_idle
    method="$(call_of "$cell" | cut -d= -f1)"
    p50[$size,$cell]="$(column_of "$out" "$method" 4)"
    p99[$size,$cell]="$(column_of "$out" "$method" 5)"
    notes[$size,$cell]="$(column_of "$out" "$method" 2) calls, errors:$(sed -n 's/^errors by code://p' "$out"), $(sed -n 's/.* \([0-9]*\) calls unanswered/\1/p' "$out") unanswered"
    printf '  %-24s p50 %9s us  p99 %9s us  (%s)\n' "$cell" "${p50[$size,$cell]:--}" \
      "${p99[$size,$cell]:--}" "${notes[$size,$cell]}"
  done
  stop_server
done

echo "growth of the p99 per 10x:"
previous=""
for size in $sizes; do
  if [ -n "$previous" ]; then
    line="  $previous -> $size:"
    for cell in "${cells[@]}"; do
      line+="$(awk -v a="${p99[$previous,$cell]:-0}" -v b="${p99[$size,$cell]:-0}" -v c="$cell" \
        'BEGIN { if (a > 0 && b > 0) printf " %s %.2fx", c, b / a; else printf " %s -", c }')"
    done
    echo "$line"
  fi
  previous="$size"
done
bench_machine
