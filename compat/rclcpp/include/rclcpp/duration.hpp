/*
 * Holds a signed span of time as one rcl_duration_t and converts it to and from std::chrono
 * durations and the builtin_interfaces message. Chrono input in other units is first cast to
 * nanoseconds and handed to the nanoseconds constructor, and to_chrono goes the other way through
 * nanoseconds(). Comparisons, sums and differences take another Duration, so a chrono or message
 * operand on the right is converted first.
 */
#ifndef RCLCPP__DURATION_HPP_
#define RCLCPP__DURATION_HPP_

#include <chrono>
#include <cstdint>

#include "builtin_interfaces/msg/duration.hpp"
#include "rcl/time.h"

namespace rclcpp {

class Duration {
 public:
  // nanoseconds is unsigned, so a negative span needs a negative seconds value.
  Duration(int32_t seconds, uint32_t nanoseconds);

  explicit Duration(std::chrono::nanoseconds nanoseconds);

  // Implicit on purpose, as in rclcpp: any chrono duration converts.
  template <class Rep, class Period>
  Duration(const std::chrono::duration<Rep, Period>& duration)  // NOLINT(runtime/explicit)
      : Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(duration)) {}

  Duration(const builtin_interfaces::msg::Duration& duration_msg);  // NOLINT(runtime/explicit)

  explicit Duration(const rcl_duration_t& duration);

  Duration(const Duration& rhs) = default;
  Duration& operator=(const Duration& rhs) = default;
  Duration& operator=(const builtin_interfaces::msg::Duration& duration_msg);

  // Saturates at the limits of the message's int32 seconds.
  operator builtin_interfaces::msg::Duration() const;

  bool operator==(const Duration& rhs) const;
  bool operator!=(const Duration& rhs) const;
  bool operator<(const Duration& rhs) const;
  bool operator<=(const Duration& rhs) const;
  bool operator>=(const Duration& rhs) const;
  bool operator>(const Duration& rhs) const;

  Duration operator+(const Duration& rhs) const;
  Duration& operator+=(const Duration& rhs);
  Duration operator-(const Duration& rhs) const;
  Duration& operator-=(const Duration& rhs);
  Duration operator*(double scale) const;
  Duration& operator*=(double scale);

  static Duration max();

  rcl_duration_value_t nanoseconds() const;

  double seconds() const;

  static Duration from_seconds(double seconds);

  static Duration from_nanoseconds(rcl_duration_value_t nanoseconds);

  // Truncates toward zero when DurationT is a coarser integral unit: 1,500,000,000 ns as
  // std::chrono::seconds gives 1, not 2.
  template <class DurationT>
  DurationT to_chrono() const {
    return std::chrono::duration_cast<DurationT>(std::chrono::nanoseconds(this->nanoseconds()));
  }

 private:
  friend class Time;
  rcl_duration_t rcl_duration_;
  // Private, so outside code has to supply a value; Time can still use it as a friend.
  Duration();
};

}  // namespace rclcpp

#endif  // RCLCPP__DURATION_HPP_
