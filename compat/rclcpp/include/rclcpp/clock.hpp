#ifndef RCLCPP__CLOCK_HPP_
#define RCLCPP__CLOCK_HPP_

#include <memory>

#include "rcl/time.h"
#include "rclcpp/time.hpp"

namespace rclcpp {

// ROS time is system time here: simulated time (/clock) is not supported, so use_sim_time
// always reads false.
class Clock {
 public:
  using SharedPtr = std::shared_ptr<Clock>;
  using ConstSharedPtr = std::shared_ptr<const Clock>;
  using WeakPtr = std::weak_ptr<Clock>;
  using UniquePtr = std::unique_ptr<Clock>;

  template <typename... Args>
  static SharedPtr make_shared(Args&&... args) {
    return std::make_shared<Clock>(std::forward<Args>(args)...);
  }

  explicit Clock(rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);

  Time now();

  bool ros_time_is_active();

  rcl_clock_type_t get_clock_type() const;

 private:
  rcl_clock_type_t clock_type_;
};

}  // namespace rclcpp

#endif  // RCLCPP__CLOCK_HPP_
