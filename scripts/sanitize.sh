#!/usr/bin/env bash
# Builds every target with clang, AddressSanitizer and UndefinedBehaviorSanitizer (build-asan,
# the fuzz targets included) or ThreadSanitizer (build-tsan) and runs the whole test suite. A
# sanitizer report fails the run, also one from a server or stand-in proxy that a test started
# and then killed: reports go to files, which are checked after the tests.
# Usage: scripts/sanitize.sh [address|thread] [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-env.sh

kind="${1:-address}"
[ $# -eq 0 ] || shift
case "$kind" in
  address | thread) ;;
  *) echo "usage: $0 [address|thread] [ctest arguments...]" >&2; exit 2 ;;
esac
configure_sanitizer "$kind"
dir="$sanitizer_dir"
build "$dir"

reports="$PWD/$dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
common="halt_on_error=1:log_path=$reports/report:external_symbolizer_path=$(command -v llvm-symbolizer-14)"
export ASAN_OPTIONS="$common:detect_leaks=1"
export UBSAN_OPTIONS="$common:print_stacktrace=1"
export TSAN_OPTIONS="$common:second_deadlock_stack=1"
# Sanitized code runs many times slower: reads the servers under test make must not be cut short.
export ORVO_RODUZORIRI_READ_TIME_LIMIT_MS=60000

status=0
ctest --test-dir "$dir" --output-on-failure -j 2 "$@" || status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.*
  echo "Sanitizer reports above (kept in $reports)" >&2
  status=1
fi
exit "$status"
