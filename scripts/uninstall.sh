#!/usr/bin/env bash
# Removes an installation of Tessarune from this machine, as root:
#   bash /opt/Tessarune/share/Tessarune/uninstall.sh   (or scripts/uninstall.sh)
# Run by a user, it removes only that user's programs and files.
# Every user's programs of the installation are ended (over the user's
# session bus where one answers, else by pid), their preferences, login item
# and data removed as that user, the snapshot mounts Tessarune made unmounted,
# the helper stopped and what set-up installed, linked or made removed. It
# says what it does as it goes, and ends by naming every process still
# running from the installation, the snapshot mounts it unmounted under one
# heading and those left under another, and exits 1 when any is left.
# Run by a user, it also unmounts that user's own snapshot mounts through
# the helper where it answers, and names those left.
# PREFIX names the installation (default: the one it is installed in, else
# /opt/Tessarune). Another tool's snapshot mounts, programs and files stay.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
default_prefix=/opt/Tessarune
[[ $here == */share/Tessarune ]] && default_prefix=${here%/share/Tessarune}
prefix=${PREFIX:-$default_prefix}
prefix=${prefix%/}
run_dir=/run/com.brambleoak.tessarune
# How long each program may take to end: the application first lets its
# running work finish.
wait_seconds=10
# How long the helper has to answer one short call: one that does not answer
# then (stopped by a signal, hung) is treated as stopped, since each call
# would wait out a time-out of minutes.
probe_seconds=5
# How long one unmount by the helper may take once the probe answered: one
# that does not end then means the helper stopped answering (hung on that
# mount); it is asked nothing more, as each call would wait out minutes.
call_seconds=10
helper_socket=/run/com.brambleoak.tessarune.helper.sock
own_namespace=$(readlink /proc/self/ns/mnt)

