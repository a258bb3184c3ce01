#!/usr/bin/env bash
# CPU per call: the chat mix at a rate every binary serves, the server's own CPU time (user +
# system, from /proc) divided by the calls answered, and a perf profile of the same run that
# splits it by method: each method's share is the samples whose stack passes through its handler,
# turned into CPU µs per call of that method. "outside handlers" is the rest (HTTP, JSON, the
# pipeline, event delivery), per call of any method. A commit group runs every member's work on
# the thread of the call that leads it, so a write's work may be counted under another write
# method; the total is exact.
# With --baseline both binaries run back to back and the ratio of their CPU per call is printed.
#
#   bench/cpu_profile.sh [--baseline BINARY] [--seconds 20] [--connections 1000]
#                        [--pause 150-750] [--top 25] [--keep DIR]
#
# --keep DIR keeps each binary's perf data and report there, for `perf report -i`.
# Needs perf (Debian's linux-perf, installed when missing) and permission to profile the server.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"

baseline=""
seconds=20
connections=1000
pause="150-750"
top=25
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline) baseline="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --pause) pause="$2"; shift 2 ;;
    --top) top="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    *) bench_fail "unknown option $1" ;;
  esac
done

bench_packages linux-perf
bench_build
bench_binaries "$baseline"

# CPU time of a process in clock ticks (utime + stime; the command name may hold blanks).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# profile LABEL: one fresh server under the mix; prints CPU µs per call overall and by method.
profile() {
  local label="$1" report="$bench_work/load-$1" data="$bench_work/perf-$1.data"
  server_binary="${binary_of[$label]}" start_server "profile-$label"
  populate "$connections" 10
  local before after perf_pid
  perf record -q -F 199 --call-graph dwarf -p "$server_pid" -o "$data" >/dev/null 2>&1 &
  perf_pid=$!
  before=$(cpu_ticks "$server_pid")
  bench_load --socket "$rpc_socket" --mix --connections "$connections" --users "$connections" \
    --first-user "$first_user" --channels "$channels" --interval "$pause" --seconds "$seconds" \
    >"$report" 2>&1 || true
  after=$(cpu_ticks "$server_pid")
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
  stop_server

  local calls ticks_per_second
  calls=$(sed -n 's/^total \([0-9]*\) calls.*/\1/p' "$report")
  ticks_per_second=$(getconf CLK_TCK)
  [ -n "$calls" ] && [ "$calls" -gt 0 ] || bench_fail "$label: no calls answered: $(cat "$report")"
  cpu_per_call[$label]=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$calls" \
    'BEGIN { printf "%.1f", t / hz * 1e6 / n }')

  # Inclusive ("children") share of each handler symbol, and of the whole process.
  perf report -i "$data" --children -g none --sort symbol --stdio 2>/dev/null \
    >"$bench_work/perf-$label.txt" || true
  echo "== $label (${binary_of[$label]}): ${cpu_per_call[$label]} CPU µs per call over $calls calls"
  awk -v total_us="$(awk -v t=$((after - before)) -v hz="$ticks_per_second" 'BEGIN { print t / hz * 1e6 }')" \
      -v calls="$calls" '
    FNR == NR {
      if ($0 ~ /^method/) { in_table = 1; next }
      if ($0 ~ /^total /) in_table = 0
      if (in_table && NF == 7) { method_calls[$1] = $2; order[++n] = $1 }
      next
    }
    /^ +[0-9.]+% +[0-9.]+% / {
      share = $1; sub(/%/, "", share)
      for (i = 1; i <= n; i++) {
        symbol = order[i]; gsub(/\./, "_", symbol)
        if ($0 ~ ("::" symbol "([( ]|$)") && !(order[i] in seen)) { seen[order[i]] = share; handled += share }
      }
    }
    END {
      printf "%-28s %10s %14s\n", "method", "calls", "CPU us/call"
      for (i = 1; i <= n; i++) {
        m = order[i]
        us = (m in seen) ? seen[m] / 100 * total_us / method_calls[m] : 0
        printf "%-28s %10d %14.1f\n", m, method_calls[m], us
      }
      printf "%-28s %10d %14.1f\n", "outside handlers", calls, (100 - handled) / 100 * total_us / calls
    }' "$report" "$bench_work/perf-$label.txt"
  if [ -n "$keep" ]; then
    mkdir -p "$keep"
    cp "$data" "$bench_work/perf-$label.txt" "$keep/"
  fi
  echo "-- hottest symbols (self time):"
  perf report -i "$data" --no-children -g none --sort dso,symbol --stdio 2>/dev/null |
    grep -E '^ +[0-9.]+%' | sed 's/ *- *- *$//' | head -n "$top" || true
}

declare -A cpu_per_call
for label in "${labels[@]}"; do profile "$label"; echo; done
if [ -n "$baseline" ]; then
  awk -v a="${cpu_per_call[build]}" -v b="${cpu_per_call[baseline]}" \
    'BEGIN { printf "CPU per call ratio (build / baseline): %.2f\n", a / b }'
fi
bench_machine
