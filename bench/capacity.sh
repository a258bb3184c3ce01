#!/usr/bin/env bash
# Capacity: the chat mix of bench/soak.sh on 1,000 keep-alive connections at rising offered
# rates. For each server binary it reports the highest rate served with every method's p99 at
# or under 50 ms, no error answer other than RateLimited and no lost or unanswered call, with the
# per-method p50/p99 at that rate. With --baseline the two binaries run back to back at each
# step (each on a fresh server) and the ratio of their capacities is printed.
#
#   bench/capacity.sh [--baseline BINARY] [--seconds 30] [--connections 1000]
#                     [--steps "500-2500 250-1250 150-750 100-500 60-300 40-200 30-150 20-100"]
#
# A step is a connection's pause between calls, MIN-MAX ms; the offered rate is connections x
# 2000 / (MIN + MAX) calls/s. The run stops at the first step that no binary serves.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"

baseline=""
seconds=30
connections=1000
steps="500-2500 250-1250 150-750 100-500 60-300 40-200 30-150 20-100"
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline) baseline="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --steps) steps="$2"; shift 2 ;;
    *) bench_fail "unknown option $1" ;;
  esac
done
readonly rate_limited=-32005
readonly p99_limit_us=50000

bench_build
bench_binaries "$baseline"

offered() { awk -v c="$connections" -v s="$1" 'BEGIN { split(s, p, "-"); printf "%.0f", c * 2000 / (p[1] + p[2]) }'; }

# run_step LABEL STEP REPORT: one fresh server, populated, under the mix; the report is
# orvo_load's output. Returns 1 when the step was not served.
run_step() {
  # Warnings too: an Internal error answer is logged as one ("Internal RPC error").
  ORVO_LOG=warn server_binary="${binary_of[$1]}" start_server "capacity-$1-$2"
  populate "$connections" 10
  bench_load --socket "$rpc_socket" --mix --connections "$connections" --users "$connections" \
    --first-user "$first_user" --channels "$channels" --interval "$2" --seconds "$seconds" \
    >"$3" 2>&1 || true
  stop_server
  # What the server logged as errors, so that an error answer can be traced to its cause.
  grep -a -m 3 -e "ERROR" -e "Internal RPC error" "$server_dir/server.log" >"$3.server-errors" || true
  served "$3"
}

# Served: every method's p99 within the limit, only RateLimited errors, nothing lost. Prints why
# a step was not served.
served() {
  awk -v limit="$p99_limit_us" -v allowed="$rate_limited" '
    /^total / { total = 1 }
    !total && NF == 7 && $1 != "method" && $5 > limit { why = why " p99 " $5 " us in " $1 ";" }
    /^errors by code:/ {
      for (i = 4; i <= NF; i++) {
        if ($i == "none") continue
        split($i, kv, "=")
        if (kv[1] != allowed) why = why " errors " $i ";"
      }
    }
    /^connections:/ { if ($4 != 0 || $6 != 0 || $8 != 0) why = why " lost " $0 ";" }
    END { if (!total) why = " no report;"; if (why != "") { printf "%s", why; exit 1 } }' "$1"
}

rate_of() { sed -n 's/^total .*: \([0-9]*\) calls\/s$/\1/p' "$1"; }

declare -A best_rate best_report
for label in "${labels[@]}"; do best_rate[$label]=0; done
for step in $steps; do
  any=0
  line="offered $(offered "$step")/s (pause $step ms):"
  for label in "${labels[@]}"; do
    report="$bench_work/report-$label-$step"
    if why=$(run_step "$label" "$step" "$report"); then
      any=1
      best_rate[$label]=$(rate_of "$report")
      best_report[$label]=$report
      line+=" $label served $(rate_of "$report")/s;"
    else
      line+=" $label not served ($(rate_of "$report")/s:$why)"
      if [ -s "$report.server-errors" ]; then
        line+=" server log: $(tr '\n' ' ' <"$report.server-errors")"
      fi
    fi
  done
  echo "$line"
  [ "$any" = 1 ] || break
done

for label in "${labels[@]}"; do
  echo
  echo "$label (${binary_of[$label]}): capacity ${best_rate[$label]} calls/s"
  [ -n "${best_report[$label]:-}" ] && sed -n '/^method/,/^total/p' "${best_report[$label]}"
done
if [ -n "$baseline" ] && [ "${best_rate[baseline]}" -gt 0 ]; then
  awk -v a="${best_rate[build]}" -v b="${best_rate[baseline]}" \
    'BEGIN { printf "\ncapacity ratio (build / baseline): %.2f\n", a / b }'
fi
bench_machine
