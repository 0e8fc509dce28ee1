// A fixed set of worker threads taking tasks from one first-in-first-out queue.
#ifndef TERVANE_DRIVER__THREAD_POOL_HPP_
#define TERVANE_DRIVER__THREAD_POOL_HPP_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tervane_driver {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads) {
    try {
      for (std::size_t i = 0; i < threads; ++i) {
        workers.emplace_back([this] { workerLoop(); });
      }
    } catch (...) {
      // Threads already started would end the process if left joinable.
      stopAndJoin();
      throw;
    }
  }

  // Runs every task still queued, then joins the workers in start order.
  ~ThreadPool() { stopAndJoin(); }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ThreadPool(ThreadPool&&) = delete;
  ThreadPool& operator=(ThreadPool&&) = delete;

  // The task's result, or the exception it raised, arrives through the future;
  // a worker never sees either, so a throwing task does not end it.
  template <typename F, typename... Args>
  auto enqueue(F&& f, Args&&... args)
      -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
    using Result = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    auto task = std::make_shared<std::packaged_task<Result()>>(
        [f = std::forward<F>(f), bound = std::make_tuple(std::forward<Args>(args)...)]() mutable {
          return std::apply(f, std::move(bound));
        });
    std::future<Result> result = task->get_future();
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      if (stop_requested) {
        throw std::runtime_error("enqueue on stopped ThreadPool");
      }
      task_queue.emplace([task] { (*task)(); });
    }
    queue_condition.notify_one();
    return result;
  }

 private:
  void workerLoop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(queue_mutex);
        queue_condition.wait(lock, [this] { return stop_requested || !task_queue.empty(); });
        if (stop_requested && task_queue.empty()) {
          return;
        }
        task = std::move(task_queue.front());
        task_queue.pop();
      }
      task();
    }
  }

  void stopAndJoin() {
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      stop_requested = true;
    }
    queue_condition.notify_all();
    for (std::thread& worker : workers) {
      if (worker.joinable()) {
        worker.join();
      }
    }
  }

  std::vector<std::thread> workers;
  std::queue<std::function<void()>> task_queue;
  std::mutex queue_mutex;
  std::condition_variable queue_condition;
  bool stop_requested = false;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__THREAD_POOL_HPP_
