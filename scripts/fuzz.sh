#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in the AddressSanitizer build (build-asan, clang, with
# UndefinedBehaviorSanitizer too) and runs them one after the other over their seed corpus.
#   scripts/fuzz.sh [TARGET...]             10,000,000 executions per target
#   scripts/fuzz.sh --runs N [TARGET...]    N executions per target
#   scripts/fuzz.sh --smoke [TARGET...]     a few seconds per target (CI)
# TARGET is a file name in fuzz/ without "_fuzz.cpp"; all targets by default. Inputs that add
# coverage are kept in build-asan/corpus/<target>, a finding in build-asan/findings/<target>/
# (rerun it with: build-asan/fuzz/fuzz_<target> <file>), each run's output in
# build-asan/logs/<target>.log. Any finding fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-env.sh

limit=(-runs=10000000)
case "${1:-}" in
  --smoke) limit=(-max_total_time="${ORVO_FUZZ_SMOKE_SECONDS:-5}"); shift ;;
  --runs) limit=(-runs="$2"); shift 2 ;;
esac
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name="${source#fuzz/}"
    targets+=("${name%_fuzz.cpp}")
  done
fi

configure_sanitizer address
dir="$sanitizer_dir"
build "$dir" fuzz_targets

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-14 || true)}"

# Options of single targets. rpc_body gets seeds and a dictionary generated at configure time
# (see fuzz/CMakeLists.txt). The path guard asks the disk about every component, so its cost
# grows with the square of the length: past 1 KiB an input only repeats the same steps, ever
# more slowly, while the store's own paths are a few dozen bytes.
target_options() {
  case "$1" in
    rpc_body) echo "-dict=$dir/fuzz/rpc_body.dict $dir/fuzz/rpc_body_seeds" ;;
    storage_path) echo "-max_len=1024" ;;
  esac
}

mkdir -p "$dir/logs"
summary=()
failed=0
for target in "${targets[@]}"; do
  corpus="$dir/corpus/$target"
  findings="$dir/findings/$target"
  log="$dir/logs/$target.log"
  mkdir -p "$corpus" "$findings"
  echo "fuzz_$target: ${limit[*]}"
  status=0
  # New inputs go to the first directory only: the seeds in the tree stay as they are.
  # shellcheck disable=SC2046
  "$dir/fuzz/fuzz_$target" "${limit[@]}" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$target" $(target_options "$target") \
    >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    result="FAILED (exit $status, see $log)"
    failed=1
    tail -n 40 "$log"
  fi
  summary+=("$(printf '%-14s %12s executions %8s exec/s  %s' "$target" "${runs:-?}" "${rate:-?}" "$result")")
done

printf '%s\n' "${summary[@]}"
exit "$failed"
