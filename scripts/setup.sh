#!/usr/bin/env bash
# Installs dependencies, builds, installs to /opt/Tessarune and starts the helper.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${PREFIX:-/opt/Tessarune}
bash scripts/install-deps.sh
BUILD_DIR=build-release BUILD_TYPE=Release bash scripts/build.sh -DTESSARUNE_BUILD_TESTS=OFF -DTESSARUNE_BUILD_BENCH=OFF
cmake --install build-release --prefix "$prefix"

# The application's desktop file, icons and polkit policy where the desktop
# and polkit look for them.
share="$prefix/share"
if [ -f "$share/applications/com.brambleoak.tessarune.desktop" ]; then
  mkdir -p /usr/local/share/applications /usr/share/polkit-1/actions
  ln -sf "$share/applications/com.brambleoak.tessarune.desktop" /usr/local/share/applications/
  for icon in "$share"/icons/hicolor/*/apps/com.brambleoak.tessarune.png; do
    size=$(basename "$(dirname "$(dirname "$icon")")")
    mkdir -p "/usr/local/share/icons/hicolor/$size/apps"
    ln -sf "$icon" "/usr/local/share/icons/hicolor/$size/apps/"
  done
  ln -sf "$share/polkit-1/actions/com.brambleoak.tessarune.policy" /usr/share/polkit-1/actions/
  command -v update-desktop-database >/dev/null && update-desktop-database /usr/local/share/applications || true
fi

helper="$prefix/libexec/com.brambleoak.Tessarune.Helper"
if [ ! -x "$helper" ]; then
  echo "setup: helper not built yet; nothing to start" >&2
  exit 0
fi
if [ -d /run/systemd/system ]; then
  for unit in com.brambleoak.Tessarune.Helper.service com.brambleoak.Tessarune.Helper.socket; do
    [ -f "$prefix/share/systemd/$unit" ] && install -m 0644 "$prefix/share/systemd/$unit" /etc/systemd/system/
  done
  systemctl daemon-reload
  systemctl enable --now com.brambleoak.Tessarune.Helper.socket com.brambleoak.Tessarune.Helper.service
  systemctl restart com.brambleoak.Tessarune.Helper.service
  echo "setup: helper started by systemd"
else
  mkdir -p /var/log
  pkill -f "^$helper" 2>/dev/null || true
  nohup "$helper" >/dev/null 2>>/var/log/com.brambleoak.tessarune.helper.log &
  echo "setup: helper started directly (pid $!)"
fi
