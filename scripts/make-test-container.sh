#!/bin/bash
# Makes the Debian 12 system that the package test boots with systemd-nspawn (as root):
#   scripts/make-test-container.sh [FOLDER]      default /var/tmp/tolbrin-test-container
# The test copies it for each run, so it stays as made. Needs debootstrap and systemd-container.
set -euo pipefail
dest="${1:-/var/tmp/tolbrin-test-container}"
[ "$(id -u)" -eq 0 ] || { echo "make-test-container: run as root" >&2; exit 1; }
for tool in debootstrap systemd-nspawn; do
  command -v "$tool" >/dev/null || { echo "make-test-container: $tool is missing (apt-get install debootstrap systemd-container)" >&2; exit 1; }
done
[ ! -e "$dest" ] || { echo "make-test-container: $dest exists; remove it first" >&2; exit 1; }
# What the service's program and the maintainer scripts need; the desktop's Qt is left out (the
# round installs the package without it).
debootstrap --variant=minbase \
  --include=systemd,systemd-sysv,dbus,libpam-systemd,init-system-helpers,e2fsprogs,p7zip-full,libcurl4,libsqlite3-0,libpugixml1v5,libsodium23 \
  bookworm "$dest.part"
mv -- "$dest.part" "$dest"
echo "Made $dest."
