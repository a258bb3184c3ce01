#!/usr/bin/env bash
# The server against its performance limits, each figure printed with its target and pass/fail:
#   ping-unix  system.ping calls/s over rpc.sock / nginx answering the same body over a Unix
#              socket, both driven by orvo_load with the same connections and threads (>= 1.0)
#   ping-tcp   the same over the TCP listener / nginx on the same loopback address, both driven
#              by wrk (>= 1.0)
#   events     envelopes/s to 10 subscribers (>= 100,000): the event bus in process
#              (events_bench), and end to end through a real server (typing.relay calls in,
#              events.sock frames out)
#   memory     resident memory idle after start (<= 15 MiB) and holding 1,000 idle keep-alive
#              connections (<= 64 MiB)
#   startup    exec to the first answer on rpc.sock, empty database, median of 20 (<= 50 ms)
#
#   bench/limits.sh [--only SECTION] [--seconds 5] [--rounds 5] [--connections 16] [--threads 2]
#
# Ratios take the median of --rounds rounds, each running both sides for --seconds. Installs
# nginx and wrk when missing. Exits 1 when a target is missed.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"

only=""
seconds=5
rounds=5
connections=16
threads=2
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    *) bench_fail "unknown option $1" ;;
  esac
done
readonly ping_request='{"id":1,"jsonrpc":"2.0","method":"system.ping","params":{}}'
results=()

wanted() { [ -z "$only" ] || [ "$only" = "$1" ]; }

# verdict NAME FIGURE ge|le TARGET UNIT
verdict() {
  local sign=">=" pass
  [ "$3" = le ] && sign="<="
  pass="$(awk -v f="$2" -v c="$3" -v t="$4" 'BEGIN { print ((c == "ge" && f >= t) || (c == "le" && f <= t)) ? "pass" : "FAIL" }')"
  results+=("$(printf '%-60s %10s %-3s  target %s %s %s  %s' "$1" "$2" "$5" "$sign" "$4" "$5" "$pass")")
  echo "${results[-1]}"
}

median() {
  tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

free_port() {
  local port
  for port in $(shuf -i 20000-60000 -n 50); do
    ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
  bench_fail "no free TCP port"
}

# nginx answering POST /rpc with the server's exact ping answer, on a Unix socket and on
# [::1]:nginx_port, with as many workers as the server has I/O threads. Sets nginx_socket.
start_nginx() {
  local dir="$bench_work/nginx" body="$1"
  mkdir -p "$dir"
  nginx_socket="$dir/n.sock"
  nginx_port="$(free_port)"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $(nproc);
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 1000000000;
  keepalive_timeout 600s;
  server {
    listen unix:$nginx_socket;
    listen [::1]:$nginx_port;
    location = /rpc { default_type application/json; return 200 '$body'; }
  }
}
CONF
  nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  bench_pids+=("$nginx_pid")
  local _
  for _ in $(seq 250); do
    [ "$(curl -s --unix-socket "$nginx_socket" http://localhost/rpc -d "$ping_request")" = "$body" ] && return
    sleep 0.02
  done
  bench_fail "nginx did not start: $(cat "$dir/error.log")"
}

stop_nginx() {
  stop_pid "$nginx_pid"
}

server_ping_body() {
  curl -s --unix-socket "$rpc_socket" http://localhost/rpc -H 'Content-Type: application/json' -d "$ping_request"
}

load_rate() {
  bench_load --socket "$1" --connections "$connections" --threads "$threads" --seconds "$seconds" \
    --no-caller --call 'system.ping={}' | awk '/^total/ { print $(NF - 1) }'
}

wrk_rate() {
  wrk -t "$threads" -c "$connections" -d "${seconds}s" -s "$bench_work/post.lua" "$1" |
    awk '/^Requests\/sec/ { print $2 }'
}

# ping_ratio NAME RATE_FUNCTION SERVER_TARGET NGINX_TARGET: each round runs the server and then
# nginx back to back, so both see the same background load; the median round ratio counts.
ping_ratio() {
  local server_rates="" nginx_rates="" ratios="" server nginx _
  for _ in $(seq "$rounds"); do
    server="$("$2" "$3")"
    nginx="$("$2" "$4")"
    server_rates+=" $server"
    nginx_rates+=" $nginx"
    ratios+=" $(ratio "$server" "$nginx")"
  done
  echo "$1: server$server_rates calls/s; nginx$nginx_rates calls/s; ratios$ratios"
  verdict "$1" "$(median <<<"$ratios")" ge 1.0 ""
}

