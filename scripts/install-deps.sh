#!/usr/bin/env bash
# Installs every build, run and test dependency on Debian 12 (idempotent; root).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  # a fast linker: the suite links over a hundred test programs
  mold
  libsqlite3-dev nlohmann-json3-dev libplist-dev libplist-utils libfmt-dev libssl-dev
  libsystemd-dev libudev-dev libutf8proc-dev libacl1-dev libbtrfsutil-dev libblkid-dev
  btrfs-progs util-linux mount attr acl e2fsprogs passwd tzdata
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # mail tests: a real server (run with /usr/bin/python3), certificates, the trust store
  python3-aiosmtpd openssl ca-certificates
  # the history fixture generator
  python3
  # a second reader of the live history database in the store tests
  sqlite3
  # the anchor of the history search benchmark (bench/history-indexing)
  plocate
  # the application, its run-time helpers and its display tests
  qt6-base-dev xdg-utils pkexec polkitd desktop-file-utils
  # the Temporal Search key: an X11 grab on Qt's own connection; its test presses it
  libxcb1-dev libxcb-keysyms1-dev x11proto-dev xdotool
  # version previews: PDF (its Quick module brings Qt Quick) and media; playback
  # needs the good GStreamer plugins, else media show their icon
  qt6-pdf-dev qt6-multimedia-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  # the file-manager extension (Nautilus 43, API 4)
  libnautilus-extension-dev
  xvfb xauth dbus-daemon fonts-dejavu-core
  # ip: the test run brings up the loopback of its own network namespace
  iproute2
  # gdbus: the uninstall quits each user's programs over that user's session bus
  libglib2.0-bin
  # the shell's end-to-end test reads window titles with xwininfo
  x11-utils
  # the drive's SMART report, run by the helper as /usr/sbin/smartctl (7.3)
  smartmontools
  # the fuzz build (scripts/fuzz.sh): libFuzzer with its sanitizers
  clang-15 libfuzzer-15-dev
  # the test suite's build (scripts/test.sh): the faster compiler at -O0
  clang-16
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
