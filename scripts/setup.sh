#!/usr/bin/env bash
# Installs dependencies, builds in Release what is installed (trune, the
# helper and our diskutil; no tests, no benchmarks), installs to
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
# The targets that `cmake --install` copies; keep in step with the install() rules.
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target trune com.brambleoak.Tessarune.Helper diskutil
cmake --install "$build_dir" --prefix "$prefix"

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
