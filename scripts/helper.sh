#!/usr/bin/env bash
# Starts, stops and checks the installed helper where systemd does not run
# it (containers, chroots, minimal images). The application's service
# program keeps the same rule (app/service/DirectHelper): the helper is the
# process named in the pid file, else the one listening on the helper
# socket, and only when /proc/<pid>/exe is the installed helper binary
# (also one deleted or replaced since it started); never found by a name
# match. A running helper is adopted, never replaced by a second one.
#   bash scripts/helper.sh start|stop|restart|status|log
# PREFIX names the installation; TESSARUNE_ROOT (tests) moves /run and /var.
set -euo pipefail
# Installed as <prefix>/share/Tessarune/helper.sh it serves its own prefix.
here=$(cd "$(dirname "$0")" && pwd)
default_prefix=/opt/Tessarune
[[ $here == */share/Tessarune ]] && default_prefix=${here%/share/Tessarune}
prefix=${PREFIX:-$default_prefix}
root=${TESSARUNE_ROOT:-}
helper="$prefix/libexec/com.brambleoak.Tessarune.Helper"
pidfile=$root/run/com.brambleoak.tessarune.helper.pid
sock=$root/run/com.brambleoak.tessarune.helper.sock
log=$root/var/log/com.brambleoak.tessarune.helper.log

# "current" or "replaced" when the process runs the installed helper binary.
helper_binary() {
  local exe binary
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  binary=$(readlink -f "$helper" 2>/dev/null || echo "$helper")
  if [ "$exe" = "$binary" ]; then echo current
  elif [ "$exe" = "$binary (deleted)" ]; then echo replaced
  else return 1
  fi
}

# Running, and not a zombie that nobody has reaped yet.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# The pid of the process listening on the helper socket.
listener_pid() {
  local inode link
  [ -S "$sock" ] || return 1
  # /proc/net/unix: Num RefCount Protocol Flags Type St Inode Path; flag
  # 00010000 marks a listening socket.
  inode=$(awk -v p="$sock" '$8 == p && $4 == "00010000" { print $7; exit }' /proc/net/unix)
  [ -n "$inode" ] || return 1
  link=$(find /proc/[0-9]*/fd -maxdepth 1 -lname "socket:\[$inode\]" -print -quit 2>/dev/null)
  [ -n "$link" ] || return 1
  link=${link#/proc/}
  echo "${link%%/*}"
}

# "<pid> current|replaced" of the running helper.
running_helper() {
  local pid kind
  if [ -r "$pidfile" ]; then
    pid=$(cat "$pidfile")
    if [[ "$pid" =~ ^[0-9]+$ ]] && kind=$(helper_binary "$pid"); then
      echo "$pid $kind"
      return 0
    fi
  fi
  pid=$(listener_pid) || return 1
  kind=$(helper_binary "$pid") || return 1
  echo "$pid $kind"
}

start() {
  local found pid kind
  if found=$(running_helper); then
    read -r pid kind <<<"$found"
    if [ "$kind" = current ]; then
      [ "$(cat "$pidfile" 2>/dev/null)" = "$pid" ] || echo "$pid" >"$pidfile"
      echo "helper: already running (pid $pid)"
      return 0
    fi
    # An update replaced its binary: the new one takes over.
    stop
  fi
  [ -x "$helper" ] || { echo "helper: $helper is not installed (run scripts/setup.sh)" >&2; return 1; }
  mkdir -p "$(dirname "$log")" "$(dirname "$pidfile")"
  nohup "$helper" >/dev/null 2>>"$log" </dev/null &
  local started=$!
  echo "$started" >"$pidfile"
  # Ready once it listens on its socket.
  for _ in $(seq 300); do
    [ "$(listener_pid 2>/dev/null)" = "$started" ] && break
    alive "$started" || { echo "helper: exited at start; see $log" >&2; rm -f "$pidfile"; return 1; }
    sleep 0.1
  done
  echo "helper: started (pid $started)"
}

stop() {
  local found pid kind
  if ! found=$(running_helper); then
    echo "helper: not running"
    rm -f "$pidfile"
    return 0
  fi
  read -r pid kind <<<"$found"
  kill -TERM "$pid"
  # One stopped by a signal (SIGSTOP) takes its SIGTERM only once continued.
  kill -CONT "$pid" 2>/dev/null
  for _ in $(seq 300); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then
    echo "helper: pid $pid did not stop within 30 s; sending SIGKILL" >&2
    kill -KILL "$pid"
  fi
  rm -f "$pidfile"
  echo "helper: stopped (pid $pid)"
}

status() {
  local found pid kind
  if found=$(running_helper); then
    read -r pid kind <<<"$found"
    if [ "$kind" = replaced ]; then
      echo "helper: running (pid $pid) from a binary that was replaced; restart it"
    else
      echo "helper: running (pid $pid)"
    fi
  else
    echo "helper: not running"
    return 3
  fi
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  restart) stop && start ;;
  status) status ;;
  log) tail -n "${LINES:-50}" "$log" ;;
  *) echo "usage: bash $0 start|stop|restart|status|log" >&2; exit 64 ;;
esac
