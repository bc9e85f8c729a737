#!/usr/bin/env bash
# What the README says the set-up builds is what scripts/setup.sh builds:
# each build type it names for the installed programs is setup.sh's.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
built=$(grep -o -- '-DCMAKE_BUILD_TYPE=[A-Za-z]*' "$here/scripts/setup.sh" | head -1 | cut -d= -f2)
if [ -z "$built" ]; then echo "FAIL: scripts/setup.sh names no build type"; exit 1; fi
# One line, so a phrase that runs over a line end is found.
readme=$(tr -s ' \n' '  ' <"$here/README.md")
fail=0 said=0
while read -r type; do
    said=$((said + 1))
    [ "$type" = "$built" ] || { echo "FAIL: the README says $type, setup.sh builds $built"; fail=1; }
done < <(grep -oE "build in [A-Za-z]+ what gets installed|installed programs stay g\+\+'s \(\`[A-Za-z]+\`" <<<"$readme" |
    sed -E "s/^build in ([A-Za-z]+).*/\1/; s/.*\(\`([A-Za-z]+)\`/\1/")
if [ "$said" -lt 2 ]; then echo "FAIL: the README names the set-up's build type $said times, expected 2"; fail=1; fi
[ "$fail" = 0 ] && echo "ok: the README and setup.sh both say $built"
exit "$fail"
