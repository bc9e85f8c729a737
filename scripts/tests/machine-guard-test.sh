#!/usr/bin/env bash
# The machine guard fails, naming the path, for each watched path whose mode,
# owner or content a test changed; and passes when nothing changed. It names
# a helper the suite left running, and passes over helpers that other work
# on the machine started meanwhile.
set -uo pipefail
# The helper cases run in a mount namespace of their own, so the helpers of
# the suite running around this test are never in the guard's view.
if [[ -z ${GUARD_TEST_ISOLATED:-} ]]; then
  exec unshare --mount env GUARD_TEST_ISOLATED=1 bash "$0" "$@"
fi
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

# A stand-in helper: any program whose executable has the helper's name.
mkdir -p "$work/libexec"
fake_helper="$work/libexec/com.brambleoak.Tessarune.Helper"
cp /bin/sleep "$fake_helper"
started=()
start_helper() {  # start_helper [launcher...]: runs the stand-in for a minute
  "$@" "$fake_helper" 60 &
  started+=($!)
  # Counted once it has exec'd.
  for _ in $(seq 100); do
    [[ $(readlink "/proc/$!/exe" 2>/dev/null) == "$fake_helper" ]] && break
    sleep 0.05
  done
}
stop_helpers() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  started=()
}

expect_helpers() {  # expect_helpers <name> <pass|fail> <start command...>
  local name=$1 want=$2
  shift 2
  local out rc
  GUARD_PATHS_ONLY=0 GUARD_HELPERS_ONLY=1 bash "$guard" record "$work/state"
  "$@"
  out=$(GUARD_PATHS_ONLY=0 GUARD_HELPERS_ONLY=1 bash "$guard" check "$work/state" 2>&1)
  rc=$?
  stop_helpers
  if [[ $want == pass && $rc -ne 0 ]] || [[ $want == fail && $rc -eq 0 ]]; then
    echo "FAIL $name: exit $rc, output: $out"
    failures=$((failures + 1))
  elif [[ $want == fail && $out != *"machine guard: left behind: helper "*" $fake_helper"* ]]; then
    echo "FAIL $name: does not name the helper: $out"
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

export TESSARUNE_SUITE_RUN=guard-test-$$
expect_helpers "helper of this run left" fail start_helper env TESSARUNE_ROOT=/tmp/a-test
expect_helpers "helper started without the marker, for a test root, left" fail \
  start_helper env -u TESSARUNE_SUITE_RUN TESSARUNE_ROOT=/tmp/a-test
expect_helpers "helper of this run stopped again" pass sh -c "\"$fake_helper\" 0"
expect_helpers "helper of another run" pass start_helper env TESSARUNE_SUITE_RUN=other TESSARUNE_ROOT=/tmp/b
expect_helpers "the installation's helper" pass start_helper env -u TESSARUNE_SUITE_RUN -u TESSARUNE_ROOT
expect_helpers "helper in another mount namespace" pass \
  start_helper unshare --mount env -u TESSARUNE_SUITE_RUN TESSARUNE_ROOT=/tmp/c

echo "$((2 + 14 + 2 + 6 - failures)) passed, $failures failed"
[[ $failures -eq 0 ]]
