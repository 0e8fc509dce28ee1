/*
 * Time points and durations are both held as one signed 64-bit count of nanoseconds, and a time
 * point also carries the type of the clock it came from. Constructors fold seconds and nanoseconds
 * into that count, arithmetic tests the range before it computes, and conversion to a message
 * splits the count again. A clock reads a standard library clock and stamps the result with its
 * own type, which later comparisons and subtractions of two times require to match.
 */
#include "rclcpp/time.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "rclcpp/clock.hpp"
#include "rclcpp/duration.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp {

namespace {

constexpr rcl_duration_value_t kNanosecondsPerSecond = RCL_S_TO_NS(1);

// Lets the constructors of Time set the clock type in the initializer list and fill in the
// nanoseconds in the body, after their checks.
rcl_time_point_t init_time_point(rcl_clock_type_t clock_type) {
  rcl_time_point_t time_point;
  time_point.nanoseconds = 0;
  time_point.clock_type = clock_type;
  return time_point;
}

// Shared by both seconds() methods. A double holds 53 significant bits, so beyond about 104 days
// of nanoseconds the result can no longer tell every single nanosecond apart; exact work belongs
// on nanoseconds().
double to_seconds(int64_t nanoseconds) {
  return std::chrono::duration<double>(std::chrono::nanoseconds(nanoseconds)).count();
}

// Has to run before the addition itself, since signed overflow is undefined behaviour and can't be
// tested for afterwards. The largest int64_t plus 1 throws overflow_error, the smallest plus -1
// underflow_error. Both derive from std::runtime_error, so one handler can catch these and the
// clock type errors.
void check_sum(int64_t x, int64_t y, const char* what) {
  if (add_will_overflow(x, y)) {
    throw std::overflow_error(std::string(what) + " leads to int64_t overflow");
  }
  if (add_will_underflow(x, y)) {
    throw std::underflow_error(std::string(what) + " leads to int64_t underflow");
  }
}

void check_difference(int64_t x, int64_t y, const char* what) {
  if (sub_will_overflow(x, y)) {
    throw std::overflow_error(std::string(what) + " leads to int64_t overflow");
  }
  if (sub_will_underflow(x, y)) {
    throw std::underflow_error(std::string(what) + " leads to int64_t underflow");
  }
}

}  // namespace

// Duration

Duration::Duration() { rcl_duration_.nanoseconds = 0; }

// The nanoseconds always count forwards, also from negative seconds: (-2, 500000000) is -1.5 s.
// They may exceed a second and then carry over: (1, 1500000000) is 2.5 s. No pair of arguments can
// leave the int64_t range.
Duration::Duration(int32_t seconds, uint32_t nanoseconds) {
  rcl_duration_.nanoseconds = RCL_S_TO_NS(static_cast<rcl_duration_value_t>(seconds));
  rcl_duration_.nanoseconds += nanoseconds;
}

Duration::Duration(std::chrono::nanoseconds nanoseconds) {
  rcl_duration_.nanoseconds = nanoseconds.count();
}

Duration::Duration(const builtin_interfaces::msg::Duration& duration_msg) {
  rcl_duration_.nanoseconds = RCL_S_TO_NS(static_cast<rcl_duration_value_t>(duration_msg.sec));
  rcl_duration_.nanoseconds += static_cast<rcl_duration_value_t>(duration_msg.nanosec);
}

Duration::Duration(const rcl_duration_t& duration) : rcl_duration_(duration) {}

Duration& Duration::operator=(const builtin_interfaces::msg::Duration& duration_msg) {
  *this = Duration(duration_msg);
  return *this;
}

