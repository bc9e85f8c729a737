#!/usr/bin/env bash
# Indexing benchmark, as root: a sparse 16 GiB btrfs image filled by
# bench/fixtures/make-history-fixture (FILES files, 3 snapshots), then with
# a cache warmed by the anchor itself (once, unmeasured) the medians of RUNS
# runs of the `find -printf` anchor on
# snapshot 1, back to back with scanSnapshot of snapshot 1 through its read mount, and of
# the delta index of snapshot 2 (from the tree's change records, and as the
# full scan and head comparison would take it). Reports the ratios against
# the anchor, entries/s, peak RSS and database bytes per entry; then, in a
# process of its own that did nothing before, the first index of snapshots 1
# and 2 through the indexing chain: the process's idle RSS, the run's peak
# RSS and the RSS 10 s after the run. Goals: scan <= 0.5x the anchor, delta <= 0.5x, baseline write <= 5x,
# first index peak RSS <= 256 MiB, RSS after the run <= 2x the helper's idle;
# same_changes=1.
# Usage: run.sh [--files N] [--runs R] [--driver PATH] [--workdir DIR]
#              [--volume MOUNTED]   (reuse a volume the fixture already filled)
#        run.sh queries [queries.py options]   (the history queries against plocate)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ "${1:-}" == queries ]]; then shift; exec python3 "$here/queries.py" "$@"; fi
files=1000000
runs=3
driver=""
workdir=""
volume=""
while (($#)); do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --volume) volume=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
source "$here/../support/loop-volume.sh"
require_driver "indexing driver" history-indexing/tr_history_indexing_bench

if [[ -n "$volume" ]]; then
  make_work_dir index-bench
  mkdir "$work/state"
  snapshots=$(ls -d "$volume"/.tessarune-snapshots/*/ | sed 's,/$,,' | sort)
else
  make_loop_volume index-bench 16
  mkdir "$work/vol" "$work/state"
  mount -t btrfs -o subvol=vol "$loop" "$work/vol"
  volume=$work/vol
  start=$(date +%s)
  snapshots=$(python3 "$here/../fixtures/make-history-fixture" "$work/vol" --files "$files" --snapshots 3)
  echo "fixture: $files files, 3 snapshots in $(( $(date +%s) - start )) s"
fi
first=$(sed -n 1p <<<"$snapshots" | cut -d' ' -f1)
uuid=$(btrfs subvolume show "$volume" | awk '$1 == "UUID:" { print toupper($2) }')

TIMEFORMAT='%3R'
median() { sort -g | awk '{ a[NR] = $1 } END { printf "%.3f", a[int((NR + 1) / 2)] }'; }
field() { sed -n "s/.*[[:space:]]$1=\([0-9.]*\).*/\1/p; s/^$1=\([0-9.]*\).*/\1/p" | head -1; }
# Anchor and subject back to back in each run, so that both see the same
# load on a shared machine; the ratios are the medians of the runs' ratios.
anchor() { find "$first" -printf '%p %s %T@ %i\n' > /dev/null; }
anchor  # warms the cache with the anchor's own reads, unmeasured
anchors=() scans=() deltas=() fulls=() scanRatios=() deltaRatios=() fullRatios=() baselineRatios=() lines=()
for ((i = 0; i < runs; i++)); do
  a=$({ time anchor; } 2>&1)
  line=$("$driver" "$uuid" "$work/state" 1)
  s=$(field scan_s <<<"$line")
  d=$(field delta_s <<<"$line")
  f=$(field full_scan_delta_s <<<"$line")
  anchors+=("$a") scans+=("$s") deltas+=("$d") fulls+=("$f") lines+=("$line")
  fullRatios+=("$(awk -v d="$f" -v a="$a" 'BEGIN { printf "%.3f", (a > 0 ? d / a : 0) }')")
  scanRatios+=("$(awk -v s="$s" -v a="$a" 'BEGIN { printf "%.3f", (a > 0 ? s / a : 0) }')")
  deltaRatios+=("$(awk -v d="$d" -v a="$a" 'BEGIN { printf "%.3f", (a > 0 ? d / a : 0) }')")
  b=$(field baseline_write_s <<<"$line")
  baselineRatios+=("$(awk -v b="$b" -v a="$a" 'BEGIN { printf "%.3f", (a > 0 ? b / a : 0) }')")
  echo "run $((i + 1)): find -printf ${a} s, $line"
done
anchor=$(printf '%s\n' "${anchors[@]}" | median)
# Its own process: the heap the phases above leave behind is no part of a
# helper's first index.
firstIndex=$("$driver" first-index "$uuid" "$work/state" 10)
echo "first index: $firstIndex"
echo "find -printf: ${anchor} s (median of $runs)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
# The figures that do not depend on the load come from the last run; the
# peak is the highest of the runs.
last=${lines[$((runs - 1))]}
peak=$(for l in "${lines[@]}"; do field peak_rss_mib <<<"$l"; done | sort -g | tail -1)
entries=$(field entries <<<"$last")
scan=$(printf '%s\n' "${scans[@]}" | median)
delta=$(printf '%s\n' "${deltas[@]}" | median)
printf 'entries=%s changed=%s scan_s=%s delta_s=%s full_scan_delta_s=%s same_changes=%s baseline_write_s=%s scan_entries_per_s=%.0f peak_rss_mib=%s db_bytes_per_entry=%s scan_vs_find=%s delta_vs_find=%s full_scan_delta_vs_find=%s baseline_write_vs_find=%s first_index_peak_rss_mib=%s rss_idle_mib=%s rss_after_index_mib=%s find_s=%s\n' \
  "$entries" "$(field changed <<<"$last")" "$scan" "$delta" "$(printf '%s\n' "${fulls[@]}" | median)" \
  "$(for l in "${lines[@]}"; do field same_changes <<<"$l"; done | sort -g | head -1)" "$(field baseline_write_s <<<"$last")" \
  "$(awk -v n="$entries" -v s="$scan" 'BEGIN { print (s > 0 ? n / s : 0) }')" "$peak" \
  "$(field db_bytes_per_entry <<<"$last")" \
  "$(printf '%s\n' "${scanRatios[@]}" | median)" "$(printf '%s\n' "${deltaRatios[@]}" | median)" \
  "$(printf '%s\n' "${fullRatios[@]}" | median)" "$(printf '%s\n' "${baselineRatios[@]}" | median)" \
  "$(field first_index_peak_rss_mib <<<"$firstIndex")" "$(field rss_idle_mib <<<"$firstIndex")" \
  "$(field rss_after_index_mib <<<"$firstIndex")" "$anchor"
