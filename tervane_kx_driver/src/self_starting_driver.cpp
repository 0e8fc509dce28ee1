#include "tervane_driver/self_starting_driver.hpp"

#include <exception>
#include <memory>

#include "tervane_driver/console.hpp"

namespace tervane_driver {

SelfStartingDriver::SelfStartingDriver(const rclcpp::NodeOptions& options)
    : node_(std::make_shared<tervaneDriver>(options)),
      started_(start_result_.get_future().share()),
      start_thread_([this] { start_result_.set_value(start()); }) {}

SelfStartingDriver::~SelfStartingDriver() {
  node_->requestNodeStop();
  start_thread_.join();
}

bool SelfStartingDriver::start() {
  try {
    if (node_->initializeWith(&tervaneDriver::getLidarInformation)) {
      return true;
    }
    // Giving up because the host is ending, or is releasing the node, is no failure.
    if (node_->keepRunning()) {
      RCLCPP_ERROR(node_->get_logger(), "cannot initialize tervane driver.");
    }
  } catch (const std::exception& error) {
    // On this thread an exception that got away would end the host's process.
    if (node_->keepRunning()) {
      console::printLine(console::kRed, error.what());
    }
  } catch (...) {
    if (node_->keepRunning()) {
      RCLCPP_ERROR(node_->get_logger(), "cannot initialize tervane driver.");
    }
  }
  // Inert: whatever start-up had begun (the device-information thread) ends, and the services
  // answer that the device is not ready.
  node_->requestNodeStop();
  return false;
}

}  // namespace tervane_driver