// The message's nanosec is unsigned, so a negative duration is written as the next lower whole
// second plus a positive rest, the form the message constructor reads back.
Duration::operator builtin_interfaces::msg::Duration() const {
  builtin_interfaces::msg::Duration msg_duration;
  constexpr int32_t max_s = std::numeric_limits<int32_t>::max();
  constexpr int32_t min_s = std::numeric_limits<int32_t>::min();
  constexpr uint32_t max_ns = std::numeric_limits<uint32_t>::max();
  // Division truncates towards zero and the remainder takes the sign of the dividend: -1.5 s gives
  // quot -1 and rem -500000000.
  const auto result = std::div(rcl_duration_.nanoseconds, kNanosecondsPerSecond);
  if (result.rem >= 0) {
    // More seconds than int32_t can hold: clamp both fields to their largest values, which puts
    // nanosec above a full second.
    if (result.quot > max_s) {
      msg_duration.sec = max_s;
      msg_duration.nanosec = max_ns;
    } else {
      msg_duration.sec = static_cast<int32_t>(result.quot);
      msg_duration.nanosec = static_cast<uint32_t>(result.rem);
    }
  } else {
    // Equality belongs here too: with a negative remainder the value lies below min_s whole
    // seconds, and quot - 1 would no longer fit int32_t.
    if (result.quot <= min_s) {
      msg_duration.sec = min_s;
      msg_duration.nanosec = 0u;
    } else {
      // Borrow one second to make the rest positive: quot -1 and rem -500000000 become sec -2 and
      // nanosec 500000000.
      msg_duration.sec = static_cast<int32_t>(result.quot - 1);
      msg_duration.nanosec = static_cast<uint32_t>(kNanosecondsPerSecond + result.rem);
    }
  }
  return msg_duration;
}

bool Duration::operator==(const Duration& rhs) const {
  return rcl_duration_.nanoseconds == rhs.rcl_duration_.nanoseconds;
}
bool Duration::operator!=(const Duration& rhs) const { return !(*this == rhs); }
bool Duration::operator<(const Duration& rhs) const {
  return rcl_duration_.nanoseconds < rhs.rcl_duration_.nanoseconds;
}
bool Duration::operator<=(const Duration& rhs) const {
  return rcl_duration_.nanoseconds <= rhs.rcl_duration_.nanoseconds;
}
bool Duration::operator>=(const Duration& rhs) const {
  return rcl_duration_.nanoseconds >= rhs.rcl_duration_.nanoseconds;
}
bool Duration::operator>(const Duration& rhs) const {
  return rcl_duration_.nanoseconds > rhs.rcl_duration_.nanoseconds;
}

Duration Duration::operator+(const Duration& rhs) const {
  check_sum(rcl_duration_.nanoseconds, rhs.rcl_duration_.nanoseconds, "addition");
  return Duration::from_nanoseconds(rcl_duration_.nanoseconds + rhs.rcl_duration_.nanoseconds);
}

// The sum is complete before the assignment, so when the addition throws, this duration keeps its
// old value. The other compound operators work the same way.
Duration& Duration::operator+=(const Duration& rhs) {
  *this = *this + rhs;
  return *this;
}

Duration Duration::operator-(const Duration& rhs) const {
  check_difference(rcl_duration_.nanoseconds, rhs.rcl_duration_.nanoseconds,
                   "duration subtraction");
  return Duration::from_nanoseconds(rcl_duration_.nanoseconds - rhs.rcl_duration_.nanoseconds);
}

Duration& Duration::operator-=(const Duration& rhs) {
  *this = *this - rhs;
  return *this;
}

Duration Duration::operator*(double scale) const {
  // NaN has to be caught here: it compares false with both limits below and would reach the
  // integer cast.
  if (!std::isfinite(scale)) {
    throw std::runtime_error("abnormal scale in rclcpp::Duration");
  }
  const long double scaled = static_cast<long double>(rcl_duration_.nanoseconds) * scale;
  if (scaled > static_cast<long double>(std::numeric_limits<int64_t>::max())) {
    throw std::overflow_error("duration scaling leads to int64_t overflow");
  }
  if (scaled < static_cast<long double>(std::numeric_limits<int64_t>::min())) {
    throw std::underflow_error("duration scaling leads to int64_t underflow");
  }
  // The cast drops the fraction towards zero: 3 ns times 0.5 gives 1 ns, and -3 ns gives -1 ns.
  return Duration::from_nanoseconds(static_cast<rcl_duration_value_t>(scaled));
}

