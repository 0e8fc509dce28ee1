#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "rclcpp/clock.hpp"
#include "rclcpp/duration.hpp"
#include "rclcpp/rate.hpp"
#include "rclcpp/time.hpp"

namespace {

using builtin_interfaces::msg::Time;

static_assert(!std::is_default_constructible<rclcpp::Duration>::value,
              "rclcpp::Duration has no default constructor");

struct TimeMessageCase {
  int64_t nanoseconds;
  int32_t sec;
  uint32_t nanosec;
};

TEST(Time, ConvertsToMessageWithFlooredSeconds) {
  const TimeMessageCase cases[] = {
      {0, 0, 0},
      {1, 0, 1},
      {1700000000123456789, 1700000000, 123456789},
      {-1, -1, 999999999},
      {-1000000000, -1, 0},
      {-1500000000, -2, 500000000},
  };
  for (const auto& c : cases) {
    const Time msg = rclcpp::Time(c.nanoseconds);
    EXPECT_EQ(msg.sec, c.sec) << c.nanoseconds;
    EXPECT_EQ(msg.nanosec, c.nanosec) << c.nanoseconds;
    if (c.nanoseconds >= 0) {
      EXPECT_EQ(rclcpp::Time(msg).nanoseconds(), c.nanoseconds);
    }
  }
}

TEST(Time, ClockTypeDefaultsDependOnTheConstructor) {
  Time msg;
  msg.sec = 5;
  msg.nanosec = 7;
  EXPECT_EQ(rclcpp::Time(msg).get_clock_type(), RCL_ROS_TIME);
  EXPECT_EQ(rclcpp::Time(5, 7).get_clock_type(), RCL_SYSTEM_TIME);
  EXPECT_EQ(rclcpp::Time(int64_t{5}).get_clock_type(), RCL_SYSTEM_TIME);
  EXPECT_EQ(rclcpp::Time(5, 7).nanoseconds(), 5000000007);
  EXPECT_EQ(rclcpp::Clock(RCL_ROS_TIME).now().get_clock_type(), RCL_ROS_TIME);
  EXPECT_EQ(rclcpp::Clock().now().get_clock_type(), RCL_SYSTEM_TIME);
  EXPECT_EQ(rclcpp::Clock(RCL_STEADY_TIME).now().get_clock_type(), RCL_STEADY_TIME);
}

TEST(Time, NegativeSecondsAreRejected) {
  Time msg;
  msg.sec = -1;
  EXPECT_THROW(rclcpp::Time{msg}, std::runtime_error);
  EXPECT_THROW(rclcpp::Time(-1, 0), std::runtime_error);
}

TEST(Time, SecondsAreNanosecondsDividedInDouble) {
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{999999999}, int64_t{1700000000123456789}}) {
    EXPECT_EQ(rclcpp::Time(ns).seconds(), static_cast<double>(ns) / 1e9);
    EXPECT_EQ(rclcpp::Duration::from_nanoseconds(ns).seconds(), static_cast<double>(ns) / 1e9);
  }
}

TEST(Time, MixingClockTypesThrows) {
  const rclcpp::Time ros(10, 0, RCL_ROS_TIME);
  const rclcpp::Time system(10, 0, RCL_SYSTEM_TIME);
  EXPECT_THROW((void)(ros == system), std::runtime_error);
  EXPECT_THROW((void)(ros < system), std::runtime_error);
  EXPECT_THROW((void)(ros >= system), std::runtime_error);
  try {
    (void)(ros - system);
    FAIL() << "subtraction across clock types did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "can't subtract times with different time sources [1 != 2]");
  }
  // Adding a duration keeps the clock type.
  EXPECT_EQ((ros + rclcpp::Duration(1, 0)).get_clock_type(), RCL_ROS_TIME);
  EXPECT_EQ((ros + rclcpp::Duration(1, 5) - ros).nanoseconds(), 1000000005);
}

