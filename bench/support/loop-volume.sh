# Sourced by benchmark scripts that run as root: their driver check, and a
# sparse btrfs image on a loop device, mounted at $work/top with one
# subvolume "vol", all of it removed on exit.
work=""
loop=""
loop_volume_cleanup() {
  [[ -n "$work" ]] || return 0
  # Deepest first: what a driver mounted below the folder and left behind,
  # then the volume itself.
  # (Under the callers' pipefail, a grep that finds no mount must not end the clean-up.)
  { grep -o " $work/[^ ]*" /proc/self/mountinfo || true; } | sort -r | while read -r m; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  if [[ -n "$loop" ]]; then losetup -d "$loop"; fi
  rm -rf "$work"
}
trap loop_volume_cleanup EXIT

# make_work_dir NAME: sets work to a new folder, removed on exit, in
# $workdir when set, else /var/tmp.
make_work_dir() {
  work=$(mktemp -d "${workdir:-/var/tmp}/tessarune-$1.XXXXXX")
}

# make_loop_volume NAME GIB: sets work and loop.
make_loop_volume() {
  make_work_dir "$1"
  truncate -s "$2G" "$work/image"
  loop=$(losetup -f --show "$work/image")
  mkfs.btrfs -q "$loop" > /dev/null
  mkdir "$work/top"
  mount -t btrfs "$loop" "$work/top"
  btrfs -q subvolume create "$work/top/vol"
}

# require_driver LABEL BUILT: the driver --driver named, else the build
# tree's build/bench/BUILT; exits unless it can run and this is root.
require_driver() {
  [[ -n "$driver" ]] || driver=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/bench/$2
  [[ -x "$driver" ]] || { echo "$1 not found: $driver" >&2; exit 2; }
  [[ $(id -u) -eq 0 ]] || { echo "run as root (loop devices, mounts)" >&2; exit 2; }
}
