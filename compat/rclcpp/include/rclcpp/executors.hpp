/*
 * Offers one-call ways to spin a single node without managing an executor by hand. The templates
 * attach the node to an executor, wait on a future while its callbacks run, and detach it again.
 */
#ifndef RCLCPP__EXECUTORS_HPP_
#define RCLCPP__EXECUTORS_HPP_

#include <chrono>
#include <memory>

#include "rclcpp/executor.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/future_return_code.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp {

// Runs what is ready on the node now, then returns.
void spin_some(rclcpp::Node::SharedPtr node_ptr);

// Runs the node's callbacks until its context shuts down.
void spin(rclcpp::Node::SharedPtr node_ptr);

namespace executors {

template <typename FutureT, typename TimeRepT = int64_t, typename TimeT = std::milli>
rclcpp::FutureReturnCode spin_node_until_future_complete(
    rclcpp::Executor& executor, rclcpp::Node::SharedPtr node_ptr, const FutureT& future,
    std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1)) {
  // Throws if the node already belongs to an executor, so these helpers cannot be used on a node
  // that is being spun elsewhere.
  executor.add_node(node_ptr);
  auto retcode = executor.spin_until_future_complete(future, timeout);
  // Runs for SUCCESS, TIMEOUT and INTERRUPTED alike, leaving the node free to be added to an
  // executor again.
  executor.remove_node(node_ptr);
  return retcode;
}

}  // namespace executors

template <typename FutureT, typename TimeRepT = int64_t, typename TimeT = std::milli>
rclcpp::FutureReturnCode spin_until_future_complete(
    rclcpp::Node::SharedPtr node_ptr, const FutureT& future,
    std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1)) {
  rclcpp::ExecutorOptions options;
  // The executor's wait loop tests rclcpp::ok on its context, so it gets the node's own context in
  // case that is not the default one.
  options.context = node_ptr->get_node_transport()->context();
  rclcpp::executors::SingleThreadedExecutor executor(options);
  return executors::spin_node_until_future_complete<FutureT>(executor, node_ptr, future, timeout);
}

}  // namespace rclcpp

#endif  // RCLCPP__EXECUTORS_HPP_
