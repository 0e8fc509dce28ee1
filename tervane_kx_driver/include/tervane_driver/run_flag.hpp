// The process-wide run flag: 1 while the process runs; requestStop clears it. A lock-free
// atomic, so a signal handler may write it while another thread is replaying a capture.
#ifndef TERVANE_DRIVER__RUN_FLAG_HPP_
#define TERVANE_DRIVER__RUN_FLAG_HPP_

#include <atomic>

namespace tervane_driver {

extern std::atomic<int> flag;

// True until a stop has been requested: the one process-wide stop condition, beside which a
// node has only its own stop request and ROS's shutdown.
inline bool processRunning() { return flag.load() == 1; }

// Clears `flag` and makes stopDescriptor() readable for good, so that every wait polling it
// ends at once instead of running out its time. Async-signal-safe: it is what the signal
// handler does.
void requestStop();

// A descriptor that turns readable, and stays so, once requestStop has run; -1 when the process
// could not make one (a wait then ends only by its own time).
int stopDescriptor();

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__RUN_FLAG_HPP_
