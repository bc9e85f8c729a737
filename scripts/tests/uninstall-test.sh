#!/usr/bin/env bash
# The uninstall (scripts/uninstall.sh, as installed) on a machine of its own
# making: two users whose programs of the installation run, one with a
# session bus, one without and with a custom XDG_CONFIG_HOME; Tessarune's
# snapshot mounts in /media and in a user's folder beside another tool's;
# another tool's program, binary, menu entry, bus service and login item.
# Afterwards nothing of the product runs, is mounted or installed, and
# nothing that is not the product's is gone.
#   uninstall-test.sh <built tessarune-service>
#       [running|stopped|unanswering|suspended|hanging|cancelled|user|user_stopped|user_suspended]
# "stopped": the helper does not run, as after `helper.sh stop`; the mounts
# it made are told from another tool's by its record all the same, and no
# helper is asked. "unanswering": the helper runs but every call to it
# fails; the uninstall unmounts the mounts it made all the same.
# "suspended": the helper was stopped by SIGSTOP: it takes calls and answers
# none, each after a time-out of minutes; one short probe finds that, and
# the uninstall goes on as with a stopped helper. "hanging": the helper
# answers the probe, then hangs on the first unmount: that call is bounded,
# the helper is asked nothing more, and the uninstall goes on as with a
# stopped helper, where one call alone would wait out two minutes.
# "cancelled": so, and the run is interrupted (Ctrl+C) during that call: it
# ends at once and goes no further. "user": user A runs it,
# with the helper running: A's programs, files and own snapshot mounts go,
# nothing of anyone else's; "user_stopped": so with no helper, which names
# A's mounts as left and says the helper is not running; "user_suspended":
# so with a helper that listens and answers nothing, which it says.
# It runs in a mount namespace of its own with empty folders bound over
# every system place the uninstall touches, so the machine's own stay as
# they are; the accounts, the loop device and the folders it made go again.
set -uo pipefail
if [[ -z ${UNINSTALL_TEST_ISOLATED:-} ]]; then
  exec unshare --mount --propagation private env UNINSTALL_TEST_ISOLATED=1 bash "$0" "$@"
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
service_program=${1:?usage: uninstall-test.sh <tessarune-service> [running|stopped|unanswering|suspended|hanging|cancelled|user|user_stopped|user_suspended]}
helper_state=${2:-running}
work=$(mktemp -d)
chmod 0755 "$work"
accounts=()
started=()
loop=
cleanup() {
  local pid account
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  # And whatever the accounts made run: their uids are this test's own.
  for account in "${accounts[@]}"; do
    for pid in $(ps -o pid= -u "$account" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null; done
  # This namespace's mounts of the volume, then its loop device.
  findmnt -rn -o TARGET,SOURCE | awk -v l="$loop" 'l != "" && $2 ~ "^" l "(\\[|$)" { print $1 }' | sort -r |
    while read -r m; do umount -l "$(printf '%b' "$m")"; done
  [[ -n $loop ]] && losetup -d "$loop"
  for account in "${accounts[@]}"; do userdel "$account" 2>/dev/null; done
  umount -R -l "$work/machine" 2>/dev/null
  for place in /opt /usr/local /media /run /etc/systemd/system /usr/share/polkit-1/actions "$nautilus_parent"; do
    [[ -n $place ]] && mountpoint -q "$place" && umount -l "$place"
  done
  rm -rf --one-file-system "$work"
}
nautilus_parent=
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }

