/*
 * Represents a point in time tagged with the clock type it belongs to. Adding or subtracting a
 * Duration gives another Time, and subtracting two Times gives a Duration. It also converts to and
 * from the builtin_interfaces message.
 */
#ifndef RCLCPP__TIME_HPP_
#define RCLCPP__TIME_HPP_

#include <cstdint>

#include "builtin_interfaces/msg/time.hpp"
#include "rcl/time.h"
#include "rclcpp/duration.hpp"

namespace rclcpp {

class Clock;

class Time {
 public:
  // Throws std::runtime_error for negative seconds.
  Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);

  // The default is system time, but a message converts to ROS time, so comparing Time(0) with a
  // Time made from a message throws unless the clock types are matched explicitly.
  explicit Time(int64_t nanoseconds = 0, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);

  Time(const Time& rhs) = default;

  // A message carries no clock type; like rclcpp we assume ROS time.
  Time(const builtin_interfaces::msg::Time& time_msg,  // NOLINT(runtime/explicit)
       rcl_clock_type_t clock_type = RCL_ROS_TIME);

  explicit Time(const rcl_time_point_t& time_point);

  ~Time() = default;

  // The clock type is lost here: a system time sent through a message comes back as ROS time by
  // default.
  operator builtin_interfaces::msg::Time() const;

  Time& operator=(const Time& rhs) = default;
  Time& operator=(const builtin_interfaces::msg::Time& time_msg);

  // Comparing or subtracting times of different clock types throws std::runtime_error.
  bool operator==(const Time& rhs) const;
  bool operator!=(const Time& rhs) const;
  bool operator<(const Time& rhs) const;
  bool operator<=(const Time& rhs) const;
  bool operator>=(const Time& rhs) const;
  bool operator>(const Time& rhs) const;

  Time operator+(const Duration& rhs) const;
  Duration operator-(const Time& rhs) const;
  Time operator-(const Duration& rhs) const;
  Time& operator+=(const Duration& rhs);
  Time& operator-=(const Duration& rhs);

  rcl_time_point_value_t nanoseconds() const;

  static Time max();

  double seconds() const;

  rcl_clock_type_t get_clock_type() const;

 private:
  rcl_time_point_t rcl_time_;
  friend Clock;
};

// A free function, because a member operator needs the Time on the left.
Time operator+(const Duration& lhs, const Time& rhs);

}  // namespace rclcpp

#endif  // RCLCPP__TIME_HPP_
