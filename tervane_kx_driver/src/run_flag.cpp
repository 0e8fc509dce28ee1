#include "tervane_driver/run_flag.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tervane_driver {

// Written from a signal handler, so it must never take a lock.
static_assert(std::atomic<int>::is_always_lock_free, "the run flag must be lock-free");

std::atomic<int> flag{1};

namespace {

// Made before main runs, so that a signal handler never has to create it. Never read: once
// written it stays readable, and every later wait on it ends at once too.
const int stop_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

}  // namespace

void requestStop() {
  flag = 0;
  if (stop_event < 0) {
    return;
  }
  const int saved_errno = errno;
  const uint64_t one = 1;
  // Fails only when the counter is full, and then the event is readable already.
  if (write(stop_event, &one, sizeof(one)) < 0) {
  }
  errno = saved_errno;
}

int stopDescriptor() { return stop_event; }

}  // namespace tervane_driver
