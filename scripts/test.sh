#!/usr/bin/env bash
# Installs dependencies, builds everything and runs the whole test suite.
# Must run as root: the btrfs tests make loop devices and mounts. The run
# fails when the suite changed a watched system path or left a loop device,
# a mount, a helper process or an entry in /tmp behind (scripts/machine-guard.sh),
# or when a fuzz target finds a crash, hang or leak (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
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
# The run's own folder: every temporary folder the suite makes (loop images,
# installations, helper roots) lies below it, so the guard tells the suite's
# loop devices and helpers from those other work on the machine makes
# meanwhile. Test accounts reach it as they reach /tmp. The name is short: the
# helper sockets of the tests lie below it.
guard_state=$(mktemp)
suite_dir=$(mktemp -d /tmp/tr-suite.XXXXXX)
chmod 1777 "$suite_dir"
# Removed only when nothing is mounted below it: a left mount's files are
# not the suite's to delete.
remove_suite_dir() {
  rm -f "$guard_state"
  if findmnt -rn -o TARGET | grep -qE "^$suite_dir(/|\$)"; then
    echo "test.sh: kept $suite_dir: a mount is left below it" >&2
  else
    rm -rf --one-file-system "$suite_dir"
  fi
}
trap remove_suite_dir EXIT
export TESSARUNE_SUITE_DIR=$suite_dir TMPDIR=$suite_dir
# Made before the guard looks, as a desktop has them: Qt's runtime folder for
# root's programs, which goes with the run's folder, and the X servers'
# socket folder, which the first Xvfb of a machine makes and leaves.
mkdir -m 0700 "$suite_dir/runtime-$(id -un)"
if [[ ! -e /tmp/.X11-unix ]]; then
  mkdir -m 1777 /tmp/.X11-unix
fi
bash scripts/machine-guard.sh record "$guard_state"
status=0
# Below 4 cores twice as many cases as cores: the longest ones mostly wait
# (helper ticks, restarts, timers), and on two cores they would hold both.
cores=$(nproc)
test_jobs=${TEST_JOBS:-$((cores < 4 ? cores * 2 : cores))}
# A case that fails is run once more (scripts/ctest-retry.sh): one that passes
# only then is named, with its first attempt's output kept, and fails the run
# unless scripts/known-retries.txt says why it may; a fault that fails twice
# fails the run.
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
bash scripts/machine-guard.sh check "$guard_state" || status=1
exit "$status"
