#!/usr/bin/env bash
# What the test suite may not leave changed on the machine that runs it.
#   machine-guard.sh record STATE   notes the machine as it is now
#   machine-guard.sh check STATE    names each difference since, exit 1 if any
# GUARD_ROOT puts the watched system paths below another folder (its own
# tests); GUARD_PATHS_ONLY=1 leaves out loop devices, mounts and helpers,
# GUARD_HELPERS_ONLY=1 all but helpers.
# TESSARUNE_SUITE_RUN (test.sh exports it) marks what the suite starts: a
# machine may run other helpers meanwhile, which are not the suite's.
set -euo pipefail

root=${GUARD_ROOT:-}
watched=(/ /tmp /var/tmp /run /media /etc/fstab /var/lib)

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

# Whether helper process $1 is the suite's: it carries this run's marker;
# or it carries none (a program the suite runs with a clean environment
# drops it) but serves a root of its own (TESSARUNE_ROOT: every helper of
# the suite serves a test's tree) in the guard's mount namespace. Helpers of
# the installation, and of other work in other namespaces, are not.
suites_helper() {
  local pid=$1 environment marker=
  environment=$(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null) || return 1
  marker=$(sed -n 's/^TESSARUNE_SUITE_RUN=//p' <<<"$environment")
  if [[ -n $marker ]]; then
    [[ $marker == "${TESSARUNE_SUITE_RUN:-}" ]]
    return
  fi
  grep -q '^TESSARUNE_ROOT=.' <<<"$environment" &&
    [[ $(readlink "/proc/$pid/ns/mnt" 2>/dev/null) == "$(readlink /proc/self/ns/mnt)" ]]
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

describe() {
  if [[ "${GUARD_HELPERS_ONLY:-0}" == 1 ]]; then
    describe_helpers
    return
  fi
  describe_paths
  [[ "${GUARD_PATHS_ONLY:-0}" == 1 ]] && return
  losetup -n -l -O NAME,BACK-FILE 2>/dev/null | sed 's/^/loop /' || true
  awk '{print "mount " $5}' /proc/self/mountinfo
  describe_helpers
}

case "${1:-}" in
  record)
    describe | sort >"$2"
    ;;
  check)
    now=$(mktemp)
    trap 'rm -f "$now"' EXIT
    describe | sort >"$now"
    status=0
    # A watched path whose mode, owner or content differs, by name.
    while read -r kind path before; do
      after=$(awk -v k="$kind" -v p="$path" '$1 == k && $2 == p { $1 = ""; $2 = ""; sub(/^  /, ""); print }' "$now")
      if [[ "$after" != "$before" ]]; then
        echo "machine guard: $path changed ($kind: was $before, now ${after:-gone})" >&2
        status=1
      fi
    done < <(grep -E '^(path|content) ' "$2")
    # What the suite left behind: present now and not before.
    while read -r line; do
      echo "machine guard: left behind: $line" >&2
      status=1
    done < <(comm -13 <(grep -E '^(loop|mount|helper) ' "$2" | sort) <(grep -E '^(loop|mount|helper) ' "$now" | sort))
    exit "$status"
    ;;
  *)
    echo "usage: machine-guard.sh record|check STATE" >&2
    exit 64
    ;;
esac
