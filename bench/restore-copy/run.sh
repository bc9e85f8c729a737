#!/usr/bin/env bash
# Restore benchmark, as root: a loop image with bench/fixtures/make-history-fixture
# (FILES files under /home, one snapshot) and a BIG_MIB file, then medians
# of RUNS runs of
#   - the copy of /home as a restore, against `cp -a --reflink=always` of the
#     same folder from the same snapshot (goal: at most 1.5x);
#   - the copy of the big file, against `cp --reflink=always` (goal: 2x);
#   - the replace of /home, with its identity trees and the safety snapshot;
# with the driver's peak resident memory.
# Usage: run.sh [--files N] [--big-mib M] [--runs R] [--driver PATH] [--workdir DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
files=10000
big_mib=1024
runs=3
driver=""
workdir=""
while (($#)); do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --big-mib) big_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
source "$here/../support/loop-volume.sh"
require_driver "restore driver" restore-copy/tr_restore_bench

make_loop_volume restore-bench $(( files / 100000 + big_mib / 1024 * 3 + 2 ))
vol="$work/top/vol"
mkdir -p "$vol/large"
head -c "$((big_mib * 1024 * 1024))" /dev/urandom > "$vol/large/big.bin"
snapshot=$(python3 "$here/../fixtures/make-history-fixture" "$vol" --files "$files" --snapshots 1 | tail -n 1 | cut -d' ' -f1)
store="$vol/.tessarune-snapshots"
echo "fixture: $files files, a ${big_mib} MiB file, snapshot $snapshot"
find "$snapshot" > /dev/null  # warm the cache

# Median wall time in seconds of RUNS runs of a command; `after` runs between.
median() {
  local after=$1; shift
  local walls=() TIMEFORMAT='%3R' t
  for ((i = 0; i < runs; i++)); do
    t=$({ time "$@" > /dev/null; } 2>&1)
    walls+=("$t")
    eval "$after"
  done
  printf '%s\n' "${walls[@]}" | sort -g | awk '{ a[NR] = $1 } END { printf "%.3f", a[int((NR + 1) / 2)] }'
}

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

cp_tree=$(median 'rm -rf "$vol/anchor-copy"' cp -a --reflink=always "$snapshot/home" "$vol/anchor-copy")
line=$("$driver" --snapshot "$snapshot" --volume "$vol" --item /home --runs "$runs")
tree=$(field median_s "$line")
echo "copy of /home: $line cp_a_reflink_s=$cp_tree vs_cp=$(ratio "$tree" "$cp_tree") (goal <= 1.5)"

cp_big=$(median 'rm -f "$vol/anchor-big"' cp --reflink=always "$snapshot/large/big.bin" "$vol/anchor-big")
line=$("$driver" --snapshot "$snapshot" --volume "$vol" --item /large/big.bin --runs "$runs")
big=$(field median_s "$line")
echo "copy of big.bin: $line cp_reflink_s=$cp_big vs_cp=$(ratio "$big" "$cp_big") (goal <= 2)"

line=$("$driver" --snapshot "$snapshot" --volume "$vol" --item /home --replace --store "$store" --runs "$runs")
echo "replace of /home: $line"
# The safety snapshots the replaces took.
for s in "$store"/safety-*; do [[ -e "$s" ]] && btrfs -q subvolume delete "$s"; done
