// Entry point of the KX3300 driver.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define TERVANE_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TERVANE_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#if TERVANE_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

#include "tervane_driver/console.hpp"
#include "tervane_driver/run_flag.hpp"
#include "tervane_driver/tervane_driver.hpp"

namespace {

// A signal handler may only do async-signal-safe work. It requests the stop,
// which wakes every wait of the packet sources and the stop thread; that
// thread shuts ROS down, which ends spinning (or the wait for the first data
// packet), and main then returns 0. Releasing the node there releases the DDS
// participant and its shared-memory files, which an immediate exit would
// leave behind.
std::atomic<bool> stop_thread_running{false};

// Every signal that asks the process to end: each one, and any number of them
// in a row, ends it the same orderly way.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Far longer than the orderly end takes; a process that is still there is
// ended regardless.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

[[noreturn]] void endProcess() {
  // On a thread of its own, so that not even a shutdown that hangs can keep
  // the process alive.
  std::thread([] { rclcpp::shutdown(); }).detach();
  std::this_thread::sleep_for(kShutdownGrace);
  _exit(0);
}

// Interrupted, or ROS shut down from outside: the usual end, not a failure.
bool stopped() { return !tervane_driver::processRunning() || !rclcpp::ok(); }

void stopThread() {
  pollfd stop{tervane_driver::stopDescriptor(), POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&stop, 1, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready == 1) {
    endProcess();
  }
  stop_thread_running = false;
}

// Starts the stop thread with every signal blocked, so that a stop signal is
// always handled on another thread and never interrupts the shutdown itself.
void startStopThread() {
  if (tervane_driver::stopDescriptor() < 0) {
    return;
  }
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  stop_thread_running = true;
  try {
    std::thread(stopThread).detach();
  } catch (const std::system_error&) {
    stop_thread_running = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The what() of an exception as one console line: the runtime's messages may
// run over several lines (a name with a marker under the faulty character).
std::string oneLine(const char* text) {
  std::string line;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\n' || *c == '\r') {
      if (!line.empty() && line.back() != ' ') {
        line += ' ';
      }
    } else {
      line += *c;
    }
  }
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}

int reportFailure(const std::exception& error) {
  tervane_driver::console::printLine(tervane_driver::console::kRed, oneLine(error.what()));
  return 1;
}

// Everything of the process once ROS is initialised; the node is released
// before it returns.
int runNode() {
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
  } catch (const std::exception& error) {
    // ROS refuses new entities once a stop has shut it down in the middle of
    // start-up.
    if (stopped()) {
      return 0;
    }
    return reportFailure(error);
  }
  return 0;
}

// With the node released and ROS shut down, the DDS participant has closed
// and taken its shared-memory files with it. All that exit would still do is
// destroy the DDS library's participant factory, which sleeps 100 ms first:
// too long for a process that is to end at once.
[[noreturn]] void endNow() {
  std::cout.flush();
  std::fflush(nullptr);
#if TERVANE_LEAK_CHECK_AT_EXIT
  // Would otherwise run at exit.
  __lsan_do_leak_check();
#endif
  _exit(0);
}

}  // namespace

// Returns after waking the stop thread, which ends the process: a handler
// that never returned would leave the interrupted thread holding whatever
// locks the shutdown may need.
void my_handler(int /*signal*/) {
  tervane_driver::requestStop();
  // Without the stop thread the process can still end at once, only less
  // tidily.
  if (!stop_thread_running) {
    _exit(0);
  }
}

int main(int argc, char** argv) {
  // A malformed command line or parameter file is the user's to correct, not
  // a crash. The ROS library installs no signal handlers: ours replace them,
  // and a library that put its own back at shutdown would let a second signal
  // kill the process halfway through its orderly end.
  try {
    rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  } catch (const std::exception& error) {
    return reportFailure(error);
  }
  // A stop signal ends the process at once, from any state.
  startStopThread();
  struct sigaction action {};
  action.sa_handler = my_handler;
  sigemptyset(&action.sa_mask);
  for (const int signal : kStopSignals) {
    sigaddset(&action.sa_mask, signal);
  }
  for (const int signal : kStopSignals) {
    sigaction(signal, &action, nullptr);
  }

  if (runNode() != 0) {
    return 1;
  }
  rclcpp::shutdown();
  endNow();
}
