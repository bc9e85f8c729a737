#!/usr/bin/env bash
# The machine guard fails, naming the path, for each watched path whose mode,
# owner or content a test changed, and for each new entry in /tmp or in the
# run's folder; and passes when nothing changed. It names a loop device or a
# helper the suite left, and passes over those that other work on the machine
# made meanwhile. Under "run" the suite has a /tmp and mounts of its own:
# what it leaves there is named, what other work makes meanwhile is not;
# so is a process it leaves running, which the guard then ends. The suite
# has a home of its own; what it still writes in the runner's home is named
# and never reaches it, what other work writes there meanwhile is not.
set -uo pipefail
# The helper cases run in a mount namespace of their own, so the helpers of
# the suite running around this test are never in the guard's view.
if [[ -z ${GUARD_TEST_ISOLATED:-} ]]; then
  exec unshare --mount env GUARD_TEST_ISOLATED=1 bash "$0" "$@"
fi
guard="$(cd "$(dirname "$0")/.." && pwd)/machine-guard.sh"
work=$(mktemp -d)
loops=()
cleanup() {
  local loop
  for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
# The run's folder of the guard under test: the outer suite's lies elsewhere.
export TESSARUNE_SUITE_DIR=$work/run
mkdir -p "$TESSARUNE_SUITE_DIR"
export GUARD_PARTS="paths tmp"

make_machine() {
  rm -rf "$work/root"
  mkdir -p "$work/root"/{tmp,var/tmp,run,media,etc,var/lib}
  chmod 1777 "$work/root/tmp" "$work/root/var/tmp"
  chmod 0755 "$work/root" "$work/root/run" "$work/root/media" "$work/root/var/lib"
  printf '# fstab\n' >"$work/root/etc/fstab"
  chmod 0644 "$work/root/etc/fstab"
}

failures=0
passes=0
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
  elif [[ $named != - && $out != *"machine guard: $named"* ]]; then
    echo "FAIL $name: does not name $named: $out"
    failures=$((failures + 1))
  else
    echo "ok $name"
    passes=$((passes + 1))
  fi
}

expect "nothing changed" pass - true
for path in / /tmp /var/tmp /run /media /etc/fstab /var/lib; do
  expect "mode of $path" fail "$path changed" chmod 0700 ".$path"
  expect "owner of $path" fail "$path changed" chown 65534 ".$path"
done
expect "content of /etc/fstab" fail "/etc/fstab changed" sh -c 'echo "/dev/x /mnt btrfs defaults 0 0" >>etc/fstab'
expect "/tmp removed" fail "/tmp changed" rm -rf tmp
# What a test leaves in /tmp (as a program run with a cleared TMPDIR does) or
# in the run's folder is named; what it removed again is not.
expect "a file left in /tmp" fail "left behind: tmp /tmp/own-file" touch tmp/own-file
expect "a folder left in /tmp" fail "left behind: tmp /tmp/runtime-trtest1" mkdir tmp/runtime-trtest1
expect "a name with a line end left in /tmp" fail "left behind: tmp \$'/tmp/a\\nb'" touch "tmp/a
b"
expect "a folder left in the run's folder" fail "left behind: tmp $TESSARUNE_SUITE_DIR/tessarune-test-x" \
  mkdir "$TESSARUNE_SUITE_DIR/tessarune-test-x"
rmdir "$TESSARUNE_SUITE_DIR/tessarune-test-x"
expect "a file made and removed again" pass - sh -c 'touch tmp/brief && rm tmp/brief'

# Stand-in helpers: any program whose executable has the helper's name, one
# in an installation the suite made below its folder, one elsewhere (the
# machine's, or other work's).
suite_helper="$TESSARUNE_SUITE_DIR/prefix/libexec/com.brambleoak.Tessarune.Helper"
other_helper="$work/other/libexec/com.brambleoak.Tessarune.Helper"
mkdir -p "${suite_helper%/*}" "${other_helper%/*}"
cp /bin/sleep "$suite_helper"
cp /bin/sleep "$other_helper"
started=()
start_helper() {  # start_helper <helper> [launcher...]: runs the stand-in for a minute
  local helper=$1
  shift
  "$@" "$helper" 60 &
  started+=($!)
  # Counted once it has exec'd.
  for _ in $(seq 100); do
    [[ $(readlink "/proc/$!/exe" 2>/dev/null) == "$helper" ]] && break
    sleep 0.05
  done
}
stop_started() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  started=()
}

