#!/usr/bin/env bash
# The Debian package on a fresh Debian 12 booted with its own systemd, following the README's
# "Deploying on a station": a minimal bookworm made by debootstrap (kept in the build tree) is
# booted with systemd-nspawn, so socket activation, the units' sandbox, the journal and a reboot
# behave as on a station. The package is installed with apt; an administrator who is not root
# and the operators bind through the socket before and after the service's first start, after a
# change of SocketGroup and after a reboot; the installed NorvaltDrv polls a simulated dispenser
# controller and a simulated field-bus control unit through the installed library; the journal
# has the service's own lines and the logs are readable by adm. Hostile registry values for the
# units are refused. An upgrade over the running service and a removal and new installation keep
# all of it; purge deletes the system root. Both packages pass lintian with no error or warning.
# Needs root. Runs as part of .ci/run.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$repo/build
base=$build/deb-base      # debootstrap's result, kept between runs of this tree
root=$build/deb-root      # a fresh copy of it for every run
work=$build/deb-station   # console output, the simulators' output
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
# shellcheck source=.ci/nspawn.sh
. "$repo/.ci/nspawn.sh"

step() { echo "-- $*"; }
fail() {
  echo "deb-station: $*" >&2
  if [ -n "$ns_init" ]; then
    in_root journalctl -b --no-pager -n 60 >&2 || true
  fi
  exit 1
}

if ! dpkg -s debootstrap systemd systemd-container lintian >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq debootstrap systemd systemd-container lintian >/dev/null
fi

sims=()
cleanup() {
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${sims[@]}"; do wait "$p" 2>/dev/null || true; done
  sims=()
  ns_poweroff
}
trap cleanup EXIT

step "packages"
./scripts/package.sh >/dev/null
deb=$(ls -t "$build"/norvaltdrv_*_amd64.deb | head -1)
debs=("$deb")
console=$(ls -t "$build"/norvaltdrv-console_*_amd64.deb 2>/dev/null | head -1 || true)
[ -z "$console" ] || debs+=("$console")
cmake --build build -j "$(nproc)" --target norvalt_zrnsim norvalt_fbsim norvalt_probe

step "lintian: no error, no warning"
# decisions BUILD-12
if ! report=$(lintian --fail-on error,warning "${debs[@]}" 2>&1); then
  echo "$report"
  fail "lintian"
fi

step "fresh Debian 12 root with systemd"
if [ ! -e "$base/.complete-systemd" ]; then
  rm -rf --one-file-system "$base"
  for attempt in 1 2 3; do
    if debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$base" \
         "$mirror" >"$build/debootstrap.log" 2>&1; then
      touch "$base/.complete-systemd"
      break
    fi
    echo "debootstrap failed (attempt $attempt):"; tail -5 "$build/debootstrap.log"
    for m in "$base/proc" "$base/sys" "$base/dev/pts"; do
      if mountpoint -q "$m"; then umount -l "$m"; fi
    done
    rm -rf --one-file-system "$base"
    sleep 10
  done
  [ -e "$base/.complete-systemd" ] || fail "debootstrap did not complete"
fi
rm -rf --one-file-system "$root" "$work"
cp -a "$base" "$root"
mkdir -p "$work"
# What the tests bring along: the package and the test programs (/tmp is the container's own).
ci=$root/srv/ci
mkdir -p "$ci"
cp "$deb" "$ci/"
cp "$build/tools/zrnsim/norvalt_zrnsim" "$build/tools/fbsim/norvalt_fbsim" \
   "$build/tools/norvalt_probe" "$ci/"
pkg=/srv/ci/$(basename "$deb")
ns_boot

