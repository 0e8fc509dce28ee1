// The driver node for a host that makes and spins it by itself, as a component container does:
// once made, it starts on a thread of its own.
#ifndef TERVANE_DRIVER__SELF_STARTING_DRIVER_HPP_
#define TERVANE_DRIVER__SELF_STARTING_DRIVER_HPP_

#include <future>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <thread>

#include "tervane_driver/tervane_driver.hpp"

namespace tervane_driver {

// The start-up thread does what initialize does, but its wait for the first data packet only
// waits: the host's executor, which spins the node, answers the services meanwhile. Neither the
// constructor nor the host's executor is held up, and no second executor ever spins the node.
// A failed start prints its red line and leaves the node inert; nothing ends the process.
class SelfStartingDriver {
 public:
  explicit SelfStartingDriver(const rclcpp::NodeOptions& options);
  // Ends a start-up still waiting for the first data packet within one wait of its source,
  // then releases the node.
  ~SelfStartingDriver();

  SelfStartingDriver(const SelfStartingDriver&) = delete;
  SelfStartingDriver& operator=(const SelfStartingDriver&) = delete;

  const std::shared_ptr<tervaneDriver>& node() const { return node_; }
  // Ready once start-up has ended: true when the node acquires, false when it failed or gave up.
  std::shared_future<bool> started() const { return started_; }

 private:
  bool start();

  const std::shared_ptr<tervaneDriver> node_;
  std::promise<bool> start_result_;
  const std::shared_future<bool> started_;
  std::thread start_thread_;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__SELF_STARTING_DRIVER_HPP_
