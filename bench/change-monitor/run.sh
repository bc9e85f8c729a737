#!/usr/bin/env bash
# Change-monitor benchmark, as root: builds a loop image with
# bench/fixtures/make-history-fixture (FILES files), then with a warm cache
# takes the median of RUNS runs of the anchor `find <tree> -type d` and
# runs the driver: recursive watches over the same tree, and a burst of
# BURST files created, written and deleted in one folder.
# Targets: set-up no slower than the anchor, no queue overflow.
# Usage: run.sh [--files N] [--burst N] [--runs R] [--driver PATH] [--workdir DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
files=1000000
burst=100000
runs=3
driver=""
workdir=""
while (($#)); do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --burst) burst=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
source "$here/../support/loop-volume.sh"
require_driver "driver" change-monitor/tr_change_monitor_bench

make_loop_volume watch-bench $(( files / 100000 + 2 ))
start=$(date +%s)
python3 "$here/../fixtures/make-history-fixture" "$work/top/vol" --files "$files" --snapshots 1 > /dev/null
echo "fixture: $files files in $(( $(date +%s) - start )) s"
tree="$work/top/vol/home"

find "$tree" -type d > /dev/null  # warm the cache
TIMEFORMAT='%3R'
walls=()
for ((i = 0; i < runs; i++)); do
  walls+=("$({ time find "$tree" -type d > /dev/null; } 2>&1)")
done
anchor=$(printf '%s\n' "${walls[@]}" | sort -g | awk '{ a[NR] = $1 } END { printf "%.3f", a[int((NR + 1) / 2)] }')
folders=$(find "$tree" -type d | wc -l)
echo "find -type d: ${anchor} s over ${folders} folders"

line=$("$driver" "$tree" --burst "$burst")
setup=$(sed -n 's/.*setup_s=\([0-9.]*\).*/\1/p' <<<"$line")
overflows=$(sed -n 's/.*overflows=\([0-9]*\).*/\1/p' <<<"$line")
awk -v l="$line" -v s="$setup" -v a="$anchor" 'BEGIN { printf "%s setup_vs_find=%.2f\n", l, (a > 0 ? s / a : 0) }'
[[ "$overflows" == "0" ]] || { echo "the kernel queue overflowed during the burst" >&2; exit 1; }