section_ping() {
  bench_packages nginx wrk
  start_server ping --ostrale-bind auto:0
  local body tcp_port
  body="$(server_ping_body)"
  tcp_port="$(sed 's/.*://' "$server_dir/s/orvo_roduzoriri/tcp.addr")"
  start_nginx "$body"
  if wanted ping-unix; then
    ping_ratio "ping, rpc.sock / nginx on a Unix socket (orvo_load -c$connections -t$threads)" \
      load_rate "$rpc_socket" "$nginx_socket"
  fi
  if wanted ping-tcp; then
    cat >"$bench_work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$ping_request'
LUA
    ping_ratio "ping, TCP listener / nginx on [::1] (wrk -c$connections -t$threads)" wrk_rate \
      "http://[::1]:$tcp_port/rpc" "http://[::1]:$nginx_port/rpc"
  fi
  stop_nginx
  stop_server
}

# The bus alone, publishing to 10 subscriber threads.
events_in_process() {
  "$BUILD_DIR/bench/events_bench" --benchmark_filter='BM_PublishAndDeliver/10/' --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next } { printf "%.0f", $col["items_per_second"] }'
}

section_events() {
  local users=4000 report
  verdict "events, bus in process: envelopes/s to 10 subscribers" "$(events_in_process)" ge 100000 "/s"
  start_server events --seed-dev-users
  # typing.relay has a budget of 60 a minute per user: enough users keep a run clear of it.
  populate "$users" 1
  report="$(bench_load --socket "$rpc_socket" --connections "$connections" --threads "$threads" \
    --seconds "$seconds" --users "$users" --first-user "$first_user" \
    --call 'typing.relay={"channel_id":1,"kind":"start","user_name":"Load"}' \
    --events-socket "$events_socket" --subscribers 10)"
  echo "$report"
  local each all
  each="$(sed -n 's/.*(\([0-9]*\) envelopes\/s each).*/\1/p' <<<"$report")"
  all="$(sed -n 's/.*, \([0-9]*\) deliveries\/s in all/\1/p' <<<"$report")"
  verdict "events, end to end: envelopes/s to each of 10 subscribers" "$each" ge 100000 "/s"
  verdict "events, end to end: frames/s to 10 subscribers in all" "$all" ge 100000 "/s"
  stop_server
}

section_memory() {
  local idle held out="$bench_work/idle.out" load_pid _
  start_server memory --seed-dev-users
  sleep 1
  idle="$(rss_kib "$server_pid")"
    bench_load --socket "$rpc_socket" --idle --connections 1000 --seconds 30 --no-caller >"$out" &
  load_pid=$!
  bench_pids+=("$load_pid")
  for _ in $(seq 500); do
    grep -q '^holding' "$out" && break
    sleep 0.05
  done
  grep '^holding' "$out" || bench_fail "the connections were not all opened: $(cat "$out")"
  sleep 2
  held="$(rss_kib "$server_pid")"
  wait "$load_pid"
  verdict "resident memory idle after start" "$(kib_to_mib "$idle")" le 15 MiB
  verdict "resident memory with 1,000 idle keep-alive connections" "$(kib_to_mib "$held")" le 64 MiB
  stop_server
}

section_startup() {
  local summary
  summary="$("$BUILD_DIR/bench/orvo_startup_probe" --server "$BUILD_DIR/orvo_roduzoriri" --runs 20 | tail -1)"
  echo "$summary"
  verdict "start-up to a ready rpc.sock (median of 20)" \
    "$(sed -n 's/.*median \([0-9.]*\) ms.*/\1/p' <<<"$summary")" le 50 ms
}

bench_build
bench_machine
if wanted ping-unix || wanted ping-tcp; then section_ping; fi
if wanted events; then section_events; fi
if wanted memory; then section_memory; fi
if wanted startup; then section_startup; fi
bench_machine
echo
printf '%s\n' "${results[@]}"
! printf '%s\n' "${results[@]}" | grep -q 'FAIL$'