expect_left() {  # expect_left <name> <parts> <pass|fail> <line named or -> <command...>
  local name=$1 parts=$2 want=$3 named=$4
  shift 4
  local out rc
  GUARD_PARTS=$parts bash "$guard" record "$work/state"
  "$@"
  out=$(GUARD_PARTS=$parts bash "$guard" check "$work/state" 2>&1)
  rc=$?
  stop_started
  if [[ $want == pass && $rc -ne 0 ]] || [[ $want == fail && $rc -eq 0 ]]; then
    echo "FAIL $name: exit $rc, output: $out"
    failures=$((failures + 1))
  elif [[ $named != - && $out != *"machine guard: left behind: "$named* ]]; then
    echo "FAIL $name: does not name $named: $out"
    failures=$((failures + 1))
  else
    echo "ok $name"
    passes=$((passes + 1))
  fi
}

# The suite's helper is known by its executable or its root, which neither a
# cleared environment nor a namespace of its own takes away.
expect_left "the suite's helper left" helpers fail "helper * $suite_helper" \
  start_helper "$suite_helper" env TESSARUNE_ROOT="$TESSARUNE_SUITE_DIR/root"
expect_left "the suite's helper left, environment cleared" helpers fail "helper * $suite_helper" \
  start_helper "$suite_helper" env -i
expect_left "the suite's helper left, in a namespace of its own" helpers fail "helper * $suite_helper" \
  start_helper "$suite_helper" unshare --mount env -i
expect_left "another installation's helper serving the suite's root" helpers fail "helper * $other_helper" \
  start_helper "$other_helper" env -i TESSARUNE_ROOT="$TESSARUNE_SUITE_DIR/root"
expect_left "the suite's helper stopped again" helpers pass - "$suite_helper" 0
expect_left "other work's helper" helpers pass - start_helper "$other_helper" env TESSARUNE_ROOT=/tmp/b
expect_left "the installation's helper" helpers pass - start_helper "$other_helper" env -i
expect_left "other work's helper in another mount namespace" helpers pass - \
  start_helper "$other_helper" unshare --mount env -i TESSARUNE_ROOT=/tmp/c

# Loop devices: one whose image lies in the run's folder is the suite's;
# one other work attached meanwhile is not. Only these two are ever detached.
attach() {  # attach <image>: a loop device on a new 1 MiB image
  mkdir -p "${1%/*}"
  truncate -s 1M "$1"
  local loop
  loop=$(losetup --find --show "$1") || return 1
  loops+=("$loop")
}
detach_attached() {
  local loop
  for loop in "${loops[@]}"; do losetup -d "$loop"; done
  loops=()
}
expect_left "a loop device other work attached" loops pass - attach "$work/other/disk.img"
detach_attached
expect_left "a loop device of the suite left" loops fail "loop /dev/loop* $TESSARUNE_SUITE_DIR/fixture/image.btrfs" \
  attach "$TESSARUNE_SUITE_DIR/fixture/image.btrfs"
detach_attached

