#!/usr/bin/env bash
# A benchmark script that made only a work folder (its --volume runs: no
# loop device, nothing mounted) exits with its own status and leaves nothing.
set -uo pipefail
support="$(cd "$(dirname "$0")/.." && pwd)/loop-volume.sh"
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
failures=0
for status in 0 3; do
  bash -c 'set -euo pipefail; workdir=$1; source "$2"; make_work_dir cleanup-test; touch "$work/state"; exit "$3"' \
    _ "$base" "$support" "$status"
  got=$?
  left=$(find "$base" -mindepth 1 | wc -l)
  if [[ $got -ne $status || $left -ne 0 ]]; then
    echo "FAIL exit $status: got $got, $left entries left in the work folder's parent"
    failures=$((failures + 1))
  fi
done
echo "$((2 - failures)) passed, $failures failed"
[[ $failures -eq 0 ]]
