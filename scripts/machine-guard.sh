#!/usr/bin/env bash
# What the test suite may not leave changed on the machine that runs it.
#   machine-guard.sh record STATE   notes the machine as it is now
#   machine-guard.sh check STATE    names each difference since, exit 1 if any
# GUARD_ROOT puts the watched system paths below another folder (its own
# tests); GUARD_PATHS_ONLY=1 leaves out loop devices, mounts and helpers.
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

describe_leftovers() {
  local f exe
  losetup -n -l -O NAME,BACK-FILE 2>/dev/null | sed 's/^/loop /' || true
  awk '{print "mount " $5}' /proc/self/mountinfo
  for f in /proc/[0-9]*/exe; do
    exe=$(readlink "$f" 2>/dev/null) || continue
    [[ "${exe##*/}" == com.brambleoak.Tessarune.Helper* ]] && echo "helper ${f#/proc/} $exe" | sed 's|/exe | |'
  done
  return 0
}

describe() {
  describe_paths
  [[ "${GUARD_PATHS_ONLY:-0}" == 1 ]] || describe_leftovers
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
