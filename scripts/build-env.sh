# Sourced from the source root by every script that builds.

# ccache hashes paths relative to the source root and leaves out the working directory, so
# clones of one commit at different paths (CI clones into a new folder each time) share their
# compiled objects. The compiler then sees relative paths, which is what debug information names.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# configure DIR [cmake arguments...]: configures DIR once; later builds reuse it.
configure() {
  local dir="$1"
  shift
  [ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja "$@"
}

# build DIR [TARGET...]: builds into DIR (everything by default) with one job per processor
# (ORVO_BUILD_JOBS sets another count; each job needs up to about 1 GB), then prints how many of
# this build's compilations ccache served.
build() {
  local dir="$1"
  shift
  # Absolute, because ccache writes it from the compiler's working directory; DIR may be either.
  local stats
  stats="$(realpath "$dir")/ccache-stats.log"
  : >"$stats"
  CCACHE_STATSLOG="$stats" ninja -C "$dir" -j "${ORVO_BUILD_JOBS:-$(nproc)}" "$@"
  if [ -s "$stats" ]; then
    # ccache 4.7 crashes on an empty log, hence the test above.
    echo "ccache hits in $dir: $(CCACHE_STATSLOG="$stats" ccache --show-log-stats |
      sed -n 's/^ *Hits: *//p')"
  else
    echo "ccache hits in $dir: nothing was compiled"
  fi
}

# Sanitizer builds use clang: with AddressSanitizer it compiles this code three times as fast
# as gcc. The AddressSanitizer build also carries the fuzzing instrumentation, so one build
# serves the test suite (scripts/sanitize.sh address) and the fuzz targets (scripts/fuzz.sh).
# llvm-14 brings the symbolizer that puts file and line into a report's stack.
# configure_sanitizer address|thread: sets sanitizer_dir and configures it.
configure_sanitizer() {
  local options=(-DORVO_BUILD_BENCH=OFF)
  case "$1" in
    address)
      sanitizer_dir=build-asan
      options+=(-DORVO_SANITIZE=address,undefined -DORVO_FUZZ=ON)
      ;;
    thread)
      sanitizer_dir=build-tsan
      options+=(-DORVO_SANITIZE=thread)
      ;;
  esac
  scripts/setup.sh clang libclang-rt-14-dev llvm-14
  CC=clang CXX=clang++ configure "$sanitizer_dir" "${options[@]}"
}
