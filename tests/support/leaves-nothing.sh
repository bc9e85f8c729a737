#!/usr/bin/env bash
# Runs a test program as the suite runs it (a temporary folder of its own,
# no runtime folder in its environment) and fails, naming each, for what it
# leaves in that folder: a sound client's pulse-*, Qt's runtime-<user>.
#   leaves-nothing.sh PROGRAM [ARGUMENTS...]
set -uo pipefail
dir=$(mktemp -d)
trap 'rm -rf --one-file-system "$dir"' EXIT
chmod 1777 "$dir"
status=0
env -u XDG_RUNTIME_DIR TMPDIR="$dir" "$@" || status=$?
shopt -s nullglob dotglob
for entry in "$dir"/*; do
  echo "left in its temporary folder: ${entry##*/}"
  status=1
done
exit "$status"