TEST(Duration, ConversionsAndLimits) {
  EXPECT_EQ(rclcpp::Duration(1, 500000000).nanoseconds(), 1500000000);
  EXPECT_EQ(rclcpp::Duration(std::chrono::milliseconds(3)).nanoseconds(), 3000000);
  EXPECT_EQ(rclcpp::Duration::from_seconds(0.1234567891).nanoseconds(), 123456789);
  EXPECT_EQ(rclcpp::Duration::from_seconds(-1.5).nanoseconds(), -1500000000);
  EXPECT_EQ(rclcpp::Duration(2, 0).to_chrono<std::chrono::milliseconds>().count(), 2000);

  const builtin_interfaces::msg::Duration negative = rclcpp::Duration::from_nanoseconds(-1);
  EXPECT_EQ(negative.sec, -1);
  EXPECT_EQ(negative.nanosec, 999999999u);
  const builtin_interfaces::msg::Duration saturated =
      rclcpp::Duration::from_nanoseconds(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(saturated.sec, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(saturated.nanosec, std::numeric_limits<uint32_t>::max());

  EXPECT_THROW(rclcpp::Duration::from_nanoseconds(std::numeric_limits<int64_t>::max()) +
                   rclcpp::Duration(1, 0),
               std::overflow_error);
}

TEST(Rate, PeriodIsTruncatedToWholeNanoseconds) {
  EXPECT_EQ(rclcpp::Rate(11111.0).period(), std::chrono::nanoseconds(90000));
  EXPECT_EQ(rclcpp::Rate(3.0).period(), std::chrono::nanoseconds(333333333));
  EXPECT_EQ(rclcpp::WallRate(1.0).period(), std::chrono::nanoseconds(1000000000));
  EXPECT_FALSE(rclcpp::Rate(1.0).is_steady());
  EXPECT_TRUE(rclcpp::WallRate(1.0).is_steady());
}

// A clock the test moves by hand, so the schedule can be checked without timing.
struct ManualClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;
  static time_point now() { return time_point(duration(now_ns)); }
  static int64_t now_ns;
};
int64_t ManualClock::now_ns = 0;

constexpr int64_t kMs = 1000000;

TEST(Rate, SleepKeepsTheScheduleFromConstruction) {
  ManualClock::now_ns = 1000 * kMs;
  rclcpp::GenericRate<ManualClock> rate(std::chrono::milliseconds(10));

  // A loop body of 3 ms: the tick stays at construction + n periods (the real sleep is short).
  ManualClock::now_ns = 1003 * kMs;
  EXPECT_TRUE(rate.sleep());
  // Late by less than a period: no sleep, and the next tick is still on the old schedule.
  ManualClock::now_ns = 1025 * kMs;
  EXPECT_FALSE(rate.sleep());  // tick 1020 missed
  // Tick 1030, not 1025 + 10: still the schedule of construction.
  ManualClock::now_ns = 1031 * kMs;
  EXPECT_FALSE(rate.sleep());
  ManualClock::now_ns = 1032 * kMs;
  EXPECT_TRUE(rate.sleep());  // tick 1040 ahead
}

TEST(Rate, FallingAWholePeriodBehindStartsANewSchedule) {
  ManualClock::now_ns = 0;
  rclcpp::GenericRate<ManualClock> rate(std::chrono::milliseconds(10));
  ManualClock::now_ns = 45 * kMs;  // tick 10 missed by more than a whole period
  EXPECT_FALSE(rate.sleep());
  // The schedule restarts at now + period = 55: the old ticks 20, 30, 40 are not replayed.
  ManualClock::now_ns = 47 * kMs;
  EXPECT_TRUE(rate.sleep());
  ManualClock::now_ns = 0;
  rate.reset();
  ManualClock::now_ns = 9 * kMs;
  EXPECT_TRUE(rate.sleep());
}

TEST(Rate, RealSleepsAddUpToThePeriods) {
  rclcpp::WallRate rate(100.0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    rate.sleep();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(99));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
