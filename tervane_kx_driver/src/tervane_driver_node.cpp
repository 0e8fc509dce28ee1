// Entry point of the KX3300 driver.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <thread>

#include "tervane_driver/tervane_driver.hpp"

namespace {

// The SIGINT handler may only do async-signal-safe work. The orderly end runs
// on the stop thread, woken through a pipe: it shuts ROS down, which ends
// spinning (or the wait for the first data packet), and main then returns 0.
// Releasing the node there releases the DDS participant and its
// shared-memory files, which an immediate exit would leave behind.
int stop_pipe[2] = {-1, -1};

// Longer than one wait of a packet source, after which the node's threads
// have seen the stop; a process that is still there is ended regardless.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

[[noreturn]] void endProcess() {
  // On a thread of its own, so that not even a shutdown that hangs can keep
  // the process alive.
  std::thread([] { rclcpp::shutdown(); }).detach();
  std::this_thread::sleep_for(kShutdownGrace);
  _exit(0);
}

// Interrupted, or ROS shut down from outside: the usual end, not a failure.
bool stopped() { return tervane_driver::flag == 0 || !rclcpp::ok(); }

void stopThread() {
  char byte = 0;
  ssize_t got = 0;
  do {
    got = read(stop_pipe[0], &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1) {
    endProcess();
  }
}

// Starts the stop thread with every signal blocked, so that SIGINT is
// always handled on another thread and never interrupts the shutdown itself.
bool startStopThread() {
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
    return false;
  }
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  try {
    std::thread(stopThread).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

}  // namespace

// Returns after waking the stop thread, which ends the process: a handler
// that never returned would leave the interrupted thread holding whatever
// locks the shutdown may need.
void my_handler(int /*signal*/) {
  tervane_driver::flag = 0;
  const char byte = 1;
  // Without the stop thread the process can still end at once, only less
  // tidily.
  if (stop_pipe[1] < 0 || write(stop_pipe[1], &byte, 1) != 1) {
    _exit(0);
  }
}

int main(int argc, char** argv) {
  rclcpp::init(argc, argv);
  // Replaces the ROS library's own interrupt handling: an interrupt ends the
  // process at once, from any state.
  startStopThread();
  struct sigaction action {};
  action.sa_handler = my_handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  try {
    auto node = std::make_shared<tervane_driver::tervaneDriver>();
    if (!node->initialize()) {
      if (stopped()) {
        return 0;
      }
      RCLCPP_ERROR(node->get_logger(), "cannot initialize tervane driver.");
      // A failed start is reported to the caller; the node stops its own
      // threads when it is released.
      return 1;
    }
    rclcpp::spin(node);
  } catch (const std::exception&) {
    // ROS refuses new entities once an interrupt has shut it down in the
    // middle of start-up.
    if (stopped()) {
      return 0;
    }
    throw;
  }
  rclcpp::shutdown();
  return 0;
}
