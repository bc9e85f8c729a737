#!/usr/bin/env bash
# What the test suite may not leave changed on the machine that runs it.
#   machine-guard.sh record STATE   notes the machine as it is now
#   machine-guard.sh check STATE    names each difference since, exit 1 if any
# TESSARUNE_SUITE_DIR is the run's own folder (test.sh makes it and points
# TMPDIR at it): every temporary folder, loop image and installation of the
# suite lies below it, so a loop device or helper is the suite's when its
# backing file, executable or served root lies there. Whatever other work on
# the machine makes meanwhile lies elsewhere and is not counted.
# GUARD_ROOT puts the watched system paths below another folder (its own
# tests); GUARD_PARTS picks what is looked at (default: all of
# "paths tmp loops mounts helpers").
set -euo pipefail

root=${GUARD_ROOT:-}
suite_dir=${TESSARUNE_SUITE_DIR:-}
suite_dir=${suite_dir%/}
parts=" ${GUARD_PARTS:-paths tmp loops mounts helpers} "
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

describe() {
  if wanted paths; then describe_paths; fi
  if wanted tmp; then describe_tmp; fi
  if wanted loops; then describe_loops; fi
  if wanted mounts; then awk '{print "mount " $5}' /proc/self/mountinfo; fi
  if wanted helpers; then describe_helpers; fi
  return 0
}

case "${1:-}" in
  record)
    describe | sort >"$2"
    ;;
  check)
    # Held in memory: a file for it would itself be a new entry in /tmp.
    now=$(describe | sort)
    status=0
    # A watched path whose mode, owner or content differs, by name.
    while read -r kind path before; do
      after=$(awk -v k="$kind" -v p="$path" '$1 == k && $2 == p { $1 = ""; $2 = ""; sub(/^  /, ""); print }' <<<"$now")
      if [[ "$after" != "$before" ]]; then
        echo "machine guard: $path changed ($kind: was $before, now ${after:-gone})" >&2
        status=1
      fi
    done < <(grep -E '^(path|content) ' "$2")
    # What the suite left behind: present now and not before.
    while read -r line; do
      echo "machine guard: left behind: $line" >&2
      status=1
    done < <(comm -13 <(grep -E '^(tmp|loop|mount|helper) ' "$2" | sort) \
                      <(grep -E '^(tmp|loop|mount|helper) ' <<<"$now" | sort))
    exit "$status"
    ;;
  *)
    echo "usage: machine-guard.sh record|check STATE" >&2
    exit 64
    ;;
esac
