# Sourced by the scripts: what they share about the checkout, its build trees and the namespaces
# that DDS programs run in.

# The checkout, whichever script sourced this file and wherever it was started from.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# A path as given, or taken from the checkout when it is relative.
in_checkout() {
  case "$1" in
    /*) echo "$1" ;;
    *) echo "$root/$1" ;;
  esac
}

# Sets build_dir to BUILD_DIR, or to the given default, with a relative path taken from the
# checkout, so that every script and every build step it starts means the same tree.
set_build_dir() {
  build_dir=$(in_checkout "${BUILD_DIR:-$1}")
}

# "$isolated" COMMAND... runs the command in a network namespace of its own, where only lo is
# up, with a private /dev/shm (--device-address and --multicast before the command as for the
# tests). A program rather than a function, so that timeout and exec can start it too; the
# package's tests use the same one, which is why it lives in the package.
isolated=$root/tervane_kx_driver/test/run_isolated.sh
