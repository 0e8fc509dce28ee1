// A node's log lines on /rosout, as rcl publishes them: the lines of the logger named exactly as
// the node's logger, through the first node that registered that name.
#ifndef RCLCPP_COMPAT__ROSOUT_HPP_
#define RCLCPP_COMPAT__ROSOUT_HPP_

#include <memory>
#include <string>

#include "rcl_interfaces/msg/log.hpp"
#include "rclcpp/publisher.hpp"

namespace rclcpp {
namespace detail {

using RosoutPublisher = rclcpp::Publisher<rcl_interfaces::msg::Log>;

bool rosout_has_publisher(const std::string& logger_name);

// False, and nothing changes, if another publisher already serves that logger name.
bool rosout_add_publisher(const std::string& logger_name,
                          const std::shared_ptr<RosoutPublisher>& publisher);

// Only the publisher that was registered under the name is removed.
void rosout_remove_publisher(const std::string& logger_name, const RosoutPublisher* publisher);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP_COMPAT__ROSOUT_HPP_