# A whole run: the command stands for the suite, the test's own namespace
# for the machine. The command says "ready", the machine does its part, the
# command then does its own and ends.
expect_run() {  # expect_run <name> <pass|fail> <patterns named or -> <suite's commands> <machine's commands>
  local name=$1 want=$2 named=$3 suite=$4 machine=$5 out rc line
  coproc RUN { cd "${run_cwd:-$PWD}" && GUARD_PARTS=${run_parts:-tmp mounts} bash "$guard" run bash -c "echo ready; read -r _; $suite" 2>&1; }
  local run_pid=$RUN_PID
  read -r line <&"${RUN[0]}"
  bash -c "$machine"
  echo go >&"${RUN[1]}"
  out=$(cat <&"${RUN[0]}")
  wait "$run_pid"
  rc=$?
  # What the suite's command says it left ("left <pid>").
  left_pids+=($(sed -n 's/^left \([0-9]*\)$/\1/p' <<<"$out"))
  local missing=
  if [[ $named != - ]]; then
    local pattern
    local -a patterns
    IFS='|' read -ra patterns <<<"$named"
    for pattern in "${patterns[@]}"; do
      [[ $out == *"machine guard: "$pattern* ]] || missing+=" $pattern"
    done
  fi
  if [[ $line != ready ]]; then
    echo "FAIL $name: the run did not start: $line $out"
    failures=$((failures + 1))
  elif [[ $want == pass && $rc -ne 0 ]] || [[ $want == fail && $rc -eq 0 ]]; then
    echo "FAIL $name: exit $rc, output: $out"
    failures=$((failures + 1))
  elif [[ -n $missing ]]; then
    echo "FAIL $name: does not name$missing: $out"
    failures=$((failures + 1))
  else
    echo "ok $name"
    passes=$((passes + 1))
  fi
}
left_pids=()
other_file=/tmp/guard-test-other-work.$$
# Places whose mounts reach the run's namespace, as the machine's do: one in
# the machine's /tmp (hidden below the suite's), one elsewhere.
elsewhere=$(mktemp -d /var/tmp/guard-test.XXXXXX)
for place in "$work/shared" "$elsewhere"; do
  mkdir -p "$place/other-mount"
  mount --bind "$place" "$place" && mount --make-shared "$place"
done
expect_run "mounts and a file in /tmp that other work makes during a run" pass - "exit 0" \
  "touch '$other_file' && mount -t tmpfs other '$work/shared/other-mount' && mount -t tmpfs other '$elsewhere/other-mount'"
rm -f "$other_file"
for place in "$work/shared" "$elsewhere"; do umount "$place/other-mount"; umount "$place"; done
rm -rf "$elsewhere"
expect_run "what the suite leaves in its /tmp and its mounts" fail \
  "left behind: tmp /tmp/own-file|left behind: tmp /tmp/tr-suite.*/own-folder|left behind: mount /tmp/tr-suite.*/own-mount" \
  'touch /tmp/own-file && mkdir "$TMPDIR/own-folder" "$TMPDIR/own-mount" && mount -t tmpfs own "$TMPDIR/own-mount"' true
expect_run "the suite's own failure, nothing left" fail - \
  'touch /tmp/brief && rm /tmp/brief && exit 3' true
# An X server of the suite takes a display that is free in the suite's /tmp:
# its abstract socket must not clash with one of the same name on the
# machine, nor reach the machine's.
abstract_name="guard-test-display.$$"
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.bind("\0" + sys.argv[1]); s.listen(1); time.sleep(60)' "$abstract_name" &
holder=$!
started+=("$holder")
for _ in $(seq 100); do grep -q "@$abstract_name" /proc/net/unix && break; sleep 0.05; done
expect_run "an abstract socket named as one on the machine" pass - \
  "python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"\\0$abstract_name\")'" true
stop_started

# A process the suite started and left running is named and ended, in a
# mount namespace of its own and with its environment cleared too; one on
# its way out when the suite ends, or one other work starts meanwhile, is not.
run_parts="processes"
export GUARD_PROCESS_WAIT=3
# (Their output goes elsewhere: the run's own ends when its command does.)
expect_run "a process the suite leaves" fail "left behind: process * sleep 600" 'sleep 600 >/dev/null 2>&1 & echo "left $!"' true
expect_run "the suite's process in a namespace of its own" fail "left behind: process * sleep 601" \
  'unshare --mount env -i sleep 601 >/dev/null 2>&1 & echo "left $!"' true
expect_run "the suite's process on its way out" pass - '(sleep 1 &)' true
expect_run "a process other work starts meanwhile" pass - true "sleep 602 & echo \$! >'$work/other.pid'"
kill "$(cat "$work/other.pid")" 2>/dev/null
run_parts=
unset GUARD_PROCESS_WAIT

# An account whose comment is the run's folder (as the suite's temporary
# accounts have it) and is left is named, and removed with the group it was
# the only member of; one other work adds meanwhile is not counted.
guard_account="trguard$$"
other_account="trguardo$$"
run_parts="accounts"
expect_run "an account the suite leaves" fail "left behind: account $guard_account" \
  "groupadd ${guard_account}g && useradd --no-create-home --user-group --groups ${guard_account}g --comment \"\$TESSARUNE_SUITE_DIR\" $guard_account" true
