#!/usr/bin/env bash
# What the test suite may not leave changed on the machine that runs it.
#   machine-guard.sh record STATE   notes the machine as it is now
#   machine-guard.sh check STATE    names each difference since, exit 1 if any
#   machine-guard.sh run COMMAND... runs COMMAND as the suite (below), then
#                                   checks; exit 1 when anything is left,
#                                   else COMMAND's status
# "run" gives the suite a mount namespace and an empty /tmp of its own, and
# the run's folder in it (TESSARUNE_SUITE_DIR, TMPDIR): whatever other work
# makes in the machine's /tmp meanwhile is never seen, and a mount is the
# suite's only when the machine's own table (the namespace "run" started in)
# does not have it. The namespace follows the machine's unmounts (slave), so
# it never keeps another program's file system mounted. The suite has a
# network namespace of its own too, with its loopback only: an X server
# finds a free display by the lock files in /tmp, and the abstract socket of
# one in the suite's /tmp would clash with another on the machine.
# TESSARUNE_SUITE_DIR is the run's own folder (test.sh makes it and points
# TMPDIR at it): every temporary folder, loop image and installation of the
# suite lies below it, so a loop device or helper is the suite's when its
# backing file, executable or served root lies there. Whatever other work on
# the machine makes meanwhile lies elsewhere and is not counted.
# Under "run" a process is the suite's when its /tmp is the suite's own (a
# mount namespace a test makes inside the suite keeps it; the machine's
# processes, and those of another run, have another): one still running
# when the suite has ended (after up to GUARD_PROCESS_WAIT seconds, 10, for
# those on their way out), other than the guard's own, is named and ended.
# A test account is the suite's when its comment field is the run's folder
# (tests/support/TemporaryAccount writes it there); one left after the suite
# (a case killed before its cleanup) is named and removed, with each group
# it was the only member of. Other work's accounts are never counted.
# Under "run" the suite has a home and XDG folders of its own below the run's
# folder (HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME,
# XDG_STATE_HOME, XDG_RUNTIME_DIR): what Qt, GLib or GStreamer keep there (a
# file dialog's history, a plugin registry) is the run's. The runner's home
# (HOME, and the account's own where that differs) lies below an overlay in
# the suite's namespace: whatever the suite still writes there (a program
# that reads the home from the account) reaches its upper layer, never the
# home, and each entry it added, changed or removed is named and fails the
# run. Other work writes the home itself and is never counted. The folder
# the run was started in (the checkout, with its build folders and the
# suite's reports) and the build's cache (ccache's folder, which the fuzz
# build under the run uses) pass through to the home itself.
# GUARD_ROOT puts the watched system paths (and the account files) below
# another folder (its own tests), GUARD_HOME the home that is watched;
# GUARD_PARTS picks what is looked at (default: all of "paths tmp loops
# mounts helpers processes accounts home").
set -euo pipefail

root=${GUARD_ROOT:-}
suite_dir=${TESSARUNE_SUITE_DIR:-}
suite_dir=${suite_dir%/}
parts=" ${GUARD_PARTS:-paths tmp loops mounts helpers processes accounts home} "
watched=(/ /tmp /var/tmp /run /media /etc/fstab /var/lib)

wanted() { [[ $parts == *" $1 "* ]]; }

