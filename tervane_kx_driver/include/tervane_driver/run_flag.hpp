// The process-wide run flag: 1 while the process runs; the SIGINT handler
// clears it. A lock-free atomic, so the handler may write it while another
// thread is replaying a capture.
#ifndef TERVANE_DRIVER__RUN_FLAG_HPP_
#define TERVANE_DRIVER__RUN_FLAG_HPP_

#include <atomic>

namespace tervane_driver {

extern std::atomic<int> flag;

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__RUN_FLAG_HPP_