expect_run "an account other work adds meanwhile" pass - true \
  "useradd --no-create-home --comment other $other_account"
run_parts=
userdel "$other_account" 2>/dev/null
if getent passwd "$guard_account" >/dev/null || getent group "${guard_account}g" "$guard_account" >/dev/null; then
  echo "FAIL the guard did not remove the suite's account and its groups"; failures=$((failures + 1))
  userdel "$guard_account" 2>/dev/null; groupdel "${guard_account}g" 2>/dev/null
else echo "ok the guard removed the suite's account and its groups"; passes=$((passes + 1)); fi
for pid in "${left_pids[@]}"; do
  if [[ -d /proc/$pid ]]; then echo "FAIL the guard did not end process $pid"; failures=$((failures + 1)); kill "$pid"
  else echo "ok the guard ended process $pid"; passes=$((passes + 1)); fi
done

# The runner's home (outside /tmp: the run has its own), as a used machine
# has it: a Qt configuration already there, and the checkout the run starts in.
home=$(mktemp -d /var/tmp/guard-test-home.XXXXXX)
mkdir -p "$home/.config" "$home/.cache" "$home/checkout"
echo '[General]' >"$home/.config/QtProject.conf"
echo keep >"$home/.cache/kept"
run_parts="home"
export GUARD_HOME=$home
# The home keeps its mode under the overlay: a 0700 home seen as 0755 let
# the suite's accounts read it.
expect_run "the suite's own home and XDG folders, the home's mode kept" pass - \
  'test "$(stat -c %a:%u "$GUARD_HOME")" = 700:0 &&
   test "$HOME" != "$GUARD_HOME" && test "$XDG_CONFIG_HOME" = "$HOME/.config" && test "$XDG_CACHE_HOME" = "$HOME/.cache" &&
   test "$XDG_DATA_HOME" = "$HOME/.local/share" && test "$XDG_STATE_HOME" = "$HOME/.local/state" &&
   test "${HOME#"$TESSARUNE_SUITE_DIR"/}" != "$HOME" && mkdir -p "$XDG_CONFIG_HOME" && echo x >"$XDG_CONFIG_HOME/QtProject.conf"' true
expect_run "a file the suite adds in the runner's home" fail "the suite added in the runner's home: $home/.cache/gstreamer-1.0" \
  'mkdir -p "$GUARD_HOME/.cache/gstreamer-1.0" && touch "$GUARD_HOME/.cache/gstreamer-1.0/registry.bin"' true
expect_run "a file the suite changes in the runner's home" fail "the suite changed in the runner's home: $home/.config/QtProject.conf" \
  'echo "history=file:///tmp/x" >>"$GUARD_HOME/.config/QtProject.conf"' true
expect_run "a file the suite removes from the runner's home" fail "the suite removed in the runner's home: $home/.cache/kept" \
  'rm "$GUARD_HOME/.cache/kept"' true
expect_run "what other work writes in the home meanwhile" pass - true \
  "echo other >>'$home/.config/QtProject.conf' && touch '$home/.other-work'"
run_cwd=$home/checkout
expect_run "the folder the run starts in passes through" pass - 'echo report >"$PWD/LastTest.log"' true
run_cwd=
unset GUARD_HOME
run_parts=
home_now=$(cat "$home/.config/QtProject.conf"; for d in "$home" "$home/.cache" "$home/checkout"; do LC_ALL=C ls -A "$d"; done)
home_want=$(printf '[General]\nother\n.cache\n.config\n.other-work\ncheckout\nkept\nLastTest.log')
if [[ $home_now == "$home_want" ]]; then echo "ok the runner's home holds only what other work and the checkout wrote"; passes=$((passes + 1))
else echo "FAIL the runner's home: $home_now"; failures=$((failures + 1)); fi
rm -rf "$home"

# The machine's /tmp never held the suite's.
check_clean() { ! compgen -G "/tmp/own-file" >/dev/null; }
if check_clean; then echo "ok the machine's /tmp untouched"; passes=$((passes + 1)); else
  echo "FAIL the suite's file reached the machine's /tmp"; failures=$((failures + 1)); rm -f /tmp/own-file; fi

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