# Whether path $1 is the run's folder or lies below it.
in_suite_dir() {
  [[ -n $suite_dir && ( $1 == "$suite_dir" || $1 == "$suite_dir"/* ) ]]
}

describe_paths() {
  local p
  for p in "${watched[@]}"; do
    if [[ -e "$root$p" || -L "$root$p" ]]; then
      echo "path $p $(stat -c '%a %u:%g' "$root$p")"
    else
      echo "path $p missing"
    fi
  done
  if [[ -f "$root/etc/fstab" ]]; then
    echo "content /etc/fstab $(sha256sum <"$root/etc/fstab" | cut -d' ' -f1)"
  fi
}

# The entries of /tmp, and those left in the run's folder (quoted, so a name
# with a line end stays one line). The run's folder itself is test.sh's.
describe_tmp() {
  local entry
  shopt -s nullglob dotglob
  for entry in "$root/tmp"/*; do
    in_suite_dir "$entry" && continue
    printf 'tmp %q\n' "${entry#"$root"}"
  done
  if [[ -n $suite_dir && -d $suite_dir ]]; then
    for entry in "$suite_dir"/*; do printf 'tmp %q\n' "$entry"; done
  fi
  shopt -u nullglob dotglob
}

# Loop devices whose backing file lies in the run's folder.
describe_loops() {
  local name file
  while read -r name file; do
    in_suite_dir "$file" && echo "loop $name $file"
  done < <(losetup -n -l -O NAME,BACK-FILE 2>/dev/null || true)
  return 0
}

# Whether helper process $1 is the suite's: it runs an installation made
# below the run's folder, or serves a root there (TESSARUNE_ROOT). Neither is
# lost with the environment, the namespace or the user it was started in.
suites_helper() {
  local pid=$1 exe served
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  in_suite_dir "$exe" && return 0
  served=$(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | sed -n 's/^TESSARUNE_ROOT=//p' | head -n1)
  [[ -n $served ]] && in_suite_dir "$served"
}

describe_helpers() {
  local dir exe pid
  # find reads the links itself: a readlink per process costs seconds on a
  # busy machine.
  while read -r dir exe; do
    [[ "${exe##*/}" == com.brambleoak.Tessarune.Helper* ]] || continue
    pid=${dir#/proc/}
    [[ $pid =~ ^[0-9]+$ ]] || continue
    suites_helper "$pid" && echo "helper $pid $exe"
  done < <(find /proc -mindepth 2 -maxdepth 2 -name exe -lname '*com.brambleoak.Tessarune.Helper*' \
             -printf '%h %l\n' 2>/dev/null)
  return 0
}

# The pids of the suite's processes that still run (zombies have ended),
# other than this guard and what it runs: those whose /tmp is the device of
# the suite's. Only under "run", where the suite has a /tmp of its own.
suite_pids() {
  [[ -n ${suite_tmp_device:-} ]] || return 0
  local device path pid line up
  while read -r device path; do
    [[ $device == "$suite_tmp_device" ]] || continue
    pid=${path#/proc/}
    pid=${pid%%/*}
    [[ $pid =~ ^[0-9]+$ ]] || continue
    read -r line 2>/dev/null <"/proc/$pid/stat" || continue
    line=${line##*) }
    [[ ${line%% *} == Z ]] && continue
    # The guard's own subshells and commands descend from it. The name in
    # the stat line may hold anything; the state and parent follow its ")".
    up=$pid
    while [[ $up -gt 1 && $up -ne $$ ]]; do
      read -r line 2>/dev/null <"/proc/$up/stat" || break
      line=${line##*) }
      line=${line#* }
      up=${line%% *}
    done
    [[ $up -eq $$ ]] || echo "$pid"
  done < <(stat -L -c '%d %n' /proc/[0-9]*/root/tmp 2>/dev/null)
  return 0
}

# The accounts whose comment field is the run's folder.
describe_accounts() {
  [[ -n $suite_dir && -r "$root/etc/passwd" ]] || return 0
  local name rest comment
  while IFS=: read -r name _ _ _ comment rest; do
    [[ $comment == "$suite_dir" ]] && echo "account $name"
  done <"$root/etc/passwd"
  return 0
}

# Removes the suite's accounts that are left, and each group whose only
# member was one of them (its own user group goes with it).
remove_accounts() {
  local kind name group members
  while read -r kind name; do
    local only=()
    while IFS=: read -r group _ _ members; do
      [[ $members == "$name" ]] && only+=("$group")
    done <"$root/etc/group"
    userdel "$name" 2>/dev/null || true
    for group in "${only[@]}"; do groupdel "$group" 2>/dev/null || true; done
  done < <(describe_accounts)
  return 0
}

describe_processes() {
  local pid command
  for pid in $(suite_pids); do
    command=$(tr '\0\n' '  ' 2>/dev/null <"/proc/$pid/cmdline") || continue
    echo "process $pid ${command% }"
  done
  return 0
}

# Every mount point. Under "run" only the suite's: one below /tmp when it
# lies on the suite's own /tmp (the machine's mounts below its /tmp reach the
# namespace too, hidden below the suite's), one elsewhere when the machine's
# table outside the namespace does not have it. The suite's table is read
# before and after the machine's, and a mount counts only when both have it:
# one the machine makes or ends meanwhile is missing from one of the three.
describe_mounts() {
  if [[ -n ${origin_pid:-} ]]; then
    awk -v own_tmp="$suite_tmp_id" '
      FNR == 1 { file++ }
      file == 1 { before[$1] = 1; next }
      file == 2 { theirs[$5] = 1; next }
      { parent[$1] = $2; point[$1] = $5; now[$1] = 1 }
      END {
        for (id in now) {
          if (!(id in before)) continue
          if (point[id] == "/tmp" || index(point[id], "/tmp/") == 1) {
            for (up = id; up != own_tmp && (up in parent) && parent[up] != up; up = parent[up]);
            if (up != own_tmp) continue
          } else if (point[id] in theirs) continue
          print "mount " point[id]
        }
      }' /proc/self/mountinfo "/proc/$origin_pid/mountinfo" /proc/self/mountinfo
  else
    awk '{print "mount " $5}' /proc/self/mountinfo
  fi
}

describe() {
  if wanted paths; then describe_paths; fi
  if wanted tmp; then describe_tmp; fi
  if wanted loops; then describe_loops; fi
  if wanted mounts; then describe_mounts; fi
  if wanted helpers; then describe_helpers; fi
  if wanted processes; then describe_processes; fi
  if wanted accounts; then describe_accounts; fi
  return 0
}

# Names each difference between the state $1 (text) and now; exit 1 if any.
check_against() {
  local recorded=$1 now status=0 kind path before after line
  # Held in memory: a file for it would itself be a new entry in /tmp.
  now=$(describe | sort)
    # A watched path whose mode, owner or content differs, by name.
    while read -r kind path before; do
      after=$(awk -v k="$kind" -v p="$path" '$1 == k && $2 == p { $1 = ""; $2 = ""; sub(/^  /, ""); print }' <<<"$now")
      if [[ "$after" != "$before" ]]; then
        echo "machine guard: $path changed ($kind: was $before, now ${after:-gone})" >&2
        status=1
      fi
    done < <(grep -E '^(path|content) ' <<<"$recorded")
    # What the suite left behind: present now and not before.
    while read -r line; do
      echo "machine guard: left behind: $line" >&2
      status=1
    done < <(comm -13 <(grep -E '^(tmp|loop|mount|helper|process|account) ' <<<"$recorded" | sort) \
                      <(grep -E '^(tmp|loop|mount|helper|process|account) ' <<<"$now" | sort))
  return "$status"
}

# The runner's homes, one a line: GUARD_HOME, else HOME and the account's
# home where it differs; each only where it is a folder other than /.
runner_homes() {
  local h
  {
    if [[ -n ${GUARD_HOME:-} ]]; then
      echo "$GUARD_HOME"
    else
      [[ -n ${HOME:-} ]] && echo "$HOME"
      getent passwd "$(id -u)" | cut -d: -f6
    fi
  } | while read -r h; do
    h=$(realpath -e "$h" 2>/dev/null) || continue
    [[ -d $h && $h != / ]] && echo "$h"
  done | sort -u
}

# Puts each of the runner's homes below an overlay whose upper layer lies in
# a folder of the guard's in the suite's /tmp; "<home> <folder>" a line in
# watched_homes. The folders given ($@) that lie below a home are bound
# through it.
watched_homes=()
watch_homes() {
  local h stage through
  while read -r h; do
    stage=$(mktemp -d /tmp/.machine-guard-home.XXXXXX)
    mkdir "$stage/lower" "$stage/upper" "$stage/work"
    # The overlay's top takes the upper layer's owner and mode: the home's
    # own, or a 0700 home would show 0755 to the suite's other accounts.
    chown --reference="$h" "$stage/upper" && chmod --reference="$h" "$stage/upper" ||
      { echo "machine guard: cannot give the overlay over $h its owner and mode" >&2; return 2; }
    # The home as it is stays readable at lower: what a name there was before.
    mount --rbind "$h" "$stage/lower" &&
      mount -t overlay overlay -o "lowerdir=$stage/lower,upperdir=$stage/upper,workdir=$stage/work" "$h" ||
      { echo "machine guard: no overlay over the home $h" >&2; return 2; }
    for through in "$@"; do
      through=$(realpath -e "$through" 2>/dev/null) || continue
      [[ $through == "$h"/* ]] || continue
      mount --bind "$stage/lower${through#"$h"}" "$through" ||
        { echo "machine guard: $through does not pass through the overlay over $h" >&2; return 2; }
    done
    watched_homes+=("$h $stage")
  done < <(runner_homes)
  return 0
}

# Names each entry of a watched home that the suite added, changed or
# removed: the upper layer holds a copy of each (a removal as a character
# device 0:0), and a folder only copied up for what lies in it is left out
# when its mode and owner are as they were.
home_changes() {
  local entry h stage path kind before status=0
  for entry in "${watched_homes[@]}"; do
    h=${entry%% *} stage=${entry#* }
    while IFS= read -r -d '' path; do
      path=${path#./}
      before=$stage/lower/$path
      if [[ -c $stage/upper/$path && $(stat -c '%t:%T' "$stage/upper/$path") == 0:0 ]]; then
        kind=removed
      elif [[ ! -e $before && ! -L $before ]]; then
        kind=added
      elif [[ -d $stage/upper/$path && ! -L $stage/upper/$path && -d $before ]]; then
        [[ $(stat -c '%a %u:%g' "$stage/upper/$path") == "$(stat -c '%a %u:%g' "$before")" ]] && continue
        kind=changed
      else
        kind=changed
      fi
      printf "machine guard: the suite %s in the runner's home: %q\n" "$kind" "$h/$path" >&2
      status=1
    done < <(cd "$stage/upper" && find . -mindepth 1 -print0)
  done
  return "$status"
}

# Inside the suite's namespace: its own /tmp, the run's folder, the command.
run_isolated() {
  origin_pid=$1
  shift
  mount -t tmpfs -o mode=1777 tmpfs /tmp || { echo "machine guard: no /tmp of the suite's own" >&2; return 2; }
  # The last mount at /tmp is the suite's.
  suite_tmp_id=$(awk '$5 == "/tmp" { id = $1 } END { print id }' /proc/self/mountinfo)
  suite_tmp_device=$(stat -c %d /tmp)
  ip link set lo up || { echo "machine guard: no loopback in the suite's network namespace" >&2; return 2; }
  suite_dir=$(mktemp -d /tmp/tr-suite.XXXXXX)
  # Test accounts reach it as they reach /tmp. The name is short: the
  # helper sockets of the tests lie below it.
  chmod 1777 "$suite_dir"
  export TESSARUNE_SUITE_DIR=$suite_dir TMPDIR=$suite_dir
  # Made before the guard looks, as a desktop has them: Qt's runtime folder
  # for root's programs, which goes with the run's folder, and the X
  # servers' socket folder, which the first Xvfb of a machine makes and leaves.
  mkdir -m 0700 "$suite_dir/runtime-$(id -un)"
  mkdir -m 1777 /tmp/.X11-unix
  # Root's programs keep their runtime files there, not in TMPDIR: with no
  # runtime folder the sound client makes pulse-* in TMPDIR and a link in
  # root's home.
  export XDG_RUNTIME_DIR=$suite_dir/runtime-$(id -un)
  if wanted home; then
    # The build's cache keeps its place when the home moves.
    if [[ -z ${CCACHE_DIR:-} ]] && command -v ccache >/dev/null; then
      CCACHE_DIR=$(ccache --get-config cache_dir 2>/dev/null) && export CCACHE_DIR
    fi
    watch_homes "$PWD" ${CCACHE_DIR:+"$CCACHE_DIR"} || return 2
    local home=$suite_dir/home-$(id -un)
    mkdir -m 0700 "$home"
    export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
           XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state
  fi
  local recorded status=0
  recorded=$(describe | sort)
  "$@" || status=$?
  # A process the suite ended just now may still be on its way out.
  if wanted processes; then
    local until=$((SECONDS + ${GUARD_PROCESS_WAIT:-10}))
    while [[ -n $(suite_pids) && $SECONDS -lt $until ]]; do sleep 0.2; done
  fi
  check_against "$recorded" || status=1
  if wanted home; then home_changes || status=1; fi
  # Named above; ended, so nothing of the suite runs on after it.
  if wanted processes; then
    local left
    left=$(suite_pids)
    [[ -z $left ]] || kill -KILL $left 2>/dev/null || true
  fi
  if wanted accounts && [[ -z $root ]]; then remove_accounts; fi
  # Removed only when nothing is mounted below it: a left mount's files
  # are not the suite's to delete.
  if findmnt -rn -o TARGET | grep -qE "^$suite_dir(/|\$)"; then
    echo "machine guard: kept $suite_dir: a mount is left below it" >&2
  else
    rm -rf --one-file-system "$suite_dir"
  fi
  return "$status"
}

case "${1:-}" in
  record)
    describe | sort >"$2"
    ;;
  check)
    check_against "$(cat "$2")"
    ;;
  run)
    shift
    [[ $# -gt 0 ]] || { echo "usage: machine-guard.sh run COMMAND..." >&2; exit 64; }
    # Slave: the machine's unmounts reach the namespace, its mounts never
    # leave it. A network of its own: its X servers' abstract sockets.
    unshare --mount --net --propagation slave bash "$0" run-isolated "$$" "$@"
    ;;
  run-isolated)
    shift
    run_isolated "$@"
    ;;
  *)
    echo "usage: machine-guard.sh record|check STATE | run COMMAND..." >&2
    exit 64
    ;;
esac
