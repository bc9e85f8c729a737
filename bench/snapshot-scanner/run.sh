#!/usr/bin/env bash
# Scanner benchmark on a generated snapshot, as root: builds a loop image
# with bench/fixtures/make-history-fixture (FILES files, 2 snapshots), then
# with a warm cache takes the median of RUNS runs of the two `find` anchors
# and of the scan with 1, 2 and the default number of workers, with and
# without content versions, and reports ratios against `find -printf`.
# Usage: run.sh [--files N] [--runs R] [--driver PATH] [--workdir DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
files=1000000
runs=3
driver=""
workdir=""
while (($#)); do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
if [[ -z "$driver" ]]; then
  driver=$(cd "$here/../.." && pwd)/build/bench/snapshot-scanner/tr_snapshot_scanner_bench
fi
[[ -x "$driver" ]] || { echo "scanner driver not found: $driver" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "run as root (loop devices, mounts)" >&2; exit 2; }

work=$(mktemp -d "${workdir:-/var/tmp}/tessarune-scan-bench.XXXXXX")
loop=""
cleanup() {
  mountpoint -q "$work/top" && umount "$work/top"
  [[ -n "$loop" ]] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT

# About 3.3 KiB per file and snapshot at 1,000,000 files; sparse, so only
# what is written takes room.
image_gib=$(( files / 100000 + 2 ))
truncate -s "${image_gib}G" "$work/image"
loop=$(losetup -f --show "$work/image")
mkfs.btrfs -q "$loop" > /dev/null
mkdir "$work/top"
mount -t btrfs "$loop" "$work/top"
btrfs -q subvolume create "$work/top/vol"
start=$(date +%s)
snapshot=$(python3 "$here/../fixtures/make-history-fixture" "$work/top/vol" --files "$files" --snapshots 2 | tail -n 1 | cut -d' ' -f1)
echo "fixture: $files files, 2 snapshots in $(( $(date +%s) - start )) s; scanning $snapshot"

# Median seconds of RUNS runs of a command, output discarded.
median() {
  local times=()
  for ((i = 0; i < runs; i++)); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > /dev/null
    t1=$(date +%s.%N)
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { printf "%.3f", a[int((NR + 1) / 2)] }'
}

find "$snapshot" > /dev/null  # warm the cache
find_printf=$(median find "$snapshot" -printf '%i %s %T@ %m %U %G %p\n')
find_plain=$(median find "$snapshot")
echo "find -printf: ${find_printf} s"
echo "find:         ${find_plain} s"

default_workers=$("$driver" "$snapshot" --no-content-versions --runs 1 | sed -n 's/^workers=\([0-9]*\).*/\1/p')
for cv in 0 1; do
  for workers in 1 2 "$default_workers"; do
    flags=(--workers "$workers" --runs "$runs")
    ((cv)) || flags+=(--no-content-versions)
    line=$("$driver" "$snapshot" "${flags[@]}")
    median_s=$(sed -n 's/.*median_s=\([0-9.]*\).*/\1/p' <<<"$line")
    awk -v l="$line" -v s="$median_s" -v p="$find_printf" -v f="$find_plain" \
      'BEGIN { printf "%s vs_find_printf=%.2f vs_find=%.2f\n", l, (p > 0 ? s / p : 0), (f > 0 ? s / f : 0) }'
  done
done
