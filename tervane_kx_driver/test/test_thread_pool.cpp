// The worker pool: draining at destruction, refusal once stopping, survival
// of throwing tasks, concurrency with two workers and order with one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tervane_driver/thread_pool.hpp"

namespace tervane_driver {
namespace {

using namespace std::chrono_literals;

// Both parties must arrive for either to pass; false if the other never comes.
class Rendezvous {
 public:
  bool arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    condition_.notify_all();
    return condition_.wait_for(lock, 10s, [this] { return arrived_ >= 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  int arrived_ = 0;
};

TEST(ThreadPool, DestructionRunsEveryQueuedTask) {
  std::atomic<int> done{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread releaser;
  {
    ThreadPool pool(2);
    // Both workers are held, so the rest is still queued when the pool goes.
    for (int i = 0; i < 2; ++i) {
      pool.enqueue([released, &done] {
        released.wait();
        ++done;
      });
    }
    for (int i = 0; i < 100; ++i) {
      pool.enqueue([&done] { ++done; });
    }
    // Released only once the destructor is (most likely) waiting for them.
    releaser = std::thread([&release] {
      std::this_thread::sleep_for(50ms);
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_EQ(done.load(), 102);
}

TEST(ThreadPool, EnqueueOnceStoppingIsRefused) {
  auto pool = std::make_unique<ThreadPool>(1);
  ThreadPool* raw = pool.get();
  std::promise<std::string> refusal;
  std::promise<void> running;
  raw->enqueue([raw, &refusal, &running] {
    running.set_value();
    // Runs on until the destructor has begun; what is queued meanwhile is
    // drained afterwards.
    for (;;) {
      try {
        raw->enqueue([] {});
      } catch (const std::runtime_error& error) {
        refusal.set_value(error.what());
        return;
      }
      std::this_thread::yield();
    }
  });
  running.get_future().wait();
  pool.reset();
  auto message = refusal.get_future();
  ASSERT_EQ(message.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(message.get(), "enqueue on stopped ThreadPool");
}

TEST(ThreadPool, ThrowingTasksLeaveBothWorkersAlive) {
  ThreadPool pool(2);
  auto first = pool.enqueue([] { throw std::runtime_error("failed to publish message"); });
  auto second = pool.enqueue([]() -> int { throw std::logic_error("boom"); });
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::logic_error);
  // Two tasks that can only finish together need two live workers.
  Rendezvous rendezvous;
  auto a = pool.enqueue([&rendezvous] { return rendezvous.arriveAndWait(); });
  auto b = pool.enqueue([&rendezvous] { return rendezvous.arriveAndWait(); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST(ThreadPool, OneWorkerRunsTasksInQueueOrder) {
  std::vector<int> order;
  {
    ThreadPool pool(1);
    for (int i = 0; i < 50; ++i) {
      pool.enqueue([&order, i] { order.push_back(i); });
    }
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(order[i], i);
  }
}

TEST(ThreadPool, ArgumentsAreBoundAndResultsReturned) {
  ThreadPool pool(2);
  auto sum =
      pool.enqueue([](int a, const std::string& b) { return a + static_cast<int>(b.size()); }, 40,
                   std::string("ab"));
  EXPECT_EQ(sum.get(), 42);
  // A task may queue another: the queue lock is not held while it runs.
  auto nested = pool.enqueue([&pool] { return pool.enqueue([] { return 7; }).get(); });
  EXPECT_EQ(nested.get(), 7);
}

}  // namespace
}  // namespace tervane_driver
