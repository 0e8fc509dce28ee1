// The node's binding of the ROS-free units' reports: console lines and system errors where the
// console sink writes them, warnings through the node's ROS logger.
#ifndef TERVANE_DRIVER__ROS_LOG_SINK_HPP_
#define TERVANE_DRIVER__ROS_LOG_SINK_HPP_

#include <rclcpp/rclcpp.hpp>
#include <string>

#include "tervane_driver/log_sink.hpp"

namespace tervane_driver {

class RosLogSink : public LogSink {
 public:
  // rclcpp::Logger has a copy constructor and no move constructor: it is copied either way.
  explicit RosLogSink(const rclcpp::Logger& logger) : logger(logger) {}

  void warning(const std::string& text) override { RCLCPP_WARN(logger, "%s", text.c_str()); }

 private:
  rclcpp::Logger logger;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__ROS_LOG_SINK_HPP_