Duration& Duration::operator*=(double scale) {
  *this = *this * scale;
  return *this;
}

// The largest duration whose seconds and nanoseconds fit a message without clamping,
// 2147483647999999999 ns. That is well below the int64_t limit, so adding to it need not overflow.
Duration Duration::max() { return Duration(std::numeric_limits<int32_t>::max(), 999999999); }

rcl_duration_value_t Duration::nanoseconds() const { return rcl_duration_.nanoseconds; }

double Duration::seconds() const { return to_seconds(rcl_duration_.nanoseconds); }

// A fraction of a nanosecond is cut off, not rounded.
Duration Duration::from_seconds(double seconds) {
  Duration ret;
  ret.rcl_duration_.nanoseconds = static_cast<int64_t>(RCL_S_TO_NS(seconds));
  return ret;
}

Duration Duration::from_nanoseconds(rcl_duration_value_t nanoseconds) {
  Duration ret;
  ret.rcl_duration_.nanoseconds = nanoseconds;
  return ret;
}

// Time

Time::Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type)
    : rcl_time_(init_time_point(clock_type)) {
  if (seconds < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
  rcl_time_.nanoseconds = RCL_S_TO_NS(static_cast<int64_t>(seconds));
  rcl_time_.nanoseconds += nanoseconds;
}

// Unlike the constructors that take seconds, this one accepts a negative count, which subtracting
// a duration can produce: 1 s minus 2 s is held as -1000000000.
Time::Time(int64_t nanoseconds, rcl_clock_type_t clock_type)
    : rcl_time_(init_time_point(clock_type)) {
  rcl_time_.nanoseconds = nanoseconds;
}

Time::Time(const builtin_interfaces::msg::Time& time_msg, rcl_clock_type_t clock_type)
    : rcl_time_(init_time_point(clock_type)) {
  if (time_msg.sec < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
  rcl_time_.nanoseconds = RCL_S_TO_NS(static_cast<int64_t>(time_msg.sec));
  rcl_time_.nanoseconds += time_msg.nanosec;
}

Time::Time(const rcl_time_point_t& time_point) : rcl_time_(time_point) {}

// Borrows a second for negative counts as the Duration conversion does: -0.5 s gives quot 0 and
// rem -500000000, written as sec -1 and nanosec 500000000. The Time constructor for messages
// rejects such a negative sec.
Time::operator builtin_interfaces::msg::Time() const {
  builtin_interfaces::msg::Time msg_time;
  const auto result = std::div(rcl_time_.nanoseconds, kNanosecondsPerSecond);
  if (result.rem >= 0) {
    msg_time.sec = static_cast<int32_t>(result.quot);
    msg_time.nanosec = static_cast<uint32_t>(result.rem);
  } else {
    msg_time.sec = static_cast<int32_t>(result.quot - 1);
    msg_time.nanosec = static_cast<uint32_t>(kNanosecondsPerSecond + result.rem);
  }
  return msg_time;
}

// The clock type comes from the constructor's default argument, not from the one held so far. A
// negative sec throws before anything is assigned.
Time& Time::operator=(const builtin_interfaces::msg::Time& time_msg) {
  *this = Time(time_msg);
  return *this;
}

namespace {

// Clocks count from different epochs, so their nanoseconds have no common order. Every comparison
// comes through here, which means even == and != can throw.
void check_same_source(const rcl_time_point_t& lhs, const rcl_time_point_t& rhs) {
  if (lhs.clock_type != rhs.clock_type) {
    throw std::runtime_error("can't compare times with different time sources");
  }
}

}  // namespace

bool Time::operator==(const Time& rhs) const {
  check_same_source(rcl_time_, rhs.rcl_time_);
  return rcl_time_.nanoseconds == rhs.rcl_time_.nanoseconds;
}
bool Time::operator!=(const Time& rhs) const { return !(*this == rhs); }
bool Time::operator<(const Time& rhs) const {
  check_same_source(rcl_time_, rhs.rcl_time_);
  return rcl_time_.nanoseconds < rhs.rcl_time_.nanoseconds;
}
bool Time::operator<=(const Time& rhs) const {
  check_same_source(rcl_time_, rhs.rcl_time_);
  return rcl_time_.nanoseconds <= rhs.rcl_time_.nanoseconds;
}
bool Time::operator>=(const Time& rhs) const {
  check_same_source(rcl_time_, rhs.rcl_time_);
  return rcl_time_.nanoseconds >= rhs.rcl_time_.nanoseconds;
}
bool Time::operator>(const Time& rhs) const {
  check_same_source(rcl_time_, rhs.rcl_time_);
  return rcl_time_.nanoseconds > rhs.rcl_time_.nanoseconds;
}

// The result keeps this time's clock type; a duration has none, so there is nothing to match.
Time Time::operator+(const Duration& rhs) const {
  check_sum(rcl_time_.nanoseconds, rhs.nanoseconds(), "addition");
  return Time(rcl_time_.nanoseconds + rhs.nanoseconds(), rcl_time_.clock_type);
}

// The difference of two times no longer depends on an epoch, so the result is a Duration without a
// clock type.
Duration Time::operator-(const Time& rhs) const {
  if (rcl_time_.clock_type != rhs.rcl_time_.clock_type) {
    throw std::runtime_error(std::string("can't subtract times with different time sources [") +
                             std::to_string(rcl_time_.clock_type) +
                             " != " + std::to_string(rhs.rcl_time_.clock_type) + "]");
  }
  check_difference(rcl_time_.nanoseconds, rhs.rcl_time_.nanoseconds, "time subtraction");
  return Duration::from_nanoseconds(rcl_time_.nanoseconds - rhs.rcl_time_.nanoseconds);
}

Time Time::operator-(const Duration& rhs) const {
  check_difference(rcl_time_.nanoseconds, rhs.nanoseconds(), "time subtraction");
  return Time(rcl_time_.nanoseconds - rhs.nanoseconds(), rcl_time_.clock_type);
}

Time& Time::operator+=(const Duration& rhs) {
  *this = *this + rhs;
  return *this;
}

Time& Time::operator-=(const Duration& rhs) {
  *this = *this - rhs;
  return *this;
}

rcl_time_point_value_t Time::nanoseconds() const { return rcl_time_.nanoseconds; }

Time Time::max() { return Time(std::numeric_limits<int32_t>::max(), 999999999); }

double Time::seconds() const { return to_seconds(rcl_time_.nanoseconds); }

rcl_clock_type_t Time::get_clock_type() const { return rcl_time_.clock_type; }

Time operator+(const Duration& lhs, const Time& rhs) { return rhs + lhs; }

// Clock

Clock::Clock(rcl_clock_type_t clock_type) : clock_type_(clock_type) {}

Time Clock::now() {
  int64_t ns = 0;
  switch (clock_type_) {
    // ROS time reads the system clock as well, but the result is stamped with its own type, so
    // comparing it with a system time still throws.
    case RCL_ROS_TIME:
    case RCL_SYSTEM_TIME:
      ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
      break;
    // The steady clock never goes backwards, but its epoch is unspecified: its values serve for
    // intervals, not for dates.
    case RCL_STEADY_TIME:
      ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count();
      break;
    default:
      throw std::runtime_error("could not get current time stamp: clock is not initialized");
  }
  return Time(ns, clock_type_);
}

// Constant, in keeping with now(), which reads the system clock for RCL_ROS_TIME.
bool Clock::ros_time_is_active() { return false; }

rcl_clock_type_t Clock::get_clock_type() const { return clock_type_; }

}  // namespace rclcpp