# The machine: an empty folder over each place the uninstall touches.
ext=$(pkg-config --variable=extensiondir libnautilus-extension-4 2>/dev/null)
# Only a folder that is there is bound over: one made here would be made
# on the machine itself, and stay.
[[ -n $ext && -d ${ext%/*} ]] && nautilus_parent=${ext%/*}
for place in /opt /usr/local /media /run /etc/systemd/system /usr/share/polkit-1/actions $nautilus_parent; do
  [[ -d $place ]] || continue
  mkdir -p "$work/machine$place"
  chmod 0755 "$work/machine$place"
  mount --bind "$work/machine$place" "$place" || fail "bind over $place"
done
[[ -d /usr/share/polkit-1/actions ]] && ! mountpoint -q /usr/share/polkit-1/actions && fail "polkit folder not bound"
# /run/systemd/system is hidden now: the uninstall takes its plain branch.

# Two accounts with homes of their own.
account() {  # account <home>: prints the new account's name
  local name
  name=trtest$((RANDOM % 100000))$((RANDOM % 10))
  mkdir -p "$1"
  useradd --no-create-home --user-group --shell /usr/sbin/nologin --home-dir "$1" "$name" >/dev/null || return 1
  chown "$name:" "$1"
  echo "$name"
}
user_a=$(account "$work/home-a") || fail "account"
accounts+=("$user_a")
user_b=$(account "$work/home-b") || fail "account"
accounts+=("$user_b")
uid_a=$(id -u "$user_a") uid_b=$(id -u "$user_b")
home_a=$work/home-a home_b=$work/home-b
as() {  # as <user> <command...>: runs (execs) as that user
  local user=$1
  shift
  exec_as "$user"
  "${as_user[@]}" "$@"
}
exec_as() {  # exec_as <user>: as_user becomes the command that runs a program as that user
  as_user=(setpriv --reuid="$(id -u "$1")" --regid="$(id -g "$1")" --clear-groups)
}
user_file() {  # user_file <user> <path> [content]
  as "$1" mkdir -p "${2%/*}" && as "$1" sh -c 'printf "%s" "$2" >"$1"' - "$2" "${3:-x}"
}

# The installation, its links and its users' files; stand-ins for its programs.
prefix=/opt/Tessarune
mkdir -p "$prefix"/{bin,libexec,lib/nautilus,share/Tessarune,share/dbus-1/services,share/applications}
for program in bin/Tessarune libexec/tessarune-findersync libexec/com.brambleoak.Tessarune.Helper; do
  cp /bin/sleep "$prefix/$program"
done
# The real reader of the helper's record of its mounts.
cp "$service_program" "$prefix/libexec/tessarune-service" || fail "copy $service_program"
mkdir -m 1777 "$work/requests"
cat >"$prefix/bin/trune" <<EOF
#!/bin/sh
# Stand-in for trune version and unmount: notes what it was asked. With no
# helper it says what trune says then; a suspended helper answers nothing,
# each call after its time-out; a hanging one answers the probe and no
# unmount. A path in not-ours is refused as the helper refuses another
# tool's mount, one in busy fails.
if [ "\$1" = version ]; then
  echo "CLI v1"
  case "$helper_state" in
    running|user|hanging|cancelled) echo "Helper v1" ;;
    suspended|user_suspended) sleep 5; echo "helper unavailable" ;;
    *) echo "helper unavailable" ;;
  esac
  exit 0
fi
echo "\$*" >>"$work/trune.log"
# One process, as trune is: a signal ends the whole call.
case "$helper_state" in hanging|cancelled) exec sleep 120 ;; esac
if [ "$helper_state" = suspended ]; then
  sleep 120
  echo "error: Helper socket call timed out after 120s. Check that the helper is running and installed." >&2
  exit 1
fi
# A user's call: the helper (the servant below, as root) does the work.
if [ "\$(id -u)" != 0 ] && [ "$helper_state" = user ]; then
  request=\$(mktemp "$work/requests/call-XXXXXX") || exit 1
  printf '%s %s\n' "\$(id -u)" "\$2" >"\$request.tmp" && mv "\$request.tmp" "\$request.call"
  for n in \$(seq 300); do
    [ -f "\$request.status" ] && exit "\$(cat "\$request.status")"
    sleep 0.1
  done
  exit 1
fi
if [ "$helper_state" != running ] && [ "$helper_state" != user ]; then
  echo "error: The connection to the helper was invalidated. Start it as root with: bash $prefix/share/Tessarune/helper.sh start" >&2
  exit 1
fi
[ "\$1" = unmount ] || exit 0
if grep -qxF "\$2" "$work/not-ours"; then
  echo "error: \$2: This is not a Tessarune snapshot mount: what is mounted there is neither in a volume's .tessarune-snapshots nor a mount the helper made, so another program mounted it; it stays." >&2
  exit 1
fi
if grep -qxF "\$2" "$work/busy"; then
  echo "error: \$2: Device or resource busy" >&2
  exit 1
fi
umount "\$2" && rmdir "\$2" || exit 1
# Another program mounts its own snapshot at once where one in replaced was.
if grep -qxF "\$2" "$work/replaced"; then
  mkdir "\$2" && mount -o ro,subvol=/othertool/snap-1 "\$(cat "$work/loop")" "\$2"
fi
EOF
touch "$work/not-ours" "$work/busy" "$work/replaced"
chmod 0755 "$prefix/bin/trune"
touch "$prefix/lib/nautilus/libtessarune-nautilus.so"
cp "$source_dir/scripts/helper.sh" "$source_dir/scripts/uninstall.sh" "$prefix/share/Tessarune/"
mkdir -p /usr/local/bin /usr/local/share/applications /usr/local/share/dbus-1/services
ln -s "$prefix/bin/trune" /usr/local/bin/trune
touch "$prefix/share/applications/com.brambleoak.tessarune.desktop"
ln -s "$prefix/share/applications/com.brambleoak.tessarune.desktop" /usr/local/share/applications/
for service in com.brambleoak.tessarune.findersync com.brambleoak.tessarune.findersync.Badges; do
  touch "$prefix/share/dbus-1/services/$service.service"
  ln -s "$prefix/share/dbus-1/services/$service.service" /usr/local/share/dbus-1/services/
done
if [[ -n $nautilus_parent ]]; then
  mkdir -p "$ext"
  ln -s "$prefix/lib/nautilus/libtessarune-nautilus.so" "$ext/"
  touch "$ext/libothertool-nautilus.so"
fi
# Another tool's: a program (running as a user), a menu entry, a bus service.
cp /bin/sleep /usr/local/bin/othertool
printf '[Desktop Entry]\nName=Other\nExec=othertool\nType=Application\n' >/usr/local/share/applications/othertool.desktop
touch /usr/local/share/dbus-1/services/org.example.othertool.service

user_file "$user_a" "$home_a/.config/Tessarune/preferences.json" '{}'
user_file "$user_a" "$home_a/.config/autostart/com.brambleoak.tessarune.desktop"
user_file "$user_a" "$home_a/.config/autostart/.com.brambleoak.tessarune.made-this-folder"
user_file "$user_a" "$home_a/.local/share/Tessarune/inbox.json"
user_file "$user_a" "$home_a/.cache/Tessarune/icons"
user_file "$user_a" "$home_a/.cache/com.brambleoak.tessarune/qml"
user_file "$user_a" "$home_a/My Cache/Tessarune/badges"
user_file "$user_b" "$home_b/.cfg-custom/Tessarune/preferences.json" '{}'
user_file "$user_b" "$home_b/.cfg-custom/autostart/com.brambleoak.tessarune.desktop"
user_file "$user_b" "$home_b/.cfg-custom/autostart/othertool.desktop"
user_file "$user_b" "$home_b/.config/Tessarune/preferences.json" '{}'
# A folder of root's that user B's environment names as its data folder:
# the uninstall removes files as the user, so it stays.
mkdir -p "$work/roots-data/Tessarune"
touch "$work/roots-data/Tessarune/keep"

# User A's session bus (the tests' configuration: it starts nothing of the
# machine's), at the place of a systemd user session's. Its configuration is
# read as A, from a copy here: the checkout may lie where A cannot pass.
mkdir -p "/run/user/$uid_a"
chown "$user_a:" "/run/user/$uid_a"
chmod 0700 "/run/user/$uid_a"
install -m 0644 "$source_dir/tests/support/session-bus.conf" "$work/session-bus.conf"
exec_as "$user_a"
"${as_user[@]}" dbus-daemon --config-file="$work/session-bus.conf" \
  --address="unix:path=/run/user/$uid_a/bus" --nofork --nopidfile </dev/null >/dev/null 2>&1 &
started+=($!)

# The programs: A's application and file-manager host and another tool's
# program (the host with a cache folder whose name has a blank); B's application (its own XDG_CONFIG_HOME, and a data folder it
# may not write) and a host that ignores its end; root's helper.
started_exe() {  # started_exe <exe>: waits until the last one started has exec'd it
  local n
  for ((n = 0; n < 100; n++)); do
    [[ $(readlink "/proc/${started[-1]}/exe" 2>/dev/null) == "$1" ]] && return 0
    sleep 0.05
  done
  fail "$1 did not start"
}
start() {  # start <user> <exe> [VAR=value...]: runs the stand-in as the user; its pid in $last
  local user=$1 exe=$2
  shift 2
  if [[ $user == root ]]; then
    env -i "$@" "$exe" 600 </dev/null >/dev/null 2>&1 &
  else
    exec_as "$user"
    "${as_user[@]}" env -i HOME="$(getent passwd "$user" | cut -d: -f6)" "$@" "$exe" 600 </dev/null >/dev/null 2>&1 &
  fi
  started+=($!)
  started_exe "$exe"
  last=$!
}
start "$user_a" "$prefix/bin/Tessarune" XDG_RUNTIME_DIR="/run/user/$uid_a"
app_a=$last
start "$user_a" "$prefix/libexec/tessarune-findersync" XDG_CACHE_HOME="$home_a/My Cache"
host_a=$last
start "$user_a" /usr/local/bin/othertool
other_a=$last
start "$user_b" "$prefix/bin/Tessarune" XDG_CONFIG_HOME="$home_b/.cfg-custom" XDG_DATA_HOME="$work/roots-data"
app_b=$last
# SIG_IGN outlives exec: this host ignores SIGTERM.
exec_as "$user_b"
"${as_user[@]}" env -i bash -c "trap '' TERM; exec '$prefix/libexec/tessarune-findersync' 600" </dev/null >/dev/null 2>&1 &
started+=($!)
started_exe "$prefix/libexec/tessarune-findersync"
stubborn_b=$!
helper=
if [[ $helper_state != stopped && $helper_state != user_stopped ]]; then
  start root "$prefix/libexec/com.brambleoak.Tessarune.Helper"
  helper=$last
  echo "$helper" >/run/com.brambleoak.tessarune.helper.pid
  [[ $helper_state == *suspended ]] && kill -STOP "$helper"
fi
# A user tells a helper that runs by its socket: a running or suspended one
# listens there (the stand-in answers nothing: trune above stands in for the calls).
if [[ $helper_state == user || $helper_state == user_suspended ]]; then
  python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1); time.sleep(600)' \
    /run/com.brambleoak.tessarune.helper.sock </dev/null >/dev/null 2>&1 &
  started+=($!)
  for ((n = 0; n < 100; n++)); do [[ -S /run/com.brambleoak.tessarune.helper.sock ]] && break; sleep 0.05; done
fi
# The helper's side of a user's unmount: only a mount in the caller's own folder.
if [[ $helper_state == user ]]; then
  (
    while :; do
      for call in "$work"/requests/*.call; do
        [[ -f $call ]] || continue
        read -r caller path <"$call"
        status=1
        [[ $path == "/media/$(id -un "$caller")/"* ]] && "$prefix/bin/trune" unmount "$path" >/dev/null 2>&1 && status=0
        echo "$status" >"${call%.call}.status"
        rm -f "$call"
      done
      sleep 0.1
    done
  ) </dev/null >/dev/null 2>&1 &
  started+=($!)
fi
for ((n = 0; n < 100; n++)); do [[ -S /run/user/$uid_a/bus ]] && break; sleep 0.05; done
[[ -S /run/user/$uid_a/bus ]] || fail "user A's bus did not start"

# A volume with Tessarune's snapshots and another tool's, mounted in /media:
# root's, one in user A's folder (made as the helper makes it), and another
# tool's of the same form.
truncate -s 256M "$work/disk.img"
mkfs.btrfs -q "$work/disk.img" || fail "mkfs.btrfs"
loop=$(losetup --find --show "$work/disk.img") || fail "losetup"
mkdir "$work/top"
mount "$loop" "$work/top" || fail "mount"
btrfs -q subvolume create "$work/top/vol" >/dev/null
btrfs -q subvolume create "$work/top/vol/.tessarune-snapshots" >/dev/null
btrfs -q subvolume snapshot -r "$work/top/vol" "$work/top/vol/.tessarune-snapshots/snap-1" >/dev/null
btrfs -q subvolume snapshot -r "$work/top/vol" "$work/top/vol/.tessarune-snapshots/snap-2" >/dev/null
btrfs -q subvolume create "$work/top/othertool" >/dev/null
btrfs -q subvolume snapshot -r "$work/top/vol" "$work/top/othertool/snap-1" >/dev/null
snapshot_mount() {  # snapshot_mount <subvolume> <mount point>
  mkdir -p "$2" && mount -o ro,subvol="$1" "$loop" "$2" || fail "mount $1 at $2"
}
snapshot_mount /vol/.tessarune-snapshots/snap-1 "/media/vol@snap-1"
install -d -m 0750 "/media/$user_a"
setfacl -m "u:$uid_a:rx" "/media/$user_a"
snapshot_mount /vol/.tessarune-snapshots/snap-2 "/media/$user_a/vol@snap-2"
snapshot_mount /othertool/snap-1 "/media/othertool@snap-1"
# Snapshots of another tool that the helper mounted, as it names them
# ("<volume>-<uuid>@snap-<xid>", the subvolume's id in the xid's low 20
# bits): root's, one in user A's folder, and one the helper fails to unmount.
# Beside them a look-alike of the same form that the helper says is not its own.
helper_form() {  # helper_form <subvolume>: the "@snap-<xid>" name the helper gives it
  local id
  id=$(btrfs inspect-internal rootid "$work/top$1") || fail "rootid of $1"
  echo "@snap-$(( (7 << 20) | id ))"
}
uuid=0F0E0D0C-0B0A-4909-8807-060504030201
for n in 2 3 4 5; do
  btrfs -q subvolume snapshot -r "$work/top/vol" "$work/top/othertool/snap-$n" >/dev/null || fail "snapshot $n"
done
made_root="/media/vol-$uuid$(helper_form /othertool/snap-2)"
made_a="/media/$user_a/vol-$uuid$(helper_form /othertool/snap-3)"
made_busy="/media/vol-$uuid$(helper_form /othertool/snap-4)"
lookalike="/media/other-$uuid$(helper_form /othertool/snap-5)"
snapshot_mount /othertool/snap-2 "$made_root"
snapshot_mount /othertool/snap-3 "$made_a"
snapshot_mount /othertool/snap-4 "$made_busy"
snapshot_mount /othertool/snap-5 "$lookalike"
echo "$made_busy" >"$work/busy"
echo "$lookalike" >"$work/not-ours"
# A user's uninstall looks in that user's folder: a look-alike there too.
lookalike_a=
if [[ $helper_state == user* ]]; then
  btrfs -q subvolume snapshot -r "$work/top/vol" "$work/top/othertool/snap-6" >/dev/null || fail "snapshot 6"
  lookalike_a="/media/$user_a/other-$uuid$(helper_form /othertool/snap-6)"
  snapshot_mount /othertool/snap-6 "$lookalike_a"
  echo "$lookalike_a" >>"$work/not-ours"
fi
echo "$loop" >"$work/loop"
# A helper that runs unmounts this one; another program mounts there at once.
[[ $helper_state == running ]] && echo "$made_root" >"$work/replaced"
# The helper's record of the mounts it made (not of the look-alike nor of
# another tool's own), as the helper writes it.
record_entry() {  # record_entry <mount point>
  awk -v p="$1" '$5 == p {
    split($3, dev, ":")
    for (i = 7; $i != "-"; i++);
    n = split($(i + 3), opt, ",")
    for (k = 1; k <= n; k++) if (opt[k] ~ /^subvolid=/) id = substr(opt[k], 10)
    printf "{\"path\":\"%s\",\"mountID\":%s,\"major\":%s,\"minor\":%s,\"subvolumeID\":%s}", p, $1, dev[1], dev[2], id
  }' /proc/self/mountinfo
}
mkdir -p /run/com.brambleoak.tessarune
{
  printf '{"mounts":['
  first=1
  for m in "/media/vol@snap-1" "/media/$user_a/vol@snap-2" "$made_root" "$made_a" "$made_busy"; do
    [[ $first == 1 ]] || printf ','
    first=0
    record_entry "$m"
  done
  printf ']}\n'
} >/run/com.brambleoak.tessarune/snapshot-mounts.json
# A mount in use: the helper may fail to unmount it, the uninstall detaches it
# once the helper has stopped, as root's unmount detaches it.
(cd "$made_busy" && exec sleep 600) &
started+=($!)
# Another tool's folder in /media of the users' folders' form, not empty.
install -d -m 0750 /media/backup
touch /media/backup/kept

# The folder user A's file-manager host keeps its badge socket in.
install -d -m 0700 -o "$user_a" -g "$user_a" "/run/user/$uid_a/tessarune"

run_start=$SECONDS
if [[ $helper_state == cancelled ]]; then
  # Interrupted as Ctrl+C does it: SIGINT to the run's process group, while
  # the helper holds the first unmount. (env: a job started by a script
  # ignores SIGINT.)
  setsid env --default-signal=INT bash "$prefix/share/Tessarune/uninstall.sh" >"$work/out" 2>&1 &
  run=$!
  for ((n = 0; n < 600; n++)); do grep -q '^unmount' "$work/trune.log" 2>/dev/null && break; sleep 0.05; done
  sleep 1
  kill -INT -- -"$run"
  interrupted=$SECONDS
  for ((n = 0; n < 300; n++)); do kill -0 "$run" 2>/dev/null || break; sleep 0.1; done
  ended_after=$((SECONDS - interrupted))
  kill -KILL -- -"$run" 2>/dev/null
  wait "$run"
  rc=$?
  cat "$work/out"
  failures=0
  [[ $ended_after -le 3 ]] || { echo "FAIL the interrupted run went on for $ended_after s"; failures=1; }
  [[ $rc -ne 0 ]] || { echo "FAIL the interrupted run exited 0"; failures=1; }
  [[ -e $prefix/bin/trune ]] || { echo "FAIL the interrupted run removed the installation"; failures=1; }
  kill -0 "$helper" 2>/dev/null || { echo "FAIL the interrupted run stopped the helper"; failures=1; }
  grep -q 'stopping the helper' "$work/out" && { echo "FAIL the interrupted run went on to stop the helper"; failures=1; }
  [[ $failures == 0 ]] && echo "the interrupted run ended after $ended_after s, exit $rc"
  exit "$failures"
fi
if [[ $helper_state == user* ]]; then
  exec_as "$user_a"
  out=$("${as_user[@]}" env -i HOME="$home_a" PATH=/usr/sbin:/usr/bin:/sbin:/bin XDG_RUNTIME_DIR="/run/user/$uid_a" \
        bash "$prefix/share/Tessarune/uninstall.sh" 2>&1)
else
  # Bounded: a helper that answers nothing must not hold the test for
  # minutes when the uninstall waits out each call.
  out=$(timeout -k 5 200 bash "$prefix/share/Tessarune/uninstall.sh" 2>&1)
fi
rc=$?
took=$((SECONDS - run_start))
echo "$out"
echo "the uninstall took $took s"

failures=0
passes=0
check() {  # check <name> <command...>
  local name=$1
  shift
  if "$@"; then
    passes=$((passes + 1))
  else
    echo "FAIL $name"
    failures=$((failures + 1))
  fi
}
gone() { [[ ! -e $1 && ! -L $1 ]]; }
ended() { ! kill -0 "$1" 2>/dev/null || [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]; }
runs() { ! ended "$1"; }
no_own_mount() { ! awk '$4 ~ /\/\.tessarune-snapshots\// { found = 1 } END { exit !found }' /proc/self/mountinfo; }
named() { grep -q "$1" <<<"$out"; }
not_named() { ! named "$1"; }
listed() { grep -qxF "  $1" <<<"$out"; }   # a path under a heading
# The lines under heading $1, up to the next line that is not a listed path.
under() { awk -v h="$1" '$0 == h { on = 1; next } on && /^  / { print substr($0, 3); next } { on = 0 }' <<<"$out"; }
mounted() { mountpoint -q "$1"; }
asked() { grep -qF "unmount $1" "$work/trune.log" 2>/dev/null; }
not_asked() { ! asked "$1"; }

if [[ $helper_state == user* ]]; then
  check "user A's application ended" ended "$app_a"
  check "user A's file-manager host ended" ended "$host_a"
  check "user B's application still runs" runs "$app_b"
  check "another tool's program still runs" runs "$other_a"
  check "user A's badge folder removed" gone "/run/user/$uid_a/tessarune"
  for path in "$home_a/.config/Tessarune" "$home_a/.local/share/Tessarune" "$home_a/.cache/Tessarune"; do
    check "removed: $path" gone "$path"
  done
  check "kept: user B's preferences" test -e "$home_b/.config/Tessarune/preferences.json"
  own_a=("/media/$user_a/vol@snap-2" "$made_a")
  if [[ $helper_state == user ]]; then
    for m in "${own_a[@]}"; do
      check "user A's mount unmounted: $m" gone "$m"
      check "user A's mount listed as unmounted: $m" test "$(under unmounted: | grep -cxF "$m")" = 1
    done
    check "nothing named as left" test "$(under 'still mounted:' | wc -l)" = 0
    check "the user's uninstall succeeds" test "$rc" -eq 0
  else
    if [[ $helper_state == user_stopped ]]; then
      check "it says the helper is not running, and why" \
        named "^uninstall: the helper is not running (there is no helper socket /run/com.brambleoak.tessarune.helper.sock)"
    else
      check "it says the helper did not answer" named "^uninstall: the helper did not answer within 5 s: your snapshot mounts stay"
    fi
    check "a helper that does not run is not said to time out, nor the reverse" not_named "it may not run"
    for m in "${own_a[@]}"; do
      check "user A's mount stays with no helper: $m" mounted "$m"
      check "user A's mount named as left: $m" test "$(under 'still mounted:' | grep -cxF "$m")" = 1
    done
    check "nothing listed as unmounted" test "$(under unmounted: | wc -l)" = 0
    check "the user's uninstall says something is left" test "$rc" -eq 1
    check "no helper was asked" test "$(cat "$work/trune.log" 2>/dev/null | grep -c '^unmount')" = 0
  fi
  for m in "/media/vol@snap-1" "$made_root" "$made_busy" "$lookalike" "/media/othertool@snap-1" "$lookalike_a"; do
    check "someone else's mount stays: $m" mounted "$m"
    check "someone else's mount is not named: $m" not_named "$m"
    check "the helper was not asked about $m" not_asked "$m"
  done
  check "the helper was stopped by nobody" runs "${helper:-$$}"
  echo "$passes passed, $failures failed"
  [[ $failures -eq 0 ]]
  exit
fi

# Nothing of the product runs; the one that ignored its end is named.
check "user A's application ended (bus, no name on it)" ended "$app_a"
check "user A's file-manager host ended" ended "$host_a"
check "user B's application ended (no bus)" ended "$app_b"
[[ -n $helper ]] && check "the helper stopped" ended "$helper"
check "the host that ignores SIGTERM is named" named "^still running: $stubborn_b ($user_b)"
check "the uninstall says something is left" test "$rc" -eq 1
check "nothing else is named as running" test "$(grep -c '^still running:' <<<"$out")" -eq 1
kill -KILL "$stubborn_b" 2>/dev/null
# Nothing of the product is mounted or installed but the mount the helper
# failed to unmount, which is named.
check "no snapshot mount of Tessarune left" no_own_mount
if [[ $helper_state == running ]]; then
  check "another program's mount where the helper's was stays" mountpoint -q "$made_root"
  check "another program's mount where the helper's was is not named as left" \
    test "$(under 'still mounted:' | grep -cxF "$made_root")" = 0
  umount "$made_root" && rmdir "$made_root"
else
  check "root's mount of another tool's snapshot unmounted" gone "$made_root"
fi
check "user A's mount of another tool's snapshot unmounted" gone "$made_a"
check "the mount in use is detached" gone "$made_busy"
check "no snapshot mount named as left" test "$(grep -c '^still mounted' <<<"$out")" -eq 0
check "the record of the helper's mounts went with them" gone /run/com.brambleoak.tessarune/snapshot-mounts.json
if [[ $helper_state == stopped || $helper_state == suspended || $helper_state == hanging ]]; then
  check "no advice meant for a running helper" not_named "Check that the helper is running"
fi
if [[ $helper_state == hanging ]]; then
  # Unbounded, one call alone waited out two minutes.
  check "the uninstall took under 100 s (took $took s)" test "$took" -lt 100
  check "it says the helper did not answer an unmount" named "^uninstall: the helper did not answer an unmount within 10 s"
  check "the helper was asked once" test "$(grep -c '^unmount' "$work/trune.log")" = 1
fi
if [[ $helper_state == stopped || $helper_state == suspended ]]; then
  check "no helper was asked" test "$(cat "$work/trune.log" 2>/dev/null | grep -c '^unmount')" = 0
  check "no error meant for a running helper" not_named "connection to the helper"
fi
if [[ $helper_state == suspended ]]; then
  check "it says the helper did not answer" named "^uninstall: the helper did not answer within 5 s"
  check "the suspended helper ended at its SIGTERM" not_named "did not stop within"
elif [[ $helper_state == stopped ]]; then
  check "it says the helper does not run" named "^uninstall: the helper does not run"
fi
# What was unmounted is listed under its heading: user A's mount of another
# tool's snapshot and the one in use (detached) among it.
for m in "$made_a" "$made_busy" "/media/$user_a/vol@snap-2"; do
  check "listed as unmounted: $m" test "$(under unmounted: | grep -cxF "$m")" = 1
done
check "the look-alike is not listed as unmounted" test "$(under unmounted: | grep -cxF "$lookalike")" = 0
check "user A's badge folder removed" gone "/run/user/$uid_a/tessarune"
check "the look-alike is not named" not_named "$lookalike"
check "root's snapshot mount folder removed" gone "/media/vol@snap-1"
check "user A's mount folder removed" gone "/media/$user_a"
check "trune was never asked about another tool's mount" test "$(cat "$work/trune.log" 2>/dev/null | grep -c othertool)" = 0
check "trune was never asked about the look-alike" test "$(cat "$work/trune.log" 2>/dev/null | grep -cF "$lookalike")" = 0
for path in "$prefix" /usr/local/bin/trune /usr/local/share/applications/com.brambleoak.tessarune.desktop \
            /usr/local/share/dbus-1/services/com.brambleoak.tessarune.findersync.service \
            /usr/local/share/dbus-1/services/com.brambleoak.tessarune.findersync.Badges.service \
            /run/com.brambleoak.tessarune.helper.pid \
            "$home_a/.config/Tessarune" "$home_a/.config/autostart" "$home_a/.local/share/Tessarune" \
            "$home_a/.cache/Tessarune" "$home_a/.cache/com.brambleoak.tessarune" "$home_a/My Cache/Tessarune" \
            "$home_b/.cfg-custom/Tessarune" "$home_b/.cfg-custom/autostart/com.brambleoak.tessarune.desktop" \
            "$home_b/.config/Tessarune"; do
  check "removed: $path" gone "$path"
done
[[ -n $nautilus_parent ]] && check "removed: the extension link" gone "$ext/libtessarune-nautilus.so"
# Nothing that is not the product's is gone.
check "another tool's snapshot mount stays" mountpoint -q "/media/othertool@snap-1"
check "another tool's look-alike of the helper's form stays" mountpoint -q "$lookalike"
check "another tool's program still runs" runs "$other_a"
check "user A's session bus still runs" runs "${started[0]}"
for path in /usr/local/bin/othertool /usr/local/share/applications/othertool.desktop \
            /usr/local/share/dbus-1/services/org.example.othertool.service \
            "$home_b/.cfg-custom/autostart/othertool.desktop" "$work/roots-data/Tessarune/keep" \
            /media/backup/kept "$home_a" "$home_b"; do
  check "kept: $path" test -e "$path"
done
[[ -n $nautilus_parent ]] && check "kept: another extension" test -e "$ext/libothertool-nautilus.so"

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
