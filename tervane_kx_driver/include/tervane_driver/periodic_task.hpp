// A task run once a period on a thread of its own until the owner stops it. The stop wakes the
// wait, so that destroying the owner is never held up by a period. ROS-free.
#ifndef TERVANE_DRIVER__PERIODIC_TASK_HPP_
#define TERVANE_DRIVER__PERIODIC_TASK_HPP_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace tervane_driver {

class PeriodicTask {
 public:
  // Runs `task` one period after the start and every period after that, on a steady schedule.
  PeriodicTask(std::chrono::nanoseconds period, std::function<void()> task)
      : period_(period), task_(std::move(task)), thread_([this] { run(); }) {}

  ~PeriodicTask() { stop(); }

  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Waits for a task in progress to end; no task runs after it.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void run() {
    auto due = std::chrono::steady_clock::now() + period_;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_until(lock, due, [this] { return stopping_; })) {
      lock.unlock();
      task_();
      lock.lock();
      due += period_;
      // A task held up for longer than a period (a stopped process) is not run again and again
      // to catch up.
      const auto now = std::chrono::steady_clock::now();
      if (due < now) {
        due = now + period_;
      }
    }
  }

  const std::chrono::nanoseconds period_;
  const std::function<void()> task_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Last, so that it starts once every member it uses is made.
  std::thread thread_;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__PERIODIC_TASK_HPP_
