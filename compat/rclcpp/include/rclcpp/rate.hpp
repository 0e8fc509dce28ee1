#ifndef RCLCPP__RATE_HPP_
#define RCLCPP__RATE_HPP_

#include <chrono>
#include <memory>

#include "rclcpp/utilities.hpp"

namespace rclcpp {

class RateBase {
 public:
  using SharedPtr = std::shared_ptr<RateBase>;
  using ConstSharedPtr = std::shared_ptr<const RateBase>;
  using WeakPtr = std::weak_ptr<RateBase>;
  using UniquePtr = std::unique_ptr<RateBase>;

  virtual ~RateBase() {}
  virtual bool sleep() = 0;
  virtual bool is_steady() const = 0;
  virtual void reset() = 0;
};

// Keeps a fixed schedule that starts at construction: each sleep() waits for the next tick, so a
// slow loop body does not stretch the period. A loop that falls more than one whole period behind
// starts a new schedule instead of firing a burst of ticks to catch up.
template <class Clock = std::chrono::high_resolution_clock>
class GenericRate : public RateBase {
 public:
  using SharedPtr = std::shared_ptr<GenericRate>;
  using ConstSharedPtr = std::shared_ptr<const GenericRate>;
  using WeakPtr = std::weak_ptr<GenericRate>;
  using UniquePtr = std::unique_ptr<GenericRate>;

  template <typename... Args>
  static SharedPtr make_shared(Args&&... args) {
    return std::make_shared<GenericRate>(std::forward<Args>(args)...);
  }

  // The period is 1/rate seconds, truncated to whole nanoseconds.
  explicit GenericRate(double rate)
      : GenericRate<Clock>(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(1.0 / rate))) {}

  explicit GenericRate(std::chrono::nanoseconds period)
      : period_(period), last_interval_(Clock::now()) {}

  GenericRate(const GenericRate&) = delete;
  GenericRate& operator=(const GenericRate&) = delete;

  // Returns false, without sleeping, when the tick was already missed. Shutdown of the default
  // context cuts the sleep short (the result is then still true).
  bool sleep() override {
    auto now = Clock::now();
    auto next_interval = last_interval_ + period_;
    if (now < last_interval_) {
      // The clock went backwards: the old schedule means nothing any more.
      next_interval = now + period_;
    }
    auto time_to_sleep = next_interval - now;
    last_interval_ += period_;
    if (time_to_sleep <= std::chrono::seconds(0)) {
      if (now > next_interval + period_) {
        last_interval_ = now + period_;
      }
      return false;
    }
    rclcpp::sleep_for(time_to_sleep);
    return true;
  }

  bool is_steady() const override { return Clock::is_steady; }

  void reset() override { last_interval_ = Clock::now(); }

  std::chrono::nanoseconds period() const { return period_; }

 private:
  std::chrono::nanoseconds period_;
  using ClockDurationNano = std::chrono::duration<typename Clock::rep, std::nano>;
  std::chrono::time_point<Clock, ClockDurationNano> last_interval_;
};

using Rate = GenericRate<std::chrono::system_clock>;
using WallRate = GenericRate<std::chrono::steady_clock>;

}  // namespace rclcpp

#endif  // RCLCPP__RATE_HPP_
