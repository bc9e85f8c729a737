#!/usr/bin/env bash
# The machine guard fails, naming the path, for each watched path whose mode,
# owner or content a test changed; and passes when nothing changed.
set -uo pipefail
guard="$(cd "$(dirname "$0")/.." && pwd)/machine-guard.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GUARD_PATHS_ONLY=1

make_machine() {
  rm -rf "$work/root"
  mkdir -p "$work/root"/{tmp,var/tmp,run,media,etc,var/lib}
  chmod 1777 "$work/root/tmp" "$work/root/var/tmp"
  chmod 0755 "$work/root" "$work/root/run" "$work/root/media" "$work/root/var/lib"
  printf '# fstab\n' >"$work/root/etc/fstab"
  chmod 0644 "$work/root/etc/fstab"
}

failures=0
expect() {  # expect <name> <pass|fail> <path named or -> <change command...>
  local name=$1 want=$2 named=$3
  shift 3
  make_machine
  GUARD_ROOT="$work/root" bash "$guard" record "$work/state"
  (cd "$work/root" && "$@")
  local out rc
  out=$(GUARD_ROOT="$work/root" bash "$guard" check "$work/state" 2>&1)
  rc=$?
  if [[ $want == pass && $rc -ne 0 ]] || [[ $want == fail && $rc -eq 0 ]]; then
    echo "FAIL $name: exit $rc, output: $out"
    failures=$((failures + 1))
  elif [[ $named != - && $out != *"machine guard: $named changed"* ]]; then
    echo "FAIL $name: does not name $named: $out"
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

expect "nothing changed" pass - true
expect "a file of the test's own" pass - touch tmp/own-file
for path in / /tmp /var/tmp /run /media /etc/fstab /var/lib; do
  expect "mode of $path" fail "$path" chmod 0700 ".$path"
  expect "owner of $path" fail "$path" chown 65534 ".$path"
done
expect "content of /etc/fstab" fail /etc/fstab sh -c 'echo "/dev/x /mnt btrfs defaults 0 0" >>etc/fstab'
expect "/tmp removed" fail /tmp rm -rf tmp

echo "$((2 + 14 + 2 - failures)) passed, $failures failed"
[[ $failures -eq 0 ]]
