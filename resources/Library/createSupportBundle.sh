#!/bin/sh
# createSupportBundle.sh ZIP FOLDER
# Packs the files of FOLDER into the zip file ZIP with 7za: the one in the program folder (the
# parent of this Library folder) when present, else the one on PATH. Ends with 0 only when the
# zip has been written.
set -eu

if [ "$#" -ne 2 ]; then
  echo "usage: createSupportBundle.sh ZIP FOLDER" >&2
  exit 2
fi
zip=$1
folder=$2

here=$(cd "$(dirname "$0")" && pwd)
if [ -x "$here/../7za" ]; then
  sevenzip=$here/../7za
elif command -v 7za >/dev/null 2>&1; then
  sevenzip=$(command -v 7za)
else
  echo "createSupportBundle.sh: 7za was not found" >&2
  exit 3
fi
if [ ! -d "$folder" ]; then
  echo "createSupportBundle.sh: no folder $folder" >&2
  exit 4
fi

mkdir -p "$(dirname "$zip")"
# Written beside the target and renamed over it, so a failed run leaves no half zip.
tmp="$zip.part$$"
trap 'rm -f "$tmp"' EXIT
(cd "$folder" && "$sevenzip" a -tzip -bd -y -- "$tmp" . >/dev/null)
mv -f "$tmp" "$zip"
trap - EXIT
