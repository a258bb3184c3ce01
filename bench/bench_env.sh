# Sourced by the bench scripts: the build to measure, servers with a fresh HOME each, their
# resident memory, packages, and clean-up of everything the script started (by pid).
#
# BUILD_DIR picks the build (default build/, built with scripts/build.sh when needed).
# SERVER_CPUS and LOAD_CPUS (taskset lists such as 0,1 and 2-5) keep the servers and the load
# generator on processors of their own, so that a machine with many measures a server on few
# without the load taking its share.

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$bench_root"

# Short: Unix socket paths are limited to 107 bytes.
bench_work="$(mktemp -d /tmp/or-bench-XXXXXX)"
bench_pids=()

# Ends one process this script started; its exit status (143 after the signal) is no failure.
stop_pid() {
  kill "$1" 2>/dev/null || return 0
  wait "$1" 2>/dev/null || true
}

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do stop_pid "$pid"; done
  rm -rf "$bench_work"
}
trap bench_cleanup EXIT

bench_fail() {
  echo "error: $*" >&2
  exit 1
}

# Debian packages the measurement needs, installed only when missing.
bench_packages() {
  dpkg -s "$@" >/dev/null 2>&1 && return
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# Builds the server and the bench tools into $BUILD_DIR (configuring it the first time).
bench_build() {
  if [ -z "${BUILD_DIR:-}" ]; then
    BUILD_DIR=build
    scripts/build.sh >/dev/null
    return
  fi
  . scripts/build-env.sh
  configure "$BUILD_DIR" >/dev/null
  build "$BUILD_DIR" orvo_roduzoriri orvo_load orvo_startup_probe orvo_stalled_downloads \
    events_bench >/dev/null
}

# bench_binaries [BASELINE]: the servers to measure by label, "build" and, when a baseline binary
# is given, "baseline" first. Sets binary_of and labels; call it after bench_build.
bench_binaries() {
  declare -gA binary_of=([build]="$BUILD_DIR/orvo_roduzoriri")
  labels=(build)
  if [ -n "${1:-}" ]; then
    [ -x "$1" ] || bench_fail "no executable baseline at $1"
    binary_of[baseline]="$1"
    labels=(baseline build)
  fi
}

# start_server NAME [server arguments...]: a dev-mode server with its own HOME and sockets under
# the work directory, waited for until it answers. Sets server_pid, rpc_socket, events_socket
# and server_dir. ORVO_LOG defaults to errors only, as in production; server_binary, when set,
# names another build of the server to start; server_home, an existing HOME to run it with (a
# large database written once); start_seconds, how long to wait for its first answer (10).
start_server() {
  server_dir="$bench_work/$1"
  shift
  mkdir -p "$server_dir"
  on_cpus "${SERVER_CPUS:-}"
  HOME="${server_home:-$server_dir/home}" ORVO_SOCKET_DIR="$server_dir/s" ORVO_LOG="${ORVO_LOG:-error}" \
    "${pinned[@]}" "${server_binary:-$BUILD_DIR/orvo_roduzoriri}" --auth-mode dev "$@" \
    >"$server_dir/server.log" 2>&1 &
  server_pid=$!
  bench_pids+=("$server_pid")
  rpc_socket="$server_dir/s/orvo_roduzoriri/rpc.sock"
  events_socket="$server_dir/s/orvo_roduzoriri/events.sock"
  local _
  for _ in $(seq $((${start_seconds:-10} * 50))); do
    curl -sf --unix-socket "$rpc_socket" http://localhost/health >/dev/null 2>&1 && return
    kill -0 "$server_pid" 2>/dev/null || bench_fail "the server did not start: $(cat "$server_dir/server.log")"
    sleep 0.02
  done
  bench_fail "the server did not answer within ${start_seconds:-10} s"
}

stop_server() {
  stop_pid "$server_pid"
}

# Resident memory of a process in KiB.
# rss_kib PID [FIELD]: VmRSS, or another field of /proc/PID/status such as RssAnon (the
# process's own memory, without the pages of the database file it maps for reading).
rss_kib() {
  awk -v field="${2:-VmRSS}:" '$1 == field {print $2}' "/proc/$1/status"
}

# Processor time of a process's threads by thread name (orvo-io, orvo-reader, orvo-writer, ...),
# one "name ticks" line each, in clock ticks of user and system time.
thread_ticks() {
  local task
  for task in /proc/"$1"/task/*; do
    echo "$(cat "$task/comm") $(awk '{ print $14 + $15 }' "$task/stat")"
  done 2>/dev/null | awk '{ ticks[$1] += $2 } END { for (name in ticks) print name, ticks[name] }' | sort
}

# thread_cpu BEFORE AFTER SECONDS: from two thread_ticks files, the processors each name used.
thread_cpu() {
  join "$1" "$2" | awk -v s="$3" -v hz="$(getconf CLK_TCK)" \
    '{ printf "%s%s %.2f", sep, $1, ($3 - $2) / hz / s; sep = ", " } END { print "" }'
}

kib_to_mib() {
  awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

# on_cpus LIST: the words that run a command on the processors of LIST (none when it is empty),
# in the array `pinned`. taskset replaces itself with the command, which keeps its pid.
on_cpus() {
  pinned=()
  if [ -n "$1" ]; then pinned=(taskset -c "$1"); fi
}

bench_load() {
  on_cpus "${LOAD_CPUS:-}"
  "${pinned[@]}" "$BUILD_DIR/bench/orvo_load" "$@"
}

# populate USERS CHANNELS: creates them on the running server; sets first_user and channels.
populate() {
  local line
  line="$(bench_load --socket "$rpc_socket" --populate "$1" --populate-channels "$2")"
  first_user="$(sed -n 's/.*first_user=\([0-9]*\).*/\1/p' <<<"$line")"
  channels="$(sed -n 's/.*channels=\([0-9,-]*\).*/\1/p' <<<"$line")"
  [ -n "$first_user" ] && [ -n "$channels" ] || bench_fail "populate: $line"
}

# The machine's load, printed with every result: the figures mean little on a busy machine.
bench_machine() {
  echo "machine: $(nproc) processors, $(uptime | sed 's/.*load average/load average/')"
}
