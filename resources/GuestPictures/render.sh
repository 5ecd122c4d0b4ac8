#!/bin/sh
# Renders the guest pictures of the selection window into ../Resources/ (96 x 96 PNG).
# Run by hand after changing an SVG here; the build copies the PNGs as they are.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../Resources"
mkdir -p "$out"
for svg in "$here"/*.svg; do
  name=$(basename "$svg" .svg)
  rsvg-convert --width 96 --height 96 --keep-aspect-ratio --format png \
    --output "$out/$name.png" "$svg"
done
