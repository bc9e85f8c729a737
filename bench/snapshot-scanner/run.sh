#!/usr/bin/env bash
# Scanner benchmark on a generated snapshot, as root: builds a loop image
# with bench/fixtures/make-history-fixture (FILES files, 2 snapshots), then
# with a warm cache takes the median of RUNS runs of the two `find` anchors
# and of the scan with 1, 2 and the default number of workers, with and
# without content versions, and reports ratios against `find -printf`.
# The machine is shared, so CPU time (user + system) is reported beside
# the wall time.
# Usage: run.sh [--files N] [--runs R] [--driver PATH] [--workdir DIR]
#               [--snapshot PATH]   (measure an existing tree instead)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
files=1000000
runs=3
driver=""
workdir=""
snapshot=""
while (($#)); do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --snapshot) snapshot=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
source "$here/../support/loop-volume.sh"
require_driver "scanner driver" snapshot-scanner/tr_snapshot_scanner_bench

if [[ -z "$snapshot" ]]; then
  # About 3.3 KiB per file and snapshot at 1,000,000 files; sparse, so only
  # what is written takes room.
  make_loop_volume scan-bench $(( files / 100000 + 2 ))
  start=$(date +%s)
  snapshot=$(python3 "$here/../fixtures/make-history-fixture" "$work/top/vol" --files "$files" --snapshots 2 | tail -n 1 | cut -d' ' -f1)
  echo "fixture: $files files, 2 snapshots in $(( $(date +%s) - start )) s"
fi
echo "scanning $snapshot"

# "<wall> <cpu>": medians in seconds of RUNS runs of a command, output
# discarded.
median() {
  local walls=() cpus=() TIMEFORMAT='%3R %3U %3S' t
  for ((i = 0; i < runs; i++)); do
    t=$({ time "$@" > /dev/null; } 2>&1)
    read -r r u s <<<"$t"
    walls+=("$r")
    cpus+=("$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')")
  done
  mid() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { printf "%.3f", a[int((NR + 1) / 2)] }'; }
  echo "$(mid "${walls[@]}") $(mid "${cpus[@]}")"
}

find "$snapshot" > /dev/null  # warm the cache
read -r find_printf find_printf_cpu < <(median find "$snapshot" -printf '%i %s %T@ %m %U %G %p\n')
read -r find_plain find_plain_cpu < <(median find "$snapshot")
echo "find -printf: ${find_printf} s (cpu ${find_printf_cpu} s)"
echo "find:         ${find_plain} s (cpu ${find_plain_cpu} s)"

# The first scan learns the count; the others are told it, as indexing is
# told the count of the volume's last scan.
first=$("$driver" "$snapshot" --no-content-versions --runs 1)
default_workers=$(sed -n 's/^workers=\([0-9]*\).*/\1/p' <<<"$first")
entries=$(sed -n 's/.*entries=\([0-9]*\).*/\1/p' <<<"$first")
for cv in 0 1; do
  for workers in 1 2 "$default_workers"; do
    flags=(--workers "$workers" --runs "$runs" --expect "$entries")
    ((cv)) || flags+=(--no-content-versions)
    line=$("$driver" "$snapshot" "${flags[@]}")
    median_s=$(sed -n 's/.*median_s=\([0-9.]*\).*/\1/p' <<<"$line")
    cpu_s=$(sed -n 's/.*cpu_s=\([0-9.]*\).*/\1/p' <<<"$line")
    awk -v l="$line" -v s="$median_s" -v p="$find_printf" -v f="$find_plain" -v c="$cpu_s" -v pc="$find_printf_cpu" \
      'BEGIN { printf "%s vs_find_printf=%.2f vs_find=%.2f cpu_vs_find_printf=%.2f\n", l, (p > 0 ? s / p : 0), (f > 0 ? s / f : 0), (pc > 0 ? c / pc : 0) }'
  done
done
