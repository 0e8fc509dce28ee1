#!/bin/sh
# Runs a command in a fresh network namespace whose only interface is lo, so a DDS test can
# neither reach nor disturb anything but itself, and in a mount namespace with a private
# /dev/shm, so the shared-memory ports of tests that run at the same time never meet.
exec unshare -n -m sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && ip link set lo up && exec "$@"' sh "$@"
