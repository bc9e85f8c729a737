#!/usr/bin/env bash
# The client programs link the C++ runtime and the formatting library in:
# none of them may still load a shared copy of either, directly or through a
# library it loads, or one process would run two runtimes side by side.
set -euo pipefail
status=0
for program in "$@"; do
    loaded=$(ldd "$program")
    for library in libstdc++ libgcc_s libfmt; do
        if grep -q "$library" <<<"$loaded"; then
            echo "$program loads $library:"
            echo "$loaded"
            status=1
        fi
    done
done
exit $status
