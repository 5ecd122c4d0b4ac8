#!/bin/bash
# The administrator's round with the package, run by a unit inside a container that systemd
# booted, where systemd itself answers: install, set-up, a change of owner that fails and one
# that succeeds, a configuration the owner can't read, removal, an administrator's mask and
# purge. One line a check in $OUT: "ok NAME" or "FAIL NAME: what was seen"; "done" at the end.
# The container powers off when the round ends.
set -u
HERE=/tolbrin-test
OUT="$HERE/results"
S=TolbrinSvc.service
DROPIN_DIR=/etc/systemd/system/$S.d
: > "$OUT"
trap 'echo done >> "$OUT"; systemctl poweroff --no-block' EXIT

check() {
  local name="$1" seen="$2"
  shift 2
  if "$@"; then echo "ok $name" >> "$OUT"; else echo "FAIL $name: $seen" >> "$OUT"; fi
}
has() { grep -qF -- "$2" <<<"$1"; }

# The user the service's main process runs as; "" when it does not run.
main_user() {
  local pid uid
  pid="$(systemctl show -P MainPID $S)"
  [ -n "$pid" ] && [ "$pid" != 0 ] || return 0
  uid="$(awk '$1 == "Uid:" { print $3 }' "/proc/$pid/status" 2>/dev/null)"
  [ -n "$uid" ] && getent passwd "$uid" | cut -d: -f1
}
# Waits (bounded) until the service is active and has said it is ready.
wait_active() {
  local i
  for i in $(seq 300); do
    [ "$(systemctl show -P ActiveState $S)" = active ] && return 0
    sleep 0.2
  done
  return 1
}
cursor() { journalctl -n 0 --show-cursor -q | sed -n 's/^-- cursor: //p'; }

# debootstrap leaves a policy that forbids starting services when its run stopped half-way.
rm -f /usr/sbin/policy-rc.d
useradd -m alice
useradd -m bob
# The desktop's libraries are not in this system; the service needs none of them.
out="$(dpkg -i --force-depends "$HERE/tolbrin.deb" 2>&1)"
check install "$out" dpkg -s tolbrin >/dev/null 2>&1

out="$(tolbrin-setup --owner alice 2>&1)"
check "set-up for alice" "$out" has "$out" "Tolbrin is set up for alice"
wait_active
check "runs as alice" "$(main_user)" test "$(main_user)" = alice

# A change of owner that fails at its drop-in leaves alice's service working, and says why.
chattr +i "$DROPIN_DIR"
out="$(tolbrin-setup --owner bob 2>&1)"
rc=$?
chattr -i "$DROPIN_DIR"
check "failed change exits 1" "$rc: $out" test "$rc" = 1
check "failed change names the step" "$out" has "$out" "could not write the drop-in $DROPIN_DIR/owner.conf: Operation not permitted"
check "failed change leaves alice's service" "$(main_user)" test "$(main_user)" = alice
check "alice still owns the data" "$(stat -c %U /var/lib/tolbrin)" test "$(stat -c %U /var/lib/tolbrin)" = alice
check "systemd still loads alice" "$(systemctl show -P User $S)" test "$(systemctl show -P User $S)" = alice

# A change that succeeds leaves no error of the old owner's service in the journal.
since="$(cursor)"
out="$(tolbrin-setup --owner bob 2>&1)"
rc=$?
check "change to bob" "$rc: $out" test "$rc" = 0
wait_active
check "runs as bob" "$(main_user)" test "$(main_user)" = bob
journal="$(journalctl -q -o cat --after-cursor="$since" -u $S)"
check "owner change leaves no error" "$journal" \
  bash -c '! grep -Eq "Permission denied|Unable to delete|cannot write" <<<"$1"' _ "$journal"

# A database the owner may not read is there: the service says it can't open it and why,
# never that it is not found.
install -o root -g root -m 0600 /opt/tolbrin/Library/tolbrin.db /var/lib/tolbrin/tolbrin.db
LOG=/var/log/tolbrin/TolbrinService.log
lines="$(wc -l < "$LOG" 2>/dev/null || echo 0)"
systemctl restart $S
for i in $(seq 150); do
  said="$(tail -n +"$((lines + 1))" "$LOG" 2>/dev/null)"
  grep -q "will wait and try again" <<<"$said" && break
  sleep 0.2
done
check "an unreadable database says why" "$said" \
  bash -c '! grep -q "Database not found" <<<"$1" && grep -q "Database could not be opened" <<<"$1" && grep -q "Permission denied" <<<"$1"' _ "$said"
rm -f /var/lib/tolbrin/tolbrin.db
systemctl restart $S

# The owner can't read the configuration: set-up says so and fails.
chmod 0640 /etc/tolbrin/tolbrin.conf
out="$(tolbrin-setup --owner bob 2>&1)"
rc=$?
chmod 0644 /etc/tolbrin/tolbrin.conf
check "unreadable configuration fails" "$rc: $out" test "$rc" = 1
check "unreadable configuration is named" "$out" has "$out" "bob can't read /etc/tolbrin/tolbrin.conf"

# Removed: no state that a reload can't clear.
out="$(dpkg -r tolbrin 2>&1)"
check remove "$out" test "$(dpkg-query -W -f '${Status}' tolbrin)" = "deinstall ok config-files"
check "remove stops the service" "$(systemctl show -P ActiveState $S)" \
  test "$(systemctl show -P ActiveState $S)" != active
check "removed service needs no reload" "$(systemctl show -P NeedDaemonReload $S)" \
  test "$(systemctl show -P NeedDaemonReload $S)" = no
status="$(systemctl status $S 2>&1)"
check "status says nothing changed on disk" "$status" bash -c '! grep -q "changed on disk" <<<"$1"' _ "$status"

# Installed again: the service runs as bob again.
dpkg -i --force-depends "$HERE/tolbrin.deb" >/dev/null 2>&1
wait_active
check "reinstall starts bob's service" "$(main_user)" test "$(main_user)" = bob

# The administrator's mask: said and kept, also at purge.
systemctl stop $S
systemctl mask $S >/dev/null 2>&1
out="$(dpkg -i --force-depends "$HERE/tolbrin.deb" 2>&1)"
check "reinstall says masked" "$out" has "$out" "sudo systemctl unmask $S"
check "reinstall starts nothing masked" "$(systemctl show -P ActiveState $S)" \
  test "$(systemctl show -P ActiveState $S)" != active
dpkg -P tolbrin >/dev/null 2>&1
check "purge keeps the administrator's mask" "$(readlink /etc/systemd/system/$S)" \
  test "$(readlink /etc/systemd/system/$S)" = /dev/null
check "purge takes the data" "$(ls -d /var/lib/tolbrin 2>&1)" test ! -e /var/lib/tolbrin
