#!/usr/bin/env bash
# The suite's retry pass (scripts/ctest-retry.sh) on a small ctest project:
# a case that passes only on its second attempt is named, its first
# attempt's output kept, and it fails the run unless the list of known
# retries gives its reason; a case that fails twice always fails the run.
set -uo pipefail
runner="$(cd "$(dirname "$0")/.." && pwd)/ctest-retry.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src" "$work/marks"
# Fails on its first run (saying so), passes from then on.
cat >"$work/src/flaky.sh" <<'SH'
mark="$1/$(echo "$2" | tr / _)"
[ -e "$mark" ] && { echo "second attempt of $2"; exit 0; }
touch "$mark"
echo "first attempt of $2: boom"
exit 1
SH
cat >"$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(retries NONE)
enable_testing()
add_test(NAME Steady.Passes COMMAND true)
add_test(NAME Steady.FailsTwice COMMAND sh -c "echo always broken; exit 1")
add_test(NAME Timing.Flaky COMMAND sh $work/src/flaky.sh $work/marks Timing.Flaky)
add_test(NAME Race/Unlisted.Flaky/0 COMMAND sh $work/src/flaky.sh $work/marks Race/Unlisted.Flaky/0)
CMAKE
cmake -S "$work/src" -B "$work/build" >/dev/null || { echo "FAIL: cannot configure the fake project"; exit 1; }
cat >"$work/known.txt" <<'LIST'
# case | kind | why
Timing.Flaky | test-only timing | waits on a timer under load; the helper's answer is right
LIST

failures=0
# expect <name> <exit 0|1> <ctest -R regex> <list> <text expected in output...>; "!text" must be absent.
expect() {
  local name=$1 want=$2 regex=$3 list=$4
  shift 4
  rm -f "$work/marks"/*
  local out rc
  out=$(bash "$runner" "$work/build" "$list" -R "$regex" 2>&1)
  rc=$?
  local problem=
  if [[ $want == 0 && $rc -ne 0 ]] || [[ $want != 0 && $rc -eq 0 ]]; then problem="exit $rc"; fi
  local text
  for text in "$@"; do
    if [[ $text == !* ]]; then
      [[ $out == *"${text#!}"* ]] && problem+=" has '${text#!}'"
    else
      [[ $out == *"$text"* ]] || problem+=" lacks '$text'"
    fi
  done
  if [[ -n $problem ]]; then
    echo "FAIL $name:$problem; output:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

kept=$work/build/test-artifacts/first-attempts
expect "all pass" 0 '^Steady\.Passes$' "$work/known.txt" '!passed on retry' '!first attempts kept'
expect "a listed retry passes the run and says why" 0 '^(Steady\.Passes|Timing\.Flaky)$' "$work/known.txt" \
  "passed on retry: Timing.Flaky (known, test-only timing: waits on a timer under load; the helper's answer is right" \
  "first attempt: $kept/Timing.Flaky.log"
if ! grep -q "first attempt of Timing.Flaky: boom" "$kept/Timing.Flaky.log" 2>/dev/null ||
  grep -q "second attempt" "$kept/Timing.Flaky.log"; then
  echo "FAIL the first attempt's output is not what was kept:"; cat "$kept/Timing.Flaky.log"
  failures=$((failures + 1))
fi
expect "an unlisted retry fails the run" 1 'Flaky' "$work/known.txt" \
  "passed on retry: Timing.Flaky (known" \
  "passed on retry: Race/Unlisted.Flaky/0 (NOT in known.txt; first attempt: $kept/Race_Unlisted.Flaky_0.log)"
grep -q "first attempt of Race/Unlisted.Flaky/0: boom" "$kept/Race_Unlisted.Flaky_0.log" 2>/dev/null ||
  { echo "FAIL no first attempt kept for a case named with slashes"; failures=$((failures + 1)); }
expect "a case that fails twice fails the run" 1 '^(Steady\..*|Timing\.Flaky)$' "$work/known.txt" \
  "FAILED twice: Steady.FailsTwice" "passed on retry: Timing.Flaky (known"
printf 'Timing.Flaky | flaky | no reason kind\n' >"$work/bad.txt"
expect "a list line without a known kind fails the run" 1 '^Timing\.Flaky$' "$work/bad.txt" \
  "bad.txt:1: not" "passed on retry: Timing.Flaky (NOT in bad.txt"

[[ $failures -eq 0 ]]
