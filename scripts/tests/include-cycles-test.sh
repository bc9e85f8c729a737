#!/usr/bin/env bash
# No file under app/ includes a file that includes it back
# (scripts/include-cycles.py); the checker itself is tried first on small
# trees: a diamond is no cycle, a ring of three through a relative include
# and a file that includes itself are.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
check="$here/include-cycles.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

tree() {  # tree <name> <file>=<included,...> ...
    local dir="$work/$1"; shift
    mkdir -p "$dir/app/a"
    for spec in "$@"; do
        local file=${spec%%=*} targets=${spec#*=}
        : >"$dir/app/a/$file"
        IFS=, read -ra list <<<"$targets"
        for t in "${list[@]}"; do [ -n "$t" ] && echo "#include \"$t\"" >>"$dir/app/a/$file"; done
    done
    echo "$dir"
}
expect() {  # expect <status> <name> <root>
    out=$(python3 "$check" "$3" app)
    status=$?
    if [ "$status" != "$1" ]; then
        echo "FAIL: $2: status $status, expected $1"; echo "$out"; fail=1
    fi
}

expect 0 diamond "$(tree diamond top.hpp=app/a/l.hpp,app/a/r.hpp l.hpp=app/a/base.hpp r.hpp=base.hpp base.hpp=)"
expect 1 ring "$(tree ring x.hpp=app/a/y.hpp y.hpp=app/a/z.hpp z.hpp=x.hpp)"
expect 1 self "$(tree self s.hpp=s.hpp)"
out=$(python3 "$check" "$here/.." app) || { echo "FAIL: the application's includes:"; echo "$out"; fail=1; }
echo "$out" | tail -1
exit $fail
