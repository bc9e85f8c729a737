#!/usr/bin/env bash
# Builds the fuzz targets (clang-15, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into ${FUZZ_BUILD_DIR:-build-fuzz} and runs each
# for the given number of seconds (default 30) on its seed corpus
# fuzz/corpus/<target>. An input that crashes, hangs, leaks or runs out of
# memory is saved under fuzz/crashes/ and fails the run.
#   FUZZ_TARGETS="xpc_frames smtp_replies"  runs only those
#   JOBS=2                                   build jobs
#   FUZZ_NO_BUILD=1                          runs what is built (for runs side by side)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${JOBS:-2}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
export CCACHE_NOHASHDIR=1

if [[ -z ${FUZZ_NO_BUILD:-} ]]; then
  CC=clang-15 CXX=clang++-15 cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DTESSARUNE_FUZZ=ON >/dev/null
  cmake --build "$build_dir" -j "$jobs" --target fuzz_targets
fi

if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -ra targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for f in fuzz/*.cpp; do
    name=$(basename "$f" .cpp)
    [[ $name == FuzzSupport ]] || targets+=("$name")
  done
fi

mkdir -p fuzz/crashes "$build_dir/fuzz-logs"
# Leaks are findings; a slow input (10 s) is a hang.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
# Stack traces with names and lines.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
printf '%-22s %8s %10s %8s %8s %s\n' target seeds execs/s cov ft result
for t in "${targets[@]}"; do
  program="$build_dir/fuzz/fuzz_$t"
  seeds="fuzz/corpus/$t"
  # New inputs go to the build folder; the checked-in seeds stay as they are.
  work="$build_dir/fuzz-corpus/$t"
  mkdir -p "$seeds" "$work"
  log="$build_dir/fuzz-logs/$t.log"
  result=ok
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="fuzz/crashes/$t-" "$work" "$seeds" >"$log" 2>&1 || { result="FAILED (see $log)"; status=1; }
  # The figures of the last status line (none when it failed at once).
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  printf '%-22s %8s %10s %8s %8s %s\n' "$t" "$(find "$seeds" -type f | wc -l)" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit "$status"
