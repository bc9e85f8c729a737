#!/usr/bin/env bash
# Runs a build's ctest suite and runs each failing case once more. Every case
# that passes only on its second attempt is named in a summary line, the
# output of its first attempt is kept in <build>/test-artifacts/first-attempts/,
# and the run fails unless the case is in the checked-in list of known
# retries with its reason. A case that fails twice fails the run.
#   ctest-retry.sh BUILD_DIR LIST [ctest options...]
# LIST lines: "<ctest name> | <kind> | <why>", kind one of: test-only timing,
# mended product fault, under investigation; "#" starts a comment.
set -uo pipefail
build=$(cd "$1" && pwd) || exit 2
list=$(realpath "$2") || exit 2
shift 2
kept=$build/test-artifacts/first-attempts
rm -rf "$kept"
mkdir -p "$kept"
cd "$build" || exit 2
failed_list=Testing/Temporary/LastTestsFailed.log
rm -f "$failed_list"

status=0
ctest "$@" || status=$?
[[ $status -eq 0 ]] && exit 0
if [[ ! -s $failed_list ]]; then
  echo "ctest-retry: ctest failed (exit $status) and names no failed case" >&2
  exit "$status"
fi
mapfile -t failed < <(cut -d: -f2- "$failed_list")

# A case's section of ctest's log: from its "Testing:" line to its time.
case_log() {
  awk -v name="$1" '
    /^[0-9]+\/[0-9]+ Testing: / { on = (substr($0, index($0, " Testing: ") + 10) == name) }
    on { print }
    on && index($0, "\"" name "\" time elapsed:") == 1 { on = 0 }
  ' Testing/Temporary/LastTest.log
}
kept_file() { printf '%s/%s.log' "$kept" "${1//\//_}"; }
for name in "${failed[@]}"; do
  case_log "$name" >"$(kept_file "$name")"
done
echo "ctest-retry: ${#failed[@]} failing case(s) run once more; first attempts kept in $kept"

result=0
rerun=0
ctest "$@" --rerun-failed || rerun=$?
declare -A twice=()
if [[ $rerun -ne 0 ]]; then
  while IFS= read -r name; do twice[$name]=1; done < <(cut -d: -f2- "$failed_list")
  [[ ${#twice[@]} -eq 0 ]] && result=$rerun
fi

# The known retries and why each is allowed.
trim() {
  local s=$1
  s=${s#"${s%%[![:space:]]*}"}
  printf '%s' "${s%"${s##*[![:space:]]}"}"
}
declare -A reason=()
line_no=0
while IFS= read -r line || [[ -n $line ]]; do
  line_no=$((line_no + 1))
  [[ -z ${line//[[:space:]]/} || $line =~ ^[[:space:]]*# ]] && continue
  IFS='|' read -r name kind why <<<"$line"
  name=$(trim "$name") kind=$(trim "$kind") why=$(trim "$why")
  case $kind in
    "test-only timing" | "mended product fault" | "under investigation") ;;
    *) kind= ;;
  esac
  if [[ -z $name || -z $kind || -z $why ]]; then
    echo "ctest-retry: $list:$line_no: not \"<case> | <kind> | <why>\" with a known kind: $line" >&2
    result=1
    continue
  fi
  reason[$name]="$kind: $why"
done <"$list"

for name in "${failed[@]}"; do
  if [[ -n ${twice[$name]:-} ]]; then
    echo "ctest-retry: FAILED twice: $name (first attempt: $(kept_file "$name"))"
    result=1
  elif [[ -n ${reason[$name]:-} ]]; then
    echo "ctest-retry: passed on retry: $name (known, ${reason[$name]}; first attempt: $(kept_file "$name"))"
  else
    echo "ctest-retry: passed on retry: $name (NOT in $(basename "$list"); first attempt: $(kept_file "$name"))"
    result=1
  fi
done
exit "$result"
