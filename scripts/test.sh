#!/usr/bin/env bash
# Installs dependencies, builds everything and runs the whole test suite.
# Must run as root: the btrfs tests make loop devices and mounts. The run
# fails when the suite changed a watched system path or left a loop device,
# a mount, a helper or other process, a test account or an entry in /tmp
# behind
# (scripts/machine-guard.sh),
# or when a fuzz target finds a crash, hang or leak (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} != --under-guard ]]; then
  bash scripts/install-deps.sh
  modprobe btrfs 2>/dev/null || true
  modprobe loop 2>/dev/null || true
  modprobe fuse 2>/dev/null || true
  # The suite's build is clang's: at -O0 it compiles this code base in about
  # 65% of g++'s time, and compiling is most of a cold run on two cores. The
  # installed programs stay g++'s. A build folder keeps the compiler it was
  # first configured with.
  if [[ -z ${CXX:-} ]] && command -v clang++-16 >/dev/null; then
    export CC=clang-16 CXX=clang++-16
  fi
  BUILD_DIR=${BUILD_DIR:-build} BUILD_TYPE=${BUILD_TYPE:-CI} bash scripts/build.sh
  # The suite itself (below) runs in a mount namespace of its own with an empty
  # /tmp and the run's folder there, under the guard: every temporary folder the
  # suite makes (loop images, installations, helper roots) lies below it, so the
  # guard tells the suite's loop devices, mounts, helpers and files in /tmp from
  # those other work on the machine makes meanwhile (scripts/machine-guard.sh).
  exec bash scripts/machine-guard.sh run bash scripts/test.sh --under-guard
fi
status=0
# Below 4 cores twice as many cases as cores: the longest ones mostly wait
# (helper ticks, restarts, timers), and on two cores they would hold both.
cores=$(nproc)
test_jobs=${TEST_JOBS:-$((cores < 4 ? cores * 2 : cores))}
# A case that fails is run once more (scripts/ctest-retry.sh): one that passes
# only then is named, with its first attempt's output kept, and fails the run
# unless scripts/known-retries.txt says why it may; a fault that fails twice
# fails the run.
# A fresh build folder has no record of how long each case took, so ctest
# would start them in file order and a case of minutes could start last;
# the checked-in costs (seconds on two cores) start the long ones first.
costs=${BUILD_DIR:-build}/Testing/Temporary/CTestCostData.txt
if [[ ! -s $costs ]]; then
  mkdir -p "$(dirname "$costs")"
  { cat scripts/test-costs.txt; echo ---; } >"$costs"
fi
bash scripts/ctest-retry.sh "${BUILD_DIR:-build}" scripts/known-retries.txt \
  --output-on-failure -j "$test_jobs" --timeout 600 || status=$?
# Every decoder fuzzed for FUZZ_SECONDS (10) each in its own sanitized build;
# FUZZ_SECONDS=0 skips it. Below 4 cores the sanitized build alone would take
# the run past 30 minutes, so it is skipped there unless FUZZ_SECONDS is set;
# the inputs the fuzzers ever found stay in the suite as regression cases.
if [[ -z ${FUZZ_SECONDS:-} && $(nproc) -lt 4 ]]; then
  echo "fuzz pass skipped on $(nproc) cores (FUZZ_SECONDS=10 runs it)"
elif [[ ${FUZZ_SECONDS:-10} != 0 ]]; then
  JOBS=${JOBS:-$(nproc)} bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}" || status=1
fi
exit "$status"
