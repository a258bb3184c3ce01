#!/usr/bin/env bash
# Attachment downloads: starts a server and uploads one attachment of --size bytes, then
#   memory  lets --connections peers each pipeline --pipelined downloads of it and read no
#           further than the first header block (orvo_stalled_downloads), and prints the
#           server's memory before and while they hold on, with the growth against its target:
#           two 64 KiB parts per connection plus 10 MiB
#   rate    downloads it --downloads times one after another on one connection (curl), in
#           --rounds rounds, and prints MB/s of each and their median
#
#   bench/downloads.sh [--connections 400] [--pipelined 3] [--size 1400000] [--downloads 500]
#                      [--rounds 3] [--baseline PATH_TO_ANOTHER_SERVER_BINARY]
#
# With --baseline, that server is measured first the same way. Exits 1 when the build misses
# the memory target.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"

connections=400
pipelined=3
size=1400000
downloads=500
rounds=3
baseline=""
while [ $# -gt 0 ]; do
  case "$1" in
    --connections) connections="$2"; shift 2 ;;
    --pipelined) pipelined="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --downloads) downloads="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    *) bench_fail "unknown option $1" ;;
  esac
done

bench_build
bench_binaries "$baseline"
bench_machine
target_kib=$((connections * 2 * 64 + 10 * 1024))
status=0

# The larger of two samples per 0.5 s for 3 s: the answers settle once every socket is full.
peak_kib() {
  local field="$1" peak=0 sample _
  for _ in $(seq 6); do
    sample="$(rss_kib "$server_pid" "$field")"
    [ "$sample" -gt "$peak" ] && peak="$sample"
    sleep 0.5
  done
  echo "$peak"
}

# MB/s of --downloads downloads of `path` one after another on one connection.
download_rate() {
  local urls start end
  urls="$(for _ in $(seq "$downloads"); do printf 'http://localhost%s ' "$1"; done)"
  start="$(date +%s.%N)"
  # shellcheck disable=SC2086 # one word per URL
  curl -sf --unix-socket "$rpc_socket" $urls >/dev/null || bench_fail "a download failed"
  end="$(date +%s.%N)"
  awk -v n="$downloads" -v b="$size" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", n * b / (e - s) / 1e6 }'
}

median() {
  tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

for label in "${labels[@]}"; do
  server_binary="${binary_of[$label]}" start_server "$label"
  upload="$server_dir/upload.json"
  printf '{"jsonrpc":"2.0","id":1,"method":"attachment.upload","params":{"filename":"big.bin","data":"%s"}}' \
    "$(head -c "$size" /dev/urandom | base64 -w0)" >"$upload"
  id="$(curl -sf --unix-socket "$rpc_socket" -H 'Content-Type: application/json' \
    --data-binary @"$upload" http://localhost/rpc | sed -n 's/.*"id":\([0-9]*\),"message_id".*/\1/p')"
  [ -n "$id" ] || bench_fail "the upload failed"
  anon_before="$(rss_kib "$server_pid" RssAnon)"
  rss_before="$(rss_kib "$server_pid")"

  held="$server_dir/held.log"
  "$BUILD_DIR/bench/orvo_stalled_downloads" --socket "$rpc_socket" --path "/api/attachment/$id" \
    --connections "$connections" --pipelined "$pipelined" --seconds 30 >"$held" &
  peers=$!
  bench_pids+=("$peers")
  for _ in $(seq 600); do
    grep -q holding "$held" && break
    kill -0 "$peers" 2>/dev/null || bench_fail "the peers failed"
    sleep 0.05
  done
  grep -q holding "$held" || bench_fail "the peers did not get their first answers within 30 s"
  anon_held="$(peak_kib RssAnon)"
  rss_held="$(peak_kib VmRSS)"
  stop_pid "$peers"
  rates=""
  for _ in $(seq "$rounds"); do rates+="$(download_rate "/api/attachment/$id") "; done
  stop_server

  growth=$((anon_held - anon_before))
  verdict="met"
  if [ "$growth" -gt "$target_kib" ]; then
    verdict="missed"
    [ "$label" = build ] && status=1
  fi
  echo "$label: $downloads downloads of $size bytes on one connection: ${rates% } MB/s, median $(median <<<"$rates") MB/s"
  echo "$label: $connections peers x $pipelined downloads of $size bytes, stalled"
  echo "  VmRSS $(kib_to_mib "$rss_before") -> $(kib_to_mib "$rss_held") MiB"
  echo "  RssAnon $(kib_to_mib "$anon_before") -> $(kib_to_mib "$anon_held") MiB:" \
    "growth $(kib_to_mib "$growth") MiB, target <= $(kib_to_mib "$target_kib") MiB, $verdict"
done
exit "$status"
