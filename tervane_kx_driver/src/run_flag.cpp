#include "tervane_driver/run_flag.hpp"

namespace tervane_driver {

// Written from a signal handler, so it must never take a lock.
static_assert(std::atomic<int>::is_always_lock_free, "the run flag must be lock-free");

std::atomic<int> flag{1};

}  // namespace tervane_driver
