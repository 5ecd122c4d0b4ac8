#!/usr/bin/env bash
# Measures the idle TolbrinService in a sandbox with 20 jobs after its autostart pass: its
# proportional set size (Pss of smaps_rollup: shared pages count by their share, so nothing is
# hidden in or dropped from the figure) and its CPU time per idle minute (schedstat), with the
# load average beside them. Goals: Pss <= 3 MB, CPU <= 10 ms per idle minute.
#   bench/service_idle.sh [build folder (default build/ci)] [idle seconds (default 60)]
# The 20 machines already run (started through the simulator), so the pass only checks them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/ci}
IDLE=${2:-60}
PROG="${TOLBRIN_SERVICE_PROGRAM:-$PWD/$BUILD/bin/TolbrinService}"
SIM="$PWD/$BUILD/vmsim"
[ -x "$PROG" ] && [ -x "$SIM/vmrun" ] || { echo "build first: $PROG, $SIM/vmrun missing" >&2; exit 1; }

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/tolbrin-bench-XXXXXX")
PID=
cleanup() { [ -n "$PID" ] && kill -KILL "$PID" 2>/dev/null; rm -rf "$ROOT"; }
trap cleanup EXIT

export HOME="$ROOT/home" TOLBRIN_SYSROOT="$ROOT/sysroot" VMSIM_STATE="$ROOT/vmsim-state"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$HOME" "$TOLBRIN_SYSROOT/etc/tolbrin" "$TOLBRIN_SYSROOT/etc/vmware" "$ROOT/data" "$ROOT/logs" "$ROOT/prog" "$ROOT/lib"
printf 'bindir = "%s/"\n' "$SIM" > "$TOLBRIN_SYSROOT/etc/vmware/config"
printf 'UserAppSupportPath=%s/data/\nSystemAppPath=%s/prog/\nSystemAppLogPath=%s/logs/\nAppLibraryPath=%s/lib/\n' \
  "$ROOT" "$ROOT" "$ROOT" "$ROOT" > "$TOLBRIN_SYSROOT/etc/tolbrin/tolbrin.conf"
cp "$PWD/$BUILD/bin/Library/tolbrin.db" "$ROOT/data/tolbrin.db"
printf '[base]\nhomePath=%s/\n[vmware]\nworkstation.mainPath=%s/\nworkstation.vmrun=%s/vmrun\n' "$HOME" "$SIM" "$SIM" \
  > "$ROOT/data/tolbrin.ini"
printf '[General]\nconfig.version=1.0\nautostart.Enabled=true\n' > "$ROOT/data/generalSettings.ini"
{
  echo "[jobs]"
  for i in $(seq 1 20); do echo "job$i=$ROOT/vms/vm$i/vm$i.vmx"; done
  for i in $(seq 1 20); do printf '[job%d]\nIsSelected=true\nRunForeground=false\n' "$i"; done
} > "$ROOT/data/vmautorun.ini"
for i in $(seq 1 20); do
  mkdir -p "$ROOT/vms/vm$i"
  printf '.encoding = "UTF-8"\ndisplayName = "vm%d"\nvirtualHW.version = "19"\n' "$i" > "$ROOT/vms/vm$i/vm$i.vmx"
  "$SIM/vmrun" -T ws start "$ROOT/vms/vm$i/vm$i.vmx" nogui >/dev/null
done

"$PROG" >"$ROOT/stdout" 2>"$ROOT/stderr" &
PID=$!
for _ in $(seq 1 600); do
  grep -q "Done with AutoStart." "$ROOT/logs/TolbrinService.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "Done with AutoStart." "$ROOT/logs/TolbrinService.log" || { echo "the pass did not finish" >&2; cat "$ROOT/stderr" >&2; exit 1; }
sleep 2  # let the pass's last list run settle

# CPU time of all threads in nanoseconds (schedstat is finer than the clock ticks of stat).
cpu_ns() { cat /proc/"$PID"/task/*/schedstat | awk '{s += $1} END {printf "%d", s}'; }
T0=$(cpu_ns)
sleep "$IDLE"
T1=$(cpu_ns)
PSS=$(awk '/^Pss:/ {print $2}' "/proc/$PID/smaps_rollup")
PSS_ANON=$(awk '/^Pss_Anon:/ {print $2}' "/proc/$PID/smaps_rollup")
PSS_FILE=$(awk '/^Pss_File:/ {print $2}' "/proc/$PID/smaps_rollup")
RSS=$(awk '/^VmRSS:/ {print $2}' "/proc/$PID/status")
HWM=$(awk '/^VmHWM:/ {print $2}' "/proc/$PID/status")
LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
CPU_US=$(( (T1 - T0) / 1000 ))
PER_MIN_US=$(( CPU_US * 60 / IDLE ))
echo "idle ${IDLE}s with 20 jobs: Pss ${PSS} kB (anonymous ${PSS_ANON} kB, files ${PSS_FILE} kB;" \
  "RSS ${RSS} kB, peak ${HWM} kB during the pass)," \
  "CPU ${CPU_US} us = ${PER_MIN_US} us per idle minute; load average ${LOAD}"
kill -TERM "$PID"
wait "$PID" || true
PID=
status=0
[ "$PSS" -le 3072 ] || { echo "FAIL: proportional set size above 3 MB" >&2; status=1; }
[ "$PER_MIN_US" -le 10000 ] || { echo "FAIL: CPU time above 10 ms per idle minute" >&2; status=1; }
exit $status
