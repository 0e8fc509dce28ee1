#!/bin/sh
# Runs a command in network and mount namespaces of its own: only lo is up, so nothing it sends
# can leave them, and /dev/shm is a private tmpfs, so the DDS participants of tests that run at
# the same time never share a shared-memory port. Every test, script and benchmark that starts a
# DDS program enters its namespace here (the scripts through scripts/lib.sh).
#   --device-address  also puts the device's default address 192.168.1.200 on lo
#   --multicast       also lets lo carry multicast (224.0.0.0/4)
# As root the namespaces are the system's own; otherwise a user namespace maps the caller to root
# inside them (no privileges are gained outside).
setup="ip link set lo up"
while :; do
  case "$1" in
    --device-address) setup="$setup && ip addr add 192.168.1.200/32 dev lo" ;;
    --multicast) setup="$setup && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo" ;;
    *) break ;;
  esac
  shift
done
user=
[ "$(id -u)" -eq 0 ] || user=-r
exec unshare $user -n -m sh -c "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && $setup && exec \"\$0\" \"\$@\"" "$@"
