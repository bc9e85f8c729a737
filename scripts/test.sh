#!/usr/bin/env bash
# Installs dependencies, builds everything and runs the whole test suite.
# Must run as root: the btrfs tests make loop devices and mounts.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
modprobe btrfs 2>/dev/null || true
modprobe loop 2>/dev/null || true
BUILD_DIR=${BUILD_DIR:-build} BUILD_TYPE=${BUILD_TYPE:-CI} bash scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "${TEST_JOBS:-$(nproc)}" --timeout 600
