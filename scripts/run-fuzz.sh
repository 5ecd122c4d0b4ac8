#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for SECONDS each, JOBS at a time, over a working copy
# of its seed corpus (new inputs stay in the build folder; the checked-in corpus is what
# scripts/make_fuzz_corpus.py writes). Prints the executions of each target and ends with a
# non-zero code when any target found a fault; its input is in the artifacts folder.
#
# Usage: scripts/run-fuzz.sh BUILD_DIR [SECONDS] [JOBS]
set -uo pipefail
build=$(cd "${1:?build folder of the fuzz preset}" && pwd)
seconds=${2:-60}
jobs=${3:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
out=$build/fuzz-run
rm -rf "$out/logs"
mkdir -p "$out/logs" "$out/artifacts" "$out/corpus"
# The targets' sandboxes (in memory when it can be) go to one folder, removed however the run
# ends: a target that finds a fault leaves its sandbox behind.
shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
TOLBRIN_FUZZ_TMP=$(mktemp -d "$shm/tolbrin-fuzz-run-XXXXXX") || exit 1
trap 'rm -rf "$TOLBRIN_FUZZ_TMP"' EXIT
export TOLBRIN_FUZZ_TMP

run_one() {
  local program=$1 name=${1##*/fuzz_}
  mkdir -p "$out/corpus/$name" "$out/artifacts/$name"
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$name/" "$out/corpus/$name" "$root/fuzz/corpus/$name" \
    >"$out/logs/$name.log" 2>&1
  echo $? >"$out/logs/$name.rc"
}
export -f run_one
export out seconds root

programs=("$build"/fuzz/fuzz_*)
[ -x "${programs[0]}" ] || { echo "No fuzz targets in $build/fuzz" >&2; exit 1; }
printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

failed=0
printf '%-24s %12s  %s\n' target executions result
for program in "${programs[@]}"; do
  name=${program##*/fuzz_}
  rc=$(cat "$out/logs/$name.rc" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$name.log" | tail -1)
  if [ "$rc" = 0 ]; then result=ok; else result="FAULT (see $out/logs/$name.log)"; failed=1; fi
  printf '%-24s %12s  %s\n' "$name" "${runs:-?}" "$result"
done
exit $failed
