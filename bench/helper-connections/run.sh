#!/usr/bin/env bash
# Round trips through the installed helper over 1, 8, 64 and 256 connections
# at once: protocolVersionWithReply: and a snapshot listing of a btrfs volume
# with a few snapshots. Prints throughput, p50/p99 latency and the helper's
# RSS, descriptors and threads before, during (peak) and after each run.
# Needs root, loop devices and btrfs, like the installed-helper tests.
#   bench/helper-connections/run.sh [build dir] [seconds per run]
set -euo pipefail
build="${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
seconds="${2:-3}"
exec "$build/bench/helper-connections/tr_helper_connections_bench" \
    --sizes 1,8,64,256 --methods version,list --seconds "$seconds"
