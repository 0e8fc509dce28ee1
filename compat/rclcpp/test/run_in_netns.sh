#!/bin/sh
# Runs a command in a fresh network namespace whose only interface is lo, so a DDS test can
# neither reach nor disturb anything but itself, and in a mount namespace with a private
# /dev/shm, so the shared-memory ports of tests that run at the same time never meet.
# RUN_IN_NETNS_MULTICAST=1: lo also carries multicast (224.0.0.0/4 routed to it), as on a host
# where ROS 2 nodes run in their localhost mode.
exec unshare -n -m sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && ip link set lo up &&
  if [ "${RUN_IN_NETNS_MULTICAST:-}" = 1 ]; then
    ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo; fi && exec "$@"' sh "$@"
