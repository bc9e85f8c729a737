#!/usr/bin/env bash
# Indexing benchmark, as root: a sparse 16 GiB btrfs image filled by
# bench/fixtures/make-history-fixture (FILES files, 3 snapshots), then with
# a warm cache the medians of RUNS runs of the `find -printf` anchor on
# snapshot 1, of scanSnapshot of snapshot 1 through its read mount, and of
# the delta index of snapshot 2 (scan, head changes, commit). Reports the
# ratios against the anchor, entries/s, peak RSS and database bytes per
# entry. Goals: scan <= 0.5x the anchor, delta <= 1.0x, peak RSS < 512 MiB.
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
[[ -n "$driver" ]] || driver=$(cd "$here/../.." && pwd)/build/bench/history-indexing/tr_history_indexing_bench
[[ -x "$driver" ]] || { echo "indexing driver not found: $driver" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "run as root (loop devices, mounts)" >&2; exit 2; }

work=$(mktemp -d "${workdir:-/var/tmp}/tessarune-index-bench.XXXXXX")
loop=""
cleanup() {
  # Index mounts the driver left behind, then the volume and its image.
  grep -o " $work/[^ ]*" /proc/self/mountinfo | sort -r | while read -r m; do umount -l "$m" 2>/dev/null || true; done
  [[ -n "$loop" ]] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT

truncate -s 16G "$work/image"
loop=$(losetup -f --show "$work/image")
mkfs.btrfs -q "$loop" > /dev/null
mkdir "$work/top" "$work/vol" "$work/state"
mount -t btrfs "$loop" "$work/top"
btrfs -q subvolume create "$work/top/vol"
mount -t btrfs -o subvol=vol "$loop" "$work/vol"
start=$(date +%s)
snapshots=$(python3 "$here/../fixtures/make-history-fixture" "$work/vol" --files "$files" --snapshots 3)
echo "fixture: $files files, 3 snapshots in $(( $(date +%s) - start )) s"
first=$(sed -n 1p <<<"$snapshots" | cut -d' ' -f1)
uuid=$(btrfs subvolume show "$work/vol" | awk '$1 == "UUID:" { print toupper($2) }')

TIMEFORMAT='%3R'
anchors=()
find "$first" > /dev/null  # warm the cache
for ((i = 0; i < runs; i++)); do
  anchors+=("$({ time find "$first" -printf '%i %s %T@ %m %U %G %p\n' > /dev/null; } 2>&1)")
done
anchor=$(printf '%s\n' "${anchors[@]}" | sort -g | awk '{ a[NR] = $1 } END { printf "%.3f", a[int((NR + 1) / 2)] }')
echo "find -printf: ${anchor} s"

line=$("$driver" "$uuid" "$work/state" "$runs")
scan=$(sed -n 's/.*scan_s=\([0-9.]*\).*/\1/p' <<<"$line")
delta=$(sed -n 's/.*delta_s=\([0-9.]*\).*/\1/p' <<<"$line")
awk -v l="$line" -v s="$scan" -v d="$delta" -v a="$anchor" \
  'BEGIN { printf "%s scan_vs_find=%.2f delta_vs_find=%.2f\n", l, (a > 0 ? s / a : 0), (a > 0 ? d / a : 0) }'
