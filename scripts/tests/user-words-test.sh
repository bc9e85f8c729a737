#!/usr/bin/env bash
# No text of the installed programs holds a word that has no meaning on Linux
# (scripts/user-words.py); the checker itself is tried first on one-file
# trees: what it must report, and what it must leave alone.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
check="$here/user-words.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
printf '%s\n' '# keys' 'app/h.cpp: diff.ignore.spotlight' 'app/k.cpp: apfs' >"$work/allow.txt"

expect() {  # expect <status> <name> <file under the tree> <source> [allow list]
    local dir="$work/$2"
    mkdir -p "$(dirname "$dir/$3")"
    printf '%s\n' "$4" >"$dir/$3"
    out=$(python3 "$check" "$dir" "${5:-$work/allow.txt}")
    status=$?
    if [ "$status" != "$1" ]; then
        echo "FAIL: $2: status $status, expected $1"; echo "$out"; fail=1
    fi
}

expect 1 sentence app/a.cpp 'auto t = "Open it in Finder.";'
expect 1 split-sentence helper/b.cpp 'log("Volume is a Time "
    "Machine disk");'
expect 1 raw-string shared/c.cpp 'auto t = R"x(stored on this Mac)x";'
expect 1 log-category app/d.cpp 'write("com.brambleoak.tessarune", "spotlight", line);'
expect 1 path-word platform/e.cpp 'auto p = "/Volumes/<name> by default";'
expect 0 comment app/f.cpp '// The Finder shows "Finder" here.
int x; /* "APFS" */'
expect 0 include-and-identifier cli/g.cpp '#include "helper/apfs/APFSManager.hpp"
APFSManager finder; int y = 1'"'"'000; char q = '"'"'"'"'"';'
expect 0 allowed-key app/h.cpp 'bool b = prefs.get("diff.ignore.spotlight");'
expect 0 word-inside-a-word app/i.cpp 'auto t = "Machine MacBook-free Finders apfsxy diskette disks";'
expect 0 tests-folder app/tests/j.cpp 'EXPECT_EQ(t, "APFS");'
expect 0 allowed-in-its-file app/k.cpp 'run({"apfs", "list"});'
# An entry allows its text in its own file only, and only that text whole.
expect 1 allowed-elsewhere app/l.cpp 'run({"apfs", "list"});'
expect 1 allowed-inside-more app/k.cpp 'auto t = "type must be apfs";'

# Texts a user would read, each put into an application file, fail against
# the shipped allow list: none of its entries lets them through.
n=0
while IFS= read -r text; do
    n=$((n + 1))
    expect 1 "shipped-list-$n" app/ui/x.cpp "auto t = \"$text\";" "$here/user-words-allow.txt"
done <<'TEXTS'
APFS
apfs
apfsx
APFSX
FileVault
Quick Look
Quick Look the newest version
Container must be a diskN reference (e.g. disk7).
create: <container>/<volume-name> required (e.g. disk7/Media)
createAPFSVolume OK: {} on {}
Usage: diskutil apfs addVolume on this Mac
Ignore (/.Spotlight-V100) and Time Machine folders
Your system gates the file information Tessarune reads. Open System Settings, Full Disk Access. Then restart.
TEXTS

out=$(python3 "$check" "$here/..") || { echo "FAIL: the programs' texts:"; echo "$out"; fail=1; }
echo "$out" | tail -1
exit $fail
