# A Debian root booted with its own systemd, for .ci/deb-station.sh (sourced). systemd-nspawn
# runs here without a host systemd: no registration, no scope of its own, no network. Commands
# run inside through nsenter into the container's namespaces, so systemctl, journalctl and
# socket activation are the container's, as on a station. Needs root.
#
#   root=<folder> work=<folder>; ns_boot; in_root <cmd>...; as_user <user> <cmd>...; ns_poweroff

ns_pid=
ns_init=

# Boots $root and waits until its systemd has finished starting (running or degraded).
ns_boot() {
  systemd-nspawn -D "$root" --boot --register=no --keep-unit --private-network \
    -M norvalt-ci >>"$work/console.log" 2>&1 </dev/null &
  ns_pid=$!
  ns_init=
  local _ state=
  for _ in $(seq 200); do
    ns_init=$(pgrep -P "$ns_pid" | head -1 || true)
    [ -n "$ns_init" ] && break
    sleep 0.1
  done
  [ -n "$ns_init" ] || { tail -20 "$work/console.log"; echo "nspawn: no init" >&2; return 1; }
  for _ in $(seq 300); do
    state=$(nsenter -t "$ns_init" -a systemctl is-system-running 2>/dev/null || true)
    case "$state" in running | degraded) return 0 ;; esac
    sleep 0.2
  done
  tail -20 "$work/console.log"
  echo "nspawn: the container did not finish booting ($state)" >&2
  return 1
}

# A command as the container's root, with a clean environment.
in_root() {
  nsenter -t "$ns_init" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# A command as a user of the container, with that user's groups as a fresh login gives them.
as_user() {
  local user=$1
  shift
  in_root setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i PATH=/usr/bin:/bin HOME=/srv/ci "$@"
}

# Shuts the container down (systemd stops every unit, as at a station's shutdown).
ns_poweroff() {
  [ -n "$ns_pid" ] || return 0
  in_root systemctl poweroff >/dev/null 2>&1 || true
  local _
  for _ in $(seq 600); do
    kill -0 "$ns_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$ns_pid" 2>/dev/null; then
    echo "nspawn: the container did not power off; killed" >&2
    kill -9 "$ns_pid" 2>/dev/null || true
  fi
  wait "$ns_pid" 2>/dev/null || true
  ns_pid=
  ns_init=
}
