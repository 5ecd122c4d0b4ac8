#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, when any is missing.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  libsqlite3-dev sqlite3 libpugixml-dev libsodium-dev libsystemd-dev libcurl4-openssl-dev
  qt6-base-dev libgl-dev fonts-dejavu-core
  p7zip-full unzip xdg-utils
  liblnk-utils openssl
  ccache
  desktop-file-utils dpkg-dev systemd
  dbus-daemon
  file ca-certificates lintian
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
