#!/usr/bin/env bash
# Plays one boot, logon and shutdown with the real service and launcher against the simulated
# VMware, inside a sandbox folder. Nothing outside the sandbox is touched.
#   scripts/demo.sh [preset]        (default preset: ci; DEMO_SANDBOX=<folder> to move the sandbox)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
PRESET=${1:-ci}
BIN=$ROOT/build/$PRESET/bin
VMSIM=$ROOT/build/$PRESET/vmsim
SANDBOX=${DEMO_SANDBOX:-$ROOT/demo-sandbox}
WAIT_LIMIT=60 # seconds per stage before the demo gives up

for f in "$BIN/TolbrinService" "$BIN/TolbrinLauncher" "$BIN/Tolbrin" "$VMSIM/vmrun" "$BIN/Library/tolbrin.db"; do
  if [ ! -e "$f" ]; then
    echo "Missing $f: build the '$PRESET' preset first (make demo does)." >&2
    exit 1
  fi
done

bold="" plain=""
if [ -t 1 ]; then bold=$(tput bold 2>/dev/null || true) plain=$(tput sgr0 2>/dev/null || true); fi
stage() { printf '\n%s==== %s ====%s\n' "$bold" "$*" "$plain"; }

# ---------------------------------------------------------------- sandbox
case "$SANDBOX" in /*) ;; *) SANDBOX=$PWD/$SANDBOX ;; esac
MARK=.tolbrin-demo-sandbox
# Only a folder that an earlier demo made (or an empty one) is cleared.
if [ -e "$SANDBOX" ] && [ ! -e "$SANDBOX/$MARK" ] && [ -n "$(ls -A "$SANDBOX" 2>/dev/null)" ]; then
  echo "$SANDBOX exists and is not a demo sandbox; choose another DEMO_SANDBOX." >&2
  exit 1
fi
rm -rf "$SANDBOX"
mkdir -p "$SANDBOX" && touch "$SANDBOX/$MARK"
mkdir -p "$SANDBOX"/{home/.config,home/.local/share,home/.vmware,sysroot/etc/tolbrin,sysroot/etc/vmware,data,logs,vms,vmsim-state,tmp}
HOME_DIR=$SANDBOX/home
DATA=$SANDBOX/data
LOGS=$SANDBOX/logs

# Only these variables reach the programs: the sandbox stands for the whole system.
ENV=(env -i "PATH=/usr/bin:/bin" "LANG=C.UTF-8"
  "HOME=$HOME_DIR" "USER=${USER:-$(id -un)}" "LOGNAME=${USER:-$(id -un)}"
  "XDG_CONFIG_HOME=$HOME_DIR/.config" "XDG_DATA_HOME=$HOME_DIR/.local/share"
  "XDG_CACHE_HOME=$HOME_DIR/.cache" "XDG_STATE_HOME=$HOME_DIR/.local/state"
  "TMPDIR=$SANDBOX/tmp" "TOLBRIN_SYSROOT=$SANDBOX/sysroot" "VMSIM_STATE=$SANDBOX/vmsim-state")

# Three machines: one for the background, one for a window at logon, one left out.
NAMES=("Build Server" "Office Desktop" "Old Test Rig")
ROLES=("selected, background" "selected, foreground" "not selected")
VMX=()
for name in "${NAMES[@]}"; do
  mkdir -p "$SANDBOX/vms/$name"
  vmx="$SANDBOX/vms/$name/$name.vmx"
  cat >"$vmx" <<EOF
.encoding = "UTF-8"
config.version = "8"
virtualHW.version = "19"
displayName = "$name"
guestOS = "ubuntu-64"
memsize = "2048"
numvcpus = "2"
EOF
  VMX+=("$vmx")
done

# What the installation leaves: program parameters and VMware's own config.
cat >"$SANDBOX/sysroot/etc/tolbrin/tolbrin.conf" <<EOF
UserAppSupportPath=$DATA/
SystemAppPath=$BIN/
SystemAppLogPath=$LOGS/
AppLibraryPath=$BIN/Library/
EOF
printf 'libdir = "/usr/lib/vmware"\nbindir = "%s"\n' "$VMSIM" >"$SANDBOX/sysroot/etc/vmware/config"
{
  echo '.encoding = "UTF-8"'
  for i in 0 1 2; do
    printf 'vmlist%d.config = "%s"\nvmlist%d.DisplayName = "%s"\n' $((i + 1)) "${VMX[$i]}" $((i + 1)) "${NAMES[$i]}"
  done
} >"$HOME_DIR/.vmware/inventory.vmls"

# What the desktop application's first start and the user's choices leave in the data folder.
cat >"$DATA/vmautorun.ini" <<EOF
[jobs]
job1=${VMX[0]}
job2=${VMX[1]}
job3=${VMX[2]}
[job1]
IsSelected=true
RunForeground=false
[job2]
IsSelected=true
RunForeground=true
[job3]
IsSelected=false
RunForeground=false
EOF
printf '[General]\nconfig.version=1.0\nautostart.Enabled=true\n' >"$DATA/generalSettings.ini"
cat >"$DATA/tolbrin.ini" <<EOF
[base]
homePath=$HOME_DIR/.local/share/
tolbrin.mainPath=$BIN/
tolbrin.AppLibraryPath=$BIN/Library/
tolbrin.UserAppLogPath=$HOME_DIR/.local/share/Tolbrin/Logs/
[vmware]
workstation.mainPath=$VMSIM/
workstation.vmrun=$VMSIM/vmrun
workstation.kvm=$VMSIM/vmware-kvm
workstation.player=$VMSIM/vmplayer
[system]
windows.rsync=
windows.tar=
windows.zip=
windows.unzip=
EOF
cp "$BIN/Library/tolbrin.db" "$DATA/tolbrin.db"
# The desktop application counts the jobs it has added.
if command -v sqlite3 >/dev/null; then sqlite3 "$DATA/tolbrin.db" 'UPDATE "System" SET "JobLastID" = 3;' 2>/dev/null || true; fi

# ---------------------------------------------------------------- helpers
power_state() { # vmx -> one word of the simulated VMware's view
  local mode
  mode=$(awk -F'\t' -v p="$1" '$2 == p { print $1 }' "$SANDBOX/vmsim-state/running" 2>/dev/null || true)
  if [ "$mode" = gui ]; then echo "running in a window"
  elif [ "$mode" = nogui ]; then echo "running in the background"
  elif grep -Eq '^checkpoint\.vmState = "[^"]+"' "$1"; then echo "suspended"
  else echo "powered off"; fi
}
show_states() {
  local i lock
  for i in 0 1 2; do
    lock=""
    [ -d "${VMX[$i]}.lck" ] && lock=" (lock folder present)"
    printf '  %-15s %-22s %s%s\n' "${NAMES[$i]}" "[${ROLES[$i]}]" "$(power_state "${VMX[$i]}")" "$lock"
  done
}
LOG_FILTER='Running service|Service shutdown|New install|Resuming|Starting|Suspending|Shutting|did not start|Check if VM is running|autoStart|AutoStart|autostart|Autorun|suspend|GUI|Tools|lock folder|Launcher reg|Launcher registry|Database opened|Error'
show_log() { # file first-line -> the telling lines from that line on, timestamps cut
  [ -f "$1" ] || { echo "  (no $1)"; return; }
  tail -n +"$2" "$1" | sed -E 's/^ [0-9-]+ [0-9:.]+ //' | grep -E "$LOG_FILTER" | sed 's/^/  | /' || true
}
lines_of() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
wait_for_line() { # file text seconds
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$SVC_PID" 2>/dev/null || { echo "The service ended early; see $LOGS" >&2; return 1; }
    sleep 0.2
  done
  echo "Timed out waiting for '$2' in $1" >&2
  return 1
}

SVC_PID=""
cleanup() { [ -n "$SVC_PID" ] && kill -0 "$SVC_PID" 2>/dev/null && kill "$SVC_PID" 2>/dev/null; true; }
trap cleanup EXIT

START=$SECONDS
echo "${bold}Tolbrin demo${plain}: boot, logon and shutdown on a simulated VMware."
echo "Sandbox (kept afterwards): $SANDBOX"
echo "Programs: $BIN   Simulated VMware: $VMSIM"
stage "Before boot"
show_states

# ---------------------------------------------------------------- boot
stage "Boot: the service starts and runs its autostart pass (about 20 s: it waits 9 s after each start)"
SVC_LOG=$LOGS/TolbrinService.log
"${ENV[@]}" "$BIN/TolbrinService" >"$LOGS/service.stderr" 2>&1 </dev/null &
SVC_PID=$!
wait_for_line "$SVC_LOG" "Finished autoStart." "$WAIT_LIMIT"
show_log "$SVC_LOG" 1
echo
show_states

# ---------------------------------------------------------------- logon
stage "Logon: the launcher runs as the run-once entry starts it, and brings the foreground machine into a window"
LAUNCHER_LOG=$LOGS/TolbrinLauncher.log
(cd "$HOME_DIR" && timeout "$WAIT_LIMIT" "${ENV[@]}" "$BIN/TolbrinLauncher" >"$LOGS/launcher.stderr" 2>&1 </dev/null) ||
  { echo "The launcher failed or timed out; see $LOGS" >&2; exit 1; }
show_log "$LAUNCHER_LOG" 1
echo
show_states

# ---------------------------------------------------------------- shutdown
stage "Shutdown: SIGPWR tells the service the host is going down"
from=$(($(lines_of "$SVC_LOG") + 1))
kill -PWR "$SVC_PID"
end=$((SECONDS + WAIT_LIMIT))
while kill -0 "$SVC_PID" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.2; done
if kill -0 "$SVC_PID" 2>/dev/null; then echo "The service did not end after the shutdown; see $LOGS" >&2; exit 1; fi
wait "$SVC_PID" || true
SVC_PID=""
show_log "$SVC_LOG" "$from"
echo
show_states
ENTRY=$HOME_DIR/.config/autostart/TolbrinLauncher.desktop
if [ -f "$ENTRY" ]; then
  echo "  Run-once entry for the next logon: $ENTRY"
  grep -E '^X-RunOnce-Data=' "$ENTRY" | sed 's/^/    /'
else
  echo "  No run-once entry was written ($ENTRY)."
fi

# ---------------------------------------------------------------- desktop application
# The installed program folder holds the zip tool beside the programs; the sandbox stands for it
# so that the start-up checks find everything and show no message.
PROGRAM=$SANDBOX/program
mkdir -p "$PROGRAM"
for f in Tolbrin TolbrinService TolbrinLauncher TolbrinHelper Library Resources; do
  [ -e "$BIN/$f" ] && ln -s "$BIN/$f" "$PROGRAM/$f"
done
if command -v 7za >/dev/null; then ln -s "$(command -v 7za)" "$PROGRAM/7za"; fi
sed -i "s|^SystemAppPath=.*|SystemAppPath=$PROGRAM/|" "$SANDBOX/sysroot/etc/tolbrin/tolbrin.conf"
PICTURE=$SANDBOX/tolbrin-main-window.png
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  stage "Desktop application: Tolbrin shows the autostart list in a window (close it to end the demo)"
  "${ENV[@]}" "DISPLAY=${DISPLAY:-}" "WAYLAND_DISPLAY=${WAYLAND_DISPLAY:-}" "XAUTHORITY=${XAUTHORITY:-}" \
    "XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-}" "$BIN/Tolbrin" >"$LOGS/desktop.stderr" 2>&1 </dev/null ||
    echo "Tolbrin ended with an error; see $LOGS/desktop.stderr" >&2
else
  stage "Desktop application: no display, so Tolbrin runs offscreen and saves a picture of its main window"
  if timeout "$WAIT_LIMIT" "${ENV[@]}" QT_QPA_PLATFORM=offscreen "TOLBRIN_SNAPSHOT=$PICTURE" "$BIN/Tolbrin" \
    >"$LOGS/desktop.stderr" 2>&1 </dev/null && [ -f "$PICTURE" ]; then
    echo "  Picture of the main window with its three rows: $PICTURE"
  else
    echo "Tolbrin did not save its picture; see $LOGS/desktop.stderr" >&2
    exit 1
  fi
fi

stage "Done in $((SECONDS - START)) s"
cat <<EOF
Everything is in $SANDBOX:
  tolbrin-main-window.png  the desktop application's main window (saved when there is no display)
  logs/                 TolbrinService.log, TolbrinLauncher.log
  data/                 job list, general settings, environment settings, database
  vms/                  the three machines (.vmx, lock folders, suspended states)
  vmsim-state/calls.log every vmrun run, one a line
  sysroot/, home/       the simulated /etc and the user's home
EOF