apt_in_root() {  # log-name apt-arguments...
  local log=$1
  shift
  in_root env DEBIAN_FRONTEND=noninteractive apt-get "$@" >"$work/$log.log" 2>&1 ||
    { cat "$work/$log.log"; fail "apt-get $*"; }
}
reg=$root/var/lib/norvalt/registry/HKLM.reg
sock=/run/norvalt/NorvaltDrv.sock
# Links are tested as links: their targets are paths inside the root.
enabled() { [ -L "$root/etc/systemd/system/$1" ]; }
active() { in_root systemctl is-active --quiet "$1"; }
# The socket as the socket unit made it: root's, the group given, mode 0660.
socket_is() {  # group context
  local got
  got=$(in_root stat -c '%U:%G %a' "$sock" 2>&1) || fail "$2: no socket ($got)"
  [ "$got" = "root:$1 660" ] || fail "$2: the socket is $got, not root:$1 660"
}
binds() {  # user context
  as_user "$1" /srv/ci/norvalt_probe --post 0 --seconds 20 >"$work/probe.out" 2>&1 ||
    { cat "$work/probe.out"; fail "$2: $1 cannot bind"; }
}
refused() {  # user context
  if as_user "$1" /srv/ci/norvalt_probe --post 0 --seconds 2 >"$work/probe.out" 2>&1; then
    fail "$2: $1 was let in"
  fi
  grep -q "Permission denied" "$work/probe.out" || { cat "$work/probe.out"; fail "$2: $1 not refused"; }
}
wait_inactive() {  # unit
  local _
  for _ in $(seq 200); do
    active "$1" || return 0
    sleep 0.1
  done
  fail "$1 stays active"
}
registry_is_norvalts() {
  local f
  for f in "$root"/var/lib/norvalt "$root"/var/lib/norvalt/registry/*; do
    [ "$(stat -c %u "$f")" = "$norvalt" ] || fail "$1: ${f#"$root"} is not norvalt's"
  done
}
# Adds lines before the registry's closing "End", as the README has the administrator do.
registry_add() {
  awk -v add="$1" '$0 == "End" { print add } { print }' "$reg" >"$reg.new"
  chown --reference="$reg" "$reg.new"
  chmod --reference="$reg" "$reg.new"
  mv "$reg.new" "$reg"
}

step "README: install the package"
apt_in_root apt-install install -y -q "$pkg"
in_root id norvalt | grep -q '(dialout)' || fail "the service account is not in dialout"
norvalt=$(in_root id -u norvalt)
registry_is_norvalts "installed"
[ "$(stat -c %a "$reg")" = 644 ] || fail "HKLM.reg has mode $(stat -c %a "$reg")"
enabled sockets.target.wants/NorvaltDrv.socket || fail "the socket is not enabled"
! enabled multi-user.target.wants/NorvaltDrv.service ||
  fail "the service is enabled: manual start (socket activation) is the default"
[ -e "$root/usr/share/man/man8/NorvaltDrv.8.gz" ] || fail "no manual page"
active NorvaltDrv.socket || fail "the installation did not start the socket"
socket_is sudo "installed"

step "units: systemd-analyze verify and security, as the station's systemd reads them"
in_root systemd-analyze verify NorvaltDrv.service NorvaltDrv.socket
# --threshold is on the 0-100 scale: 49 means below 5.0 ("OK").
# decisions BUILD-4
in_root systemd-analyze security --threshold=49 NorvaltDrv.service | tail -1

step "an administrator who is not root binds before and after the service's first start"
in_root useradd --create-home --groups sudo bob
! active NorvaltDrv.service || fail "the service runs before any client"
binds bob "the first client"
[ "$(in_root systemctl show -P ExecMainStartTimestampMonotonic NorvaltDrv.service)" != 0 ] ||
  fail "the first client did not start the service"
socket_is sudo "the service's first start"
binds bob "the service running"
in_root systemctl stop NorvaltDrv.service
socket_is sudo "the service stopped"

step "simulators: a dispenser controller and a field-bus control unit on the station's terminals"
# Transient units of the station's systemd: they end with the container, not with a host process.
in_root systemd-run --quiet --unit=ci-zrnsim -p StandardOutput=file:/srv/ci/zrnsim.out \
  -p StandardError=inherit /srv/ci/norvalt_zrnsim --pty --controller 1:40:74
mkfifo "$ci/fbsim.in"
sleep 3600 >"$ci/fbsim.in" &
sims+=($!)
in_root systemd-run --quiet --unit=ci-fbsim -p StandardInput=file:/srv/ci/fbsim.in \
  -p StandardOutput=file:/srv/ci/fbsim.out -p StandardError=inherit \
  /srv/ci/norvalt_fbsim -a 1 -p 1
for _ in $(seq 100); do
  grep -q '^PTY ' "$ci/zrnsim.out" && [ -s "$ci/fbsim.out" ] && break
  sleep 0.1
done
native=$(awk '/^PTY /{print $2; exit}' "$ci/zrnsim.out")
fieldbus=$(head -1 "$ci/fbsim.out")
[ -n "$native" ] && [ -n "$fieldbus" ] || fail "the simulators did not start"
# Serial devices belong to root:dialout with mode 0660; the terminals are made alike.
in_root chgrp dialout "$native" "$fieldbus"
in_root chmod 0660 "$native" "$fieldbus"

step "README: map COM ports to device paths (registry text file)"
registry_add "$(printf '%s\n' '[HARDWARE]' '[HARDWARE\DEVICEMAP]' \
  '[HARDWARE\DEVICEMAP\SERIALCOMM]' "COM1=sz:$native" "COM3=sz:$fieldbus")"

step "README: configure the ports"
in_root NorvaltDrv /INSTALL /SILENT /PROTOCOL=3 /PORT=CUST /COM1=ZRN9600 /COM3=MN9600
grep -q '^ExecStart="/usr/bin/NorvaltDrv"$' "$root/etc/systemd/system/NorvaltDrv.service" ||
  fail "/INSTALL did not write the installed program's path"
registry_is_norvalts "/INSTALL as root"
[ "$(stat -c %a "$reg")" = 644 ] || fail "/INSTALL changed HKLM.reg's mode"
socket_is sudo "/INSTALL"

step "a client binds and finds the native post; the field-bus unit is polled"
as_user bob /srv/ci/norvalt_probe --post 1 --seconds 60 >"$work/probe.out" 2>&1 ||
  { cat "$work/probe.out"; fail "no client bound or Post1 was not found"; }
polled=0
for _ in $(seq 60); do
  echo show >"$ci/fbsim.in" 2>/dev/null || true
  if [ "$(wc -l <"$ci/fbsim.out")" -gt 1 ]; then polled=1; break; fi
  sleep 0.5
done
[ "$polled" = 1 ] || fail "the field-bus unit saw no request"
grep -rqa "Modbus library /usr/lib/norvalt/libnorvalt_modbus.so MBInitialize 1" \
  "$root/var/lib/norvalt/c/" || fail "the installed field-bus library was not loaded"

step "README: the journal has the service's own lines; adm reads the logs"
journal() { in_root journalctl -u NorvaltDrv.service --no-pager -o cat; }
# The journal files a line a moment after it was written.
journal_has() {  # grep-arguments...
  local _
  for _ in $(seq 50); do
    journal | grep -q "$@" && return 0
    sleep 0.1
  done
  return 1
}
journal_has -x "Started; ports: COM1 ZRN9600 (native), COM3 MN9600 (field-bus)" ||
  { journal; fail "the journal does not name the ports at the start"; }
in_root useradd --create-home --groups adm carol
as_user carol journalctl -u NorvaltDrv.service --no-pager -o cat | grep -q "^Started; ports: COM1" ||
  fail "a member of adm does not read the service's journal"
as_user carol head -c 1 /var/lib/norvalt/c/NorvaltDrv1.LG1 >/dev/null ||
  fail "a member of adm cannot read the protocol log"

step "README: let operators in (SocketGroup), with the service stopped"
in_root groupadd operators
in_root useradd --create-home alice
in_root usermod -a -G operators alice
registry_add "$(printf '%s\n' '[Software\Norvalt\Drv\Transport]' 'SocketGroup=sz:operators')"
# Run while the service serves a client, /INSTALL leaves the socket (and the client) alone and
# says what to run.
in_root systemd-run --quiet --unit=ci-client -p User=bob /srv/ci/norvalt_probe --post 99 --seconds 30
for _ in $(seq 100); do active NorvaltDrv.service && break; sleep 0.1; done
in_root NorvaltDrv /INSTALL /SILENT >"$work/install.out" 2>&1 ||
  { cat "$work/install.out"; fail "/INSTALL"; }
grep -q "systemctl stop NorvaltDrv.service && systemctl restart NorvaltDrv.socket" \
  "$work/install.out" || { cat "$work/install.out"; fail "/INSTALL did not say how to apply the group"; }
socket_is sudo "/INSTALL while the service runs"
active ci-client || fail "/INSTALL ended a client's session"
in_root systemctl stop ci-client
in_root systemctl stop NorvaltDrv.service
in_root NorvaltDrv /INSTALL /SILENT >"$work/install.out" 2>&1 ||
  { cat "$work/install.out"; fail "/INSTALL"; }
grep -q "NorvaltDrv.socket was restarted" "$work/install.out" ||
  { cat "$work/install.out"; fail "/INSTALL did not restart the socket"; }
grep -qx 'SocketGroup=operators' "$root/etc/systemd/system/NorvaltDrv.socket" ||
  fail "the socket unit did not get the group"
socket_is operators "/INSTALL with SocketGroup"
binds alice "SocketGroup=operators"
refused bob "SocketGroup=operators"
socket_is operators "the service started by an operator"

step "a unit setting the service account could forge is refused, the units untouched"
cp "$root/etc/systemd/system/NorvaltDrv.socket" "$work/socket.unit"
cp "$reg" "$work/HKLM.reg"
# A backslash at the end continues the line for systemd; %00 is a NUL byte in the registry file.
for forged in 'operators\\' 'oper%00ators'; do
  cp "$work/HKLM.reg" "$reg"
  sed -i "s/^SocketGroup=sz:operators\$/SocketGroup=sz:$forged/" "$reg"
  grep -q "^SocketGroup=sz:oper.*[%\\]" "$reg" || fail "the forged value was not written"
  if in_root NorvaltDrv /INSTALL /SILENT >"$work/install.out" 2>&1; then
    fail "/INSTALL accepted SocketGroup $forged"
  fi
  grep -q "SocketGroup" "$work/install.out" ||
    { cat "$work/install.out"; fail "the refusal of $forged does not name SocketGroup"; }
  cmp -s "$work/socket.unit" "$root/etc/systemd/system/NorvaltDrv.socket" ||
    fail "a refused /INSTALL changed the socket unit"
done
cp "$work/HKLM.reg" "$reg"

step "reboot: the socket keeps its group, operators bind"
cleanup
ns_boot
active NorvaltDrv.socket || fail "the socket is not started at boot"
socket_is operators "after the reboot"
binds alice "after the reboot"
socket_is operators "the first start after the reboot"
refused bob "after the reboot"

step "README: the automatic start"
in_root systemctl stop NorvaltDrv.service
in_root NorvaltDrv /INSTALL /SILENT /START=AUTO
grep -qx 'Start=dword:2' "$reg" || fail "/START=AUTO did not record the automatic start"
grep -q 'COM1=ZRN9600 COM3=MN9600' "$reg" || fail "/START=AUTO changed the port settings"
enabled multi-user.target.wants/NorvaltDrv.service || fail "the service is not enabled at boot"
! enabled sockets.target.wants/NorvaltDrv.socket || fail "the socket is enabled besides"
in_root systemctl start NorvaltDrv.service
socket_is operators "the automatic start"
binds alice "the automatic start"

step "README: upgrade over the running service keeps the registry, its owner, the units, the socket"
cp "$root/etc/systemd/system/NorvaltDrv.service" "$work/service.unit"
cp "$root/etc/systemd/system/NorvaltDrv.socket" "$work/socket.unit"
apt_in_root apt-upgrade install -y -q --reinstall "$pkg"
active NorvaltDrv.service || fail "the upgrade ended the service"
grep -q '^COM3=sz:' "$reg" || fail "the upgrade lost the port map"
grep -qx 'SocketGroup=sz:operators' "$reg" || fail "the upgrade lost SocketGroup"
registry_is_norvalts "upgraded"
cmp -s "$work/service.unit" "$root/etc/systemd/system/NorvaltDrv.service" ||
  fail "the upgrade changed the service unit /INSTALL wrote"
cmp -s "$work/socket.unit" "$root/etc/systemd/system/NorvaltDrv.socket" ||
  fail "the upgrade changed the socket unit /INSTALL wrote"
socket_is operators "upgraded"
binds alice "upgraded"
refused bob "upgraded"

step "README: stop the service"
in_root NorvaltDrv /STOP
wait_inactive NorvaltDrv.service
journal_has "^Stopped: asked by a client" ||
  { journal; fail "the journal does not show the service's stop and its reason"; }

step "README: remove keeps /var/lib/norvalt; installing again enables the automatic start"
apt_in_root apt-remove remove -y -q norvaltdrv
[ -e "$reg" ] || fail "remove deleted the registry"
[ ! -e "$root/usr/bin/NorvaltDrv" ] || fail "remove left the program"
! enabled sockets.target.wants/NorvaltDrv.socket || fail "remove left the socket enabled"
! enabled multi-user.target.wants/NorvaltDrv.service || fail "remove left the service enabled"
! active NorvaltDrv.socket || fail "remove left the socket listening"
apt_in_root apt-reinstall install -y -q "$pkg"
grep -qx 'Start=dword:2' "$reg" || fail "installing again lost the automatic start"
enabled multi-user.target.wants/NorvaltDrv.service ||
  fail "installing over the kept registry did not enable the service"
! enabled sockets.target.wants/NorvaltDrv.socket || fail "installing again enabled the socket"
registry_is_norvalts "installed again"
active NorvaltDrv.service || fail "installing again did not start the service"
socket_is operators "installed again"
binds alice "installed again"
refused bob "installed again"

step "README: purge deletes the system root"
apt_in_root apt-purge purge -y -q norvaltdrv
[ ! -e "$root/var/lib/norvalt" ] || fail "purge left /var/lib/norvalt"
echo "deb-station passed"