# Reads process $1's stat into proc_state and proc_start (its start time:
# with its pid it names the process, also after the pid was handed to
# another). Builtins only: the waits below poll it on busy machines.
read_stat() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  # The name (field 2) may hold blanks: the fields after its last ")".
  local -a fields=(${stat##*) })
  proc_state=${fields[0]} proc_start=${fields[19]}
}

# Process $1 runs, and is not a zombie that nobody has reaped yet; with $2,
# it is the one that started then.
alive() {
  read_stat "$1" && [[ $proc_state != Z && ( -z ${2:-} || $proc_start == "$2" ) ]]
}

# "<pid> <uid> <start>" of each process of this machine (this mount
# namespace: a container's installation is its own) that runs a program of
# the installation, also one deleted since, or that loaded the file-manager
# extension. With "sessions" the helper and diskutil are left out: the steps
# that stop the helper end them.
product_processes() {
  local pid
  product_candidates "${1:-}" | sort -un | while read -r pid; do
    [[ $(readlink "/proc/$pid/ns/mnt" 2>/dev/null) == "$own_namespace" ]] || continue
    alive "$pid" || continue
    echo "$pid $(stat -c %u "/proc/$pid" 2>/dev/null) $proc_start"
  done
}
product_candidates() {
  local dir pid exe
  # find reads the links itself, and grep all maps at once: a command per
  # process costs seconds on a busy machine.
  while read -r dir exe; do
    pid=${dir#/proc/}
    [[ $pid =~ ^[0-9]+$ ]] || continue
    case $exe in
      "$prefix"/libexec/com.brambleoak.Tessarune.Helper*|"$prefix"/libexec/diskutil*)
        [[ $1 == sessions ]] && continue ;;
      "$prefix"/*) ;;
      *) continue ;;
    esac
    echo "$pid"
  done < <(find /proc -mindepth 2 -maxdepth 2 -name exe -printf '%h %l\n' 2>/dev/null)
  grep -ls '/libtessarune-nautilus\.so' /proc/[0-9]*/maps 2>/dev/null | cut -d/ -f3
}

# The value of $2 in the environment of process $1.
environment_value() {
  tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | sed -n "s/^$2=//p" | head -n1
}

# Quits the user's programs by their own quit over the user's session bus
# (the application lets its running work finish; Nautilus keeps the
# extension loaded until it ends). Runs as that user, with the bus named in
# DBUS_SESSION_BUS_ADDRESS. Each quit goes only to a program that runs
# (asking Nautilus to quit where none runs would start it).
quit_over_bus() {
  local bus=(--session --timeout 5 --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus)
  owned() { gdbus call "${bus[@]}" --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true; }
  # The bus answers at all: else the programs are ended by pid.
  gdbus call "${bus[@]}" --method org.freedesktop.DBus.GetId >/dev/null 2>&1 || return 0
  # a bus that does not watch its folders forgets the removed activation files now
  gdbus call "${bus[@]}" --method org.freedesktop.DBus.ReloadConfig >/dev/null 2>&1
  owned com.brambleoak.tessarune && gdbus call --session --timeout 10 --dest com.brambleoak.tessarune \
    --object-path /com/brambleoak/tessarune \
    --method org.freedesktop.Application.ActivateAction quit '[]' '{}' >/dev/null
  owned org.gnome.Nautilus && nautilus -q
  owned com.brambleoak.tessarune.findersync && gdbus call --session --timeout 10 \
    --dest com.brambleoak.tessarune.findersync --object-path /com/brambleoak/tessarune/findersync \
    --method com.brambleoak.tessarune.FinderSync.Quit >/dev/null
  local name n
  for name in com.brambleoak.tessarune org.gnome.Nautilus com.brambleoak.tessarune.findersync; do
    for ((n = 0; n < $1; n++)); do owned "$name" || break; sleep 1; done
  done
  return 0
}

# Removes the user's login item, preferences and data below the folders
# given as "config<tab>data<tab>cache" lines on standard input. Runs as that user:
# the folders come from the user's own environment.
remove_user_files() {
  local config data cache
  while IFS=$'\t' read -r config data cache; do
    rm -f "$config/autostart/com.brambleoak.tessarune.desktop"
    # the autostart folder too when the application made it and nothing else is in it
    if [ -f "$config/autostart/.com.brambleoak.tessarune.made-this-folder" ]; then
      rm -f "$config/autostart/.com.brambleoak.tessarune.made-this-folder"
      rmdir "$config/autostart" 2>/dev/null
    fi
    rm -rf "$config/Tessarune" "$data/Tessarune" "$cache/Tessarune" "$cache/com.brambleoak.tessarune"
  done
  return 0
}

# The folder the file-manager host keeps its badge socket in, below each
# runtime folder given a line on standard input: the sockets a host that
# was killed left, then the folder once empty. Runs as that user.
remove_runtime_folders() {
  local dir
  while IFS= read -r dir; do
    [[ -d $dir/tessarune && ! -L $dir/tessarune ]] || continue
    find "$dir/tessarune" -mindepth 1 -maxdepth 1 -type s -name 'findersync-badges*' -delete 2>/dev/null
    rmdir "$dir/tessarune" 2>/dev/null
  done
  return 0
}

# One user: the programs quit over the bus where one answers, those still
# running ended by pid, then the user's files removed as that user, in the
# default folders and in every folder a program of the user ran with.
end_user_session() {
  local uid=$1 user home bus=/run/user/$1/bus pid start left entry runtime
  local -a pids=() folders=() runtimes=("/run/user/$1")
  user=$(getent passwd "$uid" | cut -d: -f1)
  home=$(getent passwd "$uid" | cut -d: -f6)
  while read -r pid puid start; do
    [[ $puid == "$uid" ]] && pids+=("$pid:$start")
  done <<<"$processes"
  # The XDG folders as the user's programs ran with them, read before they end.
  folders+=("$home/.config"$'\t'"$home/.local/share"$'\t'"$home/.cache")
  for entry in "${pids[@]}"; do
    folders+=("$(folders_of "${entry%%:*}" "$home")")
    runtime=$(environment_value "${entry%%:*}" XDG_RUNTIME_DIR)
    [[ $runtime == /* && $runtime != *$'\n'* ]] && runtimes+=("$runtime")
  done
  # run as a user, the user's own session bus, where it lies elsewhere
  local address="unix:path=$bus"
  if [[ $EUID != 0 && -n ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
    address=$DBUS_SESSION_BUS_ADDRESS bus=${DBUS_SESSION_BUS_ADDRESS#unix:path=}
    bus=${bus%%,*}
  fi
  if [[ -n $user && -S $bus ]]; then
    local -a xdg=()
    local k v
    # the folders the user's session manager names, where one runs
    while IFS='=' read -r k v; do
      case $k in XDG_CONFIG_HOME|XDG_DATA_HOME|XDG_CACHE_HOME) [[ $v == /* ]] && xdg+=("$k=$v") ;; esac
    done < <(as_user "$user" env DBUS_SESSION_BUS_ADDRESS="$address" XDG_RUNTIME_DIR="/run/user/$uid" \
               systemctl --user show-environment 2>/dev/null)
    if [[ ${#xdg[@]} -gt 0 ]]; then
      folders+=("$(env -i HOME="$home" "${xdg[@]}" bash -c \
        'printf "%s\t%s\t%s\n" "${XDG_CONFIG_HOME:-$HOME/.config}" "${XDG_DATA_HOME:-$HOME/.local/share}" "${XDG_CACHE_HOME:-$HOME/.cache}"')")
    fi
    as_user "$user" env DBUS_SESSION_BUS_ADDRESS="$address" XDG_RUNTIME_DIR="/run/user/$uid" \
      bash -c "$(declare -f quit_over_bus); quit_over_bus $wait_seconds"
  fi
  # Whatever still runs (no bus, or one that did not answer) is ended by pid.
  for entry in "${pids[@]}"; do
    alive "${entry%%:*}" "${entry#*:}" && kill -TERM "${entry%%:*}" 2>/dev/null
  done
  local deadline=$((SECONDS + wait_seconds))
  while ((SECONDS < deadline)); do
    left=0
    for entry in "${pids[@]}"; do
      alive "${entry%%:*}" "${entry#*:}" && left=1 && break
    done
    [[ $left == 0 ]] && break
    sleep 0.1
  done
  if [[ -n $user && -d $home ]]; then
    printf '%s\n' "${folders[@]}" | sort -u |
      as_user "$user" bash -c "$(declare -f remove_user_files); remove_user_files"
    printf '%s\n' "${runtimes[@]}" | sort -u |
      as_user "$user" bash -c "$(declare -f remove_runtime_folders); remove_runtime_folders"
  fi
}

# Runs a command as user $1: root through runuser, a user as itself.
as_user() {
  local user=$1
  shift
  if [[ $EUID == 0 ]]; then runuser -u "$user" -- "$@"; else "$@"; fi
}

# "config<tab>data<tab>cache" as process $1 (of a user whose home is $2) had them;
# a relative value counts as unset, as the XDG rules say.
folders_of() {
  local pid=$1 home=$2 config data cache
  config=$(environment_value "$pid" XDG_CONFIG_HOME)
  data=$(environment_value "$pid" XDG_DATA_HOME)
  cache=$(environment_value "$pid" XDG_CACHE_HOME)
  [[ $config == /* ]] || config=$home/.config
  [[ $data == /* ]] || data=$home/.local/share
  [[ $cache == /* ]] || cache=$home/.cache
  # a folder name with a tab or line end would split the line: the defaults then
  [[ "$config$data$cache" == *[$'\t\n']* ]] && config=$home/.config data=$home/.local/share cache=$home/.cache
  printf '%s\t%s\t%s\n' "$config" "$data" "$cache"
}

# Mounts of Tessarune's own snapshots: the subvolume mounted (the root field
# of mountinfo) lies in a volume's .tessarune-snapshots; each as
# "<mount point>" with mountinfo's escapes decoded. $1 limits the mount
# points (an extended regular expression).
own_snapshot_mounts() {
  local root target
  while read -r root target; do
    [[ $root == */.tessarune-snapshots/* ]] || continue
    target=$(printf '%b' "$target")
    [[ $target =~ $1 ]] && printf '%s\n' "$target"
  done < <(awk '{ for (i = 7; i <= NF && $i != "-"; i++); if ($(i + 1) == "btrfs") print $4, $5 }' /proc/self/mountinfo)
}

# The snapshot mounts Tessarune made in /media, root's and each user's in
# /media/<user>/, one a line: those of its own snapshots, and those the
# helper's record names, its mounts of other tools' snapshots among them.
# The record outlives the helper, so this holds whether it runs or not;
# another tool's snapshot mount, also one under a name of the same form, is
# in no record and stays.
tessarune_mounts() {
  local m
  own_snapshot_mounts '^/media/.*@snap-'
  "$prefix/libexec/tessarune-service" mounts 2>/dev/null | while IFS= read -r m; do
    [[ $m == /media/* ]] && printf '%b\n' "$m"
  done
  return 0
}

# The mounts the helper's record names; nothing when it cannot be read.
tessarune_mounts_recorded() {
  "$prefix/libexec/tessarune-service" mounts 2>/dev/null
}

# The sentence of a record that is there but cannot be read (nothing tells
# the helper's mounts of other tools' snapshots from other programs' then).
record_unreadable() {
  [[ -x $prefix/libexec/tessarune-service ]] || return 0
  "$prefix/libexec/tessarune-service" mounts 2>&1 >/dev/null
}

# Every mount point of this namespace, mountinfo's escapes decoded.
mount_points() {
  local m
  awk '{ print $5 }' /proc/self/mountinfo | while read -r m; do printf '%b\n' "$m"; done
}

# trune bounded to $1 seconds. In the script's own process group
# (--foreground): an interrupt ends the call and the script with it, where
# in a group of its own the call would hold the script until the bound and
# the script would then go on.
bounded_trune() {
  local seconds=$1
  shift
  timeout --foreground -k 2 "$seconds" "$prefix/bin/trune" "$@"
}

# Whether the helper answers a short call now (or is started by its socket
# for it): 2 when it does not run, with what was found in helper_found; 1
# when it does not answer within probe_seconds. One that does not answer is
# treated as stopped: the mounts it leaves are unmounted here.
helper_answers() {
  helper_found=
  if [[ -d /run/systemd/system ]]; then
    # is-active with two units succeeds when either is: the socket stays
    # active while the helper itself fails again and again.
    systemctl is-active --quiet com.brambleoak.Tessarune.Helper.socket &&
      [[ $(systemctl is-active com.brambleoak.Tessarune.Helper.service) =~ ^(active|inactive)$ ]] ||
      { helper_found="its systemd units are not active"; return 2; }
  elif [[ $EUID == 0 ]]; then
    [[ -f $prefix/share/Tessarune/helper.sh ]] &&
      PREFIX="$prefix" bash "$prefix/share/Tessarune/helper.sh" status >/dev/null 2>&1 ||
      { helper_found="helper.sh status finds none"; return 2; }
  elif [[ ! -S $helper_socket ]]; then
    # A user cannot read root's processes, but can see its socket.
    helper_found="there is no helper socket $helper_socket"
    return 2
  elif ! awk -v p="$helper_socket" '$8 == p && $4 == "00010000" { found = 1 } END { exit !found }' /proc/net/unix; then
    # /proc/net/unix: flag 00010000 marks a listening socket; a socket file
    # with no listener refuses every call.
    helper_found="nothing listens on $helper_socket"
    return 2
  fi
  # trune version asks the helper for its version within 5 s.
  bounded_trune $((probe_seconds + 2)) version 2>/dev/null | grep -q '^Helper v'
}

# Asks the helper to unmount $1: 0 when it did, 1 when it failed, 2 when it
# did not answer within call_seconds.
helper_unmount() {
  bounded_trune "$call_seconds" unmount "$1" >/dev/null 2>&1
  case $? in
    0) return 0 ;;
    124|137) return 2 ;;
    *) return 1 ;;
  esac
}

# Prints what was unmounted and what is left, each under its own heading,
# from the arrays "unmounted" and "left_mounts"; 1 when any is left.
report_mounts() {
  local m
  if [[ ${#unmounted[@]} -gt 0 ]]; then
    echo "unmounted:"
    printf '%s\n' "${unmounted[@]}" | sort -u | sed 's/^/  /'
  fi
  [[ ${#left_mounts[@]} -gt 0 ]] || return 0
  echo "still mounted:"
  for m in "${left_mounts[@]}"; do echo "  $m"; done
  return 1
}

say() { echo "uninstall: $*"; }

main() {
  # The installation it removes may be the working folder.
  cd /
  # A user who is no administrator removes what is theirs alone.
  local m
  local -a unmounted=() left_mounts=()
  if [[ $EUID != 0 ]]; then
    say "ending your programs of Tessarune and removing your files"
    processes=$(product_processes sessions)
    end_user_session "$EUID"
    # The user's own snapshot mounts: in the user's folder in /media, under
    # the account name or, where that could not be the helper's, the uid.
    local me mine status=0
    me=$(id -un)
    mine() { tessarune_mounts | sort -u | while IFS= read -r m; do
               [[ $m == "/media/$me/"* || $m == "/media/$EUID/"* ]] && printf '%s\n' "$m"
             done; }
    local -a own=()
    mapfile -t own < <(mine)
    if [[ ${#own[@]} -gt 0 ]]; then
      local answers=0 call
      helper_answers || answers=$?
      if [[ $answers == 0 ]]; then
        say "asking the helper to unmount your snapshot mounts"
        for m in "${own[@]}"; do
          call=0
          helper_unmount "$m" || call=$?
          [[ $call == 0 ]] && unmounted+=("$m")
          if [[ $call == 2 ]]; then
            say "the helper did not answer an unmount within $call_seconds s: it is asked nothing more, your snapshot mounts stay"
            break
          fi
        done
      elif [[ $answers == 2 ]]; then
        say "the helper is not running ($helper_found): your snapshot mounts stay"
      else
        say "the helper did not answer within $probe_seconds s: your snapshot mounts stay"
      fi
      mapfile -t left_mounts < <(mine)
    fi
    report_mounts || status=1
    local record_error
    record_error=$(record_unreadable)
    if [[ -n $record_error ]]; then
      say "$record_error"
      status=1
    fi
    if [[ $status == 0 ]]; then
      say "your programs and files of Tessarune are removed; the rest needs root"
    else
      say "your programs and files of Tessarune are removed; root's uninstall unmounts what is still mounted"
    fi
    return "$status"
  fi

  # What starts the file-manager host: the extension link (Nautilus would ask
  # the host again) and the host's two bus activation files (a call would
  # start it again, also the quit below).
  local ext
  ext=$(pkg-config --variable=extensiondir libnautilus-extension-4 2>/dev/null)
  [[ -n $ext ]] && rm -f "$ext/libtessarune-nautilus.so"
  rm -f /usr/local/share/dbus-1/services/com.brambleoak.tessarune.findersync.service \
        /usr/local/share/dbus-1/services/com.brambleoak.tessarune.findersync.Badges.service

  # Every user who runs a program of the installation, or has a session bus.
  processes=$(product_processes sessions)
  local uid b
  local -a uids=()
  while read -r _ uid _; do [[ -n $uid ]] && uids+=("$uid"); done <<<"$processes"
  for b in /run/user/*/bus; do
    [[ -S $b ]] || continue
    uid=${b%/bus}
    uids+=("${uid##*/}")
  done
  say "ending every user's programs of Tessarune and removing their files"
  for uid in $(printf '%s\n' "${uids[@]}" | sort -un); do
    end_user_session "$uid"
  done

  # While the helper runs it unmounts each snapshot mount Tessarune made
  # (root's trune unmount ends other users' pins and detaches a mount in
  # use); once it has stopped, whatever it left is unmounted here, a busy
  # one detached alike: a helper that seems to run may fail every call.
  local -a made=()
  mapfile -t made < <(tessarune_mounts | sort -u)
  if [[ ${#made[@]} -gt 0 ]]; then
    local answers=0 call
    helper_answers || answers=$?
    if [[ $answers == 0 ]]; then
      say "asking the helper to unmount Tessarune's snapshot mounts"
      # One it could not unmount (in use) is unmounted below once it has stopped.
      for m in "${made[@]}"; do
        call=0
        helper_unmount "$m" || call=$?
        [[ $call == 0 ]] && unmounted+=("$m")
        if [[ $call == 2 ]]; then
          say "the helper did not answer an unmount within $call_seconds s: it is asked nothing more; it is stopped, then its snapshot mounts are unmounted here"
          break
        fi
        case "${m%/*}" in /media/?*) rmdir --ignore-fail-on-non-empty "${m%/*}" ;; esac   # a user's folder
      done
    elif [[ $answers == 2 ]]; then
      say "the helper does not run ($helper_found): its snapshot mounts are unmounted here"
    else
      say "the helper did not answer within $probe_seconds s: it is stopped, then its snapshot mounts are unmounted here"
    fi
  fi

  say "stopping the helper"

  if [[ -d /run/systemd/system ]]; then
    systemctl disable --now com.brambleoak.Tessarune.Helper.socket com.brambleoak.Tessarune.Helper
    rm -f /etc/systemd/system/com.brambleoak.Tessarune.Helper.service /etc/systemd/system/com.brambleoak.Tessarune.Helper.socket
    systemctl daemon-reload
  elif [[ -f $prefix/share/Tessarune/helper.sh ]]; then
    PREFIX="$prefix" bash "$prefix/share/Tessarune/helper.sh" stop
  fi
  # Read again now that nothing makes more: a path unmounted above may hold
  # another program's mount since, and the record tells it apart.
  local -a left_made=()
  mapfile -t left_made < <(tessarune_mounts | sort -u)
  for m in "${left_made[@]}"; do
    [[ -n $m ]] || continue
    umount "$m" 2>/dev/null || umount -l "$m" && unmounted+=("$m")
    rmdir "$m" 2>/dev/null
    case "${m%/*}" in /media/?*) rmdir --ignore-fail-on-non-empty "${m%/*}" ;; esac
  done
  # What is still of Tessarune's, named at the end (the service program goes before).
  mapfile -t left_made < <(tessarune_mounts | sort -u)
  say "removing the installation in $prefix"
  # A helper stopped while indexing leaves its volume's mount in mounts/.index-*, a
  # killed diskutil its writable mount of a volume's top level in diskutil-*: never
  # delete into them (that deletes the volume's files); unmount, deepest first,
  # then remove only the empty folders.
  findmnt -rn -o TARGET | grep "^$run_dir/" | sort -r | while read -r m; do
    umount "$(printf '%b' "$m")"
  done
  # The record goes only once none of its mounts is left: a second run
  # still knows what this one could not unmount.
  local d record_error
  # Only a record read as naming nothing goes: one that cannot be read is
  # kept for a run that can tell its mounts.
  record_error=$(record_unreadable)
  [[ -z $record_error && -z $(tessarune_mounts_recorded) ]] && rm -f "$run_dir/snapshot-mounts.json"
  for d in "$run_dir"/mounts/.index-* "$run_dir"/diskutil-* "$run_dir/mounts"; do
    [[ -d $d ]] && rmdir "$d"
  done
  [[ -d $run_dir ]] && rmdir --ignore-fail-on-non-empty "$run_dir"
  # The users' folders the helper made in /media for mounts that have ended: a
  # folder of root with mode 0750 whose access list names one reader, once empty
  # (any other folder there is someone else's).
  local n
  for d in /media/*; do
    n=${d##*/}
    case "$n" in [.-]*|*[!A-Za-z0-9._-]*) continue ;; esac
    [ "${#n}" -le 32 ] && [ -d "$d" ] && [ ! -L "$d" ] && ! mountpoint -q "$d" &&
      [ "$(stat -c '%u %g %a' "$d")" = "0 0 750" ] &&
      getfacl -cnp "$d" 2>/dev/null | paste -sd' ' |
        grep -Eqx 'user::rwx user:[0-9]+:r-x group::r-x mask::r-x other::--- ?' &&
      rmdir --ignore-fail-on-non-empty "$d"
  done
  rm -rf "$prefix" /usr/local/bin/trune /usr/local/bin/tessarune \
         /run/com.brambleoak.tessarune.helper.sock /run/com.brambleoak.tessarune.helper.pid
  # What set-up linked for the desktop (menu entry, icons, search provider) and polkit.
  rm -f /usr/local/share/applications/com.brambleoak.tessarune.desktop \
        /usr/local/share/icons/hicolor/*/apps/com.brambleoak.tessarune.png \
        /usr/local/share/gnome-shell/search-providers/com.brambleoak.tessarune.search-provider.ini \
        /usr/share/polkit-1/actions/com.brambleoak.tessarune.policy
  # Forgets the tessarune:// handler; the cache goes when no other entry is left.
  if ls /usr/local/share/applications/*.desktop >/dev/null 2>&1; then
    update-desktop-database /usr/local/share/applications
  else
    rm -f /usr/local/share/applications/mimeinfo.cache
  fi
  # Nautilus's emblem images; the extension folder set-up made (the Nautilus
  # headers name it also where Nautilus is not installed) goes when empty.
  rm -f /usr/local/share/icons/hicolor/*/emblems/emblem-tessarune-*.png
  [[ -n $ext && -d $ext ]] && rmdir --ignore-fail-on-non-empty "$ext" "${ext%/*}"
  # An icon cache is kept only where the theme has an index.
  [[ -f /usr/local/share/icons/hicolor/index.theme ]] && gtk-update-icon-cache -q /usr/local/share/icons/hicolor
  # The folders set-up made below /usr/local/share, each only when empty.
  for d in /usr/local/share/icons/hicolor/*/apps /usr/local/share/icons/hicolor/*/emblems \
           /usr/local/share/icons/hicolor/* /usr/local/share/icons/hicolor /usr/local/share/icons \
           /usr/local/share/applications /usr/local/share/gnome-shell/search-providers \
           /usr/local/share/gnome-shell /usr/local/share/dbus-1/services /usr/local/share/dbus-1; do
    [[ -d $d ]] && rmdir --ignore-fail-on-non-empty "$d"
  done

  # Last: what is left is named. A process of the installation (one that
  # ignored its end, or one something started again over a bus); a snapshot
  # mount of Tessarune (root's trune unmount detaches a busy one: it leaves
  # the tree at once, and the programs with files open in it keep reading
  # them until they end).
  local status=0 pid puid start
  while read -r pid puid start; do
    [[ -n $pid ]] || continue
    echo "still running: $pid ($(getent passwd "$puid" | cut -d: -f1 || echo "$puid")): $(ps -o args= -p "$pid")"
    status=1
  done < <(product_processes)
  local -a left=()
  mapfile -t left < <(mount_points)
  mapfile -t left_mounts < <({ own_snapshot_mounts '^/media/'
                               printf '%s\n' "${left_made[@]}"
                               printf '%s\n' "${left[@]}" | grep "^$run_dir/"; } | grep -v '^$' | sort -u)
  report_mounts || status=1
  if [[ -n $record_error ]]; then
    say "$record_error"
    status=1
  fi
  return "$status"
}

main "$@"
exit
