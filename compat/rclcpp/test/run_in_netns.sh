#!/bin/sh
# Runs a command in a fresh network namespace whose only interface is lo, so a DDS test can
# neither reach nor disturb anything but itself.
exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
