#ifndef RCLCPP__EXECUTOR_HPP_
#define RCLCPP__EXECUTOR_HPP_

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/contexts/default_context.hpp"
#include "rclcpp/executor_options.hpp"
#include "rclcpp/future_return_code.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp {

// Runs the callbacks of its nodes' subscriptions, services and clients, on the thread that
// calls spin*, and on that thread only.
class Executor {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(Executor)

  explicit Executor(const rclcpp::ExecutorOptions& options = rclcpp::ExecutorOptions());
  virtual ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  virtual void spin() = 0;

  // Throws std::runtime_error if the node is already in an executor.
  virtual void add_node(rclcpp::Node::SharedPtr node_ptr, bool notify = true);
  virtual void remove_node(rclcpp::Node::SharedPtr node_ptr, bool notify = true);

  // Adds the node, runs what is ready, removes the node.
  void spin_node_some(rclcpp::Node::SharedPtr node);
  void spin_node_once(rclcpp::Node::SharedPtr node,
                      std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));

  // Runs, once each, the callbacks whose work is ready now; does not wait for more.
  virtual void spin_some(std::chrono::nanoseconds max_duration = std::chrono::nanoseconds(0));
  // As spin_some, but keeps going while work is ready and max_duration has not passed.
  virtual void spin_all(std::chrono::nanoseconds max_duration);
  // Waits up to timeout (negative: forever) for work, then runs one callback.
  virtual void spin_once(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));

  template <typename FutureT, typename TimeRepT = int64_t, typename TimeT = std::milli>
  FutureReturnCode spin_until_future_complete(
      const FutureT& future,
      std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1)) {
    auto future_ready = [&future] {
      return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    if (future_ready()) return FutureReturnCode::SUCCESS;
    const auto timeout_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    const auto deadline = std::chrono::steady_clock::now() + timeout_ns;
    SpinningGuard guard(*this);
    while (rclcpp::ok(context_) && spinning_.load()) {
      std::chrono::nanoseconds left(-1);
      if (timeout_ns >= std::chrono::nanoseconds::zero()) {
        left = std::max(std::chrono::nanoseconds::zero(),
                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                            deadline - std::chrono::steady_clock::now()));
      }
      spin_once_impl(left);
      if (future_ready()) return FutureReturnCode::SUCCESS;
      if (timeout_ns >= std::chrono::nanoseconds::zero() &&
          std::chrono::steady_clock::now() >= deadline) {
        return FutureReturnCode::TIMEOUT;
      }
    }
    return FutureReturnCode::INTERRUPTED;
  }

  // Makes spin() return soon, from any thread.
  void cancel();

 protected:
  class SpinningGuard {
   public:
    explicit SpinningGuard(Executor& executor);
    ~SpinningGuard();

   private:
    Executor& executor_;
  };

  // Waits at most `timeout` (negative: up to a short slice) for work and runs one callback.
  // Returns whether it ran one.
  bool spin_once_impl(std::chrono::nanoseconds timeout);
  // Runs every ready callback once. Returns how many ran.
  size_t execute_ready();

  rclcpp::Context::SharedPtr context_;
  std::atomic<bool> spinning_{false};

 private:
  std::vector<std::shared_ptr<detail::Waitable>> collect();

  std::mutex nodes_mutex_;
  std::vector<std::weak_ptr<detail::NodeTransport>> nodes_;
  OnShutdownCallbackHandle shutdown_handle_;
};

}  // namespace rclcpp

#endif  // RCLCPP__EXECUTOR_HPP_
