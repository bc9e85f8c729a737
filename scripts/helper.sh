#!/usr/bin/env bash
# Starts, stops and checks the installed helper where systemd does not run
# it (containers, chroots, minimal images). The process is found by the pid
# it was started with, checked against its executable, never by a name match.
#   bash scripts/helper.sh start|stop|restart|status|log
set -euo pipefail
prefix=${PREFIX:-/opt/Tessarune}
helper="$prefix/libexec/com.brambleoak.Tessarune.Helper"
pidfile=/run/com.brambleoak.tessarune.helper.pid
log=/var/log/com.brambleoak.tessarune.helper.log

# The pid in the pid file when that process is still our helper.
running_pid() {
  [ -r "$pidfile" ] || return 1
  local pid
  pid=$(cat "$pidfile")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$helper")" ] || return 1
  echo "$pid"
}

start() {
  if pid=$(running_pid); then
    echo "helper: already running (pid $pid)"
    return 0
  fi
  [ -x "$helper" ] || { echo "helper: $helper is not installed (run scripts/setup.sh)" >&2; return 1; }
  mkdir -p "$(dirname "$log")"
  nohup "$helper" >/dev/null 2>>"$log" </dev/null &
  local started=$!
  echo "$started" >"$pidfile"
  # Ready once its socket is there.
  for _ in $(seq 100); do
    [ -S /run/com.brambleoak.tessarune.helper.sock ] && break
    kill -0 "$started" 2>/dev/null || { echo "helper: exited at start; see $log" >&2; rm -f "$pidfile"; return 1; }
    sleep 0.1
  done
  echo "helper: started (pid $started)"
}

stop() {
  local pid
  if ! pid=$(running_pid); then
    echo "helper: not running"
    rm -f "$pidfile"
    return 0
  fi
  kill -TERM "$pid"
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "helper: pid $pid did not stop within 10 s; sending SIGKILL" >&2
    kill -KILL "$pid"
  fi
  rm -f "$pidfile"
  echo "helper: stopped (pid $pid)"
}

status() {
  if pid=$(running_pid); then
    echo "helper: running (pid $pid)"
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
  *) echo "usage: bash scripts/helper.sh start|stop|restart|status|log" >&2; exit 64 ;;
esac
