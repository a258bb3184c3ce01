#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on) into build-fuzz and runs them one after the other over their seed corpus.
#   scripts/fuzz.sh [TARGET...]             10,000,000 executions per target
#   scripts/fuzz.sh --runs N [TARGET...]    N executions per target
#   scripts/fuzz.sh --smoke [TARGET...]     a few seconds per target (CI)
# TARGET is a file name in fuzz/ without "_fuzz.cpp"; all targets by default. Inputs that add
# coverage are kept in build-fuzz/corpus/<target>, a finding in build-fuzz/findings/<target>/
# (rerun it with: build-fuzz/fuzz/fuzz_<target> <file>), each run's output in
# build-fuzz/logs/<target>.log. Any finding fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ccache-env.sh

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

# llvm-14 brings the symbolizer that puts file and line into a finding's stack.
scripts/setup.sh clang libclang-rt-14-dev llvm-14
build=build-fuzz
[ -f "$build/build.ninja" ] ||
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DORVO_FUZZ=ON \
    -DORVO_SANITIZE=address,undefined -DBUILD_TESTING=OFF -DORVO_BUILD_BENCH=OFF
ninja -C "$build" -j "${ORVO_BUILD_JOBS:-2}" fuzz_targets

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-14 || true)}"

# Options of single targets. rpc_body gets seeds and a dictionary generated at configure time
# (see fuzz/CMakeLists.txt). The path guard asks the disk about every component, so its cost
# grows with the square of the length: past 1 KiB an input only repeats the same steps, ever
# more slowly, while the store's own paths are a few dozen bytes.
target_options() {
  case "$1" in
    rpc_body) echo "-dict=$build/fuzz/rpc_body.dict $build/fuzz/rpc_body_seeds" ;;
    storage_path) echo "-max_len=1024" ;;
  esac
}

mkdir -p "$build/logs"
summary=()
failed=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus" "$findings"
  echo "fuzz_$target: ${limit[*]}"
  status=0
  # New inputs go to the first directory only: the seeds in the tree stay as they are.
  # shellcheck disable=SC2046
  "$build/fuzz/fuzz_$target" "${limit[@]}" -timeout=30 -print_final_stats=1 \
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
