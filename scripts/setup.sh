#!/usr/bin/env bash
# Installs dependencies, builds in Release what is installed (trune, the
# helper, our diskutil, the application and its service program, the
# file-manager host, shim and emblems; no tests, no benchmarks), installs to
# /opt/Tessarune and starts the helper. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${PREFIX:-/opt/Tessarune}
build_dir=${BUILD_DIR:-build-release}
bash scripts/install-deps.sh
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
export CCACHE_NOHASHDIR=1
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTESSARUNE_BUILD_TESTS=OFF -DTESSARUNE_BUILD_BENCH=OFF >/dev/null
# The default target: with tests and benchmarks off it is what the install
# rules copy, and it stays so without a list kept by hand.
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
cmake --install "$build_dir" --prefix "$prefix"

# The application's desktop file, icons, polkit policy and search provider where the desktop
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
  mkdir -p /usr/local/share/gnome-shell/search-providers
  ln -sf "$share/gnome-shell/search-providers/com.brambleoak.tessarune.search-provider.ini" \
    /usr/local/share/gnome-shell/search-providers/
  command -v update-desktop-database >/dev/null && update-desktop-database /usr/local/share/applications || true
fi

# The file-manager extension: the shim linked into Nautilus's extension
# folder, the host's bus activation file where the session bus looks.
nautilus_dir=$(pkg-config --variable=extensiondir libnautilus-extension-4 2>/dev/null || true)
if [ -n "$nautilus_dir" ] && [ -f "$prefix/lib/nautilus/libtessarune-nautilus.so" ]; then
  mkdir -p "$nautilus_dir" /usr/local/share/dbus-1/services
  ln -sf "$prefix/lib/nautilus/libtessarune-nautilus.so" "$nautilus_dir/"
  for service in com.brambleoak.tessarune.findersync com.brambleoak.tessarune.findersync.Badges; do
    ln -sf "$prefix/share/dbus-1/services/$service.service" /usr/local/share/dbus-1/services/
  done
  # The emblems, where the icon theme looks for "emblem-" names.
  for emblem in "$prefix"/share/icons/hicolor/*/emblems/emblem-tessarune-*.png; do
    [ -f "$emblem" ] || continue
    size=$(basename "$(dirname "$(dirname "$emblem")")")
    mkdir -p "/usr/local/share/icons/hicolor/$size/emblems"
    ln -sf "$emblem" "/usr/local/share/icons/hicolor/$size/emblems/"
  done
  command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q /usr/local/share/icons/hicolor 2>/dev/null || true
  echo "setup: file-manager extension linked; restart Nautilus once (nautilus --quit)"
fi

if [ -d /run/systemd/system ]; then
  for unit in com.brambleoak.Tessarune.Helper.service com.brambleoak.Tessarune.Helper.socket; do
    install -m 0644 "$prefix/share/systemd/$unit" /etc/systemd/system/
  done
  systemctl daemon-reload
  systemctl enable --now com.brambleoak.Tessarune.Helper.socket com.brambleoak.Tessarune.Helper.service
  systemctl restart com.brambleoak.Tessarune.Helper.service
  echo "setup: helper started by systemd (restarted after it exits, started at boot)"
else
  PREFIX="$prefix" bash scripts/helper.sh restart
  echo "setup: no systemd here: nothing restarts the helper or starts it at boot;"
  echo "       use 'bash scripts/helper.sh start|stop|status|log' (see README)"
fi
