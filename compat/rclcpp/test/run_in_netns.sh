#!/bin/sh
# Runs a command in a fresh network namespace whose only interface is lo, so a DDS test can
# neither reach nor disturb anything but itself, and in a mount namespace with a private
# /dev/shm, so the shared-memory ports of tests that run at the same time never meet. The
# checkout's one way of entering such a namespace lives with the driver package, which must also
# build on its own with colcon.
# RUN_IN_NETNS_MULTICAST=1: lo also carries multicast (224.0.0.0/4 routed to it), as on a host
# where ROS 2 nodes run in their localhost mode.
if [ "${RUN_IN_NETNS_MULTICAST:-}" = 1 ]; then
  exec "$(dirname "$0")/../../../tervane_kx_driver/test/run_isolated.sh" --multicast "$@"
fi
exec "$(dirname "$0")/../../../tervane_kx_driver/test/run_isolated.sh" "$@"
