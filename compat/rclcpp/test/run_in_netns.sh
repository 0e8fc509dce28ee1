#!/bin/sh
# Runs a command in a fresh network namespace whose only interface is lo, so a DDS test can
# neither reach nor disturb anything but itself, and in a mount namespace with a private
# /dev/shm, so the shared-memory ports of tests that run at the same time never meet. The
# checkout's one way of entering such a namespace lives with the driver package, which must also
# build on its own with colcon.
exec "$(dirname "$0")/../../../tervane_kx_driver/test/run_isolated.sh" "$@"
