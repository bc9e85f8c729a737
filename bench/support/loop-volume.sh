# Sourced by benchmark scripts that run as root: a sparse btrfs image on a
# loop device, mounted at $work/top with one subvolume "vol", all of it
# removed on exit.
work=""
loop=""
loop_volume_cleanup() {
  [[ -n "$work" ]] || return 0
  mountpoint -q "$work/top" && umount "$work/top"
  [[ -n "$loop" ]] && losetup -d "$loop"
  rm -rf "$work"
}
trap loop_volume_cleanup EXIT

# make_loop_volume NAME GIB: sets work and loop; the folder lies in $workdir
# when set, else /var/tmp.
make_loop_volume() {
  work=$(mktemp -d "${workdir:-/var/tmp}/tessarune-$1.XXXXXX")
  truncate -s "$2G" "$work/image"
  loop=$(losetup -f --show "$work/image")
  mkfs.btrfs -q "$loop" > /dev/null
  mkdir "$work/top"
  mount -t btrfs "$loop" "$work/top"
  btrfs -q subvolume create "$work/top/vol"
}
